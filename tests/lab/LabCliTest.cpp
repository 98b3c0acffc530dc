// SPDX-License-Identifier: MIT
// velmora-cli against a real miniupnpd gateway, checked with the reference client (upnpc)
// and with traffic from the WAN host.
#include "Lab.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include <unistd.h>

namespace vel::lab {
namespace {

using nlohmann::json;

class LabCliTest : public LabTest {
protected:
    // Runs velmora-cli in the LAN host; returns its standard output (standard error in `err`).
    std::string cli(const std::string& args, int* status, std::string* err = nullptr) const {
        // The error file name carries this process's id, and standard error is redirected there
        // because run hands back only standard output; a second command in the LAN host reads the
        // file and deletes it, even when the caller passes no `err`.
        const std::string errFile = "/tmp/velmora-cli-lab-" + std::to_string(::getpid()) + ".err";
        std::string out = lab_->run(
            Lab::Host::Lan,
            // An empty config folder: no saved mappings of the machine's user steer the gateway choice.
            std::string("XDG_CONFIG_HOME=/nonexistent " VELMORA_BINARY_DIR "/src/cli/velmora-cli ") + args +
                " 2>" + errFile,
            status);
        std::string text = lab_->run(Lab::Host::Lan, "cat " + errFile + "; rm -f " + errFile);
        if (err)
            *err = text;
        return out;
    }

    // The location is single-quoted for the shell, and the trailing space lets the options and
    // command be appended directly.
    std::string url() const { return "-u '" + lab_->location() + "' "; }

    // Returns a pointer into `list` (the first mapping with that description, or nullptr), so it
    // is usable only while `list` lives; callers that pass a temporary listing use the result
    // within the same expression.
    static const Lab::Mapping* find(const std::vector<Lab::Mapping>& list, const std::string& description) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const Lab::Mapping& m) { return m.description == description; });
        return it == list.end() ? nullptr : &*it;
    }
};

TEST_F(LabCliTest, ListEqualsTheReferenceClientFieldByField) {
    int status = -1;
    std::string err;
    // The --json option comes before the command name; stdout must then parse as one JSON
    // document.
    json doc = json::parse(cli(url() + "--json list", &status, &err));
    ASSERT_EQ(status, 0) << err;
    std::vector<Lab::Mapping> ref = lab_->referenceListing();
    const json& ours = doc.at("mappings");
    // The fixture's premade mappings are expected here: exactly three of them.
    ASSERT_EQ(ref.size(), 3u) << "the lab's pre-made mappings are missing";
    ASSERT_EQ(ours.size(), ref.size());
    // Rows are compared by position, so the CLI's JSON order must match upnpc's order.
    for (size_t i = 0; i < ref.size(); ++i) {
        SCOPED_TRACE(ref[i].description);
        EXPECT_EQ(ours[i].at("protocol"), ref[i].protocol);
        EXPECT_EQ(ours[i].at("externalPort"), ref[i].externalPort);
        EXPECT_EQ(ours[i].at("internalClient"), ref[i].internalClient);
        EXPECT_EQ(ours[i].at("internalPort"), ref[i].internalPort);
        EXPECT_EQ(ours[i].at("description"), ref[i].description);
        EXPECT_EQ(ours[i].at("remoteHost"), ref[i].remoteHost);
        EXPECT_EQ(ours[i].at("enabled"), true);
        // The remaining lease counts down between the two listings.
        EXPECT_NEAR(ours[i].at("leaseDuration").get<int>(), ref[i].leaseDuration, 3);
    }

    // The text form holds the same rows, one per mapping.
    std::string text = cli(url() + "list", &status);
    ASSERT_EQ(status, 0);
    for (const auto& m : ref) {
        // A row is found by its "client:port" cell, then the description must appear before that
        // row's newline; with no newline, substr takes the rest of the text.
        std::string cells = m.internalClient + ":" + std::to_string(m.internalPort);
        size_t row = text.find(cells);
        ASSERT_NE(row, std::string::npos) << text;
        size_t end = text.find('\n', row);
        EXPECT_NE(text.substr(row, end - row).find(m.description), std::string::npos) << text;
    }
}

