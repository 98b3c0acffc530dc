// SPDX-License-Identifier: MIT
#include "keep/Keeper.h"

#include "base/Exceptions.h"
#include "keep/KnownRouter.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace vel {

namespace {

// Texts of the log lines, in one place.
const char* const texts[] = {
    "added",                                                          // 0
    "renewed",                                                        // 1
    "held by another host",                                           // 2
    "refused",                                                        // 3
    "router not reachable",                                           // 4
    "not the saved router",                                           // 5
    "present",                                                        // 6
    "removed",                                                        // 7
    "router restarted",                                               // 8
    "address changed",                                                // 9
    "saved set read",                                                 // 10
    "cannot read the saved set",                                      // 11
    "this computer's address towards the router is not known",        // 12
    "router back",                                                    // 13
    "no longer kept",                                                 // 14
    "retrying at the next check",                                     // 15
    "the keeper added it for an address this computer no longer has", // 16
    "router found at a new location",                                 // 17
    "cannot read the record of added mappings",                       // 18
    "cannot write the record of added mappings",                      // 19
    "counting nothing as added",                                      // 20
    "a search did not find it",                                       // 21
    "; renewed again quietly while it stays",                         // 22
};

constexpr int noSuchEntry = 714;
constexpr int conflictInMappingEntry = 718;

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string str(const String& s) {
    return std::string(s.c_str(), static_cast<std::size_t>(s.length()));
}

const char* protocolName(int protocol) {
    return protocol != 0 ? "UDP" : "TCP";
}

// The host part of "http://host:port/path" and its port (80 when none).
bool splitLocation(const std::string& location, std::string& host, std::string& port) {
    if (location.rfind("http://", 0) != 0)
        return false;
    std::string rest = location.substr(7);
    rest = rest.substr(0, rest.find('/'));
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    port = colon == std::string::npos ? "80" : rest.substr(colon + 1);
    return !host.empty();
}

// What a router says it holds for one remote host, external port and protocol.
struct Found {
    bool answered = false; // some service answered (an entry or a fault)
    bool present = false;
    std::string internalClient;
    int internalPort = 0;
    int lease = 0;
    bool enabled = false;
    std::string description;
    UPnPFailure failure; // when nothing is present: why
};

Found getSpecificEntry(UPnPRouter& router, const KeptMapping& m) {
    UPnPRouter::PortMapInfo key, entry;
    key.remoteHost = m.remoteHost.c_str();
    key.externalPort = m.externalPort;
    key.protocol = m.protocol;
    Found found;
    found.present = router.getSpecificPortMapEntry(key, entry, &found.failure);
    // A fault is an answer: the gateway is there, it just holds no such entry.
    found.answered = found.present || found.failure.kind == UPnPFailure::fault;
    if (found.present) {
        found.internalClient = str(entry.internalClient);
        found.internalPort = entry.internalPort;
        found.lease = entry.leaseDuration;
        found.enabled = entry.enabled;
        found.description = str(entry.description);
    }
    return found;
}

} // namespace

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

std::string localAddressTowards(const std::string& location) {
    std::string host, port;
    if (!splitLocation(location, host, port))
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list)
        return {};
    std::string address;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A connected datagram socket learns its source address from the routing table; nothing is sent.
    if (fd >= 0 && ::connect(fd, list->ai_addr, list->ai_addrlen) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN];
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            address = text;
    }
    if (fd >= 0)
        ::close(fd);
    ::freeaddrinfo(list);
    return address;
}

struct Keeper::Router {
    std::string udn;
    std::string location;      // where it is: the saved location, or where a search found it
    std::string savedLocation; // what the saved set said last
    std::string friendlyName;
    std::unique_ptr<UPnPRouter> router;
    std::string localAddress; // this computer's address towards it, last seen
    std::optional<std::uint32_t> bootId;
    bool saidByebye = false;
    bool rebooted = false;    // the next check adds without asking first
    bool unreachable = false; // reported once until it answers again
    TimePoint nextCheck = TimePoint::max();
    TimePoint lastNotifyCheck = TimePoint::min(); // the last check a NOTIFY asked for
    TimePoint lastSearch = TimePoint::min();
    seconds retry{0};
};

