// fuzz-libs: ViewerKitRecords Base
// The player library's reading of what the worker writes back: any channel, code, result,
// reason, length and address. The input is a list of steps; each step is one record of a fuzzed
// length (short ones included), and when the record claims to be an encryption notice (33) the
// step first places a block of fuzzed size in the real shared data area and points the record's
// address at it with a fuzzed offset (before, inside, across and past the block). The block is
// the worker's (allocated by the link's other side) or, as a hostile worker would name it, one of
// the library's own. No crash, no read outside the worker's part of the area; a notice is taken
// only from a range inside the worker's part, the library's own blocks are never freed, and the
// worker's block is taken back by the worker exactly once.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Base/ShareMEMBuffer.h"
#include "WorkerRecord.h"

using namespace Ostrel;
using namespace Ostrel::PlayWorker;

namespace {

Base::ShareMEMBuffer* makeLink(const char* what) {
    const std::string name = std::string("fuzz-worker-records-") + what + "-" + std::to_string(::getpid());
    std::string error;
    Base::ShareMEMBuffer* made = Base::ShareMEMBuffer::createBelow4G(
        name.c_str(), 4, int(sizeof(PROCESS_MESSAGE)), 4, int(sizeof(PROCESS_MESSAGE)), 1 << 20,
        Base::ShareMEMBuffer::ReceiveCallback([](void*, int) {}), &error);
    if (!made) std::abort();
    return made;
}

// The worker's side of the link, in this process at an address of the system's choosing: the
// blocks it allocates are the worker's.
Base::ShareMEMBuffer* peer(const char* what) {
    const std::string name = std::string("fuzz-worker-records-") + what + "-" + std::to_string(::getpid());
    std::string error;
    Base::ShareMEMBuffer* made = Base::ShareMEMBuffer::attach(
        name.c_str(), 4, int(sizeof(PROCESS_MESSAGE)), 4, int(sizeof(PROCESS_MESSAGE)), 1 << 20, nullptr,
        Base::ShareMEMBuffer::ReceiveCallback([](void*, int) {}), &error);
    if (!made) std::abort();
    Base::ShareMEMBuffer::unlink(name.c_str());  // nothing left behind in /dev/shm
    return made;
}

// A block the worker allocates, as the library's address of it.
void* peerBlock(Base::ShareMEMBuffer* library, Base::ShareMEMBuffer* worker, unsigned want, unsigned& got) {
    char* p = static_cast<char*>(worker->getMallckFreeObjcPtr()->malloc(want, got));
    if (!p) return nullptr;
    return static_cast<char*>(library->getShareStartMemBuffer()) +
           (p - static_cast<char*>(worker->getShareStartMemBuffer()));
}

Base::ShareMEMBuffer* link() {
    // The library's side of a link with no worker on the other: its data area and allocator are
    // real (small rings, a 1 MiB area below 4 GiB, as the library makes it).
    static Base::ShareMEMBuffer* l = makeLink("main");
    return l;
}

Base::ShareMEMBuffer* workerSide() {
    link();
    static Base::ShareMEMBuffer* w = peer("main");
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Base::ShareMEMBuffer* l = link();
    Base::IMallcFreeMemObjcPtr* alloc = l->getMallckFreeObjcPtr();
    size_t at = 0;
    int steps = 0;
    while (at + 3 <= size && steps++ < 16) {
        // A 16-bit length: up to a whole record and a little more; short records occur.
        const int length = int((unsigned(data[at]) | unsigned(data[at + 1]) << 8) % (sizeof(PROCESS_MESSAGE) + 9));
        at += 2;
        std::vector<uint8_t> bytes(size_t(length), 0);
        const size_t take = std::min(size_t(length), size - at);
        if (take) std::memcpy(bytes.data(), data + at, take);
        at += take;
        const uint64_t workerAtStart = workerSide()->bytesInUse();
        void* placed = nullptr;
        unsigned placedSize = 0;
        bool own = false;
        if (length >= int(sizeof(PROCESS_MESSAGE))) {
            PROCESS_MESSAGE m;
            std::memcpy(&m, bytes.data(), sizeof m);
            if (m.code == PROCESS_COMMAND_ENCRYPT_NOTIFY) {
                // Block size and the address's offset from the block, from the record's payload;
                // whose block it is, from one bit.
                const unsigned want = 1 + (unsigned(m.payload[8]) | unsigned(m.payload[9]) << 8) % 1024;
                const int offset = int(int8_t(m.payload[10])) % 64;
                own = (m.payload[11] & 1) != 0;
                placed = own ? alloc->malloc(want, placedSize) : peerBlock(l, workerSide(), want, placedSize);
                if (!placed) break;
                std::memset(placed, 0x5A, placedSize);
                auto& p = reinterpret_cast<PointerPayload&>(m);
                p.address = uint32_t(int64_t(l->toAddress(placed)) + offset);
                std::memcpy(bytes.data(), &m, sizeof m);
            }
        }
        const uint64_t before = l->bytesInUse();
        Ostrel::ViewerKit::WorkerRecord r;
        const auto kind = Ostrel::ViewerKit::readWorkerRecord(bytes.data(), length, 64, l, r);
        if (kind != r.kind) std::abort();
        if (kind != Ostrel::ViewerKit::WorkerRecord::Ignored && (r.channel < 0 || r.channel >= 64)) std::abort();
        // The library never gives back a block of its own for something the worker wrote.
        if (l->bytesInUse() != before) std::abort();
        bool takenBack = false;
        if (kind == Ostrel::ViewerKit::WorkerRecord::EncryptNotice) {
            // Only a range inside the worker's part, read once.
            const uint32_t address = reinterpret_cast<const PointerPayload*>(bytes.data())->address;
            const uint64_t areaStart = l->toAddress(l->getShareStartMemBuffer());
            const uint64_t workerPart = areaStart + l->splitOffset();
            if (!placed || own || address < workerPart ||
                uint64_t(address) + EncryptNoticeSize > areaStart + l->getShareMemSize())
                std::abort();
            if (address == l->toAddress(placed)) {
                takenBack = true;
                if (placedSize >= EncryptNoticeSize) {
                    const uint8_t* info = reinterpret_cast<const uint8_t*>(&r.info);
                    for (size_t i = 0; i < sizeof r.info; ++i)
                        if (info[i] != 0x5A) std::abort();
                }
            }
        }
        if (placed && !takenBack) alloc->free(placed);
        // The worker's block went back to the worker once: by the library's free record when the
        // notice named its start, else by the one sent just now.
        if (workerSide()->bytesInUse() != workerAtStart) std::abort();
        if (kind == Ostrel::ViewerKit::WorkerRecord::Answer && !Ostrel::ViewerKit::isAnsweredCode(r.record.code))
            std::abort();
    }
    if (l->bytesInUse() != 0 || workerSide()->bytesInUse() != 0) std::abort();
    return 0;
}
