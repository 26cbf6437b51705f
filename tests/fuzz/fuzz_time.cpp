// fuzz-libs: Base
//
// Time reading from untrusted text: the lenient reader and the platform time text. Checks
// that nothing crashes or reads past the input, that a failed read changes nothing, and that
// formatting what was read reads back to the same time.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>

#include "Base/Time.h"

using Ostrel::Base::Time;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inRange(const Time& t) {
    return t.year >= 1970 && t.year <= 2038 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= Time::daysOfMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 &&
           t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59 &&
           t.weekday >= 0 && t.weekday <= 6;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone with an offset, so that local/UTC mix-ups show.
    setenv("TZ", "CST-8", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The readers take NUL-terminated text; the copy ends exactly at the input's end.
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Lenient reader.
    Time t(2001, 2, 3, 4, 5, 6);
    const Time before = t;
    if (t.parse(text.c_str())) {
        check(inRange(t));
        const std::string formatted = t.format(Time::kDefaultPattern);
        check(formatted.size() == 19);
        Time again;
        check(again.parse(formatted.c_str()));
        check(again == t);
        // Milliseconds and back.
        Time fromMs(t.makeTime());
        if (t.makeTime() > 0) check(fromMs.makeTime() == t.makeTime());
        // Platform time text and back.
        const std::string norix = t.buildNORIXTimeString();
        Time fromText;
        check(fromText.parseNORIXTimeString(norix));
        check(fromText.makeTime() == t.makeTime());
    } else {
        check(t == before && t.zone == before.zone);
    }

    // Platform time text.
    Time n(2001, 2, 3, 4, 5, 6);
    if (n.parseNORIXTimeString(text)) {
        check(inRange(n));
        check(text.size() == 16);
        // Unless the time was clamped to the range, building gives the same text back.
        auto num = [&](std::size_t at, std::size_t width) {
            int v = 0;
            for (std::size_t i = 0; i < width; ++i) v = v * 10 + (text[at + i] - '0');
            return v;
        };
        Time utc;
        utc.year = num(0, 4);
        utc.month = num(4, 2);
        utc.day = num(6, 2);
        utc.hour = num(9, 2);
        utc.minute = num(11, 2);
        utc.second = num(13, 2);
        utc.zone = 0;
        if (n.makeTime() == utc.makeTime()) check(n.buildNORIXTimeString() == text);
    } else {
        check(n == before);
    }

    // Formatting with an untrusted pattern into a small buffer: always terminated, never
    // written past its size.
    if (size > 0) {
        const std::size_t bufSize = data[0] % 24;
        const std::string pattern = text.substr(1);
        char buffer[24];
        std::memset(buffer, 0x5A, sizeof buffer);
        const int full = t.format(buffer, bufSize, pattern.c_str());
        check(full >= 0);
        if (bufSize > 0) {
            const std::size_t len = std::strlen(buffer);
            check(len < bufSize);
            check(len == (static_cast<std::size_t>(full) < bufSize ? static_cast<std::size_t>(full)
                                                                    : bufSize - 1));
        }
        for (std::size_t i = bufSize; i < sizeof buffer; ++i) check(buffer[i] == 0x5A);
        check(t.format(pattern.c_str()).size() == static_cast<std::size_t>(full));
    }
    return 0;
}
