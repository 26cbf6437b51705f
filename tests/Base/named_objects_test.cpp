// NamedMutex and NamedSemaphore across real processes. The child processes are this test
// program itself, started again with NORIX_NAMED_HELPER set: a static initialiser runs the
// helper and exits before the test framework starts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "Base/NamedMutex.h"

using namespace Ostrel::Base;

namespace {

// Helper modes, all report one byte on stdout:
//   hold  name  - take the mutex, write '1' (or '0'), then sleep until killed
//   try   name  - write '1' when tryEnter succeeds, else '0'; exit
//   post  name  - post the semaphore, write '1'; exit
int runHelper(const char* mode, const char* name) {
    const char* dir = std::getenv("NORIX_NAMED_DIR");
    if (dir) NamedMutex::setLockDirectory(dir);
    const std::string m = mode;
    if (m == "hold") {
        NamedMutex mutex(name);
        const char r = mutex.tryEnter() ? '1' : '0';
        if (::write(1, &r, 1) != 1) return 2;
        for (;;) ::pause();
    }
    if (m == "try") {
        NamedMutex mutex(name);
        const char r = mutex.tryEnter() ? '1' : '0';
        return ::write(1, &r, 1) == 1 ? 0 : 2;
    }
    if (m == "post") {
        NamedSemaphore sem(name);
        const char r = sem.post() ? '1' : '0';
        return ::write(1, &r, 1) == 1 ? 0 : 2;
    }
    return 3;
}

const bool g_helper = [] {
    const char* mode = std::getenv("NORIX_NAMED_HELPER");
    const char* name = std::getenv("NORIX_NAMED_NAME");
    if (mode && name) std::_Exit(runHelper(mode, name));
    return false;
}();

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn(const std::string& mode, const std::string& name, const std::string& dir) {
    int fds[2];
    Child c;
    if (::pipe2(fds, O_CLOEXEC) != 0) return c;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::setenv("NORIX_NAMED_HELPER", mode.c_str(), 1);
        ::setenv("NORIX_NAMED_NAME", name.c_str(), 1);
        ::setenv("NORIX_NAMED_DIR", dir.c_str(), 1);
        ::execl("/proc/self/exe", "BaseTests", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(fds[1]);
    c.pid = pid;
    c.out = fds[0];
    return c;
}

char readByte(const Child& c) {
    char r = 'x';
    return ::read(c.out, &r, 1) == 1 ? r : 'x';
}

int finish(Child& c) {
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ::close(c.out);
    return status;
}

class NamedObjects : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/norix-named-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        NamedMutex::setLockDirectory(dir);
        name = "H264_1.0.2_down.mutex." + std::to_string(::getpid());
    }
    void TearDown() override {
        NamedMutex::setLockDirectory("");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string name;
};

}  // namespace

TEST_F(NamedObjects, MutexIsHeldByOneProcessAndFreedWhenTheHolderIsKilled) {
    Child holder = spawn("hold", name, dir);
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(readByte(holder), '1');

    NamedMutex mine(name);
    ASSERT_TRUE(mine.isOpen());
    EXPECT_FALSE(mine.tryEnter());  // another process holds it

    ::kill(holder.pid, SIGKILL);
    const int status = finish(holder);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The kernel released the dead holder's lock.
    EXPECT_TRUE(mine.tryEnter());

    // Now a second process cannot take it while we hold it, and can once we leave.
    Child other = spawn("try", name, dir);
    EXPECT_EQ(readByte(other), '0');
    finish(other);
    EXPECT_TRUE(mine.leave());
    Child third = spawn("try", name, dir);
    EXPECT_EQ(readByte(third), '1');
    finish(third);
}

