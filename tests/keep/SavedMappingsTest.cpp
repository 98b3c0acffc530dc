// SPDX-License-Identifier: MIT
#include "keep/SavedMappings.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using vel::PortMapping;
using vel::SavedMapping;
using vel::SavedMappings;
using vel::SavedMappingsProblem;
using vel::test::TempFolder;

namespace {

// Writes text byte for byte, replacing any file at path. The stream is a temporary, so it is
// flushed and closed before spill returns.
void spill(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A valid entry. internalPort is one more than externalPort, so a value defaulted from the
// external port would show. Entries that differ only in port are distinct.
SavedMapping entry(int port, const std::string& udn = "uuid:gw-1", int protocol = PortMapping::tcp) {
    SavedMapping e;
    e.router = {udn, "Gateway", "http://10.77.0.1:5000/rootDesc.xml"};
    e.mapping.externalPort = port;
    e.mapping.internalPort = port + 1;
    e.mapping.protocol = protocol;
    e.mapping.description = "test " + std::to_string(port);
    return e;
}

} // namespace

// toInfo and fromInfo carry every field across and back unchanged; protocolName spells UDP in
// capitals.
TEST(PortMapping, ConvertsToTheRoutersRecordAndBack) {
    PortMapping m;
    m.remoteHost = "198.51.100.7";
    m.externalPort = 8080;
    m.internalClient = "10.0.0.2";
    m.internalPort = 80;
    m.protocol = PortMapping::udp;
    m.leaseDuration = 3600;
    m.enabled = false;
    m.description = "web";
    vel::UPnPRouter::PortMapInfo info = m.toInfo();
    EXPECT_STREQ(info.protocolName().c_str(), "UDP");
    EXPECT_EQ(PortMapping::fromInfo(info), m);
    // fromInfo reads any non-zero protocol number as UDP.
    info.protocol = 7; // anything but 0 is UDP on the wire
    EXPECT_EQ(PortMapping::fromInfo(info).protocol, PortMapping::udp);

    // Zero or negative seconds read as unlimited. Other values split into days, hours, minutes and
    // seconds, with zero units left out: 5400 is 3600 + 1800, "1 h 30 min"; 90061 is 86400 + 3600
    // + 60 + 1.
    const std::pair<long long, const char*> leases[] = {{0, "unlimited"},
                                                        {-5, "unlimited"},
                                                        {59, "59 s"},
                                                        {5400, "1 h 30 min"},
                                                        {90061, "1 d 1 h 1 min 1 s"}};
    for (const auto& [seconds, text] : leases)
        EXPECT_EQ(vel::leaseText(seconds), text) << seconds;
}

// The file mixes known fields with fields this code does not read ("comment", "tag", "serial",
// "future"), and the first entry leaves its optional fields out. Loading fills in defaults. put
// rewrites the whole file and must carry the unread fields over untouched.
TEST(SavedMappings, KeepsUnknownFieldsAndDefaultsThroughARewrite) {
    TempFolder dir;
    const std::string path = dir.file("mappings.json");
    spill(path, R"({
  "comment": "kept by hand",
  "version": 1,
  "mappings": [
    {
      "router": {"udn": "uuid:gw-1", "friendlyName": "Home", "location": "http://10.77.0.1:5000/d.xml",
                 "serial": "A1"},
      "protocol": "tcp",
      "externalPort": 8080,
      "tag": {"owner": "web"}
    },
    {
      "router": {"udn": "uuid:gw-2"},
      "protocol": "UDP",
      "externalPort": 5000,
      "internalPort": 6000,
      "internalHost": "10.77.0.9",
      "description": "voice",
      "lease": 3600,
      "remoteHost": "11.22.33.1",
      "enabled": false
    }
  ],
  "future": [1, 2, 3]
}
)");
    SavedMappings set(path);
    SavedMappings::Contents c = set.load();
    ASSERT_FALSE(c.problem) << c.problem.text(path);
    ASSERT_EQ(c.entries.size(), 2u);
    const SavedMapping& first = c.entries[0];
    EXPECT_TRUE(first.thisComputer());
    EXPECT_EQ(first.mapping.protocol, PortMapping::tcp);
    // With no internalPort, the entry falls back to the external port. With no internalHost, it
    // means this computer, enabled is true and the lease is 0.
    EXPECT_EQ(first.mapping.internalPort, 8080); // defaults to the external port
    EXPECT_TRUE(first.mapping.enabled);
    EXPECT_EQ(first.mapping.leaseDuration, 0);
    const PortMapping& second = c.entries[1].mapping;
    EXPECT_EQ(second.internalClient, "10.77.0.9");
    EXPECT_EQ(second.remoteHost, "11.22.33.1");
    EXPECT_FALSE(second.enabled);
    // ofRouter keeps only the entries whose router UDN matches.
    EXPECT_EQ(SavedMappings::ofRouter(c.entries, "uuid:gw-2").size(), 1u);

