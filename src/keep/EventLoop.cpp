// SPDX-License-Identifier: MIT
#include "keep/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace vel {

// A negative fd yields an empty handle list every turn, so the watch stays registered but is never
// polled.
void EventLoop::watch(std::string name, int fd, Handler readable) {
    watch(
        std::move(name), [fd] { return fd >= 0 ? std::vector<int>{fd} : std::vector<int>{}; },
        std::move(readable));
}

void EventLoop::watch(std::string name, Handles handles, Handler readable) {
    watches_.push_back({std::move(name), std::move(handles), std::move(readable)});
}

void EventLoop::timer(std::string name, Due due, Handler run) {
    timers_.push_back({std::move(name), std::move(due), std::move(run)});
}

// Each turn rebuilds the poll set from every watch's current handles, then waits until a handle is
// readable or the earliest timer is due. It then runs the ready watches, then the due timers, then
// the after-turn handlers.
bool EventLoop::run(std::string& error) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::vector<pollfd> fds;
    // owner[i] is the index in watches_ of the watch that pollfd i belongs to.
    std::vector<std::size_t> owner; // the watch of each pollfd
    stopped_ = false;
    while (!stopped_) {
        fds.clear();
        owner.clear();
        for (std::size_t w = 0; w < watches_.size(); ++w)
            for (int fd : watches_[w].handles()) {
                fds.push_back({fd, POLLIN, 0});
                owner.push_back(w);
            }
        // The earliest deadline of all timers. With none, timeout stays -1 and poll waits with no
        // limit.
        TimePoint due = TimePoint::max();
        for (const Timer& t : timers_)
            due = std::min(due, t.due());
        int timeout = -1;
        if (due != TimePoint::max()) {
            // For example, 2.4 ms left truncates to 2 and becomes 3. A deadline already passed
            // gives a negative value, which is clamped to 0.
            auto left = duration_cast<milliseconds>(due - Clock::now()).count();
            // Rounded up: waking a hair early would only mean waking twice.
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        // An EINTR falls through like a turn with nothing ready, so timers and after-turn handlers
        // still run.
        if (n < 0 && errno != EINTR) {
            error = std::string("cannot wait for events (poll): ") + std::strerror(errno);
            return false;
        }
        TimePoint now = Clock::now();
        if (n == 0)
            ++timeouts_;
        if (n > 0) {
            // Each source once per turn, in the order they were added, however many of its
            // handles are readable.
            std::vector<bool> ready(watches_.size(), false);
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents)
                    ready[owner[i]] = true;
            for (std::size_t w = 0; w < watches_.size() && !stopped_; ++w)
                if (ready[w])
                    watches_[w].readable(now);
        }
        // A stop() from a watch handler skips this turn's timers and after-turn handlers.
        if (stopped_)
            break;
        // Timers are compared with the time taken just after poll returned, so time spent in watch
        // handlers does not make a timer due in this same turn.
        for (Timer& t : timers_)
            if (t.due() <= now)
                t.run(now);
        for (Handler& h : afterTurn_)
            h(now);
    }
    return true;
}

// Keeps reading until read returns 0 or fails (EAGAIN once drained). All queued events are
// consumed even after one has matched.
bool drainFolderWatch(int fd, const std::string& name) {
    alignas(inotify_event) char buffer[4096];
    bool ours = false;
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events with no name (len 0) concern the watched folder itself and never match.
            if (ev->len > 0 && name == ev->name)
                ours = true;
            // Each event is the fixed header followed by `len` name bytes, padding included, so
            // this lands on the next event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return ours;
}

} // namespace vel
