// SPDX-License-Identifier: MIT
#include "cli/Cli.h"
#include "CliRun.h"
#include "check/Reachability.h"
#include "cli/Text.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "support/ScriptedServer.h"
#include "upnp/UPnPFailure.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using nlohmann::json;
using vel::cli::Cli;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using vel::test::Gateway;
using vel::test::Result;
using vel::test::runCli;
using vel::test::with;

// Covers the lease text in both directions, plus the text cleaning applied to what gateways send.
TEST(CliText, LeaseAndInputParsing) {
    using namespace vel::cli;
    // Zero units are left out, and 0 alone means unlimited. For example, 90061 = 86400 + 3600 + 60
    // + 1 gives "1 d 1 h 1 min 1 s".
    const std::pair<long long, const char*> leases[] = {
        {0, "unlimited"}, {45, "45 s"}, {3600, "1 h"}, {5400, "1 h 30 min"}, {90061, "1 d 1 h 1 min 1 s"}};
    for (const auto& [seconds, text] : leases)
        EXPECT_EQ(leaseText(seconds), text) << seconds;
    // parseLease takes bare seconds or a number with one unit suffix, in either case ("2H"). It
    // yields nullopt for an empty string, a unit alone, a sign, a fraction, or a result too large.
    // 99999999999 does not fit an int, and 1000000d is 86,400,000,000 s, which does not fit
    // either.
    const std::pair<const char*, std::optional<int>> parsed[] = {{"0", 0},
                                                                 {"3600", 3600},
                                                                 {"90m", 5400},
                                                                 {"2H", 7200},
                                                                 {"1d", 86400},
                                                                 {"30s", 30},
                                                                 {"", std::nullopt},
                                                                 {"h", std::nullopt},
                                                                 {"-5", std::nullopt},
                                                                 {"1.5h", std::nullopt},
                                                                 {"99999999999", std::nullopt},
                                                                 {"1000000d", std::nullopt}};
    for (const auto& [text, value] : parsed)
        EXPECT_EQ(parseLease(text), value) << text;
    EXPECT_EQ(toUtf8("caf\xe9"), "caf\xc3\xa9");     // Latin-1 read as such
    EXPECT_EQ(toUtf8("caf\xc3\xa9"), "caf\xc3\xa9"); // UTF-8 kept
    // Control bytes such as ESC and newline become '?', so a gateway's text cannot drive the
    // terminal.
    EXPECT_EQ(printable("a\x1b[31mb\n"), "a?[31mb?");
}

// Both gateways are announced through the fake SSDP responder, and every search waits the 1 s
// given by -t.
TEST(CliSearch, ListsEveryGatewayInBothFormats) {
    Gateway first("First Gateway", "11.22.33.44");
    Gateway second("Second Gateway", "11.22.33.45");
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, first.location());
    ssdp.addReply(FakeSsdpResponder::igdType, second.location());

    Result j = runCli({"search", "--json", "-t", "1"});
    ASSERT_EQ(j.code, 0) << j.err;
    json routers = j.doc().at("routers");
    ASSERT_EQ(routers.size(), 2u);
    // Reply order is not fixed, so each entry is matched to its gateway by friendly name; only the
    // 1-based index is checked by position.
    for (size_t i = 0; i < 2; ++i) {
        const json& r = routers[i];
        EXPECT_EQ(r.at("index"), i + 1);
        EXPECT_EQ(r.at("protocol"), "UPnP");
        const Gateway& gw = r.at("friendlyName") == "First Gateway" ? first : second;
        EXPECT_EQ(r.at("location"), gw.location());
        EXPECT_EQ(r.at("externalAddress"), &gw == &first ? "11.22.33.44" : "11.22.33.45");
        // Both fakes listen on loopback, so that is the local address seen for each.
        EXPECT_EQ(r.at("localAddress"), "127.0.0.1");
        ASSERT_EQ(r.at("services").size(), 1u);
        EXPECT_EQ(r.at("services")[0].at("serviceType"), FakeGateway::ipType);
        EXPECT_EQ(r.at("services")[0].at("controlURL"), gw.base() + FakeGateway::ipPath);
    }
    // A successful JSON run writes nothing to stderr.
    EXPECT_EQ(j.err, "");

    // --router narrows the text output to one gateway, but the gateway keeps its discovery index.
    // The expected number is taken from the JSON run's order.
    Result t = runCli({"search", "-t", "1", "--router", "Second Gateway"});
    ASSERT_EQ(t.code, 0) << t.err;
    int index = routers[0].at("friendlyName") == "Second Gateway" ? 1 : 2;
    EXPECT_EQ(t.out, std::to_string(index) +
                         "  Second Gateway\n"
                         "   external address  11.22.33.45\n"
                         "   local address     127.0.0.1\n"
                         "   description       " +
                         second.location() + "\n   services          " + FakeGateway::ipType + "  " +
                         second.base() + FakeGateway::ipPath + "\n");
}

