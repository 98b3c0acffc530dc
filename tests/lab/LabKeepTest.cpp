// SPDX-License-Identifier: MIT
// velmora-cli keep against a real miniupnpd gateway: a reboot, a mapping deleted by the
// reference client, a short lease, a port held by another LAN host, the LAN host's address
// changed, and SIGTERM with and without --remove-on-exit; checked with upnpc -l and with
// traffic from the WAN host.
#include "Lab.h"

#include "keep/SavedMappings.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace vel::lab {
namespace {

using namespace std::chrono_literals;

const char* const labUdn = "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13";

class LabKeepTest : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        if (IsSkipped())
            return;
        char folder[] = "/tmp/velmora-keep-lab-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir_ = folder;
        saved_ = dir_ + "/mappings.json";
    }

    void TearDown() override {
        if (pid_ > 0)
            ::kill(pid_, SIGKILL);
        if (!dir_.empty())
            std::system(("rm -rf '" + dir_ + "'").c_str());
        LabTest::TearDown();
    }

    SavedMapping entry(int protocol, int port, int lease = 0, const std::string& host = "") const {
        SavedMapping s;
        s.router.udn = labUdn;
        s.router.friendlyName = lab_->setting("VLAB_FRIENDLY_NAME");
        s.router.location = lab_->location();
        s.mapping.protocol = protocol;
        s.mapping.externalPort = port;
        s.mapping.internalPort = port;
        s.mapping.internalClient = host;
        s.mapping.leaseDuration = lease;
        s.mapping.description = "kept " + std::to_string(port);
        return s;
    }

    void save(const std::vector<SavedMapping>& entries) const {
        SavedMappings set(saved_);
        for (const auto& e : entries)
            ASSERT_FALSE(set.put(e));
    }

    // Starts the keeper in the LAN host.
    void start(const std::string& options) {
        std::string out = lab_->run(
            Lab::Host::Lan, std::string(VELMORA_BINARY_DIR "/src/cli/velmora-cli keep --saved-set ") +
                                saved_ + " " + options + " >/dev/null 2>" + dir_ + "/keep.log & echo $!");
        pid_ = std::atoi(out.c_str());
        ASSERT_GT(pid_, 0) << out;
    }

    // Sends `signal` and waits until the keeper ended; false when it did not, in 5 s.
    bool stop(int signal = SIGTERM) {
        ::kill(pid_, signal);
        // Not the test's child: once ended it may linger as a zombie until its new parent reaps it.
        bool gone = test::eventually(
            [&] {
                std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
                std::string pid, name, state;
                return !(stat >> pid >> name >> state) || state == "Z";
            },
            5000);
        pid_ = 0;
        return gone;
    }
    // Stopped by `signal` through its own loop: not cut short by the limit that ends a keeper
    // whose router exchange is still running.
    void expectCleanStop(int signal = SIGTERM) {
        ASSERT_TRUE(stop(signal)) << "did not end";
        const std::string text = log();
        EXPECT_EQ(text.find("a router exchange is still running"), std::string::npos) << text;
        EXPECT_EQ(logged("stopped after "), 1) << text;
    }

    std::string log() const {
        std::ifstream in(dir_ + "/keep.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int logged(const std::string& start) const {
        std::istringstream lines(log());
        std::string line;
        int n = 0;
        while (std::getline(lines, line))
            n += line.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }

    const Lab::Mapping* listed(int port, const std::string& protocol = "TCP") {
        listing_ = lab_->referenceListing();
        auto it = std::find_if(listing_.begin(), listing_.end(), [&](const Lab::Mapping& m) {
            return m.externalPort == port && m.protocol == protocol;
        });
        return it == listing_.end() ? nullptr : &*it;
    }
    // Waits until upnpc lists the mapping for `host` (or, with an empty host, lists none).
    bool listedFor(int port, const std::string& host, int ms, const std::string& protocol = "TCP") {
        return test::eventually(
            [&] {
                const Lab::Mapping* m = listed(port, protocol);
                return host.empty() ? m == nullptr : m && m->internalClient == host;
            },
            ms);
    }

    std::string dir_, saved_;
    int pid_ = 0;
    std::vector<Lab::Mapping> listing_;
};

