// SPDX-License-Identifier: MIT
// Real gateways' descriptions against the reference client's choice, and what a router says
// when its description gives no connection service.
#include "support/FakeGateway.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace vel;
using vel::test::FakeGateway;
using Note = UPnPRouter::DescriptionNote;

namespace {

const std::string corpus = std::string(VELMORA_SOURCE_DIR) + "/tests/upnp/descriptions/";
// Where record-upnpc.sh served the corpus: the control URLs in upnpc.tsv resolve against it.
const std::string servedAt = "http://127.0.0.1:48000/";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A router read from a description text, without any network.
std::unique_ptr<UPnPRouter> routerFromText(const std::string& text, const std::string& location, bool igd2) {
    auto* device = new UPnPDevice;
    device->location = location.c_str();
    device->readDescription(text.c_str());
    SearchOptions options;
    options.igd2 = igd2;
    auto router = std::make_unique<UPnPRouter>(device, options);
    router->findConnectionServices();
    return router;
}

std::vector<std::string> controlURLs(const UPnPRouter& router) {
    std::vector<std::string> urls;
    for (UPnPService* s : router.connectionServices())
        urls.emplace_back(s->controlURL.c_str());
    return urls;
}

struct Recorded {
    std::string file;
    std::string upnpc; // control URL upnpc used, empty when it found no connection service
};

std::vector<Recorded> recorded() {
    std::vector<Recorded> rows;
    std::istringstream table(readFile(corpus + "upnpc.tsv"));
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        Recorded r;
        std::getline(fields, r.file, '\t');
        std::getline(fields, r.upnpc, '\t');
        // upnpc reports the bare base when the control URL it found is empty: no service.
        if (r.upnpc == "none" || r.upnpc == servedAt)
            r.upnpc.clear();
        rows.push_back(r);
    }
    return rows;
}

} // namespace

// Velmora sends to every connection service, upnpc to one: the first that Velmora uses must
// be upnpc's, and where upnpc finds none Velmora finds none either.
TEST(DescriptionCorpus, SameConnectionServiceAsTheReferenceClient) {
    // Descriptions whose only services are of version 2, and why the others have none.
    const std::map<std::string, Note> withoutOption = {{"google-onhub.xml", Note::needsIGD2},
                                                       {"mobileap-9x45.xml", Note::needsIGD2}};
    const std::map<std::string, Note> notes = {// Its manufacturerURL element is never closed.
                                               {"technicolor-tg789ovn-xtream.xml", Note::damaged}};
    // Where Velmora takes a connection service under TR-064's names, which upnpc does not.
    const std::map<std::string, std::string> dslforum = {
        {"huawei-hg531-v1.xml", "/ctrlt/WANPPPConnection_1"}};
    const std::vector<Recorded> rows = recorded();
    ASSERT_FALSE(rows.empty());
    for (const Recorded& r : rows) {
        const std::string text = readFile(corpus + r.file);
        ASSERT_FALSE(text.empty()) << r.file;
        for (bool igd2 : {true, false}) {
            auto router = routerFromText(text, servedAt + r.file, igd2);
            auto urls = controlURLs(*router);
            Note expected = notes.count(r.file) ? notes.at(r.file) : Note::none;
            if (!igd2 && withoutOption.count(r.file)) {
                EXPECT_TRUE(urls.empty()) << r.file;
                expected = withoutOption.at(r.file);
            } else if (dslforum.count(r.file)) {
                ASSERT_EQ(urls.size(), 1u) << r.file;
                EXPECT_NE(urls.front().find(dslforum.at(r.file)), std::string::npos) << urls.front();
            } else if (r.upnpc.empty()) {
                EXPECT_TRUE(urls.empty()) << r.file << " igd2 " << igd2;
            } else {
                ASSERT_FALSE(urls.empty()) << r.file << " igd2 " << igd2;
                EXPECT_EQ(urls.front(), r.upnpc) << r.file << " igd2 " << igd2;
            }
            EXPECT_EQ(router->descriptionNote(), expected) << r.file << " igd2 " << igd2;
            EXPECT_EQ(router->device()->damaged, expected == Note::damaged) << r.file;
        }
    }
}

namespace {

const std::string ip1 = FakeGateway::service(FakeGateway::ipType, "/ip1");
const std::string ppp1 = FakeGateway::service(FakeGateway::pppType, "/ppp1");
const std::string ppp2 = FakeGateway::service(FakeGateway::ppp2Type, "/ppp2");
const std::string deviceInfo = FakeGateway::service("urn:schemas-upnp-org:service:DeviceInfo:1", "/info");

// A description whose damage comes after its services: the tree gives them, the forgiving
// reading finds the same ones again.
std::string damagedAtTheEnd() {
    std::string s = FakeGateway::description({ip1, ppp1});
    const std::string closed = "<presentationURL>/</presentationURL>";
    return s.replace(s.find(closed), closed.size(), "<presentationURL>/");
}

struct NoteCase {
    const char* label;
    std::string description;
    bool igd2;
    std::vector<std::string> paths;
    Note note;
};

} // namespace

class DescriptionNotes : public testing::TestWithParam<NoteCase> {};

