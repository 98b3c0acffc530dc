// SPDX-License-Identifier: MIT
#include "keep/KeptRouters.h"

#include <utility>

namespace vel {

KeptRouters::KeptRouters(const KeptRouter::Settings& settings, KeptRouter::Hooks hooks)
    : settings_(settings), hooks_(std::move(hooks)) {}

KeptRouters::~KeptRouters() = default;

KeptRouter& KeptRouters::use(const std::string& udn, const void* user) {
    // A new UDN gets an empty slot here, and its router is made once and then shared; the users
    // are a set, so a user that calls use() twice is still ended by a single letGo().
    Slot& slot = routers_[udn];
    if (!slot.router)
        slot.router = std::make_unique<KeptRouter>(udn, settings_, hooks_);
    slot.users.insert(user);
    return *slot.router;
}

void KeptRouters::letGo(const std::string& udn, const void* user) {
    auto it = routers_.find(udn);
    if (it == routers_.end())
        return;
    // A UDN nobody uses, or a user that never used it, changes nothing; the slot, and its router
    // with it, goes only when its last user lets go.
    it->second.users.erase(user);
    if (it->second.users.empty())
        routers_.erase(it);
}

KeptRouter* KeptRouters::find(const std::string& udn) const {
    auto it = routers_.find(udn);
    return it == routers_.end() ? nullptr : it->second.router.get();
}

bool KeptRouters::onlyUser(const std::string& udn, const void* user) const {
    auto it = routers_.find(udn);
    // True only for exactly one user, and that user is `user`.
    return it != routers_.end() && it->second.users.size() == 1 && it->second.users.count(user) == 1;
}

void KeptRouters::notify(const SsdpNotify& message, TimePoint now, std::chrono::milliseconds spacing) {
    // A NOTIFY for a UDN nobody uses is dropped, and whether it scheduled a check is not passed
    // on.
    if (KeptRouter* r = find(message.udn))
        r->notified(message, now, spacing);
}

} // namespace vel
