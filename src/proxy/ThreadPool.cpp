// SPDX-License-Identifier: MIT
#include "proxy/ThreadPool.h"

#include <climits>

#include "base/Exceptions.h"
#include "net/Socket.h"

namespace vel {

namespace {

// A blocked submit looks at its own thread's stop request this often.
constexpr int submitWaitSlice = 100;

} // namespace

ThreadPool::TaskThread::TaskThread(ThreadPool* owner) : pool(owner) {}

void ThreadPool::TaskThread::assign(Task* t) {
    monitor.enter();
    task = t;
    monitor.notify();
    monitor.exit();
}

void ThreadPool::TaskThread::run() {
    try {
        socketStartup();
    } catch (...) {
    }
    try {
        while (!isStopRequested()) {
            bool leave = false;
            monitor.enter();
            while (task.load() == nullptr) {
                // Checked under the monitor: a stop signalled before the wait
                // starts is seen here, one signalled later wakes the wait.
                if (isStopRequested()) {
                    leave = true;
                    break;
                }
                monitor.wait(-1);
            }
            monitor.exit();
            if (leave)
                break;
            runTask(task.load());
        }
        // A task handed over just before the stop still runs once.
        if (Task* left = task.load())
            runTask(left);
    } catch (Exception&) {
    }
    pool->workerEnding(this);
    try {
        socketCleanup();
    } catch (...) {
    }
}

void ThreadPool::TaskThread::runTask(Task* current) {
    try {
        current->run();
    } catch (ThreadStopException&) {
        stop(false);
    } catch (...) {
    }
    if (current->autoDelete())
        delete current;

    pool->monitor.enter();
    // A worker stopped by its own task leaves before it looks idle.
    if (isStopRequested() && membership == Member)
        pool->unlist(this);
    task = nullptr;
    pool->monitor.notify();
    pool->monitor.exit();
}

ThreadPool::ThreadPool(int max) : maxThreads(max) {}

ThreadPool::~ThreadPool() {
    removeThreads(INT_MAX, true); // all of them
    monitor.enter();
    while (detachedAlive > 0)
        monitor.wait(submitWaitSlice);
    monitor.exit();
    threads.free();
}

bool ThreadPool::submit(Task* task) {
    for (;;) {
        monitor.enter();
        try {
            for (TaskThread* worker : threads) {
                if (worker->isIdle()) {
                    worker->assign(task);
                    monitor.exit();
                    return true;
                }
            }
            if (threads.count() < maxThreads) {
                addThreads(1);
                threads[threads.count() - 1]->assign(task);
                monitor.exit();
                return true;
            }
            monitor.wait(submitWaitSlice);
            // A server thread blocked here must still be able to stop.
            Thread::checkStop();
        } catch (...) {
            monitor.exit();
            throw;
        }
        monitor.exit();
    }
}

void ThreadPool::addThreads(int n) {
    monitor.enter();
    try {
        for (int i = 0; i < n; ++i) {
            TaskThread* worker = new TaskThread(this);
            try {
                worker->prepare();
                worker->start();
            } catch (...) {
                delete worker;
                throw;
            }
            threads.append(worker);
        }
    } catch (...) {
        monitor.exit();
        throw;
    }
    monitor.exit();
}

void ThreadPool::unlist(TaskThread* worker) {
    for (int i = 0; i < threads.count(); ++i) {
        if (threads[i] == worker) {
            threads.removeAt(i, 1);
            break;
        }
    }
    worker->membership = TaskThread::Left;
}

void ThreadPool::signalStop(TaskThread* worker) {
    worker->monitor.enter();
    worker->stop(false);
    worker->monitor.notify();
    worker->monitor.exit();
}

void ThreadPool::workerEnding(TaskThread* worker) {
    monitor.enter();
    if (worker->membership == TaskThread::Member) {
        unlist(worker);
    } else if (worker->membership == TaskThread::Detached) {
        worker->membership = TaskThread::Left;
        --detachedAlive;
        monitor.notify();
    }
    monitor.exit();
}

void ThreadPool::removeThreads(int n, bool waitAndDelete) {
    // The cut workers are chained through their own nextCut, so that removing
    // them (also from the destructor) needs no memory and cannot fail.
    TaskThread* cut = nullptr;
    monitor.enter();
    int total = threads.count();
    if (n > total)
        n = total;
    // Decided and signalled under the monitor: a worker cannot end, and so
    // cannot delete itself, before it has passed through the monitor.
    for (int i = total - n; i < total; ++i) {
        TaskThread* worker = threads[i];
        worker->keepAfterStop = waitAndDelete;
        worker->membership = waitAndDelete ? TaskThread::Left : TaskThread::Detached;
        if (!waitAndDelete)
            ++detachedAlive;
        worker->nextCut = cut;
        cut = worker;
        signalStop(worker);
    }
    if (n > 0)
        threads.removeAt(total - n, n);
    monitor.exit();

    if (!waitAndDelete)
        return;
    while (cut) {
        TaskThread* worker = cut;
        cut = worker->nextCut;
        worker->stop(true);
        delete worker;
    }
}

void ThreadPool::setThreadCount(int n, bool wait) {
    monitor.enter();
    if (maxThreads < n)
        maxThreads = n;
    int current = threads.count();
    monitor.exit();
    if (n > current)
        addThreads(n - current);
    else if (n < current)
        removeThreads(current - n, wait);
}

void ThreadPool::setMaxThreads(int n) {
    monitor.enter();
    maxThreads = n;
    int current = threads.count();
    monitor.exit();
    if (n < current)
        setThreadCount(n, true);
}

int ThreadPool::maxThreadCount() {
    monitor.enter();
    int n = maxThreads;
    monitor.exit();
    return n;
}

int ThreadPool::threadCount() {
    monitor.enter();
    int n = threads.count();
    monitor.exit();
    return n;
}

int ThreadPool::idleThreadCount() {
    monitor.enter();
    int n = 0;
    for (TaskThread* worker : threads)
        if (worker->isIdle())
            ++n;
    monitor.exit();
    return n;
}

} // namespace vel
