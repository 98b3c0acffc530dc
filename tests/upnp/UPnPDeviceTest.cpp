// SPDX-License-Identifier: MIT
#include "upnp/UPnPDevice.h"
#include "http/HttpClient.h"
#include "soap/XmlNode.h"
#include "support/FakeGateway.h"
#include "support/ScriptedServer.h"
#include "upnp/UPnPService.h"

#include <gtest/gtest.h>

#include <string>

using namespace vel;
using vel::test::FakeGateway;

namespace {

struct ResolveCase {
    const char* base;
    const char* url;
    const char* expected;
};

class ResolveURL : public testing::TestWithParam<ResolveCase> {};

// Only urlBase is set and nothing is loaded, so the test exercises resolveURL's string joining
// alone, without any HTTP fetch.
TEST_P(ResolveURL, JoinsRelativeToTheRootOfTheBase) {
    UPnPDevice device;
    device.urlBase = GetParam().base;
    EXPECT_STREQ(device.resolveURL(GetParam().url).c_str(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolveURL,
                         testing::Values(ResolveCase{"http://h:1", "", ""},
                                         ResolveCase{"http://h:1", "/ctl", "http://h:1/ctl"},
                                         ResolveCase{"http://h:1", "ctl", "http://h:1/ctl"},
                                         ResolveCase{"http://h:1/", "/ctl", "http://h:1/ctl"},
                                         ResolveCase{"http://h:1/", "ctl", "http://h:1/ctl"},
                                         ResolveCase{"http://h:1/dir/", "ctl", "http://h:1/dir/ctl"},
                                         ResolveCase{"http://h:1", "http://other:2/x", "http://other:2/x"},
                                         ResolveCase{"http://h:1", "a/b://c", "a/b://c"},
                                         ResolveCase{"http://h:1", "a:b", "http://h:1/a:b"},
                                         ResolveCase{"http://h:1", "x:/y://z", "x:/y://z"},
                                         ResolveCase{"", "/ctl", "/ctl"}, ResolveCase{"", "ctl", "/ctl"}));

// A description served by the fake gateway, loaded into a root device.
std::unique_ptr<UPnPDevice> loadFrom(FakeGateway& gw, const std::string& location = "") {
    auto device = std::make_unique<UPnPDevice>();
    // An empty location means the gateway's own description URL; load fetches over HTTP, so any
    // fetch error propagates out of this helper.
    device->load((location.empty() ? gw.location() : location).c_str());
    return device;
}

} // namespace

// The default description nests three levels: the root gateway device, one WAN device, and one
// connection device holding the IP and PPP services in that order.
TEST(UPnPDeviceLoad, ReadsTheTreeOfTheDefaultDescription) {
    FakeGateway gw;
    auto root = loadFrom(gw);

    EXPECT_STREQ(root->location.c_str(), gw.location().c_str());
    EXPECT_EQ(root->specMajor, 1);
    EXPECT_EQ(root->specMinor, 0);
    // The description has no URLBase element, so urlBase is expected to equal the scheme, host and
    // port of the location, with no path.
    EXPECT_STREQ(root->urlBase.c_str(), gw.base().c_str());
    EXPECT_STREQ(root->deviceType.c_str(), "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    EXPECT_STREQ(root->friendlyName.c_str(), "Fake Gateway");
    // presentationURL is resolved against urlBase, the same as control URLs.
    EXPECT_STREQ(root->presentationURL.c_str(), (gw.base() + "/").c_str());
    EXPECT_EQ(root->parent, nullptr);
    ASSERT_EQ(root->services.count(), 1);
    ASSERT_EQ(root->devices.count(), 1);

    UPnPDevice* wan = root->devices[0].get();
    EXPECT_EQ(wan->parent, root.get());
    // Only the root device keeps the location; embedded devices leave it empty but take the
    // parent's urlBase.
    EXPECT_TRUE(wan->location.isEmpty());
    EXPECT_STREQ(wan->urlBase.c_str(), gw.base().c_str());
    EXPECT_EQ(wan->specMajor, 1);
    ASSERT_EQ(wan->devices.count(), 1);
    UPnPDevice* connection = wan->devices[0].get();
    EXPECT_EQ(connection->parent, wan);
    ASSERT_EQ(connection->services.count(), 2);

    UPnPService* ip = connection->services[0].get();
    EXPECT_EQ(ip->device, connection);
    EXPECT_STREQ(ip->serviceType.c_str(), FakeGateway::ipType);
    EXPECT_STREQ(ip->serviceId.c_str(), "urn:upnp-org:serviceId:WANIPConnection");
    // controlURL is made absolute while SCPDURL is kept exactly as written, so only some URL
    // fields pass through resolveURL.
    EXPECT_STREQ(ip->controlURL.c_str(), (gw.base() + FakeGateway::ipPath).c_str());
    EXPECT_STREQ(ip->SCPDURL.c_str(), "/scpd.xml");
    // The service has no eventSubURL, and resolving an empty URL leaves it empty.
    EXPECT_TRUE(ip->eventSubURL.isEmpty());
    EXPECT_STREQ(connection->services[1]->serviceType.c_str(), FakeGateway::pppType);
}

// Expected strings may begin with "{base}", which the test replaces with the gateway's base URL,
// because the gateway's port is only known at run time.
struct UrlCase {
    const char* label;
    std::string urlBase;     // URLBase element, "" for none
    std::string controlURL;  // as written
    std::string eventSubURL; // as written
    std::string expectedBase;
    std::string expectedControl;
    std::string expectedEvent;
};

class UPnPDeviceUrls : public testing::TestWithParam<UrlCase> {};

TEST_P(UPnPDeviceUrls, ResolveAgainstUrlBaseOrLocation) {
    const UrlCase& c = GetParam();
    FakeGateway gw;
    auto expand = [&](std::string s) {
        // Only a leading "{base}" is replaced; substr(6) skips its six characters and keeps the
        // rest, so "{base}/ctl/a" becomes base + "/ctl/a".
        if (s.rfind("{base}", 0) == 0)
            s = gw.base() + s.substr(6);
        return s;
    };
    gw.setDescription(FakeGateway::description(
        {FakeGateway::service(FakeGateway::ipType, c.controlURL, "scpd/ip.xml", c.eventSubURL)}, c.urlBase));
    auto root = loadFrom(gw);
    // The single IP service sits at root, then WAN device, then connection device, at the first
    // service index.
    UPnPService* service = root->devices[0]->devices[0]->services[0].get();
    EXPECT_STREQ(root->urlBase.c_str(), expand(c.expectedBase).c_str());
    EXPECT_STREQ(service->controlURL.c_str(), expand(c.expectedControl).c_str());
    EXPECT_STREQ(service->eventSubURL.c_str(), expand(c.expectedEvent).c_str());
    // SCPDURL is never resolved, even when urlBase comes from the description.
    EXPECT_STREQ(service->SCPDURL.c_str(), "scpd/ip.xml");
}

// The rows show that without URLBase the location's root is used. A given URLBase is kept exactly,
// with or without a trailing slash. An absolute control URL is not joined, and an empty event URL
// stays empty.
INSTANTIATE_TEST_SUITE_P(
    Table, UPnPDeviceUrls,
    testing::Values(
        UrlCase{"noUrlBaseLeadingSlash", "", "/ctl/a", "/evt/a", "{base}", "{base}/ctl/a", "{base}/evt/a"},
        UrlCase{"noUrlBaseNoSlash", "", "ctl/a", "evt", "{base}", "{base}/ctl/a", "{base}/evt"},
        UrlCase{"urlBaseWithSlash", "http://10.0.0.1:5000/", "/ctl/a", "evt", "http://10.0.0.1:5000/",
                "http://10.0.0.1:5000/ctl/a", "http://10.0.0.1:5000/evt"},
        UrlCase{"urlBaseWithoutSlash", "http://10.0.0.1:5000", "/ctl/a", "evt", "http://10.0.0.1:5000",
                "http://10.0.0.1:5000/ctl/a", "http://10.0.0.1:5000/evt"},
        UrlCase{"absoluteControlUrl", "", "http://10.9.9.9:1/c", "", "{base}", "http://10.9.9.9:1/c", ""}),
    [](const testing::TestParamInfo<UrlCase>& info) { return info.param.label; });

TEST(UPnPDeviceLoad, LocationWithoutPathLeavesUrlBaseEmpty) {
    FakeGateway gw;
    gw.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ipType, "/ctl/a")}));
    // The location has no path, so the HTTP request asks for "/"; the hook serves the description
    // there and returns nullopt for anything else, so the gateway answers those itself.
    gw.setHook([&](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.method == "GET" && r.path == "/")
            return FakeGateway::Reply{
                200, FakeGateway::description({FakeGateway::service(FakeGateway::ipType, "/ctl/a")})};
        return std::nullopt;
    });
    auto root = loadFrom(gw, gw.base());
    // With no path in the location, no urlBase is derived, and controlURL then stays relative as
    // written.
    EXPECT_TRUE(root->urlBase.isEmpty());
    EXPECT_STREQ(root->devices[0]->devices[0]->services[0]->controlURL.c_str(), "/ctl/a");
}

