#pragma once

// The block of DVS online states that the SDK's status callback passes, and that the control
// forwards to its page: a count, then up to 128 entries.

#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Controls {

typedef NORIX_SDK_DVSStatusInfo DvsStatusEntry;
typedef NORIX_SDK_DVSStatusInfos DvsStatusBlock;

constexpr int kDvsStatusBlockEntries = NORIX_SDK_DVS_STATUS_BLOCK;

// The entries of a block that may be read: count clamped to 0..128.
inline int usedEntries(const DvsStatusBlock& block) {
    return block.count < 0 ? 0 : block.count > kDvsStatusBlockEntries ? kDvsStatusBlockEntries : block.count;
}

}  // namespace Controls
}  // namespace Ostrel
