// SPDX-License-Identifier: MIT
#include "upnp/DeviceSearch.h"

#include "base/StdString.h"
#include "base/StringSet.h"
#include "net/Socket.h"
#include "net/UdpSocket.h"
#include "upnp/SsdpNotify.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace vel {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    String location;
    std::uint64_t order; // arrival of the location, for the result order
};

struct Sender {
    std::deque<Pending> queue;
    int remembered = 0;
    int loading = 0;
};

struct Loaded {
    std::uint64_t order;
    DeviceSearch::Found found;
};

// Shared by the searching thread and the loading threads. A loading thread holds it to the end,
// so a search that gave up waiting for it can return while it finishes on its own.
struct Loads {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::uint32_t, Sender> senders;
    std::unordered_set<std::string> seen;
    // How each remembered location was heard (Found::HeardBy bits), and the ST or NT first.
    std::unordered_map<std::string, std::pair<int, String>> heard;
    long rememberedBytes = 0;
    std::uint64_t arrivals = 0;
    std::uint32_t lastServed = 0;
    int workers = 0;
    bool abandoned = false;
    Clock::time_point loadEnd;
    int descriptionLimit = 0;
    bool makeRouters = false;
    SearchOptions routerOptions;
    std::vector<Loaded> loaded;

    // The next location to load, taking the senders in turn; null when none may start now.
    Sender* next(Pending& out) {
        if (senders.empty())
            return nullptr;
        auto start = senders.upper_bound(lastServed);
        for (int pass = 0; pass < 2; ++pass) {
            auto from = pass == 0 ? start : senders.begin();
            auto to = pass == 0 ? senders.end() : start;
            for (auto it = from; it != to; ++it) {
                Sender& s = it->second;
                if (s.queue.empty() || s.loading >= DeviceSearch::maxLoadsPerSender)
                    continue;
                out = std::move(s.queue.front());
                s.queue.pop_front();
                lastServed = it->first;
                return &s;
            }
        }
        return nullptr;
    }
};

// Seconds a load may take when it starts now: the description limit, cut to what is left.
int secondsLeft(const Loads& loads) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(loads.loadEnd - Clock::now()).count();
    return static_cast<int>(std::min<long long>(left, loads.descriptionLimit));
}

DeviceSearch::Found loadOne(const String& location, int seconds, bool makeRouter,
                            const SearchOptions& options) {
    DeviceSearch::Found found;
    found.location = location;
    auto device = std::make_unique<UPnPDevice>();
    device->load(location.c_str(), seconds);
    if (makeRouter) {
        // The router is allocated before it takes the device over.
        found.router.reset(new UPnPRouter(device.release(), options));
        found.router->init();
    } else {
        found.device = std::move(device);
    }
    return found;
}

void loadLoop(const std::shared_ptr<Loads>& loads) {
    std::unique_lock<std::mutex> held(loads->lock);
    Pending pending;
    while (!loads->abandoned) {
        int seconds = secondsLeft(*loads);
        if (seconds < 1)
            break;
        Sender* sender = loads->next(pending);
        if (!sender)
            break;
        ++sender->loading;
        bool makeRouter = loads->makeRouters;
        SearchOptions options = loads->routerOptions;
        held.unlock();
        DeviceSearch::Found found;
        try {
            found = loadOne(pending.location, seconds, makeRouter, options);
        } catch (...) {
            // One unreadable description, or one router whose init failed, hides no other.
        }
        held.lock();
        --sender->loading;
        if ((found.device || found.router) && !loads->abandoned)
            loads->loaded.push_back(Loaded{pending.order, std::move(found)});
    }
    --loads->workers;
    loads->changed.notify_all();
}

// Starts another loading thread when a location waits and a slot is free; under the lock.
void startLoader(const std::shared_ptr<Loads>& loads) {
    if (loads->workers >= DeviceSearch::maxLoads)
        return;
    try {
        std::thread(loadLoop, loads).detach();
        ++loads->workers;
    } catch (std::system_error&) {
        // The running loaders take the location in their turn.
    }
}

