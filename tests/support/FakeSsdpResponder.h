// SPDX-License-Identifier: MIT
#pragma once

// A fake SSDP device for tests run inside the isolation launcher (multicast routed to lo).
// It joins 239.255.255.250 on 127.0.0.1, port 1900, and answers every M-SEARCH it receives
// with its configured datagrams, sent unicast to the searcher, whatever the search target.
//
//     vel::test::FakeGateway gw;
//     vel::test::FakeSsdpResponder ssdp;
//     ssdp.addReply(vel::test::FakeSsdpResponder::igdType, gw.location());
//     vel::Array<vel::UPnPRouter*> routers;
//     vel::findRouters(routers, 1);
//
// Several responders may run at once; each receives every search. The launcher gives each
// test process a network namespace of its own, so other processes' responders are not seen.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::test {

class FakeSsdpResponder {
public:
    static constexpr const char* igdType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

    // Replies go out from `replyAddress` (any loopback address), so that a test can have
    // devices at distinct addresses.
    explicit FakeSsdpResponder(const char* replyAddress = "127.0.0.1");
    ~FakeSsdpResponder();
    FakeSsdpResponder(const FakeSsdpResponder&) = delete;
    FakeSsdpResponder& operator=(const FakeSsdpResponder&) = delete;

    // Answers each search with a well-formed reply carrying ST and LOCATION.
    void addReply(const std::string& st, const std::string& location);
    // Answers each search with these exact bytes as one datagram.
    void addRawReply(const std::string& datagram);
    // A reply datagram as a device writes it; header names as given.
    static std::string reply(const std::string& st, const std::string& location,
                             const std::string& stName = "ST", const std::string& locationName = "LOCATION");

    // Answers only searches whose ST is one of `targets` (empty, the default: every search), as a
    // device that answers only upnp:rootdevice does.
    void answerOnly(const std::vector<std::string>& targets);
    // Answers no search; announces itself instead, on every search it hears, with a multicast
    // NOTIFY ssdp:alive of `nt` and `location` (a device whose answers come as NOTIFYs).
    void announceInstead(const std::string& nt, const std::string& location);
    // Multicasts one NOTIFY ssdp:alive now.
    void announce(const std::string& nt, const std::string& location);
    static std::string notify(const std::string& nt, const std::string& location);
    // The number of searches received for `target`.
    int searchCount(const std::string& target) const;

    // Search datagrams received so far, as received.
    std::vector<std::string> searches() const;
    int searchCount() const;

private:
    void run();

    std::string replyAddress_;
    int fd_ = -1;
    int wakeFds_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<std::string> replies_;
    std::vector<std::string> searches_;
    std::vector<std::string> answerOnly_;
    std::vector<std::string> announcements_;
    std::thread thread_;
};

} // namespace vel::test
