// SPDX-License-Identifier: MIT
#include "keep/HeldKeeper.h"

#include "base/Exceptions.h"
#include "base/StdString.h"
#include "keep/AtomicFile.h"
#include "keep/EventLoop.h"
#include "keep/KeeperPolicy.h"
#include "keep/KeptRouters.h"
#include "keep/PinholeActions.h"
#include "keep/PortControlGateway.h"
#include "net/RouteTable.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPFailure.h"
#include "upnp/UPnPFirewall.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <limits>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

namespace vel {

namespace {

// Words of the keeper's events and of the reasons its lines give; the lines themselves are
// LogEvents, each with its priority.
const char* const texts[] = {
    "held by another host",                        // 0
    "router back",                                 // 1
    "retrying at the next check",                  // 2
    "cannot read the record of held mappings",     // 3
    "the gateway offers no IPv6 firewall service", // 4
    "the record names no gateway address",         // 5
    "external address changed",                    // 6
    "router not reachable",                        // 7
    "router not found",                            // 8
};

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr int defaultLifetime = 7200;
constexpr int maxPinholeLease = 86400;

const char* protocolName(int protocol) {
    return protocol != 0 ? "UDP" : "TCP";
}

// Whether `address` is one of this computer's own now.
bool isOwnAddress(const IpAddress& address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return true; // not known: nothing is moved
    bool own = false;
    for (ifaddrs* a = list; a && !own; a = a->ifa_next)
        if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) {
            auto ip = IpAddress::fromSockaddr(
                a->ifa_addr, a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            own = ip && *ip == address;
        }
    ::freeifaddrs(list);
    return own;
}

} // namespace

const char* heldKeeperStateName(HeldKeeper::State state) {
    switch (state) {
    case HeldKeeper::State::unchecked:
        return "unchecked";
    case HeldKeeper::State::renewed:
        return "renewed";
    case HeldKeeper::State::remade:
        return "remade";
    case HeldKeeper::State::conflict:
        return "conflict";
    case HeldKeeper::State::refused:
        return "refused";
    case HeldKeeper::State::noRouter:
        return "noRouter";
    case HeldKeeper::State::unreachable:
        return "unreachable";
    }
    return "unknown";
}

struct HeldKeeper::Gateway {
    std::string id;
    bool upnp = false;
    // PCP and NAT-PMP: one client per gateway, so its epochs tell a restart.
    std::unique_ptr<PortControlActions> actions;
    std::unique_ptr<AnnounceListener> announce;
    // UPnP: where it is, its connection, backoff and NOTIFY verdicts, shared with the kept
    // mappings on it (not owned).
    KeptRouter* router = nullptr;
    std::uint64_t restartsSeen = 0;    // its restarts already made up for
    std::chrono::seconds seenRetry{0}; // its backoff as the entries' states last followed it

