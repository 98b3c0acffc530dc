// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/Exceptions.h"
#include "proxy/Thread.h"
#include "proxy/ThreadPool.h"
#include "support/Eventually.h"

using namespace vel;
using vel::test::eventually;
using namespace std::chrono_literals;

namespace {

// Wraps a function as a pool task; the optional counter is bumped on destruction so tests can see
// when the pool deletes a task, and autoDelete tells the pool whether to do so.
class FnTask : public ThreadPool::Task {
public:
    explicit FnTask(std::function<void()> fn, std::atomic<int>* destroyed = nullptr, bool del = true)
        : body(std::move(fn)), gone(destroyed), selfDelete(del) {}
    ~FnTask() override {
        if (gone)
            ++*gone;
    }
    void run() override { body(); }
    bool autoDelete() override { return selfDelete; }

private:
    std::function<void()> body;
    std::atomic<int>* gone;
    bool selfDelete;
};

// Counts the entries of /proc/self/task, one per OS thread of this process on Linux, skipping "."
// and ".."; it gives 0 if the directory cannot be opened.
int osThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// Thread count once threads of earlier tests that delete themselves are gone.
int settledOsThreads() {
    // Polls at 5 ms until two reads in a row agree, giving up after 100 tries (about half a
    // second).
    int n = osThreads();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(5ms);
        int m = osThreads();
        if (m == n)
            break;
        n = m;
    }
    return n;
}

// Lets tasks block until the test opens it.
struct Gate {
    std::atomic<bool> open{false};
    // Spins with 1 ms sleeps and never calls checkStop, so a task blocked here ends only when its
    // gate is opened.
    void wait() const {
        while (!open)
            std::this_thread::sleep_for(1ms);
    }
};

} // namespace

TEST(ThreadPoolTest, FullPoolBlocksSubmitUntilAWorkerIsFree) {
    ThreadPool pool(2);
    Gate first, second;
    std::atomic<Thread*> firstWorker{nullptr};
    std::atomic<Thread*> thirdWorker{nullptr};
    std::atomic<int> busy{0};
    pool.submit(new FnTask([&] {
        firstWorker = Thread::current();
        ++busy;
        first.wait();
    }));
    pool.submit(new FnTask([&] {
        ++busy;
        second.wait();
    }));
    ASSERT_TRUE(eventually([&] { return busy.load() == 2; }));
    EXPECT_EQ(pool.threadCount(), 2);

    std::atomic<bool> submitted{false};
    std::atomic<bool> ran{false};
    std::thread submitter([&] {
        pool.submit(new FnTask([&] {
            thirdWorker = Thread::current();
            ran = true;
        }));
        submitted = true;
    });
    // Both workers are blocked and the limit is 2, so after 200 ms the third submit must still be
    // waiting.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(submitted);
    // Freeing the first worker lets the blocked submit hand its task over and return.
    first.open = true;
    submitter.join();
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    // The third task runs on the worker that became free, not on a new thread.
    EXPECT_EQ(thirdWorker.load(), firstWorker.load());
    EXPECT_EQ(pool.threadCount(), 2);
    // The second task waits at a gate that ignores stop requests, so it must be released before
    // the pool is destroyed.
    second.open = true;
}

TEST(ThreadPoolTest, SetMaxThreadsZeroStopsWaitsForAndDeletesIdleWorkers) {
    int before = settledOsThreads();
    {
        ThreadPool pool(3);
        Gate gate;
        std::atomic<int> started{0};
        for (int i = 0; i < 3; ++i)
            pool.submit(new FnTask([&] {
                ++started;
                gate.wait();
            }));
        ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
        gate.open = true;
        ASSERT_TRUE(eventually([&] { return pool.idleThreadCount() == 3; }));
        // Three idle workers mean three more OS threads than before the pool.
        EXPECT_EQ(osThreads(), before + 3);

        // A limit of zero removes every idle worker, and the counts below show it waits for them.
        pool.setMaxThreads(0);
        EXPECT_EQ(pool.threadCount(), 0);
        EXPECT_EQ(pool.maxThreadCount(), 0);
        EXPECT_EQ(osThreads(), before); // joined, not merely asked to leave
    }
    // Destroying the emptied pool leaves no thread behind.
    EXPECT_EQ(osThreads(), before);
}

