#include "support/FakeGateway.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <gtest/gtest.h>

using namespace vel;
using vel::test::FakeGateway;
using Info = UPnPRouter::PortMapInfo;

// One mapping asked for by its key: a hit, a miss (an answer, not a failure) and a failure.
TEST(SpecificEntry, FoundMissingOrFailedEachSaySo) {
    FakeGateway gw; // WANIPConnection:1 and WANPPPConnection:1
    gw.addMapping(FakeGateway::pppPath, {"", "8080", "TCP", "80", "10.0.0.2", "0", "web", "3600"});
    auto device = std::make_unique<UPnPDevice>();
    device->load(gw.location().c_str());
    UPnPRouter router(device.release());
    router.init();

    Info found;
    ASSERT_TRUE(router.getSpecificPortMap(Info("", "", 8080, "", 0, 0, 0, true), found));
    EXPECT_FALSE(router.lastFailure());
    EXPECT_EQ(found.externalPort, 8080);
    EXPECT_STREQ(found.internalClient.c_str(), "10.0.0.2");
    EXPECT_EQ(found.internalPort, 80);
    EXPECT_EQ(found.leaseDuration, 3600);
    EXPECT_FALSE(found.enabled);
    EXPECT_EQ(gw.countAction("GetSpecificPortMappingEntry", FakeGateway::ipPath), 1); // 714 there first
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry"), 0);

    // UDP 8080 is another key: both services answer 714.
    EXPECT_FALSE(router.getSpecificPortMap(Info("", "", 8080, "", 0, 1, 0, true), found));
    EXPECT_FALSE(router.lastFailure());

    gw.failAction(FakeGateway::ipPath, "GetSpecificPortMappingEntry", -1, 501);
    gw.failAction(FakeGateway::pppPath, "GetSpecificPortMappingEntry", -1, 501);
    EXPECT_FALSE(router.getSpecificPortMap(Info("", "", 8080, "", 0, 0, 0, true), found));
    EXPECT_EQ(router.lastFailure().kind, UPnPFailure::fault);
    EXPECT_EQ(router.lastFailure().code, 501);
}
