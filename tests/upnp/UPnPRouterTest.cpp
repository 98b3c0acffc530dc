// SPDX-License-Identifier: MIT
#include "upnp/UPnPRouter.h"
#include "soap/XmlNode.h"
#include "support/FakeGateway.h"
#include "support/ScriptedServer.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPService.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace vel;
using vel::test::FakeGateway;
using Info = UPnPRouter::PortMapInfo;
using Args = std::vector<std::pair<std::string, std::string>>;

namespace {

// The router takes ownership of the released raw device; init then finds the local address and the
// connection services before any action.
std::unique_ptr<UPnPRouter> routerFor(FakeGateway& gw) {
    auto device = std::make_unique<UPnPDevice>();
    device->load(gw.location().c_str());
    auto router = std::make_unique<UPnPRouter>(device.release());
    router->init();
    return router;
}

// Control URLs are returned in the router's service order, which the tests compare against
// description order.
std::vector<std::string> controlUrls(const UPnPRouter& router) {
    std::vector<std::string> urls;
    for (UPnPService* s : router.connectionServices())
        urls.push_back(s->controlURL.c_str());
    return urls;
}

// Keeps the recorded requests for one SOAP action in the order they were sent.
std::vector<FakeGateway::Request> actions(const FakeGateway& gw, const std::string& action) {
    std::vector<FakeGateway::Request> found;
    for (const auto& r : gw.requests())
        if (r.action == action)
            found.push_back(r);
    return found;
}

// Fields are joined as
// remoteHost|externalPort|internalClient|internalPort|protocol|leaseDuration|enabled|description.
// This differs from the Info constructor's order, which starts with the description and then the
// remote host, as DefaultAndCopy shows.
std::string describe(const Info& i) {
    return std::string(i.remoteHost.c_str()) + "|" + std::to_string(i.externalPort) + "|" +
           i.internalClient.c_str() + "|" + std::to_string(i.internalPort) + "|" +
           std::to_string(i.protocol) + "|" + std::to_string(i.leaseDuration) + "|" +
           (i.enabled ? "1" : "0") + "|" + i.description.c_str();
}

std::vector<std::string> listing(UPnPRouter& router) {
    Array<Info> list;
    // The stale row is put in first so that every expected listing also proves getPortMaps clears
    // the array before filling it.
    list.append(Info("stale", "", 1, "", 1, 0, 0, true));
    router.getPortMaps(list);
    std::vector<std::string> rows;
    for (const Info& i : list)
        rows.push_back(describe(i));
    return rows;
}

FakeGateway::Mapping mapping(const std::string& port, const std::string& protocol = "TCP",
                             const std::string& description = "m") {
    // Mapping fields run remoteHost, externalPort, protocol, internalPort, internalClient,
    // enabled, description, lease; this helper uses the same port on both sides, enabled, and a
    // lease of 0.
    return {"", port, protocol, port, "10.0.0.2", "1", description, "0"};
}

} // namespace

TEST(UPnPRouterInit, FindsLocalAddressAndBothConnectionServices) {
    FakeGateway gw;
    auto router = routerFor(gw);
    EXPECT_STREQ(router->friendlyName().c_str(), "Fake Gateway");
    // The gateway listens on loopback, so the local address towards it is 127.0.0.1.
    EXPECT_STREQ(router->getLocalIP().c_str(), "127.0.0.1");
    EXPECT_EQ(controlUrls(*router),
              (std::vector<std::string>{gw.base() + FakeGateway::ipPath, gw.base() + FakeGateway::pppPath}));
}

// The gateway is destroyed before the router is built and init is never called, so the address
// must have been captured while the description was fetched.
TEST(UPnPRouterInit, LocalAddressComesFromTheConnectionThatBroughtTheDescription) {
    auto device = std::make_unique<UPnPDevice>();
    {
        FakeGateway gw;
        device->load(gw.location().c_str());
    }
    // The gateway is gone: a connection of the router's own would be refused now.
    UPnPRouter router(device.release());
    EXPECT_STREQ(router.getLocalIP().c_str(), "127.0.0.1");
}

struct ServicesCase {
    const char* label;
    std::string description;
    std::vector<std::string> paths;
};

class UPnPRouterServices : public testing::TestWithParam<ServicesCase> {};

