// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>

#include "base/Array.h"
#include "proxy/Monitor.h"
#include "proxy/Thread.h"

namespace vel {

// Runs tasks on worker threads that it creates on demand, up to a maximum.
class ThreadPool {
public:
    class Task {
    public:
        virtual ~Task() = default;
        virtual void run() = 0;
        // True: the worker deletes the task after running it.
        virtual bool autoDelete() = 0;
    };

    class TaskThread : public Thread {
    public:
        explicit TaskThread(ThreadPool* pool);

        void assign(Task* task);
        void run() override;
        bool autoDelete() override { return !keepAfterStop.load(); }

        bool isIdle() const { return task.load() == nullptr; }

    private:
        friend class ThreadPool;

        // Where the worker stands towards its pool; guarded by the pool's monitor.
        enum Membership { Member, Left, Detached };

        void runTask(Task* current);

        Monitor monitor;
        ThreadPool* pool;
        std::atomic<Task*> task{nullptr};
        // Set by a pool that waits for the worker and deletes it itself.
        std::atomic<bool> keepAfterStop{false};
        Membership membership = Member;
        // Next worker cut off by the same removeThreads call; guarded as membership.
        TaskThread* nextCut = nullptr;
    };

    explicit ThreadPool(int maxThreads);
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Hands the task to an idle worker, creating one below the maximum;
    // blocks while every worker is busy. Raises ThreadCreateException when a
    // needed worker cannot be started (the task is then not taken).
    bool submit(Task* task);
    void addThreads(int n);
    // Without waitAndDelete the workers delete themselves when they end; the
    // pool's destructor still waits for them.
    void removeThreads(int n, bool waitAndDelete);
    void setThreadCount(int n, bool wait);
    void setMaxThreads(int n);

    int maxThreadCount();
    int threadCount();
    int idleThreadCount();

private:
    // Both run under the monitor.
    void unlist(TaskThread* worker);
    void signalStop(TaskThread* worker);
    // The worker's last step towards the pool.
    void workerEnding(TaskThread* worker);

    int maxThreads;
    Array<TaskThread*> threads;
    Monitor monitor;
    int detachedAlive = 0; // removed without waiting and not yet ended
};

} // namespace vel