TEST(CliSearch, OneAnswerInBothForms) {
    // The gateway's first answer for its address is a fault, its later ones the address: each
    // form shows the answer its run got, and both runs got the same one.
    for (const char* json : {"", "--json"}) {
        SCOPED_TRACE(json);
        Gateway gw;
        // A fresh gateway on each pass keeps the request count below specific to that run.
        gw.failAction(FakeGateway::ipPath, "GetExternalIPAddress", 1);
        std::vector<std::string> args = with(gw.url(), {"search"});
        if (*json)
            args.push_back(json);
        Result r = runCli(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // JSON reports the failed read as null, while text prints "unknown"; neither form fails
        // the search.
        if (*json)
            EXPECT_TRUE(r.doc().at("routers")[0].at("externalAddress").is_null()) << r.out;
        else
            EXPECT_NE(r.out.find("   external address  unknown\n"), std::string::npos) << r.out;
        // The search asks only once, and it does not repeat the question after the fault.
        EXPECT_EQ(gw.countAction("GetExternalIPAddress"), 1);
    }
}

TEST(CliList, AllEightFieldsInBothFormats) {
    Gateway gw;
    // Field order is remote host, external port, protocol, internal port, client, enabled,
    // description, lease, as the expected JSON below maps them.
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "10.0.0.2", "1", "Web server", "0"});
    gw.addMapping(FakeGateway::ipPath,
                  {"11.22.33.1", "5000", "UDP", "5001", "10.0.0.3", "0", "Game", "5400"});

    Result j = runCli(with(gw.url(), {"list", "--json"}));
    ASSERT_EQ(j.code, 0) << j.err;
    json doc = j.doc();
    EXPECT_EQ(doc.at("router").at("friendlyName"), "Fake Gateway");
    EXPECT_EQ(doc.at("router").at("location"), gw.location());
    // With -u no discovery happens, so the router has no index.
    EXPECT_TRUE(doc.at("router").at("index").is_null());
    json expected = json::parse(R"([
      {"protocol": "TCP", "externalPort": 8080, "internalClient": "10.0.0.2", "internalPort": 80,
       "remoteHost": "", "enabled": true, "leaseDuration": 0, "lease": "unlimited", "description": "Web server"},
      {"protocol": "UDP", "externalPort": 5000, "internalClient": "10.0.0.3", "internalPort": 5001,
       "remoteHost": "11.22.33.1", "enabled": false, "leaseDuration": 5400, "lease": "1 h 30 min",
       "description": "Game"}])");
    EXPECT_EQ(doc.at("mappings"), expected);

    Result t = runCli(with(gw.url(), {"list"}));
    ASSERT_EQ(t.code, 0) << t.err;
    // In text, an empty remote host shows as "any", the internal side is joined as client:port,
    // and a lease of 5400 s reads "1 h 30 min".
    EXPECT_EQ(t.out, "\"Fake Gateway\" at " + gw.location() +
                         "\n"
                         "PROTOCOL  EXTERNAL  INTERNAL       REMOTE HOST  ENABLED  LEASE       DESCRIPTION\n"
                         "TCP       8080      10.0.0.2:80    any          yes      unlimited   Web server\n"
                         "UDP       5000      10.0.0.3:5001  11.22.33.1   no       1 h 30 min  Game\n");
    EXPECT_EQ(t.err, "");
}

TEST(CliList, EmptyListAndHostileTextFromTheGateway) {
    Gateway gw;
    Result empty = runCli(with(gw.url(), {"list"}));
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_NE(empty.out.find("no port mappings\n"), std::string::npos);
    Result emptyJson = runCli(with(gw.url(), {"list", "-j"}));
    // An empty table is still a mappings array, just with no entries.
    EXPECT_EQ(emptyJson.doc().at("mappings"), json::array());

    gw.addMapping(FakeGateway::ipPath,
                  {"", "22", "TCP", "22", "10.0.0.2", "1", "x\x1b]0;owned\x07\xe9", "0"});
    Result t = runCli(with(gw.url(), {"list"}));
    // Text output replaces the ESC and BEL control bytes with '?'. The Latin-1 byte is printed as
    // it came.
    EXPECT_EQ(t.out.find('\x1b'), std::string::npos);
    EXPECT_NE(t.out.find("x?]0;owned?\xe9"), std::string::npos);
    Result j = runCli(with(gw.url(), {"list", "-j"}));
    // JSON keeps the control bytes, which the serializer escapes, and converts the Latin-1 byte to
    // UTF-8 so the document stays valid.
    EXPECT_EQ(j.doc().at("mappings")[0].at("description"), "x\x1b]0;owned\x07\xc3\xa9");
}

