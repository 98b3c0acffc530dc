// SPDX-License-Identifier: MIT
// The saved set and the keepers' records under kill -9 at every point of a write. A child
// process makes one change while this process traces it with PTRACE_SYSCALL and kills it with
// SIGKILL at its n-th system-call stop (the entry and the exit of every call: open, write,
// fsync, close, rename, each before and after it happened), for n = 0, 1, 2, ... until the
// change runs to its end. After each kill the file must be the old one or the new one, byte
// for byte. The temporary files the killed writers leave behind must not disturb the next
// reader or writer.
#include "keep/AddedRecord.h"
#include "keep/HeldRecord.h"
#include "keep/SavedMappings.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using vel::AddedMapping;
using vel::AddedRecord;
using vel::HeldEntry;
using vel::HeldRecord;
using vel::SavedMapping;
using vel::SavedMappings;
using vel::test::TempFolder;

namespace {

// The file's bytes; nullopt when it does not exist.
std::optional<std::string> contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spill(const std::string& path, const std::optional<std::string>& text) {
    std::filesystem::remove(path);
    if (text)
        std::ofstream(path, std::ios::binary) << *text;
}

// What happened to a traced writer.
struct Traced {
    bool finished = false; // it reached its end before the stop it was to be killed at
    int exitCode = -1;     // when finished
    long syscall = -1;     // when killed: the call it was stopped at
    bool atEntry = false;  //   before (true) or after it ran
};

// Runs `write` in a child and kills it at its `killAt`-th system-call stop (counted from the
// start of `write`); the child exits 0 when `write` returns true.
Traced runKilledAt(int killAt, const std::function<bool()>& write) {
    Traced run;
    pid_t child = fork();
    if (child < 0)
        return run;
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        _exit(write() ? 0 : 1); // _exit: no exit handlers (the sanitizer's) in the traced child
    }
    int status = 0;
    waitpid(child, &status, 0); // stopped by its SIGSTOP
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int stops = 0;
    int deliver = 0;
    // The first stop is the exit of raise()'s own call; counting starts after it.
    bool raised = false;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
        deliver = 0;
        if (waitpid(child, &status, 0) != child)
            return run;
        if (WIFEXITED(status)) {
            run.finished = true;
            run.exitCode = WEXITSTATUS(status);
            return run;
        }
        if (WIFSIGNALED(status))
            return run;
        if (!WIFSTOPPED(status))
            continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        if (!raised) {
            raised = true;
            continue;
        }
        if (stops++ < killAt)
            continue;
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) > 0) {
            run.atEntry = info.op == PTRACE_SYSCALL_INFO_ENTRY;
            run.syscall = run.atEntry ? static_cast<long>(info.entry.nr) : -1;
        }
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return run;
    }
}

// One kind of write: how the file looks before, and the change.
struct Case {
    std::string name;
    std::string file; // in the folder
    std::optional<std::string> before;
    std::function<bool(const std::string& path)> write;
};

SavedMapping savedEntry(int port) {
    SavedMapping e;
    e.router = {"uuid:gw-1", "Gateway", "http://10.77.0.1:5000/rootDesc.xml"};
    e.mapping.externalPort = port;
    e.mapping.internalPort = port;
    e.mapping.description = "kept " + std::to_string(port);
    return e;
}

AddedMapping addedEntry(int port) {
    AddedMapping a;
    a.udn = "uuid:gw-1";
    a.externalPort = port;
    a.internalClient = "10.77.0.2";
    a.internalPort = port;
    a.description = "kept " + std::to_string(port);
    return a;
}

HeldEntry heldEntry(int port) {
    HeldEntry e;
    e.gateway = "pcp:10.77.0.1";
    e.via = vel::GatewayProtocol::pcp;
    e.internalClient = "10.77.0.2";
    e.internalPort = port;
    e.externalPort = port;
    e.externalAddress = "11.22.33.44";
    e.lifetime = 7200;
    e.expires = 1'800'000'000;
    e.nonce = "00112233445566778899aabb";
    e.keep = true;
    return e;
}

std::vector<Case> cases() {
    std::vector<SavedMapping> saved;
    for (int port = 7000; port < 7040; ++port)
        saved.push_back(savedEntry(port));
    std::vector<AddedMapping> added;
    for (int port = 7000; port < 7040; ++port)
        added.push_back(addedEntry(port));
    std::vector<HeldEntry> held;
    for (int port = 7000; port < 7040; ++port)
        held.push_back(heldEntry(port));
    return {
        {"saved set, an entry added", "mappings.json", SavedMappings::write(saved, nlohmann::ordered_json::object()),
         [](const std::string& path) { return !SavedMappings(path).put(savedEntry(8000)); }},
        {"saved set, an entry removed", "mappings.json", SavedMappings::write(saved, nlohmann::ordered_json::object()),
         [](const std::string& path) { return !SavedMappings(path).remove(savedEntry(7003)); }},
        {"saved set, the first write", "mappings.json", std::nullopt,
         [](const std::string& path) { return !SavedMappings(path).put(savedEntry(8000)); }},
        {"keeper's record of its adds", "mappings.json.added", AddedRecord::write(added),
         [](const std::string& path) {
             std::vector<AddedMapping> now;
             std::string error;
             return AddedRecord(path).update(
                 [](std::vector<AddedMapping>& all) {
                     AddedRecord::put(all, addedEntry(8000));
                     return true;
                 },
                 now, error);
         }},
        {"record of what this computer holds", "mappings.json.held", HeldRecord::write(held),
         [](const std::string& path) {
             std::string error;
             return HeldRecord(path).put(heldEntry(8000), error);
         }},
    };
}

