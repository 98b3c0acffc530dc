// SPDX-License-Identifier: MIT
// Version 2 gateways behind the igd2 search option.
#include "soap/XmlNode.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vel;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using Info = UPnPRouter::PortMapInfo;

namespace {

// Control path of the only service in v2Description. Tests compare it with controlPaths() output,
// which has the gateway base already removed.
const char* const ip2Path = "/ctl/IPConn2";
// Device type of a version 2 gateway. The discovery test uses it both as an SSDP search target and
// as the expected deviceType of the router it finds.
const char* const igd2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";

// The description a version 2 gateway serves: IGD:2, WANDevice:2, WANConnectionDevice:2 and
// one WANIPConnection:2 service.
std::string v2Description() {
    return FakeGateway::description({FakeGateway::service(FakeGateway::ip2Type, ip2Path)}, "", "Fake Gateway",
                                    2);
}

// Builds a router the same way for every test: load the fake's description, then hand the device
// to the router. release() means this function no longer deletes the device. init() runs before
// any query the tests make.
std::unique_ptr<UPnPRouter> routerFor(FakeGateway& gw, bool igd2Option) {
    auto device = std::make_unique<UPnPDevice>();
    device->load(gw.location().c_str());
    SearchOptions options;
    // The only switch under test. The IGD2Services table shows it decides whether version 2
    // services, and version 1 services inside a version 2 device, are used at all.
    options.igd2 = igd2Option;
    auto router = std::make_unique<UPnPRouter>(device.release(), options);
    router->init();
    return router;
}

// Keeps the router's service order and strips gw.base() from each controlURL, so results compare
// to plain paths such as "/ip2". It assumes every controlURL starts with that base.
std::vector<std::string> controlPaths(const UPnPRouter& router, const FakeGateway& gw) {
    std::vector<std::string> paths;
    for (UPnPService* s : router.connectionServices())
        paths.push_back(std::string(s->controlURL.c_str()).substr(gw.base().size()));
    return paths;
}

std::string describe(const Info& i) {
    return std::string(i.remoteHost.c_str()) + "|" + std::to_string(i.externalPort) + "|" +
           i.internalClient.c_str() + "|" + std::to_string(i.internalPort) + "|" + i.protocolName().c_str() +
           "|" + std::to_string(i.leaseDuration) + "|" + (i.enabled ? "1" : "0") + "|" +
           i.description.c_str();
}

// Rows keep the order getPortMaps returned, so tests can check port order as well as content.
std::vector<std::string> listing(UPnPRouter& router) {
    Array<Info> list;
    router.getPortMaps(list);
    std::vector<std::string> rows;
    for (const Info& i : list)
        rows.push_back(describe(i));
    return rows;
}

// Mappings in no particular order, with texts that need escaping.
void addMixedMappings(FakeGateway& gw, const std::string& path) {
    // The addMapping fields run remoteHost, externalPort, protocol, internalPort, internalClient,
    // enabled, description, lease. This description holds <, &, > and a quote, so a listing must
    // escape it or wrap it in CDATA.
    gw.addMapping(path, {"", "8080", "TCP", "80", "10.0.0.2", "1", "web <&> \"x\"", "0"});
    gw.addMapping(path, {"", "53", "UDP", "53", "10.0.0.3", "1", "dns", "3600"});
    gw.addMapping(path, {"1.2.3.4", "22", "TCP", "22", "10.0.0.4", "0", "ssh", "0"});
    // External port 65535 is the top of the listing range. Once a page reaches it, the TCP walk
    // must stop without another request.
    gw.addMapping(path, {"", "65535", "TCP", "1", "10.0.0.5", "1", "top", "0"});
    // An empty description must come back empty, not missing, in describe()'s last field.
    gw.addMapping(path, {"", "9", "UDP", "9", "10.0.0.6", "1", "", "0"});
}

// TCP before UDP, each by external port.
const std::vector<std::string> mixedInPortOrder{
    "1.2.3.4|22|10.0.0.4|22|TCP|0|0|ssh", "|8080|10.0.0.2|80|TCP|0|1|web <&> \"x\"",
    "|65535|10.0.0.5|1|TCP|0|1|top",      "|9|10.0.0.6|9|UDP|0|1|",
    "|53|10.0.0.3|53|UDP|3600|1|dns",
};

} // namespace