TEST(CliAdd, UsesThisComputersAddressAndReportsTheMapping) {
    Gateway gw;
    Result t = runCli(with(gw.url(), {"add", "tcp", "8080"}));
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out,
              "added TCP 8080 -> 127.0.0.1:8080 \"velmora-cli\", lease unlimited, on \"Fake Gateway\" at " +
                  gw.location() + "\n");
    auto maps = gw.mappings(FakeGateway::ipPath);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].internalClient, "127.0.0.1");
    EXPECT_EQ(maps[0].internalPort, "8080");
    EXPECT_EQ(maps[0].enabled, "1");

    // Gives every option: a separate internal port, the --lease=2h form, a remote host, and
    // --disabled.
    Result j = runCli(with(gw.url(), {"add", "UDP", "5000", "5001", "--host", "10.0.0.9", "-d", "Game server",
                                      "--lease=2h", "--remote-host", "11.22.33.1", "--disabled", "--json"}));
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(j.doc().at("mapping"), json::parse(R"(
      {"protocol": "UDP", "externalPort": 5000, "internalClient": "10.0.0.9", "internalPort": 5001,
       "remoteHost": "11.22.33.1", "enabled": false, "leaseDuration": 7200, "lease": "2 h",
       "description": "Game server"})"));
    // The add, then the question whether the gateway keeps it.
    auto requests = gw.requests();
    // After the add, the CLI reads the entry back with GetSpecificPortMappingEntry. So the add is
    // the second to last request.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().action, "GetSpecificPortMappingEntry");
    auto sent = requests[requests.size() - 2];
    EXPECT_EQ(sent.action, "AddPortMapping");
    EXPECT_EQ(sent.arg("NewInternalClient"), "10.0.0.9");
    EXPECT_EQ(sent.arg("NewRemoteHost"), "11.22.33.1");
    EXPECT_EQ(sent.arg("NewLeaseDuration"), "7200");
    // --disabled goes out as NewEnabled 0, and the 2h lease as 7200 seconds.
    EXPECT_EQ(sent.arg("NewEnabled"), "0");
}

TEST(CliAdd, RefusedMappingGivesCodeNameAndReason) {
    Gateway gw;
    // From the assertions, the gateway answers AddPortMapping with fault 718.
    gw.failAction(FakeGateway::ipPath, "AddPortMapping", -1, 718);
    Result t = runCli(with(gw.url(), {"add", "tcp", "8080"}));
    // A fault from the gateway ends with exitRefused and prints nothing on stdout. The JSON
    // exitCode of 1 below is that same code.
    EXPECT_EQ(t.code, vel::cli::exitRefused);
    EXPECT_EQ(t.out, "");
    EXPECT_NE(t.err.find("718 ConflictInMappingEntry: "), std::string::npos) << t.err;
    // The reason is taken from upnpErrorReason, so this check follows that table's wording.
    EXPECT_NE(t.err.find(vel::upnpErrorReason(718)), std::string::npos) << t.err;

    Result j = runCli(with(gw.url(), {"add", "tcp", "8080", "--json"}));
    EXPECT_EQ(j.code, vel::cli::exitRefused);
    json e = j.doc().at("error");
    EXPECT_EQ(e.at("exitCode"), 1);
    EXPECT_EQ(e.at("kind"), "fault");
    EXPECT_EQ(e.at("code"), 718);
    EXPECT_EQ(e.at("name"), "ConflictInMappingEntry");
    EXPECT_EQ(e.at("reason"), vel::upnpErrorReason(718));
}

