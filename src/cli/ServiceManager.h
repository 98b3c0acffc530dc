// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace vel::cli {

// The keeper's side of the service manager's protocol: READY=1 once it has read its set and tried
// every router, a STATUS= line kept current, WATCHDOG=1 from its loop, STOPPING=1 when it stops.
// Without NOTIFY_SOCKET (a keeper started by hand) every call does nothing.
class ServiceManager {
public:
    ServiceManager();

    void ready(const std::string& status);
    // Sends the status when it differs from the last one sent.
    void status(const std::string& status);
    void stopping();
    void ping();
    // How often the loop pings: half the watchdog interval; zero when there is no watchdog.
    std::chrono::microseconds pingEvery() const { return pingEvery_; }

    // Whether `stream` goes to the journal (JOURNAL_STREAM names its device and inode): its lines
    // then carry their priority as a "<N>" prefix, and a terminal sees clean lines.
    static bool toJournal(std::FILE* stream);

private:
    std::chrono::microseconds pingEvery_{0};
    std::string lastStatus_;
};

} // namespace vel::cli
