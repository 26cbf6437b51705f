// The worker's end of a shared-memory link, for the link tests: a real second process that
// attaches as the playback worker does ("-p" base address, "-n" name) and answers records.
//
//   ShareMemPeer worker -p BASE -n NAME   attach and serve until told to leave
//   ShareMemPeer create -n NAME           create a worker-sized link below 4 GiB, then leave
//
// Everything it has to say goes to stdout as one line: "ready", "held", "created", or
// "error: <text>". Records are 304 bytes: channel at 0, code at 4, payload from 8, result
// at 300. Codes served:
//   1  echo the record back
//   27 check the block named by the 32-bit address at 8 and the length at 12, answer the sum
//      of its bytes (-1 when fromAddress refuses it) and free it
//   33 allocate the length at 12, fill it with the low byte of the length, answer its 32-bit
//      address at 8 (result -1 when the area is full)
//   40 take this side's allocation lock, 41 its write lock (both in its own memory), say "held"
//      and wait to be killed
//   43 store a read index of the parent's ring past what the parent wrote, 44 a write index of
//      its own ring more than a ring ahead, 47 a write index of its free ring more than a ring
//      ahead (each with nothing written), say "forged" and wait to be killed
//   45 keep rewriting every word of the segment (the data area included) with made-up values,
//      one pass after another, after saying "churning", until killed
//   46 rewrite, from a thread of its own, words all over the data area and both rings' record
//      slots (never an index) with made-up values for the ms at 12, saying "churning" first and
//      "calm" at the end, while records are still served
//   48 send free records naming the area offsets from 16 on (their count at 12), unchecked, then
//      echo the record back
//   99 leave (exit code 0)
// Other codes are ignored.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Base/Log.h"
#include "Base/ShareMEMBuffer.h"
// The segment's layout, to find the record slots (a test peer may read the header).
#include "../../../src/Lib/Base/src/ShareMemSegment.h"

using Ostrel::Base::ShareMEMBuffer;

