// SPDX-License-Identifier: MIT
#include "keep/HeldKeeper.h"

#include "support/PcpTestServer.h"
#include "keep/PortControlGateway.h"
#include "support/FakeGateway.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using vel::HeldEntry;
using vel::HeldKeeper;
using vel::HeldKeeperSettings;
using vel::HeldRecord;
using vel::test::FakeGateway;
using vel::test::PcpTestServer;
using vel::test::TempFolder;
using namespace std::chrono_literals;

namespace {

int freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

long long wallNow() {
    return static_cast<long long>(std::time(nullptr));
}

// A keeper of a record in a private folder, its PCP gateway a loopback server, on a clock the
// test moves.
struct HeldRig {
    TempFolder folder;
    std::string record = folder.file("mappings.json.held");
    PcpTestServer server;
    int announcePort = freeUdpPort();
    std::vector<std::string> log;
    mutable std::vector<std::string> told; // what the user was told (settings() hands out the teller)
    mutable std::mutex logMutex; // the keeper's loop may log on its own thread
    HeldKeeper::TimePoint now = HeldKeeper::Clock::now();
    std::unique_ptr<HeldKeeper> keeper;

    // The first wait leaves room for a busy machine (sanitizers, parallel tests): an answer
    // later than both waits would make the gateway look silent.
    vel::PortControl::Options quick(int firstWaitMs = 2000) const {
        vel::PortControl::Options o;
        o.port = server.port();
        o.firstWaitMs = firstWaitMs;
        o.attempts = 2;
        return o;
    }
    HeldKeeperSettings settings(int firstWaitMs = 2000) const {
        HeldKeeperSettings s;
        s.recordPath = record;
        s.portControl = quick(firstWaitMs);
        s.announcePort = announcePort;
        s.searchSeconds = 1;
        // The cheap request per check interval has tests of its own; elsewhere it stays out of
        // the requests counted.
        s.checkInterval = std::chrono::hours(24);
        s.tell = [this](const std::string& text) {
            std::lock_guard lock(logMutex);
            told.push_back(text);
        };
        return s;
    }
    HeldKeeper& make(const HeldKeeperSettings& s) {
        keeper = std::make_unique<HeldKeeper>(s, [this](const vel::LogLine& line) {
            std::lock_guard lock(logMutex);
            log.push_back(line.text);
        });
        return *keeper;
    }
    HeldKeeper& make() { return make(settings()); }

