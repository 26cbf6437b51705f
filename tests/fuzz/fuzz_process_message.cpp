// fuzz-libs: PlayWorkerCore
// The worker's dispatcher on arbitrary command records: any code, channel, payload, address and
// length. The input is a list of steps; each step is one 304-byte record, and for the codes that
// name a data-area block (27, 33, 34) the step first places a block of fuzzed size and contents in
// the shared data area, and the record's address points at it with a fuzzed offset (so addresses
// before, inside, across and past the block all occur). For a media record (27) the parent may
// also change the record's header while the worker reads it: between the worker's first look at
// the block and its copy, a fuzzed field of the header (extension size, frame size, record size)
// takes a fuzzed value. No crash, no read or write outside a block or a copy, and after every
// input each block the parent placed is freed once (by the worker) or still whole.
//
// Kept out of the fuzzed paths: the snapshot and file paths (codes 2 and 28 would write or open
// files named by the input) and window ids (no X server here): those fields are cleared.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "PlayWorker/DecoderInternal.h"
#include "PlayWorker/LocalLink.h"

using namespace Ostrel::PlayWorker;

namespace {

struct Harness {
    LocalLink* link = nullptr;
    std::unique_ptr<DecoderInternal> worker;
    Harness() {
        ::setenv("NORIX_AUDIO_SINK", "null", 1);
        auto owned = std::make_unique<LocalLink>();
        if (!owned->ok()) std::abort();
        link = owned.get();
        worker = std::make_unique<DecoderInternal>();
        if (worker->startWithLink(std::move(owned)) != 0) std::abort();
    }
};

Harness& harness() {
    static Harness* h = new Harness;  // lives to process exit
    return *h;
}

// Frees the parent's side of what the worker wrote back (code-33 notice blocks).
void drain(LocalLink& link) {
    PROCESS_MESSAGE m;
    while (link.next(m, 0)) {
        if (m.code == PROCESS_COMMAND_ENCRYPT_NOTIFY) {
            auto& p = reinterpret_cast<PointerPayload&>(m);
            if (void* block = link.fromAddress(p.address, EncryptNoticeSize)) link.release(block);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = harness();
    LocalLink& link = *h.link;
    struct Placed {
        void* block;
        uint32_t address;
    };
    std::vector<Placed> placed;
    size_t at = 0;
    int steps = 0;
    while (at + 8 <= size && steps++ < 16) {
        PROCESS_MESSAGE m;
        std::memset(&m, 0, sizeof m);
        const size_t take = std::min(sizeof m, size - at);
        std::memcpy(&m, data + at, take);
        at += take;
        // Few channels, so that graphs are reused and the stop below finds them all.
        m.channel &= 3;
        if (m.code == PROCESS_COMMAND_SNAP) std::memset(reinterpret_cast<SnapPayload&>(m).path, 0, PathFieldSize);
        if (m.code == PROCESS_COMMAND_OPENFILE)
            std::strcpy(reinterpret_cast<OpenFilePayload&>(m).path, "/nonexistent/fuzz.zrmd");
        if (m.code == PROCESS_COMMAND_PLAY) {
            reinterpret_cast<PlayPayload&>(m).window = 0;
            std::memset(reinterpret_cast<PlayPayload&>(m).decoderFolder, 0, PathFieldSize);
        }
        if (m.code == PROCESS_COMMAND_PLAYRECT) reinterpret_cast<PlayRectPayload&>(m).window = 0;
        if (m.code == PROCESS_COMMAND_SETPLAYWND) reinterpret_cast<PlayWndPayload&>(m).window = 0;
        if (m.code == PROCESS_COMMAND_INPUTDATA || m.code == PROCESS_COMMAND_SETDECRYPTKEY ||
            m.code == PROCESS_COMMAND_ENCRYPT_NOTIFY) {
            // Block size and the address's offset from the record's payload; contents follow.
            auto& p = reinterpret_cast<PointerPayload&>(m);
            const uint32_t blockSize = 1 + (uint32_t(m.payload[8]) | uint32_t(m.payload[9]) << 8) % 8192;
            const int32_t offset = int16_t(uint16_t(m.payload[10]) | uint16_t(m.payload[11]) << 8) % 64;
            uint32_t address = 0;
            auto* block = static_cast<uint8_t*>(link.allocate(blockSize, address));
            if (!block) break;
            const size_t fill = std::min<size_t>(blockSize, size - at);
            std::memcpy(block, data + at, fill);
            std::memset(block + fill, 0, blockSize - fill);
            at += fill;
            placed.push_back({block, address});
            p.address = uint32_t(int64_t(address) + offset);
            if (m.code == PROCESS_COMMAND_INPUTDATA && (m.payload[12] & 1)) {
                // The parent rewrites a header field once the worker has looked at the block.
                static const int fields[] = {6, 8, 20};
                const int field = fields[(m.payload[12] >> 1) % 3];
                uint32_t value;
                std::memcpy(&value, m.payload + 13, sizeof value);
                link.setResolveHookForTests([field, value](int resolve, void* resolved, uint32_t length) {
                    if (resolve != 2 || length < 24) return;
                    auto* bytes = static_cast<uint8_t*>(resolved);
                    if (field == 6)
                        std::memcpy(bytes + field, &value, 2);
                    else
                        std::memcpy(bytes + field, &value, 4);
                });
            }
        }
        h.worker->dispatch(m);
        link.setResolveHookForTests(nullptr);
        drain(link);
    }
    // Every channel goes; blocks the worker did not take are freed here (each exactly once: the
    // worker frees only what it could resolve, and a freed block no longer resolves).
    for (int channel = 0; channel < 4; ++channel) {
        PROCESS_MESSAGE stop;
        std::memset(&stop, 0, sizeof stop);
        stop.channel = channel;
        stop.code = PROCESS_COMMAND_STOP;
        h.worker->dispatch(stop);
    }
    drain(link);
    for (auto& p : placed)
        if (link.fromAddress(p.address, 1)) link.release(p.block);
    if (link.bytesInUse() != 0) std::abort();
    return 0;
}
