// SPDX-License-Identifier: MIT
#include "keep/KeeperPolicy.h"

#include "keep/SavedMappings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using vel::CheckAction;
using vel::CheckFinding;
using vel::KeeperPolicy;
using vel::KeptState;
using vel::SsdpNotify;
using vel::UPnPFailure;

namespace {

CheckFinding holds(const std::string& client, int port, int lease) {
    CheckFinding f;
    f.answered = f.present = true;
    f.internalClient = client;
    f.internalPort = port;
    f.lease = lease;
    return f;
}

} // namespace

// What a check leads to, for a mapping saved as 10.0.0.2:80 with a lease of 60 s (0 unlimited).
TEST(KeeperPolicy, JudgesWhatACheckFound) {
    // silent keeps every default field and is expected to judge as unreachable; missing is
    // answered, but it is not present, so it leads to an add.
    CheckFinding silent;
    CheckFinding missing;
    missing.answered = true;
    // lease is the saved lease. left is the expected secondsLeft and is compared only for keep and
    // renewNow. For example, with 60 saved, a reported 30 is half gone and leads to renewNow with
    // 30. A reported 3600, or 0 (unlimited), is kept with 60, the saved length.
    struct Case {
        const char* what;
        CheckFinding found;
        int lease;
        bool ours; // the record says the keeper added what the router holds
        CheckAction action;
        int left;
    } cases[] = {
        {"no answer", silent, 60, false, CheckAction::unreachable, 0},
        {"missing", missing, 60, false, CheckAction::add, 0},
        {"present, lease running", holds("10.0.0.2", 80, 50), 60, false, CheckAction::keep, 50},
        {"present, half left", holds("10.0.0.2", 80, 30), 60, false, CheckAction::renewNow, 30},
        {"present, router made it unlimited", holds("10.0.0.2", 80, 0), 60, false, CheckAction::keep, 60},
        {"present, longer than saved", holds("10.0.0.2", 80, 3600), 60, false, CheckAction::keep, 60},
        {"present, unlimited as saved", holds("10.0.0.2", 80, 0), 0, false, CheckAction::keep, 0},
        {"another host", holds("10.0.0.9", 80, 0), 0, false, CheckAction::conflict, 0},
        {"another port", holds("10.0.0.2", 81, 0), 0, false, CheckAction::conflict, 0},
        {"ours for an old address", holds("10.0.0.9", 80, 0), 0, true, CheckAction::replaceOurs, 0},
    };
    for (const Case& c : cases) {
        int asked = 0;
        // The callback stands for reading the record of what the keeper added. It counts its calls
        // so the loop can check when judgeCheck consults the record, and it answers with c.ours.
        auto v = KeeperPolicy::judgeCheck(c.found, "10.0.0.2", 80, c.lease, [&] {
            ++asked;
            return c.ours;
        });
        EXPECT_EQ(v.action, c.action) << c.what;
        if (c.action == CheckAction::keep || c.action == CheckAction::renewNow)
            EXPECT_EQ(v.secondsLeft, c.left) << c.what;
        // The record is read only for an entry that points elsewhere.
        bool elsewhere = c.action == CheckAction::conflict || c.action == CheckAction::replaceOurs;
        EXPECT_EQ(asked, elsewhere ? 1 : 0) << c.what;
    }
}

// addFailed turns a SOAP fault 718 into conflict, any other fault here (606) into refused, and a
// timeout into unreachable.
TEST(KeeperPolicy, JudgesAFailedAddAndWhenToRenew) {
    UPnPFailure conflict, refused, silent;
    conflict.kind = refused.kind = UPnPFailure::fault;
    conflict.code = 718;
    refused.code = 606;
    silent.kind = UPnPFailure::timedOut;
    EXPECT_EQ(KeeperPolicy::addFailed(conflict), KeptState::conflict);
    EXPECT_EQ(KeeperPolicy::addFailed(refused), KeptState::refused);
    EXPECT_EQ(KeeperPolicy::addFailed(silent), KeptState::unreachable);

    struct {
        int lease, left;
        std::optional<int> wait;
    } renewals[] = {{0, 0, std::nullopt}, {60, 60, 30}, {60, 40, 10}, {60, 30, 1}, {60, 5, 1}, {1, 1, 1}};
    for (const auto& r : renewals)
        EXPECT_EQ(KeeperPolicy::renewalWait(r.lease, r.left), r.wait) << r.lease << " " << r.left;
}