    // A kept mapping, made as 'add --keep' makes it (over NAT-PMP when asked).
    HeldEntry add(int port, std::uint32_t lifetime, bool natPmp = false) {
        vel::PortControlGateway gw;
        gw.address = *vel::IpAddress::parse("127.0.0.1");
        if (natPmp)
            gw.protocol = vel::PortControlProtocol::natPmp;
        vel::PortControlActions actions(gw, record, quick());
        vel::PortControlActions::AddRequest request;
        request.externalPort = request.internalPort = port;
        request.lifetime = lifetime;
        request.keep = true;
        auto out = actions.add(request);
        EXPECT_TRUE(out.ok()) << out.failure.text() << out.recordError;
        return *out.entry;
    }
    std::vector<HeldEntry> recorded() const {
        std::vector<HeldEntry> all;
        std::string error;
        EXPECT_TRUE(HeldRecord(record).load(all, error)) << error;
        return all;
    }
    void advance(std::chrono::milliseconds by) {
        now += by;
        keeper->runDue(now);
    }
    // Waits (really) until one of the keeper's handles is readable, then lets it read.
    bool deliver(int ms = 1000) {
        std::vector<pollfd> fds;
        for (int h : keeper->handles())
            fds.push_back({h, POLLIN, 0});
        bool ready = ::poll(fds.data(), fds.size(), ms) > 0;
        keeper->readable(now);
        keeper->runDue(now);
        return ready;
    }
    // The keeper's log, for a failure's message.
    std::string lines() const {
        std::lock_guard lock(logMutex);
        std::string all;
        for (const auto& l : log)
            all += l + "\n";
        return all;
    }
    int logged(const std::string& start) const {
        std::lock_guard lock(logMutex);
        return static_cast<int>(std::count_if(log.begin(), log.end(),
                                              [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
    }
    // The MAP requests for internal port `port` (a retransmission, when an answer was slow, is
    // the same request).
    std::vector<PcpTestServer::Request> maps(int port) const {
        std::vector<PcpTestServer::Request> out;
        for (const auto& r : server.requests())
            if (r.opcode == PcpTestServer::opMap && r.internalPort == port && !r.resent)
                out.push_back(r);
        return out;
    }
    // The requests with `opcode`, each once however often it was sent.
    int asked(std::uint8_t opcode) const {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.opcode == opcode && !r.resent ? 1 : 0;
        return n;
    }
    bool serverHolds(int port) const {
        auto m = server.mappings();
        return std::any_of(m.begin(), m.end(), [&](const auto& x) { return x.externalPort == port; });
    }
};

std::string hex(const PcpTestServer::Nonce& n) {
    return vel::pcp::nonceHex(n);
}

TEST(HeldKeeper, RenewsAtHalfTheLifetimeWithTheSameNonce) {
    HeldRig rig;
    HeldEntry made = rig.add(7001, 60);
    rig.server.clearRequests();
    HeldKeeper& k = rig.make();
    ASSERT_TRUE(k.start(rig.now));
    ASSERT_EQ(rig.maps(7001).size(), 1u); // checked once at start
    EXPECT_EQ(k.nextDue(), rig.now + 30s);

    rig.advance(29s);
    EXPECT_EQ(rig.maps(7001).size(), 1u);
    rig.advance(1s);
    auto sent = rig.maps(7001);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) {
        EXPECT_EQ(hex(r.nonce), made.nonce); // another nonce would be another mapping
        EXPECT_EQ(r.suggestedPort, 7001);
        EXPECT_EQ(r.lifetime, 60u);
    }
    EXPECT_EQ(rig.server.mappings().size(), 1u);
    EXPECT_EQ(k.state(made.key()), HeldKeeper::State::renewed);
    EXPECT_EQ(rig.logged("renewed: TCP 7001 -> 127.0.0.1:7001 on PCP gateway 127.0.0.1, lifetime 60 s"), 1)
        << "one line per state, not one per renewal";
    auto rec = rig.recorded();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].nonce, made.nonce);
    EXPECT_GE(rec[0].expires, wallNow() + 59);

