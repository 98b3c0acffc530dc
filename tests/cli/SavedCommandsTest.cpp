// SPDX-License-Identifier: MIT
#include "CliRun.h"
#include "keep/AddedRecord.h"
#include "keep/KeeperEvent.h"
#include "keep/SavedMappings.h"
#include "support/FakeSsdpResponder.h"
#include "support/ReadOnlyFolder.h"
#include "support/ScriptedServer.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

using vel::SavedMappings;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using vel::test::Gateway;
using vel::test::json;
using vel::test::Result;
using vel::test::runCli;
using vel::test::with;
namespace cli = vel::cli;

namespace {

const char* const homeUdn = "uuid:home-gateway";

unsigned short closedPort() {
    vel::test::ScriptedServer gone({});
    return gone.port();
}

// The state column of each saved entry, in order.
std::vector<std::string> states(const Result& r) {
    std::vector<std::string> out;
    const json doc = r.doc();
    for (const json& e : doc.at("saved"))
        out.push_back(e.at("state"));
    return out;
}

} // namespace

TEST(CliSaved, AddKeepSavesAndSavedShowsEachState) {
    Gateway gw("Home", "11.22.33.44", homeUdn);
    Result added = runCli(with(gw.url(), {"add", "tcp", "8080", "80", "--keep", "-d", "web"}));
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out, "added TCP 8080 -> 127.0.0.1:80 on \"Home\" at " + gw.location() +
                             " \"web\", lease unlimited\nsaved in " + SavedMappings::defaultPath() + "\n");
    ASSERT_EQ(runCli(with(gw.url(), {"add", "udp", "5000", "--host", "10.0.0.9", "--keep", "-l", "1h"})).code,
              0);
    ASSERT_EQ(runCli(with(gw.url(), {"add", "tcp", "2222", "--keep"})).code, 0);

    SavedMappings::Contents set = SavedMappings().load();
    ASSERT_FALSE(set.problem) << set.problem.text(SavedMappings().path());
    ASSERT_EQ(set.entries.size(), 3u);
    EXPECT_EQ(set.entries[0].router.udn, homeUdn);
    EXPECT_EQ(set.entries[0].router.location, gw.location());
    EXPECT_TRUE(set.entries[0].thisComputer()); // no --host: this computer, whatever its address
    EXPECT_EQ(set.entries[1].mapping.internalClient, "10.0.0.9");
    EXPECT_EQ(set.entries[1].mapping.leaseDuration, 3600);
    // Noted for a keeper as this program's own adds, for the host each went to.
    std::vector<vel::AddedMapping> recorded;
    std::string error;
    ASSERT_TRUE(
        vel::AddedRecord(vel::AddedRecord::pathFor(SavedMappings::defaultPath())).load(recorded, error))
        << error;
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].udn, homeUdn);
    EXPECT_EQ(recorded[0].internalClient, "127.0.0.1");
    EXPECT_EQ(recorded[0].description, "web");
    EXPECT_EQ(recorded[1].internalClient, "10.0.0.9");

    // One entry deleted behind our back, one taken over by another host.
    ASSERT_EQ(runCli(with(gw.url(), {"delete", "udp", "5000"})).code, 0);
    ASSERT_EQ(runCli(with(gw.url(), {"delete", "tcp", "2222"})).code, 0);
    gw.addMapping(FakeGateway::ipPath, {"", "2222", "TCP", "22", "10.0.0.7", "1", "theirs", "0"});
    gw.clearRequests();

    Result j = runCli({"saved", "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(states(j), (std::vector<std::string>{"present", "missing", "taken"}));
    EXPECT_EQ(j.doc().at("saved")[0].at("onRouter").at("internalClient"), "127.0.0.1");
    EXPECT_TRUE(j.doc().at("saved")[1].at("onRouter").is_null());
    EXPECT_EQ(gw.countAction("GetSpecificPortMappingEntry"), 3); // one per entry, never a listing
    EXPECT_EQ(gw.countAction("GetGenericPortMappingEntry"), 0);

    Result t = runCli({"saved"});
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out,
              "\"Home\" (uuid:home-gateway) at " + gw.location() +
                  "\n"
                  "PROTOCOL  EXTERNAL  INTERNAL            REMOTE HOST  LEASE      DESCRIPTION  STATE\n"
                  "TCP       8080      this computer:80    any          unlimited  web          present\n"
                  "UDP       5000      10.0.0.9:5000       any          1 h        velmora-cli  missing\n"
                  "TCP       2222      this computer:2222  any          unlimited  velmora-cli  "
                  "held by another host (10.0.0.7:22)\n"
                  "no keeper runs for this saved set (systemctl --user enable --now velmora-keep)\n")
        << t.out;
    EXPECT_EQ(j.doc().at("keeper"), json({{"running", false}, {"pid", nullptr}}));

    // Whether a keeper holds the set in place, as the window says it too.
    vel::KeeperLock keeper;
    ASSERT_TRUE(keeper.acquire(SavedMappings::defaultPath(), error)) << error;
    Result held = runCli({"saved", "--json"});
    EXPECT_EQ(held.doc().at("keeper"), json({{"running", true}, {"pid", static_cast<long>(getpid())}}));
    EXPECT_NE(runCli({"saved"}).out.find("kept in place by velmora-cli keep (process " +
                                         std::to_string(getpid()) + ")\n"),
              std::string::npos);
    EXPECT_TRUE(held.doc().at("keeperEvent").is_null()) << "no event recorded yet";

    // The keeper's last event, from its record, after the line that says whether it runs.
    const std::string eventPath = vel::KeeperEventRecord::pathFor(SavedMappings::defaultPath());
    const std::int64_t when = 1714564980; // 2024-05-01T12:03:00Z
    vel::KeeperEventRecord(eventPath, {}, [&] { return when; }).note("restored 3 mappings after the router restarted");
    Result shown = runCli({"saved"});
    EXPECT_NE(shown.out.find("kept in place by velmora-cli keep (process " + std::to_string(getpid()) +
                             ")\nthe keeper's last event: restored 3 mappings after the router restarted, " +
                             vel::describe({"", when}, std::time(nullptr)).substr(2) + "\n"),
              std::string::npos)
        << shown.out;
    EXPECT_EQ(runCli({"saved", "--json"}).doc().at("keeperEvent"),
              json({{"text", "restored 3 mappings after the router restarted"}, {"time", "2024-05-01T12:03:00Z"}}));
    // A damaged record shows nothing and fails nothing.
    std::ofstream(eventPath) << R"({"version":1,"event":{"text":"x","when":1e999999}})";
    Result damaged = runCli({"saved", "--json"});
    EXPECT_EQ(damaged.code, 0) << damaged.err;
    EXPECT_TRUE(damaged.doc().at("keeperEvent").is_null());
    EXPECT_EQ(runCli({"saved"}).out.find("last event"), std::string::npos);
}

