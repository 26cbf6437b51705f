// Timers and the timer thread pool.

#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Base/Semaphore.h"
#include "Base/Thread.h"
#include "Base/Time.h"
#include "Base/Timer.h"
#include "WaitFor.h"

using namespace Ostrel::Base;

namespace {

using testwait::waitFor;

uint64_t nowMs() { return Time::getCurrentMilliSecond(); }

// Counts calls in progress and remembers the most seen at once.
struct OverlapProbe {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    void enter() {
        // The increment's own result is used, so two calls entering together get 1 and 2 and the
        // second one sees the overlap.
        int n = ++inside;
        int m = most.load();
        // A failed exchange reloads m, so the loop ends when this thread has stored n or another
        // has stored n or more.
        while (n > m && !most.compare_exchange_weak(m, n)) {}
        // Counted after the maximum is recorded, so a test that sees the fifth call also sees its
        // effect on most.
        ++calls;
    }
    void leave() { --inside; }
};

std::string threadName() {
    // Linux thread names fit in 16 bytes with their null, so 32 is enough.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

}  // namespace

// The callback takes 30 ms and the period is 50 ms. Counted from the end of a call, starts lie at
// least 30 + 50 = 80 ms apart; counted from the start they would be about 50 ms apart. The check
// allows 79 because both times are whole milliseconds.
TEST(TimerTest, SlowPeriodicCallbackNeverOverlapsAndPeriodCountsFromTheEnd) {
    OverlapProbe probe;
    std::mutex lock;
    std::vector<uint64_t> starts;
    // Declared after everything the callback captures, so if an ASSERT returns early the timer is
    // destroyed first, while those locals still exist.
    Timer timer("slow");
    timer.start(Timer::Callback([&](unsigned long) {
                    probe.enter();
                    {
                        // Held for the push only; holding it through the sleep would hide an
                        // overlap by making the second call wait here.
                        std::lock_guard<std::mutex> g(lock);
                        starts.push_back(nowMs());
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    probe.leave();
                }),
                0, 50);
    ASSERT_TRUE(waitFor([&] { return probe.calls >= 5; }));
    // No call is running or due after this, so the probe and the start times are final when they
    // are read.
    timer.stopAndWait();
    EXPECT_EQ(probe.most, 1);
    std::lock_guard<std::mutex> g(lock);
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], 79u) << "call " << i << " came before end + period";
}

