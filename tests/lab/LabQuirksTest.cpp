// SPDX-License-Identifier: MIT
// The fallbacks for routers that depart from the standard, against a real miniupnpd that does
// not: the add and delete read-backs agree with it, no departure is reported, and the report's
// trial mapping leaves nothing behind.
#include "Lab.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include <unistd.h>

namespace vel::lab {
namespace {

using nlohmann::json;

class LabQuirksTest : public LabTest {
protected:
    std::string cli(const std::string& args, int* status, std::string* err) const {
        const std::string errFile = "/tmp/velmora-quirks-lab-" + std::to_string(::getpid()) + ".err";
        std::string out = lab_->run(
            Lab::Host::Lan,
            std::string("XDG_CONFIG_HOME=/nonexistent " VELMORA_BINARY_DIR "/src/cli/velmora-cli -u '") +
                lab_->location() + "' " + args + " 2>" + errFile,
            status);
        *err = lab_->run(Lab::Host::Lan, "cat " + errFile + "; rm -f " + errFile);
        return out;
    }
};

TEST_F(LabQuirksTest, TheLeaseGrantedIsTheOneAskedAndNothingIsNoted) {
    int status = -1;
    std::string err;
    std::string out = cli("add tcp 9400 --lease 1h -d 'Lease read back' --json", &status, &err);
    ASSERT_EQ(status, 0) << err;
    json doc = json::parse(out);
    EXPECT_EQ(doc.at("leaseAsked"), 3600);
    EXPECT_EQ(doc.at("mapping").at("leaseDuration"), 3600);
    EXPECT_EQ(doc.at("leaseNote"), "");
    // miniupnpd lists the lease left, which the reference client shows too.
    bool listed = false;
    for (const Lab::Mapping& m : lab_->referenceListing())
        if (m.description == "Lease read back") {
            listed = true;
            EXPECT_GT(m.leaseDuration, 3600 - 60);
            EXPECT_LE(m.leaseDuration, 3600);
        }
    EXPECT_TRUE(listed);

    cli("delete tcp 9400", &status, &err);
    EXPECT_EQ(status, 0) << err; // read back: gone
}

TEST_F(LabQuirksTest, ReportOfAStandardGatewayMeetsNoDepartureAndLeavesNothing) {
    int status = -1;
    std::string err;
    std::string out = cli("report --json", &status, &err);
    ASSERT_EQ(status, 0) << err;
    json g = json::parse(out).at("gateways").at(0);
    EXPECT_EQ(g.at("departures").size(), 0u) << g.dump(2);
    EXPECT_EQ(g.at("listing").at("method"), "GetGenericPortMappingEntry");
    EXPECT_EQ(g.at("connections").at(0).at("status"), "Connected");
    EXPECT_EQ(g.at("connections").at(0).at("externalAddress"), lab_->setting("VLAB_EXT_IP"));
    const json& trial = g.at("trial");
    EXPECT_EQ(trial.at("added"), true) << trial.dump();
    EXPECT_EQ(trial.at("leaseGranted"), 3600);
    EXPECT_EQ(trial.at("deleted"), true);
    EXPECT_EQ(g.at("localAddress"), "<this computer>");
    for (const Lab::Mapping& m : lab_->referenceListing())
        EXPECT_NE(m.description, "velmora report trial");
}

} // namespace
} // namespace vel::lab
