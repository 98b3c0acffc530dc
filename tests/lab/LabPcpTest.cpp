// SPDX-License-Identifier: MIT
// PCP and NAT-PMP against a real miniupnpd gateway: mappings checked with traffic from the WAN
// host and against the reference client (natpmpc), PREFER_FAILURE on a taken port, renewals
// across short lifetimes, a gateway restart seen in the epoch and in its ANNOUNCE, and a gateway
// without either protocol.
#include "Lab.h"

#include "net/IpAddress.h"
#include "pcp/PortControl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace vel::lab {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

IpAddress address(const std::string& text) {
    std::optional<IpAddress> a = IpAddress::parse(text);
    if (!a)
        throw std::runtime_error("not an address: " + text);
    return *a;
}

class LabPcpTest : public LabTest {
protected:
    bool premadeMappings() const override { return false; }
    bool natPmp() const override { return true; }

    IpAddress gateway() const { return address(lab_->setting("VLAB_LAN_GW_IP")); }

    static PortControl::MapRequest tcp(int port, std::uint32_t lifetime = 600) {
        PortControl::MapRequest r;
        r.ipProtocol = pcp::ipTcp;
        r.internalPort = static_cast<std::uint16_t>(port);
        r.externalPort = static_cast<std::uint16_t>(port);
        r.lifetime = lifetime;
        return r;
    }