TEST(CliDelete, DeletesAndReportsAMissingMapping) {
    Gateway gw;
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "10.0.0.2", "1", "Web server", "0"});
    Result t = runCli(with(gw.url(), {"delete", "tcp", "8080"}));
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, "deleted TCP 8080 on \"Fake Gateway\" at " + gw.location() + "\n");
    EXPECT_TRUE(gw.mappings(FakeGateway::ipPath).empty());

    gw.addMapping(FakeGateway::ipPath, {"11.22.33.1", "53", "UDP", "53", "10.0.0.2", "1", "DNS", "0"});
    // -j is the short form of --json. The remote host given here matches the mapping added just
    // before.
    Result j = runCli(with(gw.url(), {"delete", "udp", "53", "--remote-host", "11.22.33.1", "-j"}));
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(j.doc().at("deleted"),
              json::parse(R"({"protocol": "UDP", "externalPort": 53, "remoteHost": "11.22.33.1"})"));
    EXPECT_TRUE(gw.mappings(FakeGateway::ipPath).empty());

    // The first mapping is already gone, so the gateway answers fault 714, which is reported as a
    // refusal.
    Result missing = runCli(with(gw.url(), {"delete", "tcp", "8080"}));
    EXPECT_EQ(missing.code, vel::cli::exitRefused);
    EXPECT_NE(missing.err.find("714 NoSuchEntryInArray"), std::string::npos) << missing.err;
}

TEST(CliExternalAddress, BothFormats) {
    Gateway gw;
    Result t = runCli(with(gw.url(), {"external-ip"}));
    ASSERT_EQ(t.code, 0) << t.err;
    // Text output is only the address and a newline, so the result can be used directly by
    // scripts.
    EXPECT_EQ(t.out, "11.22.33.44\n");
    Result j = runCli(with(gw.url(), {"external-ip", "-j"}));
    EXPECT_EQ(j.doc().at("externalAddress"), "11.22.33.44");
    EXPECT_EQ(j.doc().at("router").at("friendlyName"), "Fake Gateway");
}

TEST(CliExternalAddress, NoAddressIsAFailureThatSaysWhy) {
    // What the gateway answers, and the finding that says why there is no address: the status
    // says more than the missing address where the gateway is not connected.
    const struct {
        const char* external;
        const char* status;
        const char* kind;
        const char* words;
    } cases[] = {
        {"", "Connected", "noExternalAddress", "The router reports no external address"},
        {"0.0.0.0", "Connected", "noExternalAddress", "The router reports no external address"},
        {"", "Disconnected", "notConnected", "The router says its internet connection is \"Disconnected\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.external) + " " + c.status);
        Gateway gw("Fake Gateway", c.external);
        gw.setConnectionStatus(FakeGateway::ipPath, c.status);
        Result t = runCli(with(gw.url(), {"external-ip"}));
        // A missing address is a failure with exitNetwork, not an empty success.
        EXPECT_EQ(t.code, vel::cli::exitNetwork);
        EXPECT_EQ(t.out, "");
        EXPECT_NE(t.err.find("cannot read the external address: " + std::string(c.words)), std::string::npos)
            << t.err;
        Result j = runCli(with(gw.url(), {"external-ip", "--json"}));
        EXPECT_EQ(j.code, vel::cli::exitNetwork);
        EXPECT_EQ(j.doc().at("error").at("kind"), c.kind) << j.out;
        // The error's kind matches its first finding's kind.
        EXPECT_EQ(j.doc().at("error").at("findings")[0].at("kind"), c.kind) << j.out;
    }
}

TEST(CliRouter, ChosenByIndexNameOrAddress) {
    Gateway first("First Gateway", "11.22.33.44");
    Gateway second("Second Gateway", "11.22.33.45");
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, first.location());
    ssdp.addReply(FakeSsdpResponder::igdType, second.location());

    // Name matching ignores case.
    Result byName = runCli({"external-ip", "-t", "1", "-r", "second gateway"});
    EXPECT_EQ(byName.out, "11.22.33.45\n") << byName.err;
    Result byAddress = runCli({"external-ip", "-t", "1", "-r", "11.22.33.44"});
    EXPECT_EQ(byAddress.out, "11.22.33.44\n") << byAddress.err;
    // Index 2 is the second gateway in discovery order, counted from 1.
    Result byIndex = runCli({"list", "-t", "1", "-r", "2", "-j"});
    ASSERT_EQ(byIndex.code, 0) << byIndex.err;
    EXPECT_EQ(byIndex.doc().at("router").at("index"), 2);

    // Both describe themselves on 127.0.0.1: that address names two gateways.
    EXPECT_EQ(runCli({"list", "-t", "1", "-r", "127.0.0.1"}).code, vel::cli::exitUsage);
    // An index past the end and an unknown name both give exitNoRouter.
    EXPECT_EQ(runCli({"list", "-t", "1", "-r", "3"}).code, vel::cli::exitNoRouter);
    EXPECT_EQ(runCli({"list", "-t", "1", "-r", "Third Gateway"}).code, vel::cli::exitNoRouter);

    // Without -r, the first gateway is used, and stderr tells how many answered.
    Result firstByDefault = runCli({"list", "-t", "1"});
    EXPECT_EQ(firstByDefault.code, 0);
    EXPECT_NE(firstByDefault.err.find("2 gateways answered; using 1"), std::string::npos);
}

