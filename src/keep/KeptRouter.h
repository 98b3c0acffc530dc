// SPDX-License-Identifier: MIT
#pragma once

#include "keep/KeeperPolicy.h"
#include "keep/LogEvent.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vel {

class UPnPRouter;
struct SavedMapping;

// One router the keeper keeps mappings on: where it is (its saved location, or where a search
// found it), the connection to it, what its NOTIFY messages said, and when it is checked next.
// It connects (fetching the description at its location, searching for its UDN when that
// location no longer leads to it) and backs off when it does not answer: 5 s, 10 s, ... up to
// the check interval, logged once until it answers again.
class KeptRouter {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    struct Settings {
        int exchangeSeconds = 5;
        int searchSeconds = 2;
        std::chrono::seconds searchSpacing{60};
        std::chrono::seconds retryAfter{5};
        std::chrono::seconds checkInterval{300};
    };
    // What the router tells the keeper: log lines, a new location, and the requests it sends.
    struct Hooks {
        KeepLog log;
        std::function<void(const std::string& udn, const std::string& location)> moved;
        // A notable event for the keeper's record (lost, back).
        std::function<void(const std::string& text)> event;
        long long* requests = nullptr;
        long long* searches = nullptr;
    };

    KeptRouter(std::string udn, const Settings& settings, Hooks hooks);
    ~KeptRouter();
    KeptRouter(const KeptRouter&) = delete;
    KeptRouter& operator=(const KeptRouter&) = delete;

    // Takes the saved entry's router fields: only an edit of the saved location moves the router
    // (while the location a search found is not yet written back, the set names the old one).
    void follow(const SavedMapping& m);

    // Connects when not connected. False when it cannot: `failed` then says whether nothing
    // answers (unreachable) or another device does (noRouter), and `why`.
    bool connect(TimePoint now, KeptState& failed, std::string& why);
    // It did not answer: logged once, retried later and later. Drops the connection.
    // `as` says whether nothing answered (unreachable) or another device did (noRouter).
    void failed(TimePoint now, const std::string& why, KeptState as = KeptState::unreachable);
    // It answered a whole check: logged when it was not reachable before; next check in an
    // interval.
    void answered(TimePoint now);
    // It answered a request that is no check of its mappings (a pinhole's renewal): logged when
    // it was not reachable before; the next check stays as it was.
    void reached();
    // A NOTIFY from it; true when the verdict asks for a check (scheduled, at most once per
    // `spacing`).
    bool notified(const SsdpNotify& message, TimePoint now, std::chrono::milliseconds spacing);

    std::string label() const;
    // Its name alone (the UDN when it has none), for a status bar.
    std::string shortLabel() const;

    const std::string udn;
    std::string location;      // where it is: the saved location, or where a search found it
    std::string savedLocation; // what the saved set said last
    std::string friendlyName;
    std::unique_ptr<UPnPRouter> router;
    std::string localAddress;    // this computer's address towards it, last seen
    bool noLocalAddress = false; // the last check found none
    std::optional<std::uint32_t> bootId;
    bool saidByebye = false;
    bool rebooted = false; // the next check adds without asking first
    // The restarts its NOTIFY messages told of: whoever keeps something else on it compares.
    std::uint64_t restarts = 0;
    bool unreachable = false;                    // reported once until it answers again
    KeptState failedAs = KeptState::unreachable; // how, while unreachable
    TimePoint nextCheck = TimePoint::max();
    TimePoint lastNotifyCheck = TimePoint::min(); // the last check a NOTIFY asked for
    TimePoint lastSearch = TimePoint::min();
    std::chrono::seconds retry{0};
    // The location an ssdp:alive with its UDN named last, when not where it is: tried (its
    // description fetched and its UDN compared) before a search when the location fails.
    std::string announcedLocation;

private:
    std::unique_ptr<UPnPRouter> search(TimePoint now, std::string& why);
    std::unique_ptr<UPnPRouter> followAnnounced(std::string& why);
    void moveTo(const std::string& at);
    // The least time between two searches: the backoff's current wait, at most searchSpacing.
    Clock::duration searchWait() const;
    void count(long long* counter) {
        if (counter)
            ++*counter;
    }

    const Settings& settings_;
    Hooks hooks_;
};

} // namespace vel
