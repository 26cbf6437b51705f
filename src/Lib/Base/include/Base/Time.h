#pragma once

// Calendar time with range clamping, and the process's clocks.
//
// A Time holds a local calendar time (year .. second) with the local zone offset that
// applies to it (minutes east of UTC, 480 for UTC+8). makeTime() gives milliseconds since
// 1970-01-01 00:00:00 UTC; the constructor from milliseconds and breakTime() are its
// inverse in the process's local time zone. Years are clamped to 1970..2038.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

class BASE_API Time {
public:
    // The library's default pattern.
    static constexpr const char* kDefaultPattern = "yyyy-MM-dd HH:mm:ss";

    // All fields 0; meaningless until parsed, assigned or broken from milliseconds.
    Time();
    // Local calendar time; sets the zone offset in force at that time, then normalises.
    Time(int year, int month, int day, int hour, int minute, int second);
    // The local calendar time of a millisecond count since 1970 (UTC).
    explicit Time(uint64_t milliseconds);

    // The local wall-clock time to the second.
    static Time getCurrentTime();

    // Lenient reader: takes the first six runs of decimal digits of the text as year,
    // month, day, hour, minute and second (a run may be empty; digits beyond the range of
    // int saturate) and normalises. False, with nothing changed, when the text has fewer
    // than six numbers or is null. The pattern and the last argument are not used.
    // The text is read as local time: the zone becomes the local offset in force at that
    // time (as with the six-field constructor), so makeTime() of a parsed time does not
    // depend on what the object held before.
    bool parse(const char* text, const char* format = kDefaultPattern, int unused = 0);

    // Milliseconds since 1970-01-01 00:00:00 UTC (0 for times before it).
    uint64_t makeTime() const;
    // Fills the fields with the local calendar time of a millisecond count; times outside
    // 1970..2038 are clamped to the first or last second of that range.
    void breakTime(uint64_t milliseconds);

    // Monotonic millisecond clock: only differences of two readings mean something; it
    // never jumps backwards.
    static uint64_t getCurrentMilliSecond();
    // Monotonic microsecond clock for fine interval measurement.
    static uint64_t getCurrentMicroSecond();
    // Wall clock: milliseconds since 1970-01-01 00:00:00 UTC.
    static uint64_t getSystemMilliSecond();

    bool operator==(const Time& o) const;
    bool operator!=(const Time& o) const { return !(*this == o); }
    bool operator<(const Time& o) const;
    bool operator>(const Time& o) const;

    // Writes the time into buffer following pattern (the default pattern when null) and
    // always terminates it within `size` bytes, cutting the text when it does not fit.
    // Returns the length of the full text; a result >= size means the text was cut
    // (like snprintf). Pattern letters: yyyy (yy: two digits), MM, M, dd, d, HH, H, hh, h
    // (12-hour), mm, m, ss, s, tt (AM/PM), ddd (weekday, e.g. "Mon"), zzz (zone as +hhmm);
    // text in single quotes is copied as it stands ('' is a quote), and every other
    // character is copied.
    int format(char* buffer, std::size_t size, const char* pattern = kDefaultPattern) const;
    std::string format(const char* pattern = kDefaultPattern) const;

    // The platform's time text: the UTC time as "yyyyMMddTHHmmssZ" (16 characters),
    // e.g. "20150601T003000Z" for 2015-06-01 08:30:00 at UTC+8. It holds no characters
    // that need escaping in a URL.
    std::string buildNORIXTimeString() const;
    // Accepts exactly the form buildNORIXTimeString writes (a valid date and time); the
    // fields then hold that time in local time. False, with nothing changed, otherwise.
    bool parseNORIXTimeString(const std::string& text);

    // Clamps every field into range and computes the weekday.
    void normalise();

    // The offset of local time from UTC in minutes (east positive) at a given time.
    static int localZoneAt(uint64_t milliseconds);
    // The current offset of local time from UTC in minutes.
    static int localZone();

    // Leap year: divisible by 4 and not by 100, or divisible by 400.
    static bool isLeapYear(int year);
    // Days of a month (1..12) of a year; 0 for a month out of range.
    static int daysOfMonth(int year, int month);

    int year;     // 1970..2038
    int month;    // 1..12
    int day;      // 1..days of the month
    int weekday;  // 0..6, 0 = Sunday (computed)
    int hour;     // 0..23
    int minute;   // 0..59
    int second;   // 0..59
    int zone;     // -1440..1440 minutes east of UTC
};

}  // namespace Base
}  // namespace Ostrel