    // PCP and NAT-PMP.
    bool unreachable = false; // reported once until it answers again
    seconds retry{0};
    TimePoint retryAt = TimePoint::min();
    TimePoint lastRestart = TimePoint::min();
    TimePoint lastVerify = TimePoint::min();
    TimePoint remakeAt = TimePoint::max(); // a restart's re-making, when spacing put it off
    // PCP and NAT-PMP: the next cheap request that compares epoch and external address, an
    // interval after the last answer.
    TimePoint nextProbe = TimePoint::max();
    std::optional<IpAddress> external; // as the gateway last told it
};

struct HeldKeeper::Entry {
    HeldEntry e;
    State state = State::unchecked;
    std::string lastDetail;
    TimePoint due = TimePoint::max();
    bool remake = false;    // the gateway lost it
    bool unsaved = false;   // memory is newer than the record
    bool confirmed = false; // the gateway answered for it in this run
    bool dropped = false;
    std::string lastKept; // the last renewal line logged
};

HeldKeeper::HeldKeeper(HeldKeeperSettings settings, Log log)
    : settings_(std::move(settings)), log_(std::move(log)),
      events_(settings_.eventRecordPath, log_, [this] { return static_cast<std::int64_t>(wallNow()); }),
      notices_(settings_.tell) {
    KeptRouter::Settings r;
    r.exchangeSeconds = settings_.exchangeSeconds;
    r.searchSeconds = settings_.searchSeconds;
    r.searchSpacing = settings_.searchSpacing;
    r.retryAfter = settings_.retryAfter;
    r.checkInterval = settings_.slowRetry;
    ownRouters_ = std::make_unique<KeptRouters>(
        r, KeptRouter::Hooks{log_, nullptr, [this](const std::string& text) { events_.note(text); },
                             &requests_, &searches_});
    routers_ = ownRouters_.get();
}

HeldKeeper::~HeldKeeper() {
    for (auto& [id, g] : gateways_)
        if (g->router)
            routers_->letGo(id, this);
    if (watch_ >= 0)
        ::close(watch_);
}

void HeldKeeper::shareRouters(KeptRouters& routers) {
    routers_ = &routers;
    ownRouters_.reset();
}

bool HeldKeeper::unreachable(const Gateway& g) const {
    return g.router ? g.router->unreachable : g.unreachable;
}

HeldKeeper::TimePoint HeldKeeper::retryAt(const Gateway& g) const {
    if (!g.router)
        return g.retryAt;
    return g.router->unreachable ? g.router->nextCheck : TimePoint::min();
}

HeldKeeper::TimePoint HeldKeeper::renewalDue(TimePoint at, long long lifetime) {
    const int lease = static_cast<int>(std::clamp<long long>(lifetime, 0, std::numeric_limits<int>::max()));
    return at + seconds(KeeperPolicy::renewalWait(lease, lease).value_or(1));
}

long long HeldKeeper::wallNow() const {
    return settings_.wallClock ? settings_.wallClock() : static_cast<long long>(std::time(nullptr));
}

std::string HeldKeeper::label(const Gateway& g) const {
    if (g.router)
        return g.router->label();
    return g.actions ? g.actions->gateway().name() : g.id;
}

std::string HeldKeeper::shortLabel(const Gateway& g) const {
    return g.router ? g.router->shortLabel() : label(g);
}

std::string HeldKeeper::label(const Entry& e) const {
    const HeldEntry& h = e.e;
    std::string text;
    if (h.kind == HeldEntry::Kind::pinhole) {
        text = std::string("pinhole ") + protocolName(h.protocol) + " [" + h.internalClient +
               "]:" + std::to_string(h.internalPort);
        if (!h.remoteHost.empty())
            text += " from " + h.remoteHost;
    } else {
        text = std::string(protocolName(h.protocol)) + " " + std::to_string(h.externalPort) + " -> " +
               h.internalClient + ":" + std::to_string(h.internalPort);
    }
    auto g = gateways_.find(h.gateway);
    return text + " on " + (g != gateways_.end() ? label(*g->second) : h.gateway);
}

bool HeldKeeper::load(std::vector<HeldEntry>& out) {
    std::string error;
    if (HeldRecord(settings_.recordPath).load(out, error)) {
        lastLoadError_.clear();
        return true;
    }
    if (error != lastLoadError_) {
        log_(logLine<LogEvent::heldRecordUnreadable>(error));
        events_.note(texts[3]);
    }
    lastLoadError_ = error;
    return false;
}

HeldKeeper::Gateway& HeldKeeper::gatewayFor(const HeldEntry& e) {
    auto& slot = gateways_[e.gateway];
    if (slot) {
        if (slot->router && !e.location.empty() && slot->router->location.empty())
            slot->router->location = e.location;
        return *slot;
    }
    slot = std::make_unique<Gateway>();
    Gateway& g = *slot;
    g.id = e.gateway;
    g.upnp = e.via == GatewayProtocol::upnp;
    if (g.upnp) {
        g.router = &routers_->use(g.id, this);
        if (g.router->location.empty())
            g.router->location = e.location;
        // What it went through before anything of this record was kept there is no restart of it.
        g.restartsSeen = g.router->restarts;
        return g;
    }
    if (auto address = portControlAddressOf(e.gateway)) {
        PortControlGateway gw;
        gw.address = *address;
        gw.protocol = portControlProtocolOf(e.via);
        gw.externalAddress = IpAddress::parse(e.externalAddress);
        g.external = gw.externalAddress;
        g.actions = std::make_unique<PortControlActions>(gw, settings_.recordPath, settings_.portControl);
        openListener(g);
    }
    return g;
}

void HeldKeeper::openListener(Gateway& g) {
    if (!settings_.watch || !g.actions)
        return;
    auto listener = std::make_unique<AnnounceListener>();
    std::string error;
    if (!listener->open(g.actions->gateway().address, error, settings_.announcePort)) {
        log_(logLine<LogEvent::announceUnheard>(label(g), error));
        return;
    }
    g.announce = std::move(listener);
}

void HeldKeeper::apply(std::vector<HeldEntry> entries, TimePoint now) {
    for (auto& [key, e] : entries_)
        e->dropped = true;
    const long long wall = wallNow();
    for (HeldEntry& h : entries) {
        if (!h.keep)
            continue;
        std::string key = h.key();
        auto& slot = entries_[key];
        gatewayFor(h);
        if (!slot) {
            slot = std::make_unique<Entry>();
            slot->e = std::move(h);
            slot->due = now;
            continue;
        }
        slot->dropped = false;
        // What this run made but could not write is newer than the file.
        if (slot->unsaved || slot->e == h)
            continue;
        const HeldEntry& old = slot->e;
        bool same = old.nonce == h.nonce && old.uniqueId == h.uniqueId &&
                    old.internalClient == h.internalClient && old.internalPort == h.internalPort &&
                    old.remoteHost == h.remoteHost;
        slot->e = std::move(h);
        if (!same) {
            // Made again by someone else (a delete and an add): checked now.
            slot->confirmed = false;
            slot->due = now;
        } else {
            // Renewed by someone else (keep --once, pinhole check): the rhythm follows.
            // Within its lifetime, whatever the file says: a far date must not overflow the clock.
            long long wait = slot->e.expires - slot->e.lifetime / 2 - wall;
            slot->due = now + seconds(std::clamp(wait, 0LL, std::max(1LL, slot->e.lifetime)));
        }
    }
    letGoDropped();
    recount();
}

void HeldKeeper::drop(Entry& e) {
    // Dropped from the record by another program since it was read: let go as a reload would,
    // at the end of the turn.
    e.dropped = true;
    e.due = TimePoint::max();
}

void HeldKeeper::letGoDropped() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second->dropped) {
            // Whoever dropped it decides about the gateway; the keeper only lets go.
            log_(logLine<LogEvent::noLongerKept>(label(*it->second)));
            notices_.forget(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = gateways_.begin(); it != gateways_.end();) {
        bool used = std::any_of(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return e.second->e.gateway == it->first; });
        if (!used && it->second->router)
            routers_->letGo(it->first, this);
        it = used ? std::next(it) : gateways_.erase(it);
    }
}