    // put returns a problem that tests false on success. The rewrite keeps the file's entry order
    // and adds the new entry third. The first entry's absent internalHost is written back
    // explicitly as "this computer".
    ASSERT_FALSE(set.put(entry(9000)));
    nlohmann::json doc = nlohmann::json::parse(vel::test::fileText(path));
    EXPECT_EQ(doc.at("comment"), "kept by hand");
    EXPECT_EQ(doc.at("future"), nlohmann::json({1, 2, 3}));
    ASSERT_EQ(doc.at("mappings").size(), 3u);
    EXPECT_EQ(doc["mappings"][0].at("tag").at("owner"), "web");
    EXPECT_EQ(doc["mappings"][0].at("router").at("serial"), "A1");
    EXPECT_EQ(doc["mappings"][0].at("internalHost"), "this computer");
    EXPECT_EQ(doc["mappings"][1].at("lease"), 3600);

    // Replacing an entry by its key keeps what this version does not know about it.
    SavedMapping changed = first;
    // The copy's unknown fields are cleared, yet "tag" survives the rewrite. So put lays the known
    // fields over the stored entry with the same key rather than replacing its JSON whole.
    changed.unknown = nlohmann::ordered_json::object();
    changed.mapping.description = "renamed";
    ASSERT_FALSE(set.put(changed));
    doc = nlohmann::json::parse(vel::test::fileText(path));
    EXPECT_EQ(doc["mappings"][0].at("description"), "renamed");
    EXPECT_EQ(doc["mappings"][0].at("tag").at("owner"), "web");

    // An entry that would not read back is refused, and the file stays as it was.
    const std::string before = vel::test::fileText(path);
    SavedMapping portless = entry(9100);
    // internalPort 0 would not read back, so put refuses the entry as invalid before writing; the
    // file stays byte for byte the same.
    portless.mapping.internalPort = 0;
    EXPECT_EQ(set.put(portless).kind, SavedMappingsProblem::invalid);
    EXPECT_EQ(vel::test::fileText(path), before);

    // remove reports how many entries it dropped: one, the 9000 entry, leaving the two read from
    // the file.
    int removed = 0;
    ASSERT_FALSE(set.remove(entry(9000), &removed));
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(set.load().entries.size(), 2u);
}