// Only services with the exact version-1 IP or PPP connection type on a version-1
// WANConnectionDevice are expected to be used, in the order the description lists them.
TEST_P(UPnPRouterServices, OnlyVersionOneServicesOfTheWanConnectionDevice) {
    FakeGateway gw;
    gw.setDescription(GetParam().description);
    auto router = routerFor(gw);
    std::vector<std::string> expected;
    for (const auto& p : GetParam().paths)
        expected.push_back(gw.base() + p);
    EXPECT_EQ(controlUrls(*router), expected);
}

namespace {
// Builds the three-level gateway description with a separate service list at each level; connType
// lets a case change only the connection device's type.
std::string wrap(const std::string& rootServices, const std::string& wanServices,
                 const std::string& connServices,
                 const std::string& connType = "urn:schemas-upnp-org:device:WANConnectionDevice:1") {
    return "<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<serviceList>" +
           rootServices +
           "</serviceList><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>" +
           wanServices + "</serviceList><deviceList><device><deviceType>" + connType +
           "</deviceType><serviceList>" + connServices +
           "</serviceList></device></deviceList></device></deviceList></device></root>";
}
const std::string ip1 = FakeGateway::service(FakeGateway::ipType, "/ip1");
const std::string ppp1 = FakeGateway::service(FakeGateway::pppType, "/ppp1");
const std::string ip2 = FakeGateway::service("urn:schemas-upnp-org:service:WANIPConnection:2", "/ip2");
const std::string ipLower = FakeGateway::service("urn:schemas-upnp-org:service:wanipconnection:1", "/lower");
} // namespace

// The rows cover these cases: PPP listed before IP keeps that order, version-2 services are
// dropped, and type matching is case-sensitive. Services on the root or WAN device are not picked
// up, and nothing is taken from a version-2 connection device.
INSTANTIATE_TEST_SUITE_P(
    Table, UPnPRouterServices,
    testing::Values(ServicesCase{"pppThenIp", wrap("", "", ppp1 + ip1), {"/ppp1", "/ip1"}},
                    ServicesCase{"versionTwoIgnored", wrap("", "", ip2 + ppp1), {"/ppp1"}},
                    ServicesCase{"onlyVersionTwo", wrap("", "", ip2), {}},
                    ServicesCase{"typeIsCaseSensitive", wrap("", "", ipLower), {}},
                    ServicesCase{"rootAndWanDeviceNotExamined", wrap(ip1, ppp1, ""), {}},
                    ServicesCase{"connectionDeviceVersionTwo",
                                 wrap("", "", ip1, "urn:schemas-upnp-org:device:WANConnectionDevice:2"),
                                 {}}),
    [](const testing::TestParamInfo<ServicesCase>& info) { return info.param.label; });

// Every service is asked once, empty answers are dropped, and the joined result is cached, so the
// second call sends nothing (still two requests in all).
TEST(UPnPRouterExternalIP, JoinsEveryServiceAndCachesOnlyNonEmpty) {
    FakeGateway gw;
    gw.setExternalIP(FakeGateway::ipPath, "11.22.33.44");
    gw.setExternalIP(FakeGateway::pppPath, "");
    auto router = routerFor(gw);
    // The service without an address beside one with an address is a dead connection.
    EXPECT_STREQ(router->getExternalIPAddress().c_str(), "11.22.33.44");
    EXPECT_EQ(gw.countAction("GetExternalIPAddress", FakeGateway::ipPath), 1);
    EXPECT_EQ(gw.countAction("GetExternalIPAddress", FakeGateway::pppPath), 1);
    EXPECT_STREQ(router->getExternalIPAddress().c_str(), "11.22.33.44");
    EXPECT_EQ(gw.countAction("GetExternalIPAddress"), 2);

    FakeGateway two;
    two.setExternalIP(FakeGateway::pppPath, "5.6.7.8");
    // When both services report an address, the addresses are joined with a comma in service
    // order; the IP service's address here is the gateway's default value.
    EXPECT_STREQ(routerFor(two)->getExternalIPAddress().c_str(), "203.0.113.1,5.6.7.8");
}

TEST(UPnPRouterExternalIP, FailedQueryIsAskedAgainNextTime) {
    FakeGateway gw;
    // Each service's first query fails. The empty result is not cached, so the next call asks both
    // again (4 requests), and only that non-empty answer stops further requests.
    gw.failAction(FakeGateway::ipPath, "GetExternalIPAddress", 1);
    gw.failAction(FakeGateway::pppPath, "GetExternalIPAddress", 1);
    gw.setExternalIP(FakeGateway::pppPath, "5.6.7.8");
    auto router = routerFor(gw);
    EXPECT_STREQ(router->getExternalIPAddress().c_str(), "");
    EXPECT_EQ(gw.countAction("GetExternalIPAddress"), 2);
    EXPECT_STREQ(router->getExternalIPAddress().c_str(), "203.0.113.1,5.6.7.8");
    EXPECT_EQ(gw.countAction("GetExternalIPAddress"), 4);
    router->getExternalIPAddress();
    EXPECT_EQ(gw.countAction("GetExternalIPAddress"), 4);
}

