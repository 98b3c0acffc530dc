// SPDX-License-Identifier: MIT
#include "keep/Keeper.h"

#include "support/FakeGateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using vel::Keeper;
using vel::KeeperSettings;
using vel::KeptMapping;
using vel::SsdpNotify;
using vel::test::FakeGateway;
using namespace std::chrono_literals;

namespace {

// A keeper of one fake gateway (a WANIPConnection:1 only) on a clock the test moves.
struct KeeperRig {
    FakeGateway gw;
    std::vector<KeptMapping> saved;
    bool savedReadable = true;
    std::vector<std::string> log;
    std::string address = "127.0.0.1";
    Keeper::TimePoint now = Keeper::Clock::now();
    Keeper keeper;

    explicit KeeperRig(KeeperSettings settings = {})
        : keeper(
              settings,
              [this](std::vector<KeptMapping>& out, std::string& error) {
                  if (!savedReadable) {
                      error = "mappings.json:3:7: not valid JSON";
                      return false;
                  }
                  out = saved;
                  return true;
              },
              [this](const std::string& line) { log.push_back(line); }) {
        gw.setDescription(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
        keeper.setAddressProbe([this](const std::string&) { return address; });
    }

    KeptMapping mapping(int port, int lease = 0, const std::string& host = "") {
        KeptMapping m;
        m.udn = FakeGateway::udn;
        m.location = gw.location();
        m.friendlyName = "Fake Gateway";
        m.protocol = 0;
        m.externalPort = port;
        m.internalPort = port;
        m.internalHost = host;
        m.description = "kept";
        m.lease = lease;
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

    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 3);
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
    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 3);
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
    // A restarted router forgot its mappings: one add each, no question first.
    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 0);
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 1);
    EXPECT_NE(rig.heldAt(7001), nullptr);
    auto requests = [&] { return rig.gw.requests().size(); };
    // The flood goes on: the next check waits for the spacing.
    rig.now += 4s;
    rig.keeper.notify(rig.alive(5000), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(requests(), 1u);
    rig.advance(1s);
    EXPECT_EQ(requests(), 2u);

    // Alive after byebye, same boot id: checked too. Alive alone: not.
    rig.now += 10s;
    rig.keeper.notify(rig.alive(5000), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(requests(), 2u);
    SsdpNotify bye = rig.alive(5000);
    bye.kind = SsdpNotify::byebye;
    rig.keeper.notify(bye, rig.now);
    rig.keeper.notify(rig.alive(5000), rig.now);
    rig.keeper.runDue(rig.now);
    EXPECT_EQ(requests(), 3u);
    EXPECT_EQ(rig.gw.countAction("GetSpecificPortMappingEntry"), 0);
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
}

TEST(Keeper, PicksUpEditsAndKeepsTheLastGoodSet) {
    KeeperRig rig;
    rig.saved = {rig.mapping(7001)};
    ASSERT_TRUE(rig.keeper.start(rig.now));
    rig.saved.push_back(rig.mapping(7002));
    rig.saved.front().enabled = false; // no longer kept, but not deleted either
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
    rig.saved.front().udn = "uuid:another-router";
    ASSERT_TRUE(rig.keeper.start(rig.now));
    EXPECT_EQ(rig.keeper.tally().noRouter, 1);
    EXPECT_EQ(rig.gw.countAction("AddPortMapping"), 0);
    EXPECT_EQ(rig.logged("router not reachable"), 1);

    KeeperRig gone;
    gone.saved = {gone.mapping(7001)};
    gone.saved.front().location = "http://127.0.0.1:1/rootDesc.xml";
    ASSERT_TRUE(gone.keeper.start(gone.now));
    EXPECT_EQ(gone.keeper.tally().unreachable, 1);
    // Retried soon, then less often; logged once.
    gone.advance(5s);
    gone.advance(10s);
    EXPECT_EQ(gone.logged("router not reachable"), 1);
    EXPECT_EQ(gone.keeper.wakeUps().requests, 3);
}

} // namespace