TEST_P(DescriptionNotes, ServicesAndWhy) {
    const NoteCase& c = GetParam();
    auto router = routerFromText(c.description, "http://127.0.0.1:5000/rootDesc.xml", c.igd2);
    std::vector<std::string> paths;
    for (const std::string& url : controlURLs(*router))
        paths.push_back(url.substr(std::string("http://127.0.0.1:5000").size()));
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(router->descriptionNote(), c.note);
    EXPECT_EQ(*UPnPRouter::noteText(c.note) == '\0', c.note == Note::none);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DescriptionNotes,
    testing::Values(
        NoteCase{"whole", FakeGateway::description({ip1, ppp1}), false, {"/ip1", "/ppp1"}, Note::none},
        // The Livebox form: IGD:2 devices with a PPP connection service of version 2.
        NoteCase{"ppp2On", FakeGateway::description({ppp2}, "", "Livebox", 2), true, {"/ppp2"}, Note::none},
        NoteCase{"ppp2Off", FakeGateway::description({ppp2}, "", "Livebox", 2), false, {}, Note::needsIGD2},
        NoteCase{"ppp2InV1DeviceOff", FakeGateway::description({ppp2}), false, {}, Note::needsIGD2},
        NoteCase{"tr064", FakeGateway::tr064Description({deviceInfo}), false, {}, Note::tr064Only},
        NoteCase{"tr064On", FakeGateway::tr064Description({deviceInfo}), true, {}, Note::tr064Only},
        // Its connection services under TR-064's names are connection services (Huawei HG531 V1).
        NoteCase{"tr064Connection",
                 FakeGateway::tr064Description({ip1, ppp1}),
                 false,
                 {"/ip1", "/ppp1"},
                 Note::none},
        NoteCase{"noWanService", FakeGateway::description({}), false, {}, Note::noService},
        // A TR-064 connection service in a UPnP gateway is a connection service.
        NoteCase{"upnpWithTr064Service",
                 FakeGateway::description({FakeGateway::service("urn:dslforum-org:service:WANIPConnection:1",
                                                                "/t")}),
                 false,
                 {"/t"},
                 Note::none},
        NoteCase{
            "damaged", FakeGateway::damagedDescription({ip1, ppp1}), false, {"/ip1", "/ppp1"}, Note::damaged},
        NoteCase{
            "damagedVersionTwoOn", FakeGateway::damagedDescription({ppp2}), true, {"/ppp2"}, Note::damaged},
        NoteCase{"damagedVersionTwoOff",
                 FakeGateway::damagedDescription({ppp2}),
                 false,
                 {},
                 Note::damagedNoService},
        NoteCase{"damagedAtTheEnd", damagedAtTheEnd(), false, {"/ip1", "/ppp1"}, Note::damaged},
        NoteCase{
            "damagedWithoutService", FakeGateway::damagedDescription({}), false, {}, Note::damagedNoService}),
    [](const testing::TestParamInfo<NoteCase>& info) { return info.param.label; });

// What the forgiving reading of a damaged description keeps: service entries that stand whole
// below a WAN connection device, nothing it would have to guess.
TEST(DamagedDescription, OnlyWholeEntriesAreUsed) {
    const std::string head =
        "<root><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
        "<serviceList>";
    auto entry = [](const std::string& inner) { return "<service>" + inner + "</service>"; };
    auto ip = [](const std::string& path) {
        return "<serviceType>" + std::string(FakeGateway::ipType) + "</serviceType><controlURL>" + path +
               "</controlURL>";
    };
    const struct {
        const char* label;
        std::string text;
        std::vector<std::string> paths;
    } cases[] = {
        {"root never closed", head + entry(ip("/a")) + "</serviceList></device>", {"/a"}},
        {"unclosed field inside an entry",
         head + entry("<serviceId>x" + ip("/a")) + "</serviceList>",
         {"/a"}},
        {"entry without its end", head + "<service>" + ip("/a") + entry(ip("/b")) + "</serviceList>", {"/b"}},
        {"type given twice", head + entry(ip("/a") + ip("/b")) + entry(ip("/c")) + "</serviceList>", {"/c"}},
        {"control URL with markup", head + entry(ip("/a<b>")) + "</serviceList>", {}},
        {"entry cut by a device",
         head + "<service>" + ip("/a") + "<device></service>" + "</serviceList>",
         {}},
        {"entry of another device",
         "<root><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>" +
             entry(ip("/a")),
         {}},
        {"cut off in a tag", head + entry(ip("/a")) + "<service><serviceType", {"/a"}},
    };
    for (const auto& c : cases) {
        auto router = routerFromText(c.text, "http://127.0.0.1:5000/d.xml", false);
        EXPECT_TRUE(router->device()->damaged) << c.label;
        std::vector<std::string> paths;
        for (const std::string& url : controlURLs(*router))
            paths.push_back(url.substr(std::string("http://127.0.0.1:5000").size()));
        EXPECT_EQ(paths, c.paths) << c.label;
    }
}

// A damaged text of the largest size read, made of tag starts that never end: the forgiving
// reading finds nothing and ends.
TEST(DamagedDescription, TextOfUnendedTagsGivesNothing) {
    std::string text =
        "<root><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
        "<service><serviceType>";
    text.append(static_cast<std::size_t>(UPnPDevice::maxDescriptionBytes) - text.size(), '<');
    auto router = routerFromText(text, "http://127.0.0.1:5000/d.xml", true);
    EXPECT_TRUE(router->device()->damaged);
    EXPECT_TRUE(controlURLs(*router).empty());
    EXPECT_EQ(router->descriptionNote(), Note::damagedNoService);
}

// Over HTTP, as a search finds it: the note comes with the router, and a damaged gateway
// still answers through the services that were read.
TEST(DamagedDescription, GatewayIsUsedThroughTheServicesRead) {
    FakeGateway gw;
    gw.setDescription(
        FakeGateway::damagedDescription({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "10.0.0.2", "1", "web", "0"});
    auto* device = new UPnPDevice;
    device->load(gw.location().c_str());
    UPnPRouter router(device);
    router.init();
    EXPECT_EQ(router.descriptionNote(), Note::damaged);
    Array<UPnPRouter::PortMapInfo> list;
    router.getPortMaps(list);
    ASSERT_EQ(list.count(), 1);
    EXPECT_STREQ(list[0].description.c_str(), "web");
}