struct Keeper::Entry {
    KeptMapping m;
    State state = State::unchecked;
    std::string lastDetail; // what was last logged for the state
    bool renewalLogged = false; // renewals are logged once per state, not once per lease
    TimePoint renewAt = TimePoint::max();
    bool dropped = false; // no longer in the saved set
};

Keeper::Keeper(KeeperSettings settings, Loader loader, Log log)
    : settings_(std::move(settings)), loader_(std::move(loader)), log_(std::move(log)),
      probe_(localAddressTowards) {}

Keeper::~Keeper() = default;

std::string Keeper::label(const Entry& e) const {
    const KeptMapping& m = e.m;
    std::string text = std::string(protocolName(m.protocol)) + " " + std::to_string(m.externalPort);
    if (!m.remoteHost.empty())
        text += " from " + m.remoteHost;
    text += " -> " + (m.internalHost.empty() ? std::string("this computer") : m.internalHost) + ":" +
            std::to_string(m.internalPort);
    auto r = routers_.find(m.udn);
    if (r != routers_.end())
        text += " on " + label(*r->second);
    return text;
}

std::string Keeper::label(const Router& r) const {
    return "\"" + r.friendlyName + "\" (" + r.udn + ")";
}

bool Keeper::load(std::vector<KeptMapping>& out) {
    std::string error;
    if (loader_(out, error)) {
        lastLoadError_.clear();
        return true;
    }
    if (error != lastLoadError_)
        log_(std::string(texts[11]) + ": " + error);
    lastLoadError_ = error;
    return false;
}

Keeper::Router& Keeper::routerFor(const KeptMapping& m) {
    auto& slot = routers_[m.udn];
    if (!slot) {
        slot = std::make_unique<Router>();
        slot->udn = m.udn;
    }
    // Only an edit of the saved location moves the router: while the location a search found is
    // not yet written back (or cannot be), the set still names the old one.
    if (!m.location.empty() && slot->savedLocation != m.location) {
        slot->savedLocation = m.location;
        if (slot->location != m.location) {
            slot->location = m.location;
            slot->router.reset();
        }
    }
    if (slot->friendlyName.empty() || !m.friendlyName.empty())
        slot->friendlyName = m.friendlyName;
    return *slot;
}