bool isTemporary(const std::string& name) { return !name.empty() && name[0] == '.'; }

TEST(KillDuringWrite, TheFileIsTheOldOneOrTheNewOneNeverDamaged) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = dir.file(c.file);

        // The new version, from a write that runs to its end.
        spill(path, c.before);
        Traced whole = runKilledAt(1 << 30, [&] { return c.write(path); });
        ASSERT_TRUE(whole.finished);
        ASSERT_EQ(whole.exitCode, 0);
        const std::optional<std::string> after = contents(path);
        ASSERT_TRUE(after.has_value());
        ASSERT_NE(after, c.before);

        int olds = 0, news = 0, stops = 0;
        for (int killAt = 0;; ++killAt) {
            spill(path, c.before);
            Traced run = runKilledAt(killAt, [&] { return c.write(path); });
            if (run.finished) {
                ASSERT_EQ(run.exitCode, 0);
                stops = killAt;
                break;
            }
            ASSERT_LT(killAt, 10000) << "the write never ends";
            std::optional<std::string> now = contents(path);
            ASSERT_TRUE(now == c.before || now == after)
                << "killed at stop " << killAt << (run.atEntry ? ", entering call " : ", leaving a call ")
                << run.syscall << ": the file is " << (now ? "\"" + *now + "\"" : std::string("gone"));
            (now == after ? news : olds) += 1;
        }
        // The kills fell on both sides of the rename that makes the new version the file.
        EXPECT_GT(olds, 0);
        EXPECT_GT(news, 0);
        EXPECT_GT(stops, 10);

        // Each killed writer may have left its temporary file; none of them is taken for the file,
        // and the next change and the next reading go through as if they were not there.
        std::set<std::string> left;
        for (const auto& f : std::filesystem::directory_iterator(dir.path()))
            if (isTemporary(f.path().filename().string()))
                left.insert(f.path().filename().string());
        spill(path, c.before);
        ASSERT_TRUE(c.write(path));
        EXPECT_EQ(contents(path), after);
        std::set<std::string> leftAfter;
        for (const auto& f : std::filesystem::directory_iterator(dir.path()))
            if (isTemporary(f.path().filename().string()))
                leftAfter.insert(f.path().filename().string());
        EXPECT_EQ(leftAfter, left) << "a later write touches only its own temporary file";
        RecordProperty(c.file, std::to_string(stops) + " stops, " + std::to_string(left.size()) + " left behind");
    }
}

// After the kills, what is left reads as the set it was: the saved set, the keeper's record and
// the held record all load, and a later change of each keeps every entry.
TEST(KillDuringWrite, LeftoversDoNotConfuseLaterReads) {
    TempFolder dir;
    const std::string path = dir.file("mappings.json");
    SavedMappings set(path);
    ASSERT_FALSE(set.put(savedEntry(7000)));
    AddedRecord added(AddedRecord::pathFor(path));
    HeldRecord held(HeldRecord::pathFor(path));
    std::string error;
    ASSERT_TRUE(held.put(heldEntry(7000), error)) << error;
    std::vector<AddedMapping> now;
    auto addOne = [&](int port) {
        return added.update(
            [port](std::vector<AddedMapping>& all) {
                AddedRecord::put(all, addedEntry(port));
                return true;
            },
            now, error);
    };
    ASSERT_TRUE(addOne(7000)) << error;

    // Killed writers of all three, at many points.
    for (int killAt = 0; killAt < 60; killAt += 3) {
        runKilledAt(killAt, [&] { return !set.put(savedEntry(8000 + killAt)); });
        runKilledAt(killAt, [&] { return addOne(8000 + killAt); });
        runKilledAt(killAt, [&] { return held.put(heldEntry(8000 + killAt), error); });
    }
    SavedMappings::Contents c = set.load();
    ASSERT_FALSE(c.problem) << c.problem.text(path);
    std::vector<AddedMapping> records;
    ASSERT_TRUE(added.load(records, error)) << error;
    std::vector<HeldEntry> holds;
    ASSERT_TRUE(held.load(holds, error)) << error;

    ASSERT_FALSE(set.put(savedEntry(9000)));
    ASSERT_TRUE(addOne(9000)) << error;
    ASSERT_TRUE(held.put(heldEntry(9000), error)) << error;
    EXPECT_EQ(set.load().entries.size(), c.entries.size() + 1);
    std::vector<AddedMapping> recordsAfter;
    ASSERT_TRUE(added.load(recordsAfter, error)) << error;
    EXPECT_EQ(recordsAfter.size(), records.size() + 1);
    std::vector<HeldEntry> holdsAfter;
    ASSERT_TRUE(held.load(holdsAfter, error)) << error;
    EXPECT_EQ(holdsAfter.size(), holds.size() + 1);
}

} // namespace