TEST_F(LabKeepTest, BringsMappingsBackAfterAGatewayRebootAndLeavesThemOnSigterm) {
    const std::string lan = lab_->setting("VLAB_LAN_IP");
    save({entry(0, 7101), entry(1, 7102)});
    // A long interval: what comes back after the reboot came through the NOTIFY messages.
    start("--check-interval 600");
    ASSERT_TRUE(listedFor(7101, lan, 5000)) << log();
    ASSERT_TRUE(listedFor(7102, lan, 1000, "UDP")) << log();
    EXPECT_EQ(lab_->reachFromWan(0, 7101, 7101, 2000), "");

    lab_->rebootGateway();
    ASSERT_TRUE(listedFor(7101, lan, 8000)) << log();
    ASSERT_TRUE(listedFor(7102, lan, 2000, "UDP")) << log();
    EXPECT_GE(logged("router restarted: "), 1) << log();
    EXPECT_EQ(lab_->reachFromWan(0, 7101, 7101, 2000), "");
    // The pre-made mappings of the lab are not the keeper's business.
    EXPECT_EQ(listed(8080), nullptr);

    expectCleanStop();
    EXPECT_NE(listed(7101), nullptr) << "left in place by default";
}

TEST_F(LabKeepTest, ReAddsAMappingDeletedByAnotherClient) {
    const std::string lan = lab_->setting("VLAB_LAN_IP");
    save({entry(0, 7101)});
    start("--check-interval 2");
    ASSERT_TRUE(listedFor(7101, lan, 5000)) << log();
    int status = -1;
    lab_->run(Lab::Host::Lan, "upnpc -u '" + lab_->location() + "' -d 7101 TCP", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(listedFor(7101, lan, 6000)) << log();
    // The router lists it before the keeper has read it back and logged it.
    EXPECT_TRUE(test::eventually([&] { return logged("added: TCP 7101") == 2; }, 2000)) << log();
    EXPECT_EQ(lab_->reachFromWan(0, 7101, 7101, 2000), "");
    expectCleanStop(SIGINT);
}

TEST_F(LabKeepTest, RenewsAShortLeaseTakesNoPortOfAnotherHostAndRemovesItsOwnOnExit) {
    const std::string lan = lab_->setting("VLAB_LAN_IP");
    const std::string other = "10.77.0.3";
    int status = -1;
    lab_->run(Lab::Host::Lan, "ip addr add " + other + "/24 dev eth0", &status);
    ASSERT_EQ(status, 0);
    lab_->run(Lab::Host::Lan, "upnpc -u '" + lab_->location() + "' -e theirs -a " + other + " 7201 7201 TCP",
              &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(listed(7201), nullptr);

    save({entry(0, 7201), entry(0, 7202, 6)});
    start("--check-interval 2 --remove-on-exit");
    ASSERT_TRUE(listedFor(7202, lan, 5000)) << log();
    // Past its lease: still there, renewed.
    std::this_thread::sleep_for(8s);
    const Lab::Mapping* renewed = listed(7202);
    ASSERT_NE(renewed, nullptr) << log();
    EXPECT_GT(renewed->leaseDuration, 0);
    // Renewed more than once by now, logged once: one line per state, not one per lease.
    EXPECT_EQ(logged("renewed: TCP 7202"), 1) << log();
    // Reported once in five checks, never taken.
    ASSERT_NE(listed(7201), nullptr);
    EXPECT_EQ(listed(7201)->internalClient, other);
    EXPECT_EQ(logged("held by another host: TCP 7201"), 1) << log();

    expectCleanStop();
    EXPECT_EQ(listed(7202), nullptr) << log();
    ASSERT_NE(listed(7201), nullptr) << "another host's mapping was removed";
    EXPECT_EQ(listed(7201)->internalClient, other);
    EXPECT_NE(listed(8080), nullptr) << "a mapping the keeper did not add was removed";
}

TEST_F(LabKeepTest, FollowsTheLanHostToItsNewAddress) {
    const std::string lan = lab_->setting("VLAB_LAN_IP");
    const std::string moved = "10.77.0.5";
    save({entry(0, 7301)});
    start("--check-interval 600");
    ASSERT_TRUE(listedFor(7301, lan, 5000)) << log();

    int status = -1;
    lab_->run(Lab::Host::Lan,
              "ip addr del " + lan + "/24 dev eth0 && ip addr add " + moved +
                  "/24 dev eth0 && "
                  "ip route replace default via " +
                  lab_->setting("VLAB_LAN_GW_IP"),
              &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(listedFor(7301, moved, 8000)) << log();
    EXPECT_EQ(logged("removed: TCP 7301"), 1) << log();
    EXPECT_EQ(lab_->reachFromWan(0, 7301, 7301, 2000), "");
    expectCleanStop();
}

// The gateway comes back on another port, as a router that moved: the keeper does not find it
// at the saved location, finds it by a search for its UDN, puts the mapping back there and saves
// the new location.
TEST_F(LabKeepTest, FindsTheGatewayAtItsNewPortAndSavesIt) {
    const std::string lan = lab_->setting("VLAB_LAN_IP");
    save({entry(0, 7501)});
    start("--check-interval 600");
    ASSERT_TRUE(listedFor(7501, lan, 5000)) << log();
    const std::string old = lab_->location();
    lab_->moveGateway(std::stoi(lab_->setting("VLAB_PORT")) + 1);
    ASSERT_NE(lab_->location(), old);
    ASSERT_TRUE(listedFor(7501, lan, 10000)) << log();
    EXPECT_EQ(logged("router found at a new location: "), 1) << log();
    EXPECT_NE(log().find(old + " -> " + lab_->location()), std::string::npos) << log();
    EXPECT_EQ(SavedMappings(saved_).load().entries.at(0).router.location, lab_->location());
    EXPECT_EQ(lab_->reachFromWan(0, 7501, 7501, 2000), "");
    expectCleanStop();
}

// The LAN host's address changes while no keeper runs: the next keeper still knows the mapping
// the last one made for the old address (the record beside the saved set), removes that one
// and adds the new one; with --remove-on-exit it removes that when it stops, and nothing else.
TEST_F(LabKeepTest, ARestartedKeeperRemovesWhatItAddedForTheOldAddress) {
    const std::string lan = lab_->setting("VLAB_LAN_IP");
    const std::string moved = "10.77.0.6";
    save({entry(0, 7601)});
    start("--check-interval 600");
    ASSERT_TRUE(listedFor(7601, lan, 5000)) << log();
    expectCleanStop();
    ASSERT_NE(listed(7601), nullptr) << "left in place by default";

    int status = -1;
    lab_->run(Lab::Host::Lan,
              "ip addr del " + lan + "/24 dev eth0 && ip addr add " + moved +
                  "/24 dev eth0 && ip route replace default via " + lab_->setting("VLAB_LAN_GW_IP"),
              &status);
    ASSERT_EQ(status, 0);
    start("--check-interval 600 --remove-on-exit");
    ASSERT_TRUE(listedFor(7601, moved, 8000)) << log();
    EXPECT_EQ(logged("removed: TCP 7601"), 1) << log();
    EXPECT_EQ(lab_->reachFromWan(0, 7601, 7601, 2000), "");

    expectCleanStop();
    EXPECT_EQ(listed(7601), nullptr) << log();
    ASSERT_NE(listed(8080), nullptr) << "a mapping the keeper did not add was removed";
    EXPECT_EQ(listed(8080)->internalClient, lan);
}

// The everyday case: a mapping made with "add --keep", then a new address from DHCP. The keeper
// knows the mapping as this program's own, so it moves it to the new address instead of taking
// it for another host's.
TEST_F(LabKeepTest, AMappingAddedWithKeepFollowsTheLanHostToItsNewAddress) {
    const std::string lan = lab_->setting("VLAB_LAN_IP");
    const std::string moved = "10.77.0.7";
    int status = -1;
    lab_->run(Lab::Host::Lan,
              std::string(VELMORA_BINARY_DIR "/src/cli/velmora-cli --url ") + lab_->location() +
                  " --saved-set " + saved_ + " add tcp 7701 -d kept --keep",
              &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(listedFor(7701, lan, 2000));

    lab_->run(Lab::Host::Lan,
              "ip addr del " + lan + "/24 dev eth0 && ip addr add " + moved +
                  "/24 dev eth0 && ip route replace default via " + lab_->setting("VLAB_LAN_GW_IP"),
              &status);
    ASSERT_EQ(status, 0);
    start("--check-interval 600");
    ASSERT_TRUE(listedFor(7701, moved, 8000)) << log();
    EXPECT_EQ(logged("removed: TCP 7701"), 1) << log();
    EXPECT_EQ(lab_->reachFromWan(0, 7701, 7701, 2000), "");
    expectCleanStop();
}

} // namespace
} // namespace vel::lab