namespace {

// The playback worker's layout: 500 records of 304 bytes each way and a data area of 0x1E00000
// bytes.
constexpr int kRecord = 304;
constexpr int kCount = 500;
constexpr int kData = 0x1E00000;
// Set once attach returned; the receive thread may start before that.
std::atomic<ShareMEMBuffer*> g_linkSet{nullptr};
std::mutex g_lock;
std::condition_variable g_leaveSignal;
bool g_leave = false;

#if defined(__SANITIZE_THREAD__)
#define PEER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PEER_TSAN 1
#endif
#endif
#ifdef PEER_TSAN
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
#endif

// ThreadSanitizer no longer records the writes of the calling thread.
void ignoreOwnWrites() {
#ifdef PEER_TSAN
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
}

void say(const std::string& line) {
    std::string text = line + "\n";
    if (::write(1, text.data(), text.size()) < 0) std::_Exit(5);
}

int32_t get32(const char* r, int at) {
    int32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
}
void put32(char* r, int at, int32_t v) { std::memcpy(r + at, &v, 4); }

void answer(ShareMEMBuffer* link, char* record) {
    while (!link->write(record, kRecord))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void serve(void* data, int length) {
    ShareMEMBuffer* link = g_linkSet.load();
    if (length != kRecord || !link) return;
    char r[kRecord];
    std::memcpy(r, data, kRecord);
    switch (get32(r, 4)) {
        case 1:
            answer(link, r);
            break;
        case 27: {
            const uint32_t address = uint32_t(get32(r, 8));
            const uint32_t size = uint32_t(get32(r, 12));
            // Nothing the parent names is touched before this check.
            auto* p = static_cast<unsigned char*>(link->fromAddress(address, size));
            int32_t sum = -1;
            if (p) {
                sum = 0;
                for (uint32_t i = 0; i < size; ++i) sum = (sum + p[i]) & 0x7FFFFFFF;
                link->getMallckFreeObjcPtr()->free(p);
            }
            put32(r, 300, sum);
            answer(link, r);
            break;
        }
        case 33: {
            const uint32_t size = uint32_t(get32(r, 12));
            unsigned got = 0;
            void* p = link->getMallckFreeObjcPtr()->malloc(size, got);
            if (p) std::memset(p, int(size & 0xFF), size);
            put32(r, 8, int32_t(link->toAddress(p)));
            put32(r, 300, p ? 0 : -1);
            answer(link, r);
            break;
        }
        case 40:
        case 41:
            link->holdLockForTest(get32(r, 4) == 40 ? ShareMEMBuffer::TestLock::Allocation
                                                    : ShareMEMBuffer::TestLock::Write);
            say("held");
            for (;;) ::pause();
        case 43:
        case 44:
        case 47: {
            const int code = get32(r, 4);
            const uint64_t far = uint64_t(1) << 40;
            // Nothing is written after it: a write would store this side's own index again.
            link->forgeIndexForTest(code == 43   ? ShareMEMBuffer::SharedIndex::PeerRingRead
                                    : code == 44 ? ShareMEMBuffer::SharedIndex::OwnRingWrite
                                                 : ShareMEMBuffer::SharedIndex::OwnFreesWrite,
                                    far);
            say("forged");
            for (;;) ::pause();
        }
        case 45: {
            // Every word of the mapping, pass after pass, with values that change each pass.
            auto* begin = static_cast<uint32_t*>(link->baseAddress());
            auto* end = reinterpret_cast<uint32_t*>(static_cast<char*>(link->getShareStartMemBuffer()) +
                                                    link->getShareMemSize());
            say("churning");
            uint32_t x = 0x9E3779B9u;
            for (;;) {
                for (uint32_t* w = begin; w < end; ++w) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    __atomic_store_n(w, x, __ATOMIC_RELAXED);
                }
            }
        }
        case 46: {
            const int ms = get32(r, 12);
            std::thread([link, ms] {
                // The slots of both rings, as the segment's header lays them out, and the area.
                const auto* header = static_cast<const Ostrel::Base::shm::SegHeader*>(link->baseAddress());
                char* base = static_cast<char*>(link->baseAddress());
                std::vector<std::pair<uint32_t*, uint32_t*>> ranges;
                for (const auto& ring : header->rings)
                    ranges.emplace_back(reinterpret_cast<uint32_t*>(base + ring.offset),
                                        reinterpret_cast<uint32_t*>(base + ring.offset + ring.stride * ring.count));
                char* area = static_cast<char*>(link->getShareStartMemBuffer());
                ranges.emplace_back(reinterpret_cast<uint32_t*>(area),
                                    reinterpret_cast<uint32_t*>(area + link->getShareMemSize()));
                say("churning");
                // This process races itself here on purpose: its link reads what this thread
                // writes. The race is the test's, not a fault to report.
                ignoreOwnWrites();
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                uint32_t x = 0x9E3779B9u;
                while (std::chrono::steady_clock::now() < until)
                    for (const auto& range : ranges)
                        for (uint32_t* w = range.first; w < range.second; w += 7) {
                            x ^= x << 13;
                            x ^= x >> 17;
                            x ^= x << 5;
                            *reinterpret_cast<volatile uint32_t*>(w) = x;  // plain: its recording is off
                        }
                say("calm");
            }).detach();
            break;
        }
        case 48: {
            const int32_t count = get32(r, 12);
            for (int32_t i = 0; i < count && 16 + 4 * i + 4 <= 300; ++i)
                link->sendFreeRecordForTest(uint32_t(get32(r, 16 + 4 * i)));
            answer(link, r);
            break;
        }
        case 99: {
            std::lock_guard<std::mutex> guard(g_lock);
            g_leave = true;
            g_leaveSignal.notify_all();
            break;
        }
        default:
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // stdout carries the answers to the test; log lines go to stderr.
    Ostrel::Base::setlogprinter(Ostrel::Base::LogPrinter(
        [](Ostrel::Base::LOG_Level, const char* text) { std::fputs(text, stderr); }));
    const std::string mode = argv[1];
    const char* name = nullptr;
    const char* baseText = nullptr;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-n") == 0) name = argv[i + 1];
        if (std::strcmp(argv[i], "-p") == 0) baseText = argv[i + 1];
    }
    if (!name) return 2;
    std::string error;
    if (mode == "create") {
        ShareMEMBuffer* link = ShareMEMBuffer::createBelow4G(
            name, kCount, kRecord, kCount, kRecord, kData, ShareMEMBuffer::ReceiveCallback(), &error);
        if (!link) {
            say("error: " + error);
            return 3;
        }
        say("created");
        delete link;
        return 0;
    }
    void* base = nullptr;
    if (mode != "worker" || !ShareMEMBuffer::parseBaseAddress(baseText, base)) return 2;
    ShareMEMBuffer* link = ShareMEMBuffer::attach(name, kCount, kRecord, kCount, kRecord, kData, base,
                                                  ShareMEMBuffer::ReceiveCallback(&serve), &error);
    if (!link) {
        say("error: " + error);
        return 3;
    }
    g_linkSet = link;
    say("ready");
    {
        std::unique_lock<std::mutex> guard(g_lock);
        g_leaveSignal.wait(guard, [] { return g_leave; });
    }
    g_linkSet = nullptr;
    delete link;
    return 0;
}