TEST_F(NamedObjects, MutexIsNotEnteredTwiceInOneProcess) {
    NamedMutex a(name);
    NamedMutex b(name);
    ASSERT_TRUE(a.tryEnter());
    EXPECT_FALSE(a.tryEnter());  // the same object
    EXPECT_FALSE(b.tryEnter());  // another object of the same name
    // The holder may enter again (election: tryEnter then enter), and needs a leave for each.
    EXPECT_TRUE(a.enter());
    EXPECT_TRUE(a.leave());
    EXPECT_FALSE(b.tryEnter());
    EXPECT_TRUE(a.leave());
    EXPECT_FALSE(a.leave());  // not held any more
    EXPECT_TRUE(b.tryEnter());
    EXPECT_TRUE(b.leave());
}

TEST_F(NamedObjects, EnterWaitsForTheOtherHolder) {
    NamedMutex a(name);
    ASSERT_TRUE(a.tryEnter());
    std::atomic<bool> entered{false};
    std::thread t([&] {
        NamedMutex b(name);
        ASSERT_TRUE(b.enter());
        entered = true;
        b.leave();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    a.leave();
    t.join();
    EXPECT_TRUE(entered.load());
}

TEST_F(NamedObjects, DestroyingTheHolderReleases) {
    {
        NamedMutex a(name);
        ASSERT_TRUE(a.tryEnter());
    }
    NamedMutex b(name);
    EXPECT_TRUE(b.tryEnter());
}

TEST_F(NamedObjects, HostileNamesStayInsideTheLockDirectory) {
    const std::string names[] = {"../../escape", "/etc/passwd", "..", ".", "", "a/b\\c",
                                 std::string(600, 'n')};
    for (const auto& n : names) {
        NamedMutex m(n);
        ASSERT_TRUE(m.isOpen()) << n;
        EXPECT_TRUE(m.tryEnter()) << n;
        m.leave();
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir).parent_path() / "escape.lock"));
    // Names that only differ in unsafe characters are still different mutexes.
    NamedMutex x("a/b");
    NamedMutex y("a_b");
    ASSERT_TRUE(x.tryEnter());
    EXPECT_TRUE(y.tryEnter());
}

TEST_F(NamedObjects, SemaphoreTimedWaitAndPostFromAnotherProcess) {
    const std::string semName = "H264_1.0.2_down.sem." + std::to_string(::getpid());
    NamedSemaphore::unlink(semName);
    NamedSemaphore sem(semName);
    ASSERT_TRUE(sem.isOpen());

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sem.wait(100), 0);  // nothing posted: times out
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_LT(waited, std::chrono::milliseconds(5000));

    Child poster = spawn("post", semName, dir);
    EXPECT_EQ(readByte(poster), '1');
    EXPECT_EQ(WEXITSTATUS(finish(poster)), 0);
    EXPECT_NE(sem.wait(5000), 0);
    EXPECT_EQ(sem.wait(0), 0);  // the one post was taken

    // Posts are counted; a waiting thread wakes on a post.
    std::thread waiter([&] { EXPECT_NE(sem.wait(5000), 0); });
    EXPECT_TRUE(sem.post());
    waiter.join();
    EXPECT_TRUE(sem.post());
    EXPECT_TRUE(sem.post());
    EXPECT_NE(sem.wait(0), 0);
    EXPECT_NE(sem.wait(0), 0);
    EXPECT_EQ(sem.wait(0), 0);
    EXPECT_TRUE(NamedSemaphore::unlink(semName));
}

TEST(NamedMutexDirectory, UnsafeLockDirectoryIsRefused) {
    char tmpl[] = "/tmp/norix-named-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string open = std::string(tmpl) + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);  // writable by everyone: not trusted
    NamedMutex::setLockDirectory(open);
    {
        NamedMutex m("x");
        EXPECT_FALSE(m.isOpen());
        EXPECT_FALSE(m.tryEnter());
        EXPECT_FALSE(m.enter());
    }
    const std::string link = std::string(tmpl) + "/link";
    ASSERT_EQ(::symlink("/tmp", link.c_str()), 0);  // a link is not our folder
    NamedMutex::setLockDirectory(link);
    {
        NamedMutex m("x");
        EXPECT_FALSE(m.isOpen());
    }
    NamedMutex::setLockDirectory("");
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}