TEST(UPnPRouterAdd, SendsOrderedArgumentsToEveryServiceAndKeepsTheRecord) {
    FakeGateway gw;
    auto router = routerFor(gw);
    // Protocol 2 is sent as "UDP", so any nonzero protocol counts as UDP. The returned pointer is
    // the record the router keeps in createdMaps.
    Info* created = router->addPortMap("web <1>", "", 8080, "10.0.0.2", 80, 2, 3600, true);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(describe(*created), "|8080|10.0.0.2|80|2|3600|1|web <1>");
    ASSERT_EQ(router->createdMaps().count(), 1);
    EXPECT_EQ(router->createdMaps()[0].get(), created);

    auto adds = actions(gw, "AddPortMapping");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].path, FakeGateway::ipPath);
    EXPECT_EQ(adds[1].path, FakeGateway::pppPath);
    // Arguments go out in this fixed order to each service, and each request's SOAPAction names
    // that service's own type.
    Args expected{{"NewRemoteHost", ""},
                  {"NewExternalPort", "8080"},
                  {"NewProtocol", "UDP"},
                  {"NewInternalPort", "80"},
                  {"NewInternalClient", "10.0.0.2"},
                  {"NewEnabled", "1"},
                  {"NewPortMappingDescription", "web <1>"},
                  {"NewLeaseDuration", "3600"}};
    EXPECT_EQ(adds[0].args, expected);
    EXPECT_EQ(adds[1].args, expected);
    EXPECT_EQ(adds[0].soapAction, std::string(FakeGateway::ipType) + "#AddPortMapping");
    EXPECT_EQ(adds[1].soapAction, std::string(FakeGateway::pppType) + "#AddPortMapping");

    // Protocol 0 is sent as TCP, enabled false as "0", and a remote host is passed through
    // unchanged.
    Info second("ssh", "1.2.3.4", 2222, "10.0.0.3", 22, 0, 0, false);
    ASSERT_NE(router->addPortMap(second), nullptr);
    adds = actions(gw, "AddPortMapping");
    ASSERT_EQ(adds.size(), 4u);
    EXPECT_EQ(adds[2].arg("NewProtocol"), "TCP");
    EXPECT_EQ(adds[2].arg("NewEnabled"), "0");
    EXPECT_EQ(adds[2].arg("NewRemoteHost"), "1.2.3.4");
    EXPECT_EQ(router->createdMaps().count(), 2);
    EXPECT_EQ(describe(*router->createdMaps()[1]), describe(second));
}

TEST(UPnPRouterAdd, LimitedRecordKeepsOnlyTheNewestAndItsPointerStaysValid) {
    FakeGateway gw;
    auto router = routerFor(gw);
    // With a limit of 2, older records are dropped as new ones are added; across 50 adds the
    // record never grows past the limit.
    router->setCreatedMapsLimit(2);
    Info* last = nullptr;
    for (int port = 9000; port < 9050; ++port) {
        last = router->addPortMap("renewal", "", port, "10.0.0.2", port, 0, 60, true);
        ASSERT_NE(last, nullptr);
        ASSERT_LE(router->createdMaps().count(), 2);
    }
    // The record returned is the newest and still readable after older ones were dropped.
    EXPECT_EQ(last->externalPort, 9049);
    // Records are kept oldest first, so after ports 9000 to 9049 only 9048 and 9049 remain, and
    // the returned pointer is the last one.
    EXPECT_EQ(router->createdMaps()[router->createdMaps().count() - 1].get(), last);
    EXPECT_EQ(router->createdMaps()[0]->externalPort, 9048);
    // Lowering the limit to 1 leaves only the record just added.
    router->setCreatedMapsLimit(1);
    Info* one = router->addPortMap("x", "", 9100, "10.0.0.2", 9100, 0, 60, true);
    ASSERT_EQ(router->createdMaps().count(), 1);
    EXPECT_EQ(router->createdMaps()[0].get(), one);
}

