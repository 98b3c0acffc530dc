// SPDX-License-Identifier: MIT
#include "keep/Keeper.h"

#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "support/ScriptedServer.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using vel::Keeper;
using vel::KeeperSettings;
using vel::SavedMapping;
using vel::SsdpNotify;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using vel::test::TempFolder;
using namespace std::chrono_literals;

namespace {

// A search for a router that is not at its saved location lasts a second, not two.
KeeperSettings quickSearch() {
    KeeperSettings settings;
    settings.searchSeconds = 1;
    return settings;
}

// A keeper of one fake gateway (a WANIPConnection:1 only) on a clock the test moves.
struct KeeperRig {
    FakeGateway gw;
    std::vector<SavedMapping> saved;
    bool savedReadable = true;
    std::vector<std::string> log;
    std::vector<vel::LogLine> lines; // the same, with their events and priorities
    std::string address = "127.0.0.1";
    Keeper::TimePoint now = Keeper::Clock::now();
    Keeper keeper;

    explicit KeeperRig(KeeperSettings settings = quickSearch()) : keeper(settings, loader(), logger()) {
        gw.setDescription(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
        keeper.setAddressProbe([this](const std::string&) { return address; });
    }

    Keeper::Loader loader() {
        return [this](std::vector<SavedMapping>& out, std::string& error) {
            if (!savedReadable) {
                error = "mappings.json:3:7: not valid JSON";
                return false;
            }
            out = saved;
            return true;
        };
    }
    Keeper::Log logger() {
        return [this](const vel::LogLine& line) {
            log.push_back(line.text);
            lines.push_back(line);
        };
    }
    // Another keeper of the same saved set, gateway and log, as after a restart.
    std::unique_ptr<Keeper> another(const KeeperSettings& settings) {
        auto k = std::make_unique<Keeper>(settings, loader(), logger());
        k->setAddressProbe([this](const std::string&) { return address; });
        return k;
    }

    SavedMapping mapping(int port, int lease = 0, const std::string& host = "") {
        SavedMapping m;
        m.router.udn = FakeGateway::udn;
        m.router.location = gw.location();
        m.router.friendlyName = "Fake Gateway";
        m.mapping.protocol = 0;
        m.mapping.externalPort = port;
        m.mapping.internalPort = port;
        m.mapping.internalClient = host;
        m.mapping.description = "kept";
        m.mapping.leaseDuration = lease;
        return m;
    }

    void advance(std::chrono::milliseconds by) {
        now += by;
        keeper.runDue(now);
    }

    std::vector<FakeGateway::Mapping> held() const { return gw.mappings(FakeGateway::ipPath); }
    const FakeGateway::Mapping* heldAt(int port) const {
        static FakeGateway::Mapping found;
        for (const auto& m : held())
            if (m.externalPort == std::to_string(port)) {
                found = m;
                return &found;
            }
        return nullptr;
    }
    int logged(const std::string& start) const {
        return static_cast<int>(std::count_if(log.begin(), log.end(),
                                              [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
    }
    // The priority of the first line that starts with `start`; nullopt when none does.
    std::optional<vel::Priority> priorityOf(const std::string& start) const {
        for (const vel::LogLine& l : lines)
            if (l.text.rfind(start, 0) == 0)
                return l.priority;
        return std::nullopt;
    }
    SsdpNotify alive(std::uint32_t bootId) const {
        SsdpNotify n;
        n.kind = SsdpNotify::alive;
        n.udn = FakeGateway::udn;
        n.usn = n.udn + "::upnp:rootdevice";
        n.nt = "upnp:rootdevice";
        n.location = gw.location();
        n.bootId = bootId;
        return n;
    }
};

TEST(Keeper, AddsWhatIsMissingAndLeavesWhatIsPresent) {
    KeeperRig rig;
    rig.gw.addMapping(FakeGateway::ipPath, {"", "7001", "TCP", "7001", "127.0.0.1", "1", "kept", "0"});
    rig.saved = {rig.mapping(7001), rig.mapping(7002), rig.mapping(7003, 0, "127.0.0.9")};
    ASSERT_TRUE(rig.keeper.start(rig.now));

    // One check each, and the read-back of each add (the lease the router granted).
    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 3 + 2);
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 2);
    EXPECT_EQ(rig.gw.countAction("GetGenericPortMappingEntry"), 0); // never a full listing
    ASSERT_NE(rig.heldAt(7002), nullptr);
    EXPECT_EQ(rig.heldAt(7002)->internalClient, "127.0.0.1");
    ASSERT_NE(rig.heldAt(7003), nullptr);
    EXPECT_EQ(rig.heldAt(7003)->internalClient, "127.0.0.9");
    EXPECT_EQ(rig.keeper.tally().present, 1);
    EXPECT_EQ(rig.keeper.tally().added, 2);
    EXPECT_EQ(rig.logged("added: TCP 7002 -> this computer:7002"), 1);

    // Deleted behind its back: back at the next periodic check, not before.
    rig.gw.removeMapping(FakeGateway::ipPath, "7001");
    rig.gw.clearRequests();
    rig.advance(299s);
    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 0);
    rig.advance(1s);
    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 3 + 1);
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 1);
    EXPECT_NE(rig.heldAt(7001), nullptr);
}

