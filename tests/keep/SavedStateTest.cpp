// SPDX-License-Identifier: MIT
// The state of a saved mapping on its router, and the one exit status of many states: what the
// command line, the window and the keeper all decide the same way.
#include "keep/RouterChoice.h"
#include "keep/SavedState.h"
#include "support/FakeGateway.h"
#include "upnp/UPnPDevice.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vel::Gravity;
using vel::SavedMapping;
using vel::SavedState;
using vel::UPnPFailure;
using vel::test::FakeGateway;

// Each case below builds its own fake gateway whose description offers the one service of ipType
// at ipPath, so entries and injected faults never carry over from one case to the next.
struct Gateway : FakeGateway {
    Gateway() { setDescription(description({service(ipType, ipPath)})); }
};

// The device is loaded from the gateway's location and then handed to the router through
// release(). init() runs before the router is returned, so savedStateOn always receives a router
// that has already been set up.
std::unique_ptr<vel::UPnPRouter> routerFor(const FakeGateway& gw) {
    auto device = std::make_unique<vel::UPnPDevice>();
    device->load(gw.location().c_str());
    auto router = std::make_unique<vel::UPnPRouter>(device.release());
    router->init();
    return router;
}

// Builds the saved mapping external 8080 to internal 80 on `host`, under the fake gateway's udn.
// The "this computer" case passes an empty host and expects it to match a gateway entry that holds
// 127.0.0.1.
SavedMapping saved(const std::string& host) {
    SavedMapping e;
    e.router.udn = FakeGateway::udn;
    e.mapping.externalPort = 8080;
    e.mapping.internalPort = 80;
    e.mapping.internalClient = host;
    return e;
}

