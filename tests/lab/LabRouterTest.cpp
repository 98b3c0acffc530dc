// SPDX-License-Identifier: MIT
// The router layer against a real miniupnpd gateway, checked with the reference client
// (upnpc) and with traffic from the WAN host.
#include "Lab.h"

#include "base/Array.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>

namespace vel::lab {
namespace {

using PortMapInfo = UPnPRouter::PortMapInfo;

// Fixture helpers that compare the library's view of the gateway with what the reference client
// upnpc reports for the same gateway.
class LabRouterTest : public LabTest {
protected:
    // Compares the six identifying fields, turning the library's strings into C strings so they
    // compare against std::string; the lease and the enabled flag are left out because the lease
    // keeps counting down between the two reads.
    static bool sameMapping(const Lab::Mapping& ref, const PortMapInfo& ours) {
        return ref.description == ours.description.c_str() && ref.protocol == ours.protocolName().c_str() &&
               ref.externalPort == ours.externalPort && ref.internalClient == ours.internalClient.c_str() &&
               ref.internalPort == ours.internalPort && ref.remoteHost == ours.remoteHost.c_str();
    }

    // True when any entry carries exactly this description; tests use it to check that a mapping
    // exists or is gone without caring about its position.
    static bool lists(const std::vector<Lab::Mapping>& ref, const char* description) {
        return std::any_of(ref.begin(), ref.end(),
                           [&](const Lab::Mapping& m) { return m.description == description; });
    }
};

TEST_F(LabRouterTest, SearchFindsTheGatewayWithItsAddresses) {
    Array<UPnPRouter*> found;
    int n = findRouters(found, 3);
    // Takes ownership of every router found before the ASSERTs below, so an early return from a
    // failed assertion still deletes them.
    std::vector<std::unique_ptr<UPnPRouter>> owned(found.begin(), found.end());

    // Both the returned count and the array size are checked, so a count that disagrees with what
    // was filled in also fails.
    ASSERT_EQ(n, 1);
    ASSERT_EQ(found.count(), 1);
    UPnPRouter& r = *found[0];
    EXPECT_EQ(r.device()->location, lab_->location().c_str());
    EXPECT_EQ(r.friendlyName(), lab_->setting("VLAB_FRIENDLY_NAME").c_str());
    EXPECT_EQ(r.device()->deviceType, "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    ASSERT_EQ(r.connectionServices().count(), 1);
    EXPECT_EQ(r.connectionServices()[0]->serviceType, "urn:schemas-upnp-org:service:WANIPConnection:1");
    EXPECT_EQ(r.getLocalIP(), lab_->setting("VLAB_LAN_IP").c_str());
    EXPECT_EQ(r.getExternalIPAddress(), lab_->setting("VLAB_EXT_IP").c_str());
}

TEST_F(LabRouterTest, ListingMatchesTheReferenceClient) {
    auto r = router();
    std::vector<Lab::Mapping> ref = lab_->referenceListing();
    std::vector<PortMapInfo> ours = listing(*r);

    // The lab creates three mappings before each test, and the other tests below count from that
    // baseline.
    ASSERT_EQ(ref.size(), 3u) << "the lab's pre-made mappings are missing";
    ASSERT_EQ(ours.size(), ref.size());
    // Compares position by position, so the library must list entries in the same order as upnpc
    // does.
    for (size_t i = 0; i < ref.size(); ++i) {
        SCOPED_TRACE(ref[i].description);
        EXPECT_TRUE(sameMapping(ref[i], ours[i]))
            << ours[i].description.c_str() << " " << ours[i].protocolName().c_str() << " "
            << ours[i].externalPort << "->" << ours[i].internalClient.c_str() << ":" << ours[i].internalPort;
        EXPECT_TRUE(ours[i].enabled);
        // The remaining lease counts down between the two listings.
        EXPECT_NEAR(ours[i].leaseDuration, ref[i].leaseDuration, 3);
    }
}

// Protocol 0 is TCP and 1 is UDP, matching the names chosen for the instantiated tests below.
struct MappingCase {
    const char* name;
    int protocol;
    int externalPort;
    int internalPort;
};

// GoogleTest calls this to print a parameter in failure messages, so the case name appears instead
// of raw bytes.
void PrintTo(const MappingCase& c, std::ostream* os) {
    *os << c.name;
}

class LabMappingTest : public LabRouterTest, public ::testing::WithParamInterface<MappingCase> {};

// Add and delete as the user asks for them: the gateway lists the mapping, traffic from the
// WAN host reaches the LAN host while it exists and no longer once it is deleted.
TEST_P(LabMappingTest, AddedMappingForwardsUntilDeleted) {
    const MappingCase& c = GetParam();
    const std::string lanIp = lab_->setting("VLAB_LAN_IP");
    auto r = router();

    // The empty second argument is checked against upnpc's remote host by sameMapping below, so
    // both sides must agree it is unset.
    PortMapInfo* added =
        r->addPortMap(c.name, "", c.externalPort, lanIp.c_str(), c.internalPort, c.protocol, 0, true);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->description, c.name);
    EXPECT_EQ(added->externalPort, c.externalPort);
    EXPECT_EQ(added->protocol, c.protocol);

    std::vector<Lab::Mapping> ref = lab_->referenceListing();
    auto it =
        std::find_if(ref.begin(), ref.end(), [&](const Lab::Mapping& m) { return m.description == c.name; });
    ASSERT_NE(it, ref.end()) << "upnpc does not list the new mapping";
    EXPECT_TRUE(sameMapping(*it, *added));
    // An empty string means the traffic got through; the wait is longer here, where success is
    // expected, than after the delete, where failure is expected.
    EXPECT_EQ(lab_->reachFromWan(c.protocol, c.externalPort, c.internalPort, 3000), "");

    std::vector<PortMapInfo> ours = listing(*r);
    // Four entries: the three pre-made mappings plus the one just added.
    EXPECT_EQ(ours.size(), 4u);
    EXPECT_TRUE(
        std::any_of(ours.begin(), ours.end(), [&](const PortMapInfo& m) { return m.description == c.name; }));

    // After the delete, upnpc, the WAN traffic and the library's own listing must all return to
    // the three-entry baseline.
    r->deletePortMap(*added);
    ref = lab_->referenceListing();
    EXPECT_FALSE(lists(ref, c.name)) << "upnpc still lists the deleted mapping";
    EXPECT_EQ(ref.size(), 3u);
    EXPECT_NE(lab_->reachFromWan(c.protocol, c.externalPort, c.internalPort, 500), "");
    EXPECT_EQ(listing(*r).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, LabMappingTest,
                         ::testing::Values(MappingCase{"Velmora lab TCP", 0, 9000, 9001},
                                           MappingCase{"Velmora lab UDP", 1, 9100, 9101}),
                         [](const ::testing::TestParamInfo<MappingCase>& info) {
                             // Gives the two instances the readable suffixes Tcp and Udp in test
                             // names.
                             return info.param.protocol == 0 ? std::string("Tcp") : std::string("Udp");
                         });

// The mapping was made by the reference client, not by this library; only it must go, and the
// other two pre-made mappings must stay.
TEST_F(LabRouterTest, DeleteRemovesAMappingMadeByTheReferenceClient) {
    auto r = router();
    std::vector<PortMapInfo> ours = listing(*r);
    auto ssh = std::find_if(ours.begin(), ours.end(),
                            [](const PortMapInfo& m) { return m.description == "Secure shell"; });
    ASSERT_NE(ssh, ours.end());

    r->deletePortMap(*ssh);

    std::vector<Lab::Mapping> ref = lab_->referenceListing();
    EXPECT_FALSE(lists(ref, "Secure shell"));
    EXPECT_TRUE(lists(ref, "Web server"));
    EXPECT_TRUE(lists(ref, "Game server"));
}

// The gateway refuses a mapping to a host outside its allowed range; that must not read as success.
TEST_F(LabRouterTest, RefusedMappingIsReportedAsFailure) {
    auto r = router();
    EXPECT_EQ(r->addPortMap("Outside the LAN", "", 9200, "192.168.50.7", 9200, 0, 0, true), nullptr);
    // A refused add must not be recorded among the mappings this router created.
    EXPECT_EQ(r->createdMaps().count(), 0);
    EXPECT_FALSE(lists(lab_->referenceListing(), "Outside the LAN"));
}

} // namespace
} // namespace vel::lab