bool HeldKeeper::start(TimePoint now) {
    if (settings_.watch && watch_ < 0) {
        // The record is replaced by a rename: its folder is watched.
        std::string folder = AtomicFile::folderOf(settings_.recordPath);
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 && ::inotify_add_watch(watch_, folder.c_str(),
                                               IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
            const int error = errno;
            ::close(watch_);
            watch_ = -1;
            errno = error;
        }
        if (watch_ < 0)
            log_(logLine<LogEvent::heldRecordUnwatched>(folder, std::strerror(errno)));
    }
    std::vector<HeldEntry> read;
    if (!load(read))
        return false;
    apply(std::move(read), now);
    if (!entries_.empty())
        log_(logLine<LogEvent::heldRecordRead>(std::to_string(entries_.size()),
                                               std::to_string(gateways_.size())));
    runDue(now);
    return true;
}

bool HeldKeeper::reload(TimePoint now) {
    std::vector<HeldEntry> read;
    if (!load(read))
        return false;
    apply(std::move(read), now);
    return true;
}

std::vector<int> HeldKeeper::handles() const {
    std::vector<int> out;
    if (watch_ >= 0)
        out.push_back(watch_);
    for (const auto& [id, g] : gateways_)
        if (g->announce)
            for (int h : {g->announce->handleV4(), g->announce->handleV6()})
                if (h >= 0)
                    out.push_back(h);
    return out;
}

HeldKeeper::TimePoint HeldKeeper::nextDue() const {
    TimePoint next = TimePoint::max();
    for (const auto& [id, g] : gateways_) {
        next = std::min(next, g->remakeAt);
        if (g->actions && !g->unreachable)
            next = std::min(next, g->nextProbe);
        // A shared router that restarted, or that stopped answering the other keeper: its
        // entries follow at once (no request).
        if (g->router && (g->router->restarts != g->restartsSeen ||
                          (g->router->unreachable && g->router->retry != g->seenRetry)))
            next = TimePoint::min();
    }
    for (const auto& [key, e] : entries_) {
        TimePoint due = e->due;
        auto g = gateways_.find(e->e.gateway);
        if (due != TimePoint::max() && g != gateways_.end() && unreachable(*g->second))
            due = std::max(due, retryAt(*g->second));
        next = std::min(next, due);
    }
    return next;
}