// Each row says what the gateway holds on 8080 and which fault it answers with, then gives the
// expected kind and gravity. Kinds are compared through SavedState::name so that a failure prints
// readable names.
TEST(SavedState, OneAnswerForEachWayTheGatewayAnswers) {
    const struct {
        const char* name;
        const char* heldHost; // null: the gateway holds nothing on 8080
        const char* heldPort;
        int fault; // GetSpecificPortMappingEntry answers with this fault, 0 for none
        std::string savedHost;
        SavedState::Kind kind;
        Gravity gravity;
    } cases[] = {
        {"held as saved", "10.0.0.5", "80", 0, "10.0.0.5", SavedState::present, Gravity::none},
        {"this computer", "127.0.0.1", "80", 0, "", SavedState::present, Gravity::none},
        {"another port", "10.0.0.5", "81", 0, "10.0.0.5", SavedState::differs, Gravity::none},
        {"another host", "10.0.0.9", "80", 0, "10.0.0.5", SavedState::taken, Gravity::none},
        {"714 NoSuchEntryInArray", nullptr, nullptr, 714, "10.0.0.5", SavedState::missing, Gravity::none},
        // Some gateways answer 713 for it: the action has no index that could be invalid.
        {"713 SpecifiedArrayIndexInvalid", nullptr, nullptr, 713, "10.0.0.5", SavedState::missing, Gravity::none},
        {"401 InvalidAction", nullptr, nullptr, 401, "10.0.0.5", SavedState::unknown, Gravity::refused},
        {"501 ActionFailed", "10.0.0.5", "80", 501, "10.0.0.5", SavedState::unknown, Gravity::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh gateway for each row, so a fault set for one row cannot leak into the next.
        Gateway gw;
        // The entry answers 8080/TCP with the row's host and port. A different port gives differs,
        // and a different host gives taken.
        if (c.heldHost)
            gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", c.heldPort, c.heldHost, "1", "web", "0"});
        // The fault replaces the action's answer. In the 501 row the entry is still present, yet
        // the result is unknown and refused, so the fault decides the answer and the table does
        // not.
        if (c.fault)
            gw.failAction(FakeGateway::ipPath, "GetSpecificPortMappingEntry", -1, c.fault);
        auto router = routerFor(gw);
        const SavedState state = vel::savedStateOn(router.get(), saved(c.savedHost));
        EXPECT_EQ(SavedState::name(state.kind), SavedState::name(c.kind));
        EXPECT_EQ(vel::gravityOf(state), c.gravity);
        // held() is true only when the gateway answered with an entry and no fault.
        EXPECT_EQ(state.held(), c.heldHost != nullptr && c.fault == 0);
    }
    // Without a router the kind is noRouter, and its gravity is noRouter too.
    EXPECT_EQ(vel::savedStateOn(nullptr, saved("")).kind, SavedState::noRouter);
    EXPECT_EQ(vel::gravityOf(vel::savedStateOn(nullptr, saved(""))), Gravity::noRouter);

    // An unreachable gateway.
    auto router = [] {
        Gateway gw;
        return routerFor(gw);
    }();
    const SavedState gone = vel::savedStateOn(router.get(), saved(""));
    EXPECT_EQ(gone.kind, SavedState::unknown);
    EXPECT_EQ(vel::gravityOf(gone), Gravity::network);
}

TEST(SavedState, TheGravestFailureDecides) {
    // noLocalAddress turns a noService failure from noRouter into network, as the noService pair
    // below shows.
    auto failure = [](UPnPFailure::Kind kind, bool noLocalAddress = false) {
        UPnPFailure f;
        f.kind = kind;
        f.noLocalAddress = noLocalAddress;
        return f;
    };
    EXPECT_EQ(vel::gravityOf(failure(UPnPFailure::none)), Gravity::none);
    EXPECT_EQ(vel::gravityOf(failure(UPnPFailure::fault)), Gravity::refused);
    EXPECT_EQ(vel::gravityOf(failure(UPnPFailure::noService)), Gravity::noRouter);
    EXPECT_EQ(vel::gravityOf(failure(UPnPFailure::noService, true)), Gravity::network);
    EXPECT_EQ(vel::gravityOf(failure(UPnPFailure::timedOut)), Gravity::network);
    // graver returns the graver of its two arguments; these checks give the order none < refused <
    // noRouter < network.
    EXPECT_EQ(vel::graver(Gravity::refused, Gravity::noRouter), Gravity::noRouter);
    EXPECT_EQ(vel::graver(Gravity::network, Gravity::noRouter), Gravity::network);
    EXPECT_EQ(vel::graver(Gravity::none, Gravity::refused), Gravity::refused);
    // A run's counts (keep --once): refusals, routers not found, routers not reachable.
    EXPECT_EQ(vel::gravityOfCounts(0, 0, 0), Gravity::none);
    // The counts are refusals, routers not found and routers not reachable. The gravest nonzero
    // count decides, so (3, 1, 1) gives network even with three refusals.
    EXPECT_EQ(vel::gravityOfCounts(3, 0, 0), Gravity::refused);
    EXPECT_EQ(vel::gravityOfCounts(3, 1, 0), Gravity::noRouter);
    EXPECT_EQ(vel::gravityOfCounts(3, 1, 1), Gravity::network);
}

TEST(SavedState, ASavedRouterIsNamedByNameUdnOrHost) {
    const vel::SavedRouter r{"uuid:home", "Home Gateway", "http://192.168.1.1:5000/rootDesc.xml"};
    // The friendly name matches whatever its case, while the udn and the URL's host must match
    // exactly. "uuid:HOME", the partial "Home", the other address and the empty text are all
    // refused.
    for (const char* which : {"home gateway", "HOME GATEWAY", "uuid:home", "192.168.1.1"})
        EXPECT_TRUE(vel::namesSavedRouter(r, which)) << which;
    for (const char* which : {"Home", "uuid:HOME", "192.168.1.2", "1", ""})
        EXPECT_FALSE(vel::namesSavedRouter(r, which)) << which;
    // The host is read as the HTTP client reads the URL: an IPv6 host without brackets or port.
    const vel::SavedRouter v6{"uuid:v6", "V6", "http://[2001:db8:77::1]:5000/rootDesc.xml"};
    EXPECT_TRUE(vel::namesSavedRouter(v6, "2001:db8:77::1"));
    // hostOfUrl drops the scheme, the port and the path, whether or not the URL has a port.
    EXPECT_EQ(vel::hostOfUrl("http://10.77.0.1:5000/rootDesc.xml"), "10.77.0.1");
    EXPECT_EQ(vel::hostOfUrl("http://gateway.lan/x"), "gateway.lan");
}

} // namespace
