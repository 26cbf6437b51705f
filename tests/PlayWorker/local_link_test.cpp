// The in-process worker link leaves nothing in /dev/shm, however its process ends: a process of
// this suite that holds links in use (one under a worker with a channel's graph) and is killed with
// SIGKILL, and, in the fuzz build, the fuzz target over the dispatcher run to its end (it keeps its
// link to process exit, and libFuzzer exits without destructors) and killed in the middle of a run.
// Each child is looked at while it lives (it maps its links, and no name of them exists) and after
// it is gone.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../Base/WaitFor.h"
#include "LocalLinkNames.h"
#include "PlayWorker/DecoderInternal.h"
#include "PlayWorker/LocalLink.h"

extern char** environ;

using namespace Ostrel::PlayWorker;

namespace {

const char* const kChildEnv = "NORIX_LOCAL_LINK_CHILD";
// The child's ends of its two pipes: it writes one byte on the first once its links are made, and
// reads the second until the parent's end closes.
constexpr int kReadyFd = 200;
constexpr int kHoldFd = 201;

// 60 s: a child starts, maps 32 MB links and runs a fuzzer's first inputs on a loaded machine.
inline constexpr testwait::Waiter waitForChild{std::chrono::seconds(60), std::chrono::milliseconds(2)};

// A child process, killed and reaped when the test leaves early.
struct Child {
    pid_t pid = -1;
    int status = 0;
    bool reaped = false;

    bool ended() {
        if (!reaped && pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    }
    void kill() {
        if (pid <= 0 || reaped) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
    ~Child() {
        kill();
        if (pid > 0) locallinknames::removeLeftNames(pid);
    }
};

// Starts argv with this process's environment and extra, and the file actions given.
bool spawn(Child& child, const std::vector<std::string>& args, const std::vector<std::string>& extra,
           const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return ::posix_spawn(&child.pid, argv[0], actions, nullptr, argv.data(), envp.data()) == 0;
}

std::string selfPath() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, size_t(n)) : std::string();
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += n + " ";
    return out;
}

}  // namespace

// Runs only inside the child started by AProcessKilledWhileItsLinksAreInUseLeavesNoName: makes two
// links as the suites and the fuzz target do (one under a worker with a channel's graph, one with a
// block in use), says so, and keeps them until it is killed (or its parent goes away).
TEST(LocalLinkChild, HoldsLinksUntilKilled) {
    if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs as a child of LocalLinkNamesTest";
    ::setenv("NORIX_AUDIO_SINK", "null", 1);
    DecoderInternal worker;
    auto owned = std::make_unique<LocalLink>();
    ASSERT_TRUE(owned->ok()) << owned->error();
    ASSERT_EQ(worker.startWithLink(std::move(owned)), 0);
    PROCESS_MESSAGE play = makeMessage(1, PROCESS_COMMAND_PLAY);
    worker.dispatch(play);
    ASSERT_NE(worker.findPlayer(1), nullptr);
    LocalLink second;
    ASSERT_TRUE(second.ok()) << second.error();
    uint32_t address = 0;
    void* block = second.allocate(4096, address);
    ASSERT_NE(block, nullptr);
    const char ready = 1;
    ASSERT_EQ(::write(kReadyFd, &ready, 1), 1);
    char c;
    ssize_t n;
    do {
        n = ::read(kHoldFd, &c, 1);
    } while (n > 0 || (n < 0 && errno == EINTR));
    second.release(block);
}

TEST(LocalLinkNamesTest, AProcessKilledWhileItsLinksAreInUseLeavesNoName) {
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    ::posix_spawn_file_actions_adddup2(&actions, hold[0], kHoldFd);
    Child child;
    const bool started = spawn(child, {selfPath(), "--gtest_filter=LocalLinkChild.HoldsLinksUntilKilled"},
                               {std::string(kChildEnv) + "=1"}, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ::close(hold[0]);
    ASSERT_TRUE(started);

    // The byte comes once the links are made; end of file, when the child failed first.
    pollfd p{ready[0], POLLIN, 0};
    int polled;
    do {
        polled = ::poll(&p, 1, 60000);
    } while (polled < 0 && errno == EINTR);
    char byte = 0;
    const bool linked = polled == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!linked) {
        child.kill();
        ::close(hold[1]);
        FAIL() << "the child made no links: " << describe(child.status);
    }

    // While the child lives, it maps both of its links, and neither has a name.
    EXPECT_EQ(locallinknames::mapped(child.pid), (std::set<int>{1, 2}));
    EXPECT_EQ(joined(locallinknames::inDevShm(child.pid)), "") << "names of a live process's links";

    child.kill();
    ::close(hold[1]);
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) << describe(child.status);
    EXPECT_EQ(joined(locallinknames::inDevShm(child.pid)), "") << "names left by a killed process";
}

#ifdef NORIX_FUZZ_PROCESS_MESSAGE
// The fuzz target over the dispatcher holds one link from its first input to process exit.
TEST(LocalLinkNamesTest, TheDispatcherFuzzTargetLeavesNoNameWhenItEndsOrIsKilled) {
    struct Case {
        const char* what;
        const char* runs;
        bool killMidRun;
    };
    const Case cases[] = {
        {"run to its end", "-runs=100", false},
        {"killed with SIGKILL in the middle of its runs", "-runs=100000000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = std::string(NORIX_TEST_WORK_DIR) + "/fuzz-link-XXXXXX";
        ASSERT_NE(::mkdtemp(&dir[0]), nullptr);
        const std::string log = dir + "/log";
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        Child child;
        const bool started = spawn(child,
                                   {NORIX_FUZZ_PROCESS_MESSAGE, c.runs, "-seed=1", "-timeout=90",
                                    "-rss_limit_mb=2048", "-artifact_prefix=" + dir + "/"},
                                   {}, &actions);
        ::posix_spawn_file_actions_destroy(&actions);
        ASSERT_TRUE(started);
        auto said = [&] {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        };

        if (c.killMidRun) {
            // Past its first inputs (the harness and its link made), still running.
            ASSERT_TRUE(waitForChild([&] {
                return child.ended() || (said().find("INITED") != std::string::npos &&
                                         !locallinknames::mapped(child.pid).empty());
            })) << said();
            ASSERT_FALSE(child.ended()) << describe(child.status) << "\n" << said();
            EXPECT_EQ(locallinknames::mapped(child.pid), (std::set<int>{1}));
            EXPECT_EQ(joined(locallinknames::inDevShm(child.pid)), "") << "names of a live process's link";
            child.kill();
            EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL)
                << describe(child.status);
        } else {
            ASSERT_TRUE(waitForChild([&] { return child.ended(); }, std::chrono::seconds(100))) << said();
            EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
                << describe(child.status) << "\n" << said();
            EXPECT_NE(said().find("Done 100 runs"), std::string::npos) << said();
        }
        EXPECT_EQ(joined(locallinknames::inDevShm(child.pid)), "") << "names left by the fuzz target";
        ::unlink(log.c_str());
        ::rmdir(dir.c_str());
    }
}
#endif
