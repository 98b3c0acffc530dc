// SPDX-License-Identifier: MIT
// velmora-cli on the lab gateway's PCP server: found beside the UPnP search, mappings that
// really forward, and the keeper bringing a kept one back after the gateway restarts.
#include "Lab.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace vel::lab {
namespace {

using nlohmann::json;

class LabPortControlCliTest : public LabTest {
protected:
    bool natPmp() const override { return true; }
    bool ipv6() const override { return true; }

    void SetUp() override {
        LabTest::SetUp();
        if (IsSkipped())
            return;
        char folder[] = "/tmp/velmora-pcp-lab-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir_ = folder;
    }

    void TearDown() override {
        if (keeper_ > 0)
            ::kill(keeper_, SIGKILL);
        if (!dir_.empty())
            std::system(("rm -rf '" + dir_ + "'").c_str());
        LabTest::TearDown();
    }

    // Runs velmora-cli in the LAN host with a config folder of the test's own.
    std::string cli(const std::string& args, int* status, std::string* err = nullptr) const {
        std::string out = lab_->run(Lab::Host::Lan, "XDG_CONFIG_HOME=" + dir_ + " " VELMORA_BINARY_DIR
                                                    "/src/cli/velmora-cli " + args + " 2>" + dir_ + "/err",
                                    status);
        if (err)
            *err = lab_->run(Lab::Host::Lan, "cat " + dir_ + "/err");
        return out;
    }

    std::string dir_;
    int keeper_ = 0;
};

// search lists the PCP server after the UPnP gateway; -r PCP adds a mapping that forwards, list
// shows it, delete ends it.
TEST_F(LabPortControlCliTest, AddListDeleteThroughPcpForward) {
    int status = -1;
    std::string err;
    json found = json::parse(cli("search --json", &status, &err));
    ASSERT_EQ(status, 0) << err;
    ASSERT_EQ(found.at("routers").size(), 2u) << found.dump();
    EXPECT_EQ(found["routers"][1]["protocol"], "PCP");
    EXPECT_EQ(found["routers"][1]["index"], 2);
    EXPECT_EQ(found["routers"][1]["externalAddress"], lab_->setting("VLAB_EXT_IP"));

    cli("add tcp 8181 81 -r PCP -l 10m", &status, &err);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(lab_->reachFromWan(0, 8181, 81, 3000), "");

    std::string listed = cli("list -r 2", &status, &err);
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(listed.find("8181"), std::string::npos) << listed;

    cli("delete tcp 8181 -r PCP", &status, &err);
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(lab_->reachFromWan(0, 8181, 81, 1500), "");
}

// The gateway restarts and forgets everything: the keeper sees the new epoch or the ANNOUNCE
// and makes the kept mapping and the kept pinhole again, with their nonces, within seconds, not
// at their renewal an hour later. The pinhole's gateway announces over IPv6 from its link-local
// address, which the keeper checks with the gateway before it believes it.
TEST_F(LabPortControlCliTest, TheKeeperBringsKeptMappingsBackAfterARestart) {
    int status = -1;
    std::string err;
    cli("add udp 8282 82 -r PCP -l 2h --keep", &status, &err);
    ASSERT_EQ(status, 0) << err;
    cli("pinhole add tcp 8383 -g " + lab_->setting("VLAB_LAN_GW_IP6") + " -l 2h --keep", &status, &err);
    ASSERT_EQ(status, 0) << err;
    const std::string pid = lab_->run(Lab::Host::Lan, "XDG_CONFIG_HOME=" + dir_ + " " VELMORA_BINARY_DIR
                                                      "/src/cli/velmora-cli keep >/dev/null 2>" + dir_ +
                                                          "/keep.log & echo $!");
    keeper_ = std::atoi(pid.c_str());
    ASSERT_GT(keeper_, 0) << pid;
    // An epoch that moved too little to tell a restart from delay needs the gateway up a while.
    ::sleep(3);
    lab_->rebootGateway();
    EXPECT_TRUE(test::eventually([&] { return lab_->reachFromWan(1, 8282, 82, 500).empty(); }, 15000))
        << lab_->run(Lab::Host::Lan, "cat " + dir_ + "/keep.log");
    EXPECT_TRUE(test::eventually([&] { return lab_->reachFromWan6(0, 8383, 500).empty(); }, 15000))
        << lab_->run(Lab::Host::Lan, "cat " + dir_ + "/keep.log");
}

class LabNoPcpCliTest : public LabTest {};

// Without a PCP server the probe is refused at once: search takes no longer for it, UPnP is used,
// and asking for PCP says why it cannot be.
TEST_F(LabNoPcpCliTest, AGatewayWithoutPcpIsRefusedAtOnceAndUPnPServes) {
    int status = -1;
    auto started = std::chrono::steady_clock::now();
    json found = json::parse(lab_->run(Lab::Host::Lan, "XDG_CONFIG_HOME=/nonexistent " VELMORA_BINARY_DIR
                                                       "/src/cli/velmora-cli -t 1 search --json 2>/dev/null",
                                       &status));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(status, 0);
    ASSERT_EQ(found.at("routers").size(), 1u) << found.dump();
    EXPECT_LT(took, std::chrono::milliseconds(2500));

    std::string out = lab_->run(Lab::Host::Lan, "XDG_CONFIG_HOME=/nonexistent " VELMORA_BINARY_DIR
                                                "/src/cli/velmora-cli -g " + lab_->setting("VLAB_LAN_GW_IP") +
                                                    " external-ip 2>&1",
                                &status);
    EXPECT_EQ(status, 3) << out;
    EXPECT_NE(out.find("port unreachable"), std::string::npos) << out;
}

} // namespace
} // namespace vel::lab