void Keeper::apply(std::vector<KeptMapping> mappings, TimePoint now) {
    for (auto& [key, e] : entries_)
        e->dropped = true;
    for (KeptMapping& m : mappings) {
        if (!m.enabled || m.udn.empty())
            continue;
        std::string key = m.key();
        auto& slot = entries_[key];
        Router& r = routerFor(m);
        if (!slot) {
            slot = std::make_unique<Entry>();
            slot->m = std::move(m);
            r.nextCheck = now;
            continue;
        }
        slot->dropped = false;
        const KeptMapping& old = slot->m;
        bool changed = old.internalPort != m.internalPort || old.internalHost != m.internalHost ||
                       old.description != m.description || old.lease != m.lease;
        slot->m = std::move(m);
        if (changed) {
            slot->state = State::unchecked;
            r.nextCheck = now;
        }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second->dropped) {
            // Whoever removed it from the set decides about the router; the keeper only lets go.
            log_(std::string(texts[14]) + ": " + label(*it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = routers_.begin(); it != routers_.end();) {
        bool used = std::any_of(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return e.second->m.udn == it->first; });
        it = used ? std::next(it) : routers_.erase(it);
    }
    pruneRecord();
    recount();
}

bool Keeper::start(TimePoint now) {
    std::vector<KeptMapping> mappings;
    if (!load(mappings))
        return false;
    loadRecord();
    apply(std::move(mappings), now);
    log_(std::string(texts[10]) + ": " + std::to_string(entries_.size()) + " mappings to keep on " +
         std::to_string(routers_.size()) + " routers");
    runDue(now);
    return true;
}

bool Keeper::reload(TimePoint now) {
    std::vector<KeptMapping> mappings;
    if (!load(mappings))
        return false;
    apply(std::move(mappings), now);
    log_(std::string(texts[10]) + ": " + std::to_string(entries_.size()) + " mappings to keep on " +
         std::to_string(routers_.size()) + " routers");
    return true;
}

void Keeper::notify(const SsdpNotify& message, TimePoint now) {
    auto it = routers_.find(message.udn);
    if (it == routers_.end())
        return;
    Router& r = *it->second;
    if (message.kind == SsdpNotify::byebye) {
        r.saidByebye = true;
        return;
    }
    bool restarted = false;
    std::string why;
    bool rebooted = false;
    if (message.bootId && r.bootId && *message.bootId != *r.bootId) {
        restarted = rebooted = true;
        why = "boot id " + std::to_string(*r.bootId) + " -> " + std::to_string(*message.bootId);
    } else if (r.saidByebye) {
        restarted = rebooted = true;
        why = "alive after byebye";
    } else if (r.unreachable) {
        restarted = true;
        why = "alive while not reachable";
    }
    if (message.bootId)
        r.bootId = message.bootId;
    if (message.kind != SsdpNotify::alive)
        return;
    r.saidByebye = false;
    if (!restarted)
        return;
    // However many messages come, one check per router per spacing; the first at once.
    TimePoint earliest = r.lastNotifyCheck == TimePoint::min()
                             ? now
                             : r.lastNotifyCheck + duration_cast<Clock::duration>(settings_.notifySpacing);
    TimePoint at = std::max(now, earliest);
    // A router that restarted forgot its mappings: they are added straight away.
    r.rebooted = r.rebooted || rebooted;
    if (at < r.nextCheck) {
        r.nextCheck = at;
        r.lastNotifyCheck = at;
        log_(std::string(texts[8]) + ": " + label(r) + ", " + why + ": checking");
    }
}

void Keeper::addressesChanged(TimePoint now) {
    for (auto& [udn, r] : routers_) {
        if (r->location.empty())
            continue;
        std::string address = probe_(r->location);
        if (address != r->localAddress && !r->localAddress.empty()) {
            log_(std::string(texts[9]) + ": towards " + label(*r) + " " + r->localAddress + " -> " +
                 (address.empty() ? std::string("none") : address));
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
    for (auto& [udn, r] : routers_) {
        if (r->nextCheck <= now) {
            checkRouter(*r, now);
            continue;
        }
        for (auto& [key, e] : entries_)
            if (e->m.udn == udn && e->renewAt <= now)
                renewEntry(*r, *e, now);
    }
    recount();
}

bool Keeper::connect(Router& r, TimePoint now) {
    if (r.router)
        return true;
    auto device = std::make_unique<UPnPDevice>();
    std::string why;
    State failed = State::unreachable;
    try {
        ++wakeUps_.requests;
        device->load(r.location.c_str(), settings_.exchangeSeconds);
        if (str(device->UDN) != r.udn) {
            // Something else answers there now: the saved router is not taken to be it.
            why = std::string(texts[5]) + ": " + r.location + " describes " + str(device->UDN);
            failed = State::noRouter;
        }
    } catch (SocketException& e) {
        why = r.location + ": " + std::strerror(e.code());
    } catch (Exception&) {
        why = r.location + ": no usable description";
    }
    std::unique_ptr<UPnPRouter> router;
    if (why.empty()) {
        router = std::make_unique<UPnPRouter>(device.release());
        router->init();
    } else {
        router = search(r, now, why);
    }
    if (!router) {
        for (auto& [key, e] : entries_)
            if (e->m.udn == r.udn)
                setState(*e, failed, why);
        routerFailed(r, now, why);
        return false;
    }
    r.friendlyName = str(router->friendlyName());
    r.router = std::move(router);
    // One record per add and renewal would grow for as long as the keeper runs; nothing here
    // reads the list, only the record each add returns.
    r.router->setCreatedMapsLimit(1);
    for (UPnPService* s : r.router->connectionServices())
        s->client.timeLimitSeconds = settings_.exchangeSeconds;
    return true;
}

std::unique_ptr<UPnPRouter> Keeper::search(Router& r, TimePoint now, std::string& why) {
    // The search blocks the one loop for searchSeconds (no renewal, NOTIFY or edit is handled
    // meanwhile), and a router that is switched off rather than moved would cost one at every
    // retry: at most one per retry, and none within searchSpacing of the last.
    if (r.lastSearch != TimePoint::min() &&
        now - r.lastSearch < duration_cast<Clock::duration>(settings_.searchSpacing))
        return nullptr;
    r.lastSearch = now;
    ++wakeUps_.searches;
    FoundRouter found;
    try {
        // Only the answers to this search, with the description fetched and its UDN compared;
        // a NOTIFY's location is never followed.
        found = searchKnownRouter(r.udn, settings_.searchSeconds, SearchOptions());
    } catch (Exception&) {
        // No search socket: the same as no answer.
    }
    if (!found.router) {
        why += std::string("; ") + texts[21];
        return nullptr;
    }
    const std::string location = str(found.router->device()->location);
    if (location != r.location) {
        log_(std::string(texts[17]) + ": " + label(r) + ": " + r.location + " -> " + location);
        r.location = location;
        if (moved_)
            moved_(r.udn, location);
    }
    return std::move(found.router);
}

void Keeper::routerFailed(Router& r, TimePoint now, const std::string& why) {
    if (!r.unreachable)
        log_(std::string(texts[4]) + ": " + label(r) + ": " + why);
    r.unreachable = true;
    r.router.reset();
    r.retry = r.retry.count() == 0 ? settings_.retryAfter : std::min(r.retry * 2, settings_.checkInterval);
    r.nextCheck = now + r.retry;
}

void Keeper::checkRouter(Router& r, TimePoint now, bool again) {
    r.nextCheck = TimePoint::max();
    const bool known = r.router != nullptr;
    if (!connect(r, now))
        return;
    r.localAddress = probe_(r.location);
    bool lost = false, refused = false;
    bool rebooted = std::exchange(r.rebooted, false);
    for (auto& [key, e] : entries_) {
        if (e->m.udn != r.udn)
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
        routerFailed(r, now, "no answer to a check");
        return;
    }
    if (r.unreachable)
        log_(std::string(texts[13]) + ": " + label(r));
    r.unreachable = false;
    r.retry = seconds(0);
    r.nextCheck = now + settings_.checkInterval;
}

std::string Keeper::hostFor(Router& r, const Entry& e) {
    if (!e.m.internalHost.empty())
        return e.m.internalHost;
    if (r.localAddress.empty())
        r.localAddress = probe_(r.location);
    return r.localAddress;
}

void Keeper::setState(Entry& e, State s, const std::string& detail) {
    if (s == e.state && detail == e.lastDetail)
        return;
    bool quiet = s == State::present && (e.state == State::added || e.state == State::present);
    e.state = s;
    e.lastDetail = detail;
    e.renewalLogged = false;
    if (quiet)
        return;
    const char* name = nullptr;
    switch (s) {
    case State::present:
        name = texts[6];
        break;
    case State::added:
        name = texts[0];
        break;
    case State::conflict:
        name = texts[2];
        break;
    case State::refused:
        name = texts[3];
        break;
    case State::noRouter:
    case State::unreachable:
    case State::unchecked:
        // The router's own line says it.
        return;
    }
    log_(std::string(name) + ": " + label(e) + (detail.empty() ? "" : ": " + detail));
}

void Keeper::scheduleRenewal(Entry& e, TimePoint now, int secondsLeft) {
    if (e.m.lease <= 0) {
        e.renewAt = TimePoint::max();
        return;
    }
    // Renewed when half the lease is left, never more often than once a second.
    int wait = std::max(1, secondsLeft - e.m.lease / 2);
    e.renewAt = now + seconds(wait);
}

void Keeper::checkEntry(Router& r, Entry& e, TimePoint now) {
    std::string host = hostFor(r, e);
    if (host.empty()) {
        setState(e, State::unreachable, texts[12]);
        return;
    }
    ++wakeUps_.checks;
    ++wakeUps_.requests;
    Found found = getSpecificEntry(*r.router, e.m);
    if (!found.answered) {
        setState(e, State::unreachable, str(found.failure.text()));
        return;
    }
    if (found.present) {
        if (found.internalClient == host && found.internalPort == e.m.internalPort) {
            setState(e, State::present, "");
            // A lease the router reports as running: renew at half of it.
            int left = found.lease > 0 ? found.lease : e.m.lease;
            if (e.m.lease > 0 && (found.lease == 0 || found.lease > e.m.lease))
                left = e.m.lease; // the router renewed it as unlimited or longer: keep our rhythm
            if (e.m.lease > 0 && left <= e.m.lease / 2)
                renewEntry(r, e, now);
            else
                scheduleRenewal(e, now, left);
            return;
        }
        if (!added_.count(e.m.key()))
            loadRecord(); // a keep --once beside this keeper may have added it
        if (addedAsHeld(e, found.internalClient, found.internalPort, found.description)) {
            // Ours, for an address or port that no longer applies: only this one is deleted.
            UPnPRouter::PortMapInfo old;
            old.remoteHost = e.m.remoteHost.c_str();
            old.externalPort = e.m.externalPort;
            old.protocol = e.m.protocol;
            ++wakeUps_.requests;
            r.router->deletePortMap(old);
            if (!r.router->lastFailure()) {
                log_(std::string(texts[7]) + ": " + label(e) + ": " + found.internalClient + ":" +
                     std::to_string(found.internalPort) + ", " + texts[16]);
                forgetAdded(e.m.key());
            }
            addEntry(r, e, host, now, "replaced");
            return;
        }
        setState(e, State::conflict,
                 found.internalClient + ":" + std::to_string(found.internalPort) + "; " + texts[15]);
        e.renewAt = TimePoint::max();
        return;
    }
    if (found.failure.kind == UPnPFailure::fault && found.failure.code != noSuchEntry) {
        // A router without GetSpecificPortMappingEntry: an add from this host is harmless and
        // a port held by another host is refused with 718.
    }
    addEntry(r, e, host, now, "was missing");
}

bool Keeper::addEntry(Router& r, Entry& e, const std::string& host, TimePoint now, const char* why) {
    ++wakeUps_.requests;
    UPnPRouter::PortMapInfo* made =
        r.router->addPortMap(e.m.description.c_str(), e.m.remoteHost.c_str(), e.m.externalPort, host.c_str(),
                             e.m.internalPort, e.m.protocol, e.m.lease, true);
    if (!made) {
        const UPnPFailure& f = r.router->lastFailure();
        if (f.kind == UPnPFailure::fault && f.code == conflictInMappingEntry)
            setState(e, State::conflict, str(f.text()) + "; " + texts[15]);
        else if (f.kind == UPnPFailure::fault)
            setState(e, State::refused, str(f.text()) + "; " + texts[15]);
        else
            setState(e, State::unreachable, str(f.text()));
        e.renewAt = TimePoint::max();
        return false;
    }
    recordAdded(e, host);
    e.state = State::unchecked; // logs the add even when the state was "added" before
    setState(e, State::added,
             std::string(why) + (e.m.lease > 0 ? ", lease " + std::to_string(e.m.lease) + " s" : ""));
    scheduleRenewal(e, now, made->leaseDuration > 0 ? made->leaseDuration : e.m.lease);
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
    UPnPRouter::PortMapInfo* made =
        r.router->addPortMap(e.m.description.c_str(), e.m.remoteHost.c_str(), e.m.externalPort, host.c_str(),
                             e.m.internalPort, e.m.protocol, e.m.lease, true);
    if (!made) {
        // The next check says what happened to it.
        r.nextCheck = std::min(r.nextCheck, now);
        return;
    }
    recordAdded(e, host);
    if (!e.renewalLogged)
        log_(std::string(texts[1]) + ": " + label(e) + ", lease " + std::to_string(e.m.lease) + " s" + texts[22]);
    e.renewalLogged = true;
    scheduleRenewal(e, now, e.m.lease);
}

void Keeper::stop() {
    if (!settings_.removeOnExit)
        return;
    loadRecord(); // a keep --once beside this keeper may have added some
    for (auto& [key, e] : entries_) {
        auto it = routers_.find(e->m.udn);
        if (!added_.count(key) || it == routers_.end() || !it->second->router)
            continue;
        Router& r = *it->second;
        // Deleted only while it still points where the keeper put it.
        Found found = getSpecificEntry(*r.router, e->m);
        if (!found.present || !addedAsHeld(*e, found.internalClient, found.internalPort, found.description))
            continue;
        UPnPRouter::PortMapInfo info;
        info.remoteHost = e->m.remoteHost.c_str();
        info.externalPort = e->m.externalPort;
        info.protocol = e->m.protocol;
        r.router->deletePortMap(info);
        if (!r.router->lastFailure()) {
            log_(std::string(texts[7]) + ": " + label(*e) + ": on exit");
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
        log_(std::string(texts[18]) + ": " + error + "; " + texts[20]);
    lastRecordError_ = error;
}

void Keeper::changeRecord(const std::function<bool(std::vector<AddedMapping>&)>& change) {
    if (settings_.addedRecordPath.empty())
        return;
    std::vector<AddedMapping> now;
    std::string error;
    if (!AddedRecord(settings_.addedRecordPath).update(change, now, error)) {
        // The memory still knows what this run added; only a restart would forget it.
        log_(std::string(texts[19]) + ": " + error);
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
    a.udn = e.m.udn;
    a.protocol = e.m.protocol;
    a.externalPort = e.m.externalPort;
    a.remoteHost = e.m.remoteHost;
    a.internalClient = host;
    a.internalPort = e.m.internalPort;
    a.description = e.m.description;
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
    auto it = added_.find(e.m.key());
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

void Keeper::run(int stopFd, const std::string& savedSetPath, NotifyListener* listener,
                 Companion* companion) {
    // Edits of the saved set: its folder is watched, since a save renames a new file over it.
    std::string folder = ".", name = savedSetPath;
    if (auto slash = savedSetPath.rfind('/'); slash != std::string::npos) {
        folder = slash == 0 ? "/" : savedSetPath.substr(0, slash);
        name = savedSetPath.substr(slash + 1);
    }
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && ::inotify_add_watch(watch, folder.c_str(),
                                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
        ::close(watch);
        watch = -1;
    }
    // Address changes: the kernel tells; nothing is polled.
    int links = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (links >= 0) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_IFADDR;
        if (::bind(links, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(links);
            links = -1;
        }
    }
    if (listener)
        for (auto& [udn, r] : routers_)
            if (!r->localAddress.empty())
                listener->joinOn(r->localAddress);

    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{stopFd, POLLIN, 0},
                    {listener ? listener->handle() : -1, POLLIN, 0},
                    {links, POLLIN, 0},
                    {watch, POLLIN, 0}});
        if (companion)
            for (int handle : companion->handles())
                fds.push_back({handle, POLLIN, 0});
        TimePoint due = nextDue();
        if (companion)
            due = std::min(due, companion->nextDue());
        int timeout = -1;
        if (due != TimePoint::max()) {
            auto left = duration_cast<milliseconds>(due - Clock::now()).count();
            // Rounded up: waking a hair early would only mean waking twice.
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            break;
        TimePoint now = Clock::now();
        if (n <= 0) {
            ++wakeUps_.timer;
            runDue(now);
            if (companion)
                companion->runDue(now);
            continue;
        }
        if (fds[0].revents) {
            ++wakeUps_.signal;
            break;
        }
        if (listener && fds[1].revents) {
            ++wakeUps_.ssdp;
            SsdpNotify message;
            bool valid = false;
            while (listener->next(message, valid))
                if (valid) {
                    notify(message, now);
                    if (companion)
                        companion->notify(message, now);
                }
        }
        if (fds[2].revents) {
            ++wakeUps_.address;
            char buffer[8192];
            while (::recv(links, buffer, sizeof buffer, 0) > 0) {
            }
            addressesChanged(now);
        }
        if (fds[3].revents) {
            ++wakeUps_.file;
            alignas(inotify_event) char buffer[4096];
            bool ours = false;
            ssize_t got;
            while ((got = ::read(watch, buffer, sizeof buffer)) > 0) {
                for (ssize_t at = 0; at < got;) {
                    auto* ev = reinterpret_cast<inotify_event*>(buffer + at);
                    if (ev->len > 0 && name == ev->name)
                        ours = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            if (ours)
                reload(now);
        }
        if (companion &&
            std::any_of(fds.begin() + 4, fds.end(), [](const pollfd& p) { return p.revents != 0; })) {
            ++wakeUps_.companion;
            companion->readable(now);
        }
        runDue(now);
        if (companion)
            companion->runDue(now);
    }
    if (links >= 0)
        ::close(links);
    if (watch >= 0)
        ::close(watch);
}

} // namespace vel
