// SPDX-License-Identifier: MIT
#pragma once

#include "check/Finding.h"
#include "check/LocalNetwork.h"
#include "check/LocalSockets.h"
#include "check/NeighbourTable.h"
#include "upnp/UPnPRouter.h"

#include <string>
#include <vector>

namespace vel {

// What this computer knows of its own network, read from the kernel at one moment; cheap
// enough to read for every listing. A part that could not be read yields no findings.
struct LocalView {
    LocalNetwork network;
    LocalSockets sockets;
    NeighbourTable neighbours;
    bool networkRead = false;
    bool socketsRead = false;
    bool neighboursRead = false;

    static LocalView read();
};

// The checks that tell a user why the internet may not reach a mapping. Every check reports
// what it noticed as findings; none of them changes or hides what the gateway reported.
class Reachability {
public:
    // A lease with this many seconds or fewer left is about to end.
    static constexpr int leaseEndingSeconds = 600;

    // Findings about the external addresses a router reported (joined by ",", as
    // UPnPRouter::getExternalIPAddress gives them).
    static std::vector<Finding> routerFindings(const std::string& externalAddresses);
    // Whether one of the external addresses a router reported (joined by ",") is an address at
    // all: not empty and not 0.0.0.0. A gateway without one has no external address to give.
    static bool hasExternalAddress(const std::string& externalAddresses);
    // The finding about a GetStatusInfo answer; none for Connected.
    static std::vector<Finding> statusFindings(const UPnPRouter::StatusInfo& status);

    // The router's findings: its external address (one request unless cached) and, with
    // `askStatus`, its connection status (one more request), which `status` (when given) then
    // holds, empty when the gateway did not answer. A question the gateway did not answer gives
    // no finding.
    static std::vector<Finding> checkRouter(UPnPRouter& router, bool askStatus,
                                            std::string* status = nullptr);
    // Whether the router answered an action that ended with `failure`: it did it, or refused
    // it with a UPnP fault.
    static bool answered(const UPnPFailure& failure);
    // checkRouter with the status after an action the router answered (a gateway without a
    // public address refuses every add: this says why); nothing after one it did not answer,
    // which would only be waited on twice more.
    static std::vector<Finding> checkAnsweredRouter(UPnPRouter& router, const UPnPFailure& failure);

    // Findings about one listed mapping, from the mapping itself and from `view`. `localIP` is
    // this computer's address towards the router (empty when unknown); the checks of other
    // internal hosts need it, and say nothing when it is a loopback address.
    static std::vector<Finding> mappingFindings(const UPnPRouter::PortMapInfo& mapping,
                                                const std::string& localIP, const LocalView& view);

    // After an add that the gateway accepted: asks it for the entry (GetSpecificPortMappingEntry)
    // and compares it with what was asked. When the gateway does not answer the question, there
    // is no finding and `verified` (when given) is false.
    static std::vector<Finding> checkAdded(UPnPRouter& router, const UPnPRouter::PortMapInfo& asked,
                                           bool* verified = nullptr);

    // One sentence on what the checks cannot know, for output that lists findings.
    static const char* scopeNote();
};

} // namespace vel
