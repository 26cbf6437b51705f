/*
 * Checks how KELError pairs a code with a text: an empty text is filled in with what kelErrorText
 * gives for the code, a given text is kept as it is, and a default-constructed error means
 * success.
 */
#include <gtest/gtest.h>

#include "ZRQClient/KELError.h"

using Ostrel::Kel::Public::KELError;
using Ostrel::Kel::Public::kelErrorText;

TEST(KELError, EmptyTextTakesTheTableText) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "成功"},          {-603, "通讯失败"},     {-302, "文件异常"},   {-702, "打开队列失败"},
        {-710, "连接ZRQ错误"}, {-802, "未认证"},       {-712, "平台中心ID已存在"}, {-1005, "诊断失败"},
        {-1, "未知错误"},     {-102, "未知错误"},     {5, "未知错误"},      {200, "未知错误"},
    };
    // Codes such as 5 and 200 fall back to one shared text, while e.code keeps the number given.
    for (const Case& c : cases) {
        KELError e(c.code, "");
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text) << c.code;
        EXPECT_STREQ(kelErrorText(c.code), c.text) << c.code;
    }
}

TEST(KELError, GivenTextIsKeptEvenForTableCodes) {
    KELError e(-603, "ZRQ通讯失败,destination not served");
    EXPECT_EQ(e.text, "ZRQ通讯失败,destination not served");
    KELError platform(-4711, "平台自己的错误");
    EXPECT_EQ(platform.code, -4711);
    EXPECT_EQ(platform.text, "平台自己的错误");
    KELError copy = platform;
    EXPECT_EQ(copy.text, platform.text);
    EXPECT_TRUE(KELError().ok());
    EXPECT_EQ(KELError().text, "成功");
}
