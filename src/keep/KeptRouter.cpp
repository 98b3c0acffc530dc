// SPDX-License-Identifier: MIT
#include "keep/KeptRouter.h"

#include "base/Exceptions.h"
#include "base/StdString.h"
#include "keep/KnownRouter.h"
#include "keep/SavedMappings.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vel {

namespace {

// Words of the keeper's events and of the reasons its lines give; the lines themselves are
// LogEvents, each with its priority.
const char* const texts[] = {
    "router not reachable",     // 0
    "not the saved router",     // 1
    "router back",              // 2
    "a search did not find it", // 3
    "announced at",             // 4
};

} // namespace

using std::chrono::duration_cast;

KeptRouter::KeptRouter(std::string udnOf, const Settings& settings, Hooks hooks)
    : udn(std::move(udnOf)), settings_(settings), hooks_(std::move(hooks)) {}

KeptRouter::~KeptRouter() = default;

std::string KeptRouter::label() const {
    // A router nothing named yet (not reached in this run, no name saved) goes by its UDN.
    if (friendlyName.empty())
        return udn;
    return "\"" + friendlyName + "\" (" + udn + ")";
}

std::string KeptRouter::shortLabel() const {
    return friendlyName.empty() ? udn : "\"" + friendlyName + "\"";
}

void KeptRouter::follow(const SavedMapping& m) {
    const SavedRouter& saved = m.router;
    if (!saved.location.empty() && savedLocation != saved.location) {
        savedLocation = saved.location;
        if (location != saved.location) {
            location = saved.location;
            router.reset();
        }
    }
    if (friendlyName.empty() || !saved.friendlyName.empty())
        friendlyName = saved.friendlyName;
}

KeptRouter::Clock::duration KeptRouter::searchWait() const {
    return duration_cast<Clock::duration>(std::min(retry, settings_.searchSpacing));
}

bool KeptRouter::connect(TimePoint now, KeptState& failedState, std::string& why) {
    if (router)
        return true;
    auto device = std::make_unique<UPnPDevice>();
    why.clear();
    failedState = KeptState::unreachable;
    try {
        count(hooks_.requests);
        device->load(location.c_str(), settings_.exchangeSeconds);
        if (str(device->UDN) != udn) {
            // Something else answers there now: the saved router is not taken to be it.
            why = std::string(texts[1]) + ": " + location + " describes " + str(device->UDN);
            failedState = KeptState::noRouter;
        }
    } catch (SocketException& e) {
        why = location + ": " + std::strerror(e.code());
    } catch (Exception&) {
        why = location + ": no usable description";
    }
    std::unique_ptr<UPnPRouter> found;
    if (why.empty()) {
        found = std::make_unique<UPnPRouter>(device.release());
        found->init();
    } else {
        // One fetch in place of the search: a turn with a router costs no more than before.
        const bool announced = !announcedLocation.empty() && announcedLocation != location;
        found = followAnnounced(why);
        if (!found && !announced)
            found = search(now, why);
    }
    if (!found)
        return false;
    // A mapping may have been saved through a router's version 2 services (the igd2 option of
    // the window or the command line, which the saved set does not record): a router that
    // offers only those is kept through them.
    if (found->needsIGD2())
        found->useVersion2Services();
    friendlyName = str(found->friendlyName());
    router = std::move(found);
    // One record per add and renewal would grow for as long as the keeper runs; nothing here
    // reads the list, only the record each add returns.
    router->setCreatedMapsLimit(1);
    for (UPnPService* s : router->connectionServices())
        s->client.timeLimitSeconds = settings_.exchangeSeconds;
    return true;
}

std::unique_ptr<UPnPRouter> KeptRouter::followAnnounced(std::string& why) {
    const std::string at = std::exchange(announcedLocation, std::string());
    if (at.empty() || at == location)
        return nullptr;
    // A NOTIFY can come from anyone: its location counts only when the description there has
    // this router's UDN, as a search answer's does.
    count(hooks_.requests);
    FoundRouter found =
        openKnownRouter(SavedRouter{udn, friendlyName, at}, SearchOptions(), settings_.exchangeSeconds);
    if (!found.router) {
        why += std::string("; ") + texts[4] + " " + found.why;
        return nullptr;
    }
    moveTo(at);
    return std::move(found.router);
}