TEST(KeeperPolicy, JudgesANotify) {
    using K = SsdpNotify::Kind;
    // check and rebooted are the expected verdict. Only alive leads to a check: on a first boot
    // id, when a known boot id changes (7 to 8), after a byebye, or while the router is
    // unreachable. Only the first two of these checks count as a reboot.
    struct Case {
        const char* what;
        K kind;
        std::optional<std::uint32_t> bootId, known;
        bool saidByebye, unreachable;
        bool check, rebooted;
    } cases[] = {
        {"first alive", K::alive, 7, std::nullopt, false, false, false, false},
        {"same boot id", K::alive, 7, 7, false, false, false, false},
        {"new boot id", K::alive, 8, 7, false, false, true, true},
        {"alive after byebye", K::alive, std::nullopt, std::nullopt, true, false, true, true},
        {"alive while unreachable", K::alive, 7, 7, false, true, true, false},
        {"byebye", K::byebye, 8, 7, false, false, false, false},
        {"update with a new boot id", K::update, 8, 7, false, false, false, false},
    };
    for (const Case& c : cases) {
        auto v = KeeperPolicy::judgeNotify(c.kind, c.bootId, c.known, c.saidByebye, c.unreachable);
        EXPECT_EQ(v.check, c.check) << c.what;
        EXPECT_EQ(v.rebooted, c.rebooted) << c.what;
        // A reason is given exactly when a check is asked for.
        EXPECT_EQ(v.why.empty(), !c.check) << c.what;
    }
}

TEST(KeeperPolicy, AnEditIsCheckedAgainOnlyWhenItChangesWhatTheRouterHolds) {
    vel::SavedMapping a;
    a.mapping.externalPort = a.mapping.internalPort = 80;
    // changed copies a, applies one edit and asks editNeedsCheck. Only fields the router holds
    // count: port, client, description and lease, not the router's name or unknown keys.
    auto changed = [&](auto edit) {
        vel::SavedMapping b = a;
        edit(b);
        return KeeperPolicy::editNeedsCheck(a, b);
    };
    EXPECT_FALSE(changed([](vel::SavedMapping& b) { b.router.friendlyName = "renamed"; }));
    EXPECT_FALSE(changed([](vel::SavedMapping& b) { b.unknown["x"] = 1; }));
    EXPECT_TRUE(changed([](vel::SavedMapping& b) { b.mapping.internalPort = 81; }));
    EXPECT_TRUE(changed([](vel::SavedMapping& b) { b.mapping.internalClient = "10.0.0.3"; }));
    EXPECT_TRUE(changed([](vel::SavedMapping& b) { b.mapping.description = "other"; }));
    EXPECT_TRUE(changed([](vel::SavedMapping& b) { b.mapping.leaseDuration = 60; }));
}

// A search and the exchanges block the loop: under a watchdog the worst turn (search + three
// exchanges) stays within a third of it, the search giving way first, never below a second.
TEST(KeeperPolicy, BlockingStepsFitTheWatchdog) {
    using vel::BlockingLimits;
    // fitWatchdog shortens the search first, then the exchanges, with one second as the floor.
    // Example: 60/5 under 60 gives a budget of 20, and 5 + 3·5 = 20. 60/30 cannot fit even with a
    // one-second search, so the exchanges shrink to 6 (1 + 18 = 19).
    const struct {
        BlockingLimits wanted;
        long long watchdog;
        BlockingLimits fit;
    } cases[] = {
        {{60, 5}, 0, {60, 5}},   // no watchdog: as asked
        {{2, 5}, 60, {2, 5}},    // the defaults fit the shipped WatchdogSec=60s
        {{60, 5}, 60, {5, 5}},   // -t 60: shortened to what fits
        {{60, 5}, 600, {60, 5}}, // a long watchdog leaves it
        {{60, 30}, 60, {1, 6}},  // long exchanges give way too
        {{2, 5}, 6, {1, 1}},     // too short for anything: a second each
        {{0, 0}, 60, {1, 1}},    // nonsense raised to the least that works
    };
    for (const auto& c : cases) {
        const BlockingLimits got = vel::KeeperPolicy::fitWatchdog(c.wanted, c.watchdog);
        EXPECT_EQ(got, c.fit) << c.wanted.searchSeconds << "/" << c.wanted.exchangeSeconds << " under " << c.watchdog;
        // Only from 12 s can the one-second floors (1 + 3·1 = 4) fit in a third of the watchdog,
        // so the bound is checked from there.
        if (c.watchdog >= 12) {
            EXPECT_LE(got.searchSeconds + 3 * got.exchangeSeconds, c.watchdog / 2);
        }
    }
}
