// The caller's time record: a platform time broken down in the local zone, word 7 always 0.

#include <gtest/gtest.h>

#include <time.h>

#include <cstring>

#include "Records.h"

// Checks copyTime() against the C library's localtime_r(), for the epoch, a stamp with a part of a
// second, and a date in 2033.
TEST(SdkTime, PlatformTimeIsBrokenDownInLocalTime) {
    for (const uint64_t ms : {0ull, 1465977600123ull, 2000000000000ull}) {
        SCOPED_TRACE(ms);
        NORIX_SDK_Time t;
        // The 0xCC fill makes a field that copyTime() leaves unwritten differ from what is
        // expected, the reserved word above all.
        std::memset(&t, 0xCC, sizeof(t));
        Ostrel::NorixSdk::copyTime(ms, &t);
        const time_t seconds = static_cast<time_t>(ms / 1000);
        struct tm local {};
        ASSERT_NE(localtime_r(&seconds, &local), nullptr);
        EXPECT_EQ(t.year, static_cast<uint32_t>(local.tm_year + 1900));
        EXPECT_EQ(t.month, static_cast<uint32_t>(local.tm_mon + 1));
        EXPECT_EQ(t.day, static_cast<uint32_t>(local.tm_mday));
        EXPECT_EQ(t.weekday, static_cast<uint32_t>(local.tm_wday));
        EXPECT_EQ(t.hour, static_cast<uint32_t>(local.tm_hour));
        EXPECT_EQ(t.minute, static_cast<uint32_t>(local.tm_min));
        EXPECT_EQ(t.second, static_cast<uint32_t>(local.tm_sec));
        EXPECT_EQ(t.reserved, 0u);
        // Minutes east of UTC, compared as signed since zones west of it are negative: 28800 s
        // gives 480.
        EXPECT_EQ(static_cast<int32_t>(t.zone), static_cast<int32_t>(local.tm_gmtoff / 60));
    }
}