void KeptRouter::moveTo(const std::string& at) {
    hooks_.log(logLine<LogEvent::routerMoved>(label(), location, at));
    location = at;
    if (hooks_.moved)
        hooks_.moved(udn, at);
}

std::unique_ptr<UPnPRouter> KeptRouter::search(TimePoint now, std::string& why) {
    // The search blocks the one loop for searchSeconds (no renewal, NOTIFY or edit is handled
    // meanwhile), and a router that is switched off rather than moved would cost one at every
    // retry: at most one per retry of the backoff, and never more than one per searchSpacing
    // once the retries are slower than that.
    if (lastSearch != TimePoint::min() && now - lastSearch < searchWait())
        return nullptr;
    lastSearch = now;
    count(hooks_.searches);
    FoundRouter found;
    try {
        // Only the answers to this search, with the description fetched and its UDN compared.
        found = searchKnownRouter(udn, settings_.searchSeconds, SearchOptions());
    } catch (Exception&) {
        // No search socket: the same as no answer.
    }
    if (!found.router) {
        why += std::string("; ") + texts[3];
        return nullptr;
    }
    const std::string at = str(found.router->device()->location);
    if (at != location)
        moveTo(at);
    return std::move(found.router);
}

void KeptRouter::failed(TimePoint now, const std::string& why, KeptState as) {
    failedAs = as;
    retry = KeeperPolicy::nextRetry(retry, settings_.retryAfter, settings_.checkInterval);
    if (!unreachable) {
        hooks_.log(logLine<LogEvent::routerUnreachable>(label(), why, std::to_string(retry.count())));
        if (hooks_.event)
            hooks_.event(std::string(texts[0]) + ": " + shortLabel());
    }
    unreachable = true;
    router.reset();
    nextCheck = now + retry;
}

void KeptRouter::answered(TimePoint now) {
    reached();
    nextCheck = now + settings_.checkInterval;
}

void KeptRouter::reached() {
    if (unreachable) {
        hooks_.log(logLine<LogEvent::routerBack>(label()));
        if (hooks_.event)
            hooks_.event(std::string(texts[2]) + ": " + shortLabel());
    }
    unreachable = false;
    retry = std::chrono::seconds(0);
}

bool KeptRouter::notified(const SsdpNotify& message, TimePoint now, std::chrono::milliseconds spacing) {
    if (message.kind == SsdpNotify::byebye) {
        saidByebye = true;
        return false;
    }
    RestartVerdict v = KeeperPolicy::judgeNotify(message.kind, message.bootId, bootId, saidByebye, unreachable);
    if (message.bootId)
        bootId = message.bootId;
    if (message.kind != SsdpNotify::alive)
        return false;
    saidByebye = false;
    // An alive from elsewhere: the router may have moved there (its restart on another port
    // says so in the very NOTIFY that tells of the restart). Followed at the next check.
    const bool elsewhere = !message.location.empty() && message.location != location;
    if (elsewhere)
        announcedLocation = message.location;
    if (!v.check && elsewhere && (unreachable || !router)) {
        v.check = true;
        v.why = "alive at " + message.location;
    }
    if (!v.check)
        return false;
    // However many messages come, one check per router per spacing; the first at once.
    TimePoint earliest = lastNotifyCheck == TimePoint::min() ? now : lastNotifyCheck + duration_cast<Clock::duration>(spacing);
    TimePoint at = std::max(now, earliest);
    // A router that restarted forgot its mappings: they are added straight away.
    rebooted = rebooted || v.rebooted;
    if (v.rebooted)
        ++restarts;
    if (at < nextCheck) {
        nextCheck = at;
        lastNotifyCheck = at;
        hooks_.log(logLine<LogEvent::routerRestarted>(label(), v.why));
        return true;
    }
    return false;
}

} // namespace vel
