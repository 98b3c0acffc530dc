// SPDX-License-Identifier: MIT
// How UPnPRouter lists a gateway's mappings: a version 2 service by port ranges
// (GetListOfPortMappings, read by PortListing.cpp), any other one, or a version 2 service whose
// listing cannot be read, by walking the index (GetGenericPortMappingEntry).
#include "upnp/UPnPRouter.h"

#include "http/HttpClient.h"
#include "soap/XmlNode.h"
#include "upnp/ActionOutcome.h"
#include "upnp/GatewayTypes.h"
#include "upnp/PortMapList.h"
#include "upnp/Trace.h"
#include "upnp/UPnPService.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

namespace vel {

namespace {

using namespace upnpError;
using namespace gatewayTypes;

// Lets the service's client read the CDATA form of a listing for one call.
struct CDataReading {
    explicit CDataReading(SoapClient& client) : client(client) { client.readCData = true; }
    ~CDataReading() { client.readCData = false; }
    CDataReading(const CDataReading&) = delete;
    CDataReading& operator=(const CDataReading&) = delete;
    SoapClient& client;
};

// Identity of a mapping on a gateway: remote host, external port and protocol.
std::string mappingKey(const UPnPRouter::PortMapInfo& info) {
    std::string key = std::to_string(info.externalPort);
    key += info.protocol != 0 ? "/U/" : "/T/";
    key.append(info.remoteHost.c_str());
    return key;
}

// Lists one service by index into `entries`.
void walkIndex(UPnPService* service, Array<UPnPRouter::PortMapInfo>& entries, ActionOutcome& outcome) {
    XmlNode args, result, out;
    // A gateway that never faults would keep the loop going for ever: stop at a fixed
    // index, or once the service keeps repeating entries it has already given.
    std::unordered_set<std::string> fromThisService;
    int repeats = 0;
    for (int index = 0; index < UPnPRouter::maxPortMapIndex && repeats < UPnPRouter::maxRepeatedEntries;
         ++index) {
        try {
            args.get("NewPortMappingIndex").value = fromInt(index);
            service->invoke(result, "GetGenericPortMappingEntry", args, out);
            trace("Port map found");
            UPnPRouter::PortMapInfo info;
            UPnPRouter::readPortMapInfo(info, out, true); // the next exchange rewrites `out`
            repeats = fromThisService.insert(mappingKey(info)).second ? 0 : repeats + 1;
            appendGrowing(entries, std::move(info));
            outcome.succeeded();
        } catch (Exception&) {
            // A fault is how a service says the list has ended (or is empty).
            if (service->client.lastFaultReceived)
                outcome.succeeded();
            else
                outcome.failed(service->client);
            break;
        }
    }
}

// Lists a WANIPConnection:2 service with GetListOfPortMappings into `entries`: TCP, then UDP,
// each by ascending port. False when the gateway refused the action or answered with no
// readable listing; the caller then walks the index.
bool listRanges(UPnPService* service, Array<UPnPRouter::PortMapInfo>& entries, ActionOutcome& outcome) {
    constexpr int lastPort = 65535;
    XmlNode args, result, out;
    for (int protocol = 0; protocol < 2; ++protocol) {
        int first = entries.count();
        int start = 1;
        for (int request = 0; request < UPnPRouter::maxListRequests && start <= lastPort; ++request) {
            args.get("NewStartPort").value = fromInt(start);
            args.get("NewEndPort").value = fromInt(lastPort);
            args.get("NewProtocol").value = protocolText(protocol);
            args.get("NewManage").value = "1";
            // 0 asks for every mapping of the range; the gateway may give fewer per answer.
            args.get("NewNumberOfPorts").value = "0";
            try {
                CDataReading cdata(service->client);
                service->invoke(result, "GetListOfPortMappings", args, out);
            } catch (HttpClient::BadResponseException&) {
                int code = service->client.lastFaultCode;
                // Faults of GetListOfPortMappings that mean the range holds no mapping.
                if (code != noSuchEntryInArray && code != portMappingNotFound)
                    return false;
                outcome.succeeded();
                break; // nothing (more) in the range
            } catch (SoapClient::ParsingException&) {
                return false;
            } catch (Exception&) {
                // No answer at all: an index walk would get none either. Like that walk, the
                // listing ends here with what came so far.
                outcome.failed(service->client);
                return true;
            }
            int before = entries.count();
            // Elements inside the listing's argument: a CDATA section ended early by its text.
            const XmlNode& listing = out.find("NewPortListing");
            if (listing.hasChildren() || !UPnPRouter::readPortListing(listing.value.c_str(), entries))
                return false;
            outcome.succeeded();
            int highest = 0;
            for (int i = before; i < entries.count(); ++i)
                highest = std::max(highest, entries[i].externalPort);
            trace("Port maps found: %d", entries.count() - before);
            // An answer that does not move on would make the walk go round in circles.
            if (entries.count() == before || highest < start)
                break;
            start = highest + 1;
        }
        // Gateways need not sort their answers, and a user can follow the port order.
        std::stable_sort(entries.begin() + first, entries.end(),
                         [](const UPnPRouter::PortMapInfo& a, const UPnPRouter::PortMapInfo& b) {
                             return a.externalPort < b.externalPort;
                         });
    }
    return true;
}

} // namespace

void UPnPRouter::getPortMaps(Array<PortMapInfo>& list) {
    list.clear();
    std::unordered_set<std::string> listed;
    ActionOutcome outcome;
    Array<PortMapInfo> entries;
    listingMethod_.clear();
    for (UPnPService* service : connectionServices_) {
        entries.clear();
        const char* method = "GetListOfPortMappings";
        if (!isV2(*service) || !listRanges(service, entries, outcome)) {
            entries.clear();
            walkIndex(service, entries, outcome);
            method = "GetGenericPortMappingEntry";
        }
        if (listingMethod_.empty())
            listingMethod_ = method;
        for (const PortMapInfo& info : entries) {
            if (listed.insert(mappingKey(info)).second)
                appendGrowing(list, info);
        }
    }
    lastFailure_ = outcome.result();
}

} // namespace vel
