// SPDX-License-Identifier: MIT
#pragma once

#include "keep/SavedMappings.h"
#include "upnp/UPnPFailure.h"
#include "upnp/UPnPRouter.h"

namespace vel {

// How a saved mapping stands on its router, learnt with one GetSpecificPortMappingEntry: the
// one answer the command line, the window and the keeper give.
struct SavedState {
    enum Kind {
        present,  // held for the saved internal host and port
        differs,  // held for the saved host, to another internal port
        taken,    // held for another internal host
        missing,  // the gateway holds no such mapping (see holdsNoSuchEntry: 714, and 713)
        unknown,  // the gateway gave no answer that tells: see failure
        noRouter, // the router was not found
    };
    Kind kind = unknown;
    UPnPFailure failure;              // unknown: why
    UPnPRouter::PortMapInfo onRouter; // present, differs, taken: what the gateway holds

    bool held() const { return kind == present || kind == differs || kind == taken; }
    // A short fixed name for machine-readable output: "present", "missing", "noRouter", ...
    static const char* name(Kind kind);
};

// The state of `entry` on `router` (null: not found). "this computer" is the router's local
// address towards it.
SavedState savedStateOn(UPnPRouter* router, const SavedMapping& entry);

// One status for a run of many actions: the gravest failure decides. A network failure before a
// router not found before a refusal (a gateway that answered no can be asked again as it is;
// one that did not answer says nothing of the rest).
enum class Gravity { none, refused, noRouter, network };
// fault: refused; no connection service: noRouter, or network when it was no local address
// towards the router; any other failure: network.
Gravity gravityOf(const UPnPFailure& failure);
// The state's: unknown as its failure, noRouter as such, every other state none.
Gravity gravityOf(const SavedState& state);
inline Gravity graver(Gravity a, Gravity b) {
    return a < b ? b : a;
}
// A run's counts: network when a router was not reachable, else noRouter when one was not
// found, else refused when a mapping was refused or held by another host.
Gravity gravityOfCounts(int refused, int noRouter, int unreachable);

} // namespace vel
