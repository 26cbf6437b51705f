// fuzz-libs: ViewerKitRecords Base
// The parent's side of the worker link while its peer rewrites the segment at random. The input
// is a list of steps that make records and blocks flow both ways (the parent allocates media
// blocks, writes records naming them and frees them; the worker allocates encryption notices and
// names them to the parent, writes records of any bytes and frees the parent's blocks) and a list
// of (offset, value) words that a thread of the peer's writes into the segment, over and over,
// while the steps run. Each record the parent receives goes through the player library's reading
// of worker records. No crash, no sanitizer report, every call returns, and the parent's books
// never claim more than its part; a link the peer broke, or whose worker part is full (of notices
// the parent could not give back: it was named an inner address), is replaced by a new one; and
// while the link is up, every record the worker wrote reaches the parent.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Base/ShareMEMBuffer.h"
#include "WorkerRecord.h"

using namespace Ostrel;
using namespace Ostrel::PlayWorker;

namespace {

constexpr int kAreaSize = 1 << 20;
constexpr int kSlots = 8;

struct Pair {
    Base::ShareMEMBuffer* parent = nullptr;
    Base::ShareMEMBuffer* worker = nullptr;
    // The parent's link as its receive callback sees it (set once create returned).
    std::atomic<Base::ShareMEMBuffer*>* view = nullptr;
};

std::atomic<uint64_t> g_received{0};

Pair open() {
    static int counter = 0;
    const std::string name =
        "fuzz-worker-segment-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    Pair p;
    std::string error;
    auto* view = new std::atomic<Base::ShareMEMBuffer*>(nullptr);
    p.view = view;
    p.parent = Base::ShareMEMBuffer::createBelow4G(
        name.c_str(), kSlots, int(sizeof(PROCESS_MESSAGE)), kSlots, int(sizeof(PROCESS_MESSAGE)), kAreaSize,
        Base::ShareMEMBuffer::ReceiveCallback([view](void* data, int length) {
            // What the parent does with each record of the worker's.
            Ostrel::ViewerKit::WorkerRecord r;
            Ostrel::ViewerKit::readWorkerRecord(data, length, 64, view->load(), r);
            ++g_received;
        }),
        &error);
    if (!p.parent) std::abort();
    view->store(p.parent);
    p.worker = Base::ShareMEMBuffer::attach(name.c_str(), kSlots, int(sizeof(PROCESS_MESSAGE)), kSlots,
                                            int(sizeof(PROCESS_MESSAGE)), kAreaSize, nullptr,
                                            Base::ShareMEMBuffer::ReceiveCallback([](void*, int) {}), &error);
    if (!p.worker) std::abort();
    p.parent->unlinkName();  // nothing left behind in /dev/shm
    return p;
}

Pair g_pair;
// The worker's part had no room for a notice: the next input starts on a new pair.
bool g_workerPartFull = false;

// The same byte of the area in the other side's mapping.
char* across(Base::ShareMEMBuffer* from, Base::ShareMEMBuffer* to, const void* p) {
    return static_cast<char*>(to->getShareStartMemBuffer()) +
           (static_cast<const char*>(p) - static_cast<const char*>(from->getShareStartMemBuffer()));
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(at < size ? data[at++] : 0) << (8 * i);
        return v;
    }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    bool more() const { return at < size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_pair.parent || g_pair.parent->broken() || g_pair.worker->broken() || g_workerPartFull) {
        g_workerPartFull = false;
        // The receive threads end before the memory goes.
        delete g_pair.worker;
        delete g_pair.parent;
        delete g_pair.view;
        g_pair = open();
    }
    Base::ShareMEMBuffer* parent = g_pair.parent;
    Base::ShareMEMBuffer* worker = g_pair.worker;
    Reader in{data, size};

