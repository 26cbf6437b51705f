/*
 * Converts between a local calendar time with its zone offset in minutes and milliseconds since
 * 1970, and reads and writes both as text. breakTime fills the fields from milliseconds using the
 * system's time zone; makeTime goes back using only the stored fields and zone. normalise clamps
 * the fields to the years 1970 to 2038 and derives the weekday, so it runs after the constructors
 * and breakTime have set them. The default constructor alone leaves everything zero. The
 * elapsed-time clocks at the end of the chain are separate and share no state with the fields.
 */
#include "Base/Time.h"

#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "CharClass.h"

namespace Ostrel {
namespace Base {

namespace {

constexpr int kMinYear = 1970;
constexpr int kMaxYear = 2038;
// Days before each month in a common year; normalise corrects for leap years itself.
constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the previous year, which puts the leap day
    // at the year's end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
    // * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

uint64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Pads with zeros to at least the width; a longer number is written in full, not cut.
void appendNumber(std::string& out, int value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out += buf;
}

}  // namespace

Time::Time() : year(0), month(0), day(0), weekday(0), hour(0), minute(0), second(0), zone(0) {}

Time::Time(int y, int mo, int d, int h, int mi, int s)
    : year(y), month(mo), day(d), weekday(0), hour(h), minute(mi), second(s), zone(0) {
    // Brings the fields into range first, so that mktime looks up the offset of the date that is
    // really stored.
    normalise();
    // The zone offset in force at that local time.
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies.
    t.tm_isdst = -1;
    // -1 is also the valid result for one second before 1970 in UTC, such as 00:59:59 on
    // 1970-01-01 at UTC+1. That case takes the fallback as well, which is the offset in force now.
    if (mktime(&t) != static_cast<time_t>(-1))
        zone = static_cast<int>(t.tm_gmtoff / 60);
    else
        zone = localZone();
    normalise();
}

Time::Time(uint64_t milliseconds) : Time() { breakTime(milliseconds); }

Time Time::getCurrentTime() { return Time(static_cast<uint64_t>(::time(nullptr)) * 1000ull); }

bool Time::isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int Time::daysOfMonth(int y, int m) {
    if (m < 1 || m > 12) return 0;
    return (m == 2 && isLeapYear(y)) ? 29 : kDaysIn[m - 1];
}

// Values are clamped, never carried over: month 13 becomes 12 and second 75 becomes 59. The year
// and month must be settled before the day and weekday, which index tables by month.
void Time::normalise() {
    year = clampInt(year, kMinYear, kMaxYear);
    month = clampInt(month, 1, 12);
    if (day <= 0) day = 1;
    // Past the end of its month a day becomes the month's last day by the common table
    // (28 for February); only a day of exactly 29 in February of a leap year stays.
    const bool leapDay = month == 2 && day == 29 && isLeapYear(year);
    // February 30 in 2024 becomes the 28th, not the 29th.
    if (!leapDay && day > kDaysIn[month - 1]) day = kDaysIn[month - 1];
    // The leap-year count below already includes the current year, whose extra day has not come
    // yet in January and February.
    const int c = (isLeapYear(year) && month <= 2) ? 1 : 0;
    // 0 is Sunday. For 1970-01-01 the sum is 1 + 0 + 0 + 3 - 0 = 4, a Thursday. Counting every
    // fourth year is enough because 2000 was a leap year and the range holds no other century
    // year.
    weekday = (day + kDaysBefore[month - 1] + (year - 1968) / 4 + year - 1967 - c) % 7;
    hour = clampInt(hour, 0, 23);
    minute = clampInt(minute, 0, 59);
    second = clampInt(second, 0, 59);
    zone = clampInt(zone, -1440, 1440);
}

// Minutes east of UTC at that instant, so the result can differ between summer and winter; 0 if
// the conversion fails.
int Time::localZoneAt(uint64_t milliseconds) {
    time_t t = static_cast<time_t>(milliseconds / 1000);
    struct tm local;
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<int>(local.tm_gmtoff / 60);
}

int Time::localZone() { return localZoneAt(static_cast<uint64_t>(::time(nullptr)) * 1000ull); }

uint64_t Time::makeTime() const {
    if (month < 1 || month > 12) return 0;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month),
                                       static_cast<unsigned>(day < 1 ? 1 : day));
    // The fields are local time, so the offset is subtracted: 02:00 on 1970-01-01 with zone 60 is
    // 7200 - 3600 = 3600 seconds. Results before 1970 become 0.
    const int64_t secs = days * 86400 + static_cast<int64_t>(hour) * 3600 +
                         static_cast<int64_t>(minute) * 60 + second -
                         static_cast<int64_t>(zone) * 60;
    return secs <= 0 ? 0 : static_cast<uint64_t>(secs) * 1000ull;
}

