// SPDX-License-Identifier: MIT
#pragma once

#include "keep/SavedMappings.h"
#include "upnp/UPnPFailure.h"
#include "upnp/UPnPRouter.h"

#include <functional>
#include <string>
#include <vector>

namespace vel {

// Whether the saved set reads, and would read back and could be written after `edit`, without
// writing it: what a command checks before it changes a gateway in the set's name.
SavedMappingsProblem checkSavedEdit(const SavedMappings& set,
                                    const std::function<void(std::vector<SavedMapping>&)>& edit);

// Adding a mapping the user wants kept, the same way from the window and the command line:
// a kept add is the add and its saved entry, so neither may stand without the other.
//  1. check(), before the gateway is touched: under the saved set's lock, the set must read,
//     the set with the new entry must read back, and a file of that size must be writable in
//     its folder. A problem there means: do not add.
//  2. The caller adds the mapping on the gateway.
//  3. save(): puts the entry in the set, then notes the add for a keeper (AddedRecord).
//     When the set cannot be written after all (the folder turned read-only, the disk filled
//     meanwhile), the caller withdraws the add.
// The lock is not held across the gateway's answer: a gateway that stalls for its full timeout
// would stall every other writer of the set with it, the keeper included.
class KeptAdd {
public:
    explicit KeptAdd(SavedMappings set) : set_(std::move(set)) {}
    const SavedMappings& set() const { return set_; }

    // Step 1. Nothing is written to the set.
    SavedMappingsProblem check(const SavedMapping& entry) const;

    // Step 3. `host` is the internal host the mapping was added for (what "this computer" stood
    // for). problem set: the entry is not saved. recordError set: it is saved, but a keeper does
    // not know that this program added it (it then leaves it in place when the address changes).
    struct Saved {
        SavedMappingsProblem problem;
        std::string recordError;
    };
    // `leaseAsked` and `leaseGranted` (seconds, -1 unknown) go into the record of the add.
    Saved save(const SavedMapping& entry, const std::string& host, int leaseAsked = -1,
               int leaseGranted = -1) const;

    // All three steps on a UPnP router: check, router.addPortMap(wanted), save, and the add
    // deleted again when the save fails.
    struct Outcome {
        // The set could not be read or written: nothing stays added on the gateway.
        SavedMappingsProblem problem;
        // The router's record of the add (see UPnPRouter::addPortMap); null when nothing was
        // added or the add was withdrawn.
        const UPnPRouter::PortMapInfo* added = nullptr;
        // The gateway's refusal when it refused (problem and added both unset); with leftAdded,
        // why the delete failed.
        UPnPFailure failure;
        // The gateway accepted the add, the save failed, and the add was deleted again.
        bool withdrawn = false;
        // The same, but the delete failed too: the mapping stands unkept on the gateway.
        bool leftAdded = false;
        std::string recordError; // as in Saved
    };
    Outcome add(UPnPRouter& router, const UPnPRouter::PortMapInfo& wanted, const SavedMapping& entry) const;

private:
    SavedMappings set_;
};

} // namespace vel
