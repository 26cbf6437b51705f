// fuzz-libs: Base
// MediaFraming and MediaPackage on arbitrary bytes: no crash, no over-read, every record
// handed out is valid and accounted for, and records after garbage come out after a resync.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base/MediaFraming.h"
#include "Base/MediaPackage.h"
#include "Base/MemPool.h"

using namespace Ostrel::Base;

namespace {

struct Sink {
    std::vector<std::string> records;
    uint64_t bytes = 0;
    void onPackage(const MediaPackage* p) {
        if (!p || !p->isValid()) std::abort();
        MediaHeader h;
        if (!MediaPackage::peekHeader(p->getBuffer(), p->size(), h) || h.recordSize != p->size())
            std::abort();
        if (p->getFrameSize() != h.frameSize) std::abort();
        // Exercise the readers on every record.
        uint16_t a = 0, b = 0, len = 0;
        uint8_t fps = 0;
        MediaExtTime t;
        PasswordInfo info;
        MediaStatistic st;
        p->getExtraCodecInfo(a, b);
        p->getExtraFrameRate(fps);
        p->getExtraSolution(a, b);
        p->getExtraTimeStamp(t);
        p->getExtraEncryptInfo(info);
        p->getExtraStatistic(st);
        const char* custom = p->getCustomData(49, len);
        if (custom && custom + len > p->getBuffer() + p->size()) std::abort();
        records.emplace_back(p->getBuffer(), p->size());
        bytes += p->size();
    }
};

// Blocks larger than asked and full of stale bytes, so in-place changes are exercised and
// any stale byte that leaks into a record shows.
class DirtyAllocator : public IMallcFreeMemObjcPtr {
public:
    void* malloc(unsigned size, unsigned& got) override {
        got = size + 256;
        void* p = std::malloc(got);
        if (p) std::memset(p, 0xCC, got);
        return p;
    }
    void free(void* block) override { std::free(block); }
};

uint32_t nextCut(uint32_t& state) {
    state = state * 1103515245u + 12345u;
    const uint32_t r = (state >> 16) & 0x7FFF;
    return (r % 4 == 0) ? 1 + r % 24 : 1 + r % 3000;
}

void feed(MediaFraming& f, const uint8_t* data, size_t size, uint32_t seed) {
    size_t pos = 0;
    while (pos < size) {
        uint32_t want = nextCut(seed);
        if (want > size - pos) want = uint32_t(size - pos);
        uint32_t len = want;
        char* buf = f.allocBuffer(len);
        if (!buf || len == 0 || len > want) std::abort();
        std::memcpy(buf, data + pos, len);
        f.addBufferPos(len);
        pos += len;
    }
}

std::string record(const uint8_t* body, uint32_t n, uint32_t seq) {
    MediaPackage p(uint8_t(seq % 5), 1, 0, n, seq, seq, nullptr);
    if (seq % 3 == 0) p.addExtraCodecInfo(uint16_t(seq), 32);
    if (seq % 4 == 0) p.addCustomData(49, reinterpret_cast<const char*>(body), uint16_t(n < 40 ? n : 40));
    p.addFrameData(reinterpret_cast<const char*>(body));
    return std::string(p.getBuffer(), p.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t seed = data[0];

    // 1. Raw bytes: everything fed is delivered, skipped or still held.
    {
        Sink sink;
        MediaFraming f(MediaFraming::PackageCallback(&Sink::onPackage, &sink), 64 + seed * 16, nullptr);
        feed(f, data, size, seed);
        if (sink.bytes + f.skippedBytes() + f.bufferedBytes() != size) std::abort();
    }

    // 2. Garbage (with no byte that can start a header) followed by records built from the
    //    input: after the resync exactly those records come out.
    {
        const size_t split = size / 3;
        std::string stream(reinterpret_cast<const char*>(data), split);
        for (char& c : stream)
            if (uint8_t(c) == 0xA5) c = 0x5A;
        std::vector<std::string> expected;
        size_t pos = split;
        uint32_t seq = 1;
        while (pos < size) {
            const uint32_t n = uint32_t((size - pos) < 300 ? size - pos : data[pos] + 1);
            const uint32_t take = n > size - pos ? uint32_t(size - pos) : n;
            expected.push_back(record(data + pos, take, seq++));
            stream += expected.back();
            pos += take;
        }
        Sink sink;
        MediaFraming f(MediaFraming::PackageCallback(&Sink::onPackage, &sink), 128, nullptr);
        feed(f, reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), seed + 1);
        if (sink.records != expected) std::abort();
        if (f.skippedBytes() != split || f.bufferedBytes() != 0) std::abort();
    }

    // 3. A record read from its first bytes, completed, cloned and extended.
    {
        MediaPackage p(reinterpret_cast<const char*>(data), uint32_t(size), nullptr);
        if (p.isValid()) {
            if (p.getHeaderOffset() > p.size()) std::abort();
            std::unique_ptr<MediaPackage> c(p.clone(nullptr));
            if (!c || std::memcmp(c->getBuffer(), p.getBuffer(), p.getHeaderOffset()) != 0) std::abort();
            if (p.isComplete() && c->addExtraFrameRate(25)) {
                uint8_t fps = 0;
                if (!c->getExtraFrameRate(fps) || fps != 25) std::abort();
                if (!MediaPackage::peekHeader(c->getBuffer(), c->size())) std::abort();
            }
        }
    }

    // 3b. A partly present record from a dirty block, extended: unfilled payload reads 0.
    {
        DirtyAllocator dirty;
        MediaPackage p(reinterpret_cast<const char*>(data), uint32_t(size), &dirty);
        if (p.isValid() && p.getHeaderOffset() >= 24 + p.getExtSize() &&
            p.addCustomData(data[0] & 0x7F, reinterpret_cast<const char*>(data), uint16_t(size % 97))) {
            const uint32_t present = p.getHeaderOffset() - 24 - p.getExtSize();
            const char* payload = p.getFrameBuffer();
            for (uint32_t i = present; i < p.getFrameSize(); ++i)
                if (payload[i] != 0) std::abort();
            if (!MediaPackage::peekHeader(p.getBuffer(), p.size())) std::abort();
        }
    }

    // 4. Pull mode on the raw bytes.
    {
        MediaFraming f(MediaFraming::PackageCallback(), 256, nullptr);
        size_t pos = 0;
        uint32_t state = seed;
        uint64_t got = 0;
        while (pos < size) {
            uint32_t want = nextCut(state);
            if (want > size - pos) want = uint32_t(size - pos);
            uint32_t len = want;
            char* buf = f.allocBuffer(len);
            if (!buf) {
                std::unique_ptr<MediaPackage> p(f.getMediaPacket());
                if (!p) std::abort();  // a full buffer always holds a record to take
                got += p->size();
                continue;
            }
            std::memcpy(buf, data + pos, len);
            f.addRecvDataSize(len);
            pos += len;
            while (std::unique_ptr<MediaPackage> p{f.getMediaPacket()}) {
                if (!p->isComplete()) std::abort();
                got += p->size();
            }
        }
        uint32_t left = 0;
        f.getUnusedData(left);
        if (got + f.skippedBytes() + left != size) std::abort();
    }
    return 0;
}
