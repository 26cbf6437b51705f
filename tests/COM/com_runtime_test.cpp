// GUIDs, BSTRs and VARIANT coercion.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "COM/BSTR.h"
#include "COM/Types.h"
#include "COM/Variant.h"

using namespace Ostrel::COM;

namespace {

TEST(Guid, TextRoundTripAndRejects) {
    GUID g;
    // Digits are read in either case, while guidToString writes capitals within braces. The form
    // without braces is accepted too.
    ASSERT_TRUE(guidFromString("{b196b284-BAB4-101A-B69C-00AA00341D07}", g));
    EXPECT_EQ(g, IID_IConnectionPointContainer);
    EXPECT_EQ(guidToString(g), "{B196B284-BAB4-101A-B69C-00AA00341D07}");
    ASSERT_TRUE(guidFromString("00020400-0000-0000-C000-000000000046", g));
    EXPECT_EQ(g, IID_IDispatch);
    GUID untouched = IID_IUnknown;
    // Besides the empty forms, these are one digit short, hold a non-hex digit, have a wrong
    // separator, or carry only one of the two braces. A refusal must leave the output argument as
    // it was.
    for (const char* bad : {"", "{}", "{B196B284-BAB4-101A-B69C-00AA00341D0}", "{B196B284-BAB4-101A-B69C-00AA00341D0G}",
                            "{B196B284+BAB4-101A-B69C-00AA00341D07}", "{B196B284-BAB4-101A-B69C-00AA00341D07",
                            "B196B284-BAB4-101A-B69C-00AA00341D07}"}) {
        EXPECT_FALSE(guidFromString(bad, untouched)) << bad;
        EXPECT_EQ(untouched, IID_IUnknown);
    }
}

TEST(Bstr, LengthPrefixTerminatorAndEmbeddedZeros) {
    const OLECHAR text[] = {u'a', 0, u'b'};
    BSTR b = SysAllocStringLen(text, 3);
    // The length is passed explicitly, so the zero in the middle counts as text. Three characters
    // of two bytes each give a byte length of 6.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    // The four bytes just before the pointer hold the length in bytes, not in characters.
    EXPECT_EQ(reinterpret_cast<uint32_t*>(b)[-1], 6u);
    // The terminator lies beyond the counted length: index 3 of a string of length 3.
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(b[2], u'b');
    SysFreeString(b);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFF), nullptr);  // too large: refused, no crash
    SysFreeString(nullptr);
}

