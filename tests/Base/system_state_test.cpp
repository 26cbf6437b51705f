// Process-wide state of the foundation library: the per-thread last error, the version record
// and start-up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Base/AppVersion.h"
#include "Base/BaseSystem.h"
#include "Base/LastError.h"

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