// Takes a location from the reply of `from`, within the memory bounds.
void remember(const std::shared_ptr<Loads>& loads, std::uint32_t from, const String& location, int heardBy,
              const String& heardAs) {
    std::lock_guard<std::mutex> guard(loads->lock);
    std::string key(location.c_str(), static_cast<std::size_t>(location.length()));
    if (loads->seen.count(key)) {
        loads->heard[key].first |= heardBy;
        return;
    }
    auto it = loads->senders.find(from);
    if (it == loads->senders.end()) {
        if (static_cast<int>(loads->senders.size()) >= DeviceSearch::maxSenders)
            return;
        it = loads->senders.emplace(from, Sender()).first;
    }
    Sender& sender = it->second;
    if (sender.remembered >= DeviceSearch::maxLocationsPerSender ||
        loads->rememberedBytes + static_cast<long>(key.size()) > DeviceSearch::maxRememberedBytes)
        return;
    loads->rememberedBytes += static_cast<long>(key.size());
    loads->heard[key] = {heardBy, heardAs};
    loads->seen.insert(std::move(key));
    ++sender.remembered;
    sender.queue.push_back(Pending{location, loads->arrivals++});
    startLoader(loads);
}

} // namespace

DeviceSearch::Found::Found() = default;
DeviceSearch::Found::~Found() = default;
DeviceSearch::Found::Found(Found&&) noexcept = default;
DeviceSearch::Found& DeviceSearch::Found::operator=(Found&&) noexcept = default;

String DeviceSearch::searchDatagram(const char* target) {
    String search("M-SEARCH * HTTP/1.1\r\n"
                  "HOST: 239.255.255.250:1900\r\n"
                  "MAN: \"ssdp:discover\"\r\n"
                  "MX: 1\r\n"
                  "ST: ");
    search.append(target).append("\r\n\r\n");
    return search;
}

bool DeviceSearch::readAlive(const char* data, int length, const std::vector<String>& types, String& location,
                             String& nt) {
    SsdpNotify notify;
    if (!SsdpNotify::read(data, length, notify) || notify.kind != SsdpNotify::alive)
        return false;
    for (const String& type : types) {
        if (str(type) == notify.nt) {
            location = notify.location.c_str();
            nt = type;
            return true;
        }
    }
    return false;
}