// With -u, no command sends an SSDP search, not even search itself.
TEST(CliRouter, DescriptionUrlMakesNoSearch) {
    Gateway gw;
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, gw.location());
    for (const char* command : {"search", "list", "external-ip"})
        EXPECT_EQ(runCli(with(gw.url(), {command})).code, 0) << command;
    // The delete removes the mapping the add just made, so each command succeeds against the same
    // gateway.
    EXPECT_EQ(runCli(with(gw.url(), {"add", "tcp", "1234"})).code, 0);
    EXPECT_EQ(runCli(with(gw.url(), {"delete", "tcp", "1234"})).code, 0);
    EXPECT_EQ(ssdp.searchCount(), 0);
}

// Each case must exit with exitUsage, print nothing on stdout, and write to stderr a line that
// starts with the program name and points to --help.
TEST(CliExitCodes, BadUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "--frobnicate"},
        {"list", "-x"},
        {"add", "tcp"},
        {"add", "sctp", "80"},
        {"add", "tcp", "0"},
        {"add", "tcp", "80", "65536"},
        {"add", "tcp", "80", "81", "82"},
        {"add", "tcp", "80", "--host", "printer.local"},
        {"add", "tcp", "80", "--lease", "soon"},
        {"add", "tcp", "80", "--description"},
        {"list", "--lease", "1h"},
        {"search", "--remote-host", "1.2.3.4"},
        {"list", "-t", "0"},
        {"list", "-t", "61"},
        {"list", "-u", "ftp://10.0.0.1/desc.xml"},
        {"list", "-u", "http://127.0.0.1:1/d.xml", "-r", "1"},
        {"list", "--json=yes"},
        {"check", "tcp"},
        {"check", "tcp", "80", "81"},
        {"check", "sctp", "80"},
        {"check", "--host", "10.0.0.2"},
    };
    for (const auto& args : cases) {
        Result r = runCli(args);
        EXPECT_EQ(r.code, vel::cli::exitUsage) << ::testing::PrintToString(args);
        // rfind at position 0 is a starts-with test.
        EXPECT_EQ(r.err.rfind("velmora-cli: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    // Even a usage error in JSON mode yields an error document, and its exitCode shows exitUsage
    // is 2.
    Result j = runCli({"list", "--json", "--lease", "1h"});
    EXPECT_EQ(j.doc().at("error").at("exitCode"), 2);

    // --help succeeds and prints the usage text on stdout.
    Result help = runCli({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, Cli::usage());
}

TEST(CliExitCodes, NoRouterAndNetworkFailures) {
    // No SSDP responder exists here, so the 1 s search finds nothing.
    Result none = runCli({"list", "-t", "1", "--json"});
    EXPECT_EQ(none.code, vel::cli::exitNoRouter);
    EXPECT_EQ(none.doc().at("error").at("message"), "no gateway answered within 1 s");

    // The server is created and destroyed inside the lambda. This yields a port that was just
    // bound and now has no listener, so connecting is refused.
    unsigned short closed = [] {
        vel::test::ScriptedServer gone({});
        return gone.port();
    }();
    Result refused = runCli({"list", "-u", "http://127.0.0.1:" + std::to_string(closed) + "/rootDesc.xml"});
    EXPECT_EQ(refused.code, vel::cli::exitNetwork);
    EXPECT_NE(refused.err.find("Connection refused"), std::string::npos) << refused.err;

    // A gateway whose description lists no WAN connection service.
    Gateway bare;
    // A description with no services at all leaves no gateway to act on, both for reading and for
    // changing.
    bare.setDescription(FakeGateway::description({}));
    EXPECT_EQ(runCli(with(bare.url(), {"list"})).code, vel::cli::exitNoRouter);
    EXPECT_EQ(runCli(with(bare.url(), {"delete", "tcp", "80"})).code, vel::cli::exitNoRouter);

    // The control URL answers, but not in UPnP.
    Gateway broken;
    // Every POST, meaning every control request, gets a plain 404. Returning nullopt leaves other
    // requests, such as fetching the description, to the normal handling.
    broken.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.method != "POST")
            return std::nullopt;
        return FakeGateway::Reply{404, "not here", "text/plain"};
    });
    for (const char* command : {"list", "external-ip"}) {
        Result r = runCli(with(broken.url(), {command, "--json"}));
        EXPECT_EQ(r.code, vel::cli::exitNetwork) << command;
        // A control URL that does not speak UPnP counts as a network failure, code 4.
        EXPECT_EQ(r.doc().at("error").at("exitCode"), 4);
    }
}