namespace vel::lab {
namespace {

class LabPinholeCliTest : public LabTest {
protected:
    int igdVersion() const override { return 2; }
    bool premadeMappings() const override { return false; }
    bool natPmp() const override { return true; }
    bool ipv6() const override { return true; }

    std::string cli(const std::string& args, int* status) const {
        return lab_->run(Lab::Host::Lan, "XDG_CONFIG_HOME=" + dir_.path() + " " VELMORA_BINARY_DIR
                                         "/src/cli/velmora-cli -u '" + lab_->location() + "' " + args + " 2>&1",
                         status);
    }

    // Starts `velmora-cli keep` in the LAN host with this test's settings, its log in keep.log;
    // its process id, 0 when it did not start.
    int startKeeper() const {
        return std::atoi(lab_->run(Lab::Host::Lan, "XDG_CONFIG_HOME=" + dir_.path() + " " VELMORA_BINARY_DIR
                                                   "/src/cli/velmora-cli keep >/dev/null 2>" +
                                                       dir_.file("keep.log") + " & echo $!")
                             .c_str());
    }
    static std::string text(const std::string& path) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Waits until the keeper's log (keep.log) has a line beginning with `start`.
    bool logShows(const std::string& start) const {
        return test::eventually(
            [&] {
                std::istringstream lines(text(dir_.file("keep.log")));
                std::string line;
                while (std::getline(lines, line))
                    if (line.rfind(start, 0) == 0)
                        return true;
                return false;
            },
            10000);
    }

    test::TempFolder dir_;
};

// pinhole add opens the port to this computer's own IPv6 address through the UPnP firewall
// service, list shows it, delete closes it again; a refusal names the gateway's error and fails.
TEST_F(LabPinholeCliTest, OpenListCloseAndARefusal) {
    int status = -1;
    std::string out = cli("pinhole add tcp 9600 -l 10m", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(lab_->reachFromWan6(0, 9600, 2000), "");

    out = cli("pinhole list", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[" + lab_->setting("VLAB_LAN_IP6") + "]"), std::string::npos) << out;

    out = cli("pinhole delete tcp 9600", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(lab_->reachFromWan6(0, 9600, 500), "") << "still open after pinhole delete";

    out = cli("pinhole add tcp 80", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("606 ActionNotAuthorized"), std::string::npos) << out;
}

// A kept UPnP pinhole is opened again by the keeper after the gateway restarts: the keeper too
// must reach the firewall over IPv6 from the pinhole's own address, or the gateway refuses it.
TEST_F(LabPinholeCliTest, TheKeeperOpensAKeptPinholeAgainAfterARestart) {
    int status = -1;
    std::string out = cli("pinhole add tcp 9700 -l 2h --keep", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string log = dir_.file("keep.log");
    const int keeper = startKeeper();
    ASSERT_GT(keeper, 0);
    // Its first renewal done: the restart below is one it has to notice.
    ASSERT_TRUE(logShows("renewed: ")) << text(log);
    lab_->rebootGateway();
    EXPECT_TRUE(test::eventually([&] { return lab_->reachFromWan6(0, 9700, 500).empty(); }, 20000)) << text(log);
    ::kill(keeper, SIGKILL);
}

// A mapping and a pinhole kept on one router (an IGD:2 gateway, whose version 2 services the
// keeper uses although the saved set does not say so) share one connection, and both are back
// after a restart.
TEST_F(LabPinholeCliTest, TheKeeperKeepsAMappingAndAPinholeOnOneRouterThroughARestart) {
    int status = -1;
    std::string out = cli("--igd2 add tcp 9710 --keep", &status);
    ASSERT_EQ(status, 0) << out;
    out = cli("pinhole add tcp 9711 -l 2h --keep", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string log = dir_.file("keep.log");
    const int keeper = startKeeper();
    ASSERT_GT(keeper, 0);
    ASSERT_TRUE(logShows("renewed: pinhole TCP")) << text(log);
    EXPECT_EQ(lab_->reachFromWan(0, 9710, 9710, 2000), "") << text(log);

    lab_->rebootGateway();
    EXPECT_TRUE(test::eventually([&] { return lab_->reachFromWan(0, 9710, 9710, 500).empty(); }, 20000))
        << text(log);
    EXPECT_TRUE(test::eventually([&] { return lab_->reachFromWan6(0, 9711, 500).empty(); }, 20000)) << text(log);
    const std::string lines = text(log);
    EXPECT_EQ(lines.find("no answer to a check"), std::string::npos) << lines;
    ::kill(keeper, SIGKILL);
}

} // namespace
} // namespace vel::lab
