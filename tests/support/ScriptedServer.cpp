// SPDX-License-Identifier: MIT
#include "support/ScriptedServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel::test {

// Each builder appends one Step and returns the script so calls chain; the braces fill kind,
// bytes, count and ms in that order, and fields left out stay empty or zero.
Script& Script::expect(std::string marker) {
    steps_.push_back({Step::Expect, std::move(marker)});
    return *this;
}

// A count of 0 makes the step finish at once, since readUntil checks total >= count before
// reading.
Script& Script::read(std::size_t n) {
    steps_.push_back({Step::Read, {}, n});
    return *this;
}

Script& Script::readToEnd() {
    steps_.push_back({Step::ReadToEnd, {}});
    return *this;
}

Script& Script::send(std::string bytes) {
    steps_.push_back({Step::Send, std::move(bytes)});
    return *this;
}

// The pause goes into ms, and serve applies it between bytes, not before the first one.
Script& Script::drip(std::string bytes, int pauseMs) {
    steps_.push_back({Step::Drip, std::move(bytes), 0, pauseMs});
    return *this;
}

Script& Script::delay(int ms) {
    steps_.push_back({Step::Delay, {}, 0, ms});
    return *this;
}

// Delay and Stall are run the same way by serve; a negative ms, the default for stall, waits until
// the server stops.
Script& Script::stall(int ms) {
    steps_.push_back({Step::Stall, {}, 0, ms});
    return *this;
}

Script& Script::shutdownWrite() {
    steps_.push_back({Step::ShutdownWrite, {}});
    return *this;
}

Script& Script::reset() {
    steps_.push_back({Step::Reset, {}});
    return *this;
}

Script& Script::close() {
    steps_.push_back({Step::Close, {}});
    return *this;
}

ScriptedServer::ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    // The thread starts in the constructor body, so every member it uses is already built.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    // stop comes first so a thread blocked in accept or poll is woken; join alone could hang.
    stop();
    thread_.join();
}

// stopping_ is set under the mutex because serve reads it under the same mutex after each step;
// waking the listener twice is avoided by the check.
void ScriptedServer::stop() {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
        stopping_ = true;
        listener_.wake();
    }
    changed_.notify_all();
}

std::string ScriptedServer::received(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    // An index not yet accepted gives an empty string rather than failing.
    return connection < received_.size() ? received_[connection] : std::string();
}

int ScriptedServer::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(received_.size());
}

bool ScriptedServer::waitFinished(int timeoutMs) {
    std::unique_lock lock(mutex_);
    // With no scripts the predicate is true at once (0 >= 0).
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return finished_ >= scripts_.size(); });
}

void ScriptedServer::record(std::size_t index, const char* data, std::size_t len) {
    std::lock_guard lock(mutex_);
    // The entry exists because run adds it before serving the connection.
    received_[index].append(data, len);
}

