// Calendar time: normalisation, the lenient reader, formatting, the platform time text and
// the clocks, each under several time zones.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Base/Time.h"

using namespace Ostrel::Base;

namespace {

struct Zone {
    // A POSIX TZ text, where the sign counts hours west of UTC: "CST-8" is eight hours east, hence
    // 480 minutes.
    const char* tz;
    int juneOffset;     // minutes east of UTC on 2015-06-01
    int januaryOffset;  // minutes east of UTC on 2015-01-15
};

// Runs each test under one zone and puts the process's TZ back afterwards, so later tests in the
// same process are not affected.
class TimeZoneTest : public ::testing::TestWithParam<Zone> {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        hadTz = old != nullptr;
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (old) oldTz = old;
        setenv("TZ", GetParam().tz, 1);
        // The C library reads TZ again at this call. It is needed after every change, in TearDown
        // too.
        tzset();
    }
    void TearDown() override {
        if (hadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Tells a TZ that was not set from one that was set but empty, as the two are restored
    // differently.
    bool hadTz = false;
    std::string oldTz;
};

void expectFields(const Time& t, int y, int mo, int d, int h, int mi, int s, const char* what) {
    EXPECT_EQ(t.year, y) << what;
    EXPECT_EQ(t.month, mo) << what;
    EXPECT_EQ(t.day, d) << what;
    EXPECT_EQ(t.hour, h) << what;
    EXPECT_EQ(t.minute, mi) << what;
    EXPECT_EQ(t.second, s) << what;
}

// Readable test names in CTest.
void PrintTo(const Zone& z, std::ostream* os) { *os << z.tz; }

}  // namespace

TEST_P(TimeZoneTest, NormalisationClampsEveryField) {
    struct Case {
        int in[6];
        int out[6];
        int weekday;
    };
    // Each field is clamped on its own, with no carry: second 60 becomes 59 and the minute stays.
    // Years stay within 1970 to 2038, and the day is limited by the month. February 29 is kept in
    // 2016, but February 30 of that year becomes 28. The weekday counts from Sunday as 0 and
    // belongs to the clamped date: 1970-01-01 gives 4, a Thursday.
    const Case cases[] = {
        {{2040, 13, 32, 24, 60, 60}, {2038, 12, 31, 23, 59, 59}, 5},
        {{2016, 2, 29, 10, 0, 0}, {2016, 2, 29, 10, 0, 0}, 1},
        {{2016, 2, 30, 10, 0, 0}, {2016, 2, 28, 10, 0, 0}, 0},
        {{2015, 2, 29, 10, 0, 0}, {2015, 2, 28, 10, 0, 0}, 6},
        {{1900, 0, 0, -5, -1, -1}, {1970, 1, 1, 0, 0, 0}, 4},
        {{2000, 1, 1, 0, 0, 0}, {2000, 1, 1, 0, 0, 0}, 6},
        {{2038, 1, 19, 3, 14, 7}, {2038, 1, 19, 3, 14, 7}, 2},
        {{2015, 4, 31, 12, 30, 30}, {2015, 4, 30, 12, 30, 30}, 4},
        {{2024, 3, 1, 0, 0, 0}, {2024, 3, 1, 0, 0, 0}, 5},
    };
    for (const Case& c : cases) {
        Time t(c.in[0], c.in[1], c.in[2], c.in[3], c.in[4], c.in[5]);
        expectFields(t, c.out[0], c.out[1], c.out[2], c.out[3], c.out[4], c.out[5], "ctor");
        EXPECT_EQ(t.weekday, c.weekday) << c.in[0] << "-" << c.in[1] << "-" << c.in[2];
    }
}

TEST_P(TimeZoneTest, LenientReader) {
    struct Case {
        const char* text;
        bool ok;
        int out[6];
    };
    // Separators are not compared and text after the sixth number is ignored, but all six must be
    // present. A leading "T" takes the year's place and shifts the rest: the year ends at 1970,
    // 2015 becomes month 12, then day 6, hour 1, minute 8, second 30. Numbers too long for an
    // integer end at the field's upper limit.
    const Case cases[] = {
        {"2015-06-01 08:30:00", true, {2015, 6, 1, 8, 30, 0}},
        {"2015/6/1 8:30:00 extra 99", true, {2015, 6, 1, 8, 30, 0}},
        {"T2015-06-01 08:30:00", true, {1970, 12, 6, 1, 8, 30}},
        {"2015-06-01 08:30", false, {}},
        {"", false, {}},
        {"no digits at all", false, {}},
        {"99999999999999999999999-1-1 0:0:0", true, {2038, 1, 1, 0, 0, 0}},
        {"2015-06-01 08:30:99999999999999999999", true, {2015, 6, 1, 8, 30, 59}},
        {"2015-06-01 08:30:", false, {}},
        {"2015 06 01 08 30 00 trailing", true, {2015, 6, 1, 8, 30, 0}},
    };
    for (const Case& c : cases) {
        // Starts from a recognisable time, so a failed parse that had already written some fields
        // would be noticed.
        Time t(2001, 2, 3, 4, 5, 6);
        const bool ok = t.parse(c.text, Time::kDefaultPattern, 0);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok)
            expectFields(t, c.out[0], c.out[1], c.out[2], c.out[3], c.out[4], c.out[5], c.text);
        else
            expectFields(t, 2001, 2, 3, 4, 5, 6, c.text);  // unchanged
    }
    Time t(2001, 2, 3, 4, 5, 6);
    EXPECT_FALSE(t.parse(nullptr));
}

