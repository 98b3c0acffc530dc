// SPDX-License-Identifier: MIT
#pragma once

#include "keep/AddedRecord.h"
#include "keep/KeeperEvent.h"
#include "keep/KeeperPolicy.h"
#include "keep/KeptRouter.h"
#include "keep/KeptRouters.h"
#include "keep/LogEvent.h"
#include "keep/LossNotices.h"
#include "keep/SavedMappings.h"
#include "keep/SsdpNotify.h"
#include "upnp/UPnPFailure.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel {

class UPnPRouter;
class EventLoop;

// The key of a saved mapping on its router: UDN, protocol, external port and remote host (the
// keeper holds the saved entries themselves; their router fields say where).
std::string keptKey(const SavedMapping& m);

struct KeeperSettings {
    // The slow check of every mapping. Reboots announce themselves and leases are renewed on
    // their own schedule; this catches what nothing announces (a mapping deleted by another
    // program, NOTIFY messages lost) at one request per mapping every five minutes.
    std::chrono::seconds checkInterval{300};
    // A router is checked at most once in this time on NOTIFY messages, however many come.
    std::chrono::milliseconds notifySpacing{5000};
    // First retry after a router did not answer; doubles up to checkInterval.
    std::chrono::seconds retryAfter{5};
    // Limit of each exchange with a router.
    int exchangeSeconds = 5;
    // A router that is not at its saved location (nothing answers there, or another device does)
    // is first looked for where an ssdp:alive with its UDN said it is (its description fetched
    // and its UDN compared), then searched for by its UDN for this long. The search holds up the
    // keeper's one loop for that time, so a router is searched for at most once per retry of the
    // backoff and, once the retries are slower, never twice within searchSpacing.
    int searchSeconds = 2;
    std::chrono::seconds searchSpacing{60};
    // Delete what the keeper added when it stops.
    bool removeOnExit = false;
    // The record of what the keeper added (see AddedRecord); empty keeps it in memory only.
    std::string addedRecordPath;
    // Where its last event goes (see KeeperEventRecord); empty keeps it in memory only.
    std::string eventRecordPath;
    // Unix time of the events; time(nullptr) when empty.
    std::function<std::int64_t()> wallClock;
    // Told, with the text of the keeper's event, when a kept mapping is lost and cannot be made
    // again (another host holds it, the router refuses it, the router stays unreachable past the
    // first retry) and when it is back: once per mapping per change (a desktop notification).
    std::function<void(const std::string& text)> tell;
    // Called before each router's work in a turn: a watchdog pinged there covers every router
    // of a turn, however many are slow at once, not the turn as one. A router shared with the
    // companion costs a turn one connect and search at most (the companion waits for its retry
    // once it failed), so fitWatchdog's budget per router holds for the turn of both.
    std::function<void()> progress;
    // Given the mappings of this computer that one pass over a router made again (after a
    // restart, or found missing): once per pass, not per check, so a test from outside costs
    // one request per restore.
    std::function<void(const std::vector<PortMapping>& made)> restored;
};

// Holds every saved, enabled mapping in place on its router: checks each with one
// GetSpecificPortMappingEntry and re-adds what is missing, at start, when its router restarts
// (SSDP NOTIFY), before a lease runs out, when this computer's address towards the router
// changes, and at a slow periodic check. It never takes a port another host holds and never
// deletes a mapping it did not add: what it added is recorded (in a file beside the saved set when
// settings name one, so a restarted keeper still knows), and only a mapping the router holds
// exactly as recorded is ever deleted. A router that moved is found again where an ssdp:alive
// names it or by a search for its UDN, in both cases only where the description there has its
// UDN. Single-threaded; the clock is passed in so tests can
// drive it. Log lines carry no line end.
class Keeper {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Loader = std::function<bool(std::vector<SavedMapping>& mappings, std::string& error)>;
    using Log = KeepLog;
    // This computer's address towards a router at `location`; empty when none.
    using AddressProbe = std::function<std::string(const std::string& location)>;
    // A router was found by a search at another location than the saved one; the saved set
    // should say so from now on.
    using Moved = std::function<void(const std::string& udn, const std::string& location)>;

    using State = KeptState;

    // How the last round went, per mapping state (for --once and the exit code).
    struct Tally {
        int present = 0, added = 0, conflict = 0, refused = 0, noRouter = 0, unreachable = 0;
    };

    // What woke the loop, for people who measure the cost of an idle keeper.
    struct WakeUps {
        long long timer = 0, ssdp = 0, address = 0, file = 0, signal = 0;
        long long companion = 0; // the companion's handles (see Companion)
        long long checks = 0;    // GetSpecificPortMappingEntry requests sent
        long long requests = 0;  // every request sent to a router, description fetches included
        long long searches = 0;  // searches for a router that was not at its saved location
        long long total() const { return timer + ssdp + address + file + signal + companion; }
    };

    // Work that shares run()'s loop, so that one thread keeps everything: its handles are polled
    // beside the keeper's own, its deadline bounds the wait, and it hears every NOTIFY.
    class Companion {
    public:
        virtual ~Companion() = default;
        virtual std::vector<int> handles() const = 0;
        virtual TimePoint nextDue() const = 0;
        // One of its handles is readable.
        virtual void readable(TimePoint now) = 0;
        virtual void notify(const SsdpNotify& message, TimePoint now) = 0;
        virtual void runDue(TimePoint now) = 0;
        // This computer's addresses changed (IPv4 or IPv6).
        virtual void addressesChanged(TimePoint) {}
    };

