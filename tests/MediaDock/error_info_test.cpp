/*
 * Checks that an ErrorInfo keeps a text it is given, fills an empty one from its code, and carries
 * both through copying.
 */
#include <gtest/gtest.h>

#include "MediaDock/CmdResponse.h"

using Ostrel::MediaDock::CmdResponse;

TEST(ErrorInfo, EmptyTextIsFilledFromTheResultTable) {
    // Codes 5 and 0xFFFFFFFF share one fallback text; the last row repeats -603 to show that a
    // supplied text wins.
    struct Case {
        uint32_t code;
        std::string text;
        std::string expected;
    } cases[] = {
        {0, "", "成功"},
        {static_cast<uint32_t>(-603), "", "通讯失败"},
        {static_cast<uint32_t>(-210), "", "连接路数限制"},
        {5, "", "未知错误"},
        {0xFFFFFFFFu, "", "未知错误"},
        {static_cast<uint32_t>(-603), "ZRQ通讯失败,x", "ZRQ通讯失败,x"},
    };
    for (const auto& c : cases) {
        CmdResponse::ErrorInfo e(c.code, c.text);
        EXPECT_EQ(e.code, c.code);
        // Cast back to signed so that a failure for 4294966693 prints as -603.
        EXPECT_EQ(e.text, c.expected) << "code " << static_cast<int32_t>(c.code);
    }
}

TEST(ErrorInfo, DefaultIsSuccessAndNegativeCodesAreStoredUnsigned) {
    CmdResponse::ErrorInfo def;
    EXPECT_EQ(def.code, 0u);
    EXPECT_EQ(def.text, "成功");
    CmdResponse::ErrorInfo minusOne(static_cast<uint32_t>(-1));
    EXPECT_EQ(minusOne.code, 4294967295u);
    EXPECT_EQ(minusOne.signedCode(), -1);
    CmdResponse::ErrorInfo copy(minusOne);
    // def held the success text until here, so assignment must replace both fields.
    def = copy;
    EXPECT_EQ(def.code, 4294967295u);
    EXPECT_EQ(def.text, minusOne.text);
    def.setErrorInfo(static_cast<uint32_t>(-202), "未找对对应的解码器");
    EXPECT_EQ(def.text, "未找对对应的解码器");
}