    // The gateway grants less than asked: the rhythm follows what it granted.
    rig.server.setMaxLifetime(20);
    rig.advance(30s);
    EXPECT_EQ(k.nextDue(), rig.now + 10s);
}

TEST(HeldKeeper, AnEpochThatWentBackMakesEverythingAgainAtOnce) {
    HeldRig rig;
    HeldEntry a = rig.add(7001, 60);
    HeldEntry b = rig.add(7002, 3600);
    HeldKeeper& k = rig.make();
    ASSERT_TRUE(k.start(rig.now));
    rig.server.restart(3); // forgets both; its epoch starts again
    rig.server.clearRequests();

    rig.advance(30s); // only a is due; its answer tells of the restart
    EXPECT_EQ(rig.logged("router restarted: PCP gateway 127.0.0.1, epoch 10"), 1); // 1000 and a little -> 3
    ASSERT_EQ(rig.maps(7002).size(), 1u);
    EXPECT_EQ(hex(rig.maps(7002)[0].nonce), b.nonce);
    EXPECT_EQ(rig.maps(7001).size(), 1u); // the answer that told made a again already
    EXPECT_TRUE(rig.serverHolds(7001));
    EXPECT_TRUE(rig.serverHolds(7002));
    EXPECT_EQ(k.state(a.key()), HeldKeeper::State::remade);
    EXPECT_EQ(k.state(b.key()), HeldKeeper::State::remade);
    EXPECT_EQ(rig.logged("made again: TCP 7002"), 1);
    EXPECT_EQ(k.nextDue(), rig.now + 30s);
}

TEST(HeldKeeper, OnlyAnAnnounceFromTheGatewayMakesEverythingAgain) {
    HeldRig rig;
    HeldEntry a = rig.add(7001, 3600);
    HeldKeeper& k = rig.make();
    ASSERT_TRUE(k.start(rig.now));
    ASSERT_FALSE(k.handles().empty());
    rig.server.restart();
    rig.server.clearRequests();

    // From another address on the link: read and dropped.
    rig.server.announce(rig.announcePort, "127.0.0.2");
    EXPECT_TRUE(rig.deliver());
    EXPECT_EQ(rig.logged("router restarted"), 0);
    EXPECT_TRUE(rig.server.requests().empty());
    EXPECT_FALSE(rig.serverHolds(7001));

    rig.server.announce(rig.announcePort);
    EXPECT_TRUE(rig.deliver());
    EXPECT_EQ(rig.logged("router restarted: PCP gateway 127.0.0.1, ANNOUNCE, epoch "), 1);
    ASSERT_EQ(rig.maps(7001).size(), 1u);
    EXPECT_EQ(hex(rig.maps(7001)[0].nonce), a.nonce);
    EXPECT_TRUE(rig.serverHolds(7001));
    EXPECT_EQ(k.state(a.key()), HeldKeeper::State::remade);

    // A flood of them costs one more round, after the spacing, not one per message.
    for (int i = 0; i < 5; ++i)
        rig.server.announce(rig.announcePort);
    rig.deliver();
    EXPECT_EQ(rig.maps(7001).size(), 1u);
    EXPECT_EQ(k.nextDue(), rig.now + 5s);
    rig.advance(5s);
    EXPECT_EQ(rig.maps(7001).size(), 2u);
    EXPECT_EQ(rig.logged("router restarted"), 2);
}

TEST(HeldKeeper, ASilentGatewayIsTriedAgainWithBackoff) {
    HeldRig rig;
    HeldEntry a = rig.add(7001, 3600);
    HeldEntry b = rig.add(7002, 3600);
    rig.server.setSilent(true);
    rig.server.clearRequests();
    HeldKeeper& k = rig.make(rig.settings(20)); // nothing answers: no need to wait long
    ASSERT_TRUE(k.start(rig.now));
    // One exchange (two sends) for the gateway, not one per entry.
    EXPECT_EQ(rig.server.count(PcpTestServer::opMap), 2);
    EXPECT_EQ(k.state(a.key()), HeldKeeper::State::unreachable);
    EXPECT_EQ(k.state(b.key()), HeldKeeper::State::unreachable);
    EXPECT_EQ(k.tally().unreachable, 2);
    EXPECT_EQ(rig.logged("router not reachable: PCP gateway 127.0.0.1: "), 1);

    const std::chrono::seconds waits[] = {5s, 10s, 20s, 40s};
    for (auto wait : waits) {
        EXPECT_EQ(k.nextDue(), rig.now + wait);
        rig.server.clearRequests();
        rig.advance(wait - 1s);
        EXPECT_EQ(rig.server.count(PcpTestServer::opMap), 0);
        rig.advance(1s);
        EXPECT_EQ(rig.server.count(PcpTestServer::opMap), 2);
    }
    EXPECT_EQ(rig.logged("router not reachable"), 1); // said once

    rig.server.setSilent(false);
    rig.advance(80s);
    EXPECT_EQ(rig.logged("router back: PCP gateway 127.0.0.1"), 1);
    EXPECT_EQ(k.tally().renewed, 2);
    EXPECT_EQ(k.nextDue(), rig.now + 1800s);
}

TEST(HeldKeeper, APortTakenAfterARestartIsGivenBackNotMoved) {
    HeldRig rig;
    HeldEntry a = rig.add(7001, 3600);
    HeldKeeper& k = rig.make();
    ASSERT_TRUE(k.start(rig.now));
    rig.server.restart();
    rig.server.takePort(vel::pcp::ipTcp, 7001);

    rig.advance(1800s);
    EXPECT_EQ(k.state(a.key()), HeldKeeper::State::conflict);
    EXPECT_EQ(
        rig.logged("held by another host: TCP 7001 -> 127.0.0.1:7001 on PCP gateway 127.0.0.1: the gateway "
                   "offered port 40000; retrying at the next check"),
        1);
    // The other host keeps its port; the one offered instead went back at once.
    auto held = rig.server.mappings();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].nonce.front(), 0xee);
    // The record still holds the nonce, for the next try.
    ASSERT_EQ(rig.recorded().size(), 1u);
    EXPECT_EQ(rig.recorded()[0].nonce, a.nonce);
    EXPECT_EQ(rig.recorded()[0].externalPort, 7001);
    EXPECT_EQ(k.nextDue(), rig.now + 300s);
    EXPECT_EQ(rig.logged("router restarted"), 1);
}

