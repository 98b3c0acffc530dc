// SPDX-License-Identifier: MIT
// The routers of the field through velmora-cli: what a user reads and the exit status, for each
// behaviour real routers were reported to have (sources in tests/upnp/RouterQuirksTest.cpp).
#include "CliRun.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using vel::test::Gateway;
using vel::test::Result;
using vel::test::runCli;
using vel::test::with;
using Quirks = FakeGateway::Quirks;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(CliRouterQuirks, EachBehaviourIsHandledAndSaid) {
    const struct {
        const char* name;
        Quirks quirks;
        std::vector<std::string> args;
        int code;
        std::string out; // a part of standard output
        std::string err; // a part of standard error
    } rows[] = {
        // MikroTik RouterOS: 725 for any lease (tailscale#9343).
        {"permanentOnly",
         {.permanentOnly = true},
         {"add", "tcp", "8080", "--lease", "1h", "--host", "10.0.0.2"},
         0,
         "lease unlimited, on \"Fake Gateway\"",
         ""},
        {"permanentOnlyNote",
         {.permanentOnly = true},
         {"add", "tcp", "8080", "--lease", "1h", "--host", "10.0.0.2"},
         0,
         "note: this router grants only permanent mappings\n",
         ""},
        // ARRIS NVG578LX: 402 for a nonzero lease (tailscale#15223).
        {"refusesNonzero",
         {.refuseNonzeroLease = true},
         {"add", "tcp", "8080", "-l", "600", "--host", "10.0.0.2"},
         0,
         "note: this router refuses a limited lease (402): added without one\n",
         ""},
        // Comcast XB3: always a day (miniupnp#398): the lease read back is the one printed.
        {"ignoresLease",
         {.grantedLease = "86400"},
         {"add", "tcp", "8080", "--host", "10.0.0.2"},
         0,
         "lease 1 d, on",
         ""},
        // miniupnpd-nftables 2.3.0: success, and the mapping stays (miniupnp#628).
        {"deleteKept",
         {.deleteKeeps = true},
         {"delete", "tcp", "9000"},
         1,
         "",
         "cannot delete the mapping: the gateway answered that it deleted the mapping, but it still lists "
         "it"},
        // libtorrent's upnp.cpp: 501 where a conflict is meant.
        {"conflictAs501",
         {.conflictAs501 = true},
         {"add", "tcp", "9000", "--host", "10.0.0.2"},
         1,
         "",
         "718 ConflictInMappingEntry"},
    };
    for (const auto& row : rows) {
        Gateway gw;
        gw.setQuirks(FakeGateway::ipPath, row.quirks);
        gw.addMapping(FakeGateway::ipPath, {"", "9000", "TCP", "9000", "10.0.0.9", "1", "theirs", "0"});
        Result r = runCli(with(gw.url(), row.args));
        EXPECT_EQ(r.code, row.code) << row.name << "\n" << r.out << r.err;
        EXPECT_TRUE(has(r.out, row.out)) << row.name << "\n" << r.out;
        EXPECT_TRUE(has(r.err, row.err)) << row.name << "\n" << r.err;
    }
}

TEST(CliRouterQuirks, TheJsonOfAnAddHoldsTheLeaseAskedAndGranted) {
    Gateway gw;
    gw.setQuirks(FakeGateway::ipPath, {.permanentOnly = true});
    Result r = runCli(with(gw.url(), {"add", "udp", "5000", "-l", "2h", "--host", "10.0.0.2", "-j"}));
    ASSERT_EQ(r.code, 0) << r.err;
    auto doc = r.doc();
    EXPECT_EQ(doc.at("leaseAsked"), 7200);
    EXPECT_EQ(doc.at("mapping").at("leaseDuration"), 0);
    EXPECT_EQ(doc.at("leaseNote"), "this router grants only permanent mappings");

    Gateway conflict;
    conflict.setQuirks(FakeGateway::ipPath, {.conflictAs501 = true});
    conflict.addMapping(FakeGateway::ipPath, {"", "9000", "TCP", "9000", "10.0.0.9", "1", "theirs", "0"});
    Result c = runCli(with(conflict.url(), {"add", "tcp", "9000", "--host", "10.0.0.2", "-j"}));
    EXPECT_EQ(c.code, 1);
    auto error = c.doc().at("error");
    EXPECT_EQ(error.at("code"), 718);
    EXPECT_EQ(error.at("sentCode"), 501);
    EXPECT_EQ(error.at("heldBy"), "10.0.0.9");
}