void HeldKeeper::drainWatch(TimePoint now) {
    if (watch_ < 0)
        return;
    const std::string path = settings_.recordPath;
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (drainFolderWatch(watch_, name))
        reload(now);
}

void HeldKeeper::readable(TimePoint now) {
    drainWatch(now);
    for (auto& [id, g] : gateways_) {
        if (!g->announce)
            continue;
        // The listener drops what does not come from the gateway's own address.
        if (auto epoch = g->announce->drain()) {
            // What the next answers say is measured from this epoch, not taken for another restart.
            g->actions->control().epochs().observe(*epoch);
            const auto external = g->announce->takeExternalAddress();
            restarted(*g, now,
                      std::string(external ? "NAT-PMP announcement" : "ANNOUNCE") + ", epoch " +
                          std::to_string(*epoch));
            if (external)
                externalSeen(*g, *external);
        } else if (g->announce->takeUnverified() && now >= g->lastVerify + settings_.restartSpacing) {
            // Renewing one entry now asks the gateway itself; its epoch tells a restart.
            g->lastVerify = now;
            for (auto& [key, e] : entries_)
                if (e->e.gateway == g->id) {
                    e->due = std::min(e->due, now);
                    break;
                }
        }
    }
}

void HeldKeeper::notify(const SsdpNotify& message, TimePoint now) {
    // A shared router has its NOTIFY judged by the keeper that shares it, once.
    if (ownRouters_)
        ownRouters_->notify(message, now, settings_.restartSpacing);
    auto it = gateways_.find(message.udn);
    if (it != gateways_.end() && it->second->router)
        followRestarts(*it->second, now);
}

void HeldKeeper::followRestarts(Gateway& g, TimePoint now) {
    if (!g.router || g.router->restarts == g.restartsSeen)
        return;
    g.restartsSeen = g.router->restarts;
    // The router's own line said why.
    restarted(g, now, std::string());
}

void HeldKeeper::dropConnection(Gateway& g) {
    // A restarted router may serve its description elsewhere; a shared one is left to the check
    // its restart made due, which reads it again when the old place refuses.
    if (g.router && routers_->onlyUser(g.id, this))
        g.router->router.reset();
}

void HeldKeeper::restarted(Gateway& g, TimePoint now, const std::string& why) {
    TimePoint at =
        g.lastRestart == TimePoint::min()
            ? now
            : std::max(now, g.lastRestart + duration_cast<Clock::duration>(settings_.restartSpacing));
    if (at >= g.remakeAt)
        return; // already planned
    g.remakeAt = at;
    if (!why.empty())
        log_(logLine<LogEvent::gatewayRestarted>(label(g), why));
    if (at > now)
        return;
    g.remakeAt = TimePoint::max();
    g.lastRestart = now;
    g.retryAt = TimePoint::min();
    dropConnection(g);
    for (auto& [key, e] : entries_)
        if (e->e.gateway == g.id) {
            e->remake = true;
            e->confirmed = false;
            e->due = now;
        }
}

void HeldKeeper::runDue(TimePoint now) {
    notesAtTurn_ = events_.notes();
    for (auto& [id, g] : gateways_) {
        if (settings_.progress)
            settings_.progress();
        runGateway(*g, now);
    }
    letGoDropped();
    recount();
    settleNotices();
}

void HeldKeeper::settleNotices() {
    notices_.settle(events_, notesAtTurn_, "kept PCP, NAT-PMP mapping or pinhole",
                    "kept PCP, NAT-PMP mappings and pinholes");
}

