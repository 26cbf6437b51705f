// Locks, semaphores, threads and the thread pool of the foundation library.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Base/Mutex.h"
#include "Base/ReadWriteMutex.h"
#include "Base/Semaphore.h"
#include "Base/Thread.h"
#include "Base/ThreadPool.h"
#include "Base/Time.h"
#include "WaitFor.h"

using namespace Ostrel::Base;

namespace {

using testwait::waitFor;

// A thread whose body is a lambda, for tests.
class LambdaThread : public Thread {
public:
    // The defaults, priority 64 and policy 0, map to platform priority 0 and so to a nice offset
    // of 0. A test that doesn't care about priority therefore runs its body at the normal level.
    LambdaThread(const char* name, std::function<void(LambdaThread&)> body, int priority = 64,
                 int policy = 0)
        : Thread(name, priority, policy, 0), m_body(std::move(body)) {}
    // The stop has to happen here and not be left to the base class: m_body and the threadProc
    // override belong to this class and are gone once this destructor has finished, while a
    // running body still uses both.
    ~LambdaThread() override { destroyThread(); }
    void threadProc() override { m_body(*this); }

private:
    // Receives the thread object itself, so a body can poll looping() or call destroyThread() on
    // its own thread.
    std::function<void(LambdaThread&)> m_body;
};

// Returns once destroyThread or cancelThread has made looping() false. It polls every millisecond,
// so a stop request is noticed late by about that much.
void loopUntilStopped(LambdaThread& t) {
    while (t.looping()) Thread::sleep(1);
}

}  // namespace

TEST(MutexTest, RecursiveAndExclusive) {
    Mutex m;
    ASSERT_TRUE(m.enter());
    ASSERT_TRUE(m.enter());  // recursive
    // -1 means the other thread has not reported yet, which keeps "refused" (0) and "entered" (1)
    // apart from "never ran".
    std::atomic<int> otherGot{-1};
    std::thread other([&] {
        // This must be tryEnter: the test thread holds the mutex while it joins, so a blocking
        // enter would never return.
        otherGot = m.tryEnter() ? 1 : 0;
        if (otherGot == 1) m.leave();
    });
    other.join();
    EXPECT_EQ(otherGot, 0) << "another thread entered a held mutex";
    // Two enters need two leaves. Only after the second one can another thread get in, which the
    // next thread checks.
    EXPECT_TRUE(m.leave());
    EXPECT_TRUE(m.leave());
    std::thread again([&] {
        otherGot = m.tryEnter() ? 1 : 0;
        if (otherGot == 1) m.leave();
    });
    again.join();
    EXPECT_EQ(otherGot, 1) << "mutex still held after matching leaves";
}

TEST(MutexTest, AutoLockerGuardsAndIgnoresNull) {
    { AutoLocker none(static_cast<ILockerObjcPtr*>(nullptr)); }  // must not crash
    // The plain base class has no lock behind it, so entering and leaving both report failure
    // instead of pretending to guard something.
    ILockerObjcPtr base;
    EXPECT_FALSE(base.enter());
    EXPECT_FALSE(base.leave());

    Mutex m;
    // Deliberately not atomic. Four threads add 20000 each, and the sum is 80000 only if the guard
    // keeps every read and write of the counter apart from the others.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                AutoLocker guard(&m);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(SemaphoreTest, TimedWaitCountsAndWakes) {
    Semaphore s(0);
    const uint64_t t0 = Time::getCurrentMilliSecond();
    // No post has been made, so the wait runs out and reports -1. A wait that took a count returns
    // 0.
    EXPECT_EQ(s.wait(50), -1);
    // The lower bound is 49, not 50, because the clock is read in whole milliseconds and the
    // measured span can come out one short.
    EXPECT_GE(Time::getCurrentMilliSecond() - t0, 49u);

    s.post();
    s.post();
    EXPECT_EQ(s.wait(0), 0);
    EXPECT_EQ(s.wait(0), 0);
    EXPECT_EQ(s.wait(0), -1) << "two posts must satisfy exactly two waits";

    // Here the wait starts with the count at zero and is ended by a post from another thread. The
    // 5000 ms are only a ceiling: the wait should end after about 30 ms.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        s.post();
    });
    EXPECT_EQ(s.wait(5000), 0);
    poster.join();

    // The base class has no semaphore behind it, so each call returns -1 at once, even the wait
    // without a time limit.
    ISemaphoreObjcPtr base;
    EXPECT_EQ(base.wait(), -1);
    EXPECT_EQ(base.wait(1), -1);
    EXPECT_EQ(base.post(), -1);
}

