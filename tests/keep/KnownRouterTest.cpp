// SPDX-License-Identifier: MIT
#include "keep/KnownRouter.h"
#include "keep/RouterChoice.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "support/ScriptedServer.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vel;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;

namespace {

// A gateway with a name, a UDN and an external address of its own.
struct Gateway : FakeGateway {
    // Each Gateway is a fake that serves a description with its own friendly name and UDN, and
    // reports its own external address.
    Gateway(const std::string& name, const std::string& uuid, const std::string& external) : udn(uuid) {
        std::string d = description({service(ipType, ipPath)}, "", name);
        // Only the first occurrence of the shared FakeGateway::udn text is replaced by uuid, so
        // that each gateway in one test reports a distinct UDN; the description must contain that
        // text, or replace throws.
        d.replace(d.find(FakeGateway::udn), std::strlen(FakeGateway::udn), uuid);
        setDescription(d);
        setExternalIP(ipPath, external);
    }
    // The router as the keeper stores it: this UDN, an empty name and the URL its description is
    // served from.
    SavedRouter known() const { return {udn, "", location()}; }
    std::string udn;
};

// Fetches the fake's description over HTTP and wraps it in an initialised UPnPRouter; release()
// passes the device to the router's constructor, so the unique_ptr here no longer deletes it.
std::unique_ptr<UPnPRouter> routerFor(const Gateway& gw) {
    auto device = std::make_unique<UPnPDevice>();
    device->load(gw.location().c_str());
    auto router = std::make_unique<UPnPRouter>(device.release());
    router->init();
    return router;
}

// The ScriptedServer is destroyed on return, so the port had a listener a moment ago and now has
// none; a description URL on it finds nothing listening.
unsigned short closedPort() {
    vel::test::ScriptedServer gone({});
    return gone.port();
}

} // namespace

TEST(RouterChoice, ByNumberNameUdnOrAddress) {
    Gateway a("First Gateway", "uuid:a", "11.22.33.44");
    Gateway b("Second Gateway", "uuid:b", "11.22.33.45");
    Gateway c("Third Gateway", "uuid:c", "11.22.33.46");
    // owned keeps the routers alive for the whole test, while routers holds the raw pointers that
    // chooseRouter takes.
    std::vector<std::unique_ptr<UPnPRouter>> owned;
    std::vector<UPnPRouter*> routers;
    for (const Gateway* gw : {&a, &b, &c}) {
        owned.push_back(routerFor(*gw));
        routers.push_back(owned.back().get());
    }
    const struct {
        const char* which;
        RouterChoice::Result result;
        size_t index;
    } cases[] = {
        {"", RouterChoice::chosen, 0},
        {"2", RouterChoice::chosen, 1},
        {"4", RouterChoice::noSuchNumber, 0},
        {"0", RouterChoice::noSuchNumber, 0},
        {"SECOND gateway", RouterChoice::chosen, 1},
        {"uuid:c", RouterChoice::chosen, 2},
        {"11.22.33.45", RouterChoice::chosen, 1},  // an external address
        {"127.0.0.1", RouterChoice::ambiguous, 0}, // every description is on loopback
        {"Fourth Gateway", RouterChoice::noMatch, 0},
        {"11.22.33.47", RouterChoice::noMatch, 0},
    };
    for (const auto& t : cases) {
        RouterChoice choice = chooseRouter(routers, t.which);
        EXPECT_EQ(choice.result, t.result) << t.which;
        // index is compared only for chosen results.
        if (t.result == RouterChoice::chosen) {
            EXPECT_EQ(choice.index, t.index) << t.which;
        }
    }
    EXPECT_EQ(chooseRouter(routers, "127.0.0.1").matches, 3u);
    // An empty list gives noRouters whatever the text.
    EXPECT_EQ(chooseRouter({}, "").result, RouterChoice::noRouters);
}

// The saved location still serves the saved UDN, so findKnownRouter opens it directly. No SSDP
// search is sent, and the gateway sees no GetExternalIPAddress action. The SSDP reply is
// registered anyway, so a search would succeed and be counted if one were made.
TEST(KnownRouter, TheRightUdnAtTheLocationMakesNoSearch) {
    Gateway gw("Home", "uuid:home", "11.22.33.44");
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, gw.location());
    FoundRouter found = findKnownRouter(gw.known(), 1, SearchOptions());
    ASSERT_TRUE(found.router) << found.why;
    EXPECT_FALSE(found.searched);
    EXPECT_EQ(routerUdn(*found.router), "uuid:home");
    EXPECT_EQ(found.router->connectionServices().count(), 1);
    EXPECT_EQ(ssdp.searchCount(), 0);
    EXPECT_EQ(gw.countAction("GetExternalIPAddress"), 0); // one description fetch, nothing more
}

// Three cases: a location serving another UDN, one refusing connections, and an empty one. In
// each, openKnownRouter alone returns no router. findKnownRouter then searches, picks the reply
// whose UDN is uuid:home, and explains in why what failed at the saved location.
TEST(KnownRouter, AnotherDeviceOrNoneAtTheLocationFallsBackToTheSearch) {
    Gateway home("Home", "uuid:home", "11.22.33.44");
    Gateway stranger("Stranger", "uuid:stranger", "11.22.33.45");
    FakeSsdpResponder ssdp;
    // stranger's reply is added first, so taking the first answer would pick the wrong router; the
    // UDN has to be compared.
    ssdp.addReply(FakeSsdpResponder::igdType, stranger.location());
    ssdp.addReply(FakeSsdpResponder::igdType, home.location());
    const std::string gone = "http://127.0.0.1:" + std::to_string(closedPort()) + "/rootDesc.xml";
    const struct {
        const char* what;
        std::string location;
    } cases[] = {{"another device", stranger.location()}, {"nothing listening", gone}, {"no location", ""}};
    for (const auto& c : cases) {
        SavedRouter known{"uuid:home", "Home", c.location};
        EXPECT_FALSE(openKnownRouter(known, SearchOptions()).router) << c.what;
        FoundRouter found = findKnownRouter(known, 1, SearchOptions());
        ASSERT_TRUE(found.router) << c.what;
        EXPECT_TRUE(found.searched) << c.what;
        EXPECT_EQ(routerUdn(*found.router), "uuid:home") << c.what;
        // The router found is the one at home's real location, not at the saved one.
        EXPECT_EQ(found.router->device()->location.c_str(), home.location()) << c.what;
        EXPECT_FALSE(found.why.empty()) << c.what;
    }
    EXPECT_GT(ssdp.searchCount(), 0);

    // A UDN that nobody answers with: not found, and said why.
    FoundRouter none = findKnownRouter({"uuid:gone", "", gone}, 1, SearchOptions());
    // No reply carries this UDN, so searching finds nothing; why still names the failure at the
    // saved location.
    EXPECT_FALSE(none.router);
    EXPECT_TRUE(none.searched);
    EXPECT_NE(none.why.find("cannot read the description"), std::string::npos) << none.why;
}