    // The words the peer keeps writing: up to 16 of them, anywhere in the segment.
    const int words = in.u8() % 17;
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    char* base = static_cast<char*>(worker->baseAddress());
    const uint64_t total = uint64_t(static_cast<char*>(worker->getShareStartMemBuffer()) - base) + kAreaSize;
    for (int i = 0; i < words; ++i) {
        const uint64_t offset = uint64_t(in.u32()) % total / 4 * 4;
        writes.emplace_back(offset, in.u32());
    }
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        if (writes.empty()) return;
        while (!stop.load(std::memory_order_relaxed))
            for (const auto& w : writes)
                __atomic_store_n(reinterpret_cast<uint32_t*>(base + w.first), w.second, __ATOMIC_RELAXED);
    });

    Base::IMallcFreeMemObjcPtr* parentAlloc = parent->getMallckFreeObjcPtr();
    Base::IMallcFreeMemObjcPtr* workerAlloc = worker->getMallckFreeObjcPtr();
    std::vector<char*> mine;  // the parent's blocks it has not freed or handed over
    int steps = 0;
    while (in.more() && steps++ < 64) {
        const uint8_t op = in.u8() % 7;
        switch (op) {
        case 0: {  // a media block and its record
            unsigned got = 0;
            char* p = static_cast<char*>(parentAlloc->malloc(1 + in.u32() % 4096, got));
            if (!p) break;
            std::memset(p, 0x11, got);
            PROCESS_MESSAGE m;
            std::memset(&m, 0, sizeof m);
            m.code = PROCESS_COMMAND_INPUTDATA;
            reinterpret_cast<PointerPayload&>(m).address = parent->toAddress(p);
            if (parent->write(&m, int(sizeof m)) == 0 || in.u8() % 2)
                mine.push_back(p);  // not handed over: the parent keeps it
            else
                workerAlloc->free(across(parent, worker, p));  // the worker is done with it
            break;
        }
        case 1:  // the parent frees one of its blocks
            if (!mine.empty()) {
                parentAlloc->free(mine.back());
                mine.pop_back();
            }
            break;
        case 2: {  // an encryption notice of the worker's
            unsigned got = 0;
            char* p = static_cast<char*>(workerAlloc->malloc(EncryptNoticeSize, got));
            if (!p) {
                g_workerPartFull = true;
                break;
            }
            std::memset(p, 0x22, got);
            PROCESS_MESSAGE m;
            std::memset(&m, 0, sizeof m);
            m.channel = int32_t(in.u8() % 64);
            m.code = PROCESS_COMMAND_ENCRYPT_NOTIFY;
            auto& pp = reinterpret_cast<PointerPayload&>(m);
            pp.address = parent->toAddress(across(worker, parent, p)) + (in.u8() % 4) * 16;
            pp.length = EncryptNoticeSize;
            if (worker->write(&m, int(sizeof m)) == 0) workerAlloc->free(p);
            break;
        }
        case 3: {  // a record of any bytes from the worker
            PROCESS_MESSAGE m;
            for (size_t i = 0; i < sizeof m; i += 4) {
                const uint32_t v = in.u32();
                std::memcpy(reinterpret_cast<char*>(&m) + i, &v, 4);
            }
            worker->write(&m, int(in.u8()) + 49);
            break;
        }
        case 4: {  // addresses resolved and read by the parent
            const uint32_t address = in.u32();
            const uint32_t length = in.u32() % 1024;
            char copy[1024];
            if (const void* p = parent->peerBlockAt(address, length)) std::memcpy(copy, p, length);
            if (const void* p = parent->fromAddress(address, length)) std::memcpy(copy, p, length);
            break;
        }
        case 5:
            if (parent->bytesInUse() > parent->splitOffset()) std::abort();
            break;
        case 6:  // a free record from the worker naming any offset
            worker->sendFreeRecordForTest(in.u32());
            break;
        }
    }
    stop = true;
    peer.join();
    // Records keep arriving: every one the worker wrote is taken by the parent (read or, with a
    // length word the peer changed, skipped), unless the peer broke the link. One more record
    // stores the worker's true write index again (the peer may have left another one there); a
    // ring the peer made look full takes none, and then nothing is asked.
    PROCESS_MESSAGE last;
    std::memset(&last, 0, sizeof last);
    bool wrote = false;
    for (int i = 0; i < 100 && !wrote && !worker->broken(); ++i) {
        wrote = worker->write(&last, int(sizeof last)) != 0;
        if (!wrote) ::usleep(1000);
    }
    const uint64_t written = worker->peerProgress().ownRingWritten;
    auto arrived = [&] { return parent->broken() || parent->peerProgress().recordsTaken >= written; };
    for (int i = 0; wrote && i < 10000 && !arrived(); ++i) ::usleep(1000);
    if (wrote && !arrived()) std::abort();
    for (char* p : mine) parentAlloc->free(p);
    if (parent->bytesInUse() > parent->splitOffset()) std::abort();
    return 0;
}