// One row of the service-selection table. paths is the expected control paths in the router's
// order. In every row, needsIGD2 is true exactly where the option is off and paths ends up empty.
struct OptionCase {
    const char* label;
    std::string description;
    bool option;
    std::vector<std::string> paths;
    bool needsIGD2;
};

class IGD2Services : public testing::TestWithParam<OptionCase> {};

TEST_P(IGD2Services, OptionDecidesWhichServicesAreUsed) {
    const OptionCase& c = GetParam();
    FakeGateway gw;
    gw.setDescription(c.description);
    auto router = routerFor(gw, c.option);
    // Compared as an ordered vector, so the order of connectionServices() is part of what is
    // checked.
    EXPECT_EQ(controlPaths(*router, gw), c.paths);
    EXPECT_EQ(router->needsIGD2(), c.needsIGD2);
}

namespace {
// Service snippets for the table. The paths differ from ip2Path so each row shows which service
// was chosen.
const std::string ip1 = FakeGateway::service(FakeGateway::ipType, "/ip1");
const std::string ppp1 = FakeGateway::service(FakeGateway::pppType, "/ppp1");
const std::string ip2 = FakeGateway::service(FakeGateway::ip2Type, "/ip2");
const std::string ppp2 = FakeGateway::service(FakeGateway::ppp2Type, "/ppp2");
} // namespace

// With the option off, version 2 services are skipped, and so are version 1 services inside a
// version 2 device, as v1ServicesInV2DevicesOff shows. A version 1 service in a version 1 device
// is still used (bothVersionsOff). With it on, services follow description order: ppp2On yields
// "/ppp2" before "/ip2".
INSTANTIATE_TEST_SUITE_P(
    Table, IGD2Services,
    testing::Values(
        OptionCase{"v2DeviceOff", v2Description(), false, {}, true},
        OptionCase{"v2DeviceOn", v2Description(), true, {ip2Path}, false},
        OptionCase{"v2ServiceInV1DeviceOff", FakeGateway::description({ip2}), false, {}, true},
        OptionCase{"v2ServiceInV1DeviceOn", FakeGateway::description({ip2}), true, {"/ip2"}, false},
        OptionCase{"bothVersionsOff", FakeGateway::description({ip2, ppp1}), false, {"/ppp1"}, false},
        OptionCase{"bothVersionsOn", FakeGateway::description({ip2, ppp1}), true, {"/ip2", "/ppp1"}, false},
        OptionCase{"v1ServicesInV2DevicesOn",
                   FakeGateway::description({ip1, ppp1}, "", "g", 2),
                   true,
                   {"/ip1", "/ppp1"},
                   false},
        OptionCase{
            "v1ServicesInV2DevicesOff", FakeGateway::description({ip1, ppp1}, "", "g", 2), false, {}, true},
        OptionCase{"v1Only", FakeGateway::description({ip1}), false, {"/ip1"}, false},
        OptionCase{"ppp2Off", FakeGateway::description({ppp2}, "", "g", 2), false, {}, true},
        OptionCase{
            "ppp2On", FakeGateway::description({ppp2, ip2}, "", "g", 2), true, {"/ppp2", "/ip2"}, false}),
    [](const testing::TestParamInfo<OptionCase>& info) { return info.param.label; });

// With the option off, a version 2 gateway offers no usable service. The listing is empty, the add
// returns nullptr, and no SOAP POST is sent: every request is the description GET.
TEST(IGD2Off, VersionTwoGatewayKeepsTheStandardBehaviour) {
    FakeGateway gw;
    gw.setDescription(v2Description());
    addMixedMappings(gw, ip2Path);
    auto router = routerFor(gw, false);
    EXPECT_TRUE(listing(*router).empty());
    EXPECT_EQ(router->addPortMap("a", "", 1, "10.0.0.2", 1, 0, 0, true), nullptr);
    for (const auto& r : gw.requests())
        EXPECT_EQ(r.method, "GET");
}