// Only the IP service rejects the first add, so the PPP acceptance makes it succeed. Once both
// reject, nullptr is returned and nothing is recorded. Each add still tries both services, giving
// 4 requests.
TEST(UPnPRouterAdd, SucceedsWhenOneServiceAcceptsAndFailsWhenNoneDoes) {
    FakeGateway gw;
    gw.failAction(FakeGateway::ipPath, "AddPortMapping");
    auto router = routerFor(gw);
    EXPECT_NE(router->addPortMap("a", "", 1000, "10.0.0.2", 1000, 0, 0, true), nullptr);
    gw.failAction(FakeGateway::pppPath, "AddPortMapping");
    EXPECT_EQ(router->addPortMap("b", "", 1001, "10.0.0.2", 1001, 0, 0, true), nullptr);
    EXPECT_EQ(router->createdMaps().count(), 1);
    EXPECT_EQ(gw.countAction("AddPortMapping"), 4);
}

// Each URL base below yields an empty local address.
TEST(UPnPRouterAdd, NothingIsSentWithoutALocalAddress) {
    FakeGateway gw;
    unsigned short closedPort;
    {
        vel::test::ScriptedServer gone({});
        closedPort = gone.port();
    }
    // URL bases that give no local address: no scheme, a closed port, an empty host, which
    // must not be taken for this machine, and an IPv6 host (a mapping names an IPv4 client).
    const std::string bases[] = {"127.0.0.1:" + std::to_string(gw.port()),
                                 "http://127.0.0.1:" + std::to_string(closedPort),
                                 "http://:" + std::to_string(gw.port()) + "/",
                                 "http://[::1]:" + std::to_string(gw.port()) + "/"};
    for (const auto& base : bases) {
        // A fresh router whose cached address is still empty.
        auto device = std::make_unique<UPnPDevice>();
        device->load(gw.location().c_str());
        // urlBase is overwritten after loading, and only findConnectionServices is called, so
        // services are found while the local address stays empty.
        device->urlBase = base.c_str();
        UPnPRouter bare(device.release());
        bare.findConnectionServices();
        // Requests from loading the description are cleared, so the count below sees only what
        // addPortMap sends.
        gw.clearRequests();
        EXPECT_STREQ(bare.getLocalIP().c_str(), "") << base;
        EXPECT_EQ(bare.addPortMap("a", "", 1, "10.0.0.2", 1, 0, 0, true), nullptr) << base;
        EXPECT_EQ(gw.countAction("AddPortMapping"), 0) << base;
    }
}

TEST(UPnPRouterDelete, AsksEveryServiceEvenAfterAFailure) {
    FakeGateway gw;
    gw.addMapping(FakeGateway::pppPath, {"", "5000", "UDP", "5000", "10.0.0.2", "1", "x", "0"});
    gw.failAction(FakeGateway::ipPath, "DeletePortMapping");
    auto router = routerFor(gw);
    // Protocol 7 is nonzero and goes out as "UDP"; the IP service's failure does not stop the
    // request to PPP, which removes its mapping.
    router->deletePortMap(Info("x", "", 5000, "10.0.0.2", 5000, 7, 0, true));
    auto deletes = actions(gw, "DeletePortMapping");
    ASSERT_EQ(deletes.size(), 2u);
    Args expected{{"NewRemoteHost", ""}, {"NewExternalPort", "5000"}, {"NewProtocol", "UDP"}};
    EXPECT_EQ(deletes[0].args, expected);
    EXPECT_EQ(deletes[1].args, expected);
    EXPECT_TRUE(gw.mappings(FakeGateway::pppPath).empty());
}

TEST(UPnPRouterList, MergesServicesWithoutDuplicates) {
    FakeGateway gw;
    gw.addMapping(FakeGateway::ipPath, mapping("80"));
    gw.addMapping(FakeGateway::ipPath, mapping("53", "UDP"));
    gw.addMapping(FakeGateway::pppPath, mapping("53", "UDP", "again"));
    gw.addMapping(FakeGateway::pppPath, mapping("53", "TCP"));
    gw.addMapping(FakeGateway::pppPath, {"9.9.9.9", "80", "TCP", "80", "10.0.0.9", "0", "limited", "60"});
    auto router = routerFor(gw);
    EXPECT_EQ(listing(*router),
              (std::vector<std::string>{"|80|10.0.0.2|80|0|0|1|m", "|53|10.0.0.2|53|1|0|1|m",
                                        "|53|10.0.0.2|53|0|0|1|m", "9.9.9.9|80|10.0.0.9|80|0|60|0|limited"}));
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry", FakeGateway::ipPath), 3);
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry", FakeGateway::pppPath), 4);
}