void HeldKeeper::probe(Gateway& g, TimePoint now) {
    g.nextProbe = now + settings_.checkInterval;
    PortControl& control = g.actions->control();
    const bool natPmp = g.actions->gateway().protocol == PortControlProtocol::natPmp;
    control.setProtocol(natPmp ? PortControlProtocol::natPmp : PortControlProtocol::pcp);
    const bool known = control.epochs().seen();
    const std::uint32_t before = control.epochs().last();
    PortControlFailure failure;
    std::optional<IpAddress> external;
    ++requests_;
    if (natPmp)
        external = control.externalAddress(failure);
    else
        control.announce(failure);
    switch (failure.kind) {
    case PortControlFailure::noServer:
    case PortControlFailure::timedOut:
    case PortControlFailure::unreachable:
        for (auto& [key, e] : entries_)
            if (e->e.gateway == g.id && e->state != State::conflict && e->state != State::refused)
                e->due = std::min(e->due, now); // each says how it stands at the retry
        gatewayFailed(g, now, State::unreachable, failure.text());
        return;
    default:
        break;
    }
    gatewayAnswered(g, now);
    const bool restart = control.restartSeen();
    control.clearRestart();
    if (restart)
        restarted(g, now,
                  "epoch " + (known ? std::to_string(before) : std::string("?")) + " -> " +
                      std::to_string(control.epochs().last()));
    if (external)
        externalSeen(g, *external);
}

void HeldKeeper::externalSeen(Gateway& g, const IpAddress& address) {
    if (address.isUnspecified())
        return; // a NAT-PMP gateway that has no external address yet says 0.0.0.0
    if (g.external && !(*g.external == address) && !g.external->isUnspecified()) {
        const std::string change = g.external->text() + " -> " + address.text();
        log_(logLine<LogEvent::externalAddressChanged>(label(g), change));
        events_.note(std::string(texts[6]) + ": " + shortLabel(g) + " " + change);
    }
    g.external = address;
}

void HeldKeeper::addressesChanged(TimePoint now) {
    for (auto& [key, e] : entries_) {
        auto it = gateways_.find(e->e.gateway);
        if (it == gateways_.end())
            continue;
        Gateway& g = *it->second;
        auto old = IpAddress::parse(e->e.internalClient);
        if (!old || isOwnAddress(*old))
            continue;
        // The address this computer now has towards the gateway, of the entry's family.
        std::optional<IpAddress> towards;
        if (g.actions)
            towards = g.actions->gateway().address;
        else if (!old->isV4())
            towards = old; // the route that held the old address, if any still does
        std::optional<IpAddress> now_ = towards ? localAddressTowards(*towards) : std::nullopt;
        if (!now_ || now_->isV4() != old->isV4() || *now_ == *old)
            continue;
        log_(logLine<LogEvent::heldAddressChanged>(label(*e), old->text(), now_->text()));
        e->e.internalClient = now_->text();
        e->remake = true;
        e->confirmed = false;
        e->unsaved = true; // written when it is made again
        e->due = now;
    }
}

void HeldKeeper::runGateway(Gateway& g, TimePoint now) {
    followRestarts(g, now);
    if (g.remakeAt <= now) {
        g.remakeAt = TimePoint::max();
        g.lastRestart = now;
        g.retryAt = TimePoint::min();
        dropConnection(g);
        for (auto& [key, e] : entries_)
            if (e->e.gateway == g.id) {
                e->remake = true;
                e->confirmed = false;
                e->due = now;
            }
    }
    if (g.router && g.router->unreachable)
        followFailure(g);
    if (unreachable(g) && now < retryAt(g))
        return;
    if (g.actions && !g.unreachable && g.nextProbe <= now) {
        probe(g, now);
        if (g.unreachable)
            return;
    }
    remade_ = 0;
    // One pass over what is due; a restart seen on the way makes the rest due at once, and they
    // are taken in the same pass.
    std::set<std::string> done;
    for (;;) {
        Entry* next = nullptr;
        for (auto& [key, e] : entries_)
            if (e->e.gateway == g.id && e->due <= now && !done.count(key)) {
                next = e.get();
                break;
            }
        if (!next)
            break;
        done.insert(next->e.key());
        if (g.upnp)
            keepPinhole(g, *next, now);
        else
            keepPortControl(g, *next, now);
        if (unreachable(g))
            break; // the others wait for the retry
    }
    if (remade_ > 0)
        events_.note((g.lastRestart == now ? "restored " : "made ") + std::to_string(remade_) +
                     (remade_ == 1 ? " PCP, NAT-PMP mapping or pinhole" : " PCP, NAT-PMP mappings and pinholes") +
                     (g.lastRestart == now ? " after the router restarted" : " again") + " on " + shortLabel(g));
    remade_ = 0;
}