TEST_P(TimeZoneTest, MillisecondsRoundTrip) {
    const Zone z = GetParam();
    // The fields are local time, so makeTime subtracts the zone. At 480 minutes east, 1433147400 -
    // 28800 gives 1433118600 seconds, then times 1000.
    Time june(2015, 6, 1, 8, 30, 0);
    EXPECT_EQ(june.zone, z.juneOffset);
    // 2015-06-01 08:30:00 UTC is 1433147400 s.
    EXPECT_EQ(june.makeTime(), (1433147400ull - z.juneOffset * 60ll) * 1000ull);
    Time back(june.makeTime());
    EXPECT_TRUE(back == june);
    EXPECT_EQ(back.zone, june.zone);

    // A winter date, so the third zone must yield -300 here after -240 in June: the offset belongs
    // to the date, not to the process.
    Time january(2015, 1, 15, 23, 59, 59);
    EXPECT_EQ(january.zone, z.januaryOffset);
    Time janBack(january.makeTime() + 999);  // milliseconds below a second are dropped
    EXPECT_TRUE(janBack == january);

    // Out of range on both sides clamps to the first or last second of the range.
    Time early(0ull);
    // East of UTC the epoch is already later on January 1, at 08:00 for 480 minutes. West of it
    // the local time would still be in 1969, so it clamps to the first second of 1970.
    if (z.januaryOffset >= 0) {
        expectFields(early, 1970, 1, 1, z.januaryOffset / 60, 0, 0, "epoch");
    } else {
        expectFields(early, 1970, 1, 1, 0, 0, 0, "before 1970 locally");
    }
    Time late(~0ull);
    expectFields(late, 2038, 12, 31, 23, 59, 59, "far future");
    Time first(1970, 1, 1, 0, 0, 0);
    // Midnight at 480 minutes east lies 28800 seconds before the epoch, which an unsigned result
    // can't hold.
    if (first.zone > 0) {
        EXPECT_EQ(first.makeTime(), 0u) << "before 1970 UTC saturates at 0";
    }
}

TEST_P(TimeZoneTest, PlatformTimeText) {
    const Zone z = GetParam();
    Time june(2015, 6, 1, 8, 30, 0);
    const std::string text = june.buildNORIXTimeString();
    // Local 08:30 as seconds of the UTC day: 30600 at UTC, 30600 - 28800 = 1800 or 00:30 at UTC+8,
    // and 30600 + 14400 = 45000 or 12:30 in the US zone.
    const long long utcSeconds = 8 * 3600 + 30 * 60 - z.juneOffset * 60;
    char expected[32];
    std::snprintf(expected, sizeof expected, "20150601T%02lld%02lld%02lldZ",
                  (utcSeconds / 3600 + 24) % 24, (utcSeconds / 60) % 60, utcSeconds % 60);
    // The expected text has a fixed date, so it only applies when the UTC time falls on the same
    // day.
    if (utcSeconds >= 0 && utcSeconds < 86400) {
        EXPECT_EQ(text, expected);
    }
    Time parsed;
    ASSERT_TRUE(parsed.parseNORIXTimeString(text));
    EXPECT_TRUE(parsed == june);
    EXPECT_EQ(parsed.makeTime(), june.makeTime());

    // Unlike parse, this reader is strict: the separators, the final Z, the length and every
    // field's range must fit, and nothing is clamped to make a bad month, day or hour valid.
    const char* bad[] = {"",
                         "20150601T003000",
                         "20150601 003000Z",
                         "2015-06-01T00:30Z",
                         "20151301T003000Z",
                         "20150230T003000Z",
                         "20150601T243000Z",
                         "20150601T006000Z",
                         "20150601T003060Z",
                         "19690601T003000Z",
                         "20400101T000000Z",
                         "20150601T003000Z ",
                         "2015060aT003000Z"};
    for (const char* b : bad) {
        // A fresh copy for each text, to show that a refused one leaves the object unchanged.
        Time t = june;
        EXPECT_FALSE(t.parseNORIXTimeString(b)) << b;
        EXPECT_TRUE(t == june) << b;
    }
}