TEST(ThreadTest, NullNameAndKernelName) {
    std::string seen;
    // A null name is replaced by "Nonamed", both in name() and in what the kernel shows. The body
    // stores the name before it starts to loop, so an immediate destroyThread still finds it
    // recorded, and waiting for the end makes the plain string readable here.
    LambdaThread unnamed(nullptr, [&](LambdaThread& t) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
        loopUntilStopped(t);
    });
    EXPECT_STREQ(unnamed.name(), "Nonamed");
    ASSERT_TRUE(unnamed.createThread());
    ASSERT_TRUE(unnamed.destroyThread());
    EXPECT_EQ(seen, "Nonamed");

    // Longer names are cut to the kernel's 15 bytes, never inside a UTF-8 character.
    LambdaThread longName("ZRS_TASKManager::doTaskProcFunc", [&](LambdaThread& t) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    });
    ASSERT_TRUE(longName.createThread());
    // This body does not loop but ends by itself, so the test waits for that before it reads the
    // string the body wrote.
    ASSERT_TRUE(waitFor([&] { return !longName.isRunning(); }));
    longName.destroyThread();
    EXPECT_EQ(seen, "ZRS_TASKManager");

    // Eight characters of 3 bytes make 24 bytes. The 15 bytes that fit end exactly after the fifth
    // character.
    LambdaThread utf8("解码线程名字很长", [&](LambdaThread& t) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    });
    ASSERT_TRUE(utf8.createThread());
    ASSERT_TRUE(waitFor([&] { return !utf8.isRunning(); }));
    utf8.destroyThread();
    EXPECT_EQ(seen, "解码线程名");  // 5 characters of 3 bytes
}

TEST(ThreadTest, StartStopHandshake) {
    std::atomic<int> bodies{0};
    std::atomic<bool> bodyDone{false};
    LambdaThread t("handshake", [&](LambdaThread& self) {
        ++bodies;
        loopUntilStopped(self);
        // Slow exit: destroyThread must wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bodyDone = true;
    });
    EXPECT_FALSE(t.isRunning());
    // With nothing running there is nothing to stop, and destroyThread says so with false. The
    // same answer is expected again after the first successful stop.
    EXPECT_FALSE(t.destroyThread()) << "destroyThread on a stopped thread";
    ASSERT_TRUE(t.createThread());
    // The handshake: the thread has entered when createThread returns.
    EXPECT_TRUE(t.isRunning());
    EXPECT_TRUE(t.looping());
    EXPECT_GT(t.threadId(), 0);
    EXPECT_NE(t.threadId(), Thread::getCurrentThreadID());
    EXPECT_FALSE(t.createThread()) << "second start of a running thread";
    EXPECT_TRUE(t.destroyThread());
    EXPECT_TRUE(bodyDone) << "destroyThread returned before the body ended";
    EXPECT_FALSE(t.isRunning());
    EXPECT_FALSE(t.destroyThread());

    // A stopped thread can be started again.
    bodyDone = false;
    ASSERT_TRUE(t.createThread());
    // The test doesn't count on cancelThread waiting for the end: it polls bodyDone itself. The
    // result of the destroyThread that follows is ignored, because by then the thread may or may
    // not have finished.
    EXPECT_TRUE(t.cancelThread());
    ASSERT_TRUE(waitFor([&] { return bodyDone.load(); }));
    t.destroyThread();
    EXPECT_EQ(bodies, 2);
}