TEST(SavedMappings, ABrokenFileIsReportedAndNeverRewritten) {
    const struct {
        const char* text;
        SavedMappingsProblem::Kind kind;
        int line, column;
        const char* says;
    } cases[] = {
        {"{\n  \"mappings\": [\n    {\"protocol\": \"TCP\",,}\n  ]\n}\n", SavedMappingsProblem::syntax, 3, 24,
         ""},
        {"{\"mappings\": [", SavedMappingsProblem::syntax, 1, 15, ""},
        {"[]", SavedMappingsProblem::invalid, 0, 0, "object"},
        {R"({"version":1,"mappings":[],"x":1e999999})", SavedMappingsProblem::invalid, 0, 0,
         "number overflow parsing '1e999999'"},
        {R"({"version": 2, "mappings": []})", SavedMappingsProblem::invalid, 0, 0, "later version"},
        {R"({"mappings": {}})", SavedMappingsProblem::invalid, 0, 0, "array"},
        {R"({"mappings": [{"router": {"udn": "u"}, "protocol": "TCP", "externalPort": 70000}]})",
         SavedMappingsProblem::invalid, 0, 0, "entry 1: \"externalPort\""},
        {R"({"mappings": [{"router": {"udn": ""}, "protocol": "TCP", "externalPort": 80}]})",
         SavedMappingsProblem::invalid, 0, 0, "router.udn"},
        {R"({"mappings": [{"router": {"udn": "u"}, "protocol": "SCTP", "externalPort": 80}]})",
         SavedMappingsProblem::invalid, 0, 0, "protocol"},
        {R"({"mappings": [{"router": {"udn": "u"}, "protocol": "TCP", "externalPort": 80, "internalHost": "me"}]})",
         SavedMappingsProblem::invalid, 0, 0, "internalHost"},
        {R"({"mappings": [{"router": {"udn": "u"}, "protocol": "TCP", "externalPort": 80, "lease": -1}]})",
         SavedMappingsProblem::invalid, 0, 0, "lease"},
        {R"({"mappings": [{"router": {"udn": "u"}, "protocol": "TCP", "externalPort": 80, "enabled": 1}]})",
         SavedMappingsProblem::invalid, 0, 0, "enabled"},
        {R"({"mappings": [{"router": {"udn": "u"}, "protocol": "TCP", "externalPort": 80},
                          {"router": {"udn": "u"}, "protocol": "tcp", "externalPort": 80}]})",
         SavedMappingsProblem::invalid, 0, 0, "entries 1 and 2"},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        const std::string path = dir.file("mappings.json");
        spill(path, c.text);
        SavedMappings set(path);
        SavedMappings::Contents loaded = set.load();
        EXPECT_EQ(loaded.problem.kind, c.kind) << c.text;
        EXPECT_TRUE(loaded.entries.empty());
        EXPECT_EQ(loaded.problem.line, c.line) << c.text;
        EXPECT_EQ(loaded.problem.column, c.column) << c.text;
        EXPECT_NE(loaded.problem.message.find(c.says), std::string::npos) << loaded.problem.message;
        // A syntax problem renders as "path:line:column: not valid JSON".
        if (c.kind == SavedMappingsProblem::syntax) {
            EXPECT_NE(loaded.problem.text(path).find(path + ":" + std::to_string(c.line) + ":" +
                                                     std::to_string(c.column) + ": not valid JSON"),
                      std::string::npos)
                << loaded.problem.text(path);
        }

        bool called = false;
        // update on an unreadable file returns the same problem, never calls the function and
        // leaves the bytes exactly as written.
        SavedMappingsProblem p = set.update([&](std::vector<SavedMapping>&) { return called = true; });
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_FALSE(called);
        EXPECT_EQ(vel::test::fileText(path), c.text);
    }
}

// The host fields take a dotted IPv4 address as it stands: no names, no short forms, no
// leading zeros (which some readers take as octal), no white space, no IPv6 form.
TEST(SavedMappings, HostFieldsTakeOnlyADottedIPv4Address) {
    const struct {
        const char* host;
        bool accepted;
    } cases[] = {
        {"10.77.0.9", true},     {"0.0.0.0", true},  {"255.255.255.255", true},   {"10.77.0.09", false},
        {"010.77.0.9", false},   {"10.77.9", false}, {"10.77.0.256", false},      {" 10.77.0.9", false},
        {"10.77.0.9 ", false},   {"router", false},  {"::ffff:10.77.0.9", false}, {"0x0a.77.0.9", false},
        {"10.77.0.9/24", false},
    };
    for (const auto& c : cases) {
        // Each address is tried in both host fields, each time in a fresh folder.
        for (const std::string field : {"internalHost", "remoteHost"}) {
            TempFolder dir;
            const std::string path = dir.file("mappings.json");
            spill(path, R"({"mappings": [{"router": {"udn": "u"}, "protocol": "TCP", "externalPort": 80, ")" + field +
                            R"(": ")" + c.host + R"("}]})");
            SavedMappings::Contents loaded = SavedMappings(path).load();
            // !problem is true when the file loads; a refusal must name the offending field.
            EXPECT_EQ(!loaded.problem, c.accepted) << field << " \"" << c.host << "\" " << loaded.problem.message;
            if (!c.accepted) {
                EXPECT_NE(loaded.problem.message.find(field), std::string::npos) << loaded.problem.message;
            }
        }
    }
}