TEST(HeldKeeper, FollowsTheRecordAndLetsGoWithoutDeleting) {
    HeldRig rig;
    HeldEntry a = rig.add(7001, 3600);
    HeldKeeper& k = rig.make();
    ASSERT_TRUE(k.start(rig.now));
    rig.server.clearRequests();

    // 'forget --keep-on-router' clears the flag; an add --keep brings another.
    std::string error;
    ASSERT_TRUE(HeldRecord(rig.record)
                    .update(
                        [](std::vector<HeldEntry>& all) {
                            all[0].keep = false;
                            return true;
                        },
                        error));
    HeldEntry b = rig.add(7002, 3600);
    rig.server.clearRequests();
    EXPECT_TRUE(rig.deliver());
    EXPECT_EQ(rig.logged("no longer kept: TCP 7001"), 1);
    EXPECT_EQ(k.entry(a.key()), nullptr);
    EXPECT_EQ(rig.maps(7001).size(), 0u); // neither renewed nor deleted
    EXPECT_TRUE(rig.serverHolds(7001));
    EXPECT_EQ(rig.maps(7002).size(), 1u); // the new one is renewed at once
    EXPECT_EQ(k.state(b.key()), HeldKeeper::State::renewed);

    // A record that stops reading keeps the last one.
    { std::ofstream(rig.record) << "{ broken"; }
    rig.deliver();
    EXPECT_EQ(rig.logged("cannot read the record of held mappings: " + rig.record), 1);
    EXPECT_EQ(k.size(), 1u);
}

// The firewall service of a UPnP gateway, its pinholes in a table.
struct FirewallRig : HeldRig {
    static constexpr const char* path = "/ctl/IP6FCtl";
    static constexpr const char* type = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
    FakeGateway gw;
    std::mutex mutex;
    std::map<int, std::string> pinholes; // UniqueID -> internal client
    int nextId = 100;
    int updates = 0, adds = 0, deletes = 0;
    int updateFault = 0; // UpdatePinhole faults with this code when not 0

    FirewallRig() {
        gw.setDescription(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath),
                                      FakeGateway::service(type, path)}));
        gw.setHook([this](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
            if (r.path != path)
                return std::nullopt;
            std::lock_guard lock(mutex);
            if (r.action == "AddPinhole") {
                ++adds;
                pinholes[nextId] = r.arg("InternalClient");
                return FakeGateway::Reply{
                    200, FakeGateway::soapResponse(r.action, type, {{"UniqueID", std::to_string(nextId++)}})};
            }
            int id = std::atoi(r.arg("UniqueID").c_str());
            updates += r.action == "UpdatePinhole";
            if (r.action == "UpdatePinhole" && updateFault != 0)
                return FakeGateway::Reply{500, FakeGateway::soapFault(updateFault)};
            deletes += r.action == "DeletePinhole";
            if (!pinholes.count(id))
                return FakeGateway::Reply{500, FakeGateway::soapFault(704)};
            if (r.action == "DeletePinhole")
                pinholes.erase(id);
            return FakeGateway::Reply{200, FakeGateway::soapResponse(r.action, type, {})};
        });
    }
    HeldEntry pinhole(int id) {
        HeldEntry e;
        e.kind = HeldEntry::Kind::pinhole;
        e.gateway = FakeGateway::udn;
        e.via = vel::GatewayProtocol::upnp;
        e.location = gw.location();
        e.internalClient = "2001:db8::2";
        e.internalPort = e.externalPort = 8080;
        e.lifetime = 3600;
        e.expires = wallNow() + 3600;
        e.uniqueId = id;
        e.keep = true;
        std::string error;
        EXPECT_TRUE(HeldRecord(record).put(e, error)) << error;
        std::lock_guard lock(mutex);
        pinholes[id] = e.internalClient;
        return e;
    }
    vel::SsdpNotify alive(std::uint32_t bootId) const {
        vel::SsdpNotify n;
        n.udn = FakeGateway::udn;
        n.location = gw.location();
        n.bootId = bootId;
        return n;
    }
};

