// SPDX-License-Identifier: MIT
#include "keep/KeeperPolicy.h"

#include "keep/SavedMappings.h"

#include <algorithm>

namespace vel {

using upnpError::conflictInMappingEntry;

// Turns one check's finding into an action; an entry held differently is replaced only when
// addedByKeeper exists and returns true, otherwise it is a conflict.
CheckVerdict KeeperPolicy::judgeCheck(const CheckFinding& found, const std::string& host, int internalPort,
                                      int lease, const std::function<bool()>& addedByKeeper) {
    CheckVerdict v;
    if (!found.answered) {
        v.action = CheckAction::unreachable;
        return v;
    }
    if (!found.present) {
        // Also a router without GetSpecificPortMappingEntry: an add from this host is harmless
        // and a port held by another host is refused with 718.
        v.action = CheckAction::add;
        return v;
    }
    if (found.internalClient == host && found.internalPort == internalPort) {
        // A lease the router reports as running: renewed at half of it.
        int left = found.lease > 0 ? found.lease : lease;
        if (lease > 0 && (found.lease == 0 || found.lease > lease))
            left = lease; // the router renewed it as unlimited or longer: the keeper's rhythm
        v.action = lease > 0 && left <= lease / 2 ? CheckAction::renewNow : CheckAction::keep;
        v.secondsLeft = left;
        return v;
    }
    v.action = addedByKeeper && addedByKeeper() ? CheckAction::replaceOurs : CheckAction::conflict;
    return v;
}

// Fault 718 means another entry holds the port; any other fault is a refusal, and every other
// failure counts as unreachable.
KeptState KeeperPolicy::addFailed(const UPnPFailure& failure) {
    if (failure.kind == UPnPFailure::fault && failure.code == conflictInMappingEntry)
        return KeptState::conflict;
    if (failure.kind == UPnPFailure::fault)
        return KeptState::refused;
    return KeptState::unreachable;
}

// Waits until half the lease is left: lease 3600 with 3600 left waits 1800, with 1700 left 1
// second; no lease, no renewal.
std::optional<int> KeeperPolicy::renewalWait(int lease, int secondsLeft) {
    if (lease <= 0)
        return std::nullopt;
    // Renewed when half the lease is left, never more often than once a second.
    return std::max(1, secondsLeft - lease / 2);
}

std::chrono::seconds KeeperPolicy::nextRetry(std::chrono::seconds last, std::chrono::seconds first,
                                             std::chrono::seconds longest) {
    // From 0 the first retry, then doubling to the cap: 5, 10, 20, 40, 80, 160, 300 with the
    // default settings.
    return last.count() == 0 ? first : std::min(last * 2, longest);
}

RestartVerdict KeeperPolicy::judgeNotify(SsdpNotify::Kind kind, std::optional<std::uint32_t> bootId,
                                         std::optional<std::uint32_t> knownBootId, bool saidByebye,
                                         bool unreachable) {
    RestartVerdict v;
    if (kind == SsdpNotify::byebye)
        return v;
    if (bootId && knownBootId && *bootId != *knownBootId) {
        v.check = v.rebooted = true;
        v.why = "boot id " + std::to_string(*knownBootId) + " -> " + std::to_string(*bootId);
    } else if (saidByebye) {
        v.check = v.rebooted = true;
        v.why = "alive after byebye";
    } else if (unreachable) {
        v.check = true;
        v.why = "alive while not reachable";
    }
    if (kind != SsdpNotify::alive)
        v = RestartVerdict(); // an update only moves the boot id on
    return v;
}

bool KeeperPolicy::editNeedsCheck(const SavedMapping& before, const SavedMapping& after) {
    const PortMapping& a = before.mapping;
    const PortMapping& b = after.mapping;
    // Only these four fields make an edit that needs the router checked again.
    return a.internalPort != b.internalPort || a.internalClient != b.internalClient ||
           a.description != b.description || a.leaseDuration != b.leaseDuration;
}

BlockingLimits KeeperPolicy::fitWatchdog(BlockingLimits wanted, long long watchdogSeconds) {
    if (watchdogSeconds <= 0)
        return wanted;
    // A router's budget is a third of the watchdog, at least 4 seconds, and must hold one search
    // plus three exchanges; a watchdog of zero or less leaves the limits as wanted.
    const long long allowance = std::max<long long>(4, watchdogSeconds / 3);
    BlockingLimits fit = wanted;
    fit.exchangeSeconds = std::max(1, fit.exchangeSeconds);
    fit.searchSeconds = std::max(1, fit.searchSeconds);
    if (fit.searchSeconds + 3LL * fit.exchangeSeconds <= allowance)
        return fit;
    // The search shrinks first, then the exchanges: watchdog 30 gives 10, search 2 and exchange 5
    // need 17, so the search drops to 1 and the exchange to (10 - 1) / 3 = 3.
    fit.searchSeconds = static_cast<int>(std::max<long long>(1, allowance - 3LL * fit.exchangeSeconds));
    if (fit.searchSeconds + 3LL * fit.exchangeSeconds > allowance)
        fit.exchangeSeconds = static_cast<int>(std::max<long long>(1, (allowance - fit.searchSeconds) / 3));
    return fit;
}

} // namespace vel