TEST(ThreadPoolTest, AThrowingTaskLeavesItsWorkerAliveAndIdle) {
    // Covers the library's exceptions, a standard one and a non-class value, which the worker must
    // all absorb.
    std::vector<std::function<void()>> throwers = {
        [] { throw Exception(); },
        [] { throw SocketException(5); },
        [] { throw std::runtime_error("boom"); },
        [] { throw 7; },
    };
    for (auto& thrower : throwers) {
        ThreadPool pool(1);
        std::atomic<int> destroyed{0};
        std::atomic<Thread*> a{nullptr}, b{nullptr};
        pool.submit(new FnTask(
            [&] {
                a = Thread::current();
                thrower();
            },
            &destroyed));
        ASSERT_TRUE(eventually([&] { return destroyed.load() == 1; })); // deleted despite the throw
        ASSERT_TRUE(eventually([&] { return pool.idleThreadCount() == 1; }));
        pool.submit(new FnTask([&] { b = Thread::current(); }, &destroyed));
        ASSERT_TRUE(eventually([&] { return destroyed.load() == 2; }));
        EXPECT_NE(a.load(), nullptr);
        // The second task runs on the same worker, so the throw did not end it.
        EXPECT_EQ(a.load(), b.load());
        EXPECT_EQ(pool.threadCount(), 1);
    }
}

TEST(ThreadPoolTest, ATaskRaisingThreadStopEndsOnlyItsOwnWorker) {
    ThreadPool pool(1);
    std::atomic<int> destroyed{0};
    pool.submit(new FnTask([] { throw ThreadStopException(); }, &destroyed));
    ASSERT_TRUE(eventually([&] { return destroyed.load() == 1; }));
    // Unlike other exceptions, ThreadStopException ends the worker, leaving the pool with no
    // threads.
    ASSERT_TRUE(eventually([&] { return pool.threadCount() == 0; }));
    std::atomic<bool> ran{false};
    // A new submit starts a fresh worker, bringing the count back to 1.
    pool.submit(new FnTask([&] { ran = true; }, &destroyed));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(pool.threadCount(), 1);
}

TEST(ThreadPoolTest, TasksAreDeletedOnlyWhenTheyAskForIt) {
    ThreadPool pool(2);
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    // Lives on the stack and asks not to be deleted, so the pool must only run it.
    FnTask kept([&] { ++ran; }, &destroyed, false);
    pool.submit(&kept);
    pool.submit(new FnTask([&] { ++ran; }, &destroyed, true));
    // Waiting until all workers are idle ensures any deletion after a run has already happened.
    ASSERT_TRUE(eventually([&] { return ran.load() == 2 && pool.idleThreadCount() == pool.threadCount(); }));
    // Only the heap task asked to be deleted, so exactly one destructor ran.
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ThreadPoolTest, DestructionStopsBusyWorkersThroughCheckStop) {
    std::atomic<int> stopped{0};
    std::atomic<int> started{0};
    {
        ThreadPool pool(4);
        for (int i = 0; i < 4; ++i)
            pool.submit(new FnTask([&] {
                ++started;
                try {
                    for (;;) {
                        // The 60 s sleep is woken by the stop request, and checkStop then throws.
                        Thread::sleep(60000);
                        Thread::checkStop();
                    }
                } catch (ThreadStopException&) {
                    ++stopped;
                    // Rethrowing lets the stop end the worker, as the pool's destruction requires.
                    throw;
                }
            }));
        ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
    }
    // All four counts are in place as soon as the scope ends, so the destructor waited for its
    // busy workers.
    EXPECT_EQ(stopped.load(), 4);
}

TEST(ThreadPoolTest, RemovingWithoutWaitingLetsWorkersDeleteThemselves) {
    int before = settledOsThreads();
    {
        ThreadPool pool(3);
        // Without waiting, the workers are created, or later removed, and the call returns at
        // once.
        pool.setThreadCount(3, false);
        EXPECT_EQ(pool.threadCount(), 3);
        pool.setThreadCount(1, false);
        EXPECT_EQ(pool.threadCount(), 1);
        // The two removed workers exit and delete themselves, so the OS thread count falls only
        // eventually.
        EXPECT_TRUE(eventually([&] { return osThreads() == before + 1; }));
    }
    EXPECT_EQ(osThreads(), before);
}

TEST(ThreadPoolTest, ManySubmittersShareASmallPool) {
    ThreadPool pool(3);
    std::atomic<int> ran{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < 4; ++s)
        submitters.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                pool.submit(new FnTask([&] { ++ran; }));
        });
    for (auto& t : submitters)
        t.join();
    EXPECT_TRUE(eventually([&] { return ran.load() == 200; }));
    // Concurrent submits never grow the pool beyond its limit of 3.
    EXPECT_LE(pool.threadCount(), 3);
}
