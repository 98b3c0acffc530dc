// SPDX-License-Identifier: MIT
#pragma once

#include "keep/SsdpNotify.h"
#include "upnp/UPnPFailure.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vel {

struct SavedMapping;

// Where one kept mapping stands on its router.
enum class KeptState { unchecked, present, added, conflict, refused, noRouter, unreachable };

// What a GetSpecificPortMappingEntry for a kept mapping told.
struct CheckFinding {
    bool answered = false; // some service answered (an entry or a fault)
    bool present = false;
    std::string internalClient;
    int internalPort = 0;
    int lease = 0; // what is left of it, 0 unlimited
};

// What to do about a kept mapping after a check.
enum class CheckAction {
    keep,        // present as saved: renew at half its lease (secondsLeft says how much is left)
    renewNow,    // present as saved with half its lease or less left
    replaceOurs, // the keeper added it for an address or port that no longer applies
    conflict,    // another host holds the port: left alone
    add,         // missing
    unreachable, // the router did not answer
};

struct CheckVerdict {
    CheckAction action = CheckAction::add;
    int secondsLeft = 0; // keep: the lease left, in the keeper's rhythm
};

// A router's NOTIFY as the keeper reads it.
struct RestartVerdict {
    bool check = false;    // check the router now (it restarted, or is back)
    bool rebooted = false; // it forgot its mappings: add without asking first
    std::string why;       // for the log
};

// The limits of the steps that block the keeper's one loop: a search for a router that moved
// and each exchange with a router.
struct BlockingLimits {
    int searchSeconds = 2;
    int exchangeSeconds = 5;
    bool operator==(const BlockingLimits&) const = default;
};

// What the keeper decides, on its own: no sockets, no clock, no files. Keeper carries the
// decisions out.
class KeeperPolicy {
public:
    // A check found `found` for a mapping saved with `internalPort` and `lease`, kept for `host`.
    // `addedByKeeper` says whether the keeper's record holds what the router holds; it is asked
    // only for an entry that points elsewhere (it may read the record).
    static CheckVerdict judgeCheck(const CheckFinding& found, const std::string& host, int internalPort,
                                   int lease, const std::function<bool()>& addedByKeeper);
    // The state an AddPortMapping that failed with `failure` leaves.
    static KeptState addFailed(const UPnPFailure& failure);
    // Seconds until a lease of `lease` with `secondsLeft` is renewed (at half of it, at least
    // one second); nullopt when it needs no renewal (unlimited).
    static std::optional<int> renewalWait(int lease, int secondsLeft);
    // The wait before the next try at a gateway that did not answer after waiting `last` (0: it
    // answered until now): `first`, then twice the last, at most `longest`.
    static std::chrono::seconds nextRetry(std::chrono::seconds last, std::chrono::seconds first,
                                          std::chrono::seconds longest);
    // A NOTIFY of kind `kind` with `bootId`, from a router last seen with `knownBootId`, that
    // said byebye before (`saidByebye`) or was not reachable (`unreachable`).
    static RestartVerdict judgeNotify(SsdpNotify::Kind kind, std::optional<std::uint32_t> bootId,
                                      std::optional<std::uint32_t> knownBootId, bool saidByebye,
                                      bool unreachable);
    // An edit of the saved set that changes how the mapping is held: checked again at once.
    static bool editNeedsCheck(const SavedMapping& before, const SavedMapping& after);
    // The limits that keep one turn of the loop well within half a watchdog interval of
    // `watchdogSeconds` (0: no watchdog, `wanted` as it is). The longest turn a router that
    // stopped answering can cost is its description fetch at the saved location, a search, the
    // description of what the search found and one request: search + 3 exchanges. That is held to
    // a third of the interval, so a ping at half of it is never late; the search gives way first,
    // then the exchanges, never below one second each.
    static BlockingLimits fitWatchdog(BlockingLimits wanted, long long watchdogSeconds);
};

} // namespace vel
