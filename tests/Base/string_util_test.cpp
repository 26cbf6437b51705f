// Bounded text helpers: copies and formatting that never cut a UTF-8 character or overrun.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Base/StringUtil.h"

using namespace Ostrel::Base;

TEST(StringUtil, StrncpyCutsWholeUtf8CharactersAndTerminates) {
    struct Case {
        const char* text;
        unsigned field;
        const char* expected;
    };
    // "中文" is 6 bytes (two 3-byte characters); "é" is 2 bytes; "😀" is 4 bytes.
    const Case cases[] = {
        {"abc", 8, "abc"},       {"abcdefgh", 4, "abc"},   {"中文", 7, "中文"},
        {"中文", 6, "中"},       {"中文", 4, "中"},        {"中文", 3, ""},
        {"aé", 3, "a"},          {"aé", 4, "aé"},          {"😀x", 4, ""},
        {"😀x", 5, "😀"},        {"", 4, ""},              {"abc", 1, ""},
    };
    for (const auto& c : cases) {
        char field[16];
        std::memset(field, 'Z', sizeof(field));
        const unsigned n = strncpy(field, c.field, c.text, unsigned(std::strlen(c.text)));
        EXPECT_STREQ(field, c.expected) << c.text << " in " << c.field;
        EXPECT_EQ(n, std::strlen(c.expected)) << c.text;
        for (unsigned i = n; i < c.field; ++i) EXPECT_EQ(field[i], 0) << c.text;  // zeroed rest
        EXPECT_EQ(field[c.field], 'Z') << c.text;  // nothing written past the field
    }
    // textLength bounds the copy; a zero byte inside the text ends it.
    char f[8];
    EXPECT_EQ(strncpy(f, sizeof(f), "abcdef", 2), 2u);
    EXPECT_STREQ(f, "ab");
    EXPECT_EQ(strncpy(f, sizeof(f), "ab\0cd", 5), 2u);
    EXPECT_EQ(strncpy(f, sizeof(f), nullptr, 5), 0u);
    EXPECT_STREQ(f, "");
    EXPECT_EQ(strncpy(nullptr, 4, "a", 1), 0u);
}

TEST(StringUtil, SnprintfXIsBoundedAndUtf8Safe) {
    char buf[8];
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(snprintf_x(buf, 5, "%d_%d", 12, 345), 4);
    EXPECT_STREQ(buf, "12_3");
    EXPECT_EQ(buf[5], 'Z');
    EXPECT_EQ(snprintf_x(buf, 8, "%s", "中文字"), 6);
    EXPECT_STREQ(buf, "中文");
    EXPECT_EQ(snprintf_x(buf, 8, "%u_%u", 1u, 2u), 3);
    EXPECT_STREQ(buf, "1_2");
    EXPECT_EQ(snprintf_x(buf, 0, "x"), -1);
    EXPECT_EQ(snprintf_x(nullptr, 8, "x"), -1);
    char version[200];
    EXPECT_EQ(snprintf_x(version, 200, "%d.%d.%d.%s", 2, 3, 2, "9311"), 10);
    EXPECT_STREQ(version, "2.3.2.9311");
}
