// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace vel::cli {

// Shows "<label>... N s" on a terminal while a slow step runs: nothing during the first
// second, then the elapsed time, rewritten in place; the line is erased when the step ends.
// A disabled progress (standard error is no terminal) starts no thread and writes nothing.
class Progress {
public:
    static constexpr std::chrono::milliseconds quietTime{1000};

    Progress(std::FILE* err, bool enabled, std::string label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    void run();

    std::FILE* err_;
    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool shown_ = false;
    std::thread thread_;
};

} // namespace vel::cli
