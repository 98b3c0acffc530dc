// SPDX-License-Identifier: MIT
#include "keep/Keeper.h"

#include "base/Exceptions.h"
#include "base/StdString.h"
#include "keep/EventLoop.h"
#include "keep/RouterChoice.h"
#include "net/IpAddress.h"
#include "net/RouteTable.h"
#include "net/Socket.h"
#include "upnp/UPnPRouter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace vel {

namespace {

// Words of the keeper's events and of the reasons its lines give; the lines themselves are
// LogEvents, each with its priority.
const char* const texts[] = {
    "held by another host",                                    // 0
    "keeping the last set read",                               // 1
    "saved set read",                                          // 2
    "cannot read the saved set",                               // 3
    "this computer's address towards the router is not known", // 4
    "retrying at the next check",                              // 5
    "router not reachable",                                    // 6
};

using std::chrono::seconds;

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* protocolName(int protocol) {
    return protocol != 0 ? "UDP" : "TCP";
}

// What a router says it holds for one remote host, external port and protocol.
struct Found : CheckFinding {
    std::string description;
    UPnPFailure failure; // when nothing is present: why
};

UPnPRouter::PortMapInfo keyOf(const PortMapping& m) {
    UPnPRouter::PortMapInfo key;
    key.remoteHost = m.remoteHost.c_str();
    key.externalPort = m.externalPort;
    key.protocol = m.protocol;
    return key;
}

Found getSpecificEntry(UPnPRouter& router, const PortMapping& m) {
    UPnPRouter::PortMapInfo entry;
    Found found;
    found.present = router.getSpecificPortMapEntry(keyOf(m), entry, &found.failure);
    // A fault is an answer: the gateway is there, it just holds no such entry.
    found.answered = found.present || found.failure.kind == UPnPFailure::fault;
    if (found.present) {
        found.internalClient = str(entry.internalClient);
        found.internalPort = entry.internalPort;
        found.lease = entry.leaseDuration;
        found.description = str(entry.description);
    }
    return found;
}

// A handle the keeper's loop owns.
class Handle {
public:
    explicit Handle(int fd = -1) : fd_(fd) {}
    ~Handle() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The saved set's folder under inotify (a save renames a new file over the set); -1 with
// `error` when it cannot be watched.
int watchFolder(const std::string& folder, std::string& error) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        error = std::string("inotify: ") + std::strerror(errno);
        return -1;
    }
    if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
        error = folder + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The kernel's notifications of address changes (IPv4 for mappings, IPv6 for pinholes); -1 with `error` when
// they cannot be had.
int watchAddresses(std::string& error) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        error = std::string("netlink: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = std::string("netlink: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// This computer's IPv4 address towards the host of a description location (an http:// URL with
// an IPv4 address or a name), as the routing table picks it; empty when there is none. Port
// mappings name an IPv4 internal client, so an IPv6 router location gives none.
std::string localAddressTowardsLocation(const std::string& location) {
    if (location.rfind("http://", 0) != 0)
        return {};
    const std::string host = hostOfUrl(location);
    if (host.empty())
        return {};
    std::optional<IpAddress> peer = IpAddress::parse(host);
    if (!peer) {
        try {
            peer = IpAddress::fromV4(resolveHost(host.c_str()));
        } catch (const UnknownHostException&) {
            return {};
        }
    }
    if (!peer->isV4())
        return {};
    std::optional<IpAddress> local = localAddressTowards(*peer);
    return local ? local->text() : std::string();
}

} // namespace

std::string keptKey(const SavedMapping& m) {
    return mappingKey(m.router.udn, m.mapping.protocol, m.mapping.externalPort, m.mapping.remoteHost);
}

const char* keeperStateName(Keeper::State state) {
    switch (state) {
    case Keeper::State::unchecked:
        return "unchecked";
    case Keeper::State::present:
        return "present";
    case Keeper::State::added:
        return "added";
    case Keeper::State::conflict:
        return "conflict";
    case Keeper::State::refused:
        return "refused";
    case Keeper::State::noRouter:
        return "noRouter";
    case Keeper::State::unreachable:
        return "unreachable";
    }
    return "unknown";
}

struct Keeper::Entry {
    SavedMapping m;
    State state = State::unchecked;
    std::string lastDetail;     // what was last logged for the state
    bool renewalLogged = false; // renewals are logged once per state, not once per lease
    TimePoint renewAt = TimePoint::max();
    bool dropped = false; // no longer in the saved set