void HeldKeeper::keepPortControl(Gateway& g, Entry& e, TimePoint now) {
    if (!g.actions) {
        setState(e, State::refused, texts[5]);
        e.due = TimePoint::max();
        return;
    }
    PortControl& control = g.actions->control();
    control.setProtocol(portControlProtocolOf(e.e.via));
    const bool known = control.epochs().seen();
    const std::uint32_t before = control.epochs().last();
    ++requests_;
    PortControlActions::Outcome out = g.actions->renew(e.e);
    const bool restart = control.restartSeen();
    control.clearRestart();
    const std::string epochs = "epoch " + (known ? std::to_string(before) : std::string("?")) + " -> " +
                               std::to_string(control.epochs().last());
    if (out.failure) {
        switch (out.failure.kind) {
        case PortControlFailure::noServer:
        case PortControlFailure::timedOut:
        case PortControlFailure::unreachable:
            e.state = State::unreachable;
            gatewayFailed(g, now, State::unreachable, out.failure.text());
            return;
        default:
            break;
        }
        gatewayAnswered(g, now);
        if (restart)
            restarted(g, now, epochs); // the others are made again; this one waits
        if (out.offeredPort != 0)
            setState(e, State::conflict,
                     "the gateway offered port " + std::to_string(out.offeredPort) + "; " + texts[2]);
        else
            setState(e, State::refused, out.failure.text() + "; " + texts[2]);
        e.due = now + settings_.slowRetry;
        return;
    }
    gatewayAnswered(g, now);
    if (out.unrecorded) {
        drop(e);
        if (restart)
            restarted(g, now, epochs);
        return;
    }
    kept(e, *out.entry, e.remake || restart, now);
    if (!out.recordError.empty()) {
        e.unsaved = true;
        log_(logLine<LogEvent::heldRecordUnwritable>(out.recordError, label(e)));
    } else {
        e.unsaved = false;
    }
    if (restart) {
        restarted(g, now, epochs);
        // This one was made again by the very answer that told.
        e.remake = false;
        e.confirmed = true;
        e.due = renewalDue(now, e.e.lifetime);
    }
}

bool HeldKeeper::connect(Gateway& g, TimePoint now) {
    KeptRouter& r = *g.router;
    KeptState failed = KeptState::unreachable;
    std::string why;
    if (!r.router && !r.connect(now, failed, why)) {
        gatewayFailed(g, now, failed == KeptState::noRouter ? State::noRouter : State::unreachable, why);
        return false;
    }
    // Found elsewhere, by either keeper: the record says so at the next write of each entry.
    for (auto& [key, e] : entries_)
        if (e->e.gateway == g.id)
            e->e.location = r.location;
    return true;
}

void HeldKeeper::keepPinhole(Gateway& g, Entry& e, TimePoint now) {
    if (!connect(g, now))
        return;
    UPnPService* service = UPnPFirewall::findService(*g.router->router->device());
    if (!service) {
        gatewayAnswered(g, now);
        setState(e, State::refused, std::string(texts[4]) + "; " + texts[2]);
        e.due = now + settings_.slowRetry;
        return;
    }
    service->client.timeLimitSeconds = settings_.exchangeSeconds;
    UPnPFirewall firewall(*service);
    PinholeActions::reachOverIPv6(firewall, e.e.internalClient);
    const int lease = static_cast<int>(
        std::clamp<long long>(e.e.lifetime > 0 ? e.e.lifetime : defaultLifetime, 1, maxPinholeLease));
    UPnPFailure failure;
    auto transportFailed = [&] {
        e.state = State::unreachable;
        gatewayFailed(g, now, State::unreachable, str(failure.text()));
    };
    // A pinhole whose lease ran out, or whose gateway restarted, is gone, and its UniqueID may be
    // another host's by now: it is added anew, never updated.
    bool remade = e.remake || e.e.expires <= wallNow();
    if (!remade) {
        ++requests_;
        if (firewall.updatePinhole(static_cast<int>(e.e.uniqueId), lease, failure)) {
            gatewayAnswered(g, now);
            HeldEntry now_ = e.e;
            now_.expires = wallNow() + lease;
            kept(e, now_, false, now);
            save(e);
            return;
        }
        if (failure.kind != UPnPFailure::fault) {
            transportFailed();
            return;
        }
        // Gone or another's: a new one is added (from the wrong address, that is refused too).
        if (PinholeActions::judgeFault(failure) == PinholeActions::Fault::other) {
            gatewayAnswered(g, now);
            setState(e, State::refused, str(failure.text()) + "; " + texts[2]);
            e.due = now + settings_.slowRetry;
            return;
        }
        remade = true;
    }
    UPnPFirewall::Pinhole hole;
    hole.remoteHost = e.e.remoteHost;
    hole.internalClient = e.e.internalClient;
    hole.internalPort = e.e.internalPort;
    hole.protocol = e.e.protocol != 0 ? UPnPFirewall::udp : UPnPFirewall::tcp;
    hole.leaseTime = lease;
    ++requests_;
    std::optional<int> id = firewall.addPinhole(hole, failure);
    if (!id) {
        if (failure.kind != UPnPFailure::fault) {
            transportFailed();
            return;
        }
        gatewayAnswered(g, now);
        setState(e, State::refused, str(failure.text()) + "; " + texts[2]);
        e.due = now + settings_.slowRetry;
        return;
    }
    gatewayAnswered(g, now);
    HeldEntry made = e.e;
    made.uniqueId = *id;
    made.lifetime = lease;
    made.expires = wallNow() + lease;
    kept(e, made, remade, now);
    save(e);
}

