// Singletons and their tear-down order.

#if defined(__SANITIZE_ADDRESS__)
#define NORIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORIX_ASAN 1
#endif
#endif

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/Log.h"
#include "Base/MemPool.h"
#include "Base/Singleton.h"
#include "Base/Timer.h"

extern char** environ;

using namespace Ostrel::Base;

namespace {

std::atomic<int> g_constructed{0};

class LookupSingleton {
public:
    static LookupSingleton* instance() { return SingleHolder<LookupSingleton>::instance(7, 1); }
    int value = 5;

private:
    friend class Ostrel::Base::SingleHolder<LookupSingleton>;
    LookupSingleton() {}
};

// Used by one test only, so that its first use is that test's.
class RaceSingleton {
public:
    static RaceSingleton* instance() { return SingleHolder<RaceSingleton>::instance(7, 2); }
    int value = 6;

private:
    friend class Ostrel::Base::SingleHolder<RaceSingleton>;
    RaceSingleton() {
        ++g_constructed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

// ---- the tear-down order, checked in a child process that exits normally ----

const char* kOrderFileEnv = "NORIX_TEST_SINGLETON_ORDER_FILE";

void record(const char* what) {
    const char* path = std::getenv(kOrderFileEnv);
    if (!path) return;
    std::FILE* f = std::fopen(path, "a");
    if (!f) return;
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
}

template <unsigned Level, unsigned Sub, int Tag>
class Probe {
public:
    static Probe* instance() { return SingleHolder<Probe>::instance(Level, Sub); }
    ~Probe() {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%u.%u.%d", Level, Sub, Tag);
        record(buf);
    }
};

// Its destructor (level 10) uses singletons of lower levels, and one of its own level that is
// already gone.
class UpperUser {
public:
    static UpperUser* instance() { return SingleHolder<UpperUser>::instance(10, 5); }
    ~UpperUser() {
        record(Probe<3, 0, 0>::instance() ? "lower-alive" : "lower-missing");
        record(Probe<10, 5, 1>::instance() ? "same-recreated" : "same-refused");
        // Timers and the pool (level 0) still work here.
        record(TimerManager::instance() ? "timers-alive" : "timers-missing");
        record("10.5.user");
    }
};

// Named so that its qualified name sorts before "ZetaAtZero" but after "AlphaAtZero".
class AlphaAtZero {
public:
    static AlphaAtZero* instance() { return SingleHolder<AlphaAtZero>::instance(10, 0); }
    ~AlphaAtZero() { record("10.0.Alpha"); }
};
class ZetaAtZero {
public:
    static ZetaAtZero* instance() { return SingleHolder<ZetaAtZero>::instance(10, 0); }
    ~ZetaAtZero() { record("10.0.Zeta"); }
};

}  // namespace

TEST(SingletonTest, ConcurrentFirstUseMakesOneObject) {
    g_constructed = 0;
    // When the suite runs again in the same process the object already exists, and then
    // no call may construct another one.
    SingleHolderInstance::lockInstanceMap();
    const bool existed = SingleHolderInstance::findInstanceHolder(
                             7, 2, SingleHolderInstance::typeNameOf(typeid(RaceSingleton))) !=
                         nullptr;
    SingleHolderInstance::unlockInstanceMap();
    std::vector<std::thread> threads;
    std::vector<RaceSingleton*> seen(8, nullptr);
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = RaceSingleton::instance();
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_constructed, existed ? 0 : 1);
    for (RaceSingleton* p : seen) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, seen[0]);
    }
    EXPECT_EQ(RaceSingleton::instance()->value, 6);
}

TEST(SingletonTest, RegistryLookupAndDuplicates) {
    const char* name = SingleHolderInstance::typeNameOf(typeid(LookupSingleton));
    LookupSingleton* s = LookupSingleton::instance();
    ASSERT_NE(s, nullptr);
    SingleHolderInstance::lockInstanceMap();
    SingleHolderInstance* holder = SingleHolderInstance::findInstanceHolder(7, 1, name);
    EXPECT_NE(holder, nullptr);
    EXPECT_EQ(SingleHolderInstance::findInstanceHolder(7, 2, name), nullptr);
    EXPECT_EQ(SingleHolderInstance::findInstanceHolder(6, 1, name), nullptr);
    EXPECT_EQ(SingleHolderInstance::findInstanceHolder(7, 1, "NoSuchClass"), nullptr);
    EXPECT_EQ(SingleHolderInstance::findInstanceHolder(7, 1, nullptr), nullptr);
    // A second holder under a taken key is refused: the first stays the only one.
    struct Stray : SingleHolderInstance {};
    Stray stray;
    EXPECT_FALSE(stray.addInstanceObjectHolder(7, 1, name));
    EXPECT_EQ(SingleHolderInstance::findInstanceHolder(7, 1, name), holder);
    SingleHolderInstance::unlockInstanceMap();
    EXPECT_EQ(LookupSingleton::instance(), s);
}

TEST(SingletonTest, NamesAreSourceLevelNames) {
    EXPECT_STREQ(SingleHolderInstance::typeNameOf(typeid(Ostrel::Base::TimerManager)),
                 "Ostrel::Base::TimerManager");
    EXPECT_STREQ(SingleHolderInstance::typeNameOf(typeid(Ostrel::Base::DynamicMemPool)),
                 "Ostrel::Base::DynamicMemPool");
}

