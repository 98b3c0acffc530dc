// SPDX-License-Identifier: MIT
// velmora-cli keep --once against a fake gateway: the exit codes and the summary line.
#include "CliRun.h"
#include "keep/AddedRecord.h"
#include "keep/SavedMappings.h"
#include "support/FakeSsdpResponder.h"
#include "support/ScriptedServer.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using vel::test::FakeGateway;

namespace {

// keep with its output captured.
vel::test::Result keep(std::vector<std::string> args) {
    // Puts the subcommand first so each test passes only keep's own options; runCli runs the
    // binary with them and hands back the exit code and both captured streams.
    args.insert(args.begin(), "keep");
    return vel::test::runCli(std::move(args));
}

// Each SavedFile has its own temporary folder. The path member's initializer calls folder.file, so
// it relies on folder being declared, and therefore constructed, above it.
struct SavedFile {
    vel::test::TempFolder folder;
    std::string path = folder.file("mappings.json");
    // Opening the stream truncates the file, so every call replaces the whole saved set. The loop
    // below relies on this: each case's setUp wipes out the entry the case before it wrote.
    void write(const std::string& text) const { std::ofstream(path) << text; }
    // Writes a version-1 set holding one TCP mapping. Its external and internal ports are both the
    // given port, with lease 0 and host "this computer". The udn and location go into the JSON
    // text as they are, without escaping.
    void writeEntry(const std::string& udn, const std::string& location, int port) const {
        write(R"({ "version": 1, "mappings": [ { "router": { "udn": ")" + udn + R"(", "friendlyName": "Fake",
                   "location": ")" +
              location + R"(" }, "protocol": "TCP", "externalPort": )" + std::to_string(port) +
              R"(, "internalPort": )" + std::to_string(port) +
              R"(, "internalHost": "this computer", "description": "kept", "lease": 0, "remoteHost": "",
                   "enabled": true } ] })");
    }
};

// The first run adds the mapping and the second finds it present. The cases after that reuse the
// same gateway and file, so the gateway's mappings build up from case to case.
TEST(KeepOnce, AppliesTheSavedSetAndSaysHowItEnded) {
    FakeGateway gw;
    gw.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
    SavedFile saved;
    saved.writeEntry(FakeGateway::udn, gw.location(), 7001);

    vel::test::Result first = keep({"--once", "--saved-set", saved.path});
    EXPECT_EQ(first.code, 0) << first.err;
    // The summary line has one count for each way an entry can end. With one entry and a gateway
    // that holds nothing yet, only "added" is 1.
    EXPECT_EQ(first.out, "0 present, 1 added, 0 held by another host, 0 refused, 0 router not found, "
                         "0 router not reachable\n");
    ASSERT_EQ(gw.mappings(FakeGateway::ipPath).size(), 1u);
    // The entry's host "this computer" reaches the gateway as 127.0.0.1.
    EXPECT_EQ(gw.mappings(FakeGateway::ipPath)[0].internalClient, "127.0.0.1");
    vel::test::Result again = keep({"--once", "--saved-set", saved.path});
    EXPECT_EQ(again.code, 0);
    // An rfind at position 0 that returns 0 is a prefix test: the second pass must start with "1
    // present, 0 added".
    EXPECT_EQ(again.out.rfind("1 present, 0 added", 0), 0u) << again.out;

    // The fields are why, a label for failure messages; setUp, which changes the gateway or the
    // file before the run; code, the expected exit status; and stderrHas, a substring expected on
    // stderr.
    struct Case {
        const char* why;
        std::function<void()> setUp;
        int code;
        const char* stderrHas;
    };
    const Case cases[] = {
        {"held by another host",
         [&] {
             gw.addMapping(FakeGateway::ipPath, {"", "7002", "TCP", "22", "127.0.0.9", "1", "theirs", "0"});
             saved.writeEntry(FakeGateway::udn, gw.location(), 7002);
         },
         1, "held by another host: TCP 7002"},
        {"another device at the location",
         [&] { saved.writeEntry("uuid:not-this-one", gw.location(), 7003); }, 3, "not the saved router"},
        {"nothing at the location",
         [&] { saved.writeEntry(FakeGateway::udn, "http://127.0.0.1:1/rootDesc.xml", 7003); }, 4,
         "router not reachable"},
        {"a broken saved set", [&] { saved.write("{ \"version\": 1,\n  \"mappings\": [ x ] }"); },
         vel::cli::exitSavedSet, "cannot read the saved set: " /* names the file, line and column */},
    };
    for (const Case& c : cases) {
        c.setUp();
        vel::test::Result r = keep({"--once", "--saved-set", saved.path});
        EXPECT_EQ(r.code, c.code) << c.why << "\n" << r.err;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << c.why << "\n" << r.err;
    }
    // Index 1 is the 7002 mapping, added after the 7001 one from the first run. Its client is
    // still the other host, so keep did not overwrite it.
    EXPECT_EQ(gw.mappings(FakeGateway::ipPath)[1].internalClient, "127.0.0.9") << "never taken";
}