TEST(UPnPDeviceLoad, FetchFailuresRaiseAndKeepTheLocation) {
    FakeGateway gw;
    UPnPDevice missing;
    // The 404 for an unknown path raises BadResponseException, yet location was already stored
    // before the fetch, and no description field was filled.
    EXPECT_THROW(missing.load((gw.base() + "/nothing.xml").c_str()), HttpClient::BadResponseException);
    EXPECT_STREQ(missing.location.c_str(), (gw.base() + "/nothing.xml").c_str());
    EXPECT_TRUE(missing.friendlyName.isEmpty());

    // The ScriptedServer is destroyed when the block ends, so its port is taken while open and is
    // closed by the time load connects.
    unsigned short closedPort;
    {
        vel::test::ScriptedServer gone({});
        closedPort = gone.port();
    }
    UPnPDevice unreachable;
    // A refused connection is only expected to raise the base Exception type.
    EXPECT_THROW(unreachable.load(("http://127.0.0.1:" + std::to_string(closedPort) + "/d.xml").c_str()),
                 Exception);
}

TEST(UPnPDeviceRead, MatchesNamesIgnoringCaseButNotPrefixes) {
    XmlNode element;
    element.parse(
        "<device><DEVICETYPE>t</DEVICETYPE><friendlyname>n</friendlyname><d:modelName>m</d:modelName>"
        "<serviceList x=\"1\"><service><serviceType>s</serviceType></service></serviceList>"
        "<deviceList y=\"2\"><device><UDN>u</UDN></device></deviceList></device>");
    UPnPDevice device;
    // readDevice works on a parsed XmlNode directly, with no HTTP involved.
    device.readDevice(element);
    EXPECT_STREQ(device.deviceType.c_str(), "t");
    EXPECT_STREQ(device.friendlyName.c_str(), "n");
    // A namespace prefix is not stripped, so "d:modelName" does not match modelName, while
    // "DEVICETYPE" and "friendlyname" do match despite their case.
    EXPECT_TRUE(device.modelName.isEmpty());
    // Attributes are children too: each list gains an empty first entry.
    ASSERT_EQ(device.services.count(), 2);
    EXPECT_TRUE(device.services[0]->serviceType.isEmpty());
    EXPECT_STREQ(device.services[1]->serviceType.c_str(), "s");
    ASSERT_EQ(device.devices.count(), 2);
    EXPECT_TRUE(device.devices[0]->UDN.isEmpty());
    EXPECT_STREQ(device.devices[1]->UDN.c_str(), "u");
}