TEST_P(TimeZoneTest, PlatformTimeTextAtTheEndsOfTheRange) {
    // The last local second of the range builds and reads back in every zone, even where
    // it falls in 2039 in UTC.
    Time last(2038, 12, 31, 23, 59, 59);
    Time back;
    ASSERT_TRUE(back.parseNORIXTimeString(last.buildNORIXTimeString()))
        << last.buildNORIXTimeString();
    EXPECT_TRUE(back == last);
    // A text past the range clamps to its last second.
    Time clamped;
    // Year 2039 must be accepted though it lies past the range: in the US zone the last local
    // second, 23:59:59 at five hours west, is written as 04:59:59Z on 2039-01-01. Year 2040 is
    // refused.
    ASSERT_TRUE(clamped.parseNORIXTimeString("20391231T235959Z"));
    expectFields(clamped, 2038, 12, 31, 23, 59, 59, "2039 clamps");
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneTest,
                         ::testing::Values(Zone{"UTC0", 0, 0}, Zone{"CST-8", 480, 480},
                                           Zone{"EST5EDT,M3.2.0,M11.1.0", -240, -300}),
                         [](const ::testing::TestParamInfo<Zone>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the TZ text itself won't do. Names must also be unique: a
                             // second zone east of UTC would need a name of its own here.
                             return info.param.juneOffset == 0    ? std::string("Utc")
                                    : info.param.juneOffset > 0 ? std::string("UtcPlus8")
                                                                : std::string("UsEastern");
                         });

TEST(TimeTest, FormatPatternsAndBufferLimits) {
    Time t(2015, 6, 1, 8, 5, 3);
    // This test runs in whatever zone the machine has, so the offset is set by hand to make "zzz"
    // give +0800.
    t.zone = 480;
    char buf[64];
    EXPECT_EQ(t.format(buf, sizeof buf, Time::kDefaultPattern), 19);
    EXPECT_STREQ(buf, "2015-06-01 08:05:03");
    struct Case {
        const char* pattern;
        const char* text;
    };
    // A single letter prints without padding and a doubled one with it. Text in single quotes is
    // copied as it stands, and two quotes in a row give one, inside or outside quoted text.
    const Case cases[] = {
        {"yyyy/M/d H:m:s", "2015/6/1 8:5:3"},
        {"yy-MM-dd", "15-06-01"},
        {"hh:mm tt", "08:05 AM"},
        {"ddd dd", "Mon 01"},
        {"'Year' yyyy, ''", "Year 2015, '"},
        {"'it''s' HH", "it's 08"},
        {"zzz", "+0800"},
        {"[HH]", "[08]"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.format(c.pattern), c.text) << c.pattern;
        // Filled with 'x' so that a missing terminator would make the comparison fail.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(t.format(buf, sizeof buf, c.pattern), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
    // A null pattern stands for the default one.
    EXPECT_EQ(t.format(nullptr), "2015-06-01 08:05:03");

    // A small buffer gets the cut text, always terminated; nothing is written past it.
    char small[8];
    std::memset(small, 'x', sizeof small);
    // As with snprintf, the result is the full length, 19, even though only four characters and
    // the terminator fit into 5 bytes.
    EXPECT_EQ(t.format(small, 5, Time::kDefaultPattern), 19);
    EXPECT_STREQ(small, "2015");
    EXPECT_EQ(small[5], 'x');
    // With size 0 not even a terminator is written, so the '2' from the previous call is still
    // there.
    EXPECT_EQ(t.format(small, 0, Time::kDefaultPattern), 19);
    EXPECT_EQ(small[0], '2');
    // With no buffer the call only measures.
    EXPECT_EQ(t.format(nullptr, 10, Time::kDefaultPattern), 19);
}

TEST(TimeTest, ComparisonIsCalendarOrder) {
    // c has a smaller month, day and hour than b but a later year, so comparing the fields in any
    // order but year first would fail.
    Time a(2015, 6, 1, 8, 30, 0), b(2015, 6, 1, 8, 30, 1), c(2016, 1, 1, 0, 0, 0);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(c > a);
    EXPECT_FALSE(a < a);
    EXPECT_TRUE(a == Time(2015, 6, 1, 8, 30, 0));
    EXPECT_TRUE(a != b);
}

TEST(TimeTest, Clocks) {
    const uint64_t m0 = Time::getCurrentMilliSecond();
    const uint64_t u0 = Time::getCurrentMicroSecond();
    uint64_t last = m0;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = Time::getCurrentMilliSecond();
        // Equal readings are fine, as many calls fall into one millisecond; only a step back
        // fails.
        ASSERT_GE(now, last) << "millisecond clock went backwards";
        last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_GE(Time::getCurrentMilliSecond() - m0, 25u);
    EXPECT_GE(Time::getCurrentMicroSecond() - u0, 25000u);

    const uint64_t wall = Time::getSystemMilliSecond();
    const Time now = Time::getCurrentTime();
    const uint64_t fromFields = now.makeTime();
    // The fields hold no milliseconds, so the rebuilt value can be up to 999 ms below the wall
    // clock. Two seconds of slack cover that and the time between the calls, and adding it on
    // either side avoids an unsigned subtraction that could wrap.
    EXPECT_LE(fromFields, wall + 2000);
    EXPECT_GE(fromFields + 2000, wall);
}
