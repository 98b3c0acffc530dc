// SPDX-License-Identifier: MIT
#pragma once

#include "keep/SavedMappings.h"
#include "upnp/UPnPFailure.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vel {

class UPnPRouter;

// How the saved mappings of one router stand against what that router listed.
struct SavedListing {
    // For each listed mapping, in listing order: the position in `saved` of the entry it is,
    // or -1 when it is not a saved one.
    std::vector<int> savedAt;
    // Positions in `saved` of the entries to keep (enabled ones) that the listing lacks: what a
    // re-add restores.
    std::vector<std::size_t> missing;
    // Positions in `saved` of entries whose port the listing shows held for another host.
    std::vector<std::size_t> heldByOther;
};

// `saved`: the entries of the listed router (SavedMappings::ofRouter). `localAddress`: this
// computer's address towards the router, which "this computer" stands for; when it is unknown
// (empty), any internal host counts as this computer's.
SavedListing compareWithListing(const std::vector<SavedMapping>& saved,
                                const std::vector<PortMapping>& listed, const std::string& localAddress);

// The router as the saved set names it.
SavedRouter savedRouterOf(const UPnPRouter& router);

// The entry that keeps a mapping `router` lists. A mapping for `localAddress` is saved for
// "this computer", so that it follows the computer to its next address.
SavedMapping savedEntryFor(const SavedRouter& router, const PortMapping& listed,
                           const std::string& localAddress);

// Notes in the record beside the saved set at `savedSetPath` (AddedRecord) that this program
// added `entry` on its router for `host`: a keeper may then remove that mapping once this
// computer's address has moved on, as it does with its own adds, instead of taking it for another
// host's. False with `error` when the record could not be written; the mapping and the saved entry
// stay as they are.
bool recordAdded(const std::string& savedSetPath, const SavedMapping& entry, const std::string& host,
                 std::string& error, int leaseAsked = -1, int leaseGranted = -1);

// How one re-add ended.
struct Restored {
    SavedMapping entry;
    std::string host; // the internal host it was sent for
    UPnPFailure failure;
};

// Adds every entry to `router` with AddPortMapping, in order. A port another host holds is the
// gateway's to refuse (718): nothing is ever deleted to make room. "this computer" is the
// router's local address; without one the entry fails as noService with noLocalAddress.
std::vector<Restored> restore(UPnPRouter& router, const std::vector<SavedMapping>& entries);

} // namespace vel
