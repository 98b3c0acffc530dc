// SPDX-License-Identifier: MIT
// The reachability checks against the real miniupnpd: a gateway without a public address, and
// mappings to this computer (with and without a listener), to a LAN address nobody holds and to
// an address outside the LAN.
#include "Lab.h"

#include "check/Reachability.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace vel::lab {
namespace {

using nlohmann::json;

std::string runCli(const Lab& lab, const std::string& args, int* status) {
    return lab.run(Lab::Host::Lan,
                   std::string(VELMORA_BINARY_DIR "/src/cli/velmora-cli -u '") + lab.location() + "' " +
                       args + " 2>&1",
                   status);
}

std::vector<std::string> kinds(const std::vector<Finding>& list) {
    std::vector<std::string> k;
    for (const Finding& f : list)
        k.push_back(f.name());
    return k;
}

std::vector<std::string> kinds(const json& list) {
    std::vector<std::string> k;
    for (const json& f : list)
        k.push_back(f.at("kind"));
    return k;
}

// A socket in the LAN host (the test thread's namespace) on every address and a port of the
// system's choice: a listener for TCP, a bound socket for UDP.
class Bound {
public:
    explicit Bound(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t length = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), length), 0);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(listen(fd_, 1), 0);
        }
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~Bound() { close(fd_); }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

class LabSharedAddressTest : public LabTest {
protected:
    bool premadeMappings() const override { return false; } // it refuses every add
    std::string wanIP() const override { return "100.64.1.2"; }
};

TEST_F(LabSharedAddressTest, TheUserIsToldWhyNothingCanBeMapped) {
    auto r = router();
    // What the gateway says: no address, and no mapping.
    EXPECT_EQ(std::string(r->getExternalIPAddress().c_str()), "");
    EXPECT_FALSE(r->lastFailure());
    EXPECT_EQ(r->addPortMap("x", "", 9000, lab_->setting("VLAB_LAN_IP").c_str(), 9000, 0, 0, true), nullptr);
    EXPECT_EQ(r->lastFailure().code, 501);
    std::string status;
    std::vector<Finding> found = Reachability::checkRouter(*r, true, &status);
    EXPECT_EQ(status, "Connected");
    EXPECT_EQ(kinds(found), std::vector<std::string>{"noExternalAddress"});

    int code = -1;
    std::string out = runCli(*lab_, "check", &code);
    EXPECT_EQ(code, 5) << out;
    EXPECT_NE(out.find("router: external address none, connection status Connected\n   ! " + found[0].text()),
              std::string::npos)
        << out;
    out = runCli(*lab_, "add tcp 9000", &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("501"), std::string::npos) << out;
    EXPECT_NE(out.find("note: " + found[0].text()), std::string::npos) << out;
    // external-ip has no address to print: a failure, with the same reason.
    out = runCli(*lab_, "external-ip", &code);
    EXPECT_EQ(code, 4) << out;
    EXPECT_NE(out.find("cannot read the external address: " + found[0].text()), std::string::npos) << out;
}

class LabMappingCheckTest : public LabTest {
protected:
    bool allowAny() const override { return true; }
};

TEST_F(LabMappingCheckTest, ThisComputerOtherHostsAndOutsideTheLan) {
    Bound tcp(SOCK_STREAM), udp(SOCK_DGRAM);
    // Ports nothing holds any more.
    const int tcpFree = Bound(SOCK_STREAM).port(), udpFree = Bound(SOCK_DGRAM).port();
    const std::string self = lab_->setting("VLAB_LAN_IP");
    const struct {
        int externalPort;
        int protocol;
        std::string host;
        int internalPort;
        std::vector<std::string> expected;
    } cases[] = {
        {9001, 0, self, tcp.port(), {}},
        {9002, 0, self, tcpFree, {"nothingListening"}},
        {9003, 1, self, udp.port(), {}},
        {9004, 1, self, udpFree, {"nothingListening"}},
        {9005, 0, "10.77.0.9", 80, {"hostNotSeen"}},
        {9006, 0, "192.168.50.5", 80, {"outsideSubnet"}},
    };
    auto r = router();
    for (const auto& c : cases) {
        ASSERT_NE(
            r->addPortMap("check", "", c.externalPort, c.host.c_str(), c.internalPort, c.protocol, 0, true),
            nullptr)
            << c.externalPort << ": " << r->lastFailure().text().c_str();
        // The gateway keeps what it accepted.
        EXPECT_TRUE(Reachability::checkAdded(*r, *r->createdMaps()[r->createdMaps().count() - 1]).empty());
    }

    // The library, in the LAN host.
    LocalView view = LocalView::read();
    std::map<int, std::vector<std::string>> byPort;
    for (const UPnPRouter::PortMapInfo& m : listing(*r))
        byPort[m.externalPort] = kinds(Reachability::mappingFindings(m, r->getLocalIP().c_str(), view));
    for (const auto& c : cases)
        EXPECT_EQ(byPort[c.externalPort], c.expected) << c.externalPort;

    // The command line, a process of its own in the LAN host.
    int code = -1;
    std::string out = runCli(*lab_, "check --json", &code);
    EXPECT_EQ(code, 5) << out;
    json doc = json::parse(out);
    EXPECT_EQ(doc.at("router").at("findings"), json::array());
    EXPECT_EQ(doc.at("router").at("connectionStatus"), "Connected");
    for (const json& m : doc.at("mappings")) {
        for (const auto& c : cases) {
            if (m.at("externalPort") == c.externalPort) {
                EXPECT_EQ(kinds(m.at("findings")), c.expected) << c.externalPort;
                EXPECT_EQ(m.at("internalClient"), c.host);
            }
        }
    }
    out = runCli(*lab_, "check tcp 9001", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\"check\": nothing found\n"), std::string::npos) << out;
}

} // namespace
} // namespace vel::lab