void Time::breakTime(uint64_t milliseconds) {
    // Beyond the year 2100 there is nothing to compute: it clamps to the last second.
    const uint64_t secs = milliseconds / 1000ull;
    struct tm local;
    bool ok = false;
    if (secs < 4102444800ull) {
        time_t t = static_cast<time_t>(secs);
        ok = localtime_r(&t, &local) != nullptr;
    }
    // local may be read only if ok is true; the order of this test ensures that.
    if (!ok || local.tm_year + 1900 > kMaxYear) {
        year = kMaxYear;
        month = 12;
        day = 31;
        hour = 23;
        minute = 59;
        second = 59;
        zone = localZone();
        // Prefers the offset at the requested instant over the current one whenever the conversion
        // worked.
        if (ok) zone = static_cast<int>(local.tm_gmtoff / 60);
    } else if (local.tm_year + 1900 < kMinYear) {
        // Reached west of UTC near the start of the range: 0 ms at zone -300 is 19:00 on
        // 1969-12-31 and is moved up to midnight on 1970-01-01.
        year = kMinYear;
        month = 1;
        day = 1;
        hour = 0;
        minute = 0;
        second = 0;
        zone = static_cast<int>(local.tm_gmtoff / 60);
    } else {
        year = local.tm_year + 1900;
        month = local.tm_mon + 1;
        day = local.tm_mday;
        hour = local.tm_hour;
        minute = local.tm_min;
        // tm_sec can be 60 for a leap second.
        second = local.tm_sec > 59 ? 59 : local.tm_sec;
        zone = static_cast<int>(local.tm_gmtoff / 60);
    }
    normalise();
}

// Counts from an arbitrary start and does not follow changes to the system date. Use it for
// intervals; it cannot be compared with getSystemMilliSecond.
uint64_t Time::getCurrentMilliSecond() { return monotonicNs() / 1000000ull; }
uint64_t Time::getCurrentMicroSecond() { return monotonicNs() / 1000ull; }

uint64_t Time::getSystemMilliSecond() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000000ull;
}

// Reads six digit runs as year, month, day, hour, minute and second, whatever separates them; the
// format argument is ignored. Out-of-range numbers are clamped by the constructor, so "2024-02-30
// 10:20:30" gives February 28. On false the object is unchanged.
bool Time::parse(const char* text, const char* /*format*/, int /*unused*/) {
    if (!text) return false;
    int numbers[6] = {0, 0, 0, 0, 0, 0};
    int counter = 0;
    const char* p = text;
    for (;;) {
        long long n = 0;
        while (isDigit(*p)) {
            n = n * 10 + (*p - '0');
            if (n > INT_MAX) n = INT_MAX;  // saturate long digit runs
            ++p;
        }
        numbers[counter++] = static_cast<int>(n);
        if (*p == '\0') break;
        while (*p != '\0' && !isDigit(*p)) ++p;
        if (*p == '\0') break;
        // Stops before a seventh number could be written past the array; further text is ignored.
        if (counter >= 6) break;
    }
    if (counter != 6) return false;
    Time parsed(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]);
    *this = parsed;
    return true;
}

// Compares the fields as shown and ignores zone, as operator< does. 12:00 at zone 0 equals 12:00
// at zone 60, although makeTime differs.
bool Time::operator==(const Time& o) const {
    return year == o.year && month == o.month && day == o.day && hour == o.hour &&
           minute == o.minute && second == o.second;
}

bool Time::operator<(const Time& o) const {
    if (year != o.year) return year < o.year;
    if (month != o.month) return month < o.month;
    if (day != o.day) return day < o.day;
    if (hour != o.hour) return hour < o.hour;
    if (minute != o.minute) return minute < o.minute;
    return second < o.second;
}

bool Time::operator>(const Time& o) const { return o < *this; }