void HeldKeeper::kept(Entry& e, const HeldEntry& now, bool remade, TimePoint at) {
    std::string location = e.e.location;
    e.e = now;
    if (e.e.location.empty())
        e.e.location = location;
    e.remake = false;
    e.confirmed = true;
    notices_.back(e.e.key());
    const bool again = !remade && e.state == State::renewed;
    e.state = remade ? State::remade : State::renewed;
    e.lastDetail.clear();
    if (remade)
        ++remade_;
    e.due = renewalDue(at, e.e.lifetime);
    std::string what = label(e);
    if (e.e.via == GatewayProtocol::upnp)
        what += ", ID " + std::to_string(e.e.uniqueId) + ", lease " + std::to_string(e.e.lifetime) + " s";
    else
        what += ", lifetime " + std::to_string(e.e.lifetime) + " s";
    LogLine line = remade ? logLine<LogEvent::heldMadeAgain>(what) : logLine<LogEvent::heldRenewed>(what);
    // One line per state, not one per lifetime: a keeper that renews every minute for months
    // would otherwise fill the journal with the same line.
    if (again && line.text == e.lastKept)
        return;
    e.lastKept = line.text;
    log_(line);
}

void HeldKeeper::save(Entry& e) {
    std::string error;
    const HeldEntry entry = e.e;
    // Only over its own entry: one that was deleted meanwhile is not brought back.
    bool found = false;
    bool ok = HeldRecord(settings_.recordPath)
                  .update(
                      [&](std::vector<HeldEntry>& all) {
                          for (HeldEntry& h : all)
                              if (h.key() == entry.key()) {
                                  found = true;
                                  if (h == entry)
                                      return false;
                                  h = entry;
                                  return true;
                              }
                          return false;
                      },
                      error);
    if (ok) {
        e.unsaved = false;
        if (!found)
            drop(e);
        return;
    }
    e.unsaved = true;
    log_(logLine<LogEvent::heldRecordUnwritable>(error, label(e)));
}

void HeldKeeper::setState(Entry& e, State s, const std::string& detail) {
    if (s == e.state && detail == e.lastDetail)
        return;
    e.state = s;
    e.lastDetail = detail;
    if (s == State::conflict || s == State::refused)
        notices_.lost(e.e.key());
    const auto what = [&] { return label(e) + (detail.empty() ? "" : ": " + detail); };
    if (s == State::conflict)
        log_(logLine<LogEvent::heldByAnotherHost>(what()));
    else if (s == State::refused)
        log_(logLine<LogEvent::refused>(what()));
    if (s == State::conflict) {
        const HeldEntry& h = e.e;
        events_.note((h.kind == HeldEntry::Kind::pinhole ? std::string("pinhole ") : std::string()) +
                     protocolName(h.protocol) + " " +
                     std::to_string(h.kind == HeldEntry::Kind::pinhole ? h.internalPort : h.externalPort) + " " +
                     texts[0]);
    }
}

