// The world file: a DVS's talkback formats, as its basic information lists them.

#include <gtest/gtest.h>

#include <string>

#include "testbed/World.h"

namespace {

// dvsFields is spliced in right after the organization value, still inside the DVS object, so it
// must be empty or start with a comma.
std::string worldWith(const std::string& dvsFields) {
    return R"({"organizations": [{"id": "hq", "name": "HQ"}],
               "dvss": [{"id": 7, "name": "D", "organization": "hq")" +
           dvsFields + "}]}";
}

TEST(WorldTalkbackFormats, ParsedInOrderWithADefaultAndBadListsRefused) {
    testbed::World w;
    std::string error;
    // With the key absent, parsing supplies one default format, unlike the explicit empty list
    // further down, which stays empty.
    ASSERT_TRUE(testbed::World::parse(worldWith(""), w, &error)) << error;
    ASSERT_EQ(1u, w.dvss[0].talkbackFormats.size());
    EXPECT_EQ(1u, w.dvss[0].talkbackFormats[0].type);
    EXPECT_EQ(64000u, w.dvss[0].talkbackFormats[0].bits);

    // Each inner array reads type, channels, rate, bits. Since w is reused, the count of two also
    // shows that the earlier default is not left in front.
    ASSERT_TRUE(testbed::World::parse(worldWith(R"(, "talkbackFormats": [[3, 2, 16000, 16], [2, 1, 8000, 8]])"), w, &error))
        << error;
    ASSERT_EQ(2u, w.dvss[0].talkbackFormats.size());
    const auto& f = w.dvss[0].talkbackFormats;
    EXPECT_EQ(3u, f[0].type);
    EXPECT_EQ(2u, f[0].channels);
    EXPECT_EQ(16000u, f[0].rate);
    EXPECT_EQ(16u, f[0].bits);
    EXPECT_EQ(2u, f[1].type);
    EXPECT_EQ(8u, f[1].bits);

    ASSERT_TRUE(testbed::World::parse(worldWith(R"(, "talkbackFormats": [])"), w, &error)) << error;
    EXPECT_TRUE(w.dvss[0].talkbackFormats.empty()) << "a DVS without talkback";

    // In order: not a list, three numbers instead of four, a negative rate, a quoted number, and
    // nine well-formed entries, refused for their count alone.
    const char* bad[] = {R"(, "talkbackFormats": 5)", R"(, "talkbackFormats": [[1, 1, 8000]])",
                         R"(, "talkbackFormats": [[1, 1, -8000, 16]])", R"(, "talkbackFormats": [[1, 1, 8000, "16"]])",
                         R"(, "talkbackFormats": [[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1]])"};
    for (const char* b : bad) {
        // Cleared so a message from the previous case cannot satisfy the search below.
        error.clear();
        EXPECT_FALSE(testbed::World::parse(worldWith(b), w, &error)) << b;
        EXPECT_NE(std::string::npos, error.find("talkback")) << error;
    }
}

}  // namespace