// pageSize 0 makes the fake answer in one reply; otherwise it gives that many entries per reply.
// cdata selects a CDATA-wrapped listing instead of an escaped one.
struct ListCase {
    const char* label;
    int pageSize;
    bool cdata;
    int tcpRequests; // the range ends at 65535, which is mapped: no request after it
};

class IGD2List : public testing::TestWithParam<ListCase> {};

TEST_P(IGD2List, ListsWithGetListOfPortMappingsInPortOrder) {
    const ListCase& c = GetParam();
    FakeGateway gw;
    gw.setDescription(v2Description());
    gw.setListing(ip2Path, c.pageSize, c.cdata);
    addMixedMappings(gw, ip2Path);
    auto router = routerFor(gw, true);
    EXPECT_EQ(listing(*router), mixedInPortOrder);
    // When GetListOfPortMappings succeeds, the index walk is never used.
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry"), 0);

    std::vector<std::string> tcpStarts;
    for (const auto& r : gw.requests()) {
        if (r.action != "GetListOfPortMappings")
            continue;
        // Each request asks from its start port through 65535 with NewNumberOfPorts 0, so every
        // page covers the rest of the range.
        EXPECT_EQ(r.arg("NewEndPort"), "65535");
        EXPECT_EQ(r.arg("NewNumberOfPorts"), "0");
        if (r.arg("NewProtocol") == "TCP")
            tcpStarts.push_back(r.arg("NewStartPort"));
    }
    // With page size 1, TCP entries 22, 8080 and 65535 take starts 1, 23 and 8081, which is three
    // requests. With page size 0 the single reply covers all three.
    ASSERT_EQ(static_cast<int>(tcpStarts.size()), c.tcpRequests);
    EXPECT_EQ(tcpStarts.front(), "1");
    if (c.pageSize == 2) {
        // Trace for page size 2: start 1 returns 22 and 8080. The next start is the last port plus
        // one, 8081. That page returns 65535, the range end, so no third request follows.
        EXPECT_EQ(tcpStarts, (std::vector<std::string>{"1", "8081"})); // 22 and 8080, then 65535: done
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IGD2List,
                         testing::Values(ListCase{"escapedOneAnswer", 0, false, 1},
                                         ListCase{"cdataOneAnswer", 0, true, 1},
                                         ListCase{"escapedPages", 2, false, 2},
                                         ListCase{"cdataPages", 1, true, 3}),
                         [](const testing::TestParamInfo<ListCase>& info) { return info.param.label; });

// After any of these refusal codes, GetListOfPortMappings is sent only once, so UDP is not tried
// by listing either. All mappings then come from GetGenericPortMappingEntry. Six requests cover
// five entries plus one past the last index that ends the walk.
TEST(IGD2List, RefusedListingFallsBackToTheIndexWalk) {
    for (int code : {401, 402, 501}) {
        FakeGateway gw;
        gw.setDescription(v2Description());
        addMixedMappings(gw, ip2Path);
        gw.failAction(ip2Path, "GetListOfPortMappings", -1, code);
        auto router = routerFor(gw, true);
        auto rows = listing(*router);
        // The walk gives the gateway's own order; the records are the same.
        EXPECT_EQ(rows.size(), mixedInPortOrder.size()) << code;
        for (const auto& row : mixedInPortOrder)
            EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << code << " " << row;
        // One listing request in all: the refused TCP one.
        EXPECT_EQ(gw.countAction("GetListOfPortMappings"), 1) << code;
        EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry"), 6) << code;
    }
}

// With page size 1, the hook lets the first two GetListOfPortMappings calls through and refuses
// the third with 501. The walk then relists everything.
TEST(IGD2List, RefusalOnALaterPageAlsoFallsBackAndNothingIsListedTwice) {
    int answered = 0;
    FakeGateway gw;
    gw.setDescription(v2Description());
    gw.setListing(ip2Path, 1, false);
    addMixedMappings(gw, ip2Path);
    gw.setHook([&answered](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.action == "GetListOfPortMappings" && ++answered > 2)
            return FakeGateway::Reply{500, FakeGateway::soapFault(501)};
        return std::nullopt;
    });
    auto router = routerFor(gw, true);
    // Five rows, not seven, so the two mappings taken from earlier pages are dropped rather than
    // merged with the walk's results.
    EXPECT_EQ(listing(*router).size(), mixedInPortOrder.size());
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry"), 6);
}