TEST(Bstr, Utf8Conversions) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
        std::string back;  // what UTF-8 comes back
    } cases[] = {
        {"", u"", ""},
        {"abc", u"abc", "abc"},
        {"用户掉线", u"用户掉线", "用户掉线"},
        {"\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"a\xE4\xB8", u"a\uFFFD", "a\xEF\xBF\xBD"},            // cut sequence
        {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"\xED\xA0\x80", u"\uFFFD", "\xEF\xBF\xBD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD", "\xEF\xBF\xBD"},        // above U+10FFFF
        {"\x80x", u"\uFFFDx", "\xEF\xBF\xBDx"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    // The length is counted in UTF-16 units, so U+1F600 has length 2. For malformed input the text
    // that comes back differs from what went in, because each U+FFFD is written out as EF BF BD.
    // The case with an embedded zero needs explicit lengths, or its literals would end after the
    // a.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
        Bstr b(c.utf8);
        EXPECT_EQ(b.length(), c.utf16.size());
        EXPECT_EQ(b.utf8(), c.back);
    }
    // A high surrogate with no low one after it becomes U+FFFD, and the y that follows must not be
    // swallowed as its partner.
    const OLECHAR lone[] = {u'x', 0xD800, u'y'};
    EXPECT_EQ(utf16ToUtf8(lone, 3), "x\xEF\xBF\xBDy");
}

struct Expect {
    HRESULT code;
    Variant value;  // compared when code succeeds
};

// Converts into a fresh variant and compares the result with the expected one. On failure the
// destination must be empty and the expected value is ignored. Codes are compared by name so that
// a failure message is readable.
void expectChange(const Variant& source, VARTYPE vt, const Expect& expected, uint16_t flags = 0) {
    Variant out;
    HRESULT code = VariantChangeType(&out, &source, flags, vt);
    EXPECT_EQ(hresultName(code), hresultName(expected.code));
    if (FAILED(code)) {
        EXPECT_EQ(out.vt, VT_EMPTY);
        return;
    }
    // Must stop the function on a mismatch: the switch picks the union member by this tag, and
    // reading another member of expected.value would be meaningless.
    ASSERT_EQ(out.vt, expected.value.vt);
    switch (out.vt) {
    case VT_I4: EXPECT_EQ(out.lVal, expected.value.lVal); break;
    case VT_I8: EXPECT_EQ(out.llVal, expected.value.llVal); break;
    case VT_R8: EXPECT_DOUBLE_EQ(out.dblVal, expected.value.dblVal); break;
    case VT_BOOL: EXPECT_EQ(out.boolVal, expected.value.boolVal); break;
    case VT_BSTR: EXPECT_EQ(bstrToUtf8(out.bstrVal), bstrToUtf8(expected.value.bstrVal)); break;
    default: break;
    }
}

TEST(Variant, CoercionToLong) {
    // Reals are rounded before the range check, so 2147483647.4 fits while 2147483647.5 rounds up
    // to 2147483648 and overflows. Text that is no number is a type mismatch, but a number too
    // large for the type is an overflow, even 1e999, which is beyond a double. An empty variant
    // counts as 0, whereas null and empty text are refused.
    struct Case {
        Variant source;
        HRESULT code;
        int32_t value;
    } cases[] = {
        {Variant(int32_t(7)), S_OK, 7},
        {Variant(int64_t(2147483647)), S_OK, 2147483647},
        {Variant(int64_t(2147483648LL)), DISP_E_OVERFLOW, 0},
        {Variant(int64_t(-2147483648LL)), S_OK, INT32_MIN},
        {Variant(2.5), S_OK, 2},     // half to even
        {Variant(3.5), S_OK, 4},
        {Variant(-2.5), S_OK, -2},
        {Variant(2147483647.4), S_OK, 2147483647},
        {Variant(2147483647.5), DISP_E_OVERFLOW, 0},
        {Variant(std::nan("")), DISP_E_OVERFLOW, 0},
        {Variant(true), S_OK, -1},
        {Variant(false), S_OK, 0},
        {Variant("42"), S_OK, 42},
        {Variant("  -17\t"), S_OK, -17},
        {Variant("+8"), S_OK, 8},
        {Variant("1.5"), S_OK, 2},
        {Variant("1e3"), S_OK, 1000},
        {Variant("99999999999"), DISP_E_OVERFLOW, 0},
        {Variant("99999999999999999999999"), DISP_E_OVERFLOW, 0},
        {Variant("abc"), DISP_E_TYPEMISMATCH, 0},
        {Variant("12abc"), DISP_E_TYPEMISMATCH, 0},
        {Variant(""), DISP_E_TYPEMISMATCH, 0},
        {Variant("0x10"), DISP_E_TYPEMISMATCH, 0},
        {Variant("inf"), DISP_E_TYPEMISMATCH, 0},
        {Variant("1e999"), DISP_E_OVERFLOW, 0},
        {Variant(), S_OK, 0},
        {Variant::null(), DISP_E_TYPEMISMATCH, 0},
    };
    for (const Case& c : cases) {
        // Only text cases can show their value in the trace; for the others the null string gives
        // no text and the type number has to identify the case.
        SCOPED_TRACE(bstrToUtf8(c.source.vt == VT_BSTR ? c.source.bstrVal : nullptr) + " vt " +
                     std::to_string(c.source.vt));
        expectChange(c.source, VT_I4, {c.code, Variant(c.value)});
    }
}

TEST(Variant, CoercionToHyperRealBoolText) {
    // A double cannot hold this value exactly and would round it to 9223372036854775808, which
    // overflows. Whole-number text therefore has to be converted without passing through a double.
    expectChange(Variant("9223372036854775807"), VT_I8, {S_OK, Variant(int64_t(INT64_MAX))});
    expectChange(Variant("9223372036854775808"), VT_I8, {DISP_E_OVERFLOW, Variant()});
    expectChange(Variant(9223372036854775808.0), VT_I8, {DISP_E_OVERFLOW, Variant()});
    // The range is not symmetric: minus two to the 63rd fits exactly, while the positive value
    // above is one too large.
    expectChange(Variant(-9223372036854775808.0), VT_I8, {S_OK, Variant(int64_t(INT64_MIN))});

    expectChange(Variant("2.25"), VT_R8, {S_OK, Variant(2.25)});
    expectChange(Variant(int32_t(-3)), VT_R8, {S_OK, Variant(-3.0)});
    expectChange(Variant("x"), VT_R8, {DISP_E_TYPEMISMATCH, Variant()});
    expectChange(Variant(true), VT_R8, {S_OK, Variant(-1.0)});

    expectChange(Variant("TRUE"), VT_BOOL, {S_OK, Variant(true)});
    expectChange(Variant("false"), VT_BOOL, {S_OK, Variant(false)});
    expectChange(Variant("0"), VT_BOOL, {S_OK, Variant(false)});
    // Any nonzero real is true. Rounding to an integer first would turn 0.5 into 0 and give false.
    expectChange(Variant(0.5), VT_BOOL, {S_OK, Variant(true)});
    expectChange(Variant("yes"), VT_BOOL, {DISP_E_TYPEMISMATCH, Variant()});

    expectChange(Variant(int32_t(-12)), VT_BSTR, {S_OK, Variant("-12")});
    expectChange(Variant(int64_t(INT64_MIN)), VT_BSTR, {S_OK, Variant("-9223372036854775808")});
    expectChange(Variant(1.5), VT_BSTR, {S_OK, Variant("1.5")});
    // The text is the short form and not the digits the double really stores, which start
    // 0.1000000000000000055.
    expectChange(Variant(0.1), VT_BSTR, {S_OK, Variant("0.1")});
    expectChange(Variant(1e20), VT_BSTR, {S_OK, Variant("1E+20")});
    expectChange(Variant(true), VT_BSTR, {S_OK, Variant("-1")});
    // The flag changes only the spelling: without it true becomes "-1", the number it is stored
    // as.
    expectChange(Variant(true), VT_BSTR, {S_OK, Variant("True")}, VARIANT_ALPHABOOL);
    expectChange(Variant(), VT_BSTR, {S_OK, Variant("")});
    expectChange(Variant::null(), VT_BSTR, {DISP_E_TYPEMISMATCH, Variant()});

    expectChange(Variant(int32_t(1)), VT_DISPATCH, {DISP_E_TYPEMISMATCH, Variant()});
    expectChange(Variant(int32_t(1)), VT_EMPTY, {DISP_E_TYPEMISMATCH, Variant()});
    // A type number that does not exist gets its own code, unlike the known types above that
    // merely cannot be reached from a long.
    expectChange(Variant(int32_t(1)), 77, {DISP_E_BADVARTYPE, Variant()});
}

TEST(Variant, InPlaceChangeAndCopyOwnership) {
    Variant v("123");
    // Source and destination are the same variant, so the text has to be read before the
    // destination is cleared.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 123);
    Variant text("文本");
    Variant copy(text);
    // A copy owns its own string. If both held one pointer, the two destructors would free it
    // twice.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(bstrToUtf8(copy.bstrVal), "文本");
    // Even with no change of type, in-place conversion must keep the text: clearing the
    // destination first would destroy the source.
    ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_BSTR), S_OK);
    EXPECT_EQ(bstrToUtf8(text.bstrVal), "文本");
    Variant bad("abc");
    EXPECT_EQ(VariantChangeType(&bad, &bad, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(bad.vt, VT_EMPTY);  // cleared, its text freed (ASan checks the leak)
}

}  // namespace
