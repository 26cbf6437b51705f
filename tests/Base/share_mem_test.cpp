// The shared-memory record link between two processes.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/Semaphore.h"
#include "Base/ShareMEMBuffer.h"
#include "Base/Time.h"
#include "WaitFor.h"

extern char** environ;

using namespace Ostrel::Base;

namespace {

const char* const kChildNameEnv = "NORIX_SHM_TEST_NAME";
const char* const kChildBaseEnv = "NORIX_SHM_TEST_BASE";
const size_t kChildRange = 8 << 20;  // covers the whole segment of the child test
const int kAddressTaken = 77;        // the child's exit code when the range is taken there

using testwait::waitFor;

std::string shmName(const char* what) {
    static std::atomic<int> n{0};
    return std::string("shm-test-") + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++n);
}

// Collects what a side receives.
struct Inbox {
    std::mutex lock;
    std::vector<std::string> records;
    ShareMEMBuffer::ReceiveCallback callback() {
        return ShareMEMBuffer::ReceiveCallback([this](void* record, int length) {
            std::lock_guard<std::mutex> g(lock);
            records.emplace_back(static_cast<const char*>(record), size_t(length));
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return records.size();
    }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> g(lock);
        return records;
    }
};

// An address range that is free in this process (and, the test binary being the same, in
// a child started from it).
void* freeAddress(size_t size) {
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    munmap(p, size);
    return p;
}

}  // namespace