TEST(CliProgress, OnlyOnATerminalAndOnlyAfterASecond) {
    Gateway gw;
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "10.0.0.2", "1", "Web server", "0"});
    // Together the two delayed exchanges outlast the one second before progress is shown.
    gw.setDelay(600); // two exchanges: the entry and the fault after it

    // Without a terminal, stderr stays empty however long the run takes.
    Result quiet = runCli(with(gw.url(), {"list"}), false);
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.err, "");

    Result shown = runCli(with(gw.url(), {"list"}), true);
    EXPECT_EQ(shown.code, 0);
    // Each progress update starts with a carriage return and erase-line, so it rewrites one line
    // in place.
    EXPECT_NE(shown.err.find("\r\033[KListing the mappings of Fake Gateway... 1 s"), std::string::npos)
        << shown.err;
    // The final erase leaves the terminal line empty once the listing is done.
    EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\033[K"); // erased at the end
    // Progress never reaches stdout.
    EXPECT_EQ(shown.out.find('\r'), std::string::npos);

    gw.setDelay(0);
    // Even on a terminal, a run shorter than a second shows nothing.
    Result fast = runCli(with(gw.url(), {"list"}), true);
    EXPECT_EQ(fast.err, "");
}

TEST(CliIgd2, VersionTwoGatewayOnlyWithTheOption) {
    const std::string ip2Path = "/ctl/IPConn2";
    FakeGateway gw;
    // The description is version 2 and offers only an IGD2 connection service.
    gw.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ip2Type, ip2Path)}, "",
                                               "Version Two", 2));
    gw.addMapping(ip2Path, {"", "8080", "TCP", "80", "10.0.0.2", "1", "Web server", "3600"});
    const std::vector<std::string> url = {"-u", gw.location()};

    // Without --igd2 the gateway is not used, and the message suggests the option.
    Result without = runCli(with(url, {"list"}));
    EXPECT_EQ(without.code, vel::cli::exitNoRouter);
    EXPECT_NE(without.err.find("try --igd2"), std::string::npos) << without.err;

    Result listed = runCli(with(url, {"list", "--igd2", "--json"}));
    ASSERT_EQ(listed.code, 0) << listed.err;
    ASSERT_EQ(listed.doc().at("mappings").size(), 1u);
    EXPECT_EQ(listed.doc().at("mappings")[0].at("description"), "Web server");
    // With --igd2 the mappings come from GetListOfPortMappings, not from reading entries one index
    // at a time.
    EXPECT_GT(gw.countAction("GetListOfPortMappings"), 0);
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry"), 0);

    FakeSsdpResponder ssdp;
    // The announcement uses the version 2 device type, which a plain search ignores.
    ssdp.addReply("urn:schemas-upnp-org:device:InternetGatewayDevice:2", gw.location());
    EXPECT_EQ(runCli({"search", "-t", "1"}).code, vel::cli::exitNoRouter);
    Result found = runCli({"search", "-t", "1", "--igd2", "-j"});
    ASSERT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(found.doc().at("routers")[0].at("services")[0].at("serviceType"), FakeGateway::ip2Type);
}

