// SPDX-License-Identifier: MIT
// The routers of the field, one scripted fake per layer: each row is a behaviour that real
// routers were publicly reported to have (the source in its comment) and what the library must
// make of it. A router that follows the standard must cost no request beyond the read-backs.
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "support/ScriptedServer.h"
#include "upnp/Departures.h"
#include "upnp/DeviceSearch.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace vel;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using Info = UPnPRouter::PortMapInfo;
using Quirks = FakeGateway::Quirks;
using Fallback = UPnPRouter::AddReport::Fallback;

namespace {

constexpr const char* igdType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

std::unique_ptr<UPnPRouter> routerFor(FakeGateway& gw) {
    auto device = std::make_unique<UPnPDevice>();
    device->load(gw.location().c_str());
    auto router = std::make_unique<UPnPRouter>(device.release());
    router->init();
    return router;
}

// A gateway with one WANIPConnection:1 service at ipPath, as miniupnpd serves it.
struct OneService : FakeGateway {
    OneService() {
        setDescription(description({service(ipType, ipPath)}));
        setExternalIP(ipPath, "11.22.33.44");
        setConnectionStatus(ipPath, "Connected");
    }
};

std::vector<Departures::Kind> kinds(const UPnPRouter& router) {
    std::vector<Departures::Kind> out;
    for (const auto& e : router.departures().entries())
        out.push_back(e.kind);
    return out;
}

struct Searched {
    Array<UPnPRouter*> routers;
    ~Searched() {
        for (UPnPRouter* r : routers)
            delete r;
    }
};

} // namespace

// ---- Control: adds ------------------------------------------------------------------------

struct AddRow {
    const char* name;
    Quirks quirks;
    int leaseAsked;
    int leaseGranted; // in the record and lastAdd
    int adds;         // AddPortMapping requests
    Fallback fallback;
    std::optional<Departures::Kind> departure;
};

class RouterAdds : public testing::TestWithParam<AddRow> {};