// An empty gateway needs one listing request per protocol and no index walk.
TEST(IGD2List, EmptyGatewayAndUnreadableListings) {
    FakeGateway empty;
    empty.setDescription(v2Description());
    auto router = routerFor(empty, true);
    EXPECT_TRUE(listing(*router).empty());
    EXPECT_EQ(empty.countAction("GetListOfPortMappings"), 2); // 730 for TCP and for UDP
    EXPECT_EQ(empty.countAction("GetGenericPortMappingEntry"), 0);

    // An answer without a PortMappingList is not taken for an empty one.
    FakeGateway odd;
    // Here the reply has NewPortListing but no PortMappingList inside it. The router does not
    // report zero mappings; it falls back to the walk and finds the one real mapping.
    odd.setDescription(v2Description());
    odd.addMapping(ip2Path, {"", "80", "TCP", "80", "10.0.0.2", "1", "web", "0"});
    odd.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.action != "GetListOfPortMappings")
            return std::nullopt;
        return FakeGateway::Reply{
            200, FakeGateway::soapResponse(r.action, FakeGateway::ip2Type, {{"NewPortListing", "garbage"}})};
    });
    auto oddRouter = routerFor(odd, true);
    EXPECT_EQ(listing(*oddRouter), (std::vector<std::string>{"|80|10.0.0.2|80|TCP|0|1|web"}));
}

// The hook repeats port 80 for every TCP page. The router stops after a second TCP page that did
// not advance, which makes three listing requests with UDP. It also lists port 80 only once.
TEST(IGD2List, GatewayThatDoesNotMoveOnStillEnds) {
    FakeGateway gw;
    gw.setDescription(v2Description());
    gw.addMapping(ip2Path, {"", "80", "TCP", "80", "10.0.0.2", "1", "web", "0"});
    // Every answer holds the same entry, whatever the start port.
    gw.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.action != "GetListOfPortMappings" || r.arg("NewProtocol") != "TCP")
            return std::nullopt;
        return FakeGateway::Reply{
            200,
            FakeGateway::soapResponse(r.action, FakeGateway::ip2Type,
                                      {{"NewPortListing", "<PortMappingList><PortMappingEntry>"
                                                          "<NewExternalPort>80</NewExternalPort>"
                                                          "<NewProtocol>TCP</NewProtocol>"
                                                          "<NewInternalPort>80</NewInternalPort>"
                                                          "<NewInternalClient>10.0.0.2</NewInternalClient>"
                                                          "<NewEnabled>1</NewEnabled>"
                                                          "<NewLeaseTime>0</NewLeaseTime>"
                                                          "</PortMappingEntry></PortMappingList>"}})};
    });
    auto router = routerFor(gw, true);
    EXPECT_EQ(listing(*router).size(), 1u);
    EXPECT_EQ(gw.countAction("GetListOfPortMappings"), 3); // TCP twice (no progress), UDP once
}