// Two threads stop the same object at once. The body goes on for 80 ms after the request, so a
// stopper that returned merely because the other had already asked would find bodyDone still
// false.
TEST(ThreadTest, TwoStoppersBothWaitForTheEnd) {
    std::atomic<bool> bodyDone{false};
    LambdaThread t("twostops", [&](LambdaThread& self) {
        loopUntilStopped(self);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        bodyDone = true;
    });
    ASSERT_TRUE(t.createThread());
    std::atomic<int> sawDone{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 2; ++i)
        stoppers.emplace_back([&] {
            // The result is not checked, since which of the two callers gets true depends on
            // timing. What counts is that neither returns early.
            t.destroyThread();
            if (bodyDone) ++sawDone;
        });
    for (auto& s : stoppers) s.join();
    EXPECT_EQ(sawDone, 2) << "a stopper returned before the body ended";
}

TEST(ThreadTest, BodyThatReturnsAtOnce) {
    std::atomic<int> runs{0};
    LambdaThread t("quick", [&](LambdaThread&) { ++runs; });
    ASSERT_TRUE(t.createThread());
    ASSERT_TRUE(waitFor([&] { return !t.isRunning(); }));
    // A thread that ended by itself counts as stopped, so destroyThread returns false, yet
    // createThread may start it again.
    EXPECT_FALSE(t.destroyThread());
    ASSERT_TRUE(t.createThread());
    ASSERT_TRUE(waitFor([&] { return runs == 2 && !t.isRunning(); }));
}

TEST(ThreadTest, DestroyFromTheThreadItselfDoesNotHang) {
    std::atomic<int> result{-1};
    LambdaThread t("selfstop", [&](LambdaThread& self) {
        // A thread can't wait for its own end, so this call may only request the stop and return.
        // The result ends as 1 for a true return with looping cleared, 0 for a refusal and 2 if
        // looping stayed true.
        result = self.destroyThread() ? 1 : 0;
        // looping is now false.
        if (self.looping()) result = 2;
    });
    ASSERT_TRUE(t.createThread());
    // Waiting for isRunning() to turn false as well matters, because the body may still change
    // result from 1 to 2 after the first store.
    ASSERT_TRUE(waitFor([&] { return result != -1 && !t.isRunning(); }));
    EXPECT_EQ(result, 1);
}

namespace {
// Lives outside the class because the test needs it after the object has been deleted.
std::atomic<int> g_selfDeleted{0};
class SelfDeleting : public Thread {
public:
    SelfDeleting() : Thread("selfdelete") {}
    ~SelfDeleting() override { ++g_selfDeleted; }
    void threadProc() override {
        // The short sleep lets createThread normally return in the test before the object is
        // deleted.
        Thread::sleep(5);
        delete this;  // the thread outlives its object and must not touch it
    }
};
}  // namespace

TEST(ThreadTest, DeleteFromInsideItsOwnBody) {
    g_selfDeleted = 0;
    auto* t = new SelfDeleting;
    ASSERT_TRUE(t->createThread());
    // Polls the global counter and not the object: t dangles as soon as the body has deleted it.
    ASSERT_TRUE(waitFor([] { return g_selfDeleted == 1; }));
    // Give the detached thread time to leave; ASan reports any use of the freed object.
    Thread::sleep(20);
}

TEST(ThreadTest, PriorityMapping) {
    struct Case {
        int priority, policy, platform;
    };
    // For policy 0 the steps are: up to 5 gives 15, 6 to 59 gives 2, 60 to 63 gives 1, 64 to 68
    // gives 0, 69 to 72 gives -1, 73 to 126 gives -2, and 127 upward gives -15. A smaller number
    // is thus more urgent. With policy 1 both tested priorities, 127 and 64, give 15.
    const Case cases[] = {
        {1, 0, 15},  {5, 0, 15},  {6, 0, 2},    {59, 0, 2},   {60, 0, 1},    {63, 0, 1},
        {64, 0, 0},  {68, 0, 0},  {69, 0, -1},  {72, 0, -1},  {73, 0, -2},   {126, 0, -2},
        {127, 0, -15}, {500, 0, -15}, {-100, 0, 15}, {127, 1, 15}, {64, 1, 15},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Thread::platformPriority(c.priority, c.policy), c.platform)
            << "priority " << c.priority << " policy " << c.policy;
    // Higher urgency never gets a larger nice value.
    const int order[] = {15, 2, 1, 0, -1, -2, -15};
    // The list runs from most to least urgent, so every step must give a strictly larger nice
    // offset, and platform priority 0 must leave the nice value alone.
    for (int i = 0; i + 1 < 7; ++i)
        EXPECT_LT(Thread::niceOffset(order[i]), Thread::niceOffset(order[i + 1]));
    EXPECT_EQ(Thread::niceOffset(0), 0);
}

