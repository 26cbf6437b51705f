// NORIX_SDK_Init when the player library cannot start its worker program: -201, the SDK stays up,
// and a later Init starts the player library once the program is there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "SdkPlatform.h"
#include "norix/norix_sdk.h"

namespace {

TEST(PlayerInitTest, InitGivesMinus201WithoutTheWorkerAndSucceedsOnRetryOnceItIsFound) {
    ::setenv("NORIX_PLAYWORKER", "/nonexistent/PlayWorker", 1);
    EXPECT_EQ(NORIX_SDK_Init(), -201);
    EXPECT_EQ(sdktest::lastError().first, -201);
    // Still missing: the player library is tried again and fails again.
    EXPECT_EQ(NORIX_SDK_Init(), -201);
    // The program beside the player library (where the build puts it) is found.
    ::unsetenv("NORIX_PLAYWORKER");
    EXPECT_EQ(NORIX_SDK_Init(), 0);
    EXPECT_EQ(sdktest::lastError().first, 0);
    EXPECT_EQ(NORIX_SDK_Init(), 0);
    EXPECT_EQ(NORIX_SDK_Cleanup(), 0);
}

}  // namespace