// Why a gateway has no connection service, in both formats of search and in the failure of an
// action; a damaged description is named even where services could still be read.
TEST(CliSearch, SaysWhyAGatewayHasNoConnectionService) {
    // This single-service fragment is reused in the damaged case that still has a readable
    // service.
    const std::string ip = FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath);
    // listCode is the exit code list must give; it is 0 only where a usable service survives.
    const struct {
        const char* label;
        std::string description;
        const char* kind;
        const char* text;
        int listCode;
    } cases[] = {
        {"version 2",
         FakeGateway::description({FakeGateway::service(FakeGateway::ip2Type, "/ip2")}, "", "g", 2),
         "igd2-needed", "try --igd2", vel::cli::exitNoRouter},
        // Without a connection service: a TR-064 connection service is one (RouterQuirksCliTest).
        {"TR-064",
         FakeGateway::tr064Description(
             {FakeGateway::service("urn:schemas-upnp-org:service:DeviceInfo:1", "/i")}),
         "tr064-only", "it speaks only TR-064, which this program does not manage", vel::cli::exitNoRouter},
        {"damaged", FakeGateway::damagedDescription({}), "damaged-no-service",
         "its description is damaged, and no connection service could be read from it",
         vel::cli::exitNoRouter},
        {"damaged with a service", FakeGateway::damagedDescription({ip}), "damaged",
         "its description is damaged; the services read from what remains of it are used", 0},
    };
    for (const auto& c : cases) {
        FakeGateway gw;
        gw.setDescription(c.description);
        const std::vector<std::string> url = {"-u", gw.location()};

        Result text = runCli(with(url, {"search"}));
        // Search succeeds in every case. The reason appears as a note on the router rather than as
        // a failure.
        ASSERT_EQ(text.code, 0) << c.label << text.err;
        // The reason is searched for only after the note label, so it must sit in the note.
        const auto noteAt = text.out.find("\n   note              ");
        ASSERT_NE(noteAt, std::string::npos) << c.label << "\n" << text.out;
        EXPECT_NE(text.out.find(c.text, noteAt), std::string::npos) << c.label << "\n" << text.out;

        Result j = runCli(with(url, {"search", "--json"}));
        ASSERT_EQ(j.code, 0) << c.label;
        const json doc = j.doc();
        const json& router = doc.at("routers")[0];
        EXPECT_EQ(router.at("note").at("kind"), c.kind) << c.label;
        EXPECT_NE(router.at("note").at("text").get<std::string>().find(c.text), std::string::npos) << c.label;
        // Services are empty exactly in the cases where list fails.
        EXPECT_EQ(router.at("services").empty(), c.listCode != 0) << c.label;

        Result list = runCli(with(url, {"list"}));
        EXPECT_EQ(list.code, c.listCode) << c.label << list.err;
        // list writes the same reason to stderr even when it succeeds, as in the damaged case with
        // a service.
        EXPECT_NE(list.err.find(c.text), std::string::npos) << c.label << "\n" << list.err;
    }

    // A whole description with its services has nothing to note.
    Gateway plain;
    Result j = runCli(with(plain.url(), {"search", "--json"}));
    ASSERT_EQ(j.code, 0);
    EXPECT_TRUE(j.doc().at("routers")[0].at("note").is_null());
}

