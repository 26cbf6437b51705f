// A logout racing requests of the same user on eight threads: every request returns 0 or -101
// (or a failure of the closed connection), nothing is used after it is gone (ASan, TSan).

#include <atomic>
#include <thread>
#include <vector>

#include "SdkPlatform.h"

namespace {

using namespace sdktest;

class SdkRace : public SdkPlatform {};

TEST_F(SdkRace, LogoutRacingRequestsOnEightThreads) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const uint32_t h = login();
        ASSERT_NE(h, 0u);
        std::atomic<bool> go{false};
        std::atomic<int> ok{0}, gone{0}, other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    int online = 0;
                    const int rc = NORIX_SDK_GetDvsState(h, 12, 1001, &online);
                    if (rc == 0)
                        ++ok;
                    else if (rc == -101) {
                        ++gone;
                        break;
                    } else {
                        ++other;  // the connection closed under a request in flight
                    }
                }
            });
        }
        go = true;
        ASSERT_TRUE(waitUntil([&] { return ok.load() >= 8; }));
        EXPECT_EQ(NORIX_SDK_Logout(h), 0);
        for (std::thread& t : threads) t.join();
        int online = 0;
        EXPECT_EQ(NORIX_SDK_GetDvsState(h, 12, 1001, &online), -101);
    }
}

}  // namespace