// The root must be a PortMappingList, with or without a namespace prefix, and surrounding
// whitespace is allowed. An empty list is accepted and adds nothing.
TEST(IGD2List, ReadPortListing) {
    Array<Info> list;
    EXPECT_FALSE(UPnPRouter::readPortListing("", list));
    EXPECT_FALSE(UPnPRouter::readPortListing("<a><b/></a>", list));
    EXPECT_TRUE(UPnPRouter::readPortListing("<PortMappingList/>", list));
    EXPECT_TRUE(UPnPRouter::readPortListing(" <p:PortMappingList xmlns:p=\"urn:x\" /> ", list));
    EXPECT_EQ(list.count(), 0);
    // Prefixes are ignored and element names match regardless of case (newprotocol,
    // portmappingentry). "tcp" becomes TCP and " 9 " is trimmed. Enabled "true" counts as 1, &amp;
    // is decoded, an unknown <other/> is skipped, and a missing description becomes empty.
    EXPECT_TRUE(UPnPRouter::readPortListing(
        "<?xml version=\"1.0\"?><x:PortMappingList xmlns:x=\"urn:schemas-upnp-org:gw:WANIPConnection\">"
        "<x:PortMappingEntry><x:NewExternalPort>7</x:NewExternalPort><x:newprotocol>tcp</x:newprotocol>"
        "<x:NewInternalPort>70</x:NewInternalPort><x:NewInternalClient>10.0.0.7</x:NewInternalClient>"
        "<x:NewLeaseTime>5</x:NewLeaseTime><x:NewEnabled>0</x:NewEnabled>"
        "<x:NewDescription>a &amp; b</x:NewDescription></x:PortMappingEntry>"
        "<x:portmappingentry><x:NewExternalPort> 9 </x:NewExternalPort><x:NewProtocol>UDP</x:NewProtocol>"
        "<x:NewInternalPort>9</x:NewInternalPort><x:NewInternalClient>10.0.0.9</x:NewInternalClient>"
        "<x:NewLeaseTime>0</x:NewLeaseTime><x:NewEnabled>true</x:NewEnabled></x:portmappingentry>"
        "<other/></x:PortMappingList>\n",
        list));
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(describe(list[0]), "|7|10.0.0.7|70|TCP|5|0|a & b");
    EXPECT_EQ(describe(list[1]), "|9|10.0.0.9|9|UDP|0|1|");
}

// A listing read only in part would look like a complete one with fewer mappings: it is
// refused as a whole, and the list is left as it was.
TEST(IGD2List, ListingNotReadInFullIsRefused) {
    // A valid entry that goes before every bad case. It proves a later bad entry rejects the whole
    // listing, not only itself.
    const std::string good =
        "<PortMappingEntry><NewExternalPort>1</NewExternalPort><NewProtocol>TCP</NewProtocol>"
        "<NewInternalPort>1</NewInternalPort><NewInternalClient>10.0.0.1</NewInternalClient>"
        "<NewEnabled>1</NewEnabled><NewLeaseTime>0</NewLeaseTime></PortMappingEntry>";
    // Builds an entry with internal port 2 and enabled 1. Port, protocol, the client element and
    // the trailing elements vary, and an empty argument drops that element.
    auto entry = [](const std::string& port, const std::string& protocol, const std::string& client,
                    const std::string& rest) {
        return "<PortMappingEntry><NewExternalPort>" + port + "</NewExternalPort><NewProtocol>" + protocol +
               "</NewProtocol><NewInternalPort>2</NewInternalPort>" + client + "<NewEnabled>1</NewEnabled>" +
               rest + "</PortMappingEntry>";
    };
    const std::string client = "<NewInternalClient>10.0.0.2</NewInternalClient>";
    const std::string lease = "<NewLeaseTime>0</NewLeaseTime>";
    const struct {
        const char* label;
        std::string listing;
    } cases[] = {
        {"no external port", "<PortMappingEntry><NewProtocol>UDP</NewProtocol></PortMappingEntry>"},
        {"port 0", entry("0", "TCP", client, lease)},
        {"port too high", entry("65536", "TCP", client, lease)},
        {"port not a number", entry("80x", "TCP", client, lease)},
        {"unknown protocol", entry("2", "ICMP", client, lease)},
        {"no internal client", entry("2", "TCP", "", lease)},
        {"no lease", entry("2", "TCP", client, "")},
        {"bad lease", entry("2", "TCP", client, "<NewLeaseTime>-1</NewLeaseTime>")},
        {"markup in a description",
         entry("2", "TCP", client, lease + "<NewDescription>a<b>c</b></NewDescription>")},
        {"entry hidden in a text", entry("2", "TCP", client, lease + "<NewDescription>a<b</NewDescription>") +
                                       entry("3", "TCP", client, lease)},
        {"entry start in a tag",
         "<PortMappingEntry <NewExternalPort>2</NewExternalPort>" + client + "</PortMappingEntry>"},
    };
    for (const auto& c : cases) {
        Array<Info> list;
        // Seeds the list with one entry. The next call must leave exactly that one, neither
        // appending good nor clearing it.
        UPnPRouter::readPortListing(("<PortMappingList>" + good + "</PortMappingList>").c_str(), list);
        ASSERT_EQ(list.count(), 1);
        // Each case must fail. The cases cover ports outside 1..65535, a non-number port, a
        // protocol other than TCP or UDP, a missing client or lease, a negative lease, markup in a
        // description, and an opening tag cut short.
        EXPECT_FALSE(UPnPRouter::readPortListing(
            ("<PortMappingList>" + good + c.listing + "</PortMappingList>").c_str(), list))
            << c.label;
        EXPECT_EQ(list.count(), 1) << c.label;
    }
    // Cut off after a complete entry.
    Array<Info> list;
    // Both inputs lack the closing PortMappingList, so they fail even though each holds complete
    // entries, and the empty list stays empty.
    EXPECT_FALSE(UPnPRouter::readPortListing(("<PortMappingList>" + good + good).c_str(), list));
    EXPECT_FALSE(
        UPnPRouter::readPortListing(("<PortMappingList>" + good + "</PortMappingEntry>").c_str(), list));
    EXPECT_EQ(list.count(), 0);
}