void HeldKeeper::gatewayFailed(Gateway& g, TimePoint now, State state, const std::string& why) {
    if (g.router) {
        // The router's own line and event say it, once for everything kept on it.
        g.router->failed(now, why, state == State::noRouter ? KeptState::noRouter : KeptState::unreachable);
        followFailure(g);
        return;
    }
    g.retry = KeeperPolicy::nextRetry(g.retry, settings_.retryAfter, settings_.slowRetry);
    if (!g.unreachable) {
        const std::string retry = std::to_string(g.retry.count());
        log_(state == State::noRouter ? logLine<LogEvent::gatewayNotFound>(label(g), why, retry)
                                      : logLine<LogEvent::gatewayUnreachable>(label(g), why, retry));
        events_.note(std::string(texts[state == State::noRouter ? 8 : 7]) + ": " + shortLabel(g));
    }
    g.unreachable = true;
    g.retryAt = now + g.retry;
    entriesUnreachable(g, g.retry, state);
}

void HeldKeeper::followFailure(Gateway& g) {
    KeptRouter& r = *g.router;
    g.seenRetry = r.retry;
    // Each says how it stands at the router's retry, whoever tried it last.
    for (auto& [key, e] : entries_)
        if (e->e.gateway == g.id && e->state != State::conflict && e->state != State::refused)
            e->due = std::min(e->due, r.nextCheck);
    entriesUnreachable(g, r.retry, r.failedAs == KeptState::noRouter ? State::noRouter : State::unreachable);
}

void HeldKeeper::entriesUnreachable(Gateway& g, std::chrono::seconds retry, State state) {
    // Lost once it stays unreachable past the first retry: a restart's short gap tells nobody.
    const bool stays = retry > settings_.retryAfter;
    for (auto& [key, e] : entries_)
        if (stays && e->e.gateway == g.id)
            notices_.lost(key);
    if (stays && notices_.changed())
        events_.note(std::string(texts[state == State::noRouter ? 8 : 7]) + ": " + shortLabel(g));
    for (auto& [key, e] : entries_)
        if (e->e.gateway == g.id && e->state != State::conflict && e->state != State::refused) {
            e->state = state;
            e->lastDetail.clear();
        }
}

void HeldKeeper::gatewayAnswered(Gateway& g, TimePoint now) {
    if (g.router) {
        g.router->reached();
        g.seenRetry = g.router->retry;
        // Alone on it, nothing else checks it: only a NOTIFY or a retry makes it due.
        if (routers_->onlyUser(g.id, this))
            g.router->nextCheck = TimePoint::max();
        return;
    }
    // Every answer carries the epoch: the next cheap request only when nothing else was asked.
    g.nextProbe = now + settings_.checkInterval;
    if (g.unreachable) {
        log_(logLine<LogEvent::routerBack>(label(g)));
        events_.note(std::string(texts[1]) + ": " + shortLabel(g));
    }
    g.unreachable = false;
    g.retry = seconds(0);
    g.retryAt = TimePoint::min();
}

void HeldKeeper::stop() {
    if (!settings_.removeOnExit)
        return;
    for (auto& [key, e] : entries_) {
        auto it = gateways_.find(e->e.gateway);
        // Only what a gateway confirmed in this run: a UniqueID from before may be another host's.
        if (!e->confirmed || it == gateways_.end() || unreachable(*it->second))
            continue;
        Gateway& g = *it->second;
        if (g.upnp) {
            UPnPService* service = g.router && g.router->router
                                       ? UPnPFirewall::findService(*g.router->router->device())
                                       : nullptr;
            UPnPFailure failure;
            if (!service)
                continue;
            UPnPFirewall firewall(*service);
            PinholeActions::reachOverIPv6(firewall, e->e.internalClient);
            if (!firewall.deletePinhole(static_cast<int>(e->e.uniqueId), failure))
                continue;
            e->e.expires = wallNow();
            e->confirmed = false;
            log_(logLine<LogEvent::removedOnExit>(label(*e)));
            save(*e);
            continue;
        }
        if (!g.actions)
            continue;
        PortControlActions::Outcome out = g.actions->release(e->e);
        if (out.failure)
            continue;
        e->e = *out.entry;
        e->confirmed = false;
        log_(logLine<LogEvent::removedOnExit>(label(*e)));
        if (!out.recordError.empty())
            log_(logLine<LogEvent::heldRecordUnwritableOnExit>(out.recordError));
    }
}

HeldKeeper::State HeldKeeper::state(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? State::unchecked : it->second->state;
}

const HeldEntry* HeldKeeper::entry(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second->e;
}

void HeldKeeper::recount() {
    tally_ = Tally();
    for (const auto& [key, e] : entries_) {
        switch (e->state) {
        case State::renewed:
            ++tally_.renewed;
            break;
        case State::remade:
            ++tally_.remade;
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

} // namespace vel