TEST(HeldKeeper, MakesAPinholeAgainWithANewUniqueIdWhenItsGatewayLostIt) {
    FirewallRig rig;
    HeldEntry p = rig.pinhole(5);
    HeldKeeper& k = rig.make();
    ASSERT_TRUE(k.start(rig.now));
    EXPECT_EQ(rig.updates, 1);
    EXPECT_EQ(k.state(p.key()), HeldKeeper::State::renewed);
    EXPECT_EQ(rig.logged("renewed: pinhole TCP [2001:db8::2]:8080 on \"Fake Gateway\" (" +
                         std::string(FakeGateway::udn) + "), ID 5, lease 3600 s"),
              1);

    // A reboot: the old UniqueID is never asked for again, a new pinhole is made at once.
    k.notify(rig.alive(1), rig.now);
    k.notify(rig.alive(2), rig.now);
    {
        std::lock_guard lock(rig.mutex);
        rig.pinholes.clear();
    }
    k.runDue(rig.now);
    EXPECT_EQ(rig.logged("router restarted: \"Fake Gateway\""), 1);
    EXPECT_EQ(rig.updates, 1);
    EXPECT_EQ(rig.adds, 1);
    EXPECT_EQ(k.state(p.key()), HeldKeeper::State::remade);
    ASSERT_EQ(rig.recorded().size(), 1u);
    EXPECT_EQ(rig.recorded()[0].uniqueId, 100);

    // Lost without a word (UpdatePinhole says 704): made again too, and the record follows.
    {
        std::lock_guard lock(rig.mutex);
        rig.pinholes.clear();
    }
    rig.advance(1800s);
    EXPECT_EQ(rig.updates, 2);
    EXPECT_EQ(rig.adds, 2);
    EXPECT_EQ(rig.recorded()[0].uniqueId, 101);
    EXPECT_EQ(rig.gw.countAction("DeletePinhole"), 0);
}

// What UpdatePinhole's fault says of a kept pinhole: the gateway holds no such id (704, or 402 as
// miniupnpd says), or the id is not this address's (606): added anew; anything else is a refusal
// the keeper does not answer with another pinhole.
TEST(HeldKeeper, APinholeTheGatewaySaysIsGoneOrNotOursIsAddedAnew) {
    const struct {
        int fault;
        bool remade;
    } cases[] = {{704, true}, {402, true}, {606, true}, {501, false}};
    for (const auto& c : cases) {
        FirewallRig rig;
        HeldEntry p = rig.pinhole(5);
        rig.updateFault = c.fault;
        HeldKeeper& k = rig.make();
        ASSERT_TRUE(k.start(rig.now)) << c.fault;
        EXPECT_EQ(rig.updates, 1) << c.fault;
        EXPECT_EQ(rig.adds, c.remade ? 1 : 0) << c.fault;
        EXPECT_EQ(k.state(p.key()), c.remade ? HeldKeeper::State::remade : HeldKeeper::State::refused)
            << c.fault;
        EXPECT_EQ(rig.recorded()[0].uniqueId, c.remade ? 100 : 5) << c.fault;
    }
}

// Another program (unkeep, delete) drops an entry from the record between two renewals: the
// renewal does not write it back, and the keeper lets it go as a reload would, on every path.
TEST(HeldKeeper, ARenewalDoesNotBringBackWhatAnotherProgramDropped) {
    FirewallRig rig;
    HeldEntry a = rig.add(7001, 60);
    HeldEntry p = rig.pinhole(5);
    rig.server.clearRequests();
    HeldKeeper& k = rig.make();
    ASSERT_TRUE(k.start(rig.now));
    ASSERT_EQ(rig.recorded().size(), 2u);
    std::string error;
    for (const HeldEntry& e : {a, p})
        ASSERT_TRUE(HeldRecord(rig.record).drop(e.key(), error)) << error;

    rig.advance(30s); // the mapping's renewal
    EXPECT_EQ(rig.maps(7001).size(), 2u);
    EXPECT_EQ(k.entry(a.key()), nullptr);
    EXPECT_TRUE(rig.recorded().empty());
    rig.advance(1800s); // the pinhole's
    EXPECT_EQ(rig.updates, 2);
    EXPECT_EQ(k.entry(p.key()), nullptr);
    EXPECT_TRUE(rig.recorded().empty());
    EXPECT_EQ(rig.logged("no longer kept: "), 2);
    EXPECT_EQ(k.size(), 0u);

    // Let go: neither renewed again nor deleted.
    rig.advance(3600s);
    EXPECT_EQ(rig.maps(7001).size(), 2u);
    EXPECT_EQ(rig.updates, 2);
    EXPECT_EQ(rig.gw.countAction("DeletePinhole"), 0);
}

