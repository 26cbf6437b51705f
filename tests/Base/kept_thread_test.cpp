// Kept threads: std::thread's contract for the function, a parked thread for the next one, and
// no thread left after the last BaseSystem::uninit.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Base/BaseSystem.h"
#include "Base/KeptThread.h"
#include "Base/LastError.h"
#include "WaitFor.h"

using namespace Ostrel::Base;

// Sanitizer builds in which a child of a threaded process cannot start threads of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEPT_TEST_NO_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KEPT_TEST_NO_FORK 1
#endif
#endif

namespace {

// The process's threads named "[Kept]": parked ones, and new ones before their function names them.
int parkedThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "[Kept]") ++n;
        }
        closedir(d);
    }
    return n;
}

long osThreadId() { return ::syscall(SYS_gettid); }

// Starts the foundation for one test and ends it, so that every test begins with no parked thread.
struct KeptThreadTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(BaseSystem::init());
        BaseSystem::uninit();
        ASSERT_EQ(0u, KeptThread::parkedCount());
        ASSERT_TRUE(BaseSystem::init());
    }
    void TearDown() override { BaseSystem::uninit(); }
};

}  // namespace

// join() returns once the function has returned and what it captured is destroyed, as with
// std::thread; the next function runs on the same operating-system thread, with its thread's
// last error cleared.
TEST_F(KeptThreadTest, JoinWaitsForTheFunctionAndTheNextRunsOnTheSameThread) {
    std::atomic<bool> ran{false};
    std::atomic<bool> released{false};
    std::atomic<long> first{0}, second{0};
    std::shared_ptr<int> state(new int(7), [&released](int* p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow destructor
        delete p;
        released = true;
    });
    KeptThread t([&ran, &first, state] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first = osThreadId();
        ZR_SetLastError(-7, "left by the first function");
        ran = (*state == 7);
    });
    state.reset();
    EXPECT_TRUE(t.joinable());
    EXPECT_NE(std::this_thread::get_id(), t.get_id());
    t.join();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(released.load()) << "join returned before the function's captured state was destroyed";
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(std::thread::id(), t.get_id());
    EXPECT_EQ(1u, KeptThread::parkedCount());

    std::atomic<bool> clean{false};
    KeptThread u([&second, &clean] {
        second = osThreadId();
        ZR_ErrorInfo info;
        clean = !ZR_GetLastError(info);
    });
    u.join();
    EXPECT_EQ(first.load(), second.load()) << "the parked thread was not used again";
    EXPECT_TRUE(clean.load()) << "the last error of the earlier function was left on the thread";
}

// Functions that run together get threads of their own; all of them park when done, and the
// last uninit ends and joins every parked thread. The next init keeps threads again.
TEST_F(KeptThreadTest, ParkedThreadsEndAtTheLastUninitAndAreKeptAgainAfterInit) {
    const int before = parkedThreads();
    std::atomic<int> inside{0};
    std::atomic<bool> go{false};
    std::vector<KeptThread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            ++inside;
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    ASSERT_TRUE(testwait::waitFor([&] { return inside.load() == 6; }));
    go = true;
    for (KeptThread& t : threads) t.join();
    EXPECT_EQ(6u, KeptThread::parkedCount());
    EXPECT_TRUE(testwait::waitFor([&] { return parkedThreads() == before + 6; }));

    ASSERT_TRUE(BaseSystem::init());
    BaseSystem::uninit();  // another user is left: nothing ends
    EXPECT_EQ(6u, KeptThread::parkedCount());

    BaseSystem::uninit();  // the last: joined when it returns
    EXPECT_EQ(0u, KeptThread::parkedCount());
    EXPECT_EQ(before, parkedThreads());

    // Between an uninit and the next init a function still runs, and its thread then ends.
    KeptThread between([] {});
    between.join();
    EXPECT_EQ(0u, KeptThread::parkedCount());

    ASSERT_TRUE(BaseSystem::init());
    KeptThread again([] {});
    again.join();
    EXPECT_EQ(1u, KeptThread::parkedCount());
}

