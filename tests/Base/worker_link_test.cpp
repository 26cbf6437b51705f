// The parent's end of the playback worker's shared-memory link against a real worker-side
// process (ShareMemPeer), and names planted by another local user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/NamedMutex.h"
#include "Base/ShareMEMBuffer.h"

using namespace Ostrel::Base;

namespace {

// The playback worker's layout: 500 records of 304 bytes each way and a data area of 0x1E00000
// bytes.
constexpr int kRecord = 304;
constexpr int kCount = 500;
constexpr int kData = 0x1E00000;
constexpr uid_t kNobody = 65534;

std::string linkName(const char* what) {
    static int n = 0;
    return std::string("link-test-") + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++n);
}

struct Record {
    char bytes[kRecord] = {};
    Record(int channel, int code) {
        std::memcpy(bytes, &channel, 4);
        std::memcpy(bytes + 4, &code, 4);
    }
    Record() = default;
    int32_t at(int offset) const {
        int32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    }
    void set(int offset, int32_t v) { std::memcpy(bytes + offset, &v, 4); }
};

// Records the parent receives, waited for with a condition.
class LinkInbox {
public:
    ShareMEMBuffer::ReceiveCallback callback() {
        return ShareMEMBuffer::ReceiveCallback([this](void* data, int length) {
            if (!data) {
                ++m_breaks;
                return;
            }
            Record r;
            std::memcpy(r.bytes, data, size_t(std::min(length, kRecord)));
            std::lock_guard<std::mutex> guard(m_lock);
            m_records.push_back(r);
            m_arrived.notify_all();
        });
    }
    bool next(Record& out, int ms = 10000) {
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_arrived.wait_for(guard, std::chrono::milliseconds(ms),
                                [this] { return !m_records.empty(); }))
            return false;
        out = m_records.front();
        m_records.pop_front();
        return true;
    }

    // Times the link told of a peer that broke it.
    int breaks() const { return m_breaks.load(); }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<Record> m_records;
    std::atomic<int> m_breaks{0};
};