// A port another host holds is reported once, retried at each check, and never taken.
TEST(Keeper, NeverTakesAPortFromAnotherHost) {
    KeeperRig rig;
    rig.gw.addMapping(FakeGateway::ipPath, {"", "7001", "TCP", "22", "127.0.0.7", "1", "theirs", "0"});
    // A gateway that refuses the add itself (the entry is not visible to the check).
    rig.gw.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.action == "AddPortMapping" && r.arg("NewExternalPort") == "7002")
            return FakeGateway::Reply{500, FakeGateway::soapFault(718)};
        return std::nullopt;
    });
    rig.saved = {rig.mapping(7001), rig.mapping(7002)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    for (int i = 0; i < 3; ++i)
        rig.advance(300s);

    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 8); // retried at every check
    EXPECT_EQ(rig.gw.countAction("DeletePortMapping"), 0);
    ASSERT_NE(rig.heldAt(7001), nullptr);
    EXPECT_EQ(rig.heldAt(7001)->internalClient, "127.0.0.7");
    EXPECT_EQ(rig.logged("held by another host: TCP 7001"), 1);
    EXPECT_EQ(rig.logged("held by another host: TCP 7002"), 1);
    EXPECT_EQ(rig.keeper.tally().conflict, 2);

    // Freed by its owner: taken at the next check.
    rig.gw.removeMapping(FakeGateway::ipPath, "7001");
    rig.advance(300s);
    ASSERT_NE(rig.heldAt(7001), nullptr);
    EXPECT_EQ(rig.heldAt(7001)->internalClient, "127.0.0.1");
}

// Only a known router that restarted is checked, at most once per spacing, and a NOTIFY never
// moves where the keeper sends its requests.
TEST(Keeper, NotifyFloodCostsOneCheck) {
    KeeperRig rig;
    rig.saved = {rig.mapping(7001)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    rig.keeper.notify(rig.alive(1), rig.now); // first boot id seen: nothing to compare with
    rig.gw.clearRequests();
    rig.gw.removeMapping(FakeGateway::ipPath, "7001");

    rig.now += 10s;
    for (std::uint32_t boot = 2; boot < 1000; ++boot) {
        SsdpNotify n = rig.alive(boot);
        n.location = "http://127.0.0.1:1/elsewhere.xml";
        rig.keeper.notify(n, rig.now);
        SsdpNotify stranger = rig.alive(boot);
        stranger.udn = "uuid:someone-else";
        rig.keeper.notify(stranger, rig.now);
        rig.keeper.runDue(rig.now);
        rig.now += 1ms;
    }
    // A restarted router forgot its mappings: one add each, no question first; the add's
    // read-back is the only other request.
    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 1);
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 1);
    EXPECT_NE(rig.heldAt(7001), nullptr);
    auto requests = [&] { return rig.gw.requests().size(); };
    // The flood goes on: the next check waits for the spacing.
    rig.now += 4s;
    rig.keeper.notify(rig.alive(5000), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(requests(), 2u);
    rig.advance(1s);
    EXPECT_EQ(requests(), 4u);

    // Alive after byebye, same boot id: checked too. Alive alone: not.
    rig.now += 10s;
    rig.keeper.notify(rig.alive(5000), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(requests(), 4u);
    SsdpNotify bye = rig.alive(5000);
    bye.kind = SsdpNotify::byebye;
    rig.keeper.notify(bye, rig.now);
    rig.keeper.notify(rig.alive(5000), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(requests(), 6u);
    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 3); // the read-backs alone
}

TEST(Keeper, RemovesOnExitOnlyWhatItAdded) {
    for (bool removeOnExit : {false, true}) {
        KeeperSettings settings;
        settings.removeOnExit = removeOnExit;
        KeeperRig rig(settings);
        rig.gw.addMapping(FakeGateway::ipPath, {"", "7001", "TCP", "7001", "127.0.0.1", "1", "kept", "0"});
        rig.gw.addMapping(FakeGateway::ipPath, {"", "7003", "TCP", "22", "127.0.0.7", "1", "theirs", "0"});
        rig.saved = {rig.mapping(7001), rig.mapping(7002), rig.mapping(7003)};
        ASSERT_TRUE(rig.keeper.start(rig.now));
        rig.keeper.stop();
        EXPECT_NE(rig.heldAt(7001), nullptr) << "present before the keeper came";
        EXPECT_NE(rig.heldAt(7003), nullptr) << "another host's";
        EXPECT_EQ(rig.heldAt(7002) == nullptr, removeOnExit);
        EXPECT_EQ(rig.gw.countAction("DeletePortMapping"), removeOnExit ? 1 : 0);
    }
}

TEST(Keeper, RenewsALeaseAtHalfItsLength) {
    KeeperRig rig;
    rig.saved = {rig.mapping(7001, 60)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 1);
    rig.advance(29s);
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 1);
    rig.advance(1s);
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 2);
    EXPECT_EQ(rig.logged("renewed: TCP 7001"), 1);
    rig.advance(30s);
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 3);
    EXPECT_EQ(rig.logged("renewed: TCP 7001"), 1) << "one line per state, not one per lease";

    // Found with little lease left after a restart of the keeper: renewed at once.
    KeeperRig second;
    second.gw.addMapping(FakeGateway::ipPath, {"", "7001", "TCP", "7001", "127.0.0.1", "1", "kept", "20"});
    second.saved = {second.mapping(7001, 60)};
    ASSERT_TRUE(second.keeper.start(second.now));
    EXPECT_EQ(second.gw.countAction("AddPortMapping"), 1);
}