TEST(HeldKeeper, ARecordThatCannotBeWrittenIsSaidAndTheNewIdKeptInMemory) {
    FirewallRig rig;
    HeldEntry p = rig.pinhole(5);
    // Every write takes the lock file first; a folder in its place makes every write fail.
    ::unlink((rig.record + ".lock").c_str());
    ASSERT_EQ(::mkdir((rig.record + ".lock").c_str(), 0700), 0);
    {
        std::lock_guard lock(rig.mutex);
        rig.pinholes.clear();
    }
    HeldKeeper& k = rig.make();
    ASSERT_TRUE(k.start(rig.now));
    EXPECT_EQ(rig.adds, 1);
    EXPECT_EQ(rig.logged("cannot write the record of held mappings: " + rig.record + ".lock: "), 1);
    EXPECT_EQ(rig.recorded()[0].uniqueId, 5);
    ASSERT_NE(k.entry(p.key()), nullptr);
    EXPECT_EQ(k.entry(p.key())->uniqueId, 100);
    // A reload does not take the stale id back from the file.
    k.reload(rig.now);
    EXPECT_EQ(k.entry(p.key())->uniqueId, 100);
    rig.advance(1800s);
    EXPECT_EQ(rig.adds, 1); // renewed by the id in memory
    EXPECT_EQ(rig.updates, 2);
}

TEST(HeldKeeper, RemovesOnExitWhatItKeptButKeepsItInTheRecord) {
    FirewallRig rig;
    HeldEntry a = rig.add(7001, 3600);
    HeldEntry p = rig.pinhole(5);
    HeldKeeperSettings s = rig.settings();
    s.removeOnExit = true;
    HeldKeeper& k = rig.make(s);
    ASSERT_TRUE(k.start(rig.now));
    rig.server.clearRequests();
    k.stop();

    ASSERT_EQ(rig.maps(7001).size(), 1u) << rig.lines();
    EXPECT_EQ(rig.maps(7001)[0].lifetime, 0u);
    EXPECT_EQ(hex(rig.maps(7001)[0].nonce), a.nonce);
    EXPECT_FALSE(rig.serverHolds(7001));
    EXPECT_EQ(rig.deletes, 1);
    EXPECT_EQ(rig.logged("removed: "), 2);
    // Still kept: the next start makes them again, PCP with the same nonce.
    auto rec = rig.recorded();
    ASSERT_EQ(rec.size(), 2u);
    for (const HeldEntry& e : rec) {
        EXPECT_TRUE(e.keep);
        EXPECT_LE(e.expires, wallNow());
    }
    HeldKeeper& again = rig.make();
    ASSERT_TRUE(again.start(rig.now));
    EXPECT_TRUE(rig.serverHolds(7001));
    EXPECT_EQ(rig.adds, 1); // the ended pinhole is added anew, its old id never updated
    EXPECT_EQ(rig.updates, 1);
}