// A ShareMemPeer process; its stdout lines are read one at a time.
struct Peer {
    pid_t pid = -1;
    int out = -1;

    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Starts the program with args; inChild runs in the child before exec.
    explicit Peer(const std::vector<std::string>& args, const std::function<void()>& inChild = {}) {
        start(args, inChild);
    }
    void start(const std::vector<std::string>& args, const std::function<void()>& inChild = {}) {
        Peer& p = *this;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        std::vector<std::string> all = {SHARE_MEM_PEER};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        p.pid = ::fork();
        if (p.pid == 0) {
            ::dup2(fds[1], 1);
            if (inChild) inChild();
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
        ::close(fds[1]);
        p.out = fds[0];
    }
    // The next line it says ("" at its end).
    std::string line() {
        std::string text;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    int wait() {
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        pid = -1;
        if (out >= 0) ::close(out);
        out = -1;
        return status;
    }
    void kill() {
        if (pid > 0) ::kill(pid, SIGKILL);
        wait();
    }
    ~Peer() { kill(); }
};

// The parent's side: a worker-sized link below 4 GiB and a worker attached to it.
class WorkerLink : public ::testing::Test {
protected:
    void SetUp() override {
        name = linkName("worker");
        std::string error;
        link.reset(ShareMEMBuffer::createBelow4G(name.c_str(), kCount, kRecord, kCount, kRecord,
                                                 kData, inbox.callback(), &error));
        ASSERT_NE(link, nullptr) << error;
        ASSERT_LT(reinterpret_cast<uintptr_t>(link->baseAddress()) + 0x2000000ull, 1ull << 32);
        startWorker(worker);
    }
    void TearDown() override {
        if (link) {
            EXPECT_EQ(link->bytesInUse(), 0u) << "blocks left allocated";
        }
        worker.kill();
    }
    void startWorker(Peer& p) {
        const std::string base = std::to_string(reinterpret_cast<uintptr_t>(link->baseAddress()));
        p.start({"worker", "-n", name, "-p", base});
        ASSERT_GT(p.pid, 0);
        ASSERT_EQ(p.line(), "ready");
    }
    void send(const Record& r) { ASSERT_NE(link->write(const_cast<char*>(r.bytes), kRecord), 0); }
    // Has the worker allocate a block of `size` bytes (code 33) and keep it; its address.
    void workerBlock(uint32_t size, uint32_t& address) {
        Record want(1, 33);
        want.set(12, int32_t(size));
        const Record got = ask(want);
        ASSERT_EQ(got.at(300), 0);
        address = uint32_t(got.at(8));
    }
    // Sends a record and returns the worker's answer.
    Record ask(const Record& r) {
        send(r);
        Record answer;
        EXPECT_TRUE(inbox.next(answer)) << "no answer to code " << r.at(4);
        return answer;
    }
    // A block of the data area filled with a pattern; its byte sum.
    char* block(unsigned size, int32_t& sum) {
        unsigned got = 0;
        auto* p = static_cast<unsigned char*>(link->getMallckFreeObjcPtr()->malloc(size, got));
        sum = 0;
        for (unsigned i = 0; p && i < size; ++i) {
            p[i] = static_cast<unsigned char>(i * 7);
            sum = (sum + p[i]) & 0x7FFFFFFF;
        }
        return reinterpret_cast<char*>(p);
    }

    std::string name;
    LinkInbox inbox;
    std::unique_ptr<ShareMEMBuffer> link;
    Peer worker;
};

}  // namespace

TEST_F(WorkerLink, RecordsAndDataBlocksTravelBothWays) {
    Record echo(5, 1);
    std::memcpy(echo.bytes + 8, "a command", 10);
    Record back = ask(echo);
    EXPECT_EQ(std::memcmp(back.bytes, echo.bytes, kRecord), 0);

    // A media record in the data area, named by its 32-bit address: the worker reads it
    // and frees it.
    int32_t sum = 0;
    char* media = block(100000, sum);
    ASSERT_NE(media, nullptr);
    EXPECT_GT(link->bytesInUse(), 100000u);
    Record input(5, 27);
    input.set(8, int32_t(link->toAddress(media)));
    input.set(12, 100000);
    EXPECT_EQ(ask(input).at(300), sum);
    EXPECT_EQ(link->bytesInUse(), 0u) << "the worker freed the block";

    // A block the worker allocates: its address is checked here before it is read.
    Record alloc(5, 33);
    alloc.set(12, 280);
    back = ask(alloc);
    ASSERT_EQ(back.at(300), 0);
    auto* notice = static_cast<unsigned char*>(link->fromAddress(uint32_t(back.at(8)), 280));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice[0], 280 & 0xFF);
    EXPECT_EQ(notice[279], 280 & 0xFF);
    link->getMallckFreeObjcPtr()->free(notice);
}

TEST_F(WorkerLink, TheWorkerReadsOnlyTheParentsPartAndTheParentTakesBackOnlyItsBlocksOnce) {
    int32_t sum = 0;
    char* media = block(4000, sum);
    ASSERT_NE(media, nullptr);
    const uint32_t at = link->toAddress(media);
    ASSERT_NE(at, 0u);
    const uint32_t areaStart = link->toAddress(link->getShareStartMemBuffer());
    const uint32_t areaEnd = areaStart + link->getShareMemSize();
    const uint32_t workerPart = areaStart + uint32_t(link->splitOffset());
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t length;
    } cases[] = {
        {"null", 0, 16},
        {"below the area", areaStart - 64, 16},
        {"the worker's part", workerPart, 16},
        {"from the parent's part into the worker's", workerPart - 16, 32},
        {"the area's last bytes", areaEnd - 16, 16},
        {"past the area", areaEnd, 16},
        {"a length that wraps", at, 0xFFFFFFF0u},
    };
    for (const Case& c : cases) {
        Record input(1, 27);
        input.set(8, int32_t(c.address));
        input.set(12, int32_t(c.length));
        EXPECT_EQ(ask(input).at(300), -1) << c.what;
    }
    const uint64_t used = link->bytesInUse();
    EXPECT_GE(used, 4000u) << "nothing was freed by a refused address";
    // Inside the parent's part the worker reads what it is named and frees it: the parent takes
    // back only the start of a block it handed out, and only once.
    const uint64_t refused = link->refusedFrees();
    Record inside(1, 27);
    inside.set(8, int32_t(at + 64));
    inside.set(12, 16);
    EXPECT_NE(ask(inside).at(300), -1);
    EXPECT_EQ(link->bytesInUse(), used) << "the inside of a block was taken back";
    EXPECT_EQ(link->refusedFrees(), refused + 1);
    Record input(1, 27);
    input.set(8, int32_t(at));
    input.set(12, 4000);
    EXPECT_EQ(ask(input).at(300), sum);
    EXPECT_EQ(link->bytesInUse(), 0u);
    ask(input);
    EXPECT_EQ(link->bytesInUse(), 0u);
    EXPECT_EQ(link->refusedFrees(), refused + 2) << "a block freed twice";
}

