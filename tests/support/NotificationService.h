// SPDX-License-Identifier: MIT
#pragma once

// A private session bus with a freedesktop notification service that records every Notify
// call (tests/support/notification_service.py under dbus-run-session), for the tests of
// desktop notifications. Skipped (reason()) where dbus-run-session or Debian's python3-dbus
// and python3-gi are missing.
//
//     NotificationService service;              // waits until it owns its name
//     DesktopNotifier n(service.address()); ...; service.calls()

#include "support/TempFolder.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vel::test {

class NotificationService {
public:
    // Runs the service alone, or `command` beside it on the same bus (then wait() for its end).
    explicit NotificationService(std::vector<std::string> command = {}) {
        if (::access("/usr/bin/dbus-run-session", X_OK) != 0) {
            reason_ = "dbus-run-session is not installed (Debian dbus)";
            return;
        }
        if (std::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0) {
            reason_ = "python3-dbus or python3-gi is not installed";
            return;
        }
        std::vector<std::string> args = {"/usr/bin/dbus-run-session",
                                         "--",
                                         "/usr/bin/python3",
                                         VELMORA_SOURCE_DIR "/tests/support/notification_service.py",
                                         ready_,
                                         record_};
        args.insert(args.end(), command.begin(), command.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own process group: the bus daemon goes with it.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attr);
        if (pid_ < 0) {
            reason_ = "cannot start dbus-run-session";
            return;
        }
        // Ready when the address file appears (written by a rename); the bound is for a machine
        // where it never starts, not a guess at how long it takes.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until && !exited();) {
            address_ = fileText(ready_);
            if (!address_.empty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reason_ = "the notification service did not start";
    }
    ~NotificationService() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Empty when it runs; else why not (for GTEST_SKIP).
    const std::string& reason() const { return reason_; }
    const std::string& address() const { return address_; }
    // The Notify calls so far, in order.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(nlohmann::json::parse(line, nullptr, false));
        return out;
    }
    // Waits for the command's end; its exit status (-1 when it could not be had).
    int wait() {
        if (pid_ <= 0)
            return -1;
        if (status_ < 0) {
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_;
    }
    pid_t pid() const { return pid_; }

private:
    bool exited() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    TempFolder folder_;
    std::string ready_ = folder_.file("ready");
    std::string record_ = folder_.file("calls.jsonl");
    std::string reason_;
    std::string address_;
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace vel::test