TEST_F(LabCliTest, SearchFindsTheGatewayWithItsAddresses) {
    int status = -1;
    std::string err;
    // No -u here: the gateway must be found by discovery, exactly once.
    json doc = json::parse(cli("--json search", &status, &err));
    ASSERT_EQ(status, 0) << err;
    ASSERT_EQ(doc.at("routers").size(), 1u);
    const json& r = doc.at("routers")[0];
    EXPECT_EQ(r.at("friendlyName"), lab_->setting("VLAB_FRIENDLY_NAME"));
    EXPECT_EQ(r.at("location"), lab_->location());
    EXPECT_EQ(r.at("externalAddress"), lab_->setting("VLAB_EXT_IP"));
    EXPECT_EQ(r.at("localAddress"), lab_->setting("VLAB_LAN_IP"));
    // external-ip prints only the address and a newline.
    EXPECT_EQ(cli("external-ip", &status), lab_->setting("VLAB_EXT_IP") + "\n");
}

TEST_F(LabCliTest, AddAndDeleteForwardThenStopForwarding) {
    const struct {
        const char* protocol;
        int number;
        int externalPort;
        int internalPort;
        const char* description;
    } cases[] = {{"tcp", 0, 9200, 9201, "Velmora CLI TCP"}, {"udp", 1, 9300, 9301, "Velmora CLI UDP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        int status = -1;
        std::string err;
        // No --host is given, so the internal client comes from the CLI itself, which the check on
        // the internal client below relies on.
        cli(url() + "add " + c.protocol + " " + std::to_string(c.externalPort) + " " +
                std::to_string(c.internalPort) + " -d '" + c.description + "'",
            &status, &err);
        ASSERT_EQ(status, 0) << err;
        std::vector<Lab::Mapping> ref = lab_->referenceListing();
        const Lab::Mapping* m = find(ref, c.description);
        ASSERT_NE(m, nullptr) << "upnpc does not list the new mapping";
        EXPECT_EQ(m->internalClient, lab_->setting("VLAB_LAN_IP")); // this computer, found by itself
        EXPECT_EQ(m->externalPort, c.externalPort);
        EXPECT_EQ(m->internalPort, c.internalPort);
        // An empty result means WAN traffic reached the internal port within 3000 ms; after the
        // delete a non-empty result within 500 ms means it no longer does.
        EXPECT_EQ(lab_->reachFromWan(c.number, c.externalPort, c.internalPort, 3000), "");

        cli(url() + "delete " + c.protocol + " " + std::to_string(c.externalPort), &status, &err);
        ASSERT_EQ(status, 0) << err;
        EXPECT_EQ(find(lab_->referenceListing(), c.description), nullptr) << "upnpc still lists it";
        EXPECT_NE(lab_->reachFromWan(c.number, c.externalPort, c.internalPort, 500), "");
    }
}

TEST_F(LabCliTest, RefusedAddGivesTheGatewaysErrorAndExitCode) {
    // TCP 8080 already goes to the LAN host; another host cannot have it.
    int status = -1;
    std::string err;
    // Mapping the taken port to another LAN address must fail with exit code 1, the fault as JSON
    // on stdout and its text on stderr.
    std::string out = cli(url() + "--json add tcp 8080 --host 10.77.0.99", &status, &err);
    EXPECT_EQ(status, 1) << err;
    json e = json::parse(out).at("error");
    EXPECT_EQ(e.at("kind"), "fault");
    EXPECT_EQ(e.at("code"), 718) << err;
    EXPECT_NE(err.find("718 ConflictInMappingEntry"), std::string::npos) << err;
    // The existing "Web server" mapping must still go to the LAN host; the dereference expects
    // upnpc to list it.
    EXPECT_EQ(find(lab_->referenceListing(), "Web server")->internalClient, lab_->setting("VLAB_LAN_IP"));
}

} // namespace
} // namespace vel::lab