TEST(UPnPRouterList, FirstFaultEndsTheListOfThatService) {
    for (int faultAt : {0, 1, 2}) {
        FakeGateway gw;
        for (const char* port : {"1", "2", "3", "4"})
            gw.addMapping(FakeGateway::ipPath, mapping(port));
        gw.addMapping(FakeGateway::pppPath, mapping("99"));
        // Indexes from faultAt upward fault on the IP service. Entries 0 to faultAt-1 are read,
        // then PPP's single entry follows, giving faultAt + 1 rows.
        gw.failIndexFrom(FakeGateway::ipPath, faultAt);
        auto router = routerFor(gw);
        auto rows = listing(*router);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(faultAt + 1)) << faultAt;
        EXPECT_EQ(rows.back(), "|99|10.0.0.2|99|0|0|1|m");
        EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry", FakeGateway::ipPath), faultAt + 1);
        auto asked = actions(gw, "GetGenericPortMappingEntry");
        // Indexes are requested as 0, 1, 2, and so on, with no gap, up to the one that faults.
        for (int i = 0; i <= faultAt; ++i)
            EXPECT_EQ(asked[i].arg("NewPortMappingIndex"), std::to_string(i));
    }
}

TEST(UPnPRouterList, GatewayThatNeverFaultsStillEnds) {
    // Index i answers with entry i mod 3, for every index.
    FakeGateway gw;
    gw.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
    gw.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.action != "GetGenericPortMappingEntry")
            return std::nullopt;
        // Index i answers port 1000 + i % 3; for example index 4 gives 1001, the same key as index
        // 1.
        std::string port = std::to_string(1000 + std::stoi(r.arg("NewPortMappingIndex")) % 3);
        return FakeGateway::Reply{
            200, FakeGateway::soapResponse(r.action, FakeGateway::ipType,
                                           {{"NewExternalPort", port}, {"NewProtocol", "TCP"}})};
    });
    auto router = routerFor(gw);
    auto rows = listing(*router);
    EXPECT_EQ(rows.size(), 3u);
    // After the three distinct entries, the router sends maxRepeatedEntries more requests, all
    // answering keys it already has, and then stops.
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry"), 3 + UPnPRouter::maxRepeatedEntries);
}

struct FieldCase {
    std::string protocol, enabled, externalPort;
    int expectedProtocol;
    bool expectedEnabled;
    int expectedPort;
};