// 4 processes × 2 threads × 4 puts give 32 distinct ports, 1000 + p*100 + t*10 + i; for example
// p=3, t=1, i=3 gives 1313. Each thread writes through its own SavedMappings on the same path
// inside folders that do not exist yet. All 32 must survive, so no put may overwrite another's
// read-modify-write.
TEST(SavedMappings, ConcurrentWritersLoseNothing) {
    TempFolder dir;
    const std::string path = dir.file("sub/velmora/mappings.json"); // folders made on the first write
    constexpr int processes = 4, threads = 2, perThread = 4;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        // fork is called from the test's thread before the child starts threads of its own.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<std::thread> workers;
            bool failed = false;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    SavedMappings set(path);
                    for (int i = 0; i < perThread; ++i)
                        if (set.put(entry(1000 + p * 100 + t * 10 + i)))
                            failed = true;
                });
            for (auto& w : workers)
                w.join();
            // _exit skips atexit handlers and static destructors, so the child does not run the
            // parent's test machinery; the exit status alone reports failure.
            _exit(failed ? 1 : 0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SavedMappings::Contents c = SavedMappings(path).load();
    ASSERT_FALSE(c.problem) << c.problem.text(path);
    EXPECT_EQ(c.entries.size(), static_cast<size_t>(processes * threads * perThread));
    std::set<int> ports;
    for (const SavedMapping& e : c.entries)
        ports.insert(e.mapping.externalPort);
    EXPECT_EQ(ports.size(), c.entries.size());
    // Nothing but the set and its lock is left behind.
    size_t files = 0;
    // Exactly two files means the set and its lock, with no temporary file left over from any
    // write.
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir.file("sub/velmora")))
        ++files;
    EXPECT_EQ(files, 2u);
}

// A missing file's stamp has exists false and counts as unchanged while the file is still missing.
// Putting an identical entry writes nothing, so the stamp taken at load stays current. A changed
// description is a real write and shows.
TEST(SavedMappings, StampShowsEveryWriteAndOnlyWrites) {
    TempFolder dir;
    SavedMappings set(dir.file("mappings.json"));
    SavedMappings::Stamp missing = set.stamp();
    EXPECT_FALSE(missing.exists);
    EXPECT_FALSE(set.changedSince(missing));
    ASSERT_FALSE(set.put(entry(80)));
    EXPECT_TRUE(set.changedSince(missing));
    SavedMappings::Contents c = set.load();
    EXPECT_FALSE(set.changedSince(c.stamp));
    ASSERT_FALSE(set.put(entry(80))); // the same entry again: nothing to write
    EXPECT_FALSE(set.changedSince(c.stamp));
    SavedMapping other = entry(80);
    other.mapping.description = "same size text";
    ASSERT_FALSE(set.put(other));
    EXPECT_TRUE(set.changedSince(c.stamp));
}

// defaultPath reads the environment on each call. An absolute XDG_CONFIG_HOME is used as it
// stands; a relative one is ignored in favour of $HOME/.config.
TEST(SavedMappings, DefaultPathFollowsXdg) {
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string savedConfig = oldConfig ? oldConfig : "";
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(SavedMappings::defaultPath(), "/cfg/velmora/mappings.json");
    setenv("XDG_CONFIG_HOME", "relative", 1); // not absolute: ignored, as the XDG rules say
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(SavedMappings::defaultPath(), "/home/someone/.config/velmora/mappings.json");
    // XDG_CONFIG_HOME is restored to its earlier value, or removed if it had none, so later tests
    // see the environment they started with.
    if (oldConfig)
        setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}