TEST(UPnPDeviceRead, MissingElementsReadEmpty) {
    XmlNode element;
    element.parse("<device><friendlyName>only</friendlyName></device>");
    UPnPDevice device;
    device.readDevice(element);
    EXPECT_STREQ(device.friendlyName.c_str(), "only");
    EXPECT_EQ(device.services.count(), 0);
    EXPECT_EQ(device.devices.count(), 0);
    // specMajor stays 0 when no spec version is present in the element read.
    EXPECT_EQ(device.specMajor, 0);
}

// A description's own tree hands its values over; a missing field reads the shared
// empty node, which must stay empty for every later reader.
TEST(UPnPDeviceRead, DescriptionValuesAreTakenAndMissingOnesLeaveTheEmptyNodeAlone) {
    UPnPDevice device;
    device.location = "http://h:1/d.xml";
    // A value set before reading and absent from the new description must be overwritten with
    // empty, so readDescription resets every field rather than only those present.
    device.deviceType = "read before, missing now";
    device.readDescription("<root><device><friendlyName>taken</friendlyName><serviceList><service>"
                           "<serviceId>id</serviceId></service></serviceList>"
                           "<deviceList><device><UDN>inner</UDN></device></deviceList></device></root>");
    EXPECT_STREQ(device.friendlyName.c_str(), "taken");
    EXPECT_TRUE(device.deviceType.isEmpty());
    ASSERT_EQ(device.services.count(), 1);
    EXPECT_STREQ(device.services[0]->serviceId.c_str(), "id");
    EXPECT_TRUE(device.services[0]->serviceType.isEmpty());
    ASSERT_EQ(device.devices.count(), 1);
    EXPECT_STREQ(device.devices[0]->UDN.c_str(), "inner");
    // The shared empty node's name and value data stay null, which shows that reading missing
    // fields neither wrote into it nor moved anything out of it.
    EXPECT_EQ(XmlNode::emptyNode().value.data(), nullptr);
    EXPECT_EQ(XmlNode::emptyNode().name.data(), nullptr);
}

