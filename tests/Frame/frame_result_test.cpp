// The controls' result layer: texts of the code table, the two result forms, and the layout
// of the JSON writer held against jsoncpp's own StyledWriter.

#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <limits>
#include <set>

#include "COM/BSTR.h"
#include "ControlFrame/Result.h"

using namespace Ostrel::Controls;

namespace {

// Turns JSON text into a value, for checking results and for building the writer's inputs. A parse
// failure is recorded with the reader's errors and the text, but does not stop the caller, which
// goes on with whatever value was filled. newCharReader hands over ownership, hence the
// unique_ptr.
Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

// The cases mix rows of the table with codes that have no row, such as -6, -504 and 1. For those
// the result still has both members, with an empty ErrorMessage.
TEST(ResultLayer, ErrorFormsCarryTheTableTextOrNothing) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "成功"},             {-1, "未知错误"},  {-9, "暂不支持"},         {-10, "时间格式错误"},
        {-103, "参数错误"},      {-212, "句柄未释放"}, {-302, "表示文件打开失败"}, {-508, "无效的Token值"},
        {-802, "无授权"},        {-6, ""},          {-504, ""},                 {-505, ""},
        {1, ""},                 {-1000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // EXPECT_STREQ compares the characters and treats null as different from "", so a code
        // without a row must give an empty string, not a null pointer.
        EXPECT_STREQ(getErrorText(c.code), c.text);
        Json::Value v = parse(errorResult(c.code));
        EXPECT_EQ(v["ErrorState"].asInt(), c.code);
        EXPECT_EQ(v["ErrorMessage"].asString(), c.text);
        EXPECT_FALSE(v.isMember("ResultInfo"));
        EXPECT_EQ(v.size(), 2u);
    }
}

TEST(ResultLayer, TableHas58UniqueCodes) {
    std::set<int> codes;
    for (const ErrorCodeRow& row : ErrorCodeTable) {
        EXPECT_TRUE(codes.insert(row.code).second) << row.code;
        // An empty text is the answer for a code that has no row, so a row with one could not be
        // told from a missing row.
        EXPECT_STRNE(row.text, "");
    }
    EXPECT_EQ(codes.size(), 58u);
}

TEST(ResultLayer, SuccessFormGolden) {
    SingleResultInfoSerialization s;
    s.add("usersessionid", 305419896);
    std::string text;
    s.serializeCollection(text);
    EXPECT_EQ(text,
              "{\n"
              "   \"ErrorMessage\" : \"成功\",\n"
              "   \"ErrorState\" : 0,\n"
              "   \"ResultInfo\" : {\n"
              "      \"usersessionid\" : 305419896\n"
              "   }\n"
              "}\n");
    // The other slot of a concrete class is the empty default.
    s.serializeRecord(text);
    // The string still holds the JSON of the call before, so this passes only if serializeRecord
    // clears what it is given.
    EXPECT_EQ(text, "");
}

TEST(ResultLayer, MembersSortedEmptyListNullEmptyKeyIgnored) {
    SingleResultInfoSerialization s;
    s.add("devnum", 0);
    // A default Json::Value is null. The key must still appear in the output, with null as its
    // value.
    s.add("devlist", Json::Value());  // a list never given a value
    s.add("", 5);
    s.add("Zeta", "z");
    std::string text;
    s.serializeCollection(text);
    Json::Value v = parse(text);
    EXPECT_EQ(v["ErrorState"].asInt(), 0);
    EXPECT_EQ(v["ErrorMessage"].asString(), "成功");
    const Json::Value& info = v["ResultInfo"];
    EXPECT_TRUE(info["devlist"].isNull());
    EXPECT_TRUE(info.isMember("devlist"));
    // Four adds leave three members: devnum, devlist and Zeta. The one with the empty key is
    // dropped.
    EXPECT_EQ(info.size(), 3u);
    // Byte order of keys: capitals first, "devlist" before "devnum", as written.
    size_t zeta = text.find("\"Zeta\""), list = text.find("\"devlist\""), num = text.find("\"devnum\"");
    EXPECT_LT(zeta, list);
    EXPECT_LT(list, num);
    EXPECT_NE(text.find("\"devlist\" : null"), std::string::npos);
    EXPECT_LT(text.find("\"ErrorMessage\""), text.find("\"ErrorState\""));
}