TEST_P(RouterAdds, TheLeaseGrantedIsReadBackAndFallbacksSaid) {
    const AddRow& row = GetParam();
    OneService gw;
    gw.setQuirks(FakeGateway::ipPath, row.quirks);
    auto router = routerFor(gw);
    gw.clearRequests();
    Info* added = router->addPortMap("web", "", 8080, "10.0.0.2", 80, 0, row.leaseAsked, true);
    ASSERT_NE(added, nullptr) << row.name << ": " << router->lastFailure().text().c_str();
    EXPECT_EQ(added->leaseDuration, row.leaseGranted);
    const UPnPRouter::AddReport& report = router->lastAdd();
    EXPECT_EQ(report.leaseAsked, row.leaseAsked);
    EXPECT_EQ(report.leaseGranted, row.leaseGranted);
    EXPECT_EQ(report.fallback, row.fallback);
    EXPECT_TRUE(report.listed);
    EXPECT_EQ(gw.countAction("AddPortMapping"), row.adds);
    // The read-back is the one request beyond the add, whatever the router did.
    EXPECT_EQ(gw.countAction("GetSpecificPortMappingEntry"), 1);
    EXPECT_EQ(static_cast<int>(gw.requests().size()), row.adds + 1);
    if (row.departure) {
        EXPECT_EQ(kinds(*router), std::vector<Departures::Kind>{*row.departure});
        EXPECT_FALSE(UPnPRouter::leaseNote(report).isEmpty());
    } else {
        EXPECT_TRUE(router->departures().empty());
        EXPECT_TRUE(UPnPRouter::leaseNote(report).isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Field, RouterAdds,
    testing::Values(
        // The standard: the lease asked is the lease granted (miniupnpd lists it so).
        AddRow{"standard", {}, 3600, 3600, 1, Fallback::none, std::nullopt},
        AddRow{"standardUnlimited", {}, 0, 0, 1, Fallback::none, std::nullopt},
        // MikroTik RouterOS 6.34 to 7.x: 725 OnlyPermanentLeasesSupported for any lease above 0
        // (tailscale#9343, zerotier/ZeroTierOne#242): asked once more with 0.
        AddRow{"permanentOnly",
               {.permanentOnly = true},
               3600,
               0,
               2,
               Fallback::permanentOnly,
               Departures::permanentOnly},
        // ... and a lease of 0 there is the standard.
        AddRow{"permanentOnlyAskedZero", {.permanentOnly = true}, 0, 0, 1, Fallback::none, std::nullopt},
        // ARRIS NVG578LX: 402 Invalid Args for a nonzero lease (tailscale#15223): 0 instead.
        AddRow{"refusesNonzero",
               {.refuseNonzeroLease = true},
               3600,
               0,
               2,
               Fallback::otherForm,
               Departures::leaseFormRefused},
        // Routers that refuse 0 with 402 (n0-computer/net-tools#52): a day instead.
        AddRow{"refusesZero",
               {.refuseZeroLease = true},
               0,
               UPnPRouter::fallbackLease,
               2,
               Fallback::otherForm,
               Departures::leaseFormRefused},
        // Technicolor, Comcast XB3: always 86400 s whatever was asked (miniupnp#398).
        AddRow{
            "ignoresLease", {.grantedLease = "86400"}, 0, 86400, 1, Fallback::none, Departures::leaseIgnored},
        AddRow{"ignoresLeaseAsked",
               {.grantedLease = "86400"},
               600,
               86400,
               1,
               Fallback::none,
               Departures::leaseIgnored},
        // A lease that runs down a second between the add and the read-back is the one asked.
        AddRow{"leaseRunning", {.grantedLease = "3599"}, 3600, 3600, 1, Fallback::none, std::nullopt}),
    [](const testing::TestParamInfo<AddRow>& info) { return info.param.name; });

// A refusal the fallback does not fix stays the router's answer, after exactly one retry.
TEST(RouterAdds, OneRetryOnlyAndOtherFaultsStand) {
    OneService gw;
    gw.setQuirks(FakeGateway::ipPath, {.permanentOnly = true, .refuseZeroLease = true});
    auto router = routerFor(gw);
    gw.clearRequests();
    EXPECT_EQ(router->addPortMap("web", "", 8080, "10.0.0.2", 80, 0, 3600, true), nullptr);
    EXPECT_EQ(gw.countAction("AddPortMapping"), 2);
    EXPECT_EQ(router->lastFailure().code, 402);
    gw.clearRequests();
    gw.setQuirks(FakeGateway::ipPath, {});
    gw.failAction(FakeGateway::ipPath, "AddPortMapping", 1, 718);
    EXPECT_EQ(router->addPortMap("web", "", 8080, "10.0.0.2", 80, 0, 3600, true), nullptr);
    EXPECT_EQ(gw.countAction("AddPortMapping"), 1);
    EXPECT_EQ(router->lastFailure().code, 718);
}

// libtorrent's upnp.cpp: 501 ActionFailed where a conflict is meant. Only a port that another
// host holds in the listing makes it the conflict.
TEST(RouterAdds, ActionFailedForAPortAnotherHostHoldsIsTheConflict) {
    OneService gw;
    gw.setQuirks(FakeGateway::ipPath, {.conflictAs501 = true});
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "10.0.0.9", "1", "theirs", "0"});
    auto router = routerFor(gw);
    EXPECT_EQ(router->addPortMap("web", "", 8080, "10.0.0.2", 80, 0, 0, true), nullptr);
    const UPnPFailure& f = router->lastFailure();
    EXPECT_EQ(f.code, upnpError::conflictInMappingEntry);
    EXPECT_EQ(f.sentCode, upnpError::actionFailed);
    EXPECT_EQ(std::string(f.heldBy.c_str()), "10.0.0.9");
    EXPECT_NE(std::string(f.text().c_str()).find("10.0.0.9 holds the port"), std::string::npos);
    EXPECT_EQ(kinds(*router), std::vector<Departures::Kind>{Departures::conflictAs501});

    // A 501 with the port free (miniupnpd without a public address) stays a 501.
    OneService other;
    other.failAction(FakeGateway::ipPath, "AddPortMapping", -1, 501);
    auto plain = routerFor(other);
    EXPECT_EQ(plain->addPortMap("web", "", 8080, "10.0.0.2", 80, 0, 0, true), nullptr);
    EXPECT_EQ(plain->lastFailure().code, 501);
    EXPECT_EQ(plain->lastFailure().sentCode, 0);
    EXPECT_TRUE(plain->departures().empty());
}