std::string Time::format(const char* pattern) const {
    if (!pattern) pattern = kDefaultPattern;
    std::string out;
    const char* p = pattern;
    while (*p) {
        const char c = *p;
        // Must come before the single-quote case, which would take the pair as an empty quoted
        // section and print nothing.
        if (c == '\'' && p[1] == '\'') {
            out += '\'';
            p += 2;
            continue;
        }
        if (c == '\'') {
            ++p;
            // Copies quoted text literally up to the closing quote or the end of the pattern. At
            // nine o'clock "h 'o''clock'" gives "9 o'clock".
            while (*p) {
                if (*p == '\'') {
                    if (p[1] == '\'') {
                        out += '\'';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                out += *p++;
            }
            continue;
        }
        // The length of a run of equal letters picks the form: in March "M" gives 3 and "MM" gives
        // 03.
        std::size_t run = 1;
        while (p[run] == c) ++run;
        switch (c) {
        case 'y':
            if (run >= 3) appendNumber(out, year, 4);
            else appendNumber(out, year % 100, 2);
            break;
        case 'M': appendNumber(out, month, run >= 2 ? 2 : 1); break;
        case 'd':
            if (run >= 3) out += kWeekdayNames[weekday >= 0 && weekday < 7 ? weekday : 0];
            else appendNumber(out, day, run >= 2 ? 2 : 1);
            break;
        case 'H': appendNumber(out, hour, run >= 2 ? 2 : 1); break;
        case 'h': {
            // Hours 0 and 12 both show as 12, and 13 shows as 1.
            int h12 = hour % 12;
            if (h12 == 0) h12 = 12;
            appendNumber(out, h12, run >= 2 ? 2 : 1);
            break;
        }
        case 'm': appendNumber(out, minute, run >= 2 ? 2 : 1); break;
        case 's': appendNumber(out, second, run >= 2 ? 2 : 1); break;
        case 't': out += hour < 12 ? "AM" : "PM"; break;
        case 'z': {
            int z = zone;
            out += z < 0 ? '-' : '+';
            // The sign is already written, so both parts must be positive: -90 gives "-0130".
            if (z < 0) z = -z;
            appendNumber(out, z / 60, 2);
            appendNumber(out, z % 60, 2);
            break;
        }
        default: out.append(run, c); break;
        }
        p += run;
    }
    return out;
}

// Returns the length of the full text even when it was cut, so a result of size or more means
// truncation. With size 5 and 8 characters, 4 are stored plus the zero, and 8 is returned. A null
// buffer only measures.
int Time::format(char* buffer, std::size_t size, const char* pattern) const {
    const std::string text = format(pattern);
    if (buffer && size > 0) {
        const std::size_t n = text.size() < size ? text.size() : size - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                           : static_cast<int>(text.size());
}

std::string Time::buildNORIXTimeString() const {
    // makeTime removes the zone offset, so the text is in UTC: 12:00 at zone 120 is written as
    // T100000Z.
    const time_t t = static_cast<time_t>(makeTime() / 1000ull);
    struct tm utc;
    if (!gmtime_r(&t, &utc)) std::memset(&utc, 0, sizeof utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

bool Time::parseNORIXTimeString(const std::string& text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
    // num below subtracts '0' without checking, so every position it reads must be a digit.
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 8 && !isDigit(text[i])) return false;
    auto num = [&](std::size_t at, std::size_t width) {
        int v = 0;
        for (std::size_t i = 0; i < width; ++i) v = v * 10 + (text[at + i] - '0');
        return v;
    };
    const int y = num(0, 4), mo = num(4, 2), d = num(6, 2);
    const int h = num(9, 2), mi = num(11, 2), s = num(13, 2);
    // The last local second of 2038 can be in 2039 in UTC, so that year is accepted too
    // (it clamps to the end of the range).
    if (y < kMinYear || y > kMaxYear + 1 || mo < 1 || mo > 12 || d < 1 || d > daysOfMonth(y, mo) ||
        h > 23 || mi > 59 || s > 59)
        return false;
    // The year is at least 1970 here, so the sum is not negative and the unsigned cast keeps its
    // value.
    const int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
                             86400 +
                         h * 3600 + mi * 60 + s;
    // Turns the UTC instant into local fields. Unlike parse, bad dates were refused above, before
    // the object changed.
    breakTime(static_cast<uint64_t>(secs) * 1000ull);
    return true;
}

}  // namespace Base
}  // namespace Ostrel
