// The log file of a library inside someone else's program: where it goes, its bound and its
// one rotation, errors on standard error, nothing on standard output.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Base/Log.h"
#include "Base/LogSystem.h"

using namespace Ostrel::Base;
namespace fs = std::filesystem;

namespace {

// Reads the bytes unchanged, so a stray '\r' would be seen. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary folder; the log variables are set for the test and put back afterwards.
class LogSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/norix-logsys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The values are copied into strings because a later setenv may invalidate what getenv
        // returned.
        for (const char* name : {"NORIX_LOG_DIR", "XDG_STATE_HOME", "HOME"}) {
            const char* v = std::getenv(name);
            saved_.push_back({name, v ? v : "", v != nullptr});
        }
    }
    void TearDown() override {
        // Logging stops before the folder is removed. Tests that stopped it themselves come here
        // too, so a second uninit has to do no harm.
        LogSystem::uninit();
        // The bound is static state; without this a small one set by a test would carry over into
        // the next.
        LogSystem::setMaxBytesForTests(0);
        for (const Saved& s : saved_) {
            if (s.had)
                ::setenv(s.name, s.value.c_str(), 1);
            else
                ::unsetenv(s.name);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // `had` tells a variable that was unset from one that was set but empty, so that each is put
    // back as it was. `name` points to a literal from SetUp, which outlives the fixture.
    struct Saved {
        const char* name;
        std::string value;
        bool had;
    };
    std::vector<Saved> saved_;
    std::string dir_;
};

TEST_F(LogSystemTest, TheFolderFollowsTheVariablesInTheirOrder) {
    // A null pointer means the variable is unset, "" that it is set but empty. The program's own
    // folder is taken as it is, while the other two get a "norix" folder below them.
    struct Case {
        const char* name;
        const char* own;
        const char* xdg;
        const char* home;
        std::string want;
    } cases[] = {
        {"own folder first", "/x/own", "/x/state", "/x/home", "/x/own"},
        {"the state folder next", nullptr, "/x/state", "/x/home", "/x/state/norix"},
        {"a relative state folder is ignored", nullptr, "rel/state", "/x/home", "/x/home/.local/state/norix"},
        {"else under the home folder", nullptr, nullptr, "/x/home", "/x/home/.local/state/norix"},
        {"empty values count as unset", "", "", "/x/home", "/x/home/.local/state/norix"},
        {"nothing to go by", nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handles both kinds of row in the table, and also removes what the previous row set, so
        // no row depends on the one before.
        auto put = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
        put("NORIX_LOG_DIR", c.own);
        put("XDG_STATE_HOME", c.xdg);
        put("HOME", c.home);
        // No init is needed first. The environment changes from row to row, so folder() has to
        // read it again at each call.
        EXPECT_EQ(c.want, LogSystem::folder());
    }
}

TEST_F(LogSystemTest, EveryMessageGoesToTheFileAndErrorsAlsoToStandardError) {
    ::setenv("NORIX_LOG_DIR", (dir_ + "/a/b").c_str(), 1);  // made when missing
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures began before this call, so anything init itself prints is checked too.
    ASSERT_EQ(0, LogSystem::init("UNIT", "", 6));
    logdebug("debug %d\r\n", 1);
    loginfo("two\nlines");
    logerror("broken %s\r\n", "pipe");
    LogSystem::uninit();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string path = dir_ + "/a/b/UNIT.log";
    const std::string log = readFile(path);
    // The three messages end differently, yet each has to end in one '\n' in the file: "\r\n" is
    // reduced to it, a missing line end is added, and the line break inside "two\nlines" stays.
    EXPECT_NE(log.find("|debug|UNIT debug 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("|info|UNIT two\nlines\n"), std::string::npos) << log;
    EXPECT_NE(log.find("|error|UNIT broken pipe\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ("", out);
    EXPECT_NE(err.find("|error|UNIT broken pipe\n"), std::string::npos) << err;
    // Debug text must stay off standard error, which is for errors only.
    EXPECT_EQ(err.find("debug 1"), std::string::npos) << err;
    struct stat st;
    ASSERT_EQ(0, ::stat((dir_ + "/a/b").c_str(), &st));
    // 0700 gives access to the owner alone, since logs may hold details of the host program.
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    EXPECT_EQ("", LogSystem::path());

    // Stopped: the console again, the file untouched.
    ::testing::internal::CaptureStdout();
    // Once logging has stopped, loginfo goes to standard output, which it must not touch while the
    // log is running.
    loginfo("after the stop\r\n");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("after the stop"), std::string::npos);
    EXPECT_EQ(log, readFile(path));
}

// Each line has more than 105 bytes, so 500 of them pass 52,000 bytes through files of at most
// 4096. The file rotates many times, and only the current file and one older one may remain.
TEST_F(LogSystemTest, TheFileIsBoundedWithOneRotation) {
    ::setenv("NORIX_LOG_DIR", dir_.c_str(), 1);
    LogSystem::setMaxBytesForTests(4096);
    ASSERT_EQ(0, LogSystem::init("ROT", "", 6));
    const std::string line(100, 'x');
    for (int i = 0; i < 500; ++i) loginfo("%04d %s", i, line.c_str());
    LogSystem::uninit();
    const std::string now = readFile(dir_ + "/ROT.log"), old = readFile(dir_ + "/ROT.log.1");
    EXPECT_LE(now.size(), 4096u);
    EXPECT_LE(old.size(), 4096u);
    // A rotated file has to be nearly full: rotating far below the bound would keep less history
    // than it allows.
    EXPECT_GT(old.size(), 3000u);
    EXPECT_FALSE(fs::exists(dir_ + "/ROT.log.2"));
    // The newest lines are kept, in order, and no line is cut across the two files.
    EXPECT_NE(now.find("0499 " + line + "\n"), std::string::npos);
    EXPECT_EQ('\n', old.back());
    // "|ROT " has 5 characters and the number after it 4 digits. The last number in the old file
    // and the first in the new one have to be neighbours, such as 0461 and 0462, or a line was
    // lost or doubled in the rotation.
    const size_t lastOld = std::stoul(old.substr(old.rfind("|ROT ") + 5, 4));
    const size_t firstNow = std::stoul(now.substr(now.find("|ROT ") + 5, 4));
    EXPECT_EQ(lastOld + 1, firstNow);
}

TEST_F(LogSystemTest, ProcessesSharingTheFileRotateItOnce) {
    ::setenv("NORIX_LOG_DIR", dir_.c_str(), 1);
    // Set before the fork so that the child inherits the same bound.
    LogSystem::setMaxBytesForTests(8192);
    const std::string line(100, 'y');
    // Two processes, each with its own idea of the file's size, write in turn.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends with _exit, so it does not go on to run the remaining tests or the parent's
    // exit handlers.
    if (child == 0) {
        LogSystem::init("SHARED", "", 6);
        for (int i = 0; i < 300; ++i) loginfo("child %04d %s", i, line.c_str());
        LogSystem::uninit();
        ::_exit(0);
    }
    // Called after the fork, so each process opens the file for itself instead of inheriting an
    // open one.
    ASSERT_EQ(0, LogSystem::init("SHARED", "", 6));
    for (int i = 0; i < 300; ++i) loginfo("parent %04d %s", i, line.c_str());
    int status = 0;
    // The child has to be finished before the sizes are read, or it could still write or rotate.
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    LogSystem::uninit();
    // 600 lines of about 150 bytes went through files of 8 KiB: rotated, each file near its
    // bound (a line or so of the other process may land after a rotation).
    const size_t slack = 2 * 200;
    EXPECT_LE(readFile(dir_ + "/SHARED.log").size(), 8192u + slack);
    EXPECT_LE(readFile(dir_ + "/SHARED.log.1").size(), 8192u + slack);
    // If both processes rotated for the same full file, the second rotation would replace the full
    // old file with one just begun. More than half the bound shows that this did not happen.
    EXPECT_GT(readFile(dir_ + "/SHARED.log.1").size(), 4096u);
    EXPECT_FALSE(fs::exists(dir_ + "/SHARED.log.2"));
}

TEST_F(LogSystemTest, AFolderThatCannotBeMadeLeavesErrorsOnStandardErrorOnly) {
    // A plain file in the middle of the path makes creating the folder fail even for root, which
    // missing permissions would not.
    const std::string blocker = dir_ + "/file";
    std::ofstream(blocker) << "not a folder";
    ::setenv("NORIX_LOG_DIR", (blocker + "/norix").c_str(), 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A failed init does not switch logging back to the console: loginfo is dropped, while
    // logerror still reaches standard error.
    EXPECT_EQ(-1, LogSystem::init("NOPE", "", 6));
    loginfo("quiet\r\n");
    logerror("loud\r\n");
    LogSystem::uninit();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("", out);
    EXPECT_NE(err.find("loud"), std::string::npos);
    EXPECT_NE(err.find("could not be opened"), std::string::npos);
    EXPECT_EQ(err.find("quiet"), std::string::npos);
}

}  // namespace
