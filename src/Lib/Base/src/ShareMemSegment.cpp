/*
 * Works out where each part of a segment lies, every part starting where the one before it ended,
 * rounded up, and records the moment a link is given up.
 */
#include "ShareMemSegment.h"

#include <algorithm>

#include "Base/Log.h"

namespace Ostrel {
namespace Base {
namespace shm {

bool computeLayout(int sendCount, int sendSize, int recvCount, int recvSize, int dataSize,
                   Layout& out) {
    if (sendCount <= 0 || recvCount <= 0 || sendSize <= 0 || recvSize <= 0 ||
        sendCount > kMaxCount || recvCount > kMaxCount || sendSize > kMaxSlot ||
        recvSize > kMaxSlot || dataSize < 0)
        return false;
    uint64_t at = align(sizeof(SegHeader), 64);
    const int counts[2] = {sendCount, recvCount};
    const int sizes[2] = {sendSize, recvSize};
    for (int r = 0; r < 2; ++r) {
        out.rings[r].count = uint32_t(counts[r]);
        out.rings[r].slotSize = uint32_t(sizes[r]);
        // A 10-byte slot takes 4 + 10 = 14 bytes, rounded to a stride of 16, so each length word
        // stays aligned.
        out.rings[r].stride = align(sizeof(uint32_t) + uint64_t(sizes[r]), 8);
        out.rings[r].offset = at;
        at = align(at + out.rings[r].stride * out.rings[r].count, 64);
    }
    // Both divisions round down: 1000 bytes become 960, whose sixteenth is less than a granule, so
    // side 1 gets nothing and split is 960.
    out.areaSize = uint64_t(dataSize) / kGranule * kGranule;
    // Side 1 (the worker) allocates only small notices: it gets a sixteenth, side 0 the rest.
    out.split = out.areaSize - out.areaSize / kPeerShare / kGranule * kGranule;
    const uint64_t granules = std::max<uint64_t>(out.split, out.areaSize - out.split) / kGranule;
    out.freeCount = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(kMaxBlocks, granules)));
    for (int s = 0; s < 2; ++s) {
        out.freeOffset[s] = at;
        at = align(at + uint64_t(out.freeCount) * sizeof(uint32_t), 64);
    }
    out.dataOffset = align(at, kPage);
    out.total = align(out.dataOffset + out.areaSize, kPage);
    // A total over the limit returns false with out already filled in.
    return out.total <= kMaxTotal;
}

void LinkHealth::breakLink(const char* why) {
    // The exchange lets only the first caller log, whichever thread finds the fault.
    if (!broken.exchange(true)) logerror("ShareMEMBuffer: %s; the link is broken\r\n", why);
}

}  // namespace shm
}  // namespace Base
}  // namespace Ostrel