// Gateways that write a CDATA listing put the descriptions in as they are. Whether the reader
// copes with such a document or the listing falls back to the index walk, every mapping comes
// back with its own texts.
TEST(IGD2List, UnescapedTextsInACDataListingLoseNoMapping) {
    // Raw CDATA texts that break the surrounding XML: stray < and &, fake closing or opening tags,
    // an embedded ]]>, and a comment start. Each one lands in both a TCP and a UDP mapping.
    const char* const descriptions[] = {
        "a < b & c",
        "<&>",
        "x<y",
        "a&b;",
        "<b>bold</b>",
        "</p:NewDescription>",
        "<p:PortMappingEntry>",
        "x</p:NewDescription></p:PortMappingEntry><p:PortMappingEntry><p:NewDescription>y",
        "]]>",
        "<!-- c",
    };
    for (const char* description : descriptions) {
        for (int pageSize : {0, 1}) {
            FakeGateway gw;
            gw.setDescription(v2Description());
            // The final true makes the fake insert descriptions unescaped, as the comment above
            // the test describes.
            gw.setListing(ip2Path, pageSize, true, true);
            gw.addMapping(ip2Path, {"", "21", "TCP", "21", "10.0.0.1", "1", "before", "0"});
            gw.addMapping(ip2Path, {"", "80", "TCP", "8080", "10.0.0.2", "1", description, "0"});
            gw.addMapping(ip2Path, {"", "443", "TCP", "443", "10.0.0.3", "0", "after", "60"});
            gw.addMapping(ip2Path, {"", "53", "UDP", "53", "10.0.0.4", "1", description, "0"});
            auto router = routerFor(gw, true);
            auto rows = listing(*router);
            // Sorted because the index-walk fallback may return a different order than the
            // listing.
            std::sort(rows.begin(), rows.end());
            std::vector<std::string> expected{
                "|21|10.0.0.1|21|TCP|0|1|before", "|80|10.0.0.2|8080|TCP|0|1|" + std::string(description),
                "|443|10.0.0.3|443|TCP|60|0|after", "|53|10.0.0.4|53|UDP|0|1|" + std::string(description)};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(rows, expected) << description << " page size " << pageSize;
            // Whichever path was taken, no failure is left recorded, so a fallback here must not
            // leave lastFailure set.
            EXPECT_FALSE(router->lastFailure()) << description;
        }
    }
}

