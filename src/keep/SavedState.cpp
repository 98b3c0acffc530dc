// SPDX-License-Identifier: MIT
#include "keep/SavedState.h"

#include "base/StdString.h"

namespace vel {

const char* SavedState::name(Kind kind) {
    switch (kind) {
    case present:
        return "present";
    case differs:
        return "differs";
    case taken:
        return "taken";
    case missing:
        return "missing";
    case unknown:
        return "unknown";
    case noRouter:
        return "noRouter";
    }
    // Reached only for a value outside the enumeration, which gets the same name as unknown.
    return "unknown";
}

SavedState savedStateOn(UPnPRouter* router, const SavedMapping& entry) {
    SavedState state;
    if (!router) {
        state.kind = SavedState::noRouter;
        return state;
    }
    UPnPRouter::PortMapInfo held;
    // One GetSpecificPortMappingEntry decides everything. A failure that holdsNoSuchEntry accepts
    // is an answer (missing), and any other failure leaves the state unknown.
    if (!router->getSpecificPortMapEntry(entry.mapping.toInfo(), held, &state.failure)) {
        state.kind = holdsNoSuchEntry(state.failure) ? SavedState::missing : SavedState::unknown;
        if (state.kind == SavedState::missing)
            state.failure = UPnPFailure();
        return state;
    }
    state.onRouter = held;
    // An empty internal client is compared against the router's local address as it is now, not as
    // it was when saved.
    const std::string ours = entry.thisComputer() ? str(router->getLocalIP()) : entry.mapping.internalClient;
    // The host is checked before the port, so a mapping held for another host on the same internal
    // port counts as taken, not present.
    if (str(held.internalClient) != ours)
        state.kind = SavedState::taken;
    else if (held.internalPort != entry.mapping.internalPort)
        state.kind = SavedState::differs;
    else
        state.kind = SavedState::present;
    return state;
}

Gravity gravityOf(const UPnPFailure& failure) {
    switch (failure.kind) {
    case UPnPFailure::none:
        return Gravity::none;
    case UPnPFailure::fault:
    case UPnPFailure::stillListed:
        return Gravity::refused;
    case UPnPFailure::noService:
        // A missing connection service counts as network when no local address towards the router
        // was found.
        return failure.noLocalAddress ? Gravity::network : Gravity::noRouter;
    default:
        return Gravity::network;
    }
}

Gravity gravityOfCounts(int refused, int noRouter, int unreachable) {
    // The first nonzero count decides: with counts (2, 1, 0), noRouter wins over the two refusals.
    if (unreachable > 0)
        return Gravity::network;
    if (noRouter > 0)
        return Gravity::noRouter;
    return refused > 0 ? Gravity::refused : Gravity::none;
}

Gravity gravityOf(const SavedState& state) {
    if (state.kind == SavedState::noRouter)
        return Gravity::noRouter;
    if (state.kind != SavedState::unknown)
        return Gravity::none;
    // Not learnt, for no reason given: still not learnt.
    return state.failure ? gravityOf(state.failure) : Gravity::network;
}

} // namespace vel
