// SPDX-License-Identifier: MIT
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vel {

// A library thread: one platform thread with cooperative stopping. The thread
// runs run() and, when autoDelete() says so, deletes its own object afterwards.
class Thread {
public:
    enum State { Created = 0, Prepared = 1, Running = 2, Finished = 4, Sleeping = 6 };

    // Auto-reset event with timed waits.
    class Event {
    public:
        void set();
        void reset();
        // Waits up to ms (-1: no limit); true when the event was set, which
        // also resets it.
        bool wait(int ms);

    private:
        std::mutex mutex;
        std::condition_variable cond;
        bool signaled = false;
    };

    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void run() = 0;
    virtual bool autoDelete() = 0;

    // Raises ThreadCreateException when the platform cannot create the thread.
    void start();
    // Cooperative: the thread must look at the request (checkStop, isStopRequested).
    void stop(bool wait);
    void setPriority(int p);
    int priority() const { return threadPriority.load(); }
    void setStackSize(int bytes) { stackSize = bytes; }
    int state() const;
    bool isStopRequested() const { return stopRequested.load(); }

    // Sets up the events; start() does it too. Raises ThreadCreateException.
    void prepare();

    // On a library thread: waits on its wake event, which stop() also sets.
    // Returns whether the wait ended before the time.
    static bool sleep(int ms);
    // Raises ThreadStopException on a library thread whose stop was requested.
    static void checkStop();
    // The Thread object running the calling thread; null on other threads.
    static Thread* current();

    // Signals for this thread; Monitor::wait waits on notifyEvent.
    Event wakeEvent;
    Event notifyEvent;

private:
    static void* entry(void* self);
    void applyPriority();
    void joinPlatformThread();

    mutable std::mutex lock; // state, handle, tid
    std::condition_variable gate;
    pthread_t handle{};
    bool hasHandle = false;
    bool joined = false;
    bool released = false; // the start gate is open
    pid_t tid = 0;
    std::mutex joinLock;
    std::atomic<bool> stopRequested{false};
    int threadState = Created;
    std::atomic<int> threadPriority{0};
    int stackSize = 0;
};

} // namespace vel