// A lease of 0 refused with 402 or 501 is retried once with maxV2Lease; 718 and 729 are reported
// as faults with their codes. The fake fails only the first AddPortMapping here.
TEST(IGD2Add, LeaseZeroRefusedIsAskedOnceMoreWithTheLongestLease) {
    struct Case {
        int code;
        bool retried;
    };
    for (Case c : {Case{402, true}, Case{501, true}, Case{718, false}, Case{729, false}}) {
        FakeGateway gw;
        gw.setDescription(v2Description());
        gw.failAction(ip2Path, "AddPortMapping", 1, c.code);
        auto router = routerFor(gw, true);
        Info* created = router->addPortMap("a", "", 1000, "10.0.0.2", 1000, 0, 0, true);
        ASSERT_EQ(created != nullptr, c.retried) << c.code;
        EXPECT_EQ(gw.countAction("AddPortMapping"), c.retried ? 2 : 1) << c.code;
        if (!c.retried) {
            EXPECT_EQ(router->lastFailure().kind, UPnPFailure::fault);
            EXPECT_EQ(router->lastFailure().code, c.code);
            continue;
        }
        EXPECT_FALSE(router->lastFailure());
        EXPECT_EQ(created->leaseDuration, UPnPRouter::maxV2Lease);
        auto requests = gw.requests();
        std::vector<std::string> leases;
        for (const auto& r : requests)
            if (r.action == "AddPortMapping")
                leases.push_back(r.arg("NewLeaseDuration"));
        // The retry asks for 604800 seconds, the value the record's leaseDuration must equal
        // through maxV2Lease.
        EXPECT_EQ(leases, (std::vector<std::string>{"0", "604800"}));
    }

    // A lease of its own refused with 402 is asked once more without one, of any version.
    FakeGateway gw;
    gw.setDescription(FakeGateway::description({ip1, FakeGateway::service(FakeGateway::ip2Type, ip2Path)}));
    // /ip1 refuses every add. Both its tries, the lease of 60 and then none, fail, and the router
    // moves on to ip2Path.
    gw.failAction("/ip1", "AddPortMapping", -1, 402);
    gw.failAction(ip2Path, "AddPortMapping", 1, 402);
    auto router = routerFor(gw, true);
    const auto* added = router->addPortMap("a", "", 1000, "10.0.0.2", 1000, 0, 60, true);
    ASSERT_NE(added, nullptr);
    // On ip2Path the single 402 is followed by a retry without a lease, which succeeds, so the
    // record holds lease 0 rather than 60.
    EXPECT_EQ(added->leaseDuration, 0);
    EXPECT_EQ(gw.countAction("AddPortMapping", "/ip1"), 2);
    EXPECT_EQ(gw.countAction("AddPortMapping", ip2Path), 2);
}

// A WANPPPConnection:2 service (the Livebox form) takes the version 1 actions; what it lacks of
// version 2 falls back as for WANIPConnection:2.
TEST(IGD2PPP, VersionTwoPPPServiceListsAddsAndDeletes) {
    const char* const ppp2Path = "/ctl/PPPConn2";
    FakeGateway gw;
    gw.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ppp2Type, ppp2Path)}, "", "Livebox", 2));
    // The external address is read through the PPP version 2 service, so getExternalIPAddress must
    // use it.
    gw.setExternalIP(ppp2Path, "11.22.33.44");
    addMixedMappings(gw, ppp2Path);
    // The listing is always refused with 401, so the six GetGenericPortMappingEntry requests are
    // the five entries plus the one ending the walk.
    gw.failAction(ppp2Path, "GetListOfPortMappings", -1, 401);
    gw.failAction(ppp2Path, "AddPortMapping", 1, 402);
    auto router = routerFor(gw, true);
    EXPECT_STREQ(router->getExternalIPAddress().c_str(), "11.22.33.44");
    EXPECT_EQ(listing(*router).size(), mixedInPortOrder.size());
    EXPECT_FALSE(router->lastFailure());
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry"), 6);

    Info* added = router->addPortMap("a", "", 1000, "10.0.0.2", 1000, 0, 0, true);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->leaseDuration, UPnPRouter::maxV2Lease);
    router->deletePortMap(*added);
    EXPECT_FALSE(router->lastFailure());
    // Every SOAP request, whether listing, walk, add or delete, carries the ppp2 service type in
    // its SOAPAction header.
    for (const auto& r : gw.requests()) {
        if (r.method == "POST") {
            EXPECT_EQ(r.soapAction, std::string(FakeGateway::ppp2Type) + "#" + r.action);
        }
    }
}

