/*
 * Checks ZipInstall by building small archives with ziptest, unpacking them and inspecting both
 * the result and the disk. The fixture tests share one temporary root per test: the archive sits
 * in it and the target folder one level below, so a write that climbs out of the target lands
 * where a test can see it. Refusals are judged by the failed result and by what is left on disk.
 * The last test needs no fixture and covers the name and digest helpers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "MediaDock/ZipInstall.h"
#include "ZipMaker.h"

using Ostrel::MediaDock::ZipInstall;
namespace fs = std::filesystem;

namespace {

class ZipInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zipinstall-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template must be a writable array
        // rather than a pointer to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dest = root + "/dest";
        fs::create_directories(dest);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root, ec);
    }
    ZipInstall::Result unpack(const std::vector<ziptest::Entry>& entries,
                              const ZipInstall::Limits& limits = ZipInstall::Limits()) {
        const std::string archive = root + "/a.zip";
        // EXPECT, not ASSERT: the fatal form returns without a value, which does not compile in a
        // function returning a Result.
        EXPECT_TRUE(ziptest::writeZip(archive, entries));
        return ZipInstall::unpack(archive, dest, limits, {"deocder.zip.tmp"});
    }
    size_t filesUnder(const std::string& d) {
        size_t n = 0;
        // Folders are not counted, so a refused archive may leave empty ones. The iterator throws
        // if the folder is missing, so tests that remove dest create it again.
        for (auto& e : fs::recursive_directory_iterator(d)) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    std::string root, dest;
};

}  // namespace

TEST_F(ZipInstallTest, UnpacksFilesAndSubFolders) {
    std::string big(200000, 'q');
    auto r = unpack({{"libdec.so", "ELF..."}, {"plugins/", ""}, {"plugins/h265/codec.cfg", "a=1\n"},
                     {"data/big.bin", big}, {"empty.txt", ""}});
    ASSERT_TRUE(r.ok) << r.text;
    // Five entries but four files: "plugins/" is a folder and is not counted, while the empty file
    // is.
    EXPECT_EQ(r.files, 4u);
    EXPECT_EQ(ziptest::readFile(dest + "/libdec.so"), "ELF...");
    // No entry names plugins/h265 itself, so unpack has to create missing parent folders.
    EXPECT_EQ(ziptest::readFile(dest + "/plugins/h265/codec.cfg"), "a=1\n");
    EXPECT_EQ(ziptest::readFile(dest + "/data/big.bin"), big);
    EXPECT_TRUE(fs::exists(dest + "/empty.txt"));
}

TEST_F(ZipInstallTest, AnyUnsafeEntryFailsTheWholeArchiveBeforeWriting) {
    struct Case {
        const char* what;
        ziptest::Entry bad;
    } cases[] = {
        {"parent", {"../escape.txt", "x"}},
        {"nested parent", {"a/../../escape.txt", "x"}},
        {"absolute", {"/tmp/escape.txt", "x"}},
        {"backslash", {"a\\..\\escape.txt", "x"}},
        {"empty part", {"a//b.txt", "x"}},
        {"dot part", {"./b.txt", "x"}},
        {"symlink", {"link", "/etc/passwd", true}},
        {"reserved", {"deocder.zip.tmp", "x"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest);
        fs::create_directories(dest);
        // The bad entry stands between two good ones; finding no good.txt afterwards shows that
        // names are checked before the first write.
        auto r = unpack({{"good.txt", "fine"}, c.bad, {"later.txt", "x"}});
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_FALSE(r.text.empty()) << c.what;
        EXPECT_EQ(filesUnder(dest), 0u) << c.what;
        // From dest, both "../escape.txt" and "a/../../escape.txt" resolve to this path.
        EXPECT_FALSE(fs::exists(root + "/escape.txt")) << c.what;
    }
}

TEST_F(ZipInstallTest, CapsOnEntriesAndBytes) {
    ZipInstall::Limits few;
    few.maxEntries = 2;
    auto r = unpack({{"a", "1"}, {"b", "2"}, {"c", "3"}}, few);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(filesUnder(dest), 0u);

    ZipInstall::Limits small;
    small.maxTotalBytes = 1000;
    // Each entry fits under 1000 bytes alone; only the sum, 1200, exceeds the cap.
    r = unpack({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}, small);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(filesUnder(dest), 0u);
}

// A small archive that unpacks to a great deal is refused by the ratio cap, well below the
// absolute one; small archives of very regular files stay installable through the floor.
TEST_F(ZipInstallTest, RatioToTheArchiveCapsTheBytes) {
    const std::string zeros(24 * 1024 * 1024, '\0');
    auto r = unpack({{"bomb.bin", zeros}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(filesUnder(dest), 0u);
    // Proves the fixture compresses more than 100 to 1: 25165824 bytes must come from an archive
    // under 251659 bytes.
    EXPECT_LT(fs::file_size(root + "/a.zip") * 100, zeros.size());

    ZipInstall::Limits noRatio;
    // Zero switches the ratio check off. The same data then unpacks, so the refusal above came
    // from the ratio and not from the absolute cap.
    noRatio.maxRatio = 0;
    r = unpack({{"bomb.bin", zeros}}, noRatio);
    EXPECT_TRUE(r.ok) << r.text;
    fs::remove_all(dest);
    fs::create_directories(dest);

    r = unpack({{"table.bin", std::string(512 * 1024, 'x')}});
    EXPECT_TRUE(r.ok) << r.text;
}

TEST_F(ZipInstallTest, DamagedOrMissingArchivesFail) {
    const std::string archive = root + "/a.zip";
    ASSERT_TRUE(ziptest::writeZip(archive, {{"file.bin", std::string(50000, 'z')}}));
    std::string bytes = ziptest::readFile(archive);

    // Truncated: the central directory is gone.
    std::ofstream(root + "/cut.zip", std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size() / 2));
    EXPECT_FALSE(ZipInstall::unpack(root + "/cut.zip", dest, ZipInstall::Limits()).ok);
    // Not a zip at all.
    std::ofstream(root + "/text.zip") << "hello";
    EXPECT_FALSE(ZipInstall::unpack(root + "/text.zip", dest, ZipInstall::Limits()).ok);
    EXPECT_FALSE(ZipInstall::unpack(root + "/none.zip", dest, ZipInstall::Limits()).ok);
    // A flipped byte inside the compressed data: CRC or inflate error.
    std::string bad = bytes;
    // A local header is 30 bytes plus the 8 of "file.bin", so without an extra field the data
    // starts at offset 38.
    bad[60] = static_cast<char>(bad[60] ^ 0x55);
    std::ofstream(root + "/flip.zip", std::ios::binary).write(bad.data(), static_cast<long>(bad.size()));
    EXPECT_FALSE(ZipInstall::unpack(root + "/flip.zip", dest, ZipInstall::Limits()).ok);
    // The target folder must exist.
    EXPECT_FALSE(ZipInstall::unpack(archive, root + "/nowhere", ZipInstall::Limits()).ok);
}

TEST_F(ZipInstallTest, DoesNotFollowASymlinkAlreadyInTheTarget) {
    fs::create_directories(root + "/outside");
    fs::create_directory_symlink(root + "/outside", dest + "/sub");
    // The entry name is harmless in itself; only a look at what already exists on disk can refuse
    // it.
    auto r = unpack({{"sub/file.txt", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(fs::exists(root + "/outside/file.txt"));
}

TEST(ZipInstallNames, SafeNamesAndDigests) {
    for (const char* ok : {"h264", "ffmpeg-4.4_x86+64", "1.0.3", "V2"}) EXPECT_TRUE(ZipInstall::isSafeName(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b", "x\n", "名字"}) {
        EXPECT_FALSE(ZipInstall::isSafeName(bad)) << bad;
    }
    // Letter case and surrounding white space do not matter.
    EXPECT_TRUE(ZipInstall::sameDigest("A9993E364706816ABA3E25717850C26C9CD0D89D",
                                       " a9993e364706816aba3e25717850c26c9cd0d89d\n"));
    EXPECT_FALSE(ZipInstall::sameDigest("a9993e364706816aba3e25717850c26c9cd0d89d",
                                        "a9f2e74a245d0fc0f6f19df24dc2f98a60a6d226"));
    // Equal text is not enough: empty or non-hex strings never match, even against themselves.
    EXPECT_FALSE(ZipInstall::sameDigest("", ""));
    EXPECT_FALSE(ZipInstall::sameDigest("zz", "zz"));

    char tmpl[] = "/tmp/sha-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    EXPECT_EQ(ZipInstall::sha1Hex(tmpl), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ::unlink(tmpl);
    // An unreadable file yields an empty string, which sameDigest refuses, so a failed read cannot
    // pass as a match.
    EXPECT_EQ(ZipInstall::sha1Hex("/nonexistent/file"), "");
}
