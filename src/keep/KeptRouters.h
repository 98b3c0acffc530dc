// SPDX-License-Identifier: MIT
#pragma once

#include "keep/KeptRouter.h"
#include "keep/SsdpNotify.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace vel {

// The UPnP routers a keeper holds something on, one per UDN, whatever is kept there: the kept
// mappings and the kept pinholes of one router share its connection, its backoff, its search and
// its NOTIFY verdict. Each keeper that uses a router says so, and lets go when it keeps nothing
// there any more; the last to let go ends it.
class KeptRouters {
public:
    using TimePoint = KeptRouter::TimePoint;

    KeptRouters(const KeptRouter::Settings& settings, KeptRouter::Hooks hooks);
    ~KeptRouters();
    KeptRouters(const KeptRouters&) = delete;
    KeptRouters& operator=(const KeptRouters&) = delete;

    // The router with `udn`, made when nobody used it yet; `user` uses it until it lets go.
    KeptRouter& use(const std::string& udn, const void* user);
    void letGo(const std::string& udn, const void* user);
    // Null when nobody uses it.
    KeptRouter* find(const std::string& udn) const;
    // Whether `user` is the only one that uses it.
    bool onlyUser(const std::string& udn, const void* user) const;
    // A NOTIFY, judged once for the router with its UDN, for every keeper that uses it.
    void notify(const SsdpNotify& message, TimePoint now, std::chrono::milliseconds spacing);

    std::size_t size() const { return routers_.size(); }
    template <typename F> void forEach(F&& f) const {
        for (const auto& [udn, slot] : routers_)
            f(*slot.router);
    }

private:
    struct Slot {
        std::unique_ptr<KeptRouter> router;
        std::set<const void*> users;
    };

    KeptRouter::Settings settings_; // the routers refer to it
    KeptRouter::Hooks hooks_;
    std::map<std::string, Slot> routers_; // by UDN
};

} // namespace vel