// A function still running at the last uninit is not waited for; its thread ends when the
// function returns instead of parking.
TEST_F(KeptThreadTest, AFunctionRunningAtTheLastUninitEndsItsThread) {
    std::atomic<bool> go{false};
    std::atomic<long> tid{0};
    KeptThread t([&] {
        tid = osThreadId();
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(testwait::waitFor([&] { return tid.load() != 0; }));
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    BaseSystem::uninit();
    go = true;
    t.join();
    EXPECT_EQ(0u, KeptThread::parkedCount());
    EXPECT_TRUE(testwait::waitFor([&] { return ::access(task.c_str(), F_OK) != 0; }))
        << "the thread of a function that outlived the uninit did not end";
    ASSERT_TRUE(BaseSystem::init());
}

namespace {

// Set on a thread by its function: as the thread ends (after the function returned), it takes
// its time and then says it has ended. A join() that returns while the thread still runs finds
// `ended` not set yet.
struct SlowThreadEnd {
    std::atomic<bool>* ended = nullptr;
    ~SlowThreadEnd() {
        if (!ended) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        *ended = true;
    }
};
thread_local SlowThreadEnd t_slowEnd;

}  // namespace

// A thread that is not kept when its function returns (as many parked as are kept, or after the
// last uninit) ends, and join() returns only once it has: nothing of it runs then, so a library
// unloaded after the join cannot take code from under it. Before, such a thread said it was done
// and detached itself, and join() returned while it still ran.
TEST_F(KeptThreadTest, JoinOfAThreadNotKeptReturnsOnceTheThreadHasEnded) {
    struct Case {
        const char* name;
        bool fillParked;  // else the last uninit runs while the function runs
    } cases[] = {{"as many threads parked as are kept", true}, {"the last uninit ran meanwhile", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> go{false}, ended{false};
        std::atomic<long> tid{0};
        KeptThread last([&] {
            t_slowEnd.ended = &ended;
            tid = osThreadId();
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        ASSERT_TRUE(testwait::waitFor([&] { return tid.load() != 0; }));
        if (k.fillParked) {
            // Functions beside it on threads of their own, all parked before it returns.
            std::atomic<bool> othersGo{false};
            std::atomic<unsigned> inside{0};
            std::vector<KeptThread> others;
            for (unsigned i = 0; i < KeptThread::kMaxParked; ++i)
                others.emplace_back([&] {
                    ++inside;
                    while (!othersGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                });
            ASSERT_TRUE(testwait::waitFor([&] { return inside.load() == KeptThread::kMaxParked; }));
            othersGo = true;
            for (KeptThread& t : others) t.join();
            ASSERT_EQ(KeptThread::kMaxParked, KeptThread::parkedCount());
        } else {
            BaseSystem::uninit();
        }
        const std::string task = "/proc/self/task/" + std::to_string(tid.load());
        go = true;
        last.join();
        EXPECT_TRUE(ended.load()) << "join returned while the thread still ran";
        // Whatever the outcome, the thread is gone before `ended` goes out of scope.
        ASSERT_TRUE(testwait::waitFor([&] { return ::access(task.c_str(), F_OK) != 0; }));
        if (!k.fillParked) {
            ASSERT_TRUE(BaseSystem::init());
        }
        // The next case starts with no thread parked.
        BaseSystem::uninit();
        ASSERT_TRUE(BaseSystem::init());
        ASSERT_EQ(0u, KeptThread::parkedCount());
    }
}

// The owner may end from inside the function: joining itself is refused as with std::thread,
// and a detached function still parks its thread when it returns.
TEST_F(KeptThreadTest, JoinFromItsOwnThreadIsRefusedAndDetachLetsItFinish) {
    std::unique_ptr<KeptThread> t(new KeptThread());
    std::atomic<int> outcome{0};
    std::atomic<bool> go{false};
    *t = KeptThread([&] {
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            t->join();
            outcome = 1;
        } catch (const std::system_error& e) {
            outcome = e.code() == std::errc::resource_deadlock_would_occur ? 2 : 3;
        }
        ASSERT_EQ(std::this_thread::get_id(), t->get_id());
        t->detach();
    });
    go = true;
    ASSERT_TRUE(testwait::waitFor([&] { return KeptThread::parkedCount() == 1; }));
    EXPECT_EQ(2, outcome.load());
    EXPECT_FALSE(t->joinable());
    KeptThread empty;
    EXPECT_THROW(empty.join(), std::system_error);
    EXPECT_THROW(empty.detach(), std::system_error);
}

// A child made by fork() has none of the parked threads of its parent: its functions run on
// threads of its own instead of waiting for ever on one that is not there.
TEST_F(KeptThreadTest, AForkedChildRunsItsFunctionsOnThreadsOfItsOwn) {
#if KEPT_TEST_NO_FORK
    // AddressSanitizer's allocator takes no locks around fork(), so the child of a threaded
    // process may block on one that another parent thread held; ThreadSanitizer refuses to start
    // threads in such a child. The plain build runs this test.
    GTEST_SKIP() << "the sanitizer cannot start threads in a child of a threaded process";
#endif
    KeptThread parked([] {});
    parked.join();
    ASSERT_EQ(1u, KeptThread::parkedCount());
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::atomic<bool> ran{false};
        KeptThread t([&ran] { ran = true; });
        t.join();
        _exit(ran.load() && KeptThread::parkedCount() == 1 ? 0 : 1);
    }
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 5000 && !exited; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(exited) << "the child's function waited on a thread of its parent";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
