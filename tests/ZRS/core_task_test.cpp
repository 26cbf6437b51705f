/*
 * Checks what the task scheduler promises to the owners of its items: one owner's items run one at
 * a time in posting order, a delay is a lower bound, and nothing of an owner runs once it is
 * destroyed. The tests create a manager with a chosen number of workers, tie owners to it and post
 * lambdas that report through atomics or mutex-guarded variables. The test thread polls these with
 * waitFor; where something must not happen, it sleeps for a while and then looks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include <pthread.h>
#include <set>
#include <thread>
#include <vector>

#include "TaskManager.h"
#include "TestUtil.h"

using namespace Ostrel::ZRS;
using zrstest::waitFor;

namespace {
struct Owner : ZRS_Task {
    using ZRS_Task::ZRS_Task;
    // Called from the most derived destructor, so that items are finished or dropped while the
    // object is still whole.
    ~Owner() override { unregisterTasks(); }
};
}  // namespace

TEST(TaskManager, ItemsOfOneOwnerRunInOrderAndNeverConcurrently) {
    auto tm = std::make_shared<ZRS_TASKManager>(4);
    Owner owner(tm);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::mutex m;
    std::vector<int> order;
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
        owner.postTask(
            [&, i] {
                // A non-zero count on entry means another item has not left yet; the flag stays
                // set, however short the overlap was.
                if (inside.fetch_add(1) != 0) overlap = true;
                {
                    std::lock_guard<std::mutex> g(m);
                    order.push_back(i);
                }
                inside.fetch_sub(1);
            },
            0);
    }
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m);
        return order.size() == size_t(n);
    }));
    EXPECT_FALSE(overlap.load());
    // All 2000 items have pushed by now, so order no longer changes and needs no lock.
    for (int i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
}

TEST(TaskManager, DifferentOwnersRunInParallel) {
    auto tm = std::make_shared<ZRS_TASKManager>(4);
    // Declared before the owners: the second item may still be waiting when the first one lets
    // the test end, and the owners' destruction waits for it.
    std::atomic<int> arrived{0};
    std::atomic<bool> bothInside{false};
    Owner a(tm), b(tm);
    auto body = [&] {
        arrived.fetch_add(1);
        // Each item waits until the other has started: only parallel runs get past this.
        if (waitFor([&] { return arrived.load() >= 2; }, 3000)) bothInside = true;
    };
    a.postTask(body, 0);
    b.postTask(body, 0);
    ASSERT_TRUE(waitFor([&] { return bothInside.load(); }));
}

TEST(TaskManager, DelayedItemRunsNoEarlierThanItsDelay) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    Owner owner(tm);
    // Read before the post, so time spent posting counts towards the span. No upper bound is
    // checked, since a busy machine may run the item late.
    const uint64_t posted = nowMs();
    std::atomic<uint64_t> ranAt{0};
    owner.postTask([&] { ranAt = nowMs(); }, 200);
    ASSERT_TRUE(waitFor([&] { return ranAt.load() != 0; }));
    EXPECT_GE(ranAt.load() - posted, 200u);
}

TEST(TaskManager, WatchdogThatRepostsItselfKeepsRunningUntilOwnerGoes) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    std::atomic<int> runs{0};
    {
        std::function<void()> tick;  // outlives the owner and its items
        auto owner = std::make_unique<Owner>(tm);
        Owner* o = owner.get();
        // The lambda reaches tick by reference and so can post itself again. It uses the raw
        // pointer because the test thread destroys the unique_ptr at the end of the block while a
        // tick may be running.
        tick = [&, o] {
            runs.fetch_add(1);
            o->postTask(tick, 20);
        };
        owner->postTask(tick, 20);
        ASSERT_TRUE(waitFor([&] { return runs.load() >= 3; }));
    }
    const int after = runs.load();
    // Five periods of 20 ms: a tick that survived its owner would show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs.load(), after);
}

TEST(TaskManager, DestroyingOwnerWaitsForRunningItemAndStopsLaterOnes) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    auto owner = std::make_unique<Owner>(tm);
    std::atomic<bool> started{false}, finished{false}, laterRan{false};
    owner->postTask(
        [&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            finished = true;
        },
        0);
    owner->postTask([&] { laterRan = true; }, 0);
    // The owner must go while the first item is inside its 150 ms sleep. The second item is still
    // queued then, although a worker is idle, because items of one owner do not overlap.
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    owner.reset();
    EXPECT_TRUE(finished.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(laterRan.load());
}

TEST(TaskManager, DestroyingOwnerFromInsideItsOwnItemDoesNotBlock) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    Owner* owner = new Owner(tm);
    std::atomic<bool> done{false};
    owner->postTask(
        [&, owner] {
            // Waiting for the running item here would mean waiting for itself. The item must also
            // outlive its owner, as the next statement still uses the lambda's captures.
            delete owner;
            done = true;
        },
        0);
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    // The worker goes on serving other owners.
    Owner other(tm);
    std::atomic<bool> ran{false};
    other.postTask([&] { ran = true; }, 0);
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

TEST(TaskManager, ZeroWorkersGivesOne) {
    ZRS_TASKManager tm(0);
    EXPECT_EQ(tm.workerCount(), 1u);
}

TEST(TaskManager, NothingRunsAfterStop) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    Owner owner(tm);
    tm->stop();
    std::atomic<bool> ran{false};
    // Posting to a stopped manager is allowed; the item, immediate or delayed, is just not run.
    owner.postTask([&] { ran = true; }, 0);
    owner.postTask([&] { ran = true; }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ran.load());
}

TEST(TaskManager, ItemAddedWhileWorkerFinishesStillRuns) {
    // Many owners each post one item from another thread right as the previous one ends; every
    // item must run even when the post lands in the window where the worker is letting go.
    auto tm = std::make_shared<ZRS_TASKManager>(4);
    const int owners = 50, rounds = 200;
    std::vector<std::unique_ptr<Owner>> os;
    // Sized once, as atomics can be neither copied nor moved; the counts start at 0.
    std::vector<std::atomic<int>> counts(owners);
    for (int i = 0; i < owners; ++i) os.emplace_back(new Owner(tm));
    std::thread poster([&] {
        for (int r = 0; r < rounds; ++r)
            for (int i = 0; i < owners; ++i) os[i]->postTask([&, i] { counts[i].fetch_add(1); }, 0);
    });
    poster.join();
    // A single lost item leaves its owner's count at 199, and the wait times out.
    EXPECT_TRUE(waitFor([&] {
        for (auto& c : counts)
            if (c.load() != rounds) return false;
        return true;
    }));
}

TEST(TaskManager, StopJoinsWorkersAndStopFromAnItemDoesNotHang) {
    auto tm = std::make_shared<ZRS_TASKManager>(3);
    Owner owner(tm);
    std::atomic<bool> stopped{false};
    owner.postTask(
        [&] {
            // This runs on one of the three workers, which cannot join itself, so stop() has to
            // return without waiting for its own thread.
            tm->stop();
            stopped = true;
        },
        0);
    ASSERT_TRUE(waitFor([&] { return stopped.load(); }));
    EXPECT_TRUE(tm->stopped());
}

// Workers carry the scheduler's thread name, cut to what the system keeps (15 bytes).
TEST(TaskManager, WorkersAreNamedAfterTheWorkerProcedure) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    Owner o(tm);
    std::mutex m;
    std::string name;
    std::atomic<bool> ran{false};
    o.postTask(
        [&] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            std::lock_guard<std::mutex> g(m);
            name = buf;
            ran = true;
        },
        0);
    ASSERT_TRUE(waitFor([&] { return ran.load(); }));
    // ran is set while the item holds the lock, so taking it here waits until the item has let go
    // of name.
    std::lock_guard<std::mutex> g(m);
    // The first 15 characters are "ZRS_TASKManager".
    EXPECT_EQ(name, std::string("ZRS_TASKManager::doTaskProcFunc").substr(0, 15));
}
