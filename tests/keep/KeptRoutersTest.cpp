// SPDX-License-Identifier: MIT
#include "keep/HeldKeeper.h"
#include "keep/Keeper.h"

#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using vel::HeldEntry;
using vel::HeldKeeper;
using vel::HeldKeeperSettings;
using vel::HeldRecord;
using vel::Keeper;
using vel::KeeperSettings;
using vel::SavedMapping;
using vel::SsdpNotify;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using vel::test::TempFolder;
using namespace std::chrono_literals;

namespace {

constexpr const char* firewallPath = "/ctl/IP6FCtl";
constexpr const char* firewallType = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

// One router that holds a kept mapping (the saved set's) and a kept pinhole (the held record's),
// both keepers sharing it as `velmora-cli keep` has them, on a clock the test moves. The router
// can stop answering (nothing listens where it was) and come back at another port, with the
// pinholes it held.
struct SharedRig {
    TempFolder folder;
    std::string record = folder.file("mappings.json.held");
    std::unique_ptr<FakeGateway> gw = makeGateway();
    FakeSsdpResponder ssdp; // hears the searches; answers once the router is back
    std::mutex mutex;
    std::map<int, std::string> pinholes; // UniqueID -> internal client, across the router's lives
    int nextId = 100;
    std::vector<std::string> log;
    std::vector<SavedMapping> saved;
    Keeper::TimePoint now = Keeper::Clock::now();
    std::unique_ptr<Keeper> keeper;
    std::unique_ptr<HeldKeeper> held;

    SharedRig() {
        KeeperSettings k;
        k.searchSeconds = 1;
        keeper = std::make_unique<Keeper>(
            k,
            [this](std::vector<SavedMapping>& out, std::string&) {
                out = saved;
                return true;
            },
            [this](const vel::LogLine& line) { log.push_back(line.text); });
        keeper->setAddressProbe([](const std::string&) { return std::string("127.0.0.1"); });
        HeldKeeperSettings h;
        h.recordPath = record;
        h.searchSeconds = 1;
        h.watch = false;
        h.checkInterval = std::chrono::hours(24);
        held = std::make_unique<HeldKeeper>(h, [this](const vel::LogLine& line) { log.push_back(line.text); });
        held->shareRouters(keeper->routers());
    }

    std::unique_ptr<FakeGateway> makeGateway() {
        auto g = std::make_unique<FakeGateway>();
        g->setDescription(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath),
                                      FakeGateway::service(firewallType, firewallPath)}));
        g->setHook([this](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
            if (r.path != firewallPath)
                return std::nullopt;
            std::lock_guard lock(mutex);
            if (r.action == "AddPinhole") {
                pinholes[nextId] = r.arg("InternalClient");
                return FakeGateway::Reply{
                    200, FakeGateway::soapResponse(r.action, firewallType,
                                                   {{"UniqueID", std::to_string(nextId++)}})};
            }
            if (!pinholes.count(std::atoi(r.arg("UniqueID").c_str())))
                return FakeGateway::Reply{500, FakeGateway::soapFault(704)};
            return FakeGateway::Reply{200, FakeGateway::soapResponse(r.action, firewallType, {})};
        });
        return g;
    }

    // A mapping in the saved set and a pinhole in the held record, both kept, both on gw.
    void keepBoth() {
        SavedMapping m;
        m.router.udn = FakeGateway::udn;
        m.router.location = gw->location();
        m.router.friendlyName = "Fake Gateway";
        m.mapping.externalPort = m.mapping.internalPort = 7001;
        m.mapping.description = "kept";
        saved = {m};
        HeldEntry e;
        e.kind = HeldEntry::Kind::pinhole;
        e.gateway = FakeGateway::udn;
        e.via = vel::GatewayProtocol::upnp;
        e.location = gw->location();
        e.internalClient = "2001:db8::2";
        e.internalPort = e.externalPort = 8080;
        e.lifetime = 3600;
        e.expires = static_cast<long long>(std::time(nullptr)) + 3600;
        e.uniqueId = 5;
        e.keep = true;
        std::string error;
        EXPECT_TRUE(HeldRecord(record).put(e, error)) << error;
        std::lock_guard lock(mutex);
        pinholes[5] = e.internalClient;
    }

    // One turn of `velmora-cli keep`'s loop: the keeper of the saved set first, then the other.
    void turn(std::chrono::milliseconds by) {
        now += by;
        keeper->runDue(now);
        held->runDue(now);
    }
    void notify(const SsdpNotify& message) {
        keeper->notify(message, now);
        held->notify(message, now);
    }
    SsdpNotify alive(std::uint32_t bootId) const {
        SsdpNotify n;
        n.kind = SsdpNotify::alive;
        n.udn = FakeGateway::udn;
        n.usn = n.udn + "::upnp:rootdevice";
        n.nt = "upnp:rootdevice";
        n.location = gw->location();
        n.bootId = bootId;
        return n;
    }
    int logged(const std::string& start) const {
        return static_cast<int>(std::count_if(log.begin(), log.end(),
                                              [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
    }
    int descriptionFetches() const {
        const auto all = gw->requests();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [](const FakeGateway::Request& r) {
            return r.method == "GET" && r.path == FakeGateway::descriptionPath;
        }));
    }
    std::string lines() const {
        std::string all;
        for (const auto& l : log)
            all += l + "\n";
        return all;
    }
    int searches() const { return static_cast<int>(keeper->wakeUps().searches + held->searches()); }
};

} // namespace

