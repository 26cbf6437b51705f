/*
 * Checks the Base file helpers against the real file system: reading and writing through a File
 * object, folder operations, listings, name checks and the executable's folder. Each FileTest case
 * works inside a temporary folder that the fixture makes before it and removes after it. Within a
 * case the steps build on each other: later asserts count on the sizes and contents that earlier
 * writes left, so reordering them changes the expected numbers. The FilePaths cases create no
 * files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Base/File.h"

using namespace Ostrel::Base;

namespace {
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/norix-file-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};
}  // namespace

// One File object is opened and closed again and again, so a close has to leave it ready for the
// next open. The size of snap.jpg goes 11, then 12 after the append, then 0 once it is opened
// truncating.
TEST_F(FileTest, WriteReadSeekAndModes) {
    const std::string path = dir + "/snap.jpg";
    File f;
    EXPECT_FALSE(f.open(path.c_str(), File::ModeRead));  // missing
    ASSERT_TRUE(f.open(path.c_str(), File::ModeWrite));
    EXPECT_EQ(f.write("hello world", 11), 11);
    EXPECT_TRUE(f.flush());
    EXPECT_EQ(f.size(), 11);
    f.close();
    EXPECT_EQ(File::fileSize(path.c_str()), 11);

    // Read-write with create and no-truncate keeps the content.
    ASSERT_TRUE(f.open(path.c_str(), File::ModeReadWrite | File::ModeCreate | File::ModeNoTruncate));
    // Offset 6 is the 'w' of "hello world". Five bytes are left, so a request for 16 gives 5, and
    // the read after it gives 0 for end of file, not -1.
    ASSERT_TRUE(f.seek(6));
    char buf[16] = {};
    EXPECT_EQ(f.read(buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.read(buf, sizeof(buf)), 0);
    // The read already stands at the end; the explicit seek tests SeekEnd with offset 0, and one
    // more byte makes 11 + 1 = 12.
    ASSERT_TRUE(f.seek(0, File::SeekEnd));
    EXPECT_EQ(f.write("!", 1), 1);
    f.close();
    EXPECT_EQ(File::fileSize(path.c_str()), 12);

    // 4098 (create + read-write) on a missing file creates it.
    const std::string page = dir + "/log.page";
    ASSERT_TRUE(f.open(page.c_str(), 4098));
    EXPECT_EQ(f.write("x", 1), 1);
    f.close();
    EXPECT_TRUE(File::access(page.c_str(), File::AccessWrite));
    // ... and truncates an existing one; files are created rw-r--r-- (less the umask).
    ASSERT_TRUE(f.open(path.c_str(), 4098));
    f.close();
    EXPECT_EQ(File::fileSize(path.c_str()), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file made by another thread in between would get wider rights.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    // With a umask of 022 the expected mode stays 0644; with 077 it becomes 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    // Write mode truncates.
    ASSERT_TRUE(f.open(path.c_str(), 1));
    f.close();
    EXPECT_EQ(File::fileSize(path.c_str()), 0);
    EXPECT_EQ(f.write("x", 1), -1);  // closed
}

TEST_F(FileTest, FolderOperationsAndListing) {
    const std::string deep = dir + "/H264/1.0.2/sub";
    // Neither H264 nor 1.0.2 exists yet, so makeDirectory has to create the missing parents too.
    ASSERT_TRUE(File::makeDirectory(deep.c_str()));
    EXPECT_TRUE(File::isDirectory(deep.c_str()));
    File f;
    ASSERT_TRUE(f.open((dir + "/H264/1.0.2/1.0.2.zip").c_str(), File::ModeWrite));
    f.close();
    ASSERT_TRUE(f.open((dir + "/H264/readme.txt").c_str(), File::ModeWrite));
    f.write("abc", 3);
    f.close();

    const auto entries = FileBrowser::list((dir + "/H264").c_str());
    // Only direct children count: the zip file and sub lie one level deeper. The checks by index
    // need a fixed order from list, whatever order the file system gives.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "1.0.2");
    EXPECT_EQ(entries[0].kind, FileBrowser::KindDirectory);
    EXPECT_EQ(entries[1].name, "readme.txt");
    EXPECT_EQ(entries[1].kind, FileBrowser::KindFile);
    EXPECT_EQ(entries[1].size, 3u);

    EXPECT_TRUE(FileFind::findFile((dir + "/H264/1.0.2/1.0.2.zip").c_str()));
    EXPECT_FALSE(FileFind::findFile((dir + "/H264/1.0.2").c_str()));  // a folder
    // The pattern is matched against the entries of the folder, and the result holds bare names
    // without the folder's path.
    EXPECT_EQ(FileFind::find((dir + "/H264/1.0.2").c_str(), "*.zip"),
              std::vector<std::string>{"1.0.2.zip"});

    // Move aside and remove a non-empty folder.
    const std::string aside = dir + "/H264/1.0.2_guid_del";
    // The folder still holds the zip file and sub, so the removal that follows has to delete
    // contents before the folder itself.
    ASSERT_TRUE(File::rename((dir + "/H264/1.0.2").c_str(), aside.c_str()));
    EXPECT_TRUE(File::removeDirectory(aside.c_str()));
    EXPECT_FALSE(File::exists(aside.c_str()));
    EXPECT_TRUE(File::remove((dir + "/H264/readme.txt").c_str()));
    EXPECT_FALSE(File::remove((dir + "/H264/readme.txt").c_str()));
    EXPECT_TRUE(FileBrowser::list("/nonexistent-folder").empty());

    // removeDirectory never follows a link out of the tree.
    const std::string outside = dir + "/outside";
    ASSERT_TRUE(File::makeDirectory(outside.c_str()));
    ASSERT_TRUE(f.open((outside + "/keep").c_str(), File::ModeWrite));
    f.close();
    const std::string link = dir + "/link";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_FALSE(File::removeDirectory(link.c_str()));
    EXPECT_TRUE(File::exists((outside + "/keep").c_str()));
}

TEST(FilePaths, NamesFromPeersAreChecked) {
    // `name` is the answer expected for a single path component, `relative` the one for a path
    // that may have several. "a/b" and "dir/" differ between the two; "..." passes both because
    // only "." and ".." are special.
    struct Case {
        const char* text;
        bool name;
        bool relative;
    };
    const Case cases[] = {
        {"H264", true, true},
        {"1.0.2.zip", true, true},
        {"..", false, false},
        {".", false, false},
        {"", false, false},
        {"a/b", false, true},
        {"/etc/passwd", false, false},
        {"a/../b", false, false},
        {"../x", false, false},
        {"a\\b", false, false},
        {"dir/", false, true},
        {"...", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(File::isSafeName(c.text), c.name) << c.text;
        EXPECT_EQ(File::isSafeRelativePath(c.text), c.relative) << c.text;
    }
    // The explicit length 3 keeps the NUL and the 'b' in the string; built from the literal alone
    // it would end after "a" and test nothing.
    EXPECT_FALSE(File::isSafeName(std::string("a\0b", 3)));
    // 256 is one more than the 255 bytes Linux allows in a file name.
    EXPECT_FALSE(File::isSafeName(std::string(256, 'a')));
    EXPECT_EQ(File::joinSafe("/opt/dec", "H264"), "/opt/dec/H264");
    EXPECT_EQ(File::joinSafe("/opt/dec/", "H264"), "/opt/dec/H264");
    // A refused name gives an empty string, so a caller has to test the result before using it as
    // a path.
    EXPECT_EQ(File::joinSafe("/opt/dec", "../H264"), "");
}

TEST(FilePaths, ExecutableFolder) {
    char buf[512];
    // The result is the length without the ending NUL, and the path is that of the folder, not of
    // the program.
    const int n = File::getExcutableFileFullPath(buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(int(std::string(buf).size()), n);
    EXPECT_TRUE(File::isDirectory(buf));
    // Ties the test to its program's name: a binary not called BaseTests fails here.
    EXPECT_TRUE(File::exists((std::string(buf) + "/BaseTests").c_str()));
    // Two bytes hold one character and the NUL. A path that does not fit gives -1 and an empty
    // string, not a cut path.
    char tiny[2];
    EXPECT_EQ(File::getExcutableFileFullPath(tiny, sizeof(tiny)), -1);
    EXPECT_EQ(tiny[0], 0);
}