TEST_F(WorkerLink, ForgedForeignAndRepeatedFreeRecordsAreRefused) {
    int32_t sum = 0;
    char* a = block(400, sum);
    char* b = block(400, sum);
    ASSERT_TRUE(a && b);
    const uint64_t aOnly = link->bytesInUse() / 2;
    auto offset = [&](const char* p) { return int32_t(p - static_cast<char*>(link->getShareStartMemBuffer())); };
    const int32_t frees[] = {
        offset(a) + 64,                                   // inside a block
        int32_t(link->splitOffset()),                     // the worker's own part
        int32_t(0xFFFFFFC0u),                             // past the area
        offset(b) + (64 << 10),                           // free space of the parent's
        offset(b),                                        // a block handed out: taken back
        offset(b),                                        // the same again
    };
    const uint64_t refused = link->refusedFrees();
    Record forge(1, 48);
    forge.set(12, int32_t(sizeof frees / sizeof frees[0]));
    for (size_t i = 0; i < sizeof frees / sizeof frees[0]; ++i) forge.set(16 + 4 * int(i), frees[i]);
    ask(forge);
    EXPECT_EQ(link->bytesInUse(), aOnly) << "only the block named at its start was taken back";
    EXPECT_EQ(link->refusedFrees(), refused + 5);
    EXPECT_FALSE(link->broken()) << "a refused free is counted, not a broken link";
    // The block left is whole and still this side's.
    EXPECT_EQ(link->blockAt(link->toAddress(a), 400), static_cast<void*>(a));
    link->getMallckFreeObjcPtr()->free(a);
}