TEST(CliSaved, AGatewayNotFoundIsAStateNotAnEmptyList) {
    const std::string gone = "http://127.0.0.1:" + std::to_string(closedPort()) + "/rootDesc.xml";
    vel::SavedMapping e;
    e.router = {"uuid:gone", "Old Router", gone};
    e.mapping.externalPort = 8080;
    e.mapping.internalPort = 8080;
    ASSERT_FALSE(SavedMappings().put(e));
    // Listed, and still a failure for a script.
    Result j = runCli({"saved", "-t", "1", "--json"});
    EXPECT_EQ(j.code, cli::exitNoRouter) << j.err;
    EXPECT_EQ(states(j), std::vector<std::string>{"noRouter"});
    Result t = runCli({"saved", "-t", "1"});
    EXPECT_EQ(t.code, cli::exitNoRouter);
    EXPECT_NE(t.err.find("the state of 1 saved mapping is not known (1 of a gateway that was not found)"),
              std::string::npos)
        << t.err;
    EXPECT_NE(t.out.find("not found there nor by a search"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("router not found"), std::string::npos) << t.out;

    Result none = runCli({"saved", "--saved-set", SavedMappings::defaultPath() + ".other"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "no saved mappings in " + SavedMappings::defaultPath() + ".other\n");
}

// Every state is listed, and one that could not be learnt makes the exit status a failure: a
// network failure before a gateway not found before a refusal.
TEST(CliSaved, AStateThatIsNotKnownIsAFailure) {
    Gateway gw("Home", "11.22.33.44", homeUdn);
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "127.0.0.1", "1", "web", "0"});
    const std::string gone = "http://127.0.0.1:" + std::to_string(closedPort()) + "/rootDesc.xml";
    auto save = [](const std::string& udn, const std::string& location, int port) {
        vel::SavedMapping e;
        e.router = {udn, "Router", location};
        e.mapping.externalPort = port;
        e.mapping.internalPort = port == 8080 ? 80 : port;
        ASSERT_FALSE(SavedMappings().put(e));
    };
    const struct {
        const char* what;
        int answer;   // how the gateway answers GetSpecificPortMappingEntry for port 9090
        bool goneToo; // an entry of a gateway that is not found
        int code;
        std::vector<std::string> states;
    } cases[] = {
        {"all known", 0, false, 0, {"present", "missing"}},
        {"a gateway not found", 0, true, cli::exitNoRouter, {"present", "missing", "noRouter"}},
        {"a fault", 501, false, cli::exitRefused, {"present", "unknown"}},
        {"a fault and a gateway not found", 501, true, cli::exitNoRouter, {"present", "unknown", "noRouter"}},
        {"no UPnP answer", 500, false, cli::exitNetwork, {"present", "unknown"}},
        {"no UPnP answer and a gateway not found",
         500,
         true,
         cli::exitNetwork,
         {"present", "unknown", "noRouter"}},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(SavedMappings().update([](std::vector<vel::SavedMapping>& all) {
            all.clear();
            return true;
        }));
        save(homeUdn, gw.location(), 8080);
        save(homeUdn, gw.location(), 9090);
        if (c.goneToo)
            save("uuid:gone", gone, 7070);
        gw.setHook([&c](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
            if (r.action != "GetSpecificPortMappingEntry" || r.arg("NewExternalPort") != "9090" ||
                c.answer == 0)
                return std::nullopt;
            if (c.answer == 500)
                return FakeGateway::Reply{500, "<html>busy</html>", "text/html"};
            return FakeGateway::Reply{500, FakeGateway::soapFault(c.answer)};
        });
        Result j = runCli({"saved", "-t", "1", "--json"});
        EXPECT_EQ(j.code, c.code) << c.what << "\n" << j.err;
        EXPECT_EQ(states(j), c.states) << c.what;
        Result t = runCli({"saved", "-t", "1"});
        EXPECT_EQ(t.code, c.code) << c.what;
        EXPECT_NE(t.out.find("present"), std::string::npos) << c.what << "\n" << t.out;
        EXPECT_EQ(t.err.find("is not known") != std::string::npos, c.code != 0) << c.what << "\n" << t.err;
    }
}