TEST(UPnPRouterList, ReadsProtocolEnabledAndNumbersLikeTheGatewayWroteThem) {
    // Protocol is 0 only for "TCP" in any case; anything else, including empty, "T CP" and "TCPX",
    // reads as 1. Enabled is true for "true", "yes" and "1" in any case, and false for "2", "on"
    // and empty. Ports accept leading zeros and a leading space, "abc" reads 0, and "-87" stays
    // negative.
    const FieldCase cases[] = {
        {"tcp", "true", "08080", 0, true, 8080}, {"TCP", "TRUE", " 80", 0, true, 80},
        {"Tcp", "yes", "abc", 0, true, 0},       {"udp", "YeS", "81", 1, true, 81},
        {"UDP", "1", "82", 1, true, 82},         {"uDp", "0", "83", 1, false, 83},
        {"xyz", "no", "84", 1, false, 84},       {"", "", "85", 1, false, 85},
        {"T CP", "2", "86", 1, false, 86},       {"TCPX", "on", "-87", 1, false, -87},
    };
    FakeGateway gw;
    gw.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
    for (const auto& c : cases)
        gw.addMapping(FakeGateway::ipPath,
                      {"", c.externalPort, c.protocol, "7", "10.0.0.2", c.enabled, "d", "12"});
    auto router = routerFor(gw);
    Array<Info> list;
    router->getPortMaps(list);
    // All keys differ, so every mapping must come back as its own row, in the gateway's index
    // order.
    ASSERT_EQ(list.count(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < list.count(); ++i) {
        const FieldCase& c = cases[i];
        EXPECT_EQ(list[i].protocol, c.expectedProtocol) << "protocol '" << c.protocol << "'";
        EXPECT_EQ(list[i].enabled, c.expectedEnabled) << "enabled '" << c.enabled << "'";
        EXPECT_EQ(list[i].externalPort, c.expectedPort) << "port '" << c.externalPort << "'";
        EXPECT_EQ(list[i].internalPort, 7);
        EXPECT_EQ(list[i].leaseDuration, 12);
        // protocolName gives TCP for 0 and UDP otherwise.
        EXPECT_STREQ(list[i].protocolName().c_str(), c.expectedProtocol ? "UDP" : "TCP");
    }
}

TEST(UPnPRouterActions, RouterWithoutConnectionServicesDoesNothing) {
    FakeGateway gw;
    // The only service is version 2, so no connection service is found.
    gw.setDescription(FakeGateway::description(
        {FakeGateway::service("urn:schemas-upnp-org:service:WANIPConnection:2", FakeGateway::ipPath)}));
    auto router = routerFor(gw);
    EXPECT_EQ(router->connectionServices().count(), 0);
    EXPECT_STREQ(router->getExternalIPAddress().c_str(), "");
    EXPECT_EQ(router->addPortMap("a", "", 1, "10.0.0.2", 1, 0, 0, true), nullptr);
    router->deletePortMap(Info());
    EXPECT_TRUE(listing(*router).empty());
    // Only description fetches reach the gateway; no action sends a SOAP POST.
    for (const auto& r : gw.requests())
        EXPECT_EQ(r.method, "GET");
}

TEST(UPnPRouterInfo, DefaultAndCopy) {
    Info none;
    EXPECT_EQ(describe(none), "|0||0|0|0|0|");
    EXPECT_STREQ(none.protocolName().c_str(), "TCP");
    // The constructor takes the description, remote host, external port, internal client, internal
    // port, protocol, lease and enabled, in that order.
    Info full("d", "r", 1, "c", 2, 1, 3, true);
    Info copy(full);
    none = full;
    EXPECT_EQ(describe(copy), "r|1|c|2|1|3|1|d");
    EXPECT_EQ(describe(none), describe(full));
}

namespace {

unsigned short closedPort() {
    // The server closes when this function returns, so the port it held is no longer listening.
    vel::test::ScriptedServer gone({});
    return gone.port();
}

// Control URLs of both services point at `url`.
std::string descriptionAt(const std::string& url) {
    // Points both services at one control URL, so a test can make both fail the same way.
    return FakeGateway::description(
        {FakeGateway::service(FakeGateway::ipType, url), FakeGateway::service(FakeGateway::pppType, url)});
}

} // namespace

TEST(UPnPRouterFailure, AddNamesTheGatewaysFaultAndPrefersItOverTransportFailures) {
    FakeGateway gw;
    // Both services fault; the PPP service is asked last, so its 606 is the fault kept, with the
    // HTTP 500 status and "Error" text the gateway sends with faults.
    gw.failAction(FakeGateway::ipPath, "AddPortMapping", -1, 718);
    gw.failAction(FakeGateway::pppPath, "AddPortMapping", -1, 606);
    auto router = routerFor(gw);
    EXPECT_EQ(router->addPortMap("a", "", 1000, "10.0.0.2", 1000, 0, 0, true), nullptr);
    // The last service's fault is reported.
    EXPECT_EQ(router->lastFailure().kind, UPnPFailure::fault);
    EXPECT_EQ(router->lastFailure().code, 606);
    EXPECT_EQ(router->lastFailure().httpStatus, 500);
    EXPECT_STREQ(router->lastFailure().description.c_str(), "Error");

    // One service faults, the other is not a UPnP service at all: the fault says more.
    gw.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath),
                                  FakeGateway::service(FakeGateway::pppType, "/nowhere")}));
    // The PPP service now answers 404, and it is asked after the IP service, yet the IP service's
    // SOAP fault is the one reported over that transport failure.
    gw.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.path == "/nowhere")
            return FakeGateway::Reply{404, "", "text/html"};
        return std::nullopt;
    });
    auto mixed = routerFor(gw);
    EXPECT_EQ(mixed->addPortMap("a", "", 1000, "10.0.0.2", 1000, 0, 0, true), nullptr);
    EXPECT_EQ(mixed->lastFailure().kind, UPnPFailure::fault);
    EXPECT_EQ(mixed->lastFailure().code, 718);
    EXPECT_STREQ(mixed->lastFailure().text().c_str(),
                 "718 ConflictInMappingEntry: the external port is already mapped to another computer");

    // A success clears it; one accepting service is enough.
    gw.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath),
                                  FakeGateway::service(FakeGateway::pppType, "/accepting")}));
    auto partly = routerFor(gw);
    // "/accepting" is not caught by the hook, so the gateway accepts there; a single success
    // leaves lastFailure clear.
    EXPECT_NE(partly->addPortMap("a", "", 1000, "10.0.0.2", 1000, 0, 0, true), nullptr);
    EXPECT_FALSE(partly->lastFailure());
}