TEST(UPnPDeviceRead, EmbeddedDepthIsBounded) {
    // Built by hand, deeper than any text the XML reader would accept.
    const int levels = 2000;
    // The tree is built with addChild because the XML parser would refuse this nesting; 2000
    // levels is far beyond maxDepth.
    XmlNode top("device", nullptr);
    XmlNode* node = &top;
    for (int i = 0; i < levels; ++i) {
        // The device at nesting depth i gets UDN i, so the device reached after depth steps down
        // must carry UDN depth.
        node->addChild("UDN", fromInt(i).c_str());
        node = &node->addChild("deviceList", nullptr).addChild("device", nullptr);
    }
    UPnPDevice root;
    root.urlBase = "http://h:1";
    // readDevice is expected to stop descending after maxDepth embedded levels and to copy the
    // root urlBase to every level it does read.
    root.readDevice(top);

    int depth = 0;
    const UPnPDevice* d = &root;
    // Walks down the first child at each level, checking UDN and inherited urlBase; the count of
    // levels reached must equal maxDepth exactly.
    while (d->devices.count() > 0) {
        d = d->devices[0].get();
        ++depth;
        EXPECT_STREQ(d->UDN.c_str(), fromInt(depth).c_str());
        EXPECT_STREQ(d->urlBase.c_str(), "http://h:1");
    }
    EXPECT_EQ(depth, UPnPDevice::maxDepth);
}

TEST(UPnPDeviceRead, ThreeLevelsShareTheRootUrlBase) {
    FakeGateway gw;
    gw.setDescription(
        "<root><URLBase>http://10.1.1.1:7/</"
        "URLBase><device><deviceList><device><deviceList><device><deviceList>"
        "<device><serviceList><service><controlURL>c</controlURL></service></serviceList></device>"
        "</deviceList></device></deviceList></device></deviceList></device></root>");
    auto root = loadFrom(gw);
    const UPnPDevice* third = root->devices[0]->devices[0]->devices[0].get();
    EXPECT_STREQ(third->urlBase.c_str(), "http://10.1.1.1:7/");
    EXPECT_STREQ(third->services[0]->controlURL.c_str(), "http://10.1.1.1:7/c");
}