// This computer got a new address: the mapping the keeper made for the old one goes, the new
// one comes; a mapping it did not make stays.
TEST(Keeper, FollowsAnAddressChange) {
    KeeperRig rig;
    rig.address = "127.0.0.2";
    rig.gw.addMapping(FakeGateway::ipPath, {"", "7002", "TCP", "7002", "127.0.0.2", "1", "kept", "0"});
    rig.saved = {rig.mapping(7001), rig.mapping(7002)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    ASSERT_EQ(rig.heldAt(7001)->internalClient, "127.0.0.2");

    rig.address = "127.0.0.3";
    rig.now += 1s;
    rig.keeper.addressesChanged(rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(rig.heldAt(7001)->internalClient, "127.0.0.3");
    EXPECT_EQ(rig.gw.countAction("DeletePortMapping"), 1);
    EXPECT_EQ(rig.heldAt(7002)->internalClient, "127.0.0.2") << "not made by this keeper";
    EXPECT_EQ(rig.logged("address changed"), 1);

    // Gone first and then back as another, as `ip addr del` and `ip addr add` do it: the new
    // address counts at once, not at the retry after the check that had none.
    rig.address = "";
    rig.now += 1s;
    rig.keeper.addressesChanged(rig.now);
    rig.keeper.runDue(rig.now);
    rig.address = "127.0.0.4";
    rig.now += 1s;
    rig.keeper.addressesChanged(rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(rig.heldAt(7001)->internalClient, "127.0.0.4") << ::testing::PrintToString(rig.log);
}

TEST(Keeper, PicksUpEditsAndKeepsTheLastGoodSet) {
    KeeperRig rig;
    rig.saved = {rig.mapping(7001)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    rig.saved.push_back(rig.mapping(7002));
    rig.saved.front().mapping.enabled = false; // no longer kept, but not deleted either
    ASSERT_TRUE(rig.keeper.reload(rig.now));
    rig.keeper.runDue(rig.now);
    EXPECT_NE(rig.heldAt(7002), nullptr);
    EXPECT_NE(rig.heldAt(7001), nullptr);
    EXPECT_EQ(rig.logged("no longer kept: TCP 7001"), 1);

    rig.savedReadable = false;
    EXPECT_FALSE(rig.keeper.reload(rig.now));
    EXPECT_FALSE(rig.keeper.reload(rig.now));
    EXPECT_EQ(rig.logged("cannot read the saved set: mappings.json:3:7"), 1);
    rig.gw.removeMapping(FakeGateway::ipPath, "7002");
    rig.advance(300s);
    EXPECT_NE(rig.heldAt(7002), nullptr) << "the last good set is still kept";
}

TEST(Keeper, ReportsARouterThatIsGoneOrReplaced) {
    KeeperRig rig;
    rig.saved = {rig.mapping(7001)};
    rig.saved.front().router.udn = "uuid:another-router";
    ASSERT_TRUE(rig.keeper.start(rig.now));
    EXPECT_EQ(rig.keeper.tally().noRouter, 1);
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 0);
    EXPECT_EQ(rig.logged("router not reachable"), 1);

    KeeperRig gone;
    gone.saved = {gone.mapping(7001)};
    gone.saved.front().router.location = "http://127.0.0.1:1/rootDesc.xml";
    ASSERT_TRUE(gone.keeper.start(gone.now));
    EXPECT_EQ(gone.keeper.tally().unreachable, 1);
    // Retried soon, then less often; logged once.
    gone.advance(5s);
    gone.advance(10s);
    EXPECT_EQ(gone.logged("router not reachable"), 1);
    EXPECT_EQ(gone.keeper.wakeUps().requests, 3);
}

// What the description offers decides what the keeper can do there: a router with only
// version 2 connection services is kept through them (a mapping may have been saved with the
// igd2 option, which the saved set does not record); one with none says why, not "no answer".
TEST(Keeper, KeepsThroughWhatTheDescriptionOffers) {
    struct Case {
        const char* name;
        std::string description;
        bool added;
        const char* why;
    } cases[] = {
        {"version 2 only",
         FakeGateway::description({FakeGateway::service(FakeGateway::ip2Type, FakeGateway::ipPath)}, "",
                                  "Fake Gateway", 2),
         true, ""},
        {"TR-064 without a connection service",
         FakeGateway::tr064Description(
             {FakeGateway::service("urn:dslforum-org:service:DeviceInfo:1", "/info")}),
         false, "it speaks only TR-064"},
        {"no connection service", FakeGateway::description({}), false, "it offers no WAN connection service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeeperRig rig;
        rig.gw.setDescription(c.description);
        rig.saved = {rig.mapping(7001)};
        ASSERT_TRUE(rig.keeper.start(rig.now));
        EXPECT_EQ(rig.heldAt(7001) != nullptr, c.added);
        EXPECT_EQ(rig.keeper.tally().added, c.added ? 1 : 0);
        if (!c.added) {
            const std::string line =
                "router not reachable: \"Fake Gateway\" (" + std::string(FakeGateway::udn) + "): ";
            EXPECT_EQ(rig.logged(line + c.why), 1) << ::testing::PrintToString(rig.log);
        }
    }
}

// What `journalctl -p warning` shows of a keeper: a mapping lost to another host or refused by
// the router, and a router that does not answer; what goes well (an add, a renewal) is below.
TEST(Keeper, LogsLossesAndFailuresAsWarningsAndRoutineAsInfo) {
    using vel::Priority;
    KeeperRig rig;
    rig.gw.addMapping(FakeGateway::ipPath, {"", "7001", "TCP", "22", "127.0.0.7", "1", "theirs", "0"});
    rig.gw.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.action == "AddPortMapping" && r.arg("NewExternalPort") == "7002")
            return FakeGateway::Reply{500, FakeGateway::soapFault(606)};
        return std::nullopt;
    });
    rig.saved = {rig.mapping(7001), rig.mapping(7002), rig.mapping(7003, 60)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    rig.advance(30s);

    KeeperRig gone;
    gone.saved = {gone.mapping(7001)};
    gone.saved.front().router.location = "http://127.0.0.1:1/rootDesc.xml";
    ASSERT_TRUE(gone.keeper.start(gone.now));

    struct {
        const KeeperRig& rig;
        const char* line;
        Priority priority;
    } cases[] = {
        {rig, "held by another host: TCP 7001", Priority::warning},
        {rig, "refused: TCP 7002", Priority::warning},
        {rig, "added: TCP 7003", Priority::notice},
        {rig, "renewed: TCP 7003", Priority::info},
        {rig, "saved set read", Priority::info},
        {gone, "router not reachable: \"Fake Gateway\"", Priority::warning},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rig.priorityOf(c.line), c.priority) << c.line;
}

// A gateway that another device's UDN describes.
struct Stranger : FakeGateway {
    Stranger() {
        std::string d = description({service(ipType, ipPath)}, "", "Stranger");
        d.replace(d.find(FakeGateway::udn), std::strlen(FakeGateway::udn), "uuid:stranger");
        setDescription(d);
    }
};

std::string closedLocation() {
    vel::test::ScriptedServer gone({});
    return "http://127.0.0.1:" + std::to_string(gone.port()) + "/rootDesc.xml";
}

// The saved location leads nowhere, or to another device: the router is searched for by its
// UDN, used where the search found it, and its new location handed out to be saved.
TEST(Keeper, FindsARouterThatMovedBySearchingForItsUdn) {
    Stranger stranger;
    const struct {
        const char* what;
        std::string location;
    } cases[] = {
        {"nothing at the location", closedLocation()},
        {"another device at the location", stranger.location()},
    };
    for (const auto& c : cases) {
        KeeperRig rig;
        FakeSsdpResponder ssdp;
        ssdp.addReply(FakeSsdpResponder::igdType, stranger.location());
        ssdp.addReply(FakeSsdpResponder::igdType, rig.gw.location());
        std::vector<std::string> moved;
        rig.keeper.setMovedHandler([&](const std::string& udn, const std::string& location) {
            moved.push_back(udn + " " + location);
        });
        rig.saved = {rig.mapping(7001)};
        rig.saved[0].router.location = c.location;
        ASSERT_TRUE(rig.keeper.start(rig.now)) << c.what;
        ASSERT_NE(rig.heldAt(7001), nullptr) << c.what;
        EXPECT_EQ(moved, std::vector<std::string>{std::string(FakeGateway::udn) + " " + rig.gw.location()})
            << c.what;
        EXPECT_EQ(rig.logged("router found at a new location: \"Fake Gateway\""), 1) << c.what;
        EXPECT_EQ(rig.logged("router not reachable"), 0) << c.what;
        EXPECT_EQ(stranger.countAction("AddPortMapping"), 0) << c.what;

        // From now on straight to the new location, also while the set still names the old one.
        const int searches = ssdp.searchCount();
        ASSERT_TRUE(rig.keeper.reload(rig.now));
        rig.gw.removeMapping(FakeGateway::ipPath, "7001");
        rig.advance(300s);
        EXPECT_NE(rig.heldAt(7001), nullptr) << c.what;
        EXPECT_EQ(ssdp.searchCount(), searches) << c.what;
        EXPECT_EQ(moved.size(), 1u) << c.what;
    }
}

// The router restarts on another port while it is kept: at the check its restart asks for,
// nothing listens where it was, so it is looked for at once, not a retry later.
TEST(Keeper, FollowsARouterThatRestartsElsewhere) {
    KeeperRig rig;
    auto before = std::make_unique<FakeGateway>(); // the same router, before it moved
    before->setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, rig.gw.location());
    rig.saved = {rig.mapping(7001)};
    rig.saved[0].router.location = before->location();
    ASSERT_TRUE(rig.keeper.start(rig.now));
    ASSERT_EQ(before->mappings(FakeGateway::ipPath).size(), 1u);
    before.reset();

    rig.now += 1s;
    SsdpNotify bye = rig.alive(1);
    bye.kind = SsdpNotify::byebye;
    rig.keeper.notify(bye, rig.now);
    rig.keeper.notify(rig.alive(1), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_NE(rig.heldAt(7001), nullptr);
    EXPECT_EQ(rig.logged("router found at a new location"), 1);
    EXPECT_EQ(rig.logged("router not reachable"), 0);
    EXPECT_EQ(rig.keeper.tally().added, 1);
}

// A router that is switched off rather than moved costs a search (which holds the keeper up)
// at most once per retry of the backoff (5 s, 10 s, 20 s, ...) and never twice within
// searchSpacing once the retries are slower; a NOTIFY that names another device's location
// moves nothing there.
TEST(Keeper, SearchesForARouterThatIsGoneAtTheBackoffsPace) {
    KeeperRig rig;
    Stranger stranger;
    FakeSsdpResponder ssdp; // hears the searches; the router does not answer them
    rig.saved = {rig.mapping(7001)};
    rig.saved[0].router.location = closedLocation();
    int seen = 0;
    auto searched = [&] { return std::exchange(seen, ssdp.searchCount()) < seen; };

    ASSERT_TRUE(rig.keeper.start(rig.now));
    EXPECT_EQ(rig.keeper.tally().unreachable, 1);
    EXPECT_TRUE(searched());
    rig.advance(4s);
    EXPECT_FALSE(searched());
    rig.advance(1s); // the first retry
    EXPECT_TRUE(searched());
    rig.advance(9s);
    EXPECT_FALSE(searched());
    rig.advance(1s); // 10 s later
    EXPECT_TRUE(searched());

    SsdpNotify alive = rig.alive(7);
    alive.location = stranger.location(); // anyone may claim to be the router
    rig.keeper.notify(alive, rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(stranger.countAction("AddPortMapping"), 0);
    EXPECT_EQ(rig.logged("router found at a new location"), 0);

    for (int i = 0; i < 4; ++i)
        rig.advance(20s);
    rig.advance(300s);
    const int before = ssdp.searchCount();
    rig.advance(59s);
    EXPECT_LE(ssdp.searchCount() - before, 1) << "two searches within a minute";
    EXPECT_TRUE(rig.gw.requests().empty());
    EXPECT_EQ(rig.logged("router not reachable"), 1);
}

// The router comes back at another location and says so in an ssdp:alive: the description
// there is fetched, its UDN compared, and the mapping made there without waiting for a search.
TEST(Keeper, FollowsAnAliveThatNamesTheRoutersNewLocation) {
    KeeperRig rig;
    FakeSsdpResponder ssdp; // answers no search
    std::vector<std::string> moved;
    rig.keeper.setMovedHandler(
        [&](const std::string&, const std::string& location) { moved.push_back(location); });
    rig.saved = {rig.mapping(7001)};
    rig.saved[0].router.location = closedLocation();
    ASSERT_TRUE(rig.keeper.start(rig.now));
    ASSERT_EQ(rig.heldAt(7001), nullptr);
    const int searches = ssdp.searchCount();

    rig.now += 1s; // before the first retry
    rig.keeper.notify(rig.alive(8), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_NE(rig.heldAt(7001), nullptr);
    EXPECT_EQ(moved, std::vector<std::string>{rig.gw.location()});
    EXPECT_EQ(rig.logged("router found at a new location"), 1);
    EXPECT_EQ(rig.logged("router back"), 1);
    EXPECT_EQ(ssdp.searchCount(), searches);
}

// The user is told when kept mappings are lost and cannot be made again (the router stays
// unreachable past the first retry, another host takes a port) and when they are back: once
// per change, with the words of the keeper's event.
TEST(Keeper, TellsTheUserOncePerLossAndReturn) {
    KeeperSettings settings = quickSearch();
    std::vector<std::string> told;
    settings.tell = [&told](const std::string& text) { told.push_back(text); };
    KeeperRig rig(settings);
    rig.saved = {rig.mapping(7001), rig.mapping(7002)};
    for (SavedMapping& m : rig.saved)
        m.router.location = closedLocation();
    ASSERT_TRUE(rig.keeper.start(rig.now));
    EXPECT_EQ(rig.keeper.tally().unreachable, 2);
    EXPECT_TRUE(told.empty()) << "one failed try may be a restart's gap";
    rig.advance(5s);
    EXPECT_EQ(told, std::vector<std::string>{"router not reachable: \"Fake Gateway\""});
    rig.advance(10s);
    EXPECT_EQ(told.size(), 1u);

    rig.now += 1s;
    rig.keeper.notify(rig.alive(3), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(rig.keeper.tally().added, 2);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], "router back: \"Fake Gateway\"");
    EXPECT_EQ(rig.keeper.lastEvent()->text, told[1]);

    rig.gw.removeMapping(FakeGateway::ipPath, "7002");
    rig.gw.addMapping(FakeGateway::ipPath, {"", "7002", "TCP", "22", "127.0.0.7", "1", "theirs", "0"});
    rig.advance(300s);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2], "TCP 7002 held by another host");
    rig.advance(300s);
    EXPECT_EQ(told.size(), 3u);
}

// What the keeper added is recorded beside the saved set: a keeper that starts again still
// removes the mapping it made for this computer's old address (and only that one), and
// removeOnExit also removes what an earlier run added.
TEST(Keeper, ARestartedKeeperStillKnowsWhatItAdded) {
    TempFolder folder;
    KeeperSettings settings = quickSearch();
    settings.addedRecordPath = folder.file("mappings.json.added");
    KeeperRig rig(settings);
    rig.address = "127.0.0.2";
    // This host's, but made by someone else.
    rig.gw.addMapping(FakeGateway::ipPath, {"", "7002", "TCP", "7002", "127.0.0.2", "1", "kept", "0"});
    rig.saved = {rig.mapping(7001), rig.mapping(7002)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    ASSERT_EQ(rig.heldAt(7001)->internalClient, "127.0.0.2");
    struct stat st {};
    ASSERT_EQ(stat(settings.addedRecordPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The address changes while no keeper runs.
    rig.address = "127.0.0.3";
    auto second = rig.another(settings);
    ASSERT_TRUE(second->start(rig.now));
    EXPECT_EQ(rig.heldAt(7001)->internalClient, "127.0.0.3");
    EXPECT_EQ(rig.heldAt(7002)->internalClient, "127.0.0.2") << "not made by a keeper";
    EXPECT_EQ(rig.gw.countAction("DeletePortMapping"), 1);
    EXPECT_EQ(rig.logged("removed: TCP 7001"), 1);

    settings.removeOnExit = true;
    auto third = rig.another(settings);
    ASSERT_TRUE(third->start(rig.now));
    third->stop();
    EXPECT_EQ(rig.heldAt(7001), nullptr) << "added by the second run";
    EXPECT_NE(rig.heldAt(7002), nullptr);
    std::vector<vel::AddedMapping> left;
    std::string error;
    ASSERT_TRUE(vel::AddedRecord(settings.addedRecordPath).load(left, error)) << error;
    EXPECT_TRUE(left.empty()) << vel::test::fileText(settings.addedRecordPath);
}

// A record that does not read counts as "nothing added" and is reported; one that does not
// match what the router holds deletes nothing either. The next add writes a good record.
TEST(Keeper, ARecordThatDoesNotReadOrDoesNotMatchDeletesNothing) {
    auto entry = [](const std::string& udn, int internalPort, const std::string& description) {
        return R"({"router": ")" + udn + R"(", "protocol": "TCP", "externalPort": 7001, "remoteHost": "",
                   "internalClient": "127.0.0.2", "internalPort": )" +
               std::to_string(internalPort) + R"(, "description": ")" + description + R"("})";
    };
    auto record = [](const std::string& entries) { return R"({"version": 1, "added": [)" + entries + "]}"; };
    const std::string udn = FakeGateway::udn;
    const struct {
        const char* what;
        std::string text;
        bool reported;
    } cases[] = {
        {"not JSON", R"({"version": 1, "added": [)", true},
        {"empty", "", true},
        {"a later version", R"({"version": 2, "added": []})", true},
        {"an entry without its internal client",
         record(R"({"router": ")" + udn + R"(", "protocol": "TCP", "externalPort": 7001, "remoteHost": "",
                    "internalPort": 7001, "description": "kept"})"),
         true},
        {"the same mapping twice", record(entry(udn, 7001, "kept") + "," + entry(udn, 7001, "kept")), true},
        {"another internal port", record(entry(udn, 22, "kept")), false},
        {"another description", record(entry(udn, 7001, "theirs")), false},
        {"another router", record(entry("uuid:another-router", 7001, "kept")), false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        KeeperSettings settings = quickSearch();
        settings.addedRecordPath = folder.file("mappings.json.added");
        settings.removeOnExit = true;
        std::ofstream(settings.addedRecordPath) << c.text;
        KeeperRig rig(settings);
        rig.address = "127.0.0.3";
        rig.gw.addMapping(FakeGateway::ipPath, {"", "7001", "TCP", "7001", "127.0.0.2", "1", "kept", "0"});
        rig.saved = {rig.mapping(7001), rig.mapping(7003)};
        ASSERT_TRUE(rig.keeper.start(rig.now)) << c.what;
        rig.keeper.stop();
        EXPECT_EQ(rig.gw.countAction("DeletePortMapping"), 1) << c.what << ": only 7003, added by this run";
        ASSERT_NE(rig.heldAt(7001), nullptr) << c.what;
        EXPECT_EQ(rig.heldAt(7001)->internalClient, "127.0.0.2") << c.what;
        EXPECT_EQ(rig.keeper.tally().conflict, 1) << c.what;
        EXPECT_EQ(rig.logged("cannot read the record of added mappings: " + settings.addedRecordPath),
                  c.reported ? 1 : 0)
            << c.what;
        std::vector<vel::AddedMapping> now;
        std::string error;
        EXPECT_TRUE(vel::AddedRecord(settings.addedRecordPath).load(now, error)) << c.what << ": " << error;
    }
}

// A record that cannot be written (a file where its folder should be) is reported; the keeper
// still knows what this run added and removes it on exit.
TEST(Keeper, ARecordThatCannotBeWrittenStillServesThisRun) {
    TempFolder folder;
    std::ofstream(folder.file("plain")) << "a file, not a folder";
    KeeperSettings settings = quickSearch();
    settings.addedRecordPath = folder.file("plain/mappings.json.added");
    settings.removeOnExit = true;
    KeeperRig rig(settings);
    rig.saved = {rig.mapping(7001)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    ASSERT_NE(rig.heldAt(7001), nullptr);
    EXPECT_EQ(rig.logged("cannot write the record of added mappings: "), 1);
    rig.keeper.stop();
    EXPECT_EQ(rig.heldAt(7001), nullptr);
}

// The keeper's notable events reach the record beside the saved set, one write per event: its
// start, what it added or restored, a port another host holds, a saved set that does not read
// and reads again, a router lost.
TEST(Keeper, RecordsItsLastEvent) {
    TempFolder folder;
    const std::string savedPath = folder.file("mappings.json");
    std::int64_t clock = 1714564980;
    KeeperSettings settings = quickSearch();
    settings.eventRecordPath = vel::KeeperEventRecord::pathFor(savedPath);
    settings.wallClock = [&clock] { return clock; };
    KeeperRig rig(settings);
    auto last = [&] {
        auto event = vel::lastKeeperEvent(savedPath);
        return event ? event->text : std::string("(none)");
    };
    struct stat before {};
    rig.saved = {rig.mapping(7001), rig.mapping(7002)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    EXPECT_EQ(last(), "added 2 mappings that were missing");
    ASSERT_EQ(stat(settings.eventRecordPath.c_str(), &before), 0);

    // Checks and renewals that change nothing write nothing.
    for (int i = 0; i < 3; ++i) {
        clock += 300;
        rig.advance(300s);
    }
    struct stat after {};
    ASSERT_EQ(stat(settings.eventRecordPath.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced without an event";

    clock += 60;
    rig.keeper.notify(rig.alive(1), rig.now);
    rig.gw.removeMapping(FakeGateway::ipPath, "7001");
    rig.gw.removeMapping(FakeGateway::ipPath, "7002");
    rig.now += 10s;
    rig.keeper.notify(rig.alive(2), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(last(), "restored 2 mappings after the router restarted");
    EXPECT_EQ(vel::lastKeeperEvent(savedPath)->when, clock);

    clock += 60;
    rig.gw.removeMapping(FakeGateway::ipPath, "7002");
    rig.gw.addMapping(FakeGateway::ipPath, {"", "7002", "TCP", "22", "127.0.0.7", "1", "theirs", "0"});
    rig.advance(300s);
    EXPECT_EQ(last(), "TCP 7002 held by another host");

    clock += 60;
    rig.savedReadable = false;
    EXPECT_FALSE(rig.keeper.reload(rig.now));
    EXPECT_EQ(last(), "cannot read the saved set, keeping the last set read");
    clock += 60;
    rig.savedReadable = true;
    EXPECT_TRUE(rig.keeper.reload(rig.now));
    EXPECT_EQ(last(), "saved set read again, keeping 2 mappings");
    EXPECT_EQ(rig.keeper.lastEvent()->text, last());

    KeeperRig gone(settings);
    gone.saved = {gone.mapping(7001)};
    gone.saved.front().router.location = "http://127.0.0.1:1/rootDesc.xml";
    clock += 60;
    gone.keeper.start(gone.now);
    EXPECT_EQ(last(), "router not reachable: \"Fake Gateway\"");
}

} // namespace

// What a pass made again for this computer is handed on once per pass (a test from outside
// costs one request per restore), and a pass that made nothing hands on nothing.
TEST(Keeper, HandsOnWhatAPassMadeForThisComputerOnce) {
    KeeperSettings settings = quickSearch();
    std::vector<std::vector<int>> passes;
    settings.restored = [&passes](const std::vector<vel::PortMapping>& made) {
        std::vector<int> ports;
        for (const auto& m : made)
            ports.push_back(m.externalPort);
        passes.push_back(ports);
    };
    KeeperRig rig(settings);
    rig.saved = {rig.mapping(7001), rig.mapping(7002), rig.mapping(7003, 0, "127.0.0.9")};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0], (std::vector<int>{7001, 7002})); // not the other host's 7003

    rig.advance(300s); // every mapping present: nothing made
    EXPECT_EQ(passes.size(), 1u);

    rig.gw.removeMapping(FakeGateway::ipPath, "7001");
    rig.gw.removeMapping(FakeGateway::ipPath, "7002");
    rig.advance(300s); // the periodic check finds both missing
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[1].size(), 2u);
}