// hook answers the gateway's POSTs, and closedControlPort points both control URLs at a port
// nothing listens on.
struct TransportCase {
    const char* label;
    std::function<std::optional<FakeGateway::Reply>(const FakeGateway::Request&)> hook;
    bool closedControlPort;
    UPnPFailure::Kind kind;
    int httpStatus;
    const char* text;
};

class UPnPRouterTransportFailure : public testing::TestWithParam<TransportCase> {};

TEST_P(UPnPRouterTransportFailure, EveryActionSaysWhyNoServiceAnswered) {
    const TransportCase& c = GetParam();
    FakeGateway gw;
    gw.addMapping(FakeGateway::ipPath, mapping("80"));
    if (c.closedControlPort)
        gw.setDescription(descriptionAt("http://127.0.0.1:" + std::to_string(closedPort()) + "/ctl"));
    auto router = routerFor(gw);
    // The hook is installed after routerFor and answers only POSTs, so loading and init still get
    // the real description.
    gw.setHook([&c](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        return r.method == "POST" && c.hook ? c.hook(r) : std::nullopt;
    });
    auto check = [&](const char* action) {
        const UPnPFailure& f = router->lastFailure();
        EXPECT_EQ(f.kind, c.kind) << action;
        EXPECT_EQ(f.httpStatus, c.httpStatus) << action;
        EXPECT_STREQ(f.text().c_str(), c.text) << action;
    };
    EXPECT_EQ(router->addPortMap("a", "", 1000, "10.0.0.2", 1000, 0, 0, true), nullptr);
    check("add");
    router->deletePortMap(Info("a", "", 80, "10.0.0.2", 80, 0, 0, true));
    check("delete");
    // Here a failure on the very first index leaves a failure recorded, unlike a SOAP fault there,
    // which counts as an empty list.
    EXPECT_TRUE(listing(*router).empty());
    check("list");
    EXPECT_STREQ(router->getExternalIPAddress().c_str(), "");
    check("external address");
}

// A closed port gives refused with no HTTP status. A 404 is not a UPnP answer and its text
// includes the status. A 200 whose body is not XML is likewise not a UPnP answer, but its text
// omits the status.
INSTANTIATE_TEST_SUITE_P(
    Table, UPnPRouterTransportFailure,
    testing::Values(
        TransportCase{"closedPort", nullptr, true, UPnPFailure::refused, 0, "connection refused"},
        TransportCase{"notFound",
                      [](const FakeGateway::Request&) {
                          return std::optional(FakeGateway::Reply{404, "<html>no</html>", "text/html"});
                      },
                      false, UPnPFailure::notUPnP, 404, "the reply is not a UPnP answer (HTTP 404)"},
        TransportCase{"garbage",
                      [](const FakeGateway::Request&) {
                          return std::optional(FakeGateway::Reply{200, "\x01\x02 not xml", "text/plain"});
                      },
                      false, UPnPFailure::notUPnP, 200, "the reply is not a UPnP answer"}),
    [](const testing::TestParamInfo<TransportCase>& info) { return info.param.label; });

TEST(UPnPRouterFailure, ListingThatFaultsAtOnceIsAnEmptyAnswer) {
    FakeGateway gw;
    auto router = routerFor(gw);
    // The gateway has no mappings, so the first index faults and the listing is empty with no
    // failure recorded.
    EXPECT_TRUE(listing(*router).empty());
    EXPECT_FALSE(router->lastFailure());

    // A transport failure after the first entries leaves what was read and no failure.
    gw.addMapping(FakeGateway::ipPath, mapping("80"));
    // The PPP service fails from its first index and the IP service fails at index 1; because the
    // IP service's entry 0 was read, the listing keeps it and records no failure.
    gw.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.path == FakeGateway::pppPath || r.arg("NewPortMappingIndex") == "1")
            return FakeGateway::Reply{404, "", "text/html"};
        return std::nullopt;
    });
    EXPECT_EQ(listing(*router).size(), 1u);
    EXPECT_FALSE(router->lastFailure());
}