// Three threads stop and restart the timer about every 300 microseconds while a call takes 15 ms,
// so most restarts land inside a running call. A restart that handed out a new call without regard
// to the running one would raise most to 2.
TEST(TimerTest, StopStartStormFromOtherThreadsNeverOverlaps) {
    OverlapProbe probe;
    Timer timer("storm");
    Timer::Callback cb([&](unsigned long) {
        probe.enter();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        probe.leave();
    });
    timer.start(cb, 0, 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> stormers;
    for (int i = 0; i < 3; ++i)
        stormers.emplace_back([&] {
            while (!stop) {
                timer.stop(false);
                timer.start(cb, 0, 1);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    ASSERT_TRUE(waitFor([&] { return probe.calls >= 15; }, 8000));
    stop = true;
    // The threads must be gone before the final stop, or one of them could start the timer again
    // behind it.
    for (auto& t : stormers) t.join();
    timer.stopAndWait();
    EXPECT_EQ(probe.most, 1) << "one timer ran two calls at once";
    EXPECT_FALSE(timer.isCalled());
}

// A period of 0 makes the timer run once, so done can only come from the call that the stop has to
// wait for.
TEST(TimerTest, StopAndWaitReallyWaits) {
    std::atomic<bool> inCall{false};
    std::atomic<bool> done{false};
    Timer timer("waiter");
    timer.start(Timer::Callback([&](unsigned long) {
                    inCall = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    done = true;
                }),
                0, 0);
    // Without this wait the stop could cancel the call before it began, and done would stay false.
    ASSERT_TRUE(waitFor([&] { return inCall.load(); }));
    EXPECT_TRUE(timer.isCalled());
    timer.stopAndWait();
    EXPECT_TRUE(done) << "stopAndWait returned while the callback was running";
    EXPECT_FALSE(timer.isCalled());
    EXPECT_FALSE(timer.isStarted());
}

TEST(TimerTest, NonWaitingStopReturnsAtOnceButNoNewCallStarts) {
    std::atomic<int> calls{0};
    Semaphore release(0);
    Timer timer("nowait");
    timer.start(Timer::Callback([&](unsigned long) {
                    ++calls;
                    // Keeps the call running until the test posts; the limit keeps a failed test
                    // from hanging here.
                    release.wait(5000);
                }),
                0, 1);
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    const uint64_t t0 = nowMs();
    // A stop that waited would sit out the semaphore's limit, because the post comes only after
    // it.
    timer.stop(false);
    EXPECT_LT(nowMs() - t0, 1000u);
    // The stop ended the schedule, not the call: started and called are separate states.
    EXPECT_TRUE(timer.isCalled());
    release.post();
    ASSERT_TRUE(waitFor([&] { return !timer.isCalled(); }));
    // With a period of 1 ms, a timer still scheduled would make many more calls in this time.
    Thread::sleep(60);
    EXPECT_EQ(calls, 1);
}

// A wait for the running call from inside that same call could never end, so stopAndWait has to
// notice that it runs on the callback's own thread and return.
TEST(TimerTest, StopFromInsideOwnCallbackDoesNotWait) {
    std::atomic<bool> returned{false};
    Timer timer("self");
    timer.start(Timer::Callback([&](unsigned long) {
                    timer.stopAndWait();
                    returned = true;
                }),
                0, 10);
    ASSERT_TRUE(waitFor([&] { return returned.load(); }));
    // The flag is set before the callback has returned, so the end of the call is waited for
    // separately.
    ASSERT_TRUE(waitFor([&] { return !timer.isCalled(); }));
    EXPECT_FALSE(timer.isStarted());
    EXPECT_EQ(timer.callCount(), 1u);
}

TEST(TimerTest, OneShotRunsOnceAndCanBeRestarted) {
    std::atomic<int> calls{0};
    std::atomic<unsigned long> param{0};
    Timer timer("oneshot");
    Timer::Callback cb([&](unsigned long p) {
        // Stored before the count goes up, so whoever sees the new count also sees the parameter
        // that belongs to it.
        param = p;
        ++calls;
    });
    timer.start(cb, 0, 0, 77);
    // Waits on the timer's own count, not on calls, which goes up while the callback is still
    // running and so would be too early for the isCalled check below.
    ASSERT_TRUE(waitFor([&] { return timer.callCount() == 1; }));
    Thread::sleep(60);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(param, 77u);
    // A one-shot that has run still counts as started; in these tests isStarted turns false only
    // after a stop.
    EXPECT_TRUE(timer.isStarted());
    EXPECT_FALSE(timer.isCalled());
    // Started again with no stop in between; the count goes on from 1 to 2 and the new parameter
    // replaces 77.
    timer.start(cb, 0, 0, 78);
    ASSERT_TRUE(waitFor([&] { return timer.callCount() == 2; }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(param, 78u);
}

TEST(TimerTest, StartReplacesTheCallbackWhileACallRuns) {
    std::atomic<int> first{0}, second{0};
    Semaphore release(0);
    Timer timer("replace");
    timer.start(Timer::Callback([&](unsigned long) {
                    ++first;
                    release.wait(5000);
                }),
                0, 5);
    ASSERT_TRUE(waitFor([&] { return first == 1; }));
    // This start has to return while the first callback is still held, since the post that frees
    // it comes next.
    timer.start(Timer::Callback([&](unsigned long) { ++second; }), 0, 5);
    release.post();
    // Two calls show that the new callback took over the period too, not just one pending call.
    ASSERT_TRUE(waitFor([&] { return second >= 2; }));
    timer.stopAndWait();
    EXPECT_EQ(first, 1);
}

TEST(TimerTest, DeleteFromInsideOwnCallback) {
    std::atomic<bool> deleted{false};
    Timer* timer = new Timer("suicide");
    timer->start(Timer::Callback([&, timer](unsigned long) {
                     delete timer;
                     // Runs after the timer is gone and still reads a captured reference, so the
                     // closure must not live in the deleted timer.
                     deleted = true;
                 }),
                 0, 5);
    ASSERT_TRUE(waitFor([&] { return deleted.load(); }));
    // The worker finishes the call on its own copy; ASan reports any use of the timer.
    Thread::sleep(50);
}

TEST(TimerTest, DestructorWaitsForRunningCallback) {
    std::atomic<bool> inCall{false}, done{false};
    auto* timer = new Timer("dtor");
    timer->start(Timer::Callback([&](unsigned long) {
                     inCall = true;
                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                     done = true;
                 }),
                 0, 0);
    // Makes sure the delete falls into the 100 ms sleep and not before the call.
    ASSERT_TRUE(waitFor([&] { return inCall.load(); }));
    // If this returned early, the callback would go on to write to locals of a test that may have
    // ended.
    delete timer;
    EXPECT_TRUE(done);
}

// Each callback waits for the other to arrive. With a single worker the first call would give up
// and only the second would find arrived at 2, so metBoth would end at 1.
TEST(TimerTest, TwoDueTimersRunInParallelOnPooledWorkers) {
    std::atomic<int> arrived{0};
    std::atomic<int> metBoth{0};
    std::mutex lock;
    std::vector<std::string> names;
    auto body = [&](unsigned long) {
        {
            std::lock_guard<std::mutex> g(lock);
            names.push_back(threadName());
        }
        ++arrived;
        // Only possible when the other timer runs at the same time.
        if (waitFor([&] { return arrived >= 2; }, 3000)) ++metBoth;
    };
    Timer a("a"), b("b");
    a.start(Timer::Callback(body), 0, 0);
    b.start(Timer::Callback(body), 0, 0);
    ASSERT_TRUE(waitFor([&] { return a.callCount() == 1 && b.callCount() == 1; }));
    EXPECT_EQ(metBoth, 2);
    for (const std::string& n : names) EXPECT_EQ(n, "[Pooled]");

    // The manager thread is visible to the system under its name.
    bool found = false;
    if (DIR* d = opendir("/proc/self/task")) {
        // Linux lists each thread of the process as a directory here, with its name in comm. The
        // entry "." has no comm and a thread may end meanwhile; getline then fails and the entry
        // is passed over.
        while (dirent* e = readdir(d)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "TimerManager") found = true;
        }
        closedir(d);
    }
    EXPECT_TRUE(found);
}

TEST(TimerTest, IdleWorkersRetireAndNewOnesAreMade) {
    TimerManager* m = TimerManager::instance();
    ASSERT_NE(m, nullptr);
    // The manager is shared by the whole process, so these short limits apply to other timers too
    // until the last line sets long ones.
    m->setWorkerIdleLimit(50, 5);
    std::atomic<int> calls{0};
    Timer timer("retire");
    timer.start(Timer::Callback([&](unsigned long) { ++calls; }), 0, 0);
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    // The count covers the whole pool, so workers left from earlier tests have to retire as well.
    ASSERT_TRUE(waitFor([&] { return m->workerCount() == 0; }))
        << "idle worker not retired; workers: " << m->workerCount();
    // No worker is left at this point, so the second call can run only if the manager makes a new
    // one.
    timer.start(Timer::Callback([&](unsigned long) { ++calls; }), 0, 0);
    ASSERT_TRUE(waitFor([&] { return calls == 2; }));
    m->setWorkerIdleLimit(60000, 1001);
}

TEST(TimerTest, StartReportsDelay) {
    std::atomic<uint64_t> calledAt{0};
    Timer timer("delay");
    // Taken before the start, so the measured time covers the whole delay. Only the lower bound is
    // checked, as a busy machine may call late.
    const uint64_t t0 = nowMs();
    timer.start(Timer::Callback([&](unsigned long) { calledAt = nowMs(); }), 100, 0);
    ASSERT_TRUE(waitFor([&] { return calledAt != 0; }));
    EXPECT_GE(calledAt - t0, 100u);
}

TEST(TimerTest, SharedBoundObjectLivesWhileScheduled) {
    struct Ticker {
        std::atomic<int> ticks{0};
        void tick(unsigned long) { ++ticks; }
    };
    shared_ptr<Ticker> ticker(new Ticker);
    weak_ptr<Ticker> watch = ticker;
    {
        Timer timer("bound");
        timer.start(Timer::Callback(&Ticker::tick, ticker), 0, 5);
        Ticker* raw = ticker.get();
        // Drops the test's own share. Had the callback kept only a plain pointer, the object would
        // be destroyed here and watch would expire.
        ticker.reset();
        ASSERT_TRUE(waitFor([&] { return raw->ticks >= 3; }));
        EXPECT_FALSE(watch.expired());
    }
    // The timer is gone and with it the last share of the object.
    EXPECT_TRUE(watch.expired());
}

namespace {
// Holds the call of the timer named "handover" between its hand-over to a worker and the
// worker's decision to make the call; other timers pass straight through.
Semaphore g_handedOver(0);
Semaphore g_letGo(0);
// A plain function has no captures, so it reaches the semaphores at namespace scope. It posts
// before it waits; the other way round, test and worker would each wait for the other.
void holdHandOver(const char* name) {
    if (std::string(name) != "handover") return;
    g_handedOver.post();
    g_letGo.wait(5000);
}
}  // namespace

TEST(TimerTest, StopAfterTheHandOverCancelsACallThatHasNotBegun) {
    TimerManager* m = TimerManager::instance();
    ASSERT_NE(m, nullptr);
    m->setHandOverHook(&holdHandOver);
    std::atomic<int> calls{0};
    Timer timer("handover");
    Timer::Callback callback([&](unsigned long) { ++calls; });

    // Stopped while handed over: the call never begins.
    timer.start(callback, 0, 0);
    ASSERT_EQ(g_handedOver.wait(5000), 0);
    // The timer counts as called from the hand-over on, before the callback has begun.
    EXPECT_TRUE(timer.isCalled());
    timer.stop();
    g_letGo.post();
    ASSERT_TRUE(waitFor([&] { return !timer.isCalled(); }));
    EXPECT_EQ(calls, 0) << "a call began after stop() had returned";
    // A cancelled hand-over is not counted as a call.
    EXPECT_EQ(timer.callCount(), 0u);

    // Restarted while handed over: the stale hand-over is dropped and the new start runs
    // the callback exactly once.
    timer.start(callback, 0, 0);
    ASSERT_EQ(g_handedOver.wait(5000), 0);
    timer.start(callback, 0, 0);
    g_letGo.post();
    // The stale hand-over passed the hook too, so the second start brings a second hand-over,
    // which needs a post of its own.
    ASSERT_EQ(g_handedOver.wait(5000), 0);
    g_letGo.post();
    ASSERT_TRUE(waitFor([&] { return timer.callCount() == 1; }));
    EXPECT_EQ(calls, 1);
    m->setHandOverHook(nullptr);
    // Leaves time for a wrongly repeated call to show up.
    Thread::sleep(30);
    EXPECT_EQ(calls, 1);
}

TEST(TimerTest, ACallbackThatThrowsDoesNotEndItsWorkerOrTheTimer) {
    std::atomic<int> calls{0};
    Timer timer("throws");
    timer.start(Timer::Callback([&](unsigned long) {
                    ++calls;
                    // An exception that left the worker's thread function would end the whole
                    // process, so the test also shows that it is caught before that.
                    throw std::runtime_error("callback failed");
                }),
                0, 5);
    ASSERT_TRUE(waitFor([&] { return calls >= 3; }));
    timer.stopAndWait();
    EXPECT_FALSE(timer.isCalled());
    // Calls that ended in an exception are counted like the others.
    EXPECT_GE(timer.callCount(), 3u);
}

namespace {
// Voluntary context switches of the thread of this process with that name (-1: none).
long wakeUpsOf(const char* threadName) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    long result = -1;
    while (dirent* e = readdir(dir)) {
        // Skips "." and ".."; the latter would lead to the files of the process itself, not of a
        // thread.
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux cuts thread names to 15 characters, so a longer name would never match here.
        if (name != threadName) continue;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                result = std::stol(line.substr(line.find(':') + 1));
    }
    closedir(dir);
    return result;
}
}  // namespace

// The manager thread sleeps until the next due time instead of waking every 10 ms: with one
// timer of 100 ms it wakes a few times per call, not a hundred times a second.
TEST(TimerTest, TheManagerSleepsUntilTheNextDueTime) {
    TimerManager::instance();
    std::atomic<int> calls{0};
    Timer timer("sparse");
    timer.start(Timer::Callback([&](unsigned long) { ++calls; }), 0, 100);
    // The wake-ups for the start and the first call are left out of the measurement.
    ASSERT_TRUE(waitFor([&] { return calls >= 1; }));
    const long before = wakeUpsOf("TimerManager");
    ASSERT_GE(before, 0);
    const int callsBefore = calls;
    // Five more calls at 100 ms take about half a second.
    ASSERT_TRUE(waitFor([&] { return calls >= callsBefore + 5; }));
    const long wakeUps = wakeUpsOf("TimerManager") - before;
    timer.stopAndWait();
    // Polling every 10 ms would take about 50 wake-ups for these 5 calls; other timers of the
    // process (other suites' pools) may add a few.
    EXPECT_LT(wakeUps, 30) << "wake-ups for " << calls - callsBefore << " calls";
}