TEST(CliSaved, AKnownGatewayIsAskedWithoutASearch) {
    Gateway gw("Home", "11.22.33.44", homeUdn);
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "10.0.0.2", "1", "web", "0"});
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, gw.location());
    ASSERT_EQ(runCli(with(gw.url(), {"add", "tcp", "9000", "--keep"})).code, 0);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "-j"},
                                                 {"list", "-j", "-r", "home"},
                                                 {"list", "-j", "-r", homeUdn},
                                                 {"external-ip", "-j"},
                                                 {"saved", "-j"}}) {
        Result r = runCli(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(ssdp.searchCount(), 0);

    // The gateway moved (another port): the search finds it by its UDN, and the new
    // location is remembered.
    SavedMappings set;
    ASSERT_FALSE(set.update([](std::vector<vel::SavedMapping>& entries) {
        entries[0].router.location = "http://127.0.0.1:" + std::to_string(closedPort()) + "/rootDesc.xml";
        return true;
    }));
    Result moved = runCli({"list", "-t", "1", "-j"});
    ASSERT_EQ(moved.code, 0) << moved.err;
    EXPECT_EQ(moved.doc().at("router").at("index"), 1);
    EXPECT_GT(ssdp.searchCount(), 0);
    EXPECT_EQ(set.load().entries.at(0).router.location, gw.location());

    // A router number counts in a search, whatever the saved set knows.
    int searches = ssdp.searchCount();
    EXPECT_EQ(runCli({"list", "-t", "1", "-r", "1"}).code, 0);
    EXPECT_GT(ssdp.searchCount(), searches);
}

TEST(CliForget, DeletesOnlyWhatIsOursUnlessToldToKeepIt) {
    Gateway gw("Home", "11.22.33.44", homeUdn);
    for (const char* port : {"8080", "8081", "8082"})
        ASSERT_EQ(runCli(with(gw.url(), {"add", "tcp", port, "--keep"})).code, 0);
    ASSERT_EQ(runCli(with(gw.url(), {"delete", "tcp", "8082"})).code, 0);
    gw.addMapping(FakeGateway::ipPath, {"", "8082", "TCP", "80", "10.0.0.7", "1", "theirs", "0"});

    Result deleted = runCli({"forget", "tcp", "8080", "-j"});
    ASSERT_EQ(deleted.code, 0) << deleted.err;
    EXPECT_EQ(deleted.doc().at("onRouter"), "deleted");
    Result kept = runCli({"forget", "tcp", "8081", "--keep-on-router"});
    ASSERT_EQ(kept.code, 0) << kept.err;
    EXPECT_NE(kept.out.find("left the gateway as it is"), std::string::npos) << kept.out;
    Result taken = runCli({"forget", "tcp", "8082"});
    ASSERT_EQ(taken.code, 0) << taken.err;
    EXPECT_NE(taken.out.find("held by another host (10.0.0.7:80)"), std::string::npos) << taken.out;

    std::vector<std::string> left;
    for (const auto& m : gw.mappings(FakeGateway::ipPath))
        left.push_back(m.externalPort + " " + m.internalClient);
    EXPECT_EQ(left, (std::vector<std::string>{"8081 127.0.0.1", "8082 10.0.0.7"}));
    EXPECT_TRUE(SavedMappings().load().entries.empty());

    EXPECT_EQ(runCli({"forget", "tcp", "8080"}).code, cli::exitUsage); // nothing saved under it
}

// The entry is forgotten before the delete, so that a keeper does not make the mapping again
// behind it; a router that says "deleted" and keeps it (miniupnp#628) is asked twice, then the
// failure is said and the entry saved again.
TEST(CliForget, ARouterThatKeepsWhatItDeletedKeepsTheEntry) {
    Gateway gw("Home", "11.22.33.44", homeUdn);
    ASSERT_EQ(runCli(with(gw.url(), {"add", "tcp", "8080", "--keep"})).code, 0);
    gw.setQuirks(FakeGateway::ipPath, {.deleteKeeps = true});
    gw.clearRequests();

    Result r = runCli({"forget", "tcp", "8080"});
    EXPECT_EQ(r.code, cli::exitRefused) << r.err;
    EXPECT_NE(r.err.find("still lists it"), std::string::npos) << r.err;
    EXPECT_EQ(gw.countAction("DeletePortMapping"), 2);
    EXPECT_EQ(SavedMappings().load().entries.size(), 1u);
}

TEST(CliForget, AGatewayThatCannotBeFoundKeepsTheEntry) {
    vel::SavedMapping e;
    e.router = {"uuid:gone", "Old Router",
                "http://127.0.0.1:" + std::to_string(closedPort()) + "/rootDesc.xml"};
    e.mapping.externalPort = 8080;
    e.mapping.internalPort = 8080;
    ASSERT_FALSE(SavedMappings().put(e));
    Result r = runCli({"forget", "tcp", "8080", "-t", "1"});
    EXPECT_EQ(r.code, cli::exitNoRouter);
    EXPECT_NE(r.err.find("--keep-on-router"), std::string::npos) << r.err;
    EXPECT_EQ(SavedMappings().load().entries.size(), 1u);
    EXPECT_EQ(runCli({"forget", "tcp", "8080", "--keep-on-router"}).code, 0);
    EXPECT_TRUE(SavedMappings().load().entries.empty());
}

TEST(CliSaved, ABrokenSavedSetStopsAddKeepBeforeTheGateway) {
    Gateway gw("Home", "11.22.33.44", homeUdn);
    const std::string path = SavedMappings::defaultPath();
    ASSERT_EQ(runCli(with(gw.url(), {"add", "tcp", "1", "--keep"})).code, 0); // makes the folder
    const struct {
        std::string text, says;
    } brokens[] = {
        {"{\n  \"mappings\": [\n    oops\n", path + ":3:5: not valid JSON"},
        // Valid JSON, but beyond what a double holds: once an abort in every program.
        {R"({"version":1,"mappings":[],"x":1e999999})", "number overflow parsing '1e999999'"},
    };
    for (const auto& broken : brokens) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << broken.text;
        gw.clearRequests();

        for (const std::vector<std::string>& args : {with(gw.url(), {"add", "tcp", "8080", "--keep"}),
                                                     {"saved"},
                                                     {"forget", "tcp", "1"},
                                                     {"keep", "--once"}}) {
            Result r = runCli(args);
            EXPECT_EQ(r.code, cli::exitSavedSet) << ::testing::PrintToString(args) << r.err;
            EXPECT_NE(r.err.find(broken.says), std::string::npos) << r.err;
        }
        EXPECT_EQ(gw.countAction("AddPortMapping"), 0);
        EXPECT_EQ(vel::test::fileText(path), broken.text);

        // Commands that only use the set to find the gateway say so and go on.
        Result listed = runCli(with(gw.url(), {"list"}));
        EXPECT_EQ(listed.code, 0) << listed.err;
    }
}