std::vector<DeviceSearch::Found> DeviceSearch::run() {
    constexpr auto searchInterval = std::chrono::milliseconds(200);
    if (seconds <= 0)
        return {};

    auto loads = std::make_shared<Loads>();
    loads->descriptionLimit = descriptionLimit;
    loads->makeRouters = makeRouters;
    loads->routerOptions = routerOptions;
    const auto listenEnd = Clock::now() + std::chrono::seconds(seconds);
    loads->loadEnd = listenEnd + std::chrono::seconds(descriptionLimit);
    const auto giveUp = listenEnd + std::chrono::milliseconds(boundAfterListeningMs);

    // Whatever ends the search, the loaders still running stop taking work and drop their results.
    struct Abandon {
        Loads& loads;
        ~Abandon() {
            std::lock_guard<std::mutex> guard(loads.lock);
            loads.abandoned = true;
        }
    } abandon{*loads};

    {
        UdpSocket socket;
        socket.open();
        socket.setTimeout(static_cast<int>(searchInterval.count()));
        socket.setMulticastTtl(4);
        // A burst of replies (many devices, or one that floods) must not push a later reply out.
        socket.requestReceiveBuffer(1 << 20);

        std::vector<String> searches;
        for (const String& target : targets)
            searches.push_back(searchDatagram(target.c_str()));
        if (targets.empty())
            searches.push_back(searchDatagram("ssdp:all"));
        SocketAddress group;
        group.setHostAndPort("239.255.255.250", 1900);

        NotifyListener notifications;
        std::string notifyError;
        const bool hearing = hearNotify && notifications.open(notifyError);
        std::vector<String> notifyTypes = targets;

        char buffer[4096];
        const auto fallbackAt = Clock::now() + std::chrono::milliseconds(fallbackAfterMs);
        bool answered = false;
        bool fallingBack = false;
        auto nextSearch = Clock::now();
        for (auto now = Clock::now(); now < listenEnd; now = Clock::now()) {
            if (!answered && !fallingBack && !fallbackTargets.empty() && now >= fallbackAt) {
                // Nothing answered the gateway types in the time a device has to answer.
                fallingBack = true;
                for (const String& target : fallbackTargets) {
                    searches.push_back(searchDatagram(target.c_str()));
                    notifyTypes.push_back(target);
                }
                nextSearch = now;
            }
            // One search per interval, however many replies arrive: answering every reply with a
            // new multicast search would let a few devices flood the network.
            if (now >= nextSearch) {
                for (const String& search : searches)
                    sendDatagram(socket.handle(), group, search.data(), search.length());
                nextSearch = now + searchInterval;
            }
            auto until = std::min(nextSearch, listenEnd);
            if (!answered && !fallingBack && !fallbackTargets.empty())
                until = std::min(until, fallbackAt);
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            pollfd ready[2] = {{socket.handle(), POLLIN, 0}, {notifications.handle(), POLLIN, 0}};
            int waitMs = static_cast<int>(std::max<long long>(wait.count(), 0));
            if (::poll(ready, hearing ? 2 : 1, waitMs) <= 0)
                continue;
            for (int which = 0; which < (hearing ? 2 : 1); ++which) {
                if (!(ready[which].revents & (POLLIN | POLLERR)))
                    continue;
                const int handle = which == 0 ? socket.handle() : notifications.handle();
                SocketAddress from;
                int n;
                try {
                    n = receiveDatagram(handle, from, buffer, sizeof buffer, 0);
                } catch (NoConnectionException&) {
                    continue; // an empty datagram
                } catch (SocketException& e) {
                    if (e.code() == EMSGSIZE || which == 1)
                        continue; // longer than any reply we read; dropped by the socket layer
                    throw;
                }
                if (n <= 0)
                    continue;
                String location;
                String heardAs;
                int heardBy = 0;
                if (which == 1) {
                    if (readAlive(buffer, n, notifyTypes, location, heardAs))
                        heardBy = Found::byNotify;
                } else if (targets.empty()) {
                    if (UPnPDevice::readSearchReply(buffer, n, nullptr, location))
                        heardBy = Found::byReply;
                } else {
                    for (const String& target : targets) {
                        if (UPnPDevice::readSearchReply(buffer, n, target.c_str(), location)) {
                            heardBy = Found::byReply;
                            heardAs = target;
                            break;
                        }
                    }
                    for (std::size_t i = 0; fallingBack && !heardBy && i < fallbackTargets.size(); ++i) {
                        if (UPnPDevice::readSearchReply(buffer, n, fallbackTargets[i].c_str(), location)) {
                            heardBy = Found::byFallback;
                            heardAs = fallbackTargets[i];
                        }
                    }
                }
                if (!heardBy || location.isEmpty())
                    continue;
                if (heardBy != Found::byFallback && (heardBy == Found::byReply || !fallingBack))
                    answered = true;
                remember(loads, from.address(), location, heardBy, heardAs);
            }
        }
    }

    std::vector<Loaded> loaded;
    {
        std::unique_lock<std::mutex> held(loads->lock);
        // Loaders end when nothing is left that may still start; one that outlives the bound
        // (a name lookup that hangs, say) is left behind and its result dropped.
        loads->changed.wait_until(held, giveUp, [&] { return loads->workers == 0; });
        loads->abandoned = true;
        loaded.swap(loads->loaded);
    }

    // The order of the locations in a location set, as a search that loads afterwards gives it.
    std::sort(loaded.begin(), loaded.end(),
              [](const Loaded& a, const Loaded& b) { return a.order < b.order; });
    StringSet order;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const String& location = loaded[i].found.location;
        {
            std::lock_guard<std::mutex> guard(loads->lock);
            auto how = loads->heard.find(str(location));
            if (how != loads->heard.end()) {
                loaded[i].found.heardBy = how->second.first;
                loaded[i].found.heardAs = how->second.second;
            }
        }
        order.add(location);
        index.emplace(str(location), i);
    }
    std::vector<Found> results;
    results.reserve(loaded.size());
    for (const String& location : order)
        results.push_back(std::move(loaded[index.at(str(location))].found));
    return results;
}

} // namespace vel
