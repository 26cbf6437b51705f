// Queries and recordings on several threads at once: a close racing page fetches of the same
// query, and a logout racing recording operations while the refresh re-announces. Every call
// returns a defined code, nothing is used after it is gone (ASan, TSan), and once the logout
// returned nothing is announced for that user.

#include <atomic>
#include <thread>
#include <vector>

#include "MessageProtoBufferDevctrl.pb.h"
#include "Protocol/ProtoUtil.h"
#include "RecordTiming.h"
#include "SdkPlatform.h"

namespace {

using namespace sdktest;
using Ostrel::NorixSdk::RecordTiming;
namespace P = Ostrel::Kel::Protocol;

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
    // A second user of the same broker keeps the connection open after each logout, so that an
    // announcement of the user logged out would still reach the platform. Its own requests tell
    // how far the platform has read: the platform handles each method's requests in the order
    // they were sent, and an announcement handed to the transport before the logout returned
    // may still be on its way when the logout returns.
    const uint32_t other = login();
    ASSERT_NE(other, 0u);
    // The platform's log of a method: the requests of user `id` (both methods carry it first).
    auto loggedOf = [&](const char* method, uint64_t id) {
        size_t n = 0;
        for (const auto& r : userManager->requestLog(method)) {
            P::StartDvsRecordRequest req;
            if (P::parseMessage(&req, r.body) && req.userid() == id) ++n;
        }
        return n;
    };
    // The user of the last start the platform logged.
    auto lastStarter = [&] {
        const auto log = userManager->requestLog("startDvsRecord");
        P::StartDvsRecordRequest req;
        return !log.empty() && P::parseMessage(&req, log.back().body) ? req.userid() : 0;
    };
    ASSERT_EQ(NORIX_SDK_StartKelRecord(other, kCamera), 0);
    const uint64_t otherId = lastStarter();
    ASSERT_NE(otherId, 0u);
    // Every start and refresh sent before this call has reached the platform: the other user's
    // start is answered once handled, and one more refresh of its recording is handled after
    // every refresh before it.
    auto settle = [&] {
        EXPECT_EQ(NORIX_SDK_StopKelRecord(other, kCamera), 0);
        EXPECT_EQ(NORIX_SDK_StartKelRecord(other, kCamera), 0);
        const size_t refreshed = loggedOf("refreshDvsRecord", otherId);
        g_clockMs += 200000;
        return waitUntil([&] { return loggedOf("refreshDvsRecord", otherId) > refreshed; });
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const uint32_t h = login();
        ASSERT_NE(h, 0u);
        ASSERT_EQ(NORIX_SDK_StartKelRecord(h, kCamera), 0);
        const uint64_t id = lastStarter();
        ASSERT_NE(id, otherId);
        ASSERT_EQ(NORIX_SDK_StopKelRecord(h, kCamera), 0);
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

        // Nothing of that user is announced any more, while the refresh goes on announcing the
        // other user's recording.
        ASSERT_TRUE(settle());
        const size_t starts = loggedOf("startDvsRecord", id);
        const size_t refreshes = loggedOf("refreshDvsRecord", id);
        const size_t otherRefreshes = loggedOf("refreshDvsRecord", otherId);
        for (int i = 0; i < 3; ++i) {
            g_clockMs += 200000;
            const uint64_t target = RecordTiming::instance()->passes() + 2;
            ASSERT_TRUE(waitUntil([&] { return RecordTiming::instance()->passes() >= target; }));
        }
        ASSERT_TRUE(settle());
        EXPECT_EQ(loggedOf("startDvsRecord", id), starts);
        EXPECT_EQ(loggedOf("refreshDvsRecord", id), refreshes);
        EXPECT_GE(loggedOf("refreshDvsRecord", otherId), otherRefreshes + 3);
    }
    EXPECT_EQ(NORIX_SDK_Logout(other), 0);
}

}  // namespace
