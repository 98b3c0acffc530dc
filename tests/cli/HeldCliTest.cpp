// SPDX-License-Identifier: MIT
// keep --once, saved and forget with kept PCP mappings in the held record, against a loopback
// PCP server on the standard port of the test's own network namespace.
#include "CliRun.h"
#include "keep/HeldRecord.h"
#include "support/PcpTestServer.h"
#include "keep/PortControlGateway.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

using vel::HeldEntry;
using vel::HeldRecord;
using vel::test::PcpTestServer;
using vel::test::runCli;

namespace {

// Fixture for one test: a temporary folder holding the saved set's path, the held record derived
// from that path, and a PCP test server on the standard port. Members initialise in declaration
// order, so the folder exists before the two paths are made from it. The server sits behind a
// pointer so that a test can reset it and leave nothing listening.
struct HeldSet {
    vel::test::TempFolder folder;
    std::string saved = folder.file("mappings.json");
    std::string record = HeldRecord::pathFor(saved);
    std::unique_ptr<PcpTestServer> server = std::make_unique<PcpTestServer>(vel::pcp::serverPort);

    // Makes a mapping through PortControlActions at the loopback gateway, which writes it to the
    // held record; `keep` marks it for the keeper to renew. The entry is dereferenced, so a failed
    // add is both reported and relied on.
    HeldEntry add(int port, bool keep) {
        vel::PortControlGateway gw;
        gw.address = *vel::IpAddress::parse("127.0.0.1");
        vel::PortControlActions actions(gw, record);
        vel::PortControlActions::AddRequest request;
        request.externalPort = request.internalPort = port;
        request.description = "web";
        request.keep = keep;
        auto out = actions.add(request);
        EXPECT_TRUE(out.ok()) << out.failure.text() << out.recordError;
        return *out.entry;
    }
    // Reads the held record back from disk each call, so it reflects whatever the command line
    // last wrote; a record that does not load fails the test with its error.
    std::vector<HeldEntry> recorded() const {
        std::vector<HeldEntry> all;
        std::string error;
        EXPECT_TRUE(HeldRecord(record).load(all, error)) << error;
        return all;
    }
    // Counts the MAP requests the server saw for one internal port with one lifetime. Below, 7200
    // is what a renewal asks for and 0 is what a delete asks for. The server must not have been
    // reset when this is called.
    int mapsFor(int port, std::uint32_t lifetime) const {
        int n = 0;
        for (const auto& r : server->requests())
            n += r.opcode == PcpTestServer::opMap && r.internalPort == port && r.lifetime == lifetime ? 1 : 0;
        return n;
    }
};

TEST(HeldCli, KeepOnceRenewsTheKeptEntriesAndCountsThem) {
    HeldSet set;
    HeldEntry kept = set.add(7001, true);
    set.add(7002, false);
    // Cleared so that the counts below see only what keep --once sent.
    set.server->clearRequests();

    auto r = runCli({"keep", "--once", "--saved-set", set.saved});
    EXPECT_EQ(r.code, 0) << r.err;
    // The first line counts the saved set, which is empty here. The second counts the held record,
    // where only 7001 is kept, hence 1 renewed.
    EXPECT_EQ(
        r.out,
        "0 present, 0 added, 0 held by another host, 0 refused, 0 router not found, 0 router not reachable\n"
        "PCP, NAT-PMP and pinholes: 1 renewed, 0 made again, 0 held by another host, 0 refused, "
        "0 router not found, 0 router not reachable\n");
    EXPECT_EQ(set.mapsFor(7001, 7200), 1);
    EXPECT_EQ(set.mapsFor(7002, 7200), 0); // not kept: left to end

    // Nothing listens any more: a network failure, said on stderr, and the record stays.
    set.server.reset();
    // With the server gone, keep --once exits 4 and both entries stay in the record.
    r = runCli({"keep", "--once", "--saved-set", set.saved});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.out.find("1 router not reachable\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("router not reachable: PCP gateway 127.0.0.1"), std::string::npos) << r.err;
    EXPECT_EQ(set.recorded().size(), 2u);

    // A record that does not read: 6, and nothing is written over it.
    { std::ofstream(set.record) << "{"; }
    // A lone "{" is a record that does not parse, which makes the exit status 6.
    r = runCli({"keep", "--once", "--saved-set", set.saved});
    EXPECT_EQ(r.code, 6);
    EXPECT_NE(r.err.find("cannot read the record of held mappings"), std::string::npos) << r.err;
}

TEST(HeldCli, SavedListsTheKeptEntriesWithTheirProtocol) {
    HeldSet set;
    set.add(7001, true);
    set.add(7002, false);
    auto r = runCli({"saved", "--saved-set", set.saved});
    EXPECT_EQ(r.code, 0) << r.err;
    // Only kept entries are listed, and the saved set itself is empty, so doc["saved"] has no
    // items.
    EXPECT_NE(r.out.find("PCP gateway 127.0.0.1: renewed by the keeper"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("7001"), std::string::npos);
    EXPECT_EQ(r.out.find("7002"), std::string::npos) << r.out; // not kept
    EXPECT_EQ(r.out.find("no saved mappings"), std::string::npos);

    r = runCli({"saved", "--json", "--saved-set", set.saved});
    ASSERT_EQ(r.code, 0) << r.err;
    auto doc = r.doc();
    ASSERT_EQ(doc["held"].size(), 1u);
    EXPECT_EQ(doc["held"][0]["via"], "PCP");
    EXPECT_EQ(doc["held"][0]["ipVersion"], 4);
    EXPECT_EQ(doc["held"][0]["gateway"], "pcp:127.0.0.1");
    EXPECT_EQ(doc["held"][0]["state"], "held");
    EXPECT_EQ(doc["saved"].size(), 0u);
    EXPECT_TRUE(doc["heldRecordError"].is_null());

    // A record that does not read still lets the saved set be listed; the exit status says it.
    std::ofstream(set.record, std::ios::trunc) << "{";
    // The broken record is reported in heldRecordError and by exit status 6, while the listing is
    // still printed.
    r = runCli({"saved", "--json", "--saved-set", set.saved});
    EXPECT_EQ(r.code, 6);
    EXPECT_NE(r.err.find(set.record), std::string::npos) << r.err;
    EXPECT_TRUE(r.doc()["heldRecordError"].is_string());
}

TEST(HeldCli, ForgetDeletesAKeptMappingOrOnlyStopsKeepingIt) {
    HeldSet set;
    HeldEntry a = set.add(7001, true);
    HeldEntry b = set.add(7002, true);
    set.server->clearRequests();

    // Forget sends a lifetime-0 MAP for 7001 and removes its entry, so only b remains.
    auto r = runCli({"forget", "tcp", "7001", "--saved-set", set.saved});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "forgot TCP 7001 of PCP gateway 127.0.0.1; deleted it from the gateway\n");
    EXPECT_EQ(set.mapsFor(7001, 0), 1);
    ASSERT_EQ(set.recorded().size(), 1u);
    EXPECT_EQ(set.recorded()[0].key(), b.key());

    // With --keep-on-router, no delete is sent; the entry stays with keep cleared.
    r = runCli({"forget", "tcp", "7002", "--keep-on-router", "--saved-set", set.saved});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(set.mapsFor(7002, 0), 0);
    ASSERT_EQ(set.recorded().size(), 1u);
    EXPECT_FALSE(set.recorded()[0].keep); // its nonce stays for 'delete'

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{"forget", "tcp", "7001"}, 2, "no saved or kept mapping TCP 7001"},
        {{"forget", "tcp", "7002"}, 2, "no saved or kept mapping TCP 7002"},
        {{"forget", "udp", "7003"}, 2, "no saved or kept mapping UDP 7003"},
    };
    // 7001 is gone, 7002 is no longer kept and 7003 never existed, so each exits 2. The message
    // names the protocol in upper case.
    for (const Case& c : cases) {
        auto args = vel::test::with(c.args, {"--saved-set", set.saved});
        r = runCli(args);
        EXPECT_EQ(r.code, c.code) << c.args[2];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }

    // The gateway does not answer: the mapping stays kept.
    HeldEntry c = set.add(7004, true);
    // 7004 was added while the server ran; with it gone, forget exits 3, and the record still
    // holds 7002 and 7004.
    set.server.reset();
    r = runCli({"forget", "tcp", "7004", "--saved-set", set.saved});
    EXPECT_EQ(r.code, 3) << r.err; // nothing listens at the gateway's port
    EXPECT_NE(r.err.find("still kept"), std::string::npos) << r.err;
    EXPECT_EQ(set.recorded().size(), 2u);
}

} // namespace
