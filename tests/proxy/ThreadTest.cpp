// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "proxy/Monitor.h"
#include "proxy/Thread.h"
#include "support/Eventually.h"

using namespace vel;
using vel::test::eventually;
using namespace std::chrono_literals;

namespace {

// Runs a function as a library thread.
class FnThread : public Thread {
public:
    // Runs a function as a library thread; selfDelete is returned by autoDelete.
    explicit FnThread(std::function<void()> fn, bool selfDelete = false)
        : body(std::move(fn)), del(selfDelete) {}
    void run() override { body(); }
    bool autoDelete() override { return del; }

private:
    std::function<void()> body;
    bool del;
};

} // namespace

TEST(ThreadTest, PriorityIsClampedToTheFiveLevels) {
    struct Case {
        int asked;
        int stored;
    } cases[] = {{7, 2}, {-9, -2}, {2, 2}, {-2, -2}, {1, 1}, {0, 0}};
    for (const Case& c : cases) {
        FnThread t([] {});
        t.setPriority(c.asked);
        EXPECT_EQ(t.priority(), c.stored) << "asked " << c.asked;
    }
}

TEST(ThreadTest, StartsBehindTheGateWithStackSizeAndPriorityInPlace) {
    std::atomic<Thread*> seen{nullptr};
    std::atomic<size_t> stack{0};
    std::atomic<int> nice{-100};
    FnThread* self = nullptr;
    FnThread t([&] {
        seen = Thread::current();
        pthread_attr_t attr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        stack = size;
        // The nice value is read for this thread's kernel id, since on Linux it can differ from
        // the process's.
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    });
    self = &t;
    // The process's own nice value, against which the thread's is compared.
    int base = getpriority(PRIO_PROCESS, 0);
    t.setStackSize(1 << 20);
    t.setPriority(-1); // lowering needs no privilege
    EXPECT_EQ(t.state(), Thread::Created);
    t.start();
    // stop(true) waits for the run to end, so the values the thread stored are final afterwards.
    t.stop(true);
    EXPECT_EQ(t.state(), Thread::Finished);
    EXPECT_EQ(seen.load(), self);
    // Allows the requested 1 MiB to be rounded up, but not replaced by a much larger default.
    EXPECT_GE(stack.load(), size_t(1) << 20);
    EXPECT_LT(stack.load(), size_t(4) << 20);
    // Priority -1 shows up as a nice value 5 above the process's.
    EXPECT_EQ(nice.load(), base + 5);
    // The test's own thread is not a library thread, so current() gives null.
    EXPECT_EQ(Thread::current(), nullptr);
}

TEST(ThreadTest, StopWakesASleepAndCheckStopUnwindsTheRun) {
    std::atomic<bool> woke{false};
    std::atomic<bool> afterCheck{false};
    std::atomic<bool> started{false};
    FnThread t([&] {
        started = true;
        for (;;) {
            // sleep returns true when a stop request cuts it short.
            if (Thread::sleep(60000))
                woke = true;
            // After a stop request checkStop throws, so afterCheck is never set.
            Thread::checkStop();
            if (woke)
                afterCheck = true;
        }
    });
    t.start();
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Waiting for Sleeping makes the stop request hit the sleep rather than arrive before it.
    ASSERT_TRUE(eventually([&] { return t.state() == Thread::Sleeping; }));
    t.stop(true);
    EXPECT_TRUE(woke);
    EXPECT_FALSE(afterCheck);
    EXPECT_TRUE(t.isStopRequested());
    EXPECT_EQ(t.state(), Thread::Finished);
}