// Nothing answers at the saved location any more: keep --once finds the gateway by a search for
// its UDN, and the saved set names the new location afterwards, its other fields untouched.
TEST(KeepOnce, FindsAGatewayThatMovedAndSavesWhereItIsNow) {
    FakeGateway gw;
    gw.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
    // The responder answers an IGD search with the gateway's real location. A search is the only
    // way keep can learn where the gateway is now.
    vel::test::FakeSsdpResponder ssdp;
    ssdp.addReply(vel::test::FakeSsdpResponder::igdType, gw.location());
    std::string old;
    {
        // The server binds a port and is destroyed at the end of this block. The old location
        // therefore names a loopback port where nothing listens any more.
        vel::test::ScriptedServer gone({});
        old = "http://127.0.0.1:" + std::to_string(gone.port()) + "/rootDesc.xml";
    }
    SavedFile saved;
    // The fields "note", "room" and "colour" are extra to the format. The checks below show that
    // rewriting the location keeps them.
    saved.write(R"({ "version": 1, "note": "mine", "mappings": [ { "router": { "udn": ")" +
                std::string(FakeGateway::udn) + R"(", "friendlyName": "Fake", "location": ")" + old +
                R"(", "room": "attic" }, "protocol": "TCP", "externalPort": 7001, "internalPort": 7001,
                "internalHost": "this computer", "colour": "blue" } ] })");

    vel::test::Result r = keep({"--once", "-t", "1", "--saved-set", saved.path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("router found at a new location: \"Fake\" (" + std::string(FakeGateway::udn) +
                         "): " + old + " -> " + gw.location()),
              std::string::npos)
        << r.err;
    ASSERT_EQ(gw.mappings(FakeGateway::ipPath).size(), 1u);
    std::ifstream in(saved.path);
    std::stringstream text;
    text << in.rdbuf();
    // Reads the rewritten file back and checks the new location beside each extra field, at the
    // top level, in router and in the entry.
    const vel::test::json doc = vel::test::json::parse(text.str());
    const vel::test::json& entry = doc.at("mappings").at(0);
    EXPECT_EQ(entry.at("router").at("location"), gw.location());
    EXPECT_EQ(entry.at("router").at("room"), "attic");
    EXPECT_EQ(entry.at("colour"), "blue");
    EXPECT_EQ(doc.at("note"), "mine");
    // What it added is recorded beside the set, for this computer's address.
    std::vector<vel::AddedMapping> added;
    std::string error;
    // pathFor derives the record's path from the saved set's path. load fills added and returns
    // false, with a message in error, when it cannot read the record.
    ASSERT_TRUE(vel::AddedRecord(vel::AddedRecord::pathFor(saved.path)).load(added, error)) << error;
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].internalClient, "127.0.0.1");

    // The next run goes straight there.
    const int searches = ssdp.searchCount();
    vel::test::Result again = keep({"--once", "-t", "1", "--saved-set", saved.path});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out.rfind("1 present", 0), 0u) << again.out;
    EXPECT_EQ(ssdp.searchCount(), searches);
}

TEST(KeepOnce, RefusesBadUsage) {
    // Every case is a usage error: two options that cannot be combined, an interval of zero, an
    // option with its value missing, an unknown option, and a stray argument.
    const std::vector<std::vector<std::string>> cases = {
        {"--once", "--remove-on-exit"},
        {"--check-interval", "0"},
        {"--check-interval"},
        {"--bogus"},
        {"extra"},
    };
    for (const auto& args : cases) {
        vel::test::Result r = keep(args);
        // Prints args.front() on failure to say which case failed.
        EXPECT_EQ(r.code, vel::cli::exitUsage) << args.front();
        EXPECT_NE(r.err.find("velmora-cli --help"), std::string::npos) << r.err;
    }
    vel::test::Result help = keep({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--remove-on-exit"), std::string::npos);
}

// A running keeper marks its saved set: the window can tell, and a second keeper of the same
// set refuses to start rather than race the first one's adds and removals.
TEST(KeepLock, ASecondKeeperOfTheSameSetRefuses) {
    SavedFile saved;
    // A fresh folder has no lock beside the set.
    EXPECT_FALSE(vel::KeeperLock::held(saved.path));
    {
        // The lock is taken in this test process. Leaving the block destroys first, and the check
        // after the block expects that to release the lock.
        vel::KeeperLock first;
        std::string error;
        ASSERT_TRUE(first.acquire(saved.path, error)) << error;
        // When held is given a pointer, it writes the holder's process id there.
        long pid = 0;
        EXPECT_TRUE(vel::KeeperLock::held(saved.path, &pid));
        EXPECT_EQ(pid, static_cast<long>(getpid()));

        // Without --once, keep runs as a continuing keeper. It must refuse, with exitSavedSet, and
        // name this process as the holder.
        vel::test::Result second = keep({"--saved-set", saved.path});
        EXPECT_EQ(second.code, vel::cli::exitSavedSet);
        EXPECT_NE(second.err.find("another keeper (process " + std::to_string(getpid()) + ") already keeps"),
                  std::string::npos)
            << second.err;
        EXPECT_TRUE(vel::KeeperLock::held(saved.path)) << "the refused keeper left the lock alone";
        // A single pass does not need the lock, so it succeeds while the lock is held.
        vel::test::Result once = keep({"--once", "--saved-set", saved.path});
        EXPECT_EQ(once.code, 0) << "a single pass runs beside a keeper: " << once.err;
    }
    EXPECT_FALSE(vel::KeeperLock::held(saved.path)) << "released when the keeper ends";
}

} // namespace
