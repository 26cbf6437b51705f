// Process-wide state of the foundation library: the per-thread last error, the version record,
// start-up and shut-down.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Base/AppVersion.h"
#include "Base/BaseSystem.h"
#include "Base/LastError.h"
#include "Base/ThreadPool.h"
#include "Base/Timer.h"
#include "WaitFor.h"

using namespace Ostrel::Base;

TEST(LastError, IsKeptPerThread) {
    ZR_ClearLastError();
    ZR_ErrorInfo info;
    EXPECT_FALSE(ZR_GetLastError(info));
    EXPECT_EQ(info.code, 0);
    EXPECT_TRUE(ZR_SetLastError(-501, "用户掉线"));
    std::thread other([] {
        ZR_ErrorInfo mine;
        EXPECT_FALSE(ZR_GetLastError(mine));  // nothing recorded on this thread
        ZR_SetLastError(-103, "参数错误");
        ASSERT_TRUE(ZR_GetLastError(mine));
        EXPECT_EQ(mine.code, -103);
    });
    other.join();
    ASSERT_TRUE(ZR_GetLastError(info));
    EXPECT_EQ(info.code, -501);
    EXPECT_EQ(info.text, "用户掉线");
    ZR_SetLastError(0, nullptr);
    ASSERT_TRUE(ZR_GetLastError(info));
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(info.text, "");
}

TEST(AppVersion, BuildNumberFromText) {
    AppVersion v("NORIX_SDK", 2, 3, 0, "9530", "Jul  6 2016");
    EXPECT_EQ(v.getMajor(), 2);
    EXPECT_EQ(v.getMinor(), 3);
    EXPECT_EQ(v.getRevision(), 0);
    EXPECT_EQ(v.getBuild(), 9530);
    EXPECT_EQ(v.versionText(), "2.3.0.9530");
    EXPECT_EQ(v.toString(), "NORIX_SDK version 2.3.0.9530 built Jul  6 2016");
    v.print();
    EXPECT_EQ(AppVersion(nullptr, 1, 4, 0, "9491x", nullptr).getBuild(), 9491);
    EXPECT_EQ(AppVersion("", 1, 4, 0, "abc", "").getBuild(), 0);
    EXPECT_EQ(AppVersion("", 1, 4, 0, "99999999999", "").getBuild(), 0);
}

TEST(BaseSystem, InitNestsAndPassesCloseRequests) {
    int calls = 0;
    int seenEvent = -1;
    void* seenUser = nullptr;
    BaseSystem::CloseHandler handler([&](int e, void* u) {
        ++calls;
        seenEvent = e;
        seenUser = u;
    });
    ASSERT_TRUE(BaseSystem::init(handler, &calls));
    ASSERT_TRUE(BaseSystem::init());
    EXPECT_TRUE(BaseSystem::isInitialized());
    BaseSystem::uninit();
    EXPECT_TRUE(BaseSystem::isInitialized());
    BaseSystem::notifyClose(BaseSystem::CloseRequested);  // the empty handler of the last init
    EXPECT_EQ(calls, 0);
    BaseSystem::uninit();
    EXPECT_FALSE(BaseSystem::isInitialized());
    BaseSystem::uninit();  // unbalanced: ignored
    ASSERT_TRUE(BaseSystem::init(handler, &calls));
    BaseSystem::notifyClose(BaseSystem::CloseRequested);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenEvent, 0);
    EXPECT_EQ(seenUser, &calls);
    BaseSystem::uninit();
}

namespace {
// The process's threads with the given kernel name.
int threadsNamed(const std::string& wanted) {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == wanted) ++n;
        }
        closedir(d);
    }
    return n;
}
}  // namespace

// The last uninit ends the foundation's threads (the timer manager, its workers, the process
// pool's threads); an outer uninit with another user left ends none. Timers stay scheduled and
// run again after the next init, jobs start threads again, and a timer started meanwhile
// starts the manager by itself.
TEST(BaseSystem, LastUninitEndsTheThreadsAndTheyStartAgain) {
    const auto kLimit = std::chrono::seconds(30);
    ASSERT_TRUE(BaseSystem::init());
    ASSERT_TRUE(BaseSystem::init());
    std::atomic<int> calls{0};
    Timer periodic("periodic");
    periodic.start(Timer::Callback([&](unsigned long) { ++calls; }), 0, 5);
    std::atomic<int> jobs{0};
    const ThreadPool::Job job([&](void*) { ++jobs; });
    ASSERT_TRUE(ThreadPool::instance()->Dispatch(job, nullptr));
    ASSERT_TRUE(testwait::waitFor([&] { return calls.load() >= 2 && jobs.load() == 1; }, kLimit));
    EXPECT_EQ(1, threadsNamed("TimerManager"));
    EXPECT_LE(1, threadsNamed("[Pooled]"));
    EXPECT_LE(1, threadsNamed("[ThreadPool]"));

    BaseSystem::uninit();  // one user is left
    EXPECT_EQ(1, threadsNamed("TimerManager"));
    EXPECT_LE(1, threadsNamed("[ThreadPool]"));

    BaseSystem::uninit();  // the last: joined when it returns
    EXPECT_EQ(0, threadsNamed("TimerManager"));
    EXPECT_EQ(0, threadsNamed("[Pooled]"));
    EXPECT_EQ(0, threadsNamed("[ThreadPool]"));
    EXPECT_TRUE(periodic.isStarted());
    EXPECT_FALSE(periodic.isCalled());

    const int before = calls.load();
    ASSERT_TRUE(BaseSystem::init());
    EXPECT_TRUE(testwait::waitFor([&] { return calls.load() > before + 2; }, kLimit)) << "the timer did not run again";
    ASSERT_TRUE(ThreadPool::instance()->Dispatch(job, nullptr));
    EXPECT_TRUE(testwait::waitFor([&] { return jobs.load() == 2; }, kLimit));
    EXPECT_EQ(1, threadsNamed("TimerManager"));
    periodic.stopAndWait();
    BaseSystem::uninit();
    EXPECT_EQ(0, threadsNamed("TimerManager"));

    // Without an init: starting a timer starts the manager.
    std::atomic<int> once{0};
    Timer single("single");
    single.start(Timer::Callback([&](unsigned long) { ++once; }), 0, 0);
    EXPECT_TRUE(testwait::waitFor([&] { return once.load() == 1; }, kLimit));
    EXPECT_EQ(1, threadsNamed("TimerManager"));
}
