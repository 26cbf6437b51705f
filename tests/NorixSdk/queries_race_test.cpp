// Queries and recordings on several threads at once: a close racing page fetches of the same
// query, and a logout racing recording operations while the refresh re-announces. Every call
// returns a defined code, nothing is used after it is gone (ASan, TSan), and once the logout
// returned nothing is announced for that user.

#include <atomic>
#include <thread>
#include <vector>

#include "RecordTiming.h"
#include "SdkPlatform.h"

namespace {

using namespace sdktest;
using Ostrel::NorixSdk::RecordTiming;

std::atomic<uint64_t> g_clockMs{1000000};
uint64_t testClock() { return g_clockMs.load(); }

class SdkQueriesRace : public SdkPlatform {
protected:
    void SetUp() override {
        RecordTiming::instance()->setClockForTests(&testClock);
        RecordTiming::instance()->setPeriodForTests(5);
        SdkPlatform::SetUp();
    }
    void TearDown() override {
        SdkPlatform::TearDown();
        RecordTiming::instance()->setClockForTests(nullptr);
        RecordTiming::instance()->setPeriodForTests(0);
    }
    void extendWorld(testbed::World& w) override {
        for (int i = 0; i < 8; ++i) {
            testbed::World::Record r;
            r.camera = 1;
            r.start = "20160615T08" + std::to_string(10 + i) + "00Z";
            r.stop = "20160615T08" + std::to_string(10 + i) + "30Z";
            w.records.push_back(r);
        }
    }
};

TEST_F(SdkQueriesRace, ACloseRacingPageFetchesOfTheSameQuery) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    userManager->setRecordPageSize(1);
    for (int round = 0; round < 3; ++round) {
        uint32_t q = 0, total = 0;
        ASSERT_EQ(NORIX_SDK_QueryRecordOpen(h, &q, kCamera, &total), 0);
        std::atomic<int> pages{0}, closed{0}, other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                auto page = std::make_unique<NORIX_SDK_RecordFileInfos>();
                for (;;) {
                    uint8_t finished = 0;
                    const int rc = NORIX_SDK_QueryRecordFindNext(q, page.get(), &finished);
                    if (rc == -103) {
                        ++closed;
                        return;
                    }
                    ++(rc == 0 ? pages : other);
                }
            });
        }
        ASSERT_TRUE(waitUntil([&] { return pages.load() >= 4; }));
        EXPECT_EQ(NORIX_SDK_QueryRecordClose(q), 0);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(closed.load(), 4);
        EXPECT_EQ(other.load(), 0);
        // The one close goes once the last fetch let the query go.
        ASSERT_TRUE(userManager->waitForRequests("closeQueryDvsRecordFile", static_cast<size_t>(round) + 1));
    }
    EXPECT_EQ(userManager->requestLog("closeQueryDvsRecordFile").size(), 3u);
}

TEST_F(SdkQueriesRace, ALogoutRacingRecordingOperationsAndTheRefresh) {
    const char* kCamera2 = "VDR://local/dvsid=1001/camera=2";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const uint32_t h = login();
        ASSERT_NE(h, 0u);
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0}, unexpected{0};
        auto expectCode = [&](int rc) {
            ++calls;
            if (rc != 0 && rc != -101 && rc != -202 && rc != -501 && rc != -603 && rc != -702) ++unexpected;
        };
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!stop) {
                expectCode(NORIX_SDK_StartKelRecord(h, kCamera));
                expectCode(NORIX_SDK_StopKelRecord(h, kCamera));
            }
        });
        threads.emplace_back([&] {
            NORIX_SDK_CenterRecordSpan span;
            while (!stop) {
                expectCode(NORIX_SDK_StartCenterStorageRecord(h, kCamera2, &span));
                expectCode(NORIX_SDK_AddCenterStorageRecordLabel(h, kCamera2, 3));
                expectCode(NORIX_SDK_CleanCenterStorageRecordLabel(h, kCamera2, 3));
            }
        });
        threads.emplace_back([&] {
            NORIX_SDK_CenterRecordSpan span;
            while (!stop) {
                expectCode(NORIX_SDK_StartCenterStorageRecord(h, kCamera, &span));
                expectCode(NORIX_SDK_StopCenterStorageRecord(h, kCamera, &span));
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                g_clockMs += 50000;  // everything due on every other pass
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(waitUntil([&] { return calls.load() >= 30; }));
        EXPECT_EQ(NORIX_SDK_Logout(h), 0);
        ASSERT_TRUE(waitUntil([&] { return calls.load() >= 60; }));
        stop = true;
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(unexpected.load(), 0);

        // Nothing of that user is announced any more.
        const size_t starts = userManager->requestLog("startDvsRecord").size();
        const size_t refreshes = userManager->requestLog("refreshDvsRecord").size();
        for (int i = 0; i < 3; ++i) {
            g_clockMs += 200000;
            const uint64_t target = RecordTiming::instance()->passes() + 2;
            ASSERT_TRUE(waitUntil([&] { return RecordTiming::instance()->passes() >= target; }));
        }
        EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), starts);
        EXPECT_EQ(userManager->requestLog("refreshDvsRecord").size(), refreshes);
    }
}

}  // namespace
