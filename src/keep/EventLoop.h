// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vel {

// One poll loop over named event sources: handles that become readable and timers with a
// deadline. A source is known by its name (for the log and for counting), never by its slot in
// the poll array, so sources can come and go without shifting the others. Single-threaded.
class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Handler = std::function<void(TimePoint now)>;
    // The handles of a source, asked again at every turn (a source whose handles change).
    using Handles = std::function<std::vector<int>()>;
    // A timer's next deadline; TimePoint::max() for none.
    using Due = std::function<TimePoint()>;

    // Watches `fd` (ignored when negative) for input; `readable` runs when it has some.
    void watch(std::string name, int fd, Handler readable);
    void watch(std::string name, Handles handles, Handler readable);
    // `run` runs once `due` has passed; it must move the deadline on.
    void timer(std::string name, Due due, Handler run);
    // Runs after every turn (a status kept current).
    void afterTurn(Handler run) { afterTurn_.push_back(std::move(run)); }
    // Ends run() after the current turn.
    void stop() { stopped_ = true; }

    // Turns until stop(). False, with `error` set, when the loop cannot wait any more (poll
    // failed with something else than an interruption).
    bool run(std::string& error);

    // Turns that ended with a timeout (no handle readable).
    long long timeouts() const { return timeouts_; }

private:
    struct Watch {
        std::string name;
        Handles handles;
        Handler readable;
    };
    struct Timer {
        std::string name;
        Due due;
        Handler run;
    };

    std::vector<Watch> watches_;
    std::vector<Timer> timers_;
    std::vector<Handler> afterTurn_;
    bool stopped_ = false;
    long long timeouts_ = 0;
};

// Reads every pending event of the non-blocking inotify descriptor `fd`; whether one of them
// names `name` in the watched folder.
bool drainFolderWatch(int fd, const std::string& name);

} // namespace vel