// Waits for `events` on fd (or only for time to pass when fd < 0), or for the
// stop signal. Returns false once stopping.
static bool waitFor(int fd, short events, int wakeFd, int timeoutMs) {
    // The wake fd is always first, so fds[0] tells whether stop was signalled; with fd < 0 only it
    // is polled, and a timeout of -1 blocks until it fires. A timeout or fd readiness returns
    // true. An interrupted poll restarts with the full timeout.
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, events, 0}};
    int n;
    do {
        n = ::poll(fds, fd < 0 ? 1 : 2, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return !(fds[0].revents & POLLIN);
}

bool ScriptedServer::pause(int ms) {
    if (ms < 0) {
        // Waiting forever can only end by stop, so the script ends here.
        waitFor(-1, 0, listener_.wakeFd(), -1);
        return false;
    }
    return waitFor(-1, 0, listener_.wakeFd(), ms);
}

void ScriptedServer::run() {
    // index counts every accepted connection, including those past the last script, so received_
    // and index stay aligned.
    std::size_t index = 0;
    for (;;) {
        int fd = listener_.accept(SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        {
            std::lock_guard lock(mutex_);
            received_.emplace_back();
        }
        // A false from serve (reset or stop) skips the gentle close; with linger set by a reset
        // step, the close below then sends a reset.
        if (index < scripts_.size() && serve(fd, scripts_[index], index))
            closeGently(fd, index);
        ::close(fd);
        {
            std::lock_guard lock(mutex_);
            // Extra connections do not raise finished_, so with 2 scripts a third connection
            // leaves it at 2.
            if (index < scripts_.size())
                ++finished_;
        }
        changed_.notify_all();
        ++index;
    }
}

// True means the connection should be closed gently; false means it should not.
bool ScriptedServer::serve(int fd, const Script& script, std::size_t index) {
    using Step = Script::Step;
    for (const Step& step : script.steps()) {
        bool go = true;
        switch (step.kind) {
        case Step::Expect:
            go = readUntil(fd, index, step.bytes, 0, false);
            break;
        case Step::Read:
            go = readUntil(fd, index, {}, step.count, false);
            break;
        case Step::ReadToEnd:
            go = readUntil(fd, index, {}, 0, true);
            break;
        case Step::Send:
            sendBytes(fd, step.bytes.data(), step.bytes.size());
            break;
        case Step::Drip:
            // For "abc" with 50 ms: a, wait 50, b, wait 50, c; a stop during a wait sends nothing
            // more.
            for (std::size_t i = 0; go && i < step.bytes.size(); ++i) {
                if (i > 0)
                    go = pause(step.ms);
                if (go)
                    sendBytes(fd, &step.bytes[i], 1);
            }
            break;
        case Step::Delay:
        case Step::Stall:
            go = pause(step.ms);
            break;
        case Step::ShutdownWrite:
            ::shutdown(fd, SHUT_WR);
            break;
        case Step::Reset: {
            // Linger on with a zero timeout turns the coming close into a reset.
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            return false;
        }
        case Step::Close:
            return true;
        }
        std::lock_guard lock(mutex_);
        // A step that ends early, or a stop, abandons the rest of the script.
        if (stopping_ || !go)
            return false;
    }
    return true;
}

// Closing with unread input would make the system reset the connection, and the
// client could lose the bytes just sent. So: FIN first, then read (and record)
// what is still coming until the peer closes or stays silent for a moment.
void ScriptedServer::closeGently(int fd, std::size_t index) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{listener_.wakeFd(), POLLIN, 0}, {fd, POLLIN, 0}};
        // 200 ms of silence, an error or a stop ends the drain.
        if (::poll(fds, 2, 200) <= 0 || (fds[0].revents & POLLIN))
            return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        record(index, buf, static_cast<std::size_t>(n));
    }
}

// Reads until the marker has arrived (marker non-empty), count bytes were read
// (count non-zero), or the peer closed (toEnd). Returns false once stopping.
bool ScriptedServer::readUntil(int fd, std::size_t index, const std::string& marker, std::size_t count,
                               bool toEnd) {
    // seen keeps only the last marker.size() bytes consumed, so a marker split across reads is
    // still found.
    std::string seen;
    std::size_t total = 0;
    char buf[4096];
    for (;;) {
        if (!toEnd && marker.empty() && total >= count)
            return true;
        if (!marker.empty() && seen.find(marker) != std::string::npos)
            return true;
        if (!waitFor(fd, POLLIN, listener_.wakeFd(), -1))
            return false;
        std::size_t want = sizeof buf;
        if (!toEnd && marker.empty())
            want = std::min(want, count - total);
        // Peek first so that bytes behind the marker stay for the next step.
        ssize_t n = ::recv(fd, buf, want, marker.empty() ? 0 : MSG_PEEK);
        // The socket is non-blocking, so a spurious wakeup just polls again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return true; // peer closed or failed: the remaining steps decide what follows
        std::size_t got = static_cast<std::size_t>(n);
        if (!marker.empty()) {
            std::string window = seen + std::string(buf, got);
            std::size_t pos = window.find(marker);
            if (pos != std::string::npos)
                got = pos + marker.size() - seen.size();
            n = ::recv(fd, buf, got, 0);
            if (n <= 0)
                return true;
            got = static_cast<std::size_t>(n);
            seen.append(buf, got);
            if (seen.size() > marker.size())
                seen.erase(0, seen.size() - marker.size());
        }
        record(index, buf, got);
        total += got;
    }
}

void ScriptedServer::sendBytes(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            len -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // A full send buffer waits for room; a stop abandons the rest of the bytes.
            if (!waitFor(fd, POLLOUT, listener_.wakeFd(), -1))
                return;
        } else {
            return; // peer gone: later steps still run
        }
    }
}

} // namespace vel::test