    const PortMapping& p() const { return m.mapping; }
    const std::string& udn() const { return m.router.udn; }
};

namespace {

KeptRouter::Settings routerSettingsOf(const KeeperSettings& s) {
    KeptRouter::Settings r;
    r.exchangeSeconds = s.exchangeSeconds;
    r.searchSeconds = s.searchSeconds;
    r.searchSpacing = s.searchSpacing;
    r.retryAfter = s.retryAfter;
    r.checkInterval = s.checkInterval;
    return r;
}

} // namespace

Keeper::Keeper(KeeperSettings settings, Loader loader, Log log)
    : settings_(std::move(settings)), loader_(std::move(loader)), log_(std::move(log)),
      probe_(localAddressTowardsLocation),
      routerSet_(routerSettingsOf(settings_),
                 KeptRouter::Hooks{log_,
                                   [this](const std::string& udn, const std::string& location) {
                                       if (moved_)
                                           moved_(udn, location);
                                   },
                                   [this](const std::string& text) { events_.note(text); },
                                   &wakeUps_.requests, &wakeUps_.searches}),
      events_(settings_.eventRecordPath, log_, settings_.wallClock), notices_(settings_.tell) {}

Keeper::~Keeper() = default;

std::string Keeper::label(const Entry& e) const {
    const PortMapping& m = e.p();
    std::string text = std::string(protocolName(m.protocol)) + " " + std::to_string(m.externalPort);
    if (!m.remoteHost.empty())
        text += " from " + m.remoteHost;
    text += " -> " + (m.internalClient.empty() ? std::string("this computer") : m.internalClient) + ":" +
            std::to_string(m.internalPort);
    auto r = routers_.find(e.udn());
    if (r != routers_.end())
        text += " on " + label(*r->second);
    return text;
}

std::string Keeper::label(const Router& r) const {
    return r.label();
}

bool Keeper::load(std::vector<SavedMapping>& out, bool started) {
    std::string error;
    if (loader_(out, error)) {
        if (!lastLoadError_.empty() && started)
            events_.note(std::string(texts[2]) + " again, keeping " + counted(out.size(), "mapping", "mappings"));
        lastLoadError_.clear();
        return true;
    }
    if (error != lastLoadError_) {
        log_(started ? logLine<LogEvent::savedSetUnreadableKeepingLast>(error)
                     : logLine<LogEvent::savedSetUnreadable>(error));
        events_.note(std::string(texts[3]) + (started ? std::string(", ") + texts[1] : ""));
    }
    lastLoadError_ = error;
    return false;
}

Keeper::Router& Keeper::routerFor(const SavedMapping& m) {
    auto& slot = routers_[m.router.udn];
    if (!slot)
        slot = &routerSet_.use(m.router.udn, this);
    slot->follow(m);
    return *slot;
}

void Keeper::apply(std::vector<SavedMapping> mappings, TimePoint now) {
    for (auto& [key, e] : entries_)
        e->dropped = true;
    for (SavedMapping& m : mappings) {
        if (!m.mapping.enabled || m.router.udn.empty())
            continue;
        std::string key = keptKey(m);
        auto& slot = entries_[key];
        Router& r = routerFor(m);
        // What the saved set carries beside the mapping is not the keeper's business.
        m.unknown = nlohmann::ordered_json::object();
        m.routerUnknown = nlohmann::ordered_json::object();
        if (!slot) {
            slot = std::make_unique<Entry>();
            slot->m = std::move(m);
            r.nextCheck = now;
            continue;
        }
        slot->dropped = false;
        bool changed = KeeperPolicy::editNeedsCheck(slot->m, m);
        slot->m = std::move(m);
        if (changed) {
            slot->state = State::unchecked;
            r.nextCheck = now;
        }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second->dropped) {
            // Whoever removed it from the set decides about the router; the keeper only lets go.
            log_(logLine<LogEvent::noLongerKept>(label(*it->second)));
            notices_.forget(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    // A router no entry names goes, with its connection and timers.
    for (auto it = routers_.begin(); it != routers_.end();) {
        bool used = std::any_of(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return e.second->udn() == it->first; });
        if (!used)
            routerSet_.letGo(it->first, this);
        it = used ? std::next(it) : routers_.erase(it);
    }
    pruneRecord();
    recount();
}

bool Keeper::start(TimePoint now) {
    std::vector<SavedMapping> mappings;
    if (!load(mappings, false))
        return false;
    loadRecord();
    apply(std::move(mappings), now);
    log_(logLine<LogEvent::savedSetRead>(std::to_string(entries_.size()), std::to_string(routers_.size())));
    events_.note("started, keeping " + counted(entries_.size(), "mapping", "mappings") + " on " +
                 counted(routers_.size(), "router", "routers"));
    runDue(now);
    return true;
}

bool Keeper::reload(TimePoint now) {
    std::vector<SavedMapping> mappings;
    if (!load(mappings, !entries_.empty() || !routers_.empty()))
        return false;
    apply(std::move(mappings), now);
    log_(logLine<LogEvent::savedSetRead>(std::to_string(entries_.size()), std::to_string(routers_.size())));
    return true;
}

void Keeper::notify(const SsdpNotify& message, TimePoint now) {
    // Judged once, for the kept pinholes on the router too.
    routerSet_.notify(message, now, settings_.notifySpacing);
}

void Keeper::addressesChanged(TimePoint now) {
    for (auto& [udn, r] : routers_) {
        if (r->location.empty())
            continue;
        std::string address = probe_(r->location);
        // A router not probed yet has no address to change; one that was checked while this
        // computer had none towards it is checked again as soon as it has one.
        if (address != r->localAddress && (!r->localAddress.empty() || r->noLocalAddress)) {
            log_(logLine<LogEvent::addressChanged>(
                label(*r), r->localAddress.empty() ? std::string("none") : r->localAddress,
                address.empty() ? std::string("none") : address));
            r->nextCheck = now;
        }
    }
}

Keeper::TimePoint Keeper::nextDue() const {
    TimePoint next = TimePoint::max();
    for (const auto& [udn, r] : routers_)
        next = std::min(next, r->nextCheck);
    for (const auto& [key, e] : entries_)
        next = std::min(next, e->renewAt);
    return next;
}

void Keeper::runDue(TimePoint now) {
    notesAtTurn_ = events_.notes();
    for (auto& [udn, r] : routers_) {
        if (settings_.progress)
            settings_.progress();
        if (r->nextCheck <= now) {
            checkRouter(*r, now);
            continue;
        }
        for (auto& [key, e] : entries_)
            if (e->udn() == udn && e->renewAt <= now)
                renewEntry(*r, *e, now);
    }
    recount();
    settleNotices();
}

void Keeper::settleNotices() {
    notices_.settle(events_, notesAtTurn_, "kept mapping", "kept mappings");
}

void Keeper::routerFailed(Router& r, TimePoint now, const std::string& why, State as) {
    r.failed(now, why, as);
    // Lost once it stays unreachable past the first retry: a restart's short gap tells nobody.
    if (r.retry <= settings_.retryAfter)
        return;
    for (auto& [key, e] : entries_)
        if (e->udn() == r.udn)
            notices_.lost(key);
    if (notices_.changed())
        events_.note(std::string(texts[6]) + ": " + r.shortLabel());
}

bool Keeper::connect(Router& r, TimePoint now) {
    State failed = State::unreachable;
    std::string why;
    if (r.connect(now, failed, why))
        return true;
    for (auto& [key, e] : entries_)
        if (e->udn() == r.udn)
            setState(*e, failed, why);
    routerFailed(r, now, why, failed);
    return false;
}

void Keeper::checkRouter(Router& r, TimePoint now, bool again) {
    r.nextCheck = TimePoint::max();
    const bool known = r.router != nullptr;
    if (!connect(r, now))
        return;
    r.localAddress = probe_(r.location);
    r.noLocalAddress = r.localAddress.empty();
    bool lost = false, refused = false;
    bool rebooted = std::exchange(r.rebooted, false);
    adds_ = 0;
    madeHere_.clear();
    for (auto& [key, e] : entries_) {
        if (e->udn() != r.udn)
            continue;
        // After a restart one AddPortMapping per mapping: an add from this host that the router
        // still held only renews it, and a port another host took meanwhile is refused with 718.
        std::string host = rebooted ? hostFor(r, *e) : std::string();
        if (!host.empty())
            addEntry(r, *e, host, now, "router restarted");
        else
            checkEntry(r, *e, now);
        if (e->state == State::unreachable) {
            lost = true;
            refused = r.router->lastFailure().kind == UPnPFailure::refused;
            break;
        }
    }
    noteAdds(r, rebooted);
    if (lost && refused && known && !again) {
        // Nothing listens any more where the router was: it restarted, perhaps elsewhere. Its
        // description is read again at once (and, when that fails, a search may find it) rather
        // than after the first retry; a router that is slow to answer waits for the retry.
        r.router.reset();
        r.rebooted = rebooted;
        checkRouter(r, now, true);
        return;
    }
    if (lost) {
        // A router without a connection service answers no check: that is why, not silence.
        const char* note = UPnPRouter::noteText(r.router->descriptionNote());
        routerFailed(r, now,
                     r.router->connectionServices().count() > 0 || !*note ? "no answer to a check" : note);
        return;
    }
    r.answered(now);
}

void Keeper::noteAdds(const Router& r, bool rebooted) {
    if (adds_ == 0)
        return;
    std::string what = counted(static_cast<std::size_t>(adds_), "mapping", "mappings");
    std::string where = routers_.size() > 1 ? " on " + r.shortLabel() : "";
    events_.note(rebooted ? "restored " + what + " after the router restarted" + where
                          : "added " + what + " that " + (adds_ == 1 ? "was" : "were") + " missing" + where);
    adds_ = 0;
    if (settings_.restored && !madeHere_.empty())
        settings_.restored(madeHere_);
    madeHere_.clear();
}

std::string Keeper::hostFor(Router& r, const Entry& e) {
    if (!e.p().internalClient.empty())
        return e.p().internalClient;
    if (r.localAddress.empty())
        r.localAddress = probe_(r.location);
    return r.localAddress;
}

void Keeper::setState(Entry& e, State s, const std::string& detail) {
    if (s == State::conflict || s == State::refused)
        notices_.lost(keptKey(e.m));
    else if (s == State::present || s == State::added)
        notices_.back(keptKey(e.m));
    if (s == e.state && detail == e.lastDetail)
        return;
    bool quiet = s == State::present && (e.state == State::added || e.state == State::present);
    e.state = s;
    e.lastDetail = detail;
    e.renewalLogged = false;
    if (quiet)
        return;
    const auto what = [&] { return label(e) + (detail.empty() ? "" : ": " + detail); };
    switch (s) {
    case State::present:
        log_(logLine<LogEvent::mappingPresent>(what()));
        break;
    case State::added:
        log_(logLine<LogEvent::mappingAdded>(what()));
        break;
    case State::conflict:
        log_(logLine<LogEvent::heldByAnotherHost>(what()));
        break;
    case State::refused:
        log_(logLine<LogEvent::refused>(what()));
        break;
    case State::noRouter:
    case State::unreachable:
    case State::unchecked:
        // The router's own line says it.
        return;
    }
    if (s == State::conflict)
        events_.note(std::string(protocolName(e.p().protocol)) + " " + std::to_string(e.p().externalPort) + " " +
                     texts[0] + (routers_.size() > 1 ? " on " + routers_.at(e.udn())->shortLabel() : ""));
}

void Keeper::scheduleRenewal(Entry& e, TimePoint now, int secondsLeft) {
    auto wait = KeeperPolicy::renewalWait(e.p().leaseDuration, secondsLeft);
    e.renewAt = wait ? now + seconds(*wait) : TimePoint::max();
}

void Keeper::checkEntry(Router& r, Entry& e, TimePoint now) {
    std::string host = hostFor(r, e);
    if (host.empty()) {
        setState(e, State::unreachable, texts[4]);
        return;
    }
    ++wakeUps_.checks;
    ++wakeUps_.requests;
    Found found = getSpecificEntry(*r.router, e.p());
    CheckVerdict verdict = KeeperPolicy::judgeCheck(found, host, e.p().internalPort, e.p().leaseDuration, [&] {
        if (!added_.count(keptKey(e.m)))
            loadRecord(); // a keep --once beside this keeper may have added it
        return addedAsHeld(e, found.internalClient, found.internalPort, found.description);
    });
    switch (verdict.action) {
    case CheckAction::unreachable:
        setState(e, State::unreachable, str(found.failure.text()));
        return;
    case CheckAction::keep:
        setState(e, State::present, "");
        scheduleRenewal(e, now, verdict.secondsLeft);
        return;
    case CheckAction::renewNow:
        setState(e, State::present, "");
        renewEntry(r, e, now);
        return;
    case CheckAction::replaceOurs: {
        // Ours, for an address or port that no longer applies: only this one is deleted.
        ++wakeUps_.requests;
        r.router->deletePortMap(keyOf(e.p()));
        if (!r.router->lastFailure()) {
            log_(logLine<LogEvent::staleMappingRemoved>(label(e), found.internalClient + ":" +
                                                                      std::to_string(found.internalPort)));
            forgetAdded(keptKey(e.m));
        }
        addEntry(r, e, host, now, "replaced");
        return;
    }
    case CheckAction::conflict:
        setState(e, State::conflict,
                 found.internalClient + ":" + std::to_string(found.internalPort) + "; " + texts[5]);
        e.renewAt = TimePoint::max();
        return;
    case CheckAction::add:
        addEntry(r, e, host, now, "was missing");
        return;
    }
}

bool Keeper::addEntry(Router& r, Entry& e, const std::string& host, TimePoint now, const char* why) {
    ++wakeUps_.requests;
    const PortMapping& p = e.p();
    UPnPRouter::PortMapInfo* made =
        r.router->addPortMap(p.description.c_str(), p.remoteHost.c_str(), p.externalPort, host.c_str(),
                             p.internalPort, p.protocol, p.leaseDuration, true);
    if (!made) {
        const UPnPFailure& f = r.router->lastFailure();
        State s = KeeperPolicy::addFailed(f);
        setState(e, s, str(f.text()) + (s == State::unreachable ? "" : std::string("; ") + texts[5]));
        e.renewAt = TimePoint::max();
        return false;
    }
    recordAdded(e, host);
    ++adds_;
    if (!r.localAddress.empty() && host == r.localAddress)
        madeHere_.push_back(p);
    e.state = State::unchecked; // logs the add even when the state was "added" before
    setState(e, State::added,
             std::string(why) + (p.leaseDuration > 0 ? ", lease " + std::to_string(p.leaseDuration) + " s" : ""));
    scheduleRenewal(e, now, made->leaseDuration > 0 ? made->leaseDuration : p.leaseDuration);
    return true;
}

void Keeper::renewEntry(Router& r, Entry& e, TimePoint now) {
    e.renewAt = TimePoint::max();
    if (!r.router && !connect(r, now))
        return;
    std::string host = hostFor(r, e);
    if (host.empty())
        return;
    ++wakeUps_.requests;
    const PortMapping& p = e.p();
    UPnPRouter::PortMapInfo* made =
        r.router->addPortMap(p.description.c_str(), p.remoteHost.c_str(), p.externalPort, host.c_str(),
                             p.internalPort, p.protocol, p.leaseDuration, true);
    if (!made) {
        // The next check says what happened to it.
        r.nextCheck = std::min(r.nextCheck, now);
        return;
    }
    recordAdded(e, host);
    if (!e.renewalLogged)
        log_(logLine<LogEvent::mappingRenewed>(label(e), std::to_string(p.leaseDuration)));
    e.renewalLogged = true;
    scheduleRenewal(e, now, p.leaseDuration);
}

void Keeper::stop() {
    if (!settings_.removeOnExit)
        return;
    loadRecord(); // a keep --once beside this keeper may have added some
    for (auto& [key, e] : entries_) {
        auto it = routers_.find(e->udn());
        if (!added_.count(key) || it == routers_.end() || !it->second->router)
            continue;
        Router& r = *it->second;
        // Deleted only while it still points where the keeper put it.
        Found found = getSpecificEntry(*r.router, e->p());
        if (!found.present || !addedAsHeld(*e, found.internalClient, found.internalPort, found.description))
            continue;
        r.router->deletePortMap(keyOf(e->p()));
        if (!r.router->lastFailure()) {
            log_(logLine<LogEvent::removedOnExit>(label(*e)));
            forgetAdded(key);
        }
    }
}

void Keeper::loadRecord() {
    if (settings_.addedRecordPath.empty())
        return;
    std::vector<AddedMapping> read;
    std::string error;
    bool ok = AddedRecord(settings_.addedRecordPath).load(read, error);
    // Merged: what this run added stays known even when the record could not be written. An
    // entry another run dropped meanwhile may stay too; it deletes only what still matches it.
    for (AddedMapping& a : read)
        added_[a.key()] = std::move(a);
    if (ok) {
        lastRecordError_.clear();
        return;
    }
    if (error != lastRecordError_)
        log_(logLine<LogEvent::addedRecordUnreadable>(error));
    lastRecordError_ = error;
}

void Keeper::changeRecord(const std::function<bool(std::vector<AddedMapping>&)>& change) {
    if (settings_.addedRecordPath.empty())
        return;
    std::vector<AddedMapping> now;
    std::string error;
    if (!AddedRecord(settings_.addedRecordPath).update(change, now, error)) {
        // The memory still knows what this run added; only a restart would forget it.
        log_(logLine<LogEvent::addedRecordUnwritable>(error));
        return;
    }
    lastRecordError_.clear();
    std::map<std::string, AddedMapping> merged;
    for (AddedMapping& a : now)
        merged[a.key()] = std::move(a);
    added_ = std::move(merged);
}

void Keeper::recordAdded(const Entry& e, const std::string& host) {
    AddedMapping a;
    a.udn = e.udn();
    a.protocol = e.p().protocol;
    a.externalPort = e.p().externalPort;
    a.remoteHost = e.p().remoteHost;
    a.internalClient = host;
    a.internalPort = e.p().internalPort;
    a.description = e.p().description;
    const std::string key = a.key();
    auto it = added_.find(key);
    if (it != added_.end() && it->second == a)
        return;      // a renewal: nothing new to write
    added_[key] = a; // kept for this run also when the record cannot be written
    changeRecord([&](std::vector<AddedMapping>& all) {
        AddedRecord::put(all, a);
        return true;
    });
}

void Keeper::forgetAdded(const std::string& key) {
    added_.erase(key);
    changeRecord([&](std::vector<AddedMapping>& all) {
        return std::erase_if(all, [&](const AddedMapping& x) { return x.key() == key; }) > 0;
    });
}

void Keeper::pruneRecord() {
    // A mapping no longer kept is let go: whoever removed it from the set decides about it, and a
    // stale record could later match a mapping another program made.
    bool stale =
        std::any_of(added_.begin(), added_.end(), [&](const auto& a) { return !entries_.count(a.first); });
    if (!stale)
        return;
    std::erase_if(added_, [&](const auto& a) { return !entries_.count(a.first); });
    changeRecord([&](std::vector<AddedMapping>& all) {
        return std::erase_if(all, [&](const AddedMapping& x) { return !entries_.count(x.key()); }) > 0;
    });
}

bool Keeper::addedAsHeld(const Entry& e, const std::string& client, int port,
                         const std::string& description) {
    auto it = added_.find(keptKey(e.m));
    if (it == added_.end())
        return false;
    const AddedMapping& a = it->second;
    return a.internalClient == client && a.internalPort == port && a.description == description;
}

Keeper::State Keeper::state(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? State::unchecked : it->second->state;
}

void Keeper::recount() {
    tally_ = Tally();
    for (const auto& [key, e] : entries_) {
        switch (e->state) {
        case State::present:
            ++tally_.present;
            break;
        case State::added:
            ++tally_.added;
            break;
        case State::conflict:
            ++tally_.conflict;
            break;
        case State::refused:
            ++tally_.refused;
            break;
        case State::noRouter:
            ++tally_.noRouter;
            break;
        case State::unreachable:
        case State::unchecked:
            ++tally_.unreachable;
            break;
        }
    }
}

bool Keeper::run(int stopFd, const std::string& savedSetPath, NotifyListener* listener, Companion* companion,
                 const std::function<void(EventLoop&)>& extend) {
    std::string folder = ".", name = savedSetPath;
    if (auto slash = savedSetPath.rfind('/'); slash != std::string::npos) {
        folder = slash == 0 ? "/" : savedSetPath.substr(0, slash);
        name = savedSetPath.substr(slash + 1);
    }
    // Every source that cannot be set up says so once, with what the keeper misses without it.
    std::string error;
    Handle watch(watchFolder(folder, error));
    if (watch.get() < 0)
        log_(logLine<LogEvent::savedSetUnwatched>(error));
    // Address changes: the kernel tells; nothing is polled.
    Handle links(watchAddresses(error));
    if (links.get() < 0)
        log_(logLine<LogEvent::addressesUnwatched>(error));
    if (listener)
        routerSet_.forEach([&](const KeptRouter& r) {
            if (!r.localAddress.empty())
                listener->joinOn(r.localAddress);
        });

    EventLoop loop;
    loop.watch("stop", stopFd, [&](TimePoint) {
        ++wakeUps_.signal;
        loop.stop();
    });
    if (listener)
        loop.watch("NOTIFY listener", listener->handle(), [&](TimePoint now) {
            ++wakeUps_.ssdp;
            SsdpNotify message;
            bool valid = false;
            while (listener->next(message, valid))
                if (valid) {
                    notify(message, now);
                    if (companion)
                        companion->notify(message, now);
                }
        });
    loop.watch("address watch", links.get(), [&](TimePoint now) {
        ++wakeUps_.address;
        char buffer[8192];
        while (::recv(links.get(), buffer, sizeof buffer, 0) > 0) {
        }
        addressesChanged(now);
        if (companion)
            companion->addressesChanged(now);
    });
    loop.watch("saved-set watch", watch.get(), [&](TimePoint now) {
        ++wakeUps_.file;
        if (drainFolderWatch(watch.get(), name))
            reload(now);
    });
    loop.timer("checks and renewals", [this] { return nextDue(); }, [this](TimePoint now) { runDue(now); });
    if (companion) {
        loop.watch("companion", [companion] { return companion->handles(); }, [&](TimePoint now) {
            ++wakeUps_.companion;
            companion->readable(now);
        });
        loop.timer("companion", [companion] { return companion->nextDue(); },
                   [companion](TimePoint now) { companion->runDue(now); });
    }
    if (extend)
        extend(loop);
    const long long timeoutsBefore = loop.timeouts();
    bool ok = loop.run(error);
    wakeUps_.timer += loop.timeouts() - timeoutsBefore;
    if (!ok)
        log_(logLine<LogEvent::loopFailed>(error));
    return ok;
}

} // namespace vel