// ---- Control: deletes ---------------------------------------------------------------------

TEST(RouterDeletes, EveryDeleteIsReadBack) {
    const struct {
        const char* name;
        Quirks quirks;
        UPnPFailure::Kind result;
    } rows[] = {
        {"standard", {}, UPnPFailure::none},
        // miniupnpd-nftables 2.3.0: success, and the mapping stays (miniupnp#628).
        {"keepsDeleted", {.deleteKeeps = true}, UPnPFailure::stillListed},
    };
    for (const auto& row : rows) {
        OneService gw;
        gw.setQuirks(FakeGateway::ipPath, row.quirks);
        gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "10.0.0.2", "1", "web", "0"});
        auto router = routerFor(gw);
        gw.clearRequests();
        router->deletePortMap(Info("", "", 8080, "", 0, 0, 0, true));
        EXPECT_EQ(router->lastFailure().kind, row.result) << row.name;
        EXPECT_EQ(gw.countAction("DeletePortMapping"), 1) << row.name;
        EXPECT_EQ(gw.countAction("GetSpecificPortMappingEntry"), 1) << row.name;
        EXPECT_EQ(gw.requests().size(), 2u) << row.name;
        EXPECT_EQ(router->departures().has(Departures::deleteKept), row.result == UPnPFailure::stillListed)
            << row.name;
    }
}

// ---- Control: status and connections --------------------------------------------------------

// BBox with MiniUPnPd/1.4 answers Up (miniupnp#147): the answer is kept as sent and noted.
TEST(RouterStatus, UpIsNotedAsSent) {
    OneService gw;
    gw.setConnectionStatus(FakeGateway::ipPath, "Up");
    auto router = routerFor(gw);
    UPnPRouter::StatusInfo status;
    ASSERT_TRUE(router->getStatusInfo(status));
    EXPECT_STREQ(status.connectionStatus.c_str(), "Up");
    EXPECT_EQ(kinds(*router), std::vector<Departures::Kind>{Departures::statusUp});
}

// MikroTik CHR 7.10 with two WAN connections, the first dead: Disconnected, 0.0.0.0, adds
// refused (tailscale#8364). The live one is chosen; the dead one gives no address and no add.
TEST(RouterConnections, ADeadConnectionIsNamedAndNeverUsed) {
    FakeGateway gw;
    gw.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ipType, "/dead"),
                                                FakeGateway::service(FakeGateway::ipType, "/live")}));
    gw.setExternalIP("/dead", "0.0.0.0");
    gw.setConnectionStatus("/dead", "Disconnected");
    gw.failAction("/dead", "AddPortMapping", -1, 501);
    gw.setExternalIP("/live", "11.22.33.44");
    gw.setConnectionStatus("/live", "Connected");
    auto router = routerFor(gw);

    EXPECT_STREQ(router->getExternalIPAddress().c_str(), "11.22.33.44");
    ASSERT_EQ(router->connections().size(), 2u);
    EXPECT_TRUE(router->connections()[0].dead);
    EXPECT_FALSE(router->connections()[1].dead);
    EXPECT_STREQ(router->chosenConnection()->controlURL.c_str(), (gw.base() + "/live").c_str());
    EXPECT_TRUE(router->departures().has(Departures::deadConnection));

    UPnPRouter::StatusInfo status;
    ASSERT_TRUE(router->getStatusInfo(status));
    EXPECT_STREQ(status.connectionStatus.c_str(), "Connected");

    gw.clearRequests();
    ASSERT_NE(router->addPortMap("web", "", 8080, "10.0.0.2", 80, 0, 0, true), nullptr);
    EXPECT_EQ(gw.countAction("AddPortMapping", "/dead"), 0);
    EXPECT_EQ(gw.countAction("AddPortMapping", "/live"), 1);
}

