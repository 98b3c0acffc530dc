// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <mutex>

namespace vel {

class Thread;

// Recursive lock with wait and notify. Waiters are woken one per notify,
// oldest first; a notify that arrives while a waiter is still releasing the
// lock is not lost.
class Monitor {
public:
    enum WaitResult { TimedOut = 0, Notified = 2, NotOwner = 3 };

    Monitor() = default;
    ~Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void enter();
    void exit();
    // Releases every level the caller holds, waits up to ms (-1: no limit)
    // for a notify and takes the levels back. Returns a WaitResult.
    int wait(int ms);
    // Wakes the oldest waiter; false when the caller does not own the monitor.
    bool notify();

    // The library thread that owns the monitor; null when free or owned by
    // another thread.
    Thread* owner() const { return ownerThread.load(); }
    bool isHeldByCaller() const;

private:
    struct Waiter;

    void unlink(Waiter* node);

    std::mutex lock;
    std::atomic<int> count{0};
    std::atomic<Thread*> ownerThread{nullptr};
    // Identity of the owning thread, library thread or not.
    std::atomic<const void*> ownerId{nullptr};
    Waiter* first = nullptr;
    Waiter* last = nullptr;
};

} // namespace vel