TEST_F(WorkerLink, AFullRingRefusesTheWriteAndAWorkerKilledHoldingItsRingLockIsRecovered) {
    // The worker takes its ring lock inside its receive callback and stays there; the record
    // it handles was taken out of the ring, so 500 more fit, then write returns 0.
    send(Record(1, 41));
    ASSERT_EQ(worker.line(), "held");
    Record idle(1, 0);
    int written = 0;
    while (written < kCount + 1 && link->write(idle.bytes, kRecord)) ++written;
    EXPECT_EQ(written, kCount);
    EXPECT_EQ(link->write(idle.bytes, kRecord), 0);

    // Killed while holding the lock of the ring it writes: a new worker takes the dead side,
    // its first write takes the lock over, and the records left in the parent's ring are
    // served.
    worker.kill();
    Peer second;
    startWorker(second);
    Record echo(2, 1);
    std::memcpy(echo.bytes + 8, "after the kill", 15);
    ASSERT_TRUE([&] {
        // The new worker drains the waiting records; the ring has room again.
        for (int i = 0; i < 1000; ++i) {
            if (link->write(echo.bytes, kRecord)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }());
    Record back;
    ASSERT_TRUE(inbox.next(back));
    EXPECT_EQ(std::memcmp(back.bytes, echo.bytes, kRecord), 0);
    send(Record(0, 99));
    EXPECT_EQ(second.wait(), 0);
}

TEST_F(WorkerLink, AWorkerKilledHoldingTheAllocatorLockDoesNotBlockTheParent) {
    int32_t sum = 0;
    char* kept = block(5000, sum);
    ASSERT_NE(kept, nullptr);
    send(Record(1, 40));
    ASSERT_EQ(worker.line(), "held");
    worker.kill();
    // The parent's next allocation and write go through; the allocator's books still hold.
    char* media = block(3000, sum);
    ASSERT_NE(media, nullptr);
    EXPECT_NE(link->fromAddress(link->toAddress(kept), 5000), nullptr);
    link->getMallckFreeObjcPtr()->free(kept);
    Peer second;
    startWorker(second);
    Record input(1, 27);
    input.set(8, int32_t(link->toAddress(media)));
    input.set(12, 3000);
    EXPECT_EQ(ask(input).at(300), sum);
}

TEST_F(WorkerLink, LocksTheWorkerHoldsNeverStopTheParentAndIndicesItForgesBreakTheLink) {
    // Each case gets a link and a worker of its own.
    struct Case {
        const char* what;
        int code;
        const char* said;
        bool breaks;
    } cases[] = {
        {"the worker's allocation lock held", 40, "held", false},
        {"the worker's write lock held", 41, "held", false},
        {"a read index of the parent's ring past what the parent wrote", 43, "forged", true},
        {"a write index of the worker's ring more than a ring ahead", 44, "forged", true},
        {"a write index of the worker's free ring more than a ring ahead", 47, "forged", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        worker.kill();
        link.reset();
        ASSERT_NO_FATAL_FAILURE(SetUp());
        const int breaks = inbox.breaks();
        send(Record(1, k.code));
        ASSERT_EQ(worker.line(), k.said);
        Record idle(1, 0);
        unsigned got = 0;
        // Each call returns at once, whatever the worker did: nothing of the parent's waits on it.
        auto attempt = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            const bool wrote = link->write(idle.bytes, kRecord) != 0;
            void* p = link->getMallckFreeObjcPtr()->malloc(100, got);
            if (p) link->getMallckFreeObjcPtr()->free(p);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
            return wrote && p;
        };
        if (!k.breaks) {
            EXPECT_TRUE(attempt());
            EXPECT_FALSE(link->broken());
            continue;
        }
        bool broke = false;
        for (int i = 0; i < 5000 && !broke; ++i) {
            attempt();
            broke = link->broken();
            if (!broke) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(broke);
        // The receive thread tells its owner once.
        for (int i = 0; i < 5000 && inbox.breaks() == breaks; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(inbox.breaks(), breaks + 1);
        // Broken for good: nothing is taken from the link again.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(link->write(idle.bytes, kRecord));
        EXPECT_EQ(link->getMallckFreeObjcPtr()->malloc(100, got), nullptr);
        EXPECT_EQ(link->fromAddress(link->toAddress(link->getShareStartMemBuffer()) + 64, 1), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    }
    worker.kill();
    link.reset();
}

TEST_F(WorkerLink, AWorkerRewritingEveryWordOfTheSegmentNeverCrashesOrHoldsTheParent) {
    // The worker rewrites every word of the segment, pass after pass, while threads of the parent
    // write records, allocate, fill and free blocks and resolve addresses in both halves.
    send(Record(1, 45));
    ASSERT_EQ(worker.line(), "churning");
    std::atomic<bool> stop{false};
    std::atomic<int64_t> slowest{0};
    auto parentThread = [&](int seed) {
        uint32_t x = uint32_t(seed) * 2654435761u + 1;
        auto next = [&] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        IMallcFreeMemObjcPtr* alloc = link->getMallckFreeObjcPtr();
        const uint32_t areaStart = link->toAddress(link->getShareStartMemBuffer());
        char copy[512];
        while (!stop.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            unsigned got = 0;
            char* p = static_cast<char*>(alloc->malloc(1 + next() % 8192, got));
            if (p) std::memset(p, 0x33, got);
            Record r(1, 27);
            r.set(8, int32_t(link->toAddress(p)));
            link->write(r.bytes, kRecord);
            if (p && next() % 2) alloc->free(p);
            const uint32_t address = areaStart + next() % link->getShareMemSize();
            if (const void* q = link->peerBlockAt(address, sizeof copy)) std::memcpy(copy, q, sizeof copy);
            if (const void* q = link->fromAddress(address, 16)) std::memcpy(copy, q, 16);
            link->bytesInUse();
            const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count();
            int64_t seen = slowest.load();
            while (took > seen && !slowest.compare_exchange_weak(seen, took)) {
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(parentThread, t + 1);
    // Long enough for many passes over the indices; the link breaks on the first made-up one.
    for (int i = 0; i < 10000 && !link->broken(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(link->broken());
    EXPECT_LT(slowest.load(), 1000) << "a call waited on the worker";
    worker.kill();
    link.reset();
}

TEST_F(WorkerLink, AWorkerChurningTheDataAreaAndTheRecordSlotsLeavesTheLinkUpAndTheBlocksComeBack) {
    // Words the worker may write at will (the data area, the contents of the record slots) break
    // nothing: the link stays up, the parent's books stay whole, and once the worker is calm again
    // records and blocks travel as before.
    Record churn(1, 46);
    churn.set(12, 1500);
    send(churn);
    ASSERT_EQ(worker.line(), "churning");
    std::atomic<bool> stop{false};
    auto parentThread = [&](int seed) {
        uint32_t x = uint32_t(seed) * 2654435761u + 1;
        IMallcFreeMemObjcPtr* alloc = link->getMallckFreeObjcPtr();
        std::vector<void*> held;
        while (!stop.load()) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            unsigned got = 0;
            if (void* p = alloc->malloc(1 + x % 65536, got)) {
                std::memset(p, 0x33, got);
                held.push_back(p);
            }
            if (!held.empty() && (held.size() > 64 || (x & 1))) {
                alloc->free(held.front());
                held.erase(held.begin());
            }
            Record echo(1, 1);
            link->write(echo.bytes, kRecord);
        }
        for (void* p : held) alloc->free(p);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back(parentThread, t + 1);
    EXPECT_EQ(worker.line(), "calm");
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_FALSE(link->broken());
    EXPECT_EQ(inbox.breaks(), 0);
    // Every block the parent handed out came back to its books: the area is whole again.
    EXPECT_EQ(link->bytesInUse(), 0u);
    unsigned got = 0;
    void* whole = link->getMallckFreeObjcPtr()->malloc(unsigned(link->splitOffset()) - 64, got);
    EXPECT_NE(whole, nullptr) << "the parent's part is no longer in one piece";
    link->getMallckFreeObjcPtr()->free(whole);
    // Records travel both ways again, and a block named to the worker comes back from it.
    int32_t sum = 0;
    char* media = block(100000, sum);
    ASSERT_NE(media, nullptr);
    Record input(5, 27);
    input.set(8, int32_t(link->toAddress(media)));
    input.set(12, 100000);
    // The ring may still hold echoes of the churn for a moment.
    bool sent = false;
    for (int i = 0; i < 10000 && !sent; ++i) {
        sent = link->write(input.bytes, kRecord) != 0;
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(sent);
    Record answer;
    bool answered = false;
    while (!answered && inbox.next(answer)) answered = answer.at(4) == 27;  // echoes of the churn first
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer.at(300), sum);
    EXPECT_EQ(link->bytesInUse(), 0u) << "the worker gave the block back";
    // Every churned record is behind that answer: none of them broke the link either.
    EXPECT_FALSE(link->broken());
    EXPECT_EQ(inbox.breaks(), 0);
}

TEST_F(WorkerLink, PeerBlockAtTakesOnlyTheWorkersPartAndTheWorkerTakesBackWhatTheParentFrees) {
    int32_t sum = 0;
    char* own = block(400, sum);
    ASSERT_NE(own, nullptr);
    uint32_t theirs = 0;
    ASSERT_NO_FATAL_FAILURE(workerBlock(400, theirs));
    const uint32_t areaStart = link->toAddress(link->getShareStartMemBuffer());
    const uint32_t workerPart = areaStart + uint32_t(link->splitOffset());
    const uint32_t areaEnd = areaStart + link->getShareMemSize();
    EXPECT_NE(link->blockAt(link->toAddress(own), 400), nullptr);
    EXPECT_EQ(link->blockAt(link->toAddress(own) + 64, 16), nullptr) << "not the start of one of ours";
    EXPECT_EQ(link->peerBlockAt(link->toAddress(own), 400), nullptr) << "one of ours";
    EXPECT_EQ(link->peerBlockAt(workerPart - 16, 32), nullptr) << "reaching into our part";
    EXPECT_EQ(link->peerBlockAt(areaEnd - 16, 32), nullptr) << "reaching past the area";
    void* block = link->peerBlockAt(theirs, 400);
    ASSERT_NE(block, nullptr);
    // Freed here, taken back by the worker: its next block of that size is the same one.
    link->getMallckFreeObjcPtr()->free(block);
    uint32_t again = 0;
    ASSERT_NO_FATAL_FAILURE(workerBlock(400, again));
    EXPECT_EQ(again, theirs);
    link->getMallckFreeObjcPtr()->free(link->peerBlockAt(again, 400));
    link->getMallckFreeObjcPtr()->free(own);
}

TEST_F(WorkerLink, AnExistingNameIsRefusedAndTheSegmentIsPrivate) {
    std::string error;
    LinkInbox other;
    EXPECT_EQ(ShareMEMBuffer::createBelow4G(name.c_str(), kCount, kRecord, kCount, kRecord, kData,
                                            other.callback(), &error),
              nullptr);
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    struct stat st;
    ASSERT_EQ(::stat(("/dev/shm" + ShareMEMBuffer::systemName(name.c_str())).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Both sides are taken: a third process cannot attach.
    const std::string base = std::to_string(reinterpret_cast<uintptr_t>(link->baseAddress()));
    Peer third({"worker", "-n", name, "-p", base});
    EXPECT_EQ(third.line(), "error: both sides are in use");
}

TEST(WorkerLinkSetUp, TheWorkerNeverCreatesAndChecksItsBaseAddress) {
    const std::string name = linkName("absent");
    Peer w({"worker", "-n", name, "-p", "1073741824"});
    EXPECT_EQ(w.line().rfind("error: cannot open the segment", 0), 0u);
    EXPECT_EQ(WEXITSTATUS(w.wait()), 3);
    EXPECT_FALSE(ShareMEMBuffer::unlink(name.c_str())) << "attach created the name";
    Peer bad({"worker", "-n", name, "-p", "99999999999999999999999"});
    EXPECT_EQ(WEXITSTATUS(bad.wait()), 2);
}

// Both ends in one process: the segment has no name at any moment, works as a created one does
// below 4 GiB, and no other process can attach to it by its label.
TEST(WorkerLinkSetUp, AnUnnamedLinkHasNoNameAndNoOtherProcessFindsIt) {
    const std::string label = linkName("unnamed");
    const std::string file = "/dev/shm" + ShareMEMBuffer::systemName(label.c_str());
    std::string error;
    std::unique_ptr<ShareMEMBuffer> link(ShareMEMBuffer::createUnnamedBelow4G(
        label.c_str(), kCount, kRecord, kCount, kRecord, kData, ShareMEMBuffer::ReceiveCallback(), &error));
    ASSERT_NE(link, nullptr) << error;
    struct stat st;
    EXPECT_NE(::stat(file.c_str(), &st), 0) << file << " exists";
    EXPECT_EQ(link->side(), 0);
    ASSERT_LT(reinterpret_cast<uintptr_t>(link->baseAddress()) + 0x2000000ull, 1ull << 32);
    unsigned got = 0;
    void* block = link->getMallckFreeObjcPtr()->malloc(1000, got);
    ASSERT_NE(block, nullptr);
    const uint32_t address = link->toAddress(block);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(link->blockAt(address, 1000), block);
    link->getMallckFreeObjcPtr()->free(block);
    EXPECT_EQ(link->bytesInUse(), 0u);
    EXPECT_FALSE(link->unlinkName()) << "an unnamed link has a name to remove";

    const std::string base = std::to_string(reinterpret_cast<uintptr_t>(link->baseAddress()));
    Peer other({"worker", "-n", label, "-p", base});
    EXPECT_EQ(other.line().rfind("error: cannot open the segment", 0), 0u);
    // The label is no name: a named link of the same label is made beside it.
    std::unique_ptr<ShareMEMBuffer> named(ShareMEMBuffer::createBelow4G(
        label.c_str(), 4, 64, 4, 64, 1 << 16, ShareMEMBuffer::ReceiveCallback(), &error));
    EXPECT_NE(named, nullptr) << error;
    named.reset();
    EXPECT_NE(::stat(file.c_str(), &st), 0) << file << " left behind";
}

TEST(WorkerLinkSetUp, BaseAddressText) {
    struct Case {
        const char* text;
        bool ok;
        uintptr_t value;
    } cases[] = {
        {"1073741824", true, 0x40000000},
        {"4294963200", true, 0xFFFFF000},
        {"4096", true, 0x1000},
        {"4294967296", false, 0},            // 4 GiB
        {"18446744073709551616", false, 0},  // 2^64: wraps a 64-bit value
        {"99999999999999999999999", false, 0},
        {"0", false, 0},
        {"", false, 0},
        {"-4096", false, 0},
        {"+4096", false, 0},
        {" 4096", false, 0},
        {"4096 ", false, 0},
        {"0x1000", false, 0},
        {"4097", false, 0},  // not page-aligned
    };
    for (const Case& c : cases) {
        void* base = reinterpret_cast<void*>(uintptr_t(1));
        EXPECT_EQ(ShareMEMBuffer::parseBaseAddress(c.text, base), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(reinterpret_cast<uintptr_t>(base), c.ok ? c.value : 1u) << c.text;
    }
    void* base = nullptr;
    EXPECT_FALSE(ShareMEMBuffer::parseBaseAddress(nullptr, base));
}

TEST(WorkerLinkSetUp, AFullDevShmFailsAtCreation) {
    // In a mount namespace of its own, the peer finds a 1 MiB /dev/shm: the 30 MiB link must
    // fail when it is made, with the reason, instead of raising SIGBUS when touched.
    const std::string name = linkName("full");
    Peer p({"create", "-n", name}, [] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0) {
            const char line[] = "no namespace\n";
            (void)!::write(1, line, sizeof line - 1);
            std::_Exit(77);
        }
    });
    const std::string said = p.line();
    const int status = p.wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    EXPECT_EQ(said.rfind("error: cannot reserve", 0), 0u) << said;
    EXPECT_NE(said.find("No space left"), std::string::npos) << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << said;
}

namespace {
// Makes the file under /dev/shm what another user would have left: open to everybody, or
// (when this test runs as root) owned by somebody else.
void plant(const std::string& path, bool otherOwner) {
    if (otherOwner) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    } else {
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    }
}
}  // namespace

TEST(PlantedNames, ASegmentOfAnotherUserOrOpenToOthersIsRefused) {
    for (bool otherOwner : {false, true}) {
        if (otherOwner && ::geteuid() != 0) continue;  // only root can plant for another uid
        SCOPED_TRACE(otherOwner ? "owned by another user" : "mode 0666");
        const std::string name = linkName("planted");
        // The planter sets up a real link first, so that the layout matches.
        std::unique_ptr<ShareMEMBuffer> planted(ShareMEMBuffer::open(
            name.c_str(), 8, 64, 8, 64, 1 << 16, nullptr, ShareMEMBuffer::ReceiveCallback()));
        ASSERT_NE(planted, nullptr);
        plant("/dev/shm" + ShareMEMBuffer::systemName(name.c_str()), otherOwner);
        std::string error;
        std::unique_ptr<ShareMEMBuffer> victim(
            ShareMEMBuffer::open(name.c_str(), 8, 64, 8, 64, 1 << 16, nullptr,
                                 ShareMEMBuffer::ReceiveCallback(), &error));
        EXPECT_EQ(victim, nullptr) << "the planted segment was used";
        EXPECT_NE(error.find(otherOwner ? "another user" : "open to other users"),
                  std::string::npos)
            << error;
        std::unique_ptr<ShareMEMBuffer> worker(
            ShareMEMBuffer::attach(name.c_str(), 8, 64, 8, 64, 1 << 16, nullptr,
                                   ShareMEMBuffer::ReceiveCallback(), &error));
        EXPECT_EQ(worker, nullptr);
    }
}

TEST(PlantedNames, ASemaphoreOfAnotherUserOrOpenToOthersIsRefused) {
    for (bool otherOwner : {false, true}) {
        if (otherOwner && ::geteuid() != 0) continue;
        SCOPED_TRACE(otherOwner ? "owned by another user" : "mode 0666");
        const std::string name = linkName("planted-sem");
        NamedSemaphore::unlink(name);
        {
            NamedSemaphore planted(name);
            ASSERT_TRUE(planted.isOpen());
        }
        std::string path = "/dev/shm/sem.norix-" + std::to_string(::getuid()) + "-" + name;
        ASSERT_EQ(::access(path.c_str(), F_OK), 0) << path;
        plant(path, otherOwner);
        NamedSemaphore victim(name);
        EXPECT_FALSE(victim.isOpen()) << "the planted semaphore was used";
        EXPECT_FALSE(victim.post());
        EXPECT_TRUE(NamedSemaphore::unlink(name));
        // With the planted one gone, the name works again.
        NamedSemaphore fresh(name);
        EXPECT_TRUE(fresh.isOpen());
        NamedSemaphore second(name);
        ASSERT_TRUE(second.isOpen()) << "an existing private semaphore of ours is used";
        EXPECT_TRUE(fresh.post());
        EXPECT_NE(second.wait(5000), 0);
        NamedSemaphore::unlink(name);
    }
}

TEST(LinkAddresses, FromAddressAcceptsOnlyRangesInsideOneAllocatedBlock) {
    const std::string name = linkName("ranges");
    std::unique_ptr<ShareMEMBuffer> link(ShareMEMBuffer::createBelow4G(
        name.c_str(), 4, 64, 4, 64, 1 << 16, ShareMEMBuffer::ReceiveCallback()));
    ASSERT_NE(link, nullptr);
    IMallcFreeMemObjcPtr* alloc = link->getMallckFreeObjcPtr();
    unsigned gotA = 0, gotB = 0, gotC = 0;
    char* a = static_cast<char*>(alloc->malloc(1000, gotA));
    char* b = static_cast<char*>(alloc->malloc(64, gotB));
    char* c = static_cast<char*>(alloc->malloc(200, gotC));
    ASSERT_TRUE(a && b && c);
    alloc->free(b);
    auto addr = [&](const char* p) { return uint64_t(link->toAddress(p)); };
    struct Case {
        const char* what;
        uint64_t address;
        uint64_t length;
        const char* expect;
    } cases[] = {
        {"a whole block", addr(a), gotA, a},
        {"inside a block", addr(a) + 10, 100, a + 10},
        {"an empty range at a block", addr(c), 0, c},
        {"one byte past a block", addr(a), uint64_t(gotA) + 1, nullptr},
        {"a freed block", addr(b), 16, nullptr},
        {"across two blocks", addr(a) + gotA - 8, 64, nullptr},
        {"a block header", addr(c) - 8, 8, nullptr},
        {"the free space at the end", addr(c) + 4096, 16, nullptr},
        {"zero", 0, 1, nullptr},
        {"a huge length", addr(a), ~0ull, nullptr},
        {"far above the area", addr(a) + (1ull << 40), 1, nullptr},
    };
    for (const Case& k : cases)
        EXPECT_EQ(link->fromAddress(k.address, k.length), static_cast<const void*>(k.expect))
            << k.what;
    // What is handed over to be freed must name a block's start.
    const Case starts[] = {
        {"a whole block", addr(a), gotA, a},
        {"the start of a block, part of it", addr(c), 16, c},
        {"inside a block, 16-aligned", addr(a) + 16, 16, nullptr},
        {"more than the block", addr(a), uint64_t(gotA) + 1, nullptr},
        {"a freed block", addr(b), 16, nullptr},
        {"a block header", addr(c) - 32, 8, nullptr},
    };
    for (const Case& k : starts)
        EXPECT_EQ(link->blockAt(k.address, k.length), static_cast<const void*>(k.expect)) << k.what;
    int local = 0;
    EXPECT_EQ(link->toAddress(&local), 0u);
    alloc->free(a);
    alloc->free(c);
    EXPECT_EQ(link->bytesInUse(), 0u);
    EXPECT_EQ(link->fromAddress(addr(a), 16), nullptr);
}
