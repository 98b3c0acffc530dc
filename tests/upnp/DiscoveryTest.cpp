// SPDX-License-Identifier: MIT
#include "base/StringSet.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "support/LoopbackListener.h"
#include "support/ScriptedServer.h"
#include "upnp/DeviceSearch.h"
#include "upnp/Trace.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace vel;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using vel::test::Script;
using vel::test::ScriptedServer;

namespace {

// The target most tests search for. findRouters sends it in every search, as the single-gateway
// test checks.
const char* const igd = FakeSsdpResponder::igdType;

// Owns what a search returns.
struct Found {
    // Both arrays own their elements: the destructor deletes every pointer, which also copes with
    // the nullptr one test appends.
    Array<UPnPRouter*> routers;
    Array<UPnPDevice*> devices;
    ~Found() {
        for (UPnPRouter* r : routers)
            delete r;
        for (UPnPDevice* d : devices)
            delete d;
    }
    // Router locations come first, then device locations, in array order. Tests that do not rely
    // on order sort the result.
    std::vector<std::string> locations() const {
        std::vector<std::string> all;
        for (UPnPRouter* r : routers)
            all.push_back(r->device()->location.c_str());
        for (UPnPDevice* d : devices)
            all.push_back(d->location.c_str());
        return all;
    }
};

// The exact datagram a search sends for target, compared byte for byte by the tests.
std::string searchFor(const std::string& target) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
           target + "\r\n\r\n";
}

// Each description fetch is a GET, so this counts how often the search read this gateway's
// description.
int descriptionFetches(const FakeGateway& gw) {
    int n = 0;
    for (const auto& r : gw.requests())
        n += r.method == "GET";
    return n;
}

// The server is destroyed on return, so its port serves as a location with nothing listening.
unsigned short closedPort() {
    ScriptedServer gone({});
    return gone.port();
}

} // namespace

// A zero or negative budget returns at once. findRouters gives 0 and clears even the nullptr
// placed in the array beforehand, and discover adds no device. After the pause, no search has
// reached the responder and the gateway has seen no request.
TEST(Discovery, NoBudgetSendsNothing) {
    FakeSsdpResponder ssdp;
    FakeGateway gw;
    ssdp.addReply(igd, gw.location());
    for (int seconds : {0, -1}) {
        Found found;
        found.routers.append(nullptr);
        EXPECT_EQ(findRouters(found.routers, seconds), 0);
        EXPECT_EQ(found.routers.count(), 0);
        UPnPDevice::discover(nullptr, found.devices, seconds);
        EXPECT_EQ(found.devices.count(), 0);
    }
    // Gives any stray search time to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ssdp.searchCount(), 0);
    EXPECT_TRUE(gw.requests().empty());
}

// Two identical replies for one location give one router and a single description fetch. The
// external address joins the answers of both connection services with a comma, with the value set
// for the PPP path second.
TEST(Discovery, OneGatewayAnsweringEverySearchGivesOneRouter) {
    FakeSsdpResponder ssdp;
    FakeGateway gw;
    gw.setExternalIP(FakeGateway::pppPath, "11.22.33.44");
    ssdp.addReply(igd, gw.location());
    ssdp.addReply(igd, gw.location());
    Found found;
    EXPECT_EQ(findRouters(found.routers, 2), 1);
    ASSERT_EQ(found.routers.count(), 1);
    EXPECT_STREQ(found.routers[0]->friendlyName().c_str(), "Fake Gateway");
    EXPECT_EQ(found.routers[0]->connectionServices().count(), 2);
    EXPECT_STREQ(found.routers[0]->getExternalIPAddress().c_str(), "203.0.113.1,11.22.33.44");
    EXPECT_EQ(descriptionFetches(gw), 1);

    // A search goes out every 200 ms, replies or not: never one per reply.
    auto searches = ssdp.searches();
    // Two seconds at one search per 200 ms is about 10; the bounds allow slack on either side.
    EXPECT_GE(searches.size(), 2u);
    EXPECT_LE(searches.size(), 11u);
    for (const auto& s : searches)
        EXPECT_EQ(s, searchFor(igd));
}

