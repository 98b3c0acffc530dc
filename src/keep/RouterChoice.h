// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vel {

class UPnPRouter;
struct SavedRouter;

// Which of the routers a search found the user means, as the CLI, the window and the keeper
// name one: by number, name, UDN or address.
struct RouterChoice {
    enum Result {
        chosen,       // index names it
        noRouters,    // the list is empty
        noSuchNumber, // a number beyond the list
        noMatch,      // nothing matches
        ambiguous,    // `matches` routers match: the number must decide
    };
    Result result = noRouters;
    std::size_t index = 0;   // 0-based, when chosen
    std::size_t matches = 0; // when ambiguous

    explicit operator bool() const { return result == chosen; }
};

// Picks a router out of `routers`, which is in search order. `which`:
// - empty: the first;
// - a whole number: that position, counted from 1 (as `velmora-cli search` numbers them);
// - otherwise a router whose friendly name equals it in any letter case, whose UDN equals it, or
//   whose description location names it as host; failing all of these, when it is an IPv4
//   address, a router that has it among its external addresses (asked from the router, so this
//   step costs a SOAP exchange per router that has not cached its address).
RouterChoice chooseRouter(const std::vector<UPnPRouter*>& routers, const std::string& which);

// Whether `which` names a router of the saved set: its friendly name in any letter case, its
// UDN, or the host of its last description location (a number cannot: the saved set has no
// order of routers).
bool namesSavedRouter(const SavedRouter& router, const std::string& which);

// The host of "http://host:port/path" ("" when there is none).
std::string hostOfUrl(const std::string& url);

} // namespace vel