TEST(CliSaved, AReadOnlyConfigFolderStopsAddKeepBeforeTheGateway) {
    vel::test::ReadOnlyFolder folder;
    if (!folder.ready())
        GTEST_SKIP() << folder.why();
    Gateway gw("Home", "11.22.33.44", homeUdn);
    const std::string path = folder.file("mappings.json");
    ASSERT_EQ(runCli(with(gw.url(), {"add", "tcp", "1", "--keep", "--saved-set", path})).code, 0);
    const std::string before = vel::test::fileText(path);
    ASSERT_TRUE(folder.makeReadOnly());
    gw.clearRequests();

    Result r = runCli(with(gw.url(), {"add", "tcp", "8080", "--keep", "--saved-set", path}));
    EXPECT_EQ(r.code, cli::exitSavedSet);
    EXPECT_NE(r.err.find("not added TCP 8080 -> 127.0.0.1:8080 on \"Home\" at " + gw.location() + ": " + path +
                         ": cannot write the saved mappings: Read-only file system"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(gw.countAction("AddPortMapping"), 0);
    EXPECT_EQ(gw.mappings(FakeGateway::ipPath).size(), 1u);
    EXPECT_EQ(vel::test::fileText(path), before);
}

TEST(CliSaved, UsageOfTheNewOptions) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--keep"},
                                                 {"add", "tcp", "80", "--keep-on-router"},
                                                 {"saved", "extra"},
                                                 {"forget", "tcp"},
                                                 {"saved", "-u", "http://127.0.0.1:1/d.xml"},
                                                 {"saved", "--saved-set="}}) {
        Result r = runCli(args);
        EXPECT_EQ(r.code, cli::exitUsage) << ::testing::PrintToString(args) << r.err;
    }
}