// MikroTik CHR 7.10 (tailscale#8364): external-ip gives the live connection's address only,
// and names the dead one.
TEST(CliRouterQuirks, ADeadConnectionGivesNoAddress) {
    FakeGateway gw;
    gw.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ipType, "/dead"),
                                                FakeGateway::service(FakeGateway::ipType, "/live")}));
    gw.setExternalIP("/dead", "0.0.0.0");
    gw.setConnectionStatus("/dead", "Disconnected");
    gw.setExternalIP("/live", "11.22.33.44");
    gw.setConnectionStatus("/live", "Connected");
    Result r = runCli({"-u", gw.location(), "external-ip"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "11.22.33.44\n");
    EXPECT_TRUE(has(r.err, "/dead is dead")) << r.err;

    // check asks the live one: no "Disconnected".
    Result c = runCli({"-u", gw.location(), "check"});
    EXPECT_EQ(c.code, 0) << c.out << c.err;
    EXPECT_TRUE(has(c.out, "connection status Connected")) << c.out;
}

// BBox with MiniUPnPd/1.4 answers Up (miniupnp#147): connected, no warning, exit 0.
TEST(CliRouterQuirks, UpIsConnected) {
    Gateway gw;
    gw.setConnectionStatus(FakeGateway::ipPath, "Up");
    Result r = runCli(with(gw.url(), {"check"}));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "cannot be reached")) << r.out;
}

// Older devices that answer only upnp:rootdevice (miniupnpc's changelog, 2006-10-20), and
// those that only announce themselves (syncthing#1657): search lists them.
TEST(CliRouterQuirks, SearchFindsGatewaysThatAnswerOnlyRootDeviceOrNotify) {
    for (bool notify : {false, true}) {
        Gateway gw;
        FakeSsdpResponder ssdp;
        if (notify) {
            ssdp.announceInstead(FakeSsdpResponder::igdType, gw.location());
        } else {
            ssdp.answerOnly({"upnp:rootdevice"});
            ssdp.addReply("upnp:rootdevice", gw.location());
        }
        Result r = runCli({"search", "-t", "2", "-j"});
        ASSERT_EQ(r.code, 0) << notify << r.err;
        auto routers = r.doc().at("routers");
        ASSERT_GE(routers.size(), 1u) << r.out;
        EXPECT_EQ(routers[0].at("friendlyName"), "Fake Gateway") << r.out;
    }
}

TEST(CliReport, TellsEveryDepartureAndHidesWhatIsPrivate) {
    Gateway gw("Router 00:11:22:33:44:55");
    std::string d = FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)},
                                             "", "Router 00:11:22:33:44:55");
    d.replace(d.find("<modelNumber>1</modelNumber>"), 28,
              "<modelNumber>1</modelNumber><serialNumber>SN4711</serialNumber>");
    gw.setDescription(d);
    gw.setConnectionStatus(FakeGateway::ipPath, "Up");
    gw.setQuirks(FakeGateway::ipPath, {.permanentOnly = true, .deleteKeeps = true});

    Result t = runCli(with(gw.url(), {"report"}));
    ASSERT_EQ(t.code, 0) << t.err;
    for (const char* said :
         {"grants only permanent leases", "says deleted but keeps the mapping",
          "reports its connection as Up, not Connected", "listing: GetGenericPortMappingEntry",
          "trial mapping: TCP 47000", "NOT deleted", "<serial number>", "<MAC>", "<this computer>"})
        EXPECT_TRUE(has(t.out, said)) << said << "\n" << t.out;
    for (const char* hidden : {"SN4711", "00:11:22:33:44:55", "127.0.0.1"})
        EXPECT_FALSE(has(t.out, hidden)) << hidden << "\n" << t.out;

    Result j = runCli(with(gw.url(), {"report", "--json", "--full"}));
    ASSERT_EQ(j.code, 0) << j.err;
    auto g = j.doc().at("gateways").at(0);
    EXPECT_EQ(g.at("description").at("root").at("serialNumber"), "SN4711");
    EXPECT_EQ(g.at("localAddress"), "127.0.0.1");
    std::vector<std::string> names;
    for (const auto& dep : g.at("departures"))
        names.push_back(dep.at("name"));
    // The trial of the first run is still listed; this one tries the next port.
    EXPECT_EQ(g.at("trial").at("externalPort"), 47001);
    EXPECT_EQ(names, (std::vector<std::string>{"status-up", "permanent-leases-only", "delete-kept"}));

    Result usage = runCli(with(gw.url(), {"list", "--full"}));
    EXPECT_EQ(usage.code, vel::cli::exitUsage);
}
