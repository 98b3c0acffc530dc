// SPDX-License-Identifier: MIT
// Everything that writes the saved set, at once, each in its own process: a running keeper
// (which writes its record and reloads on every edit), keep --once beside it, a second keeper
// (which must refuse), the window's batch writes (SavedMappings::update) and the command line's
// add --keep and forget. No change is lost, the set and the record always read, and the keeper
// ends up holding what the set says.
#include "CliRun.h"
#include "keep/AddedRecord.h"
#include "keep/SavedMappings.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

using vel::AddedMapping;
using vel::AddedRecord;
using vel::SavedMapping;
using vel::SavedMappings;
using vel::test::FakeGateway;
using vel::test::Gateway;
using namespace std::chrono_literals;

namespace {

const char* const cliPath = VELMORA_BINARY_DIR "/src/cli/velmora-cli";

SavedMapping entry(const std::string& location, int port) {
    SavedMapping e;
    e.router = {FakeGateway::udn, "Fake Gateway", location};
    e.mapping.externalPort = port;
    e.mapping.internalPort = port;
    e.mapping.description = "kept " + std::to_string(port);
    return e;
}

// A shell running `script` with its output in `log`.
pid_t shell(const std::string& script, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ConcurrentWriters, NoChangeIsLostAndTheKeeperFollows) {
    constexpr int each = 8;
    const std::string path = SavedMappings::defaultPath();
    const std::string logs = path.substr(0, path.rfind('/')) + "/../";

    // The window's writers are forked before any thread of this process exists.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> windows;
    for (int w = 0; w < 2; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 1)
                _exit(2);
            std::string location = vel::test::fileText(logs + "location");
            SavedMappings set(path);
            bool failed = false;
            // One update per batch of two, as "Keep Selected Port Maps" writes.
            for (int i = 0; i < each; ++i)
                failed |= static_cast<bool>(set.update([&](std::vector<SavedMapping>& entries) {
                    for (int k = 0; k < 2; ++k)
                        entries.push_back(entry(location, 9000 + w * 100 + i * 2 + k));
                    return true;
                }));
            _exit(failed ? 1 : 0);
        }
        windows.push_back(pid);
    }
    ::close(go[0]);

    Gateway gw;
    SavedMappings set(path);
    for (int i = 0; i < each; ++i) {
        ASSERT_FALSE(set.put(entry(gw.location(), 7000 + i)));
        gw.addMapping(FakeGateway::ipPath, {"", std::to_string(7000 + i), "TCP", std::to_string(7000 + i),
                                            "127.0.0.1", "1", "kept " + std::to_string(7000 + i), "0"});
    }
    const std::string cli = std::string(cliPath);
    pid_t keeper = shell("exec " + cli + " keep", logs + "keeper.log");
    // Running when the saved set says so.
    for (int i = 0; i < 500 && !vel::KeeperLock::held(path); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(vel::KeeperLock::held(path)) << vel::test::fileText(logs + "keeper.log");

    std::string adds, forgets;
    for (int i = 0; i < each; ++i) {
        adds += cli + " -u " + gw.location() + " add tcp " + std::to_string(8000 + i) + " --keep || exit 1\n";
        forgets += cli + " forget tcp " + std::to_string(7000 + i) + " || exit 1\n";
    }
    std::vector<std::pair<std::string, pid_t>> writers = {
        {"add --keep", shell(adds, logs + "add.log")},
        {"forget", shell(forgets, logs + "forget.log")},
        {"keep --once", shell("for i in 1 2 3 4; do " + cli + " keep --once >/dev/null || exit 1; done", logs + "once.log")},
        {"a second keeper", shell("exec " + cli + " keep", logs + "second.log")},
    };
    std::ofstream(logs + "location") << gw.location();
    ASSERT_EQ(::write(go[1], "go", windows.size()), static_cast<ssize_t>(windows.size()));
    ::close(go[1]);

    for (pid_t pid : windows)
        EXPECT_EQ(finish(pid), 0) << "a window's batch was not saved";
    for (auto& [name, pid] : writers) {
        int code = finish(pid);
        if (name == "a second keeper") {
            EXPECT_EQ(code, vel::cli::exitSavedSet) << vel::test::fileText(logs + "second.log");
            EXPECT_NE(vel::test::fileText(logs + "second.log").find("another keeper"), std::string::npos);
        } else {
            EXPECT_EQ(code, 0) << name << ": " << vel::test::fileText(logs + (name == "add --keep" ? "add.log"
                                                                : name == "forget"   ? "forget.log"
                                                                                     : "once.log"));
        }
    }

    // Every change is in the set, and only these.
    SavedMappings::Contents c = set.load();
    ASSERT_FALSE(c.problem) << c.problem.text(path);
    std::set<int> want, got;
    for (int i = 0; i < each; ++i)
        want.insert(8000 + i);
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 2 * each; ++i)
            want.insert(9000 + w * 100 + i);
    for (const SavedMapping& e : c.entries)
        got.insert(e.mapping.externalPort);
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.entries.size(), want.size()) << "no entry twice";
    std::vector<AddedMapping> added;
    std::string error;
    EXPECT_TRUE(AddedRecord(AddedRecord::pathFor(path)).load(added, error)) << error;

    // The running keeper followed the edits: everything saved is on the gateway.
    auto held = [&] {
        std::set<int> ports;
        for (const auto& m : gw.mappings(FakeGateway::ipPath))
            ports.insert(std::stoi(m.externalPort));
        return ports;
    };
    for (int i = 0; i < 500 && !std::includes(held().begin(), held().end(), want.begin(), want.end()); ++i)
        std::this_thread::sleep_for(20ms);
    std::set<int> onGateway = held();
    EXPECT_TRUE(std::includes(onGateway.begin(), onGateway.end(), want.begin(), want.end()))
        << vel::test::fileText(logs + "keeper.log");
    int forgottenLeft = 0;
    for (int port : onGateway)
        forgottenLeft += port < 8000;
    RecordProperty("forgotten_left_on_gateway", forgottenLeft);

    ASSERT_EQ(::kill(keeper, SIGTERM), 0);
    EXPECT_EQ(finish(keeper), 0) << vel::test::fileText(logs + "keeper.log");
    // No temporary file is left: every writer finished its own.
    for (const auto& f : std::filesystem::directory_iterator(path.substr(0, path.rfind('/'))))
        EXPECT_NE(f.path().filename().string().front(), '.') << f.path();
}

} // namespace
