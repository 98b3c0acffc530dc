// SPDX-License-Identifier: MIT
#pragma once

#include "keep/HeldRecord.h"
#include "keep/Keeper.h"
#include "keep/KeeperEvent.h"
#include "keep/LogEvent.h"
#include "keep/LossNotices.h"
#include "keep/SsdpNotify.h"
#include "pcp/PortControl.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel {

class KeptRouters;

struct HeldKeeperSettings {
    // The record of held mappings ("<saved set>.held").
    std::string recordPath;
    // First retry after a gateway did not answer; doubles up to slowRetry.
    std::chrono::seconds retryAfter{5};
    // The longest wait between two tries, and the wait after a refusal.
    std::chrono::seconds slowRetry{300};
    // A gateway's restart makes its entries again at most once in this time, however many
    // ANNOUNCE or NOTIFY messages come.
    std::chrono::milliseconds restartSpacing{5000};
    // The PCP and NAT-PMP exchanges (retransmissions; the server's port, for tests).
    PortControl::Options portControl;
    // Where ANNOUNCE messages come (tests use another port).
    int announcePort = pcp::announcePort;
    // Listen for ANNOUNCE messages and watch the record for edits (off for a single pass).
    bool watch = true;
    // UPnP gateways: the limit of each exchange, and the search for one that is not at its
    // location (at most once per retry of the backoff, and once per searchSpacing when the
    // retries are slower). Routers shared with another keeper search and back off as it says.
    int exchangeSeconds = 5;
    int searchSeconds = 2;
    std::chrono::seconds searchSpacing{60};
    // One cheap request per PCP or NAT-PMP gateway at this pace when nothing else was asked
    // of it (NAT-PMP: its external address; PCP: an ANNOUNCE): a restart nothing announced is
    // seen by the answer's epoch within one interval, and a new external address is an event.
    std::chrono::seconds checkInterval{300};
    // Told, with the text of the keeper's event, when a kept entry is lost and cannot be made
    // again and when it is back: once per entry per change (a desktop notification).
    std::function<void(const std::string& text)> tell;
    // Called before each gateway's work in a turn (see KeeperSettings::progress).
    std::function<void()> progress;
    // Delete the kept entries from their gateways when the keeper stops (they stay in the record,
    // ended, and are made again at the next start).
    bool removeOnExit = false;
    // Unix time; time(nullptr) when empty.
    std::function<long long()> wallClock;
    // Where the keeper's last event goes (see KeeperEventRecord); empty keeps it in memory only.
    std::string eventRecordPath;
};

// Holds every entry of the held record with keep set in place: PCP and NAT-PMP mappings and
// IPv6 pinholes, which their gateways drop when their lifetime ends. Each is renewed at half its
// granted lifetime, PCP with the nonce that made it (another nonce would be another mapping), a
// UPnP pinhole by UpdatePinhole with its UniqueID. A gateway that lost its state, seen by the
// epoch of any answer, by its PCP ANNOUNCE (only from its own address) or, for UPnP, by a NOTIFY
// with a new boot id, has every kept entry made again at once: PCP maps again with the same
// nonce, a UPnP pinhole is added anew (its old UniqueID died with the gateway) and the new
// UniqueID recorded. A gateway that does not answer is tried again after 5 s, 10 s, ... up to
// slowRetry. It never deletes anything this computer did not make, and only with removeOnExit.
// An entry whose record cannot be written stays kept from memory, and says so in the log.
// Single-threaded; the clock is passed in so tests can drive it. Log lines carry no line end.
class HeldKeeper : public Keeper::Companion {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Log = KeepLog;

    enum class State { unchecked, renewed, remade, conflict, refused, noRouter, unreachable };

    // How each entry last went (for --once and the exit code).
    struct Tally {
        int renewed = 0, remade = 0, conflict = 0, refused = 0, noRouter = 0, unreachable = 0;
        int total() const { return renewed + remade + conflict + refused + noRouter + unreachable; }
    };

    HeldKeeper(HeldKeeperSettings settings, Log log);
    ~HeldKeeper() override;
    HeldKeeper(const HeldKeeper&) = delete;
    HeldKeeper& operator=(const HeldKeeper&) = delete;

    // Its UPnP gateways come from `routers` (Keeper::routers()) from now on, instead of routers of
    // its own: a router that holds kept mappings and kept pinholes is connected, searched for and
    // backed off once, and its NOTIFY is judged once, by the keeper that owns `routers` (which
    // outlives this one). Called before start().
    void shareRouters(KeptRouters& routers);