// The router stops answering: it is searched for once per retry, not once per keeper, said once,
// and both kept items say how they stand; it comes back elsewhere and both are kept there again.
TEST(KeptRouters, ARouterWithAMappingAndAPinholeIsOneRouterToBothKeepers) {
    SharedRig rig;
    rig.keepBoth();
    ASSERT_TRUE(rig.keeper->start(rig.now));
    ASSERT_TRUE(rig.held->start(rig.now));
    EXPECT_EQ(rig.keeper->tally().added, 1);
    EXPECT_EQ(rig.held->tally().renewed, 1);
    EXPECT_EQ(rig.descriptionFetches(), 1) << "one connection for both";
    const std::string firstLocation = rig.gw->location();

    rig.gw.reset();
    rig.turn(300s); // the mapping's periodic check gets no answer
    EXPECT_EQ(rig.logged("router not reachable"), 1) << rig.lines();
    EXPECT_EQ(rig.keeper->tally().unreachable, 1);
    EXPECT_EQ(rig.held->tally().unreachable, 1) << "the pinhole's state follows without a request";

    // At each retry its location is tried and a search made: once, not once per keeper.
    for (auto retry : {5s, 10s}) {
        const int before = rig.searches();
        rig.turn(retry);
        EXPECT_EQ(rig.searches(), before + 1) << "one search per turn, whoever keeps what\n" << rig.lines();
    }
    EXPECT_EQ(rig.logged("router not reachable"), 1) << rig.lines();

    rig.gw = rig.makeGateway();
    rig.ssdp.addReply(FakeSsdpResponder::igdType, rig.gw->location());
    rig.turn(20s);
    EXPECT_EQ(rig.logged("router found at a new location"), 1);
    EXPECT_EQ(rig.logged("router back"), 1);
    EXPECT_EQ(rig.keeper->tally().added, 1);
    EXPECT_EQ(rig.held->tally().renewed, 1);
    EXPECT_EQ(rig.gw->mappings(FakeGateway::ipPath).size(), 1u);
    EXPECT_EQ(rig.gw->countAction("UpdatePinhole"), 1);
    EXPECT_EQ(rig.descriptionFetches(), 1) << "found once, for both";
    std::vector<HeldEntry> recorded;
    std::string error;
    ASSERT_TRUE(HeldRecord(rig.record).load(recorded, error)) << error;
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].location, rig.gw->location());
    EXPECT_NE(recorded[0].location, firstLocation);
}

// A restart told by NOTIFY is judged once: one line, and both the mapping and the pinhole are
// made again at once (the pinhole with a new UniqueID), over the one connection.
TEST(KeptRouters, ARestartIsJudgedOnceForBothKeepers) {
    SharedRig rig;
    rig.keepBoth();
    ASSERT_TRUE(rig.keeper->start(rig.now));
    ASSERT_TRUE(rig.held->start(rig.now));
    rig.notify(rig.alive(1));
    {
        std::lock_guard lock(rig.mutex);
        rig.pinholes.clear();
    }
    rig.gw->removeMapping(FakeGateway::ipPath, "7001");
    rig.gw->clearRequests();
    rig.now += 1s;
    rig.notify(rig.alive(2));
    rig.turn(0s);
    EXPECT_EQ(rig.logged("router restarted"), 1);
    EXPECT_EQ(rig.gw->mappings(FakeGateway::ipPath).size(), 1u);
    EXPECT_EQ(rig.gw->countAction("AddPinhole"), 1);
    EXPECT_EQ(rig.gw->countAction("UpdatePinhole"), 0) << "the old id died with the router";
    EXPECT_EQ(rig.held->tally().remade, 1);
    EXPECT_EQ(rig.descriptionFetches(), 0);
}