// Runs only inside the child process started by TearDownOrderAtExit.
TEST(SingletonChild, RegisterAndExit) {
    if (!std::getenv(kOrderFileEnv)) GTEST_SKIP() << "runs as a child of TearDownOrderAtExit";
    // Registered in a scrambled order.
    ASSERT_NE((Probe<0, 2, 0>::instance()), nullptr);
    ASSERT_NE(ZetaAtZero::instance(), nullptr);
    ASSERT_NE((Probe<3, 0, 0>::instance()), nullptr);
    ASSERT_NE((Probe<0, 3, 0>::instance()), nullptr);
    ASSERT_NE((Probe<10, 5, 1>::instance()), nullptr);
    ASSERT_NE((Probe<2, 0, 0>::instance()), nullptr);
    ASSERT_NE(UpperUser::instance(), nullptr);
    ASSERT_NE(AlphaAtZero::instance(), nullptr);
    ASSERT_NE(DynamicMemPool::instance(), nullptr);
    loginfo("child registered its singletons");
    // The process now exits normally; tear-down runs at exit.
}

TEST(SingletonTest, TearDownOrderAtExit) {
    char path[] = "/tmp/norix_singleton_orderXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    std::string self = "/proc/self/exe";
    char exe[4096];
    ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string filter = "--gtest_filter=SingletonChild.RegisterAndExit";
    char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    envStrings.push_back(std::string(kOrderFileEnv) + "=" + path);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(path);

    // Level 10 sub-level 5 (names "...Probe<10u, 5u, 1>" < "...UpperUser"), then sub-level 0
    // in name order, then 3, 2, then level 0 with the pool's sub-level 3 before sub-level 2.
    const std::vector<std::string> expected = {
        "10.5.1",       "lower-alive", "same-refused", "timers-alive", "10.5.user",
        "10.0.Alpha",   "10.0.Zeta",   "3.0.0",        "2.0.0",        "0.3.0",
        "0.2.0",
    };
    EXPECT_EQ(lines, expected);
}

TEST(SingletonTest, ForkedChildExitsWithoutWaitingForParentThreads) {
    // The parent has timer threads; a child made by fork() has none of them, and its exit
    // must not wait for them.
#if NORIX_ASAN
    // The AddressSanitizer of gcc 12 (and clang 14) takes no locks around fork(): a child of a threaded process
    // blocks for ever on an allocator lock that another parent thread held at that moment
    // (seen in the child's exit, waiting inside the sanitizer's allocator). The plain and the
    // ThreadSanitizer builds, whose allocators are fork-safe, run this test.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe in a threaded process";
#endif
    Timer timer("parent");
    timer.start(Timer::Callback([](unsigned long) {}), 0, 5);
    ASSERT_NE(TimerManager::instance(), nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) std::exit(0);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 5000 && !exited; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(exited) << "the forked child hung at exit";
}

namespace {
std::atomic<int> g_unloadedDestroyed{0};
std::atomic<int> g_unloadedMade{0};

class UnloadedSingleton {
public:
    static UnloadedSingleton* instance() { return SingleHolder<UnloadedSingleton>::instance(8, 0); }
    const int serial;  // g_unloadedMade when it was made

private:
    friend class Ostrel::Base::SingleHolder<UnloadedSingleton>;
    UnloadedSingleton() : serial(++g_unloadedMade) {}
    ~UnloadedSingleton() { ++g_unloadedDestroyed; }
};
}  // namespace

// A library unloaded before the foundation takes its singletons with it: those whose holder was
// made by its code (here: this test program's) are destroyed and forgotten, and what their
// accessors remembered goes with them (a later call makes the object anew instead of handing out
// the destroyed one); the foundation's own singletons stay.
TEST(SingletonTest, AnUnloadedLibraryTakesItsSingletonsWithIt) {
    TimerManager* timers = TimerManager::instance();
    ASSERT_NE(timers, nullptr);
    UnloadedSingleton* first = UnloadedSingleton::instance();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first, UnloadedSingleton::instance());  // remembered from here on
    g_unloadedDestroyed = 0;
    SingleHolderInstance::destroyInstancesOf(reinterpret_cast<const void*>(&UnloadedSingleton::instance));
    EXPECT_EQ(1, g_unloadedDestroyed.load());
    SingleHolderInstance::lockInstanceMap();
    EXPECT_EQ(nullptr, SingleHolderInstance::findInstanceHolder(
                           8, 0, SingleHolderInstance::typeNameOf(typeid(UnloadedSingleton))));
    EXPECT_NE(nullptr, SingleHolderInstance::findInstanceHolder(
                           0, 2, SingleHolderInstance::typeNameOf(typeid(TimerManager))));
    SingleHolderInstance::unlockInstanceMap();
    EXPECT_EQ(timers, TimerManager::instance());

    const int made = g_unloadedMade.load();
    UnloadedSingleton* again = UnloadedSingleton::instance();
    ASSERT_NE(again, nullptr);
    // Its count first: a destroyed object handed out is not read.
    ASSERT_EQ(made + 1, g_unloadedMade.load()) << "the destroyed singleton was handed out again";
    EXPECT_EQ(made + 1, again->serial);
    EXPECT_EQ(again, UnloadedSingleton::instance());
}