// Where every connection lacks an address there is no live one to prefer: as before, the
// answers are given as they are and nothing is called dead.
TEST(RouterConnections, NoneDeadWithoutALiveOne) {
    FakeGateway gw;
    gw.setDescription(FakeGateway::description(
        {FakeGateway::service(FakeGateway::ipType, "/a"), FakeGateway::service(FakeGateway::ipType, "/b")}));
    gw.setExternalIP("/a", "0.0.0.0");
    gw.setExternalIP("/b", "");
    auto router = routerFor(gw);
    EXPECT_STREQ(router->getExternalIPAddress().c_str(), "0.0.0.0,");
    EXPECT_FALSE(router->connections()[0].dead);
    EXPECT_TRUE(router->departures().empty());
}

// ---- Description ----------------------------------------------------------------------------

// Huawei HG531 V1: the connection service only under urn:dslforum-org: (Tailscale's
// legacy_upnp.go, tailscale#10911). The same actions, sent with that service type.
TEST(RouterDescription, DslforumConnectionServicesAreConnectionServices) {
    for (const char* type : {FakeGateway::pppType, FakeGateway::ipType}) {
        FakeGateway gw;
        gw.setDescription(FakeGateway::tr064Description({FakeGateway::service(type, "/conn")}));
        gw.setExternalIP("/conn", "11.22.33.44");
        auto router = routerFor(gw);
        ASSERT_EQ(router->connectionServices().count(), 1) << type;
        EXPECT_EQ(router->descriptionNote(), UPnPRouter::DescriptionNote::none);
        EXPECT_STREQ(router->getExternalIPAddress().c_str(), "11.22.33.44");
        ASSERT_NE(router->addPortMap("web", "", 8080, "10.0.0.2", 80, 0, 0, true), nullptr);
        const auto adds = gw.requests();
        ASSERT_FALSE(adds.empty());
        EXPECT_EQ(adds.back().soapAction.rfind("urn:dslforum-org:service:", 0), 0u) << adds.back().soapAction;
        EXPECT_EQ(kinds(*router), std::vector<Departures::Kind>{Departures::dslforumConnection});
    }
}

// ---- The standard router costs nothing more ---------------------------------------------------

TEST(StandardRouter, NoRequestBeyondTheReadBacks) {
    OneService gw;
    gw.addMapping(FakeGateway::ipPath, {"", "9000", "TCP", "9000", "10.0.0.2", "1", "old", "0"});
    auto router = routerFor(gw);
    gw.clearRequests();
    router->getExternalIPAddress();
    EXPECT_EQ(gw.requests().size(), 1u);
    gw.clearRequests();
    Array<Info> maps;
    router->getPortMaps(maps);
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry"), static_cast<int>(gw.requests().size()));
    UPnPRouter::StatusInfo status;
    gw.clearRequests();
    router->getStatusInfo(status);
    EXPECT_EQ(gw.requests().size(), 1u);
    EXPECT_TRUE(router->departures().empty());
}

// ---- Discovery ------------------------------------------------------------------------------

struct SearchRow {
    const char* name;
    // How the fake answers: every search, only upnp:rootdevice, or with NOTIFYs only.
    enum { standard, rootDeviceOnly, notifyOnly } answers;
    const char* deviceType;
    int found;
    std::optional<Departures::Kind> departure;
};

class RouterSearches : public testing::TestWithParam<SearchRow> {};

