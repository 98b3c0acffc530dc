// SPDX-License-Identifier: MIT
// velmora-cli keep as a systemd service: readiness, status and watchdog over a notify socket the
// test binds, and log priorities when stderr goes to the journal.
#include "cli/ServiceManager.h"
#include "support/FakeGateway.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX declares environ but no standard header provides it. It is needed here to copy the
// parent's environment for the child.
extern char** environ;

using vel::cli::ServiceManager;
using vel::test::FakeGateway;
using namespace std::chrono_literals;

namespace {

TEST(KeepService, ReportsReadyStatusAndWatchdogAndMarksPriorityForTheJournal) {
    FakeGateway gw;
    gw.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
    vel::test::TempFolder folder;
    const std::string saved = folder.file("mappings.json");
    // A saved set with one entry for the fake gateway's current location, so the keeper can add
    // the mapping without a search.
    std::ofstream(saved) << R"({ "version": 1, "mappings": [ { "router": { "udn": ")" << FakeGateway::udn
                         << R"(", "friendlyName": "Fake", "location": ")" << gw.location()
                         << R"(" }, "protocol": "TCP", "externalPort": 7001, "internalPort": 7001,
                   "internalHost": "this computer", "description": "kept", "lease": 0 } ] })";

    // The service manager's end: a datagram socket the keeper is told about.
    const std::string socketPath = folder.file("notify");
    // The notify protocol is datagrams on a Unix socket. Binding to a path in the temporary folder
    // creates the socket that NOTIFY_SOCKET names.
    int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed size, so the path must leave room for the terminating NUL before strcpy
    // copies it.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Its stderr is "the journal": JOURNAL_STREAM names that file.
    const std::string errPath = folder.file("stderr");
    // The keeper's stderr goes to this file. Its device and inode, from fstat, become
    // JOURNAL_STREAM as "dev:ino", which the child matches against its own stderr.
    int err = ::open(errPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(err, &st), 0);

    // Copies the environment but drops any NOTIFY_SOCKET, WATCHDOG_* or JOURNAL_STREAM this test
    // inherited, so only the values set here reach the child. The numbers 14, 9 and 15 are the
    // lengths of those prefixes.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && std::strncmp(*e, "WATCHDOG_", 9) != 0 &&
            std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0)
            env.emplace_back(*e);
    env.push_back("NOTIFY_SOCKET=" + socketPath);
    env.push_back("WATCHDOG_USEC=400000"); // a ping every 200 ms
    env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    std::vector<char*> envp;
    // The pointers point into env's strings, so env must stay unchanged until posix_spawn returns.
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {VELMORA_CLI, "keep", "--saved-set", saved};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy dup2 makes on stderr does not carry O_CLOEXEC, so it survives the exec while the
    // original err descriptor closes.
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VELMORA_CLI, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err);

    std::vector<std::string> messages;
    auto has = [&](const std::string& text) {
        for (const std::string& m : messages)
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    };
    auto pings = [&] {
        return std::count_if(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.find("WATCHDOG=1") != std::string::npos; });
    };
    // Polls in 100 ms steps for up to 20 s, with one recv per datagram, and stops as soon as
    // done() holds. Any datagram longer than the buffer is cut short.
    auto receiveUntil = [&](const std::function<bool()>& done) {
        for (auto end = std::chrono::steady_clock::now() + 20s; !done() && std::chrono::steady_clock::now() < end;) {
            pollfd p{notify, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = ::recv(notify, buffer, sizeof buffer, 0);
            if (n > 0)
                messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return done();
    };
    // At least three watchdog pings after readiness shows the keeper keeps pinging, not that it
    // sent one message once.
    EXPECT_TRUE(receiveUntil([&] { return has("READY=1") && pings() >= 3; }));
    EXPECT_TRUE(has("STATUS=keeping 1 mapping on 1 router, 1 present")) << ::testing::PrintToString(messages);
    ASSERT_EQ(gw.mappings(FakeGateway::ipPath).size(), 1u);

    ::kill(pid, SIGTERM);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // After SIGTERM the keeper must exit normally with status 0, not die from the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // STOPPING=1 may arrive after the exit, so the socket is drained until it shows up.
    receiveUntil([&] { return has("STOPPING=1"); });
    EXPECT_TRUE(has("STOPPING=1"));
    ::close(notify);

    std::ifstream in(errPath);
    std::stringstream text;
    text << in.rdbuf();
    // Every line carries its priority; what went well is not a warning.
    EXPECT_NE(text.str().find("<5>added: TCP 7001"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("<6>saved set read"), std::string::npos) << text.str();
    std::istringstream lines(text.str());
    // Each line must begin with '<', which means a priority prefix was written.
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind('<', 0), 0u) << line;
}

// A terminal (or a file the journal does not name) gets clean lines.
TEST(KeepService, MarksPrioritiesOnlyForTheJournal) {
    ::setenv("JOURNAL_STREAM", "1:1", 1);
    // "1:1" does not match stderr's device and inode, so this is not the journal.
    EXPECT_FALSE(ServiceManager::toJournal(stderr));
    ::unsetenv("JOURNAL_STREAM");
    // Without JOURNAL_STREAM at all, the answer is also no.
    EXPECT_FALSE(ServiceManager::toJournal(stderr));
}

} // namespace
