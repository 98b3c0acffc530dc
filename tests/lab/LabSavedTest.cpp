// SPDX-License-Identifier: MIT
// velmora-cli's saved mappings against a real miniupnpd gateway: add --keep, the states of
// saved, and forget, checked with the reference client (upnpc) and traffic from the WAN host.
#include "Lab.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include <unistd.h>

namespace vel::lab {
namespace {

using nlohmann::json;

class LabSavedTest : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        config_ = "/tmp/velmora-lab-config-" + std::to_string(::getpid());
    }
    void TearDown() override {
        if (lab_)
            lab_->run(Lab::Host::Lan, "rm -rf " + config_);
        LabTest::TearDown();
    }

    // Runs velmora-cli in the LAN host with a saved set of its own; standard output only.
    std::string cli(const std::string& args, int* status) const {
        return lab_->run(Lab::Host::Lan,
                         "XDG_CONFIG_HOME=" + config_ + " " VELMORA_BINARY_DIR "/src/cli/velmora-cli " +
                             args + " 2>/dev/null",
                         status);
    }
    json saved() const {
        int status = -1;
        json doc = json::parse(cli("--json saved", &status));
        EXPECT_EQ(status, 0);
        return doc.at("saved");
    }
    const Lab::Mapping* held(int port) const {
        listing_ = lab_->referenceListing();
        auto it = std::find_if(listing_.begin(), listing_.end(),
                               [&](const Lab::Mapping& m) { return m.externalPort == port; });
        return it == listing_.end() ? nullptr : &*it;
    }
    std::string upnpc(const std::string& args) const {
        return lab_->run(Lab::Host::Lan, "upnpc -u '" + lab_->location() + "' " + args);
    }

    std::string config_;
    mutable std::vector<Lab::Mapping> listing_;
};

TEST_F(LabSavedTest, AddKeepSavedStatesAndForget) {
    int status = -1;
    cli("-u '" + lab_->location() + "' add tcp 7401 7401 -d kept --keep", &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(held(7401), nullptr) << "upnpc does not list the kept mapping";
    EXPECT_EQ(held(7401)->internalClient, lab_->setting("VLAB_LAN_IP"));
    EXPECT_EQ(lab_->reachFromWan(0, 7401, 7401, 3000), "");
    EXPECT_EQ(saved().at(0).at("state"), "present");

    // The saved gateway is fetched at its location: no search, so no search number.
    json listed = json::parse(cli("--json list", &status));
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(listed.at("router").at("index").is_null());

    upnpc("-d 7401 tcp");
    ASSERT_EQ(held(7401), nullptr);
    EXPECT_EQ(saved().at(0).at("state"), "missing");

    // Another LAN host takes the port: reported, and forget leaves it alone.
    upnpc("-a 10.77.0.9 7401 7401 tcp");
    ASSERT_NE(held(7401), nullptr);
    EXPECT_EQ(saved().at(0).at("state"), "taken");
    json forgot = json::parse(cli("--json forget tcp 7401", &status));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(forgot.at("onRouter"), "taken");
    ASSERT_NE(held(7401), nullptr);
    EXPECT_EQ(held(7401)->internalClient, "10.77.0.9");
    EXPECT_TRUE(saved().empty());

    // A mapping of ours is deleted by forget, and traffic stops.
    cli("add udp 7402 --keep", &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(held(7402), nullptr);
    forgot = json::parse(cli("--json forget udp 7402", &status));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(forgot.at("onRouter"), "deleted");
    EXPECT_EQ(held(7402), nullptr) << "upnpc still lists it";
    EXPECT_NE(lab_->reachFromWan(1, 7402, 7402, 500), "");
}

} // namespace
} // namespace vel::lab