TEST(ThreadTest, LowPriorityIsAppliedAsNice) {
    // getpriority may return -1 as a valid nice value, so an error can only be told apart by
    // clearing errno first and checking it afterwards.
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // -100 lies outside the nice range of -20 to 19, so it can't be mistaken for a value the
    // thread has read.
    std::atomic<int> seen{-100};
    // Lowering urgency is always permitted.
    LambdaThread t("lowprio", [&](LambdaThread&) {
        errno = 0;
        // Linux keeps the nice value per thread, so the lookup uses the kernel's thread id; the
        // process id would give the main thread's value.
        seen = getpriority(PRIO_PROCESS, static_cast<id_t>(Thread::getCurrentThreadID()));
    }, 127, 0);
    ASSERT_TRUE(t.createThread());
    ASSERT_TRUE(waitFor([&] { return seen != -100; }));
    // The kernel stops at 19, so the expected sum is capped for a test process that already runs
    // with a raised nice value.
    EXPECT_EQ(seen, std::min(19, base + Thread::niceOffset(-15)));

    // A raise that the system may refuse never stops the thread from starting.
    std::atomic<bool> ran{false};
    LambdaThread urgent("urgent", [&](LambdaThread&) { ran = true; }, 1, 1);
    ASSERT_TRUE(urgent.createThread());
    ASSERT_TRUE(waitFor([&] { return ran.load(); }));
}

TEST(ThreadTest, SleepAndIds) {
    const uint64_t t0 = Time::getCurrentMilliSecond();
    Thread::sleep(20);
    EXPECT_GE(Time::getCurrentMilliSecond() - t0, 20u);
    EXPECT_GT(Thread::getCurrentThreadID(), 0);
}

TEST(ThreadTest, ABodyThatThrowsEndsTheThreadNotTheProcess) {
    std::atomic<int> runs{0};
    // An exception that leaves a thread's entry function would terminate the whole process, so
    // Thread has to catch it around threadProc and then finish as if the body had returned.
    LambdaThread t("thrower", [&](LambdaThread&) {
        ++runs;
        throw std::runtime_error("body failed");
    });
    ASSERT_TRUE(t.createThread());
    ASSERT_TRUE(waitFor([&] { return runs == 1 && !t.isRunning(); }));
    EXPECT_FALSE(t.destroyThread());
    // The thread ended normally and can be started again.
    ASSERT_TRUE(t.createThread());
    ASSERT_TRUE(waitFor([&] { return runs == 2 && !t.isRunning(); }));
}

// ---- Read-write mutex, thread pool and named threads ----------------------------------------

TEST(ReadWriteMutex, ReadersShareWritersExclude) {
    ReadWriteMutex rw;
    ASSERT_TRUE(rw.enterread());
    EXPECT_TRUE(rw.tryenterread());  // readers share
    EXPECT_FALSE(rw.tryenterwrite());
    // leave() serves both kinds of lock. Each of the two read locks needs its own call before a
    // writer can enter.
    rw.leave();
    rw.leave();
    ASSERT_TRUE(rw.enterwrite());
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        rw.enterread();
        readerIn = true;
        rw.leave();
    });
    // Gives the reader time to reach enterread and block there. It may set readerIn only after the
    // writer's leave below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(readerIn.load());
    rw.leave();
    reader.join();
    EXPECT_TRUE(readerIn.load());

    // Counter protected by the write lock, read under read locks.
    long counter = 0;
    // Four threads add 2000 each under the write lock, which gives 8000 if no update is lost.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                rw.enterwrite();
                ++counter;
                rw.leave();
                rw.enterread();
                // volatile keeps the compiler from dropping a read whose value is not used.
                volatile long seen = counter;
                (void)seen;
                rw.leave();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

