// SPDX-License-Identifier: MIT
// IPv6 pinholes against a real miniupnpd gateway, made over UPnP (WANIPv6FirewallControl:1, the
// actions sent over IPv6 from the address opened) and over PCP, checked with traffic from the WAN
// host straight to the LAN host's own address.
#include "Lab.h"

#include "net/IpAddress.h"
#include "pcp/PortControl.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPFailure.h"
#include "upnp/UPnPFirewall.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace vel::lab {
namespace {

// The version 2 description is the one that lists the firewall service.
class LabPinholeTest : public LabTest {
protected:
    int igdVersion() const override { return 2; }
    bool premadeMappings() const override { return false; }
    bool natPmp() const override { return true; }
    bool ipv6() const override { return true; }

    static std::unique_ptr<UPnPDevice> description(const std::string& location) {
        auto device = std::make_unique<UPnPDevice>();
        device->load(location.c_str());
        return device;
    }

    UPnPFirewall::Pinhole pinhole(int port) const {
        UPnPFirewall::Pinhole p;
        p.internalClient = lab_->setting("VLAB_LAN_IP6");
        p.internalPort = port;
        p.protocol = UPnPFirewall::tcp;
        p.leaseTime = 600;
        return p;
    }
};

TEST_F(LabPinholeTest, UPnPPinholeLetsTheWanHostInUntilDeleted) {
    // Asked over IPv4, the gateway refuses a pinhole for the LAN host's IPv6 address: it grants
    // one only to the address it opens for.
    std::unique_ptr<UPnPDevice> overIPv4 = description(lab_->location());
    UPnPService* service4 = UPnPFirewall::findService(*overIPv4);
    ASSERT_NE(service4, nullptr) << "no WANIPv6FirewallControl:1 in the description";
    UPnPFailure failure;
    EXPECT_FALSE(UPnPFirewall(*service4).addPinhole(pinhole(9500), failure));
    EXPECT_EQ(failure.code, 606) << failure.text().c_str();

    // The same description, the actions sent to the gateway's IPv6 address (the LAN host's IPv6
    // default route) from the address the pinhole opens.
    std::optional<std::string> gatewayHost = UPnPFirewall::ipv6GatewayHost();
    ASSERT_TRUE(gatewayHost) << "no IPv6 default route in the LAN host";
    EXPECT_EQ(*gatewayHost, lab_->setting("VLAB_LAN_GW_IP6"));
    UPnPFirewall firewall(*service4);
    ASSERT_TRUE(firewall.useIPv6(*gatewayHost, *IpAddress::parse(lab_->setting("VLAB_LAN_IP6"))));

    std::optional<UPnPFirewall::Status> status = firewall.getFirewallStatus(failure);
    ASSERT_TRUE(status) << failure.text().c_str();
    EXPECT_TRUE(status->firewallEnabled);
    EXPECT_TRUE(status->inboundPinholeAllowed);

    EXPECT_NE(lab_->reachFromWan6(0, 9500, 500), "") << "the gateway forwards without a pinhole";
    // Written at length, the address is sent in the form the gateway compares.
    UPnPFirewall::Pinhole open = pinhole(9500);
    open.internalClient = "2001:DB8:77:0:0:0:0:2";
    std::optional<int> id = firewall.addPinhole(open, failure);
    ASSERT_TRUE(id) << failure.text().c_str();
    EXPECT_EQ(lab_->reachFromWan6(0, 9500, 2000), "");
    EXPECT_NE(lab_->reachFromWan6(0, 9501, 500), "") << "a port without a pinhole is open";

    EXPECT_TRUE(firewall.updatePinhole(*id, 1200, failure)) << failure.text().c_str();
    EXPECT_TRUE(firewall.deletePinhole(*id, failure)) << failure.text().c_str();
    EXPECT_NE(lab_->reachFromWan6(0, 9500, 500), "") << "still open after DeletePinhole";

    // Refusals keep the gateway's code and carry the service's name for it.
    struct Refusal {
        const char* what;
        int port;
        int lease;
        int code;
    };
    for (const Refusal& r :
         {Refusal{"a port below 1024", 80, 600, 606}, Refusal{"a lease of 0", 9502, 0, 402}}) {
        SCOPED_TRACE(r.what);
        UPnPFirewall::Pinhole p = pinhole(r.port);
        p.leaseTime = r.lease;
        EXPECT_FALSE(firewall.addPinhole(p, failure));
        EXPECT_EQ(failure.kind, UPnPFailure::fault);
        EXPECT_EQ(failure.code, r.code);
        EXPECT_NE(std::string(failure.text().c_str()).find(firewallErrorName(r.code)), std::string::npos)
            << failure.text().c_str();
    }
    EXPECT_FALSE(firewall.deletePinhole(*id, failure)) << "deleted twice";
    EXPECT_EQ(failure.code, 402) << failure.text().c_str();

    // The reference client's add and delete, checked the same way.
    const std::string upnpc = "upnpc -6 -u '" + lab_->setting("VLAB_LOCATION6") + "' ";
    std::string out = lab_->run(Lab::Host::Lan, upnpc + "-A '' 0 @ 9503 TCP 600");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Pinhole ID = (\\d+)"))) << out;
    EXPECT_EQ(lab_->reachFromWan6(0, 9503, 2000), "");
    out = lab_->run(Lab::Host::Lan, upnpc + "-D " + m[1].str());
    EXPECT_NE(lab_->reachFromWan6(0, 9503, 500), "") << "still open after upnpc -D:\n" << out;
}

TEST_F(LabPinholeTest, PcpMapOfTheIpv6AddressOpensAPinhole) {
    PortControl pc(*IpAddress::parse(lab_->setting("VLAB_LAN_GW_IP6")));
    PortControlFailure failure;
    PortControl::MapRequest request;
    request.ipProtocol = pcp::ipTcp;
    request.internalPort = 9510;
    request.externalPort = 9510;
    request.lifetime = 600;
    std::optional<PortControl::Mapping> m = pc.map(request, failure);
    ASSERT_TRUE(m) << failure.text();
    EXPECT_EQ(m->internalAddress.text(), lab_->setting("VLAB_LAN_IP6"));
    EXPECT_EQ(m->externalPort, 9510) << "a pinhole keeps the port";
    EXPECT_EQ(lab_->reachFromWan6(0, 9510, 2000), "");
    ASSERT_TRUE(pc.unmap(*m, failure)) << failure.text();
    EXPECT_NE(lab_->reachFromWan6(0, 9510, 500), "") << "still open after unmap";

    // A renewal keeps the pinhole and its port.
    request.internalPort = request.externalPort = 9511;
    std::optional<PortControl::Mapping> first = pc.map(request, failure);
    ASSERT_TRUE(first) << failure.text();
    request.nonce = first->nonce;
    std::optional<PortControl::Mapping> renewed = pc.map(request, failure);
    ASSERT_TRUE(renewed) << failure.text();
    EXPECT_EQ(renewed->externalPort, 9511);
    EXPECT_EQ(lab_->reachFromWan6(0, 9511, 2000), "");
    // This gateway no longer lets the nonce delete a pinhole it renewed (an IPv4 mapping it
    // does): the refusal comes through as the gateway's result, and the pinhole lapses instead.
    EXPECT_FALSE(pc.unmap(*renewed, failure));
    EXPECT_EQ(failure.kind, PortControlFailure::result) << failure.text();
    EXPECT_EQ(failure.code, pcp::notAuthorized) << failure.text();
}

} // namespace
} // namespace vel::lab