    // Runs natpmpc in the LAN host; its output.
    std::string natpmpc(const std::string& args) const {
        int status = -1;
        std::string out =
            lab_->run(Lab::Host::Lan, "natpmpc -g " + lab_->setting("VLAB_LAN_GW_IP") + " " + args, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
};

TEST_F(LabPcpTest, PcpMappingForwardsUntilDeletedAndAgreesWithTheReferenceClient) {
    PortControl pc(gateway());
    PortControlFailure failure;
    std::optional<PortControl::Probe> probe = pc.probe(failure);
    ASSERT_TRUE(probe) << failure.text();
    EXPECT_EQ(probe->protocol, PortControlProtocol::pcp);
    ASSERT_TRUE(probe->externalAddress);
    EXPECT_EQ(probe->externalAddress->text(), lab_->setting("VLAB_EXT_IP"));

    std::optional<PortControl::Mapping> m = pc.map(tcp(9400), failure);
    ASSERT_TRUE(m) << failure.text();
    EXPECT_EQ(m->protocol, PortControlProtocol::pcp);
    EXPECT_EQ(m->externalPort, 9400);
    EXPECT_FALSE(m->portDiffers);
    EXPECT_EQ(m->externalAddress.text(), lab_->setting("VLAB_EXT_IP"));
    EXPECT_EQ(m->internalAddress.text(), lab_->setting("VLAB_LAN_IP"));
    EXPECT_EQ(m->lifetime, 600u);
    EXPECT_EQ(lab_->reachFromWan(0, m->externalPort, 9400, 2000), "");

    ASSERT_TRUE(pc.unmap(*m, failure)) << failure.text();
    EXPECT_NE(lab_->reachFromWan(0, m->externalPort, 9400, 500), "") << "still forwarded after unmap";
    EXPECT_FALSE(pc.restartSeen());

    // The reference client's add and delete, checked the same way.
    EXPECT_NE(natpmpc("-a 9401 9401 tcp 600").find("Mapped public port 9401 protocol TCP"),
              std::string::npos);
    EXPECT_EQ(lab_->reachFromWan(0, 9401, 9401, 2000), "");
    natpmpc("-a 9401 9401 tcp 0");
    EXPECT_NE(lab_->reachFromWan(0, 9401, 9401, 500), "") << "still forwarded after natpmpc deleted it";
}

TEST_F(LabPcpTest, NatPmpMapsAndUnmaps) {
    PortControl pc(gateway());
    pc.setProtocol(PortControlProtocol::natPmp);
    PortControlFailure failure;
    std::optional<IpAddress> external = pc.externalAddress(failure);
    ASSERT_TRUE(external) << failure.text();
    EXPECT_EQ(external->text(), lab_->setting("VLAB_EXT_IP"));

    PortControl::MapRequest udp = tcp(9410);
    udp.ipProtocol = pcp::ipUdp;
    std::optional<PortControl::Mapping> m = pc.map(udp, failure);
    ASSERT_TRUE(m) << failure.text();
    EXPECT_EQ(m->protocol, PortControlProtocol::natPmp);
    EXPECT_EQ(m->externalPort, 9410);
    EXPECT_EQ(m->externalAddress.text(), lab_->setting("VLAB_EXT_IP"));
    EXPECT_EQ(lab_->reachFromWan(1, m->externalPort, 9410, 2000), "");
    EXPECT_NE(natpmpc("").find("Public IP address : " + lab_->setting("VLAB_EXT_IP")), std::string::npos);

    ASSERT_TRUE(pc.unmap(*m, failure)) << failure.text();
    EXPECT_NE(lab_->reachFromWan(1, m->externalPort, 9410, 500), "") << "still forwarded after unmap";
    // Over NAT-PMP nothing is asked about IPv6 or PREFER_FAILURE: refused here, not sent.
    PortControl::MapRequest strict = tcp(9411);
    strict.preferFailure = true;
    EXPECT_FALSE(pc.map(strict, failure));
    EXPECT_EQ(failure.kind, PortControlFailure::unsupported) << failure.text();
}

TEST_F(LabPcpTest, PreferFailureOnATakenPortIsGrantedAnotherOne) {
    PortControl pc(gateway());
    PortControlFailure failure;
    std::optional<PortControl::Mapping> first = pc.map(tcp(9420), failure);
    ASSERT_TRUE(first) << failure.text();
    ASSERT_EQ(first->externalPort, 9420);

    PortControl::MapRequest second = tcp(9421);
    second.externalPort = 9420;
    second.preferFailure = true;
    std::optional<PortControl::Mapping> m = pc.map(second, failure);
    ASSERT_TRUE(m) << failure.text();
    EXPECT_TRUE(m->portDiffers);
    EXPECT_NE(m->externalPort, 9420);
    EXPECT_NE(m->externalPort, 0);
    // The port granted is the one that forwards, to the second mapping's internal port.
    EXPECT_EQ(lab_->reachFromWan(0, m->externalPort, 9421, 2000), "");
    EXPECT_EQ(lab_->reachFromWan(0, 9420, 9420, 2000), "");
}

TEST_F(LabPcpTest, RenewedMappingOutlivesItsFirstLifetime) {
    PortControl pc(gateway());
    PortControlFailure failure;
    std::optional<PortControl::Mapping> kept = pc.map(tcp(9430, 2), failure);
    ASSERT_TRUE(kept) << failure.text();
    std::optional<PortControl::Mapping> left = pc.map(tcp(9431, 2), failure);
    ASSERT_TRUE(left) << failure.text();
    // The gateway clamps the lifetime to its minimum; the test follows what it granted.
    const std::uint32_t lifetime = kept->lifetime;
    ASSERT_GE(lifetime, 1u);
    ASSERT_LE(lifetime, 4u) << "the lab's gateway should grant lifetimes this short";

    const auto start = Clock::now();
    const auto half = std::chrono::milliseconds(lifetime * 500);
    int renewals = 0;
    while (Clock::now() - start < std::chrono::seconds(2 * lifetime + 1)) {
        std::this_thread::sleep_for(half);
        PortControl::MapRequest again = tcp(9430, lifetime);
        again.externalPort = kept->externalPort;
        again.nonce = kept->nonce;
        std::optional<PortControl::Mapping> renewed = pc.map(again, failure);
        ASSERT_TRUE(renewed) << "renewal " << renewals << ": " << failure.text();
        EXPECT_EQ(renewed->externalPort, kept->externalPort);
        EXPECT_EQ(renewed->nonce, kept->nonce);
        ++renewals;
    }
    EXPECT_GE(renewals, 3);
    EXPECT_EQ(lab_->reachFromWan(0, kept->externalPort, 9430, 2000), "");
    // The mapping that was not renewed is gone by now: the renewals are what kept the other.
    EXPECT_NE(lab_->reachFromWan(0, left->externalPort, 9431, 500), "") << "a lapsed mapping still forwards";
    EXPECT_FALSE(pc.restartSeen());
    // The nonce that made it, and renewed it, deletes it.
    ASSERT_TRUE(pc.unmap(*kept, failure)) << failure.text();
    EXPECT_NE(lab_->reachFromWan(0, kept->externalPort, 9430, 500), "") << "still forwarded after unmap";
}

TEST_F(LabPcpTest, RestartIsSeenInTheEpochAndAnnounced) {
    // A gateway that restarts within about two seconds of its start cannot be told from one
    // that kept running (RFC 6887 8.5 allows 2 s of slack): let its epoch grow first, so that
    // the restart sets it back by more than a second.
    std::this_thread::sleep_for(3s);
    PortControl pc(gateway());
    PortControlFailure failure;
    std::optional<PortControl::Mapping> m = pc.map(tcp(9440), failure);
    ASSERT_TRUE(m) << failure.text();
    EXPECT_FALSE(pc.restartSeen());

    AnnounceListener listener;
    std::string error;
    ASSERT_TRUE(listener.open(gateway(), error)) << error;
    EXPECT_FALSE(listener.drain()) << "an ANNOUNCE before the restart";

    lab_->rebootGateway();
    std::optional<std::uint32_t> announced = listener.wait(3000);
    ASSERT_TRUE(announced) << "no ANNOUNCE from the restarted gateway";
    EXPECT_LT(*announced, m->epoch);

    std::optional<PortControl::Mapping> again = pc.map(tcp(9441), failure);
    ASSERT_TRUE(again) << failure.text();
    EXPECT_TRUE(pc.restartSeen()) << "epoch " << again->epoch << " after " << m->epoch;
    EXPECT_EQ(lab_->reachFromWan(0, again->externalPort, 9441, 2000), "");
    // The restart took the first mapping, as the epoch said.
    EXPECT_NE(lab_->reachFromWan(0, m->externalPort, 9440, 500), "");
}

// The lab's gateway with NAT-PMP and PCP off: port 5351 is closed on its IPv4 address.
class LabNoPcpTest : public LabTest {
protected:
    bool premadeMappings() const override { return false; }
};

TEST_F(LabNoPcpTest, ProbeFindsNoServerAtOnce) {
    PortControl pc(address(lab_->setting("VLAB_LAN_GW_IP")));
    PortControlFailure failure;
    EXPECT_FALSE(pc.probe(failure));
    // The refusal itself, not the end of the retransmissions (that would be timedOut).
    EXPECT_EQ(failure.kind, PortControlFailure::noServer) << failure.text();
}

} // namespace
} // namespace vel::lab
