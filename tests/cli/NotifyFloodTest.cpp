// SPDX-License-Identifier: MIT
// A running keeper (velmora-cli keep, its own process) under a flood of SSDP NOTIFY messages
// that claim its router restarted: 10,000 in about a second, half from the router's own address
// and half from another host naming the router's UDN, each with a new BOOTID. Its work stays
// bounded by its own spacing (one check of the router per spacing, one request per mapping
// each), its log does not grow with the flood, and it stops at once when told.
#include "CliRun.h"
#include "keep/Keeper.h"
#include "keep/SavedMappings.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

using vel::SavedMapping;
using vel::SavedMappings;
using vel::test::FakeGateway;
using vel::test::Gateway;
using namespace std::chrono_literals;

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Multicasts NOTIFY messages to 239.255.255.250:1900 from `source` (an address of lo).
class NotifySender {
public:
    explicit NotifySender(const char* source) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        in_addr interface{};
        ::inet_pton(AF_INET, "127.0.0.1", &interface);
        ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) == 0;
    }
    ~NotifySender() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }
    void send(const char* nts, const std::string& location, std::uint32_t bootId) const {
        std::string d = std::string("NOTIFY * HTTP/1.1\r\n"
                                    "HOST: 239.255.255.250:1900\r\n"
                                    "CACHE-CONTROL: max-age=120\r\n") +
                        "LOCATION: " + location + "\r\n" + "NT: upnp:rootdevice\r\n" + "NTS: " + nts + "\r\n" +
                        "USN: " + FakeGateway::udn + "::upnp:rootdevice\r\n" +
                        "BOOTID.UPNP.ORG: " + std::to_string(bootId) + "\r\n\r\n";
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(1900);
        ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
        ::sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(NotifyFlood, AKeeperDoesBoundedWorkAndStaysResponsive) {
    constexpr int mappings = 3;
    Gateway gw;
    const std::string path = SavedMappings::defaultPath();
    SavedMappings set(path);
    for (int i = 0; i < mappings; ++i) {
        SavedMapping e;
        e.router = {FakeGateway::udn, "Fake Gateway", gw.location()};
        e.mapping.externalPort = 7001 + i;
        e.mapping.internalPort = 7001 + i;
        e.mapping.description = "kept";
        ASSERT_FALSE(set.put(e));
    }
    NotifySender router("127.0.0.1"), stranger("127.0.0.2");
    ASSERT_TRUE(router.ok() && stranger.ok());

    const std::string logPath = path + ".log";
    pid_t keeper = fork();
    ASSERT_GE(keeper, 0);
    if (keeper == 0) {
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log, 2);
        ::execl(VELMORA_BINARY_DIR "/src/cli/velmora-cli", "velmora-cli", "keep", "--saved-set", path.c_str(),
                static_cast<char*>(nullptr));
        _exit(127);
    }
    auto waitFor = [](const std::function<bool()>& done, std::chrono::seconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms))
            if (done())
                return true;
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return gw.mappings(FakeGateway::ipPath).size() == mappings; }, 30s))
        << vel::test::fileText(logPath);
    // Listening: a restart it notices (boot id 1, then 2) takes the first check a NOTIFY may ask for.
    ASSERT_TRUE(waitFor(
        [&] {
            router.send("ssdp:alive", gw.location(), 1);
            router.send("ssdp:alive", gw.location(), 2);
            return count(vel::test::fileText(logPath), "router restarted") > 0;
        },
        30s))
        << vel::test::fileText(logPath);
    ASSERT_TRUE(waitFor([&] { return gw.countAction("AddPortMapping") >= 2 * mappings; }, 30s)) << vel::test::fileText(logPath);
    const auto start = std::chrono::steady_clock::now();
    const size_t requestsBefore = gw.requests().size();
    const std::string logBefore = vel::test::fileText(logPath);

    // 10,000 in about a second: in bursts of 100, 10 ms apart.
    std::uint32_t boot = 1000;
    for (int burst = 0; burst < 100; ++burst) {
        for (int i = 0; i < 25; ++i) {
            router.send("ssdp:alive", gw.location(), ++boot);
            stranger.send("ssdp:alive", "http://127.0.0.2:1/rootDesc.xml", ++boot);
            stranger.send("ssdp:byebye", "http://127.0.0.2:1/rootDesc.xml", boot);
            stranger.send("ssdp:alive", "http://127.0.0.2:1/rootDesc.xml", boot);
        }
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t requests = gw.requests().size() - requestsBefore;
    const std::string log = vel::test::fileText(logPath).substr(logBefore.size());

    // The bound the keeper sets itself: one check per router per notifySpacing, the first of them
    // taken before the flood; a check of a restarted router is one add per mapping (and at most
    // one description fetch).
    const double spacing = std::chrono::duration<double>(vel::KeeperSettings().notifySpacing).count();
    const size_t checks = 1 + static_cast<size_t>(seconds / spacing);
    EXPECT_LE(requests, checks * (mappings + 1)) << "over " << seconds << " s\n" << log;
    // One line per check, not one per message.
    EXPECT_LE(count(log, "\n"), static_cast<int>(checks * (mappings + 1))) << log;

    // It still stops at once, cleanly (its sanitizers find nothing).
    const auto stopAsked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(keeper, SIGTERM), 0);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(keeper, &status, 0, &usage), keeper);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 2s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vel::test::fileText(logPath);
    const std::string all = vel::test::fileText(logPath);
    ASSERT_NE(all.find("stopped after"), std::string::npos) << all;
    // Nothing a NOTIFY says sends it searching or to the location another host named.
    EXPECT_NE(all.find(" 0 searches"), std::string::npos) << all;
    EXPECT_EQ(all.find("127.0.0.2"), std::string::npos) << all;
    // What it cost, for people reading the output; timed figures are the bench's business.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    RecordProperty("keeper_cpu_seconds", std::to_string(cpu));
    RecordProperty("requests_during_flood", std::to_string(requests));
    std::string stopped = all.substr(all.find("stopped after"));
    std::cout << "flood of 10000 NOTIFY over " << seconds << " s: " << requests
              << " requests to the gateway; keeper CPU " << cpu << " s in all; " << stopped;
}

} // namespace
