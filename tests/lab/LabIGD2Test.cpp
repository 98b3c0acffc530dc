// SPDX-License-Identifier: MIT
// The igd2 option against a real miniupnpd that serves the version 2 description, checked with
// the reference client (upnpc) and with traffic from the WAN host.
#include "Lab.h"

#include "base/Array.h"
#include "http/HttpClient.h"
#include "upnp/Trace.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace vel::lab {
namespace {

using PortMapInfo = UPnPRouter::PortMapInfo;

const char* const igd2Type = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
const char* const ip2Type = "urn:schemas-upnp-org:service:WANIPConnection:2";

// Counts the listing answers read with GetListOfPortMappings, from the router's trace lines.
std::mutex traceLock;
int listAnswers = 0;
void countListAnswers(const char* line) {
    std::lock_guard<std::mutex> guard(traceLock);
    if (std::strncmp(line, "Port maps found", 15) == 0)
        ++listAnswers;
}

// Counts the entries read by index (GetGenericPortMappingEntry).
int walkedEntries = 0;
void countWalkedEntries(const char* line) {
    std::lock_guard<std::mutex> guard(traceLock);
    if (std::strcmp(line, "Port map found") == 0)
        ++walkedEntries;
}

class LabIGD2Test : public LabTest {
protected:
    int igdVersion() const override { return 2; }

    std::unique_ptr<UPnPRouter> router(bool igd2) const {
        SearchOptions options;
        options.igd2 = igd2;
        return LabTest::router(options);
    }
};

TEST_F(LabIGD2Test, SearchFindsTheGatewayOnceAndOnlyTheOptionUsesIt) {
    Array<UPnPRouter*> found;
    findRouters(found, 2);
    std::vector<std::unique_ptr<UPnPRouter>> owned(found.begin(), found.end());
    // It also answers the version 1 search, with its version 2 description: a hint, no service.
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found[0]->connectionServices().count(), 0);
    EXPECT_TRUE(found[0]->needsIGD2());
    EXPECT_TRUE(listing(*found[0]).empty());

    SearchOptions options;
    options.igd2 = true;
    Array<UPnPRouter*> withOption;
    findRouters(withOption, 2, options);
    std::vector<std::unique_ptr<UPnPRouter>> ownedToo(withOption.begin(), withOption.end());
    ASSERT_EQ(withOption.count(), 1);
    UPnPRouter& r = *withOption[0];
    EXPECT_EQ(r.device()->deviceType, igd2Type);
    EXPECT_FALSE(r.needsIGD2());
    ASSERT_EQ(r.connectionServices().count(), 1);
    EXPECT_EQ(r.connectionServices()[0]->serviceType, ip2Type);
    EXPECT_EQ(r.getExternalIPAddress(), lab_->setting("VLAB_EXT_IP").c_str());
}

TEST_F(LabIGD2Test, ListingEqualsTheReferenceClientFieldByField) {
    auto r = router(true);
    std::vector<Lab::Mapping> ref = lab_->referenceListing();
    TraceSink previous = setTraceSink(countListAnswers);
    std::vector<PortMapInfo> ours = listing(*r);
    setTraceSink(previous);
    EXPECT_GT(listAnswers, 0) << "not listed with GetListOfPortMappings";
    EXPECT_FALSE(r->lastFailure()) << r->lastFailure().text().c_str();

    // upnpc gives the gateway's index order; ours is TCP before UDP, each by port.
    std::sort(ref.begin(), ref.end(), [](const Lab::Mapping& a, const Lab::Mapping& b) {
        return std::tie(a.protocol, a.externalPort) < std::tie(b.protocol, b.externalPort);
    });
    ASSERT_EQ(ref.size(), 3u) << "the lab's pre-made mappings are missing";
    ASSERT_EQ(ours.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        SCOPED_TRACE(ref[i].description);
        EXPECT_EQ(ours[i].protocolName().c_str(), ref[i].protocol);
        EXPECT_EQ(ours[i].externalPort, ref[i].externalPort);
        EXPECT_EQ(ours[i].internalClient.c_str(), ref[i].internalClient);
        EXPECT_EQ(ours[i].internalPort, ref[i].internalPort);
        EXPECT_EQ(ours[i].description.c_str(), ref[i].description);
        EXPECT_EQ(ours[i].remoteHost.c_str(), ref[i].remoteHost);
        EXPECT_TRUE(ours[i].enabled);
        // Leases of 0 became a week; the remainder counts down between the two listings.
        EXPECT_NEAR(ours[i].leaseDuration, ref[i].leaseDuration, 3);
        EXPECT_GT(ours[i].leaseDuration, UPnPRouter::maxV2Lease - 600);
    }
}

