// SPDX-License-Identifier: MIT
#include "proxy/Thread.h"

#include <limits.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/Exceptions.h"
#include "net/Socket.h"

namespace vel {

namespace {

thread_local Thread* currentThread = nullptr;

// Niceness of the process when the first priority is applied; thread
// priorities are offsets from it.
int baseNiceness() {
    static const int base = getpriority(PRIO_PROCESS, 0);
    return base;
}

} // namespace

void Thread::Event::set() {
    std::lock_guard<std::mutex> guard(mutex);
    signaled = true;
    cond.notify_one();
}

void Thread::Event::reset() {
    std::lock_guard<std::mutex> guard(mutex);
    signaled = false;
}

bool Thread::Event::wait(int ms) {
    std::unique_lock<std::mutex> guard(mutex);
    if (ms < 0)
        cond.wait(guard, [this] { return signaled; });
    else if (!cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return signaled; }))
        return false;
    signaled = false;
    return true;
}

Thread::Thread() = default;

Thread::~Thread() {
    std::unique_lock<std::mutex> guard(lock);
    if (threadState == Created)
        return;
    if (hasHandle && !joined) {
        if (currentThread == this) {
            // Deleting itself at the end of its entry: nobody will join it.
            pthread_detach(handle);
            joined = true;
        } else {
            guard.unlock();
            joinPlatformThread();
        }
    }
}

void Thread::prepare() {
    std::lock_guard<std::mutex> guard(lock);
    if (threadState == Created)
        threadState = Prepared;
}

int Thread::state() const {
    std::lock_guard<std::mutex> guard(lock);
    return threadState;
}

void Thread::joinPlatformThread() {
    std::lock_guard<std::mutex> joining(joinLock);
    pthread_t h;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!hasHandle || joined)
            return;
        h = handle;
    }
    pthread_join(h, nullptr);
    std::lock_guard<std::mutex> guard(lock);
    joined = true;
}

void Thread::start() {
    prepare();
    bool restart;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (threadState == Running || threadState == Sleeping)
            throw ThreadCreateException();
        restart = threadState == Finished;
    }
    // A finished run leaves a handle behind that must be reaped first.
    joinPlatformThread();

    std::unique_lock<std::mutex> guard(lock);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        throw ThreadCreateException();
    if (stackSize > 0) {
        const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = static_cast<size_t>(stackSize) < minimum ? minimum : static_cast<size_t>(stackSize);
        if (pthread_attr_setstacksize(&attr, size) != 0) {
            pthread_attr_destroy(&attr);
            throw ThreadCreateException();
        }
    }
    released = false;
    tid = 0;
    if (restart)
        stopRequested = false;
    int rc = pthread_create(&handle, &attr, &Thread::entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        throw ThreadCreateException();
    hasHandle = true;
    joined = false;
    threadState = Running;
    // The new thread waits at the gate until its priority is in place.
    gate.wait(guard, [this] { return tid != 0; });
    applyPriority();
    released = true;
    gate.notify_all();
}

void* Thread::entry(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    currentThread = thread;
    {
        std::unique_lock<std::mutex> guard(thread->lock);
        thread->tid = static_cast<pid_t>(syscall(SYS_gettid));
        thread->gate.notify_all();
        thread->gate.wait(guard, [thread] { return thread->released; });
    }
    try {
        socketStartup();
    } catch (...) {
    }
    try {
        thread->run();
    } catch (...) {
    }
    try {
        socketCleanup();
    } catch (...) {
    }
    // Asked before the state changes: once Finished, an owner may destroy
    // the object.
    bool deleteSelf = thread->autoDelete();
    {
        std::lock_guard<std::mutex> guard(thread->lock);
        thread->threadState = Finished;
    }
    if (deleteSelf)
        delete thread;
    currentThread = nullptr;
    return nullptr;
}

void Thread::stop(bool wait) {
    stopRequested = true;
    // Cuts a sleep short so that the thread sees the request at once.
    wakeEvent.set();
    if (!wait || state() == Created || currentThread == this)
        return;
    joinPlatformThread();
}

void Thread::setPriority(int p) {
    if (p < -2)
        p = -2;
    if (p > 2)
        p = 2;
    threadPriority = p;
    std::lock_guard<std::mutex> guard(lock);
    if (threadState == Running || threadState == Sleeping)
        applyPriority();
}

// Caller holds the lock. Raising a priority above the process's needs
// privileges; without them the thread keeps what it has.
void Thread::applyPriority() {
    if (tid == 0)
        return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), baseNiceness() - 5 * threadPriority.load());
}

bool Thread::sleep(int ms) {
    Thread* self = currentThread;
    if (!self) {
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(self->lock);
        self->threadState = Sleeping;
    }
    bool early = self->wakeEvent.wait(ms);
    {
        std::lock_guard<std::mutex> guard(self->lock);
        self->threadState = Running;
    }
    self->wakeEvent.reset();
    return early;
}

void Thread::checkStop() {
    Thread* self = currentThread;
    if (self && self->stopRequested)
        throw ThreadStopException();
}

Thread* Thread::current() {
    return currentThread;
}

} // namespace vel