TEST(ThreadTest, SleepOutsideLibraryThreadsUsesThePlatformSleep) {
    auto start = std::chrono::steady_clock::now();
    // Outside library threads sleep runs the full time and returns false, and checkStop does
    // nothing.
    EXPECT_FALSE(Thread::sleep(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_NO_THROW(Thread::checkStop());

    std::atomic<int> result{-1};
    FnThread t([&] { result = Thread::sleep(30000) ? 1 : 0; });
    t.start();
    t.stop(false); // may arrive before or during the sleep: either way it ends it early
    t.stop(true);
    EXPECT_EQ(result.load(), 1);
}

TEST(ThreadTest, ExceptionsOfAnyKindEndTheRunQuietly) {
    std::vector<std::function<void()>> throwers = {
        [] { throw Exception(); },
        [] { throw ThreadStopException(); },
        [] { throw std::runtime_error("x"); },
        [] { throw 42; },
    };
    for (auto& thrower : throwers) {
        // Every kind of exception, ThreadStopException included, ends the run without escaping,
        // and the thread reaches Finished.
        FnThread t(thrower);
        t.start();
        t.stop(true);
        EXPECT_EQ(t.state(), Thread::Finished);
    }
}

TEST(ThreadTest, SelfDeletingThreadFreesItselfAfterItsRun) {
    // Static because a local class cannot use the test's local variables.
    static std::atomic<int> destroyed{0};
    class Doomed : public Thread {
    public:
        ~Doomed() override { ++destroyed; }
        void run() override {}
        bool autoDelete() override { return true; }
    };
    destroyed = 0;
    // Each thread is left to delete itself; the test never frees them.
    for (int i = 0; i < 5; ++i)
        (new Doomed)->start();
    EXPECT_TRUE(eventually([] { return destroyed.load() == 5; }));
}

TEST(ThreadTest, AThreadCanBeStartedAgainOnceFinished) {
    std::atomic<int> runs{0};
    FnThread t([&] { ++runs; });
    t.start();
    t.stop(true);
    // A finished thread can be started again, and it runs its body once more.
    t.start();
    t.stop(true);
    EXPECT_EQ(runs.load(), 2);
}

TEST(MonitorTest, WaitByANonOwnerReturnsThreeAtOnce) {
    Monitor m;
    std::atomic<int> freeResult{-1};
    std::atomic<int> heldResult{-1};
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    FnThread owner([&] {
        m.enter();
        held = true;
        while (!release)
            Thread::sleep(1);
        m.exit();
    });
    FnThread other([&] {
        // The monitor is free here, yet wait still refuses a caller that does not hold it.
        freeResult = m.wait(10000);
        while (!held)
            Thread::sleep(1);
        heldResult = m.wait(10000);
        // notify by a caller that does not hold the monitor returns false.
        EXPECT_FALSE(m.notify());
    });
    owner.start();
    other.start();
    // other only checks the monitor, so it finishes while owner still holds it; the release comes
    // after.
    other.stop(true);
    release = true;
    owner.stop(true);
    EXPECT_EQ(freeResult.load(), Monitor::NotOwner);
    EXPECT_EQ(heldResult.load(), Monitor::NotOwner);
    EXPECT_EQ(m.wait(0), Monitor::NotOwner); // the test thread holds nothing either
}

TEST(MonitorTest, WaitReleasesEveryLevelAndTakesThemBack) {
    Monitor m;
    std::atomic<int> result{-1};
    std::atomic<bool> waiting{false};
    std::atomic<bool> levelsBack{false};
    FnThread t([&] {
        m.enter();
        m.enter();
        waiting = true;
        // Both levels are released for the wait, which lets the test thread enter.
        result = m.wait(300);
        // After waking, both levels are back: the monitor is still held after one exit.
        levelsBack = m.isHeldByCaller() && m.owner() == Thread::current();
        m.exit();
        levelsBack = levelsBack && m.isHeldByCaller();
        m.exit();
    });
    t.start();
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    m.enter(); // only possible while the waiter has released both levels
    EXPECT_TRUE(m.notify());
    m.exit();
    t.stop(true);
    EXPECT_EQ(result.load(), Monitor::Notified);
    EXPECT_TRUE(levelsBack);

    FnThread timed([&] {
        m.enter();
        // No one notifies, so the 20 ms wait ends with TimedOut.
        result = m.wait(20);
        m.exit();
    });
    timed.start();
    timed.stop(true);
    EXPECT_EQ(result.load(), Monitor::TimedOut);
    // Entering succeeds, so the timed-out waiter took the monitor back and released it.
    m.enter(); // free again
    m.exit();
}

TEST(MonitorTest, NotifyWakesTheOldestWaiterFirst) {
    Monitor m;
    std::mutex orderLock;
    std::vector<int> order;
    std::atomic<int> waiting{0};
    std::vector<std::unique_ptr<FnThread>> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(std::make_unique<FnThread>([&, i] {
            m.enter();
            ++waiting;
            int r = m.wait(20000);
            {
                std::lock_guard<std::mutex> g(orderLock);
                order.push_back(r == Monitor::Notified ? i : -1);
            }
            m.exit();
        }));
        threads.back()->start();
        // Once the count shows it and the monitor is free again, thread i waits.
        ASSERT_TRUE(eventually([&] { return waiting.load() == i + 1; }));
        // Entering succeeds only once thread i has released the monitor by starting its wait.
        m.enter();
        m.exit();
    }
    for (int i = 0; i < 4; ++i) {
        m.enter();
        // Each notify wakes one waiter; the test waits for it to record its index before the next
        // notify, so the order shows the wake order.
        EXPECT_TRUE(m.notify());
        m.exit();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(orderLock);
            return order.size() == size_t(i + 1);
        }));
    }
    for (auto& t : threads)
        t->stop(true);
    // Waiters woke in the order they began waiting.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    m.enter();
    EXPECT_TRUE(m.notify()); // no waiter left
    m.exit();
}

TEST(MonitorTest, PingPongLosesNoNotify) {
    // Each side notifies and then waits; a notify lost between the release and
    // the wait would stall a side until its generous limit.
    Monitor m;
    std::atomic<int> timeouts{0};
    std::atomic<int> turn{0};
    const int rounds = 2000;
    // Each side waits while it is not its turn, then hands the turn over and notifies; a wait that
    // times out is counted and ends the waiting.
    auto side = [&](int me) {
        m.enter();
        for (int i = 0; i < rounds; ++i) {
            while (turn != me) {
                if (m.wait(5000) == Monitor::TimedOut) {
                    ++timeouts;
                    break;
                }
            }
            turn = 1 - me;
            m.notify();
        }
        m.exit();
    };
    FnThread a([&] { side(0); });
    FnThread b([&] { side(1); });
    a.start();
    b.start();
    a.stop(true);
    b.stop(true);
    // Over 2000 rounds on each side, no wait ran out its 5 s limit.
    EXPECT_EQ(timeouts.load(), 0);
}

TEST(MonitorTest, ThreadsOutsideTheLibraryCanWaitAndNotify) {
    Monitor m;
    std::atomic<bool> waiting{false};
    std::atomic<int> result{-1};
    std::thread plain([&] {
        m.enter();
        waiting = true;
        result = m.wait(20000);
        m.exit();
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    m.enter();
    // The holder is the test's own thread, which is not a library thread, so owner() gives null.
    EXPECT_EQ(m.owner(), nullptr);
    EXPECT_TRUE(m.notify());
    m.exit();
    // A plain std::thread waits and is woken like a library thread.
    plain.join();
    EXPECT_EQ(result.load(), Monitor::Notified);
}