namespace {

// A TCP listener on 127.0.0.1 with a port of the system's choice.
struct Listener {
    // The zeroed address has port 0, so bind gets a system-chosen port, which getsockname then
    // reads back. listen makes connections to it succeed, so the check finds something listening.
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
        EXPECT_EQ(listen(fd, 1), 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = std::to_string(ntohs(a.sin_port));
    }
    ~Listener() { close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Created in the member initializer, before the constructor body uses it. SOCK_CLOEXEC keeps
    // it out of child processes.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string port;
};

// Collects each finding's kind in order, so tests can compare the whole sequence at once.
std::vector<std::string> kindsOf(const json& findings) {
    std::vector<std::string> k;
    for (const auto& f : findings)
        k.push_back(f.at("kind"));
    return k;
}

} // namespace

TEST(CliCheck, NothingFoundExitsZeroAndSaysWhatWasChecked) {
    Gateway gw;
    gw.setConnectionStatus(FakeGateway::ipPath, "Connected");
    Listener web;
    // The mapping forwards to the Listener's own port on this computer, with the router connected
    // and a public address. That leaves nothing to report.
    gw.addMapping(FakeGateway::ipPath, {"", web.port, "TCP", web.port, "127.0.0.1", "1", "web", "0"});
    Result t = runCli(with(gw.url(), {"check"}));
    EXPECT_EQ(t.code, 0) << t.err;
    // The text ends with the Reachability scope note, even when nothing was found.
    EXPECT_EQ(t.out, "\"Fake Gateway\" at " + gw.location() +
                         "\nrouter: external address 11.22.33.44, connection status Connected\n"
                         "TCP " +
                         web.port + " -> 127.0.0.1:" + web.port + " \"web\": nothing found\n" +
                         vel::Reachability::scopeNote() + "\n");
    Result j = runCli(with(gw.url(), {"check", "-j"}));
    EXPECT_EQ(j.code, 0);
    EXPECT_EQ(j.doc().at("found"), false);
    EXPECT_EQ(j.doc().at("router").at("connectionStatus"), "Connected");
    EXPECT_EQ(j.doc().at("mappings").size(), 1u);
}

TEST(CliCheck, FindingsInBothFormatsAndTheirExitCode) {
    Gateway gw("Fake Gateway", "100.64.1.2");
    gw.setConnectionStatus(FakeGateway::ipPath, "Connected");
    // Nothing listens on 1 in the test's namespace.
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "1", "127.0.0.1", "1", "web", "0"});
    // This one mapping is disabled, leased for only 300 s, and limited to one remote host, so it
    // yields three findings in that order.
    gw.addMapping(FakeGateway::ipPath, {"11.22.33.1", "5000", "UDP", "5001", "10.0.0.3", "0", "game", "300"});

    Result j = runCli(with(gw.url(), {"check", "--json"}));
    // Any finding gives exitFindings instead of 0.
    EXPECT_EQ(j.code, vel::cli::exitFindings) << j.err;
    json doc = j.doc();
    EXPECT_EQ(doc.at("found"), true);
    EXPECT_EQ(kindsOf(doc.at("router").at("findings")), std::vector<std::string>{"carrierGradeNat"});
    ASSERT_EQ(doc.at("mappings").size(), 2u);
    EXPECT_EQ(kindsOf(doc.at("mappings")[0].at("findings")), std::vector<std::string>{"nothingListening"});
    EXPECT_EQ(kindsOf(doc.at("mappings")[1].at("findings")),
              (std::vector<std::string>{"disabled", "leaseEnding", "oneRemoteHost"}));
    EXPECT_EQ(doc.at("mappings")[1].at("internalClient"), "10.0.0.3"); // as the gateway listed it

    Result t = runCli(with(gw.url(), {"check"}));
    EXPECT_EQ(t.code, vel::cli::exitFindings);
    EXPECT_NE(t.out.find("   ! The router's external address 100.64.1.2 is shared"), std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find("   ! Nothing on this computer listens on TCP port 1 "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\"game\"\n   ! The mapping is disabled"), std::string::npos) << t.out;

    // One mapping, named as delete names it.
    Result one = runCli(with(gw.url(), {"check", "udp", "5000", "--remote-host", "11.22.33.1", "-j"}));
    EXPECT_EQ(one.code, vel::cli::exitFindings) << one.err;
    ASSERT_EQ(one.doc().at("mappings").size(), 1u);
    EXPECT_EQ(one.doc().at("mappings")[0].at("externalPort"), 5000);
    EXPECT_EQ(gw.countAction("GetSpecificPortMappingEntry"), 1);
    // Without the remote host no entry matches. The gateway's 714 fault makes the check a refusal.
    Result missing = runCli(with(gw.url(), {"check", "udp", "5000"}));
    EXPECT_EQ(missing.code, vel::cli::exitRefused);
    EXPECT_NE(missing.err.find("714"), std::string::npos) << missing.err;

    // The plain listing names the router's finding but asks nothing more of the gateway.
    gw.clearRequests();
    Result list = runCli(with(gw.url(), {"list", "-j"}));
    EXPECT_EQ(list.code, 0);
    // The carrier-grade finding comes from the address alone, so list reports it without extra
    // requests.
    EXPECT_EQ(kindsOf(list.doc().at("routerFindings")), std::vector<std::string>{"carrierGradeNat"});
    EXPECT_EQ(gw.countAction("GetStatusInfo") + gw.countAction("GetSpecificPortMappingEntry"), 0);
    Result listText = runCli(with(gw.url(), {"list"}));
    EXPECT_NE(listText.out.find("\nnote: The router's external address 100.64.1.2 is shared"),
              std::string::npos);
}

TEST(CliCheck, RouterNotConnected) {
    // An empty external address shows as "none" in the check output.
    Gateway gw("Fake Gateway", "");
    gw.setConnectionStatus(FakeGateway::ipPath, "Disconnected");
    Result t = runCli(with(gw.url(), {"check"}));
    EXPECT_EQ(t.code, vel::cli::exitFindings);
    EXPECT_NE(t.out.find("router: external address none, connection status Disconnected\n"
                         "   ! The router says its internet connection is \"Disconnected\""),
              std::string::npos)
        << t.out;
}

TEST(CliAdd, SaysWhenTheGatewayDoesNotKeepWhatItAccepted) {
    Gateway gw;
    // AddPortMapping is answered with an empty success reply, but nothing is stored, so the
    // follow-up read finds no entry.
    gw.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.action != "AddPortMapping")
            return std::nullopt;
        return FakeGateway::Reply{200, FakeGateway::soapResponse(r.action, FakeGateway::ipType, {})};
    });
    Result t = runCli(with(gw.url(), {"add", "tcp", "8080"}));
    // Not keeping the mapping is a note on stdout; the add still exits 0.
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_NE(t.out.find("\nnote: The router accepted the port map but does not keep it"), std::string::npos)
        << t.out;
    // A stored entry now exists on 8080 with another client. The next add is accepted without
    // storing anything, so the read-back shows a different host and gives hostRewritten.
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "8080", "10.0.0.77", "1", "x", "0"});
    Result j = runCli(with(gw.url(), {"add", "tcp", "8080", "-j"}));
    EXPECT_EQ(kindsOf(j.doc().at("findings")), std::vector<std::string>{"hostRewritten"});
}
