#pragma once

// The block of DVS online states that the SDK's status callback passes, and that the control
// forwards to its page: a count, then up to 128 entries.

#include <cstdint>

namespace Ostrel {
namespace Controls {

struct DvsStatusEntry {
    uint32_t centerCode;
    uint32_t dvsCode;
    uint8_t online;  // 1 online, 0 offline
    uint8_t pad[3];
};

struct DvsStatusBlock {
    int32_t count;  // entries used, 0..128
    DvsStatusEntry entries[128];
};
static_assert(sizeof(DvsStatusEntry) == 12, "status entry layout");
static_assert(sizeof(DvsStatusBlock) == 1540, "status block layout");

constexpr int kDvsStatusBlockEntries = 128;

// The entries of a block that may be read: count clamped to 0..128.
inline int usedEntries(const DvsStatusBlock& block) {
    return block.count < 0 ? 0 : block.count > kDvsStatusBlockEntries ? kDvsStatusBlockEntries : block.count;
}

}  // namespace Controls
}  // namespace Ostrel