    Keeper(KeeperSettings settings, Loader loader, Log log);
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    void setAddressProbe(AddressProbe probe) { probe_ = std::move(probe); }
    void setMovedHandler(Moved moved) { moved_ = std::move(moved); }

    // Reads the saved set and checks every mapping now. False when the set could not be read.
    bool start(TimePoint now);
    // Reads the saved set again; new and changed mappings are checked now. A set that does not
    // read keeps the last one.
    bool reload(TimePoint now);
    // A NOTIFY: schedules a check of a known router that restarted (a new BOOTID.UPNP.ORG, or
    // alive after byebye). Never changes where a router is or what it holds.
    void notify(const SsdpNotify& message, TimePoint now);
    // This computer's addresses changed: the local address towards each router is probed again.
    void addressesChanged(TimePoint now);
    // Runs the checks and renewals whose time has come.
    void runDue(TimePoint now);
    // When runDue has work next.
    TimePoint nextDue() const;
    // With removeOnExit, deletes every mapping the record says a keeper of this set added, while
    // its router still holds it as it was added.
    void stop();

    // The event loop: runs until `stopFd` becomes readable. Watches `savedSetPath` (inotify on
    // its folder), the NOTIFY listener when one is given and the kernel's address
    // notifications, and the companion's handles and deadline when one is given; wakes for
    // nothing else. A source that cannot be set up is logged with what the keeper misses
    // without it. `extend` may add sources of its own to the loop before it turns. False, with
    // the reason logged, when the loop failed (it cannot wait for events any more).
    bool run(int stopFd, const std::string& savedSetPath, NotifyListener* listener,
             Companion* companion = nullptr, const std::function<void(EventLoop&)>& extend = {});

    const Tally& tally() const { return tally_; }
    const WakeUps& wakeUps() const { return wakeUps_; }
    // The state of the mapping with `key`; unchecked when unknown.
    State state(const std::string& key) const;

    // How many mappings and routers it keeps.
    std::size_t size() const { return entries_.size(); }
    std::size_t routerCount() const { return routers_.size(); }
    // The routers it keeps mappings on, for whatever else is kept on them (see HeldKeeper::shareRouters):
    // one connection, one backoff and one NOTIFY verdict per router.
    KeptRouters& routers() { return routerSet_; }
    // Whether the saved set read at the last try (start or reload).
    bool savedSetRead() const { return lastLoadError_.empty(); }
    // The last notable event of this run (also when its record could not be written).
    const std::optional<KeeperEvent>& lastEvent() const { return events_.last(); }

private:
    using Router = KeptRouter;
    struct Entry;

    Router& routerFor(const SavedMapping& m);
    bool connect(Router& r, TimePoint now);
    void checkRouter(Router& r, TimePoint now, bool again = false);
    void checkEntry(Router& r, Entry& e, TimePoint now);
    bool addEntry(Router& r, Entry& e, const std::string& host, TimePoint now, const char* why);
    void renewEntry(Router& r, Entry& e, TimePoint now);
    void setState(Entry& e, State s, const std::string& detail);
    void scheduleRenewal(Entry& e, TimePoint now, int secondsLeft);
    std::string hostFor(Router& r, const Entry& e);
    void loadRecord();
    void recordAdded(const Entry& e, const std::string& host);
    void forgetAdded(const std::string& key);
    void pruneRecord();
    void changeRecord(const std::function<bool(std::vector<AddedMapping>&)>& change);
    bool addedAsHeld(const Entry& e, const std::string& client, int port, const std::string& description);
    std::string label(const Entry& e) const;
    std::string label(const Router& r) const;
    bool load(std::vector<SavedMapping>& out, bool started);
    void apply(std::vector<SavedMapping> mappings, TimePoint now);
    void recount();
    void noteAdds(const Router& r, bool rebooted);
    void routerFailed(Router& r, TimePoint now, const std::string& why, State as = State::unreachable);
    void settleNotices();

    KeeperSettings settings_;
    Loader loader_;
    Log log_;
    AddressProbe probe_;
    Moved moved_;
    KeptRouters routerSet_;                                  // every router kept on, also for others
    std::map<std::string, Router*> routers_;                 // those of them with kept mappings, by UDN
    std::map<std::string, std::unique_ptr<Entry>> entries_;  // by keptKey
    std::string lastLoadError_;
    // What a keeper of this saved set added, by keptKey; only these are ever deleted.
    std::map<std::string, AddedMapping> added_;
    std::string lastRecordError_;
    Tally tally_;
    WakeUps wakeUps_;
    KeeperEventRecord events_;
    int adds_ = 0;                      // mappings added since checkRouter began
    std::vector<PortMapping> madeHere_; // those of them for this computer
    LossNotices notices_;
    std::uint64_t notesAtTurn_ = 0; // the events noted before the current turn
};

const char* keeperStateName(Keeper::State state);

} // namespace vel