TEST(ResultLayer, ChineseTextPassesThroughJsonAndBstr) {
    std::string text = errorResult(-209);
    // UTF-8 bytes as they are, no \u escapes.
    EXPECT_NE(text.find("缓冲区不足、buf不足"), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    Ostrel::COM::BSTR b = resultToBstr(text);
    ASSERT_NE(b, nullptr);
    // The length comes from the BSTR itself, not from a search for a terminating zero.
    std::u16string wide(b, Ostrel::COM::SysStringLen(b));
    EXPECT_NE(wide.find(u"缓冲区不足、buf不足"), std::u16string::npos);
    EXPECT_EQ(Ostrel::COM::bstrToUtf8(b), text);
    // The test owns the BSTR that resultToBstr returned, and frees it only after the last read.
    Ostrel::COM::SysFreeString(b);
}

// LastErrorCode gives a reference to state that outlives a test. The first check therefore relies
// on tests run earlier in the same process having put 0 back, as this one does at its end.
TEST(ResultLayer, LastErrorCodeStartsAtZeroAndHolds) {
    EXPECT_EQ(LastErrorCode(), 0);
    LastErrorCode() = -103;
    EXPECT_EQ(LastErrorCode(), -103);
    LastErrorCode() = 0;
}

// The writer is held against jsoncpp's StyledWriter on ASCII values, where both agree by
// definition, so that the layout cannot drift.
TEST(StyledJson, SameLayoutAsStyledWriterOnAscii) {
    std::vector<Json::Value> values;
    auto add = [&](const char* json) { values.push_back(parse(json)); };
    add("{}");
    add("[]");
    add("42");
    add("\"text with \\\" quote \\\\ and \\n\\t\\u0001 controls\"");
    add("{\"b\":1,\"a\":[],\"c\":{},\"B\":null,\"ab\":true}");
    add("[1,2,3]");
    add("[\"short\",\"array\",-5,2.5,null,true]");
    // This array and the next differ by one element, 24 against 25, so a layout choice that
    // depends on the element count has to match the reference on both.
    add("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24]");
    add("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]");
    // Written on one line this array takes 80 columns: three strings of 22 with quotes, one of 4,
    // three separators of 2, and 4 for the brackets with their spaces. The next array takes 81.
    add("[\"aaaaaaaaaaaaaaaaaaaa\",\"bbbbbbbbbbbbbbbbbbbb\",\"cccccccccccccccccccc\",\"dd\"]");
    add("[\"aaaaaaaaaaaaaaaaaaaa\",\"bbbbbbbbbbbbbbbbbbbb\",\"cccccccccccccccccccc\",\"ddd\"]");
    add("[[],{},[1],{\"k\":[1,{\"z\":[]}]}]");
    add("{\"ErrorMessage\":\"ok\",\"ErrorState\":0,\"ResultInfo\":{\"devnum\":2,\"devlist\":[{\"id\":1,"
        "\"name\":\"x\",\"cams\":[1,2]},{\"id\":2,\"name\":\"y\",\"cams\":[]}]}}");
    // Covers the number forms: reals with and without a fraction, negative zero, a large exponent,
    // and integers at the ends of the signed and unsigned 64-bit ranges.
    add("[0.1, 1.0, -0.0, 1e300, 123456789012345678, -9223372036854775808, 18446744073709551615, 3.14159]");
    // JSON has no notation for infinity or NaN, so these values are appended as doubles instead of
    // going through parse.
    Json::Value reals(Json::arrayValue);
    reals.append(std::numeric_limits<double>::infinity());
    reals.append(-std::numeric_limits<double>::infinity());
    reals.append(std::nan(""));
    reals.append(1e21);
    values.push_back(reals);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter reference;
    for (const Json::Value& v : values) {
        EXPECT_EQ(toStyledText(v), reference.write(v));
    }
#pragma GCC diagnostic pop
}

// The expected text is spelt out here because StyledWriter serves as the reference for ASCII
// values only.
TEST(StyledJson, Utf8IsWrittenUnescaped) {
    Json::Value v(Json::objectValue);
    v["名称"] = "大门摄像机 1";
    EXPECT_EQ(toStyledText(v), "{\n   \"名称\" : \"大门摄像机 1\"\n}\n");
}

}  // namespace
