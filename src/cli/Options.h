// SPDX-License-Identifier: MIT
#pragma once

#include "keep/SavedMappings.h"
#include "upnp/SearchOptions.h"

#include <optional>
#include <string>
#include <vector>

namespace vel::cli {

// The parsed command line.
struct Options {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> router;
    std::optional<std::string> url;
    int searchSeconds = 2;
    bool igd2 = false;
    bool json = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> host;
    std::optional<std::string> description;
    std::optional<int> lease;
    std::optional<std::string> remoteHost;
    bool disabled = false;
    bool keep = false;                   // add: save the mapping too
    bool keepOnRouter = false;           // forget: leave the mapping on the router
    std::optional<std::string> savedSet; // a saved set other than the default one
    bool once = false;                   // keep: apply once and exit
    std::optional<int> checkInterval;    // keep: seconds between two checks
    bool removeOnExit = false;           // keep: delete what it added when it stops
    std::optional<std::string> gateway;  // a PCP or NAT-PMP gateway's address: no search
    bool preferFailure = false;          // add over PCP: ask for exactly the port
    bool anyPort = false;                // add over PCP or NAT-PMP: take another port when offered
    std::optional<std::string> address;  // pinhole add: the internal IPv6 address
    std::optional<std::string> from;     // check, probe: the probe server's URL
    std::vector<std::string> stun;       // check: STUN servers, HOST[:PORT]
    std::optional<std::string> secretFile;   // the probe server's shared secret
    std::vector<std::string> listen;         // probe-server: ADDRESS:PORT to listen on
    std::vector<std::string> trustedProxies; // probe-server: proxies whose X-Forwarded-For counts
    bool full = false;                   // report: no placeholders for addresses, serial, MAC

    // The saved set --saved-set names, or the default one.
    SavedMappings savedMappings() const { return savedSet ? SavedMappings(*savedSet) : SavedMappings(); }
    // What the search and the routers it makes take from the command line.
    SearchOptions searchOptions() const {
        SearchOptions s;
        s.igd2 = igd2;
        return s;
    }
};

} // namespace vel::cli