TEST(UPnPRouterFailure, DeleteSucceedsWhenOneServiceRemovesTheRecord) {
    FakeGateway gw;
    gw.addMapping(FakeGateway::pppPath, mapping("80"));
    auto router = routerFor(gw);
    // The IP service lacks the mapping and PPP removes it, so the delete counts as a success; the
    // repeat finds it on neither service and reports fault 714.
    router->deletePortMap(Info("m", "", 80, "10.0.0.2", 80, 0, 0, true));
    EXPECT_FALSE(router->lastFailure());
    router->deletePortMap(Info("m", "", 80, "10.0.0.2", 80, 0, 0, true));
    EXPECT_EQ(router->lastFailure().kind, UPnPFailure::fault);
    EXPECT_EQ(router->lastFailure().code, 714);
    EXPECT_STREQ(router->lastFailure().text().c_str(),
                 "714 NoSuchEntryInArray: the gateway holds no such mapping");
}

TEST(UPnPRouterFailure, RouterWithoutServiceOrLocalAddressSaysSo) {
    FakeGateway gw;
    // The description has no services, so add and list both report noService.
    gw.setDescription(FakeGateway::description({}));
    auto router = routerFor(gw);
    router->addPortMap("a", "", 1, "10.0.0.2", 1, 0, 0, true);
    EXPECT_EQ(router->lastFailure().kind, UPnPFailure::noService);
    EXPECT_STREQ(router->lastFailure().text().c_str(), "the router has no connection service to send it to");
    listing(*router);
    EXPECT_EQ(router->lastFailure().kind, UPnPFailure::noService);

    auto device = std::make_unique<UPnPDevice>();
    device->load(gw.location().c_str());
    // A urlBase without a scheme gives no local address, and the failure marks this with
    // noLocalAddress and its own text.
    device->urlBase = "no-scheme";
    UPnPRouter bare(device.release());
    bare.addPortMap("a", "", 1, "10.0.0.2", 1, 0, 0, true);
    EXPECT_EQ(bare.lastFailure().kind, UPnPFailure::noService);
    EXPECT_TRUE(bare.lastFailure().noLocalAddress);
    EXPECT_STREQ(bare.lastFailure().text().c_str(), "no local address towards the router is known");
}

TEST(UPnPFailureText, NamesStandardCodesAndShowsTheGatewaysTextOtherwise) {
    struct Case {
        UPnPFailure::Kind kind;
        int code;
        const char* description;
        int seconds;
        const char* text;
    };
    // Known fault codes read "code Name: reason". An unknown code shows the gateway's description
    // with CR and LF each turned into a space and trailing space trimmed, so "Vendor\r\nthing "
    // becomes "899 Vendor  thing". A fault with no code or description falls back to a generic
    // sentence, and timedOut shows its seconds.
    const Case cases[] = {
        {UPnPFailure::none, 0, "", 0, ""},
        {UPnPFailure::fault, 402, "Invalid Args", 0,
         "402 InvalidArgs: the gateway rejected an argument (for example a host name where an address is "
         "needed)"},
        {UPnPFailure::fault, 606, "Action not authorized", 0,
         "606 ActionNotAuthorized: the gateway does not allow this action (for example an internal host "
         "outside "
         "the range it serves)"},
        {UPnPFailure::fault, 899, "Vendor\r\nthing ", 0, "899 Vendor  thing"},
        {UPnPFailure::fault, 0, "", 0, "the gateway answered with a SOAP fault"},
        {UPnPFailure::timedOut, 0, "", 60, "no answer within 60 s"},
        {UPnPFailure::unreachable, 0, "", 0, "the gateway cannot be reached"},
    };
    for (const Case& c : cases) {
        UPnPFailure f;
        f.kind = c.kind;
        f.code = c.code;
        f.description = c.description;
        f.seconds = c.seconds;
        EXPECT_STREQ(f.text().c_str(), c.text);
        // A failure converts to true for every kind except none.
        EXPECT_EQ(static_cast<bool>(f), c.kind != UPnPFailure::none);
    }
    // Each listed standard code has a non-empty name and reason, while an unknown code such as 999
    // gives empty strings for both.
    for (int code :
         {401, 402, 501, 606, 713, 714, 715, 716, 718, 724, 725, 726, 727, 728, 729, 730, 732, 733}) {
        EXPECT_STRNE(upnpErrorName(code), "") << code;
        EXPECT_STRNE(upnpErrorReason(code), "") << code;
    }
    EXPECT_STREQ(upnpErrorName(718), "ConflictInMappingEntry");
    EXPECT_STREQ(upnpErrorName(999), "");
    EXPECT_STREQ(upnpErrorReason(999), "");
}