namespace {
// Owns what findRouters returns and deletes it on scope exit, so a failed ASSERT does not leak
// routers.
struct Found {
    Array<UPnPRouter*> routers;
    ~Found() {
        for (UPnPRouter* r : routers)
            delete r;
    }
};
} // namespace

TEST(IGD2Discovery, DeviceServingBothVersionsAppearsOnceAsVersionTwo) {
    FakeGateway v1, v2, other;
    v2.setDescription(v2Description());
    {
        // A second device: another UDN.
        std::string d = FakeGateway::description({ip1}, "", "Other");
        std::string from = FakeGateway::udn;
        // Gives this device its own UDN. v1 and v2 keep FakeGateway::udn, so they count as one
        // device served in both versions.
        d.replace(d.find(from), from.size(), "uuid:00000000-0000-0000-0000-000000000002");
        other.setDescription(d);
    }
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, v1.location());
    ssdp.addReply(igd2, v2.location());
    ssdp.addReply(igd2, other.location());

    Found off;
    // With the option off, only IGD:1 is searched, so the two IGD:2 replies add nothing.
    ASSERT_EQ(findRouters(off.routers, 1), 1); // the IGD:2 replies do not count
    EXPECT_EQ(controlPaths(*off.routers[0], v1),
              (std::vector<std::string>{FakeGateway::ipPath, FakeGateway::pppPath}));
    // No search sent with the option off mentions the IGD:2 type.
    for (const auto& search : ssdp.searches())
        EXPECT_EQ(search.find(igd2), std::string::npos);

    SearchOptions options;
    options.igd2 = true;
    Found on;
    // v1 and v2 collapse into one router because they share a UDN; "other" is the second router.
    ASSERT_EQ(findRouters(on.routers, 1, options), 2);
    int sameDevice = 0;
    for (UPnPRouter* r : on.routers) {
        EXPECT_TRUE(r->options().igd2);
        // The shared device must appear once, as the version 2 device using its WANIPConnection:2
        // path.
        if (r->device()->UDN == FakeGateway::udn) {
            ++sameDevice;
            EXPECT_STREQ(r->device()->deviceType.c_str(), igd2);
            EXPECT_EQ(controlPaths(*r, v2), std::vector<std::string>{ip2Path});
        } else {
            EXPECT_STREQ(r->friendlyName().c_str(), "Other");
        }
    }
    EXPECT_EQ(sameDevice, 1);
    int searchesV2 = 0;
    for (const auto& search : ssdp.searches())
        searchesV2 += search.find(std::string("ST: ") + igd2 + "\r\n") != std::string::npos;
    EXPECT_GT(searchesV2, 0);
}

TEST(XmlCData, ExpandedSectionsAreReadAsText) {
    struct Case {
        const char* text;
        const char* expanded;
    };
    // CDATA content is escaped to text and adjacent sections are joined. A split "]]]]><![CDATA[>"
    // yields the text ]]>, and an unterminated section is expanded to the end. Plain entities
    // outside CDATA stay as they are.
    const Case cases[] = {
        {"", ""},
        {"<a>plain &amp;</a>", "<a>plain &amp;</a>"},
        {"<a><![CDATA[<b>&</b>]]></a>", "<a>&lt;b&gt;&amp;&lt;/b&gt;</a>"},
        {"<a><![CDATA[x]]><![CDATA[]]>y</a>", "<a>xy</a>"},
        {"<a><![CDATA[]]]]><![CDATA[>]]></a>", "<a>]]&gt;</a>"},
        {"<a><![CDATA[open <", "<a>open &lt;"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(expandCData(c.text).c_str(), c.expanded) << c.text;
    XmlNode root;
    ASSERT_TRUE(
        root.parse(expandCData("<r><v><![CDATA[<?xml version=\"1.0\"?><l>1 &amp; 2</l>]]></v></r>").c_str()));
    // After expansion and parsing, v holds the CDATA body as text again, including its own &amp;.
    EXPECT_STREQ(root.find("v").value.c_str(), "<?xml version=\"1.0\"?><l>1 &amp; 2</l>");
}
