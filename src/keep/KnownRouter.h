// SPDX-License-Identifier: MIT
#pragma once

#include "keep/SavedMappings.h"
#include "upnp/DeviceSearch.h"
#include "upnp/SearchOptions.h"

#include <memory>
#include <string>

namespace vel {

class UPnPRouter;

// The UDN of a router's root device, without the blanks a description may put around it.
std::string routerUdn(const UPnPRouter& router);

// A router found again from what was remembered of it.
struct FoundRouter {
    std::unique_ptr<UPnPRouter> router; // initialised; null when not found
    bool searched = false;              // it took a search (the location did not lead to it)
    std::string why;                    // why the location did not lead to it, when it did not
};

// Fetches the description at `known.location` (within `seconds`) and returns the initialised
// router when its root device has the UDN `known.udn` (any UDN when that is empty). `why` says
// otherwise why not: the location cannot be reached, holds no description, or now answers
// with another device. Never raises.
FoundRouter openKnownRouter(const SavedRouter& known, const SearchOptions& options,
                            int seconds = DeviceSearch::descriptionSeconds);

// A search of `searchSeconds` for the router whose root device has the UDN `udn`: only the
// answers to this search count, and a router counts only when the description it names has
// that UDN. The router is null when none does; `searched` is set. Raises as findRouters does
// when the search socket fails.
FoundRouter searchKnownRouter(const std::string& udn, int searchSeconds, const SearchOptions& options);

// openKnownRouter, and when that fails a search of `searchSeconds` for the device with
// `known.udn` (so a router that moved to another address or port is found again: its
// device()->location is then the new one). Costs no search when the location still answers
// with the same UDN. Raises as findRouters does when the search socket fails.
FoundRouter findKnownRouter(const SavedRouter& known, int searchSeconds, const SearchOptions& options);

} // namespace vel