namespace {
// Records who ran which job. The mutex guards both sets, and the multiset keeps duplicates, so a
// job that ran twice would show up as a count of 2.
struct Jobs {
    std::mutex lock;
    std::multiset<intptr_t> seen;
    std::set<std::thread::id> threads;
    std::atomic<int> count{0};
    void run(void* arg) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.insert(reinterpret_cast<intptr_t>(arg));
            threads.insert(std::this_thread::get_id());
        }
        // Raised only after the sets have been updated: once the test sees 500 here, all 500
        // entries are in place.
        ++count;
    }
};
}  // namespace

TEST(ThreadPool, RunsEveryJobOnceOnPoolThreads) {
    Jobs jobs;
    ThreadPool* pool = ThreadPool::instance();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool, ThreadPool::instance());
    // The pointer argument carries a plain number, which run() turns back into an integer to
    // identify the job.
    for (intptr_t i = 1; i <= 500; ++i)
        ASSERT_TRUE(pool->Dispatch(ThreadPool::Job(&Jobs::run, &jobs), reinterpret_cast<void*>(i)));
    ASSERT_TRUE(waitFor([&] { return jobs.count.load() == 500; }));
    std::lock_guard<std::mutex> g(jobs.lock);
    ASSERT_EQ(jobs.seen.size(), 500u);
    for (intptr_t i = 1; i <= 500; ++i) EXPECT_EQ(jobs.seen.count(i), 1u);
    // The dispatching thread must not have run a job itself.
    EXPECT_EQ(jobs.threads.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(pool->Dispatch(ThreadPool::Job(), nullptr));  // empty job refused
}

TEST(ThreadPool, JobsRunInParallelAndRefusalsAreReported) {
    // Three threads and room for four waiting jobs: with three blocked and four queued, the eighth
    // Dispatch is refused.
    ThreadPool pool(3, 4);
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    ThreadPool::Job block([&](void*) {
        ++inside;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Dispatch(block, nullptr));
    // All three jobs must have left the queue before it is filled, or they would still take up
    // some of its four places.
    ASSERT_TRUE(waitFor([&] { return inside.load() == 3; }));  // three at once
    EXPECT_EQ(pool.threadCount(), 3u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Dispatch(block, nullptr));
    EXPECT_FALSE(pool.Dispatch(block, nullptr));  // queue full
    // Throws an int, so a pool that caught only std::exception would not survive it.
    ThreadPool::Job thrower([](void*) { throw 42; });
    release = true;
    // Three blocked jobs plus the four queued ones make 7; the refused one must never run.
    ASSERT_TRUE(waitFor([&] { return inside.load() == 7; }));
    ASSERT_TRUE(pool.Dispatch(thrower, nullptr));  // a throwing job does not end the pool
    ASSERT_TRUE(pool.Dispatch(block, nullptr));
    ASSERT_TRUE(waitFor([&] { return inside.load() == 8; }));
    pool.stop();
    EXPECT_FALSE(pool.Dispatch(block, nullptr));
}

TEST(ThreadEx, RunsTheDelegateOnANamedThread) {
    std::atomic<bool> stop{false};
    std::atomic<int> loops{0};
    std::string name;
    std::mutex nameLock;
    // This delegate watches its own stop flag and not looping(), so the thread can't be ended from
    // outside without setting that flag.
    Function1<void, void*> proc([&](void* arg) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        {
            std::lock_guard<std::mutex> g(nameLock);
            name = buf;
        }
        EXPECT_EQ(arg, &loops);
        while (!stop.load()) {
            ++loops;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Returns a thread that is already running and that the caller must delete.
    Thread* t = ThreadEx::creatThreadEx("ZRS_TASKManager::doTaskProcFunc", proc, &loops, 64, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->createThread());  // already started
    ASSERT_TRUE(waitFor([&] { return loops.load() > 2; }));
    // Must come before the delete, which waits for the delegate and would otherwise never return.
    stop = true;
    delete t;  // waits for the delegate to return
    std::lock_guard<std::mutex> g(nameLock);
    EXPECT_EQ(name, std::string("ZRS_TASKManager::doTaskProcFunc").substr(0, 15));
}
