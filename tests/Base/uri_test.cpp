/*
 * Checks that a URI is built, written and parsed back without loss, and that bad text is refused.
 * Values go in through addIdentifier (the path) and addParameter (after the '?'), toString writes
 * them out with escapes, and parse reads them into another object. Values are read back through
 * URI::Value, whose number reads accept only a whole, in-range decimal. The escaping itself is
 * tested on its own at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "Base/URI.h"

using namespace Ostrel::Base;

TEST(URI, BuildAndParseRoundTrip) {
    URI u("VDR", 12);
    EXPECT_TRUE(u.addIdentifier("dvsid", 1001u));
    EXPECT_TRUE(u.addIdentifier("Storages", "ALL"));
    EXPECT_TRUE(u.addIdentifier("Cameras", 2));
    EXPECT_TRUE(u.addParameter("starttime", "2016-06-15 08:00:00"));
    EXPECT_TRUE(u.addParameter("Label", "3|17"));
    // Holds the characters that separate the parts of a URI; unescaped, they would split this
    // value when it is parsed.
    EXPECT_TRUE(u.addParameter("extParam", "名称/a&b=c?d%"));
    const std::string text = u.toString();
    EXPECT_EQ(text.substr(0, text.find('?')), "VDR://12/dvsid=1001/Storages=ALL/Cameras=2");

    // Starts with other host values than the text has, so the 12 read below can only come from
    // parse.
    URI v("VDR", "local", 0);
    ASSERT_TRUE(v.parse(text)) << text;
    EXPECT_EQ(v.getScheme(), "VDR");
    EXPECT_EQ(v.getCenterId(), 12u);
    EXPECT_EQ(v.getHost().readUint32(), 12u);
    EXPECT_EQ(v.getIdentifier("dvsid").readUint32(), 1001u);
    EXPECT_EQ(v.getIdentifier("Cameras").readInt(), 2);
    EXPECT_EQ(v.getIdentifier("Storages").readString(), "ALL");
    EXPECT_EQ(v.getParameter("starttime").readString(), "2016-06-15 08:00:00");
    EXPECT_EQ(v.getParameter("Label").readString(), "3|17");
    EXPECT_EQ(v.getParameter("extParam").readString(), "名称/a&b=c?d%");
    // Writing the parsed object gives the same text again, so order and escapes survive a round
    // trip.
    EXPECT_EQ(v.toString(), text);
    // Order is kept.
    ASSERT_EQ(v.identifiers().size(), 3u);
    EXPECT_EQ(v.identifiers()[0].first, "dvsid");
    EXPECT_EQ(v.identifiers()[2].first, "Cameras");
}

TEST(URI, LocalHostAndCentreId) {
    URI u("VDR", "local", 0);
    ASSERT_TRUE(u.parse("VDR://local/dvsid=5/Cameras=1"));
    EXPECT_EQ(u.getCenterId(), 0u);
    EXPECT_EQ(u.getHost().readString(), "local");
    EXPECT_EQ(u.getHost().readUint32(), 0u);  // "local" reads as 0
    // Replaces the host text as well: "local" becomes "7".
    u.setCenterId(7);
    EXPECT_EQ(u.getHost().readString(), "7");
    EXPECT_TRUE(u.addIdentifier("csid", u.getCenterId()));
    EXPECT_EQ(u.toString(), "VDR://7/dvsid=5/Cameras=1/csid=7");
    // An identifier added again replaces its value in place.
    EXPECT_TRUE(u.addIdentifier("dvsid", 6));
    EXPECT_EQ(u.toString(), "VDR://7/dvsid=6/Cameras=1/csid=7");
}

TEST(URI, TextWithoutSchemeKeepsDefaults) {
    URI u("VDR", "local", 0);
    ASSERT_TRUE(u.parse("dvsid=3/Cameras=4?starttime=x"));
    EXPECT_EQ(u.getScheme(), "VDR");
    EXPECT_EQ(u.getHost().readString(), "local");
    EXPECT_TRUE(u.hasIdentifier("dvsid"));
    EXPECT_TRUE(u.hasParameter("starttime"));
    EXPECT_FALSE(u.hasParameter("stoptime"));
    // A name that is not there gives a value that does not exist, not an error; its reads fall
    // back to 0 and the empty text.
    URI::Value missing = u.getParameter("stoptime");
    EXPECT_FALSE(missing.exists());
    EXPECT_EQ(missing.readUint32(), 0u);
    EXPECT_EQ(missing.readString(), "");
}

TEST(URI, BadInputIsRefusedAndLeavesTheUriUnchanged) {
    const char* bad[] = {
        "VDR://host/dvsid",            // identifier without '='
        "VDR://host/=5",               // empty name
        "VDR://host/dv sid=5",         // space
        "VDR://host/dvsid=5?x=%4",     // short escape
        "VDR://host/dvsid=5?x=%zz",    // bad escape
        "VDR://ho/st?/a=1#frag",       // fragment
        "1VDR://host/a=1",             // bad scheme
        "://host/a=1",                 // empty scheme
        "VDR://ho$t/a=1",              // bad host
        "VDR://host/a=1?b",            // parameter without '='
        "VDR://host/a\x01=1",          // control byte
        "VDR://host/a/../b=1",         // path part without '='
    };
    for (const char* text : bad) {
        URI u("VDR", 9);
        u.addIdentifier("keep", 1);
        EXPECT_FALSE(u.parse(text)) << text;
        EXPECT_EQ(u.toString(), "VDR://9/keep=1") << text;
    }
    URI u;
    EXPECT_FALSE(u.parse(std::string(70000, 'a')));
    EXPECT_FALSE(u.addIdentifier("", 1));
    // Names are refused where values would be escaped: the same '/' is accepted in a value.
    EXPECT_FALSE(u.addParameter("a/b", 1));
}

TEST(URI, NumberReadsAreStrict) {
    struct Case {
        const char* text;
        bool intOk;
        int intValue;
        bool uintOk;
        uint32_t uintValue;
    };
    // The rows sit on both sides of each limit: 2147483648 is one too many for int but fits
    // uint32_t, and 4294967296 fits neither. The smallest int is written as a subtraction because
    // 2147483648 is not an int literal.
    const Case cases[] = {
        {"0", true, 0, true, 0},
        {"42", true, 42, true, 42},
        {"-7", true, -7, false, 0},
        {"2147483647", true, 2147483647, true, 2147483647u},
        {"-2147483648", true, -2147483647 - 1, false, 0},
        {"2147483648", false, 0, true, 2147483648u},
        {"4294967295", false, 0, true, 4294967295u},
        {"4294967296", false, 0, false, 0},
        {"12abc", false, 0, false, 0},
        {"", false, 0, false, 0},
        {" 5", false, 0, false, 0},
        {"local", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        URI::Value v(c.text);
        // No row expects 99, so a read that reported success without storing a number would show.
        int i = 99;
        uint32_t u = 99;
        EXPECT_EQ(v.readInt(i), c.intOk) << c.text;
        EXPECT_EQ(v.readUint32(u), c.uintOk) << c.text;
        if (c.intOk) {
            EXPECT_EQ(i, c.intValue) << c.text;
        }
        if (c.uintOk) {
            EXPECT_EQ(u, c.uintValue) << c.text;
        }
        // The forms without an argument give 0 for refused text, so "local" and "0" look alike;
        // only the bool forms tell them apart.
        EXPECT_EQ(v.readInt(), c.intOk ? c.intValue : 0) << c.text;
        EXPECT_EQ(v.readUint32(), c.uintOk ? c.uintValue : 0u) << c.text;
    }
}

TEST(URLEncoding, EncodeDecode) {
    EXPECT_EQ(URLEncoding::encode("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(URLEncoding::encode("a b/c?d&e=f%"), "a%20b%2Fc%3Fd%26e%3Df%25");
    // Escapes work on bytes: this character is three bytes in UTF-8 and gives three escapes.
    EXPECT_EQ(URLEncoding::encode("中"), "%E4%B8%AD");
    std::string out;
    // Hex digits may be in either case, and '+' stays a plus instead of turning into a space as in
    // form data.
    ASSERT_TRUE(URLEncoding::decode("%E4%b8%AD+x", out));
    EXPECT_EQ(out, "中+x");
    EXPECT_FALSE(URLEncoding::decode("%", out));
    EXPECT_FALSE(URLEncoding::decode("%A", out));
    EXPECT_FALSE(URLEncoding::decode("%G0", out));
    std::string all;
    // Covers every byte value, including the null byte and bytes that are not valid UTF-8.
    for (int c = 0; c < 256; ++c) all += char(c);
    ASSERT_TRUE(URLEncoding::decode(URLEncoding::encode(all), out));
    EXPECT_EQ(out, all);
}