TEST_F(LabIGD2Test, AddedMappingForwardsUntilDeleted) {
    const std::string lanIp = lab_->setting("VLAB_LAN_IP");
    auto r = router(true);

    PortMapInfo* added = r->addPortMap("Velmora lab v2", "", 9300, lanIp.c_str(), 9301, 0, 0, true);
    ASSERT_NE(added, nullptr) << r->lastFailure().text().c_str();
    std::vector<Lab::Mapping> ref = lab_->referenceListing();
    auto it = std::find_if(ref.begin(), ref.end(),
                           [](const Lab::Mapping& m) { return m.description == "Velmora lab v2"; });
    ASSERT_NE(it, ref.end()) << "upnpc does not list the new mapping";
    EXPECT_EQ(it->protocol, "TCP");
    EXPECT_EQ(it->externalPort, 9300);
    EXPECT_EQ(it->internalClient, lanIp);
    EXPECT_EQ(it->internalPort, 9301);
    EXPECT_EQ(lab_->reachFromWan(0, 9300, 9301, 3000), "");
    EXPECT_EQ(listing(*r).size(), 4u);

    r->deletePortMap(*added);
    EXPECT_FALSE(r->lastFailure()) << r->lastFailure().text().c_str();
    EXPECT_EQ(lab_->referenceListing().size(), 3u);
    EXPECT_NE(lab_->reachFromWan(0, 9300, 9301, 500), "");
    EXPECT_EQ(listing(*r).size(), 3u);
}

// A client that sends its description as CDATA makes the gateway keep it unescaped and write it
// so into its own CDATA listing; that listing must lose no mapping.
TEST_F(LabIGD2Test, DescriptionWithMarkupLosesNoMapping) {
    const std::string lanIp = lab_->setting("VLAB_LAN_IP");
    auto r = router(true);
    ASSERT_EQ(r->connectionServices().count(), 1);
    const std::string action = "AddPortMapping";
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping xmlns:u=\"" +
        std::string(ip2Type) +
        "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>9400</NewExternalPort><NewProtocol>TCP</"
        "NewProtocol>"
        "<NewInternalPort>9400</NewInternalPort><NewInternalClient>" +
        lanIp +
        "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription><![CDATA[a<b & c]]>"
        "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping></s:Body>"
        "</s:Envelope>";
    HttpClient http;
    http.setHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    http.setHeader("SOAPAction", ("\"" + std::string(ip2Type) + "#" + action + "\"").c_str());
    Array<char> reply;
    http.post(r->connectionServices()[0]->controlURL.c_str(), body.c_str(), static_cast<int>(body.size()),
              &reply);

    TraceSink previous = setTraceSink(countWalkedEntries);
    std::vector<PortMapInfo> ours = listing(*r);
    setTraceSink(previous);
    EXPECT_FALSE(r->lastFailure()) << r->lastFailure().text().c_str();
    // Its listing document does not read in full, so the service is walked by index.
    EXPECT_EQ(walkedEntries, 4);
    ASSERT_EQ(ours.size(), 4u);
    std::vector<int> ports;
    for (const PortMapInfo& m : ours)
        ports.push_back(m.externalPort);
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<int>{2222, 8080, 9400, 27015}));
}

} // namespace
} // namespace vel::lab
