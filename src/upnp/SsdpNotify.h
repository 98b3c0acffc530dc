// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vel {

// One SSDP NOTIFY datagram as a device multicasts it when it appears, goes or changes.
struct SsdpNotify {
    enum Kind { alive, byebye, update };

    // Longest datagram read; a NOTIFY is a few hundred bytes.
    static constexpr int maxLength = 4096;

    Kind kind = alive;
    std::string nt;       // notification type
    std::string usn;      // unique service name as sent
    std::string udn;      // its "uuid:..." part, up to "::"
    std::string location; // description URL; empty for byebye
    // BOOTID.UPNP.ORG: changes whenever the device restarts (absent from older devices).
    std::optional<std::uint32_t> bootId;

    // Reads one datagram. False unless it is a "NOTIFY * HTTP/1.1" request with an NTS of
    // ssdp:alive, ssdp:byebye or ssdp:update, an NT and a USN naming a uuid; alive needs a
    // LOCATION. Nothing in it is trusted beyond that: fields are bounded and printable.
    static bool read(const char* data, int length, SsdpNotify& out);
};

// The multicast listener for NOTIFY messages: a non-blocking UDP socket bound to port 1900
// that joined 239.255.255.250. Other listeners on the host keep working (SO_REUSEADDR).
class NotifyListener {
public:
    NotifyListener() = default;
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    // Binds and joins the group on the interface the routing table picks for it. False with
    // `error` set when that fails.
    bool open(std::string& error, int port = 1900);
    // Also joins the group on the interface that holds `localAddress` (dotted); best effort.
    void joinOn(const std::string& localAddress);
    int handle() const { return fd_; }

    // Reads the next waiting datagram; false when none is waiting. `valid` tells whether it
    // was a NOTIFY (then `out` holds it).
    bool next(SsdpNotify& out, bool& valid);

private:
    int fd_ = -1;
};

} // namespace vel
