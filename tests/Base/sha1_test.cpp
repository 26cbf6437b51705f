/*
 * Checks SHA-1 digests against known values, for memory fed whole or in pieces and for a file on
 * disk. Data enters through update or hashFile, Final closes the digest, and only then does report
 * give text; reset is needed before the object takes data again.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "Base/Sha1.h"

using namespace Ostrel::Base;

TEST(Sha1, StandardVectors) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // The 56-byte input leaves no room in its 64-byte block for the padding byte and 8-byte
    // length, so padding runs into a second block.
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sha1::hexOf(c.input.data(), c.input.size()), c.hex);

    // One million 'a', fed in uneven pieces.
    Sha1 sha;
    // 997 is no multiple of the 64-byte block, so pieces straddle blocks; 1003 full pieces leave a
    // last one of 9 bytes.
    const std::string chunk(997, 'a');
    size_t left = 1000000;
    while (left) {
        const size_t n = left < chunk.size() ? left : chunk.size();
        ASSERT_TRUE(sha.update(chunk.data(), n));
        left -= n;
    }
    ASSERT_TRUE(sha.Final());
    EXPECT_EQ(sha.report(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, FileDigestAndReportForms) {
    char path[] = "/tmp/norix-sha1-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content;
    for (int i = 0; i < 200000; ++i) content += char('a' + i % 26);
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    ::close(fd);

    Sha1 sha;
    EXPECT_EQ(sha.report(), "");  // nothing before Final
    ASSERT_TRUE(sha.hashFile(path));
    ASSERT_TRUE(sha.Final());
    const std::string hex = sha.report(Sha1::ReportHexShort);
    EXPECT_EQ(hex, Sha1::hexOf(content.data(), content.size()));
    EXPECT_EQ(hex, Sha1::hexOfFile(path));
    EXPECT_EQ(hex.size(), 40u);
    for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    // 20 bytes give 40 digits plus 19 separators between them.
    EXPECT_EQ(sha.report(Sha1::ReportHex).size(), 59u);
    EXPECT_EQ(sha.report(Sha1::ReportHex).substr(0, 5), hex.substr(0, 2) + " " + hex.substr(2, 2));

    char small[40];
    EXPECT_FALSE(sha.report(small, sizeof(small)));  // 40 + terminator does not fit
    // The buffer starts uninitialised, so the zero must come from the refused call.
    EXPECT_EQ(small[0], 0);
    char fits[41];
    EXPECT_TRUE(sha.report(fits, sizeof(fits)));
    EXPECT_EQ(std::string(fits), hex);

    EXPECT_FALSE(sha.update("x", 1));  // finalised: reset first
    sha.reset();
    EXPECT_TRUE(sha.update("abc", 3));
    EXPECT_TRUE(sha.Final());
    // Matches "abc" alone: nothing of the file or the refused "x" remains.
    EXPECT_EQ(sha.report(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ::unlink(path);

    Sha1 missing;
    EXPECT_FALSE(missing.hashFile("/nonexistent/file.zip"));
    EXPECT_EQ(Sha1::hexOfFile("/nonexistent/file.zip"), "");
}