TEST_P(RouterSearches, EachGatewayIsFoundWithinTheSearchTime) {
    const SearchRow& row = GetParam();
    FakeGateway gw;
    std::string d =
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)});
    d.replace(d.find(igdType), std::string(igdType).size(), row.deviceType);
    gw.setDescription(d);
    FakeSsdpResponder ssdp;
    switch (row.answers) {
    case SearchRow::standard:
        ssdp.addReply(igdType, gw.location());
        ssdp.addReply("upnp:rootdevice", gw.location());
        break;
    case SearchRow::rootDeviceOnly:
        ssdp.answerOnly({"upnp:rootdevice"});
        ssdp.addReply("upnp:rootdevice", gw.location());
        break;
    case SearchRow::notifyOnly:
        ssdp.announceInstead(igdType, gw.location());
        break;
    }
    Searched s;
    EXPECT_EQ(findRouters(s.routers, 2), row.found);
    if (row.found == 0)
        return;
    ASSERT_EQ(s.routers.count(), 1);
    const UPnPRouter& r = *s.routers[0];
    if (row.departure)
        EXPECT_EQ(kinds(r), std::vector<Departures::Kind>{*row.departure});
    else
        EXPECT_TRUE(r.departures().empty());
    // A standard router is never searched for upnp:rootdevice.
    if (row.answers == SearchRow::standard) {
        EXPECT_EQ(ssdp.searchCount("upnp:rootdevice"), 0);
        EXPECT_TRUE(r.heard().reply);
    }
    // Its description was read once, however it was heard.
    int gets = 0;
    for (const auto& req : gw.requests())
        gets += req.method == "GET" ? 1 : 0;
    EXPECT_EQ(gets, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Field, RouterSearches,
    testing::Values(SearchRow{"standard", SearchRow::standard, igdType, 1, std::nullopt},
                    // Older devices answer only a search for upnp:rootdevice (miniupnpc's
                    // changelog, 2006-10-20): the reference client falls back to it.
                    SearchRow{"rootDeviceOnly", SearchRow::rootDeviceOnly, igdType, 1,
                              Departures::rootDeviceOnly},
                    // Another root device that answers upnp:rootdevice is no gateway.
                    SearchRow{"rootDeviceNotAGateway", SearchRow::rootDeviceOnly,
                              "urn:schemas-upnp-org:device:MediaServer:1", 0, std::nullopt},
                    // D-Link DSL-2730E: no answer to a search, NOTIFYs instead (syncthing#1657).
                    SearchRow{"notifyOnly", SearchRow::notifyOnly, igdType, 1, Departures::notifyOnly}),
    [](const testing::TestParamInfo<SearchRow>& info) { return info.param.name; });

TEST(DeviceSearchNotify, OnlyAnAliveOfAWantedTypeWithALocationCounts) {
    const std::vector<String> types = {String(igdType)};
    const auto alive = FakeSsdpResponder::notify(igdType, "http://10.0.0.1:5000/rootDesc.xml");
    String location, nt;
    const struct {
        const char* name;
        std::string datagram;
        bool taken;
    } rows[] = {
        {"alive", alive, true},
        {"otherType", FakeSsdpResponder::notify("urn:schemas-upnp-org:device:MediaServer:1", "http://x/"),
         false},
        {"byebye",
         [&] {
             std::string b = alive;
             b.replace(b.find("ssdp:alive"), 10, "ssdp:byebye");
             return b;
         }(),
         false},
        {"reply", FakeSsdpResponder::reply(igdType, "http://10.0.0.1:5000/rootDesc.xml"), false},
        {"cut", alive.substr(0, alive.size() - 2), false},
    };
    for (const auto& row : rows) {
        bool taken = DeviceSearch::readAlive(row.datagram.data(), static_cast<int>(row.datagram.size()),
                                             types, location, nt);
        EXPECT_EQ(taken, row.taken) << row.name;
        if (taken) {
            EXPECT_STREQ(location.c_str(), "http://10.0.0.1:5000/rootDesc.xml");
            EXPECT_STREQ(nt.c_str(), igdType);
        }
    }
}