// In the keeper's own loop: woken by the renewals' times and by an ANNOUNCE, and by nothing else.
TEST(HeldKeeper, SharesTheKeepersPollLoop) {
    HeldRig rig;
    rig.server.setMaxLifetime(2);
    rig.add(7001, 2);    // renewed every second
    rig.add(7002, 3600); // only an ANNOUNCE brings it back within the test
    HeldKeeper& held = rig.make();
    vel::Keeper keeper(
        vel::KeeperSettings{},
        [](std::vector<vel::SavedMapping>& out, std::string&) {
            out.clear();
            return true;
        },
        [](const vel::LogLine&) {});
    ASSERT_TRUE(keeper.start(HeldKeeper::Clock::now()));
    ASSERT_TRUE(held.start(HeldKeeper::Clock::now()));
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::thread loop([&] { keeper.run(stop[0], rig.folder.file("mappings.json"), nullptr, &held); });
    // The loop runs on the real clock: each wait is for what it does, however long a loaded
    // machine takes (the bound only ends a hang).
    auto waitFor = [](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 120s;
             !done() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        return done();
    };

    EXPECT_TRUE(waitFor([&] { return rig.maps(7001).size() >= 3; })); // start, then two renewals
    // Lost without an epoch to tell: only the ANNOUNCE says so.
    rig.server.restart(rig.server.currentEpoch());
    rig.server.announce(rig.announcePort);
    // Not by the gateway holding 7002 again: its lifetime is clamped to 2 s as well, so a
    // renewal may bring it back before the ANNOUNCE is read.
    EXPECT_TRUE(waitFor([&] { return rig.logged("router restarted: PCP gateway 127.0.0.1, ANNOUNCE") == 1; }));
    // The loop logs the restart before it makes the mappings again.
    EXPECT_TRUE(waitFor([&] { return rig.serverHolds(7002); }));

    char byte = 1;
    ASSERT_EQ(::write(stop[1], &byte, 1), 1);
    loop.join();
    ::close(stop[0]);
    ::close(stop[1]);
    EXPECT_EQ(rig.logged("router restarted: PCP gateway 127.0.0.1, ANNOUNCE"), 1);
    const auto& w = keeper.wakeUps();
    EXPECT_GE(w.companion, 1);
    // A renewal is one timer wake-up and one of the record's watch (the keeper wrote it); the
    // ANNOUNCE one more. However slow the machine, nothing else wakes the loop.
    const long long requests = static_cast<long long>(rig.server.requests().size());
    EXPECT_LE(w.total(), 2 * requests + 4)
        << "timer " << w.timer << ", companion " << w.companion << ", requests " << requests;
}

} // namespace

// A NAT-PMP gateway tells of its restart by multicasting its external address answer
// (RFC 6886 3.2.1). Taken from the gateway's own address only, it makes every kept entry on it
// again at once, as a PCP ANNOUNCE does.
TEST(HeldKeeper, ANatPmpAnnouncementFromTheGatewayMakesEverythingAgain) {
    HeldRig rig;
    HeldEntry a = rig.add(7001, 3600, true);
    HeldEntry b = rig.add(7002, 3600, true);
    HeldKeeper& k = rig.make();
    ASSERT_TRUE(k.start(rig.now));
    ASSERT_FALSE(k.handles().empty());
    rig.server.restart();
    rig.server.clearRequests();

    rig.server.announceNatPmp(rig.announcePort, "127.0.0.2");
    EXPECT_TRUE(rig.deliver());
    EXPECT_EQ(rig.logged("router restarted"), 0);
    EXPECT_TRUE(rig.server.requests().empty());

    rig.server.announceNatPmp(rig.announcePort);
    EXPECT_TRUE(rig.deliver());
    EXPECT_EQ(rig.logged("router restarted: NAT-PMP gateway 127.0.0.1, NAT-PMP announcement, epoch "), 1);
    EXPECT_EQ(rig.asked(PcpTestServer::opNatPmpMapTcp), 2);
    EXPECT_TRUE(rig.serverHolds(7001));
    EXPECT_TRUE(rig.serverHolds(7002));
    EXPECT_EQ(k.state(a.key()), HeldKeeper::State::remade);
    EXPECT_EQ(k.state(b.key()), HeldKeeper::State::remade);
}