    // Reads the record and renews every kept entry now. False when the record cannot be read
    // (it is read again when it changes).
    bool start(TimePoint now);
    // Reads the record again: new kept entries are renewed now, entries no longer kept are let
    // go (left on their gateways). A record that does not read keeps the last one.
    bool reload(TimePoint now);
    // Keeper::Companion: the ANNOUNCE sockets and the record's watch, for a poll loop.
    std::vector<int> handles() const override;
    TimePoint nextDue() const override;
    void readable(TimePoint now) override;
    // A NOTIFY of a UPnP gateway that holds kept pinholes: a new boot id, or alive after byebye,
    // makes them again.
    void notify(const SsdpNotify& message, TimePoint now) override;
    void runDue(TimePoint now) override;
    // This computer's addresses changed: an entry whose internal client is no longer one of
    // them follows it to the address it now has towards the gateway, and is made again there.
    void addressesChanged(TimePoint now) override;
    // With removeOnExit, deletes every kept entry from its gateway (PCP by its nonce, a UPnP
    // pinhole by a UniqueID the gateway confirmed in this run).
    void stop();

    const Tally& tally() const { return tally_; }
    // The last notable event of this run (also when its record could not be written).
    const std::optional<KeeperEvent>& lastEvent() const { return events_.last(); }
    // The state of the entry with `key` (HeldEntry::key); unchecked when unknown.
    State state(const std::string& key) const;
    // The entry as kept now (the record may lag behind when it cannot be written).
    const HeldEntry* entry(const std::string& key) const;
    std::size_t size() const { return entries_.size(); }
    // Requests sent to gateways (each exchange once, description fetches and searches included).
    long long requests() const { return requests_; }
    // Searches for a UPnP gateway that was not at its location, by routers of its own.
    long long searches() const { return searches_; }

private:
    struct Gateway;
    struct Entry;

    long long wallNow() const;
    bool load(std::vector<HeldEntry>& out);
    void apply(std::vector<HeldEntry> entries, TimePoint now);
    Gateway& gatewayFor(const HeldEntry& e);
    void openListener(Gateway& g);
    void runGateway(Gateway& g, TimePoint now);
    void keepPortControl(Gateway& g, Entry& e, TimePoint now);
    void keepPinhole(Gateway& g, Entry& e, TimePoint now);
    bool connect(Gateway& g, TimePoint now);
    bool unreachable(const Gateway& g) const;
    TimePoint retryAt(const Gateway& g) const;
    static TimePoint renewalDue(TimePoint at, long long lifetime);
    void followRestarts(Gateway& g, TimePoint now);
    void followFailure(Gateway& g);
    void entriesUnreachable(Gateway& g, std::chrono::seconds retry, State state);
    void dropConnection(Gateway& g);
    void drop(Entry& e);
    void letGoDropped();
    void restarted(Gateway& g, TimePoint now, const std::string& why);
    void gatewayFailed(Gateway& g, TimePoint now, State state, const std::string& why);
    void gatewayAnswered(Gateway& g, TimePoint now);
    void probe(Gateway& g, TimePoint now);
    void externalSeen(Gateway& g, const IpAddress& address);
    void settleNotices();
    void kept(Entry& e, const HeldEntry& now, bool remade, TimePoint at);
    void setState(Entry& e, State s, const std::string& detail);
    void save(Entry& e);
    void drainWatch(TimePoint now);
    std::string label(const Entry& e) const;
    std::string label(const Gateway& g) const;
    std::string shortLabel(const Gateway& g) const;
    void recount();

    HeldKeeperSettings settings_;
    Log log_;
    long long requests_ = 0;
    long long searches_ = 0;
    std::unique_ptr<KeptRouters> ownRouters_;                  // until it shares another keeper's
    KeptRouters* routers_ = nullptr;                           // the UPnP routers it keeps pinholes on
    std::map<std::string, std::unique_ptr<Gateway>> gateways_; // by id
    std::map<std::string, std::unique_ptr<Entry>> entries_;    // by HeldEntry::key
    std::string lastLoadError_;
    int watch_ = -1; // inotify on the record's folder
    Tally tally_;
    KeeperEventRecord events_;
    int remade_ = 0; // entries made again in the current pass over a gateway
    LossNotices notices_;
    std::uint64_t notesAtTurn_ = 0; // the events noted before the current turn
};

const char* heldKeeperStateName(HeldKeeper::State state);

} // namespace vel
