// SPDX-License-Identifier: MIT
#include "proxy/Monitor.h"

#include <chrono>

#include "proxy/Thread.h"

namespace vel {

namespace {

// Per-thread identity; the address of a thread-local object is unique among
// live threads.
const void* callerId() {
    static thread_local char token;
    return &token;
}

// Threads that the library did not start (the GUI thread, test threads) wait
// on an event of their own.
Thread::Event& foreignNotifyEvent() {
    static thread_local Thread::Event event;
    return event;
}

} // namespace

struct Monitor::Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    Thread* thread = nullptr;
    Thread::Event* event = nullptr;
    bool listed = true; // guarded by the monitor's lock
    std::atomic<bool> notified{false};
};

bool Monitor::isHeldByCaller() const {
    return ownerId.load() == callerId();
}

void Monitor::enter() {
    if (isHeldByCaller()) {
        ++count;
        return;
    }
    lock.lock();
    ownerId = callerId();
    ownerThread = Thread::current();
    ++count;
}

void Monitor::exit() {
    if (!isHeldByCaller())
        return;
    if (count.load() == 1) {
        ownerThread = nullptr;
        ownerId = nullptr;
        --count;
        lock.unlock();
        return;
    }
    --count;
}

void Monitor::unlink(Waiter* node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        last = node->prev;
    node->prev = node->next = nullptr;
    node->listed = false;
}

int Monitor::wait(int ms) {
    if (!isHeldByCaller())
        return NotOwner;

    Waiter node;
    node.thread = Thread::current();
    node.event = node.thread ? &node.thread->notifyEvent : &foreignNotifyEvent();
    node.prev = last;
    if (last)
        last->next = &node;
    else
        first = &node;
    last = &node;

    int depth = count.exchange(0);
    ownerThread = nullptr;
    ownerId = nullptr;
    lock.unlock();

    // The flag, not the event, decides: a notify sent before the wait starts
    // has already set it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    while (!node.notified.load()) {
        int left = -1;
        if (ms >= 0) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (rest.count() <= 0)
                break;
            left = static_cast<int>(rest.count());
        }
        node.event->wait(left);
    }

    lock.lock();
    ownerId = callerId();
    ownerThread = node.thread;
    count = depth;
    // Any notify of this node happened under the lock, so the event can be
    // cleared now without losing one.
    node.event->reset();
    bool notified = node.notified.load();
    if (node.listed)
        unlink(&node);
    return notified ? Notified : TimedOut;
}

bool Monitor::notify() {
    if (!isHeldByCaller())
        return false;
    Waiter* node = first;
    if (!node)
        return true;
    unlink(node);
    node->notified = true;
    node->event->set();
    return true;
}

} // namespace vel