// A gateway that restarts without a word is asked one cheap question per check interval (PCP:
// an ANNOUNCE; NAT-PMP: its external address) while nothing else was asked: the epoch of the
// answer tells the restart within that interval, not at the next renewal.
TEST(HeldKeeper, ASilentRestartIsSeenWithinOneCheckInterval) {
    const struct {
        const char* name;
        bool natPmp;
        std::uint8_t question;
    } cases[] = {
        {"PCP", false, PcpTestServer::opAnnounce},
        {"NAT-PMP", true, PcpTestServer::opNatPmpExternal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldRig rig;
        HeldEntry a = rig.add(7001, 3600, c.natPmp);
        HeldKeeperSettings s = rig.settings();
        s.checkInterval = 300s;
        HeldKeeper& k = rig.make(s);
        ASSERT_TRUE(k.start(rig.now));
        EXPECT_EQ(k.nextDue(), rig.now + 300s);
        rig.server.clearRequests();
        rig.advance(299s);
        EXPECT_TRUE(rig.server.requests().empty());
        rig.advance(1s);
        EXPECT_EQ(rig.asked(c.question), 1);
        EXPECT_EQ(rig.logged("router restarted"), 0);
        EXPECT_EQ(k.nextDue(), rig.now + 300s);

        rig.server.restart(3);
        rig.advance(300s);
        EXPECT_EQ(rig.logged("router restarted: "), 1);
        EXPECT_TRUE(rig.serverHolds(7001));
        EXPECT_EQ(k.state(a.key()), HeldKeeper::State::remade);
        EXPECT_EQ(rig.logged("made again: TCP 7001"), 1);
    }
}

// A NAT-PMP gateway whose external address changed says so in its answer or its announcement:
// an event, logged once per change.
TEST(HeldKeeper, ANewExternalAddressIsAnEvent) {
    HeldRig rig;
    rig.add(7001, 3600, true);
    HeldKeeperSettings s = rig.settings();
    s.checkInterval = 300s;
    HeldKeeper& k = rig.make(s);
    ASSERT_TRUE(k.start(rig.now));
    rig.server.setExternalAddress("11.22.33.55");
    rig.advance(300s);
    EXPECT_EQ(rig.logged("external address changed: NAT-PMP gateway 127.0.0.1: 11.22.33.44 -> 11.22.33.55"),
              1);
    ASSERT_TRUE(k.lastEvent());
    EXPECT_EQ(k.lastEvent()->text,
              "external address changed: NAT-PMP gateway 127.0.0.1 11.22.33.44 -> 11.22.33.55");
    rig.advance(300s);
    EXPECT_EQ(rig.logged("external address changed"), 1);

    rig.server.setExternalAddress("11.22.33.66");
    rig.server.announceNatPmp(rig.announcePort);
    EXPECT_TRUE(rig.deliver());
    EXPECT_EQ(rig.logged("external address changed: NAT-PMP gateway 127.0.0.1: 11.22.33.55 -> 11.22.33.66"),
              1);
}

// The user is told when a kept entry is lost and cannot be made again, and when it is back:
// once per entry per change, with the words of the keeper's event; a gateway's short silence
// (one failed try) tells nobody.
TEST(HeldKeeper, TellsTheUserOncePerLossAndReturn) {
    HeldRig rig;
    HeldEntry a = rig.add(7001, 3600);
    HeldKeeper& k = rig.make(rig.settings(20));
    ASSERT_TRUE(k.start(rig.now));
    EXPECT_TRUE(rig.told.empty());

    rig.server.restart();
    rig.server.takePort(vel::pcp::ipTcp, 7001);
    rig.advance(1800s);
    ASSERT_EQ(k.state(a.key()), HeldKeeper::State::conflict);
    EXPECT_EQ(rig.told, std::vector<std::string>{"TCP 7001 held by another host"});
    rig.advance(300s); // still held by the other host: nothing new to tell
    EXPECT_EQ(rig.told.size(), 1u);

    rig.server.restart(); // the other host's mapping is gone
    rig.advance(300s);
    EXPECT_EQ(k.state(a.key()), HeldKeeper::State::remade);
    ASSERT_EQ(rig.told.size(), 2u);
    EXPECT_EQ(rig.told[1], "made 1 PCP, NAT-PMP mapping or pinhole again on PCP gateway 127.0.0.1");
    EXPECT_EQ(k.lastEvent()->text, rig.told[1]);

    rig.server.setSilent(true);
    rig.advance(1800s); // the first try fails: a restart's gap, perhaps
    EXPECT_EQ(rig.told.size(), 2u);
    rig.advance(5s); // still silent at the retry: lost
    ASSERT_EQ(rig.told.size(), 3u);
    EXPECT_EQ(rig.told[2], "router not reachable: PCP gateway 127.0.0.1");
    rig.advance(10s);
    EXPECT_EQ(rig.told.size(), 3u);
    rig.server.setSilent(false);
    rig.advance(20s);
    ASSERT_EQ(rig.told.size(), 4u);
    EXPECT_EQ(rig.told[3], "router back: PCP gateway 127.0.0.1");
}