// A search with no target uses "ssdp:all" and runs the whole one-second budget when nobody
// answers. That is about 5 searches, checked loosely as 2 to 6.
TEST(Discovery, SearchesAboutFiveTimesASecondWhenNobodyAnswers) {
    FakeSsdpResponder ssdp;
    Found found;
    auto start = std::chrono::steady_clock::now();
    UPnPDevice::discover(nullptr, found.devices, 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(found.devices.count(), 0);
    EXPECT_GE(took, std::chrono::seconds(1));
    // Lets the last datagrams arrive before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto searches = ssdp.searches();
    EXPECT_GE(searches.size(), 2u);
    EXPECT_LE(searches.size(), 6u);
    ASSERT_FALSE(searches.empty());
    EXPECT_EQ(searches[0], searchFor("ssdp:all"));
}

// Replies with other targets are ignored and their gateway is never fetched, including IGD:2 and
// the lower-cased device type. The reply that spells its field names "st" and "Location" still
// counts. So names ignore case but the target value must match exactly.
TEST(Discovery, OnlyTheExactTargetCountsAndHeaderNamesIgnoreCase) {
    FakeSsdpResponder ssdp;
    FakeGateway good, spelled, other;
    ssdp.addReply("upnp:rootdevice", other.location());
    ssdp.addReply("urn:schemas-upnp-org:device:InternetGatewayDevice:2", other.location());
    ssdp.addReply("urn:schemas-upnp-org:device:internetgatewaydevice:1", other.location());
    ssdp.addReply(igd, good.location());
    ssdp.addRawReply(FakeSsdpResponder::reply(igd, spelled.location(), "st", "Location"));
    Found found;
    EXPECT_EQ(findRouters(found.routers, 1), 2);
    auto locations = found.locations();
    std::sort(locations.begin(), locations.end());
    std::vector<std::string> expected{good.location(), spelled.location()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(locations, expected);
    EXPECT_TRUE(other.requests().empty());
}

// A nullptr target accepts every reply. a's two replies give one device because equal locations
// are merged.
TEST(Discovery, SearchForAnythingAcceptsEveryReply) {
    FakeSsdpResponder ssdp;
    FakeGateway a, b;
    ssdp.addReply("upnp:rootdevice", a.location());
    ssdp.addReply("uuid:1234", a.location());
    ssdp.addReply("urn:schemas-upnp-org:service:WANIPConnection:1", b.location());
    Found found;
    UPnPDevice::discover(nullptr, found.devices, 1);
    auto locations = found.locations();
    std::sort(locations.begin(), locations.end());
    std::vector<std::string> expected{a.location(), b.location()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(locations, expected);
}

TEST(Discovery, TwoGatewaysComeInLocationSetOrder) {
    FakeSsdpResponder first, second;
    FakeGateway a, b;
    first.addReply(igd, a.location());
    second.addReply(igd, b.location());
    // Two locations that share a bucket keep their arrival order, and two responders do not
    // fix that; either arrival gives a set order, and the result is one of them.
    auto setOrder = [](const std::string& x, const std::string& y) {
        StringSet order;
        order.add(x.c_str());
        order.add(y.c_str());
        std::vector<std::string> listed;
        for (const String& s : order)
            listed.push_back(s.c_str());
        return listed;
    };
    // Both arrival orders are computed, so the check holds whichever responder answers first.
    const auto aFirst = setOrder(a.location(), b.location());
    const auto bFirst = setOrder(b.location(), a.location());

    Found found;
    EXPECT_EQ(findRouters(found.routers, 1), 2);
    const auto listed = found.locations();
    EXPECT_TRUE(listed == aFirst || listed == bFirst) << testing::PrintToString(listed);
}

namespace {
// Set by the test before searching. It names the gateway whose init is made to fail.
std::string failingBase;
// Trace sink: throws MemoryException only for the line that logs failingBase as the URL base and
// ignores every other line.
void failInitOf(const char* line) {
    if (line == "UPnP Device URL Base: " + failingBase)
        throw MemoryException();
}
} // namespace

// The exception thrown inside one router's init leaves that router out, while the other is still
// returned with a count of 1. The previous sink is restored right after the search so later tests
// are unaffected.
TEST(Discovery, RouterWhoseInitFailsIsLeftOut) {
    FakeSsdpResponder ssdp;
    FakeGateway good, failing;
    ssdp.addReply(igd, good.location());
    ssdp.addReply(igd, failing.location());
    failingBase = failing.base();
    TraceSink previous = setTraceSink(failInitOf);
    Found found;
    int n = findRouters(found.routers, 1);
    setTraceSink(previous);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(found.locations(), std::vector<std::string>{good.location()});
}

TEST(Discovery, BrokenRepliesAndLocationsDoNotHideAGoodGateway) {
    FakeSsdpResponder ssdp;
    FakeGateway good, notFound;
    // Two scripted connections. The first gets bytes that are not HTTP. The second is promised 500
    // body bytes, then gets a cut-off root element and a close.
    ScriptedServer garbage({
        Script().expect("\r\n\r\n").send("\x01\x02\x03 garbage\r\n\r\n").close(),
        Script().expect("\r\n\r\n").send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<root><dev").close(),
    });
    std::string garbageBase = "http://127.0.0.1:" + std::to_string(garbage.port());

    ssdp.addRawReply("no http here at all");
    ssdp.addRawReply("HTTP/1.1 200 OK\r\nST: " + std::string(igd) +
                     "\r\nnot a field line\r\nLOCATION: " + notFound.location() + "\r\n\r\n");
    ssdp.addRawReply(":\r\n\r\n");
    ssdp.addRawReply("");
    // notFound's location with 5000 characters appended. Like the reply with a bad field line, it
    // leads to no fetch, as the final count of one GET on notFound shows.
    ssdp.addRawReply(FakeSsdpResponder::reply(igd, notFound.location() + std::string(5000, 'x')));
    ssdp.addRawReply("HTTP/1.1 200 OK\r\nST: " + std::string(igd) + "\r\n\r\n");
    ssdp.addReply(igd, "");
    ssdp.addReply(igd, "http://127.0.0.1:" + std::to_string(closedPort()) + "/rootDesc.xml");
    ssdp.addReply(igd, notFound.base() + "/missing.xml");
    ssdp.addReply(igd, garbageBase + "/a.xml");
    ssdp.addReply(igd, garbageBase + "/b.xml");
    ssdp.addReply(igd, "not a url");
    ssdp.addReply(igd, good.location());

    Found found;
    EXPECT_EQ(findRouters(found.routers, 1), 1);
    EXPECT_EQ(found.locations(), std::vector<std::string>{good.location()});
    EXPECT_EQ(descriptionFetches(notFound), 1); // only the 404 location was asked
}

// One sender offering more distinct locations than maxLocationsPerSender gets exactly that many
// fetched and the rest dropped. None of the d<i>.xml paths yields a device, so the count is 0.
TEST(Discovery, DistinctLocationsOfOneSenderAreBounded) {
    FakeSsdpResponder ssdp;
    FakeGateway gw;
    for (int i = 0; i < DeviceSearch::maxLocationsPerSender + 40; ++i)
        ssdp.addReply(igd, gw.base() + "/d" + std::to_string(i) + ".xml");
    Found found;
    UPnPDevice::discover(igd, found.devices, 1);
    EXPECT_EQ(found.devices.count(), 0);
    EXPECT_EQ(descriptionFetches(gw), DeviceSearch::maxLocationsPerSender);
}

// 200 locations on a closed port, announced before the real one, still leave the real gateway
// found within 2 seconds.
TEST(Discovery, FloodOfDeadLocationsDoesNotHideTheGateway) {
    FakeSsdpResponder ssdp;
    FakeGateway gw;
    const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort()) + "/d";
    for (int i = 0; i < 200; ++i)
        ssdp.addReply(igd, dead + std::to_string(i) + ".xml");
    ssdp.addReply(igd, gw.location());
    Found found;
    EXPECT_EQ(findRouters(found.routers, 2), 1);
    EXPECT_EQ(found.locations(), std::vector<std::string>{gw.location()});
}

// Searches for `seconds` and expects the honest gateway alone, found within the search's
// stated bound (budget plus the time descriptions may take after it) and some slack for a
// loaded machine.
void expectOnlyWithinBound(const FakeGateway& gw, int seconds) {
    Found found;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(findRouters(found.routers, seconds), 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(found.locations(), std::vector<std::string>{gw.location()});
    // With seconds 2 the limit is 2 s plus boundAfterListeningMs plus 3 s of slack.
    EXPECT_LT(took, std::chrono::seconds(seconds) +
                        std::chrono::milliseconds(DeviceSearch::boundAfterListeningMs) +
                        std::chrono::seconds(3));
}

// Three description servers stall in different ways. drip sends headers and 2000 spaces slowly,
// hugeLength announces a 2000000000-byte body and then stalls, and silent accepts and never sends.
// The honest gateway must still be found within the bound.
TEST(Discovery, StallingGatewaysDoNotHoldTheSearch) {
    const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n";
    ScriptedServer drip({Script().expect("\r\n\r\n").drip(ok + "\r\n<root>" + std::string(2000, ' '), 100)});
    ScriptedServer hugeLength(
        {Script().expect("\r\n\r\n").send(ok + "Content-Length: 2000000000\r\n\r\n<root>").stall()});
    ScriptedServer silent({Script().stall()});
    FakeGateway gw;
    FakeSsdpResponder ssdp;
    for (const ScriptedServer* s : {&drip, &hugeLength, &silent})
        ssdp.addReply(igd, "http://127.0.0.1:" + std::to_string(s->port()) + "/rootDesc.xml");
    ssdp.addReply(igd, gw.location());

    // Each stall ends at the description limit.
    expectOnlyWithinBound(gw, 2);
    // Each stalling server is connected to exactly once: its location is not retried.
    for (const ScriptedServer* s : {&drip, &hugeLength, &silent})
        EXPECT_EQ(s->connectionsAccepted(), 1);
}

TEST(Discovery, StallingLocationsOfOneAddressDoNotCrowdOutAnother) {
    // Connections to it wait in its backlog, unanswered, until the description limit.
    vel::test::LoopbackListener neverAnswers("never answers");
    FakeSsdpResponder flood("127.0.0.2");
    for (int i = 0; i < 300; ++i)
        flood.addReply(igd, "http://127.0.0.1:" + std::to_string(neverAnswers.port()) + "/d" +
                                std::to_string(i) + ".xml");
    FakeGateway gw;
    FakeSsdpResponder honest;
    honest.addReply(igd, gw.location());

    expectOnlyWithinBound(gw, 2);
}

// target is passed to readSearchReply (nullptr accepts any). accepted is the expected result, and
// location is the value expected only when accepted.
struct ReplyCase {
    const char* label;
    std::string datagram;
    const char* target;
    bool accepted;
    const char* location;
};

class SearchReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(SearchReply, ReadsStAndLocation) {
    const ReplyCase& c = GetParam();
    // Starting from "old" shows that an accepted reply without LOCATION replaces it with "" rather
    // than leaving it.
    String location("old");
    EXPECT_EQ(UPnPDevice::readSearchReply(c.datagram.data(), static_cast<int>(c.datagram.size()), c.target,
                                          location),
              c.accepted);
    if (c.accepted) {
        EXPECT_STREQ(location.c_str(), c.location);
    }
}

// Field names ignore case and LF-only lines are read. A field line without a colon, an empty field
// name, a status line with no status, or no line at all rejects the whole reply.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchReply,
    testing::Values(
        ReplyCase{"match", FakeSsdpResponder::reply(igd, "http://h/d.xml"), igd, true, "http://h/d.xml"},
        ReplyCase{"lowerCaseNames", FakeSsdpResponder::reply(igd, "http://h/d.xml", "st", "location"), igd,
                  true, "http://h/d.xml"},
        ReplyCase{"otherTarget", FakeSsdpResponder::reply("upnp:rootdevice", "http://h/d.xml"), igd, false,
                  ""},
        ReplyCase{"anyTarget", FakeSsdpResponder::reply("upnp:rootdevice", "http://h/d.xml"), nullptr, true,
                  "http://h/d.xml"},
        ReplyCase{"noLocation", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", "x", true, ""},
        ReplyCase{"lfOnly", "HTTP/1.1 200 OK\nST: x\nLocation: http://h/\n\n", "x", true, "http://h/"},
        ReplyCase{"badFieldLine", "HTTP/1.1 200 OK\r\nST: x\r\nbad\r\n\r\n", "x", false, ""},
        ReplyCase{"emptyFieldName", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", nullptr, false, ""},
        ReplyCase{"noStatusLine", "HTTP/1.1\r\n\r\n", nullptr, false, ""},
        ReplyCase{"noLineAtAll", "garbage", nullptr, false, ""}, ReplyCase{"empty", "", nullptr, false, ""}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.label; });
