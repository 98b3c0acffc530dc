// SPDX-License-Identifier: MIT
#include "cli/Progress.h"

namespace vel::cli {

// The worker thread is created only when enabled; otherwise thread_ stays empty, the destructor
// returns at its joinable check, and nothing is ever written to err_.
Progress::Progress(std::FILE* err, bool enabled, std::string label) : err_(err), label_(std::move(label)) {
    if (enabled)
        thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // done_ is set under the mutex so that run's wait predicates cannot test it just before it
        // changes and then sleep through the notification.
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // shown_ is read only after join, so no lock is needed. A step that ends within quietTime
    // never drew a line and leaves the terminal untouched.
    if (shown_) {
        std::fputs("\r\033[K", err_);
        std::fflush(err_);
    }
}

void Progress::run() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // The lock is held from here on and released only inside wait_for. A true result means done_
    // became true within quietTime, so a step shorter than a second shows nothing.
    if (wake_.wait_for(lock, quietTime, [this] { return done_; }))
        return;
    do {
        // Whole seconds, truncated: a redraw 2.7 s after start prints "label... 2 s". The line is
        // redrawn every 500 ms until done_ is set.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        std::fprintf(err_, "\r\033[K%s... %lld s", label_.c_str(), static_cast<long long>(seconds));
        std::fflush(err_);
        shown_ = true;
    } while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; }));
}

} // namespace vel::cli