TEST(ShareMEMBufferTest, TwoSidesExchangeRecordsInOrder) {
    const std::string name = shmName("order");
    Inbox inA, inB;
    std::unique_ptr<ShareMEMBuffer> a(
        ShareMEMBuffer::open(name.c_str(), 500, 304, 500, 304, 1 << 20, nullptr, inA.callback()));
    ASSERT_NE(a, nullptr);
    std::unique_ptr<ShareMEMBuffer> b(
        ShareMEMBuffer::open(name.c_str(), 500, 304, 500, 304, 1 << 20, nullptr, inB.callback()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->side(), 0);
    EXPECT_EQ(b->side(), 1);
    // Both sides are taken.
    Inbox inC;
    EXPECT_EQ(ShareMEMBuffer::open(name.c_str(), 500, 304, 500, 304, 1 << 20, nullptr,
                                   inC.callback()),
              nullptr);

    // Several writer threads on one side; each thread's records arrive in its order.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                while (!a->write(const_cast<char*>(text.data()), int(text.size())))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    for (auto& w : writers) w.join();
    std::string back(304, 'x');
    ASSERT_NE(b->write(&back[0], int(back.size())), 0);
    ASSERT_TRUE(waitFor([&] { return inB.count() == 1200 && inA.count() == 1; }));
    int next[4] = {0, 0, 0, 0};
    for (const std::string& r : inB.copy()) {
        const int t = r[0] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, 4);
        EXPECT_EQ(r, std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
    }
    EXPECT_EQ(inA.copy()[0], back);
    EXPECT_EQ(inC.count(), 0u);
}

TEST(ShareMEMBufferTest, FullRingAndOversizedRecordsAreRefused) {
    const std::string name = shmName("full");
    Semaphore entered(0), gate(0);
    std::atomic<int> received{0};
    Inbox inA;
    std::unique_ptr<ShareMEMBuffer> a(
        ShareMEMBuffer::open(name.c_str(), 4, 16, 4, 16, 4096, nullptr, inA.callback()));
    ASSERT_NE(a, nullptr);
    std::unique_ptr<ShareMEMBuffer> b(ShareMEMBuffer::open(
        name.c_str(), 4, 16, 4, 16, 4096, nullptr,
        ShareMEMBuffer::ReceiveCallback([&](void*, int) {
            if (++received == 1) {
                entered.post();
                gate.wait(5000);
            }
        })));
    ASSERT_NE(b, nullptr);
    char record[17] = "0123456789abcdef";
    EXPECT_EQ(a->write(record, 17), 0) << "larger than a slot";
    EXPECT_EQ(a->write(nullptr, 4), 0);
    EXPECT_EQ(a->write(record, -1), 0);
    // The first record is held inside the callback; it was copied out of the ring first, so
    // its slot is free again and four more fit. Each write tells the record's place in the ring,
    // counting every record written; a refused one tells nothing.
    uint64_t at = 99;
    ASSERT_NE(a->write(record, 16, &at), 0);
    EXPECT_EQ(at, 0u);
    ASSERT_EQ(entered.wait(5000), 0);
    EXPECT_GE(a->peerProgress().ownRingRead, 1u) << "the first record was taken";
    ASSERT_NE(a->write(record, 16, &at), 0);
    EXPECT_EQ(at, 1u);
    ASSERT_NE(a->write(record, 0), 0);
    ASSERT_NE(a->write(record, 1), 0);
    ASSERT_NE(a->write(record, 1, &at), 0);
    EXPECT_EQ(at, 4u);
    EXPECT_EQ(a->write(record, 1, &at), 0) << "the ring of 4 slots is full";
    EXPECT_EQ(at, 4u);
    EXPECT_EQ(a->peerProgress().ownRingWritten, 5u);
    gate.post();
    ASSERT_TRUE(waitFor([&] { return received == 5; }));
    EXPECT_NE(a->write(record, 1, &at), 0) << "room again once the records were taken";
    EXPECT_EQ(at, 5u);
    ASSERT_TRUE(waitFor([&] { return received == 6; }));
    // Taken: the reader's position is past it.
    EXPECT_TRUE(waitFor([&] { return a->peerProgress().ownRingRead > at; }));
}

TEST(ShareMEMBufferTest, BadArgumentsAndAnotherLayoutAreRefused) {
    const std::string name = shmName("layout");
    Inbox in;
    EXPECT_EQ(ShareMEMBuffer::open(nullptr, 4, 16, 4, 16, 4096, nullptr, in.callback()), nullptr);
    EXPECT_EQ(ShareMEMBuffer::open("", 4, 16, 4, 16, 4096, nullptr, in.callback()), nullptr);
    EXPECT_EQ(ShareMEMBuffer::open(name.c_str(), 0, 16, 4, 16, 4096, nullptr, in.callback()),
              nullptr);
    EXPECT_EQ(ShareMEMBuffer::open(name.c_str(), 4, -1, 4, 16, 4096, nullptr, in.callback()),
              nullptr);
    EXPECT_EQ(ShareMEMBuffer::open(name.c_str(), 4, 16, 4, 16, -5, nullptr, in.callback()),
              nullptr);
    // Sizes whose product is far beyond any sensible segment.
    EXPECT_EQ(ShareMEMBuffer::open(name.c_str(), 1 << 20, 16 << 20, 4, 16, 4096, nullptr,
                                   in.callback()),
              nullptr);
    std::unique_ptr<ShareMEMBuffer> a(
        ShareMEMBuffer::open(name.c_str(), 4, 16, 4, 16, 4096, nullptr, in.callback()));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ShareMEMBuffer::open(name.c_str(), 8, 16, 4, 16, 4096, nullptr, in.callback()),
              nullptr);
    EXPECT_EQ(ShareMEMBuffer::open(name.c_str(), 4, 16, 4, 16, 1 << 20, nullptr, in.callback()),
              nullptr);
    // Names with separators stay one name in the system's namespace.
    const std::string odd = "../" + name + "/x y";
    std::unique_ptr<ShareMEMBuffer> c(
        ShareMEMBuffer::open(odd.c_str(), 4, 16, 4, 16, 4096, nullptr, in.callback()));
    EXPECT_NE(c, nullptr);
    // The creator removes the name when it closes: a new link of another layout can start.
    a.reset();
    std::unique_ptr<ShareMEMBuffer> d(
        ShareMEMBuffer::open(name.c_str(), 8, 32, 8, 32, 8192, nullptr, in.callback()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->side(), 0);
}

TEST(ShareMEMBufferTest, DataAreaBlocksAreSharedBetweenTheSides) {
    const std::string name = shmName("area");
    Inbox in;
    const int areaSize = 64 * 1024;
    std::unique_ptr<ShareMEMBuffer> a(
        ShareMEMBuffer::open(name.c_str(), 4, 16, 4, 16, areaSize, nullptr, in.callback()));
    std::unique_ptr<ShareMEMBuffer> b(
        ShareMEMBuffer::open(name.c_str(), 4, 16, 4, 16, areaSize, nullptr, in.callback()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->getShareMemSize(), uint32_t(areaSize));
    IMallcFreeMemObjcPtr* allocA = a->getMallckFreeObjcPtr();
    IMallcFreeMemObjcPtr* allocB = b->getMallckFreeObjcPtr();
    char* startA = static_cast<char*>(a->getShareStartMemBuffer());
    char* startB = static_cast<char*>(b->getShareStartMemBuffer());

    unsigned got = 0;
    char* p = static_cast<char*>(allocA->malloc(1000, got));
    ASSERT_NE(p, nullptr);
    EXPECT_GE(got, 1000u);
    ASSERT_GE(p, startA);
    ASSERT_LE(p + got, startA + areaSize);
    std::memcpy(p, "shared bytes", 13);
    // The other side sees the same bytes at the same offset, and may free the block.
    char* q = startB + (p - startA);
    EXPECT_STREQ(q, "shared bytes");
    allocB->free(q);
    EXPECT_EQ(allocA->malloc(1000, got), p) << "the freed block is reused";

    // Addresses that are not blocks in use are ignored: outside, inside, freed twice.
    int local = 0;
    allocA->free(&local);
    allocA->free(p + 16);
    allocA->free(p);
    allocA->free(p);
    EXPECT_EQ(allocA->malloc(unsigned(areaSize), got), nullptr);
    EXPECT_EQ(got, 0u);

    // Each side allocates in its own part. Fill B's, free everything in a scattered order (half
    // of it by A): the blocks merge back so that one block of nearly the whole part fits again.
    std::vector<void*> blocks;
    while (void* r = allocB->malloc(3000, got)) blocks.push_back(r);
    const uint64_t split = b->splitOffset();
    EXPECT_GE(blocks.size(), size_t((areaSize - split) / 3100));
    for (void* r : blocks) {
        EXPECT_GE(static_cast<char*>(r), startB + split);
        EXPECT_LE(static_cast<char*>(r) + 3000, startB + areaSize);
    }
    for (size_t i = 0; i < blocks.size(); i += 2) allocA->free(startA + (static_cast<char*>(blocks[i]) - startB));
    for (size_t i = 1; i < blocks.size(); i += 2) allocB->free(blocks[i]);
    void* whole = allocB->malloc(unsigned(areaSize - split - 64), got);
    EXPECT_NE(whole, nullptr);
    allocB->free(whole);
}

// Runs only inside the child process started by OtherProcessWritesIntoTheSameAddresses.
TEST(ShareMEMChild, WriteFromOtherProcess) {
    const char* name = std::getenv(kChildNameEnv);
    const char* baseText = std::getenv(kChildBaseEnv);
    if (!name) GTEST_SKIP() << "runs as a child of the cross-process tests";
    if (!baseText) {
        // Takes a side and dies without closing the link.
        Inbox in;
        ShareMEMBuffer* link = ShareMEMBuffer::open(name, 8, 64, 8, 64, 1 << 16, nullptr,
                                                    in.callback());
        std::_Exit(link && link->side() == 1 ? 0 : 1);
    }
    void* base = reinterpret_cast<void*>(std::strtoull(baseText, nullptr, 16));
    void* probe = mmap(base, kChildRange, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (probe != base) {
        if (probe != MAP_FAILED) munmap(probe, kChildRange);
        std::_Exit(kAddressTaken);
    }
    munmap(probe, kChildRange);
    Inbox in;
    std::unique_ptr<ShareMEMBuffer> link(
        ShareMEMBuffer::open(name, 8, 64, 8, 64, 1 << 16, base, in.callback()));
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(link->side(), 1);
    unsigned got = 0;
    char* block = static_cast<char*>(link->getMallckFreeObjcPtr()->malloc(100, got));
    ASSERT_NE(block, nullptr);
    std::strcpy(block, "written by the child");
    ASSERT_NE(link->write(&block, int(sizeof block)), 0);
    // Wait until the parent answered, so that the record was taken before the child leaves.
    ASSERT_TRUE(waitFor([&] { return in.count() == 1; }));
}

namespace {
// Runs the child test with the given extra environment; its exit status.
int runChild(const std::vector<std::string>& extraEnv) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    std::string filter = "--gtest_filter=ShareMEMChild.WriteFromOtherProcess";
    char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(ShareMEMBufferTest, TheSideOfADeadProcessIsTakenAgain) {
    const std::string name = shmName("dead");
    Inbox inA;
    std::unique_ptr<ShareMEMBuffer> a(
        ShareMEMBuffer::open(name.c_str(), 8, 64, 8, 64, 1 << 16, nullptr, inA.callback()));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->side(), 0);
    ASSERT_EQ(runChild({std::string(kChildNameEnv) + "=" + name}), 0)
        << "the child did not take the second side";
    // The child died holding side 1; a new process (here: a new link) takes it.
    Inbox inB;
    std::unique_ptr<ShareMEMBuffer> b(
        ShareMEMBuffer::open(name.c_str(), 8, 64, 8, 64, 1 << 16, nullptr, inB.callback()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->side(), 1);
    char record[] = "after the peer died";
    ASSERT_NE(a->write(record, int(sizeof record)), 0);
    ASSERT_TRUE(waitFor([&] { return inB.count() == 1; }));
    EXPECT_EQ(inB.copy()[0], std::string(record, sizeof record));
}

TEST(ShareMEMBufferTest, OtherProcessWritesIntoTheSameAddresses) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string filter = "--gtest_filter=ShareMEMChild.WriteFromOtherProcess";
    char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};

    // The address is chosen free in this process; the child reports when the same range is
    // taken in its own address space, and then another address is tried.
    bool done = false;
    for (int attempt = 0; attempt < 5 && !done; ++attempt) {
        const std::string name = shmName("process");
        std::atomic<char*> received{nullptr};
        void* base = freeAddress(kChildRange);
        ASSERT_NE(base, nullptr);
        std::unique_ptr<ShareMEMBuffer> link(ShareMEMBuffer::open(
            name.c_str(), 8, 64, 8, 64, 1 << 16, base,
            ShareMEMBuffer::ReceiveCallback([&](void* record, int length) {
                if (length == int(sizeof(char*))) {
                    char* p = nullptr;
                    std::memcpy(&p, record, sizeof p);
                    received = p;
                }
            })));
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(static_cast<char*>(link->getShareStartMemBuffer()) >= static_cast<char*>(base),
                  true);

        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
        char baseText[32];
        std::snprintf(baseText, sizeof baseText, "%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(base)));
        envStrings.push_back(std::string(kChildNameEnv) + "=" + name);
        envStrings.push_back(std::string(kChildBaseEnv) + "=" + baseText);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);

        int status = 0;
        bool exited = false;
        const bool settled = waitFor([&] {
            if (received.load()) return true;
            if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
            return exited;
        }, 8000);
        if (received.load()) {
            // The pointer the child wrote is valid here: the area is at the same address.
            EXPECT_STREQ(received.load(), "written by the child");
            link->getMallckFreeObjcPtr()->free(received.load());
            char ack = 1;
            EXPECT_NE(link->write(&ack, 1), 0);
        }
        if (!exited) {
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        ASSERT_TRUE(settled) << "the child neither wrote nor ended";
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == kAddressTaken) continue;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(received.load(), nullptr) << "nothing came from the child";
        done = true;
    }
    EXPECT_TRUE(done) << "no address range was free in both processes";
}
