#include "PlaybackFeed.h"

#include <cstdint>

#include "ViewerKitBinding.h"

namespace Ostrel {
namespace NorixSdk {

void holdForSingleFrames(StreamChannel* channel, int playerChannel, std::atomic<bool>& paused) {
    uint32_t size = 0, free = 0;
    ZR_Player_GetBufferSize(playerChannel, &size, &free);
    if (size == 0) return;
    if (uint64_t(free) <= 2ull * size / 3) {
        channel->sendPlayCtrlCmd(Kel::Protocol::StreamPlayCmd_Play, 0.0f, 0, 0);
        paused.store(true);
    } else if (paused.exchange(false)) {
        channel->sendPlayCtrlCmd(Kel::Protocol::StreamPlayCmd_Play, 1.0f, 0, 0);
    }
}

}  // namespace NorixSdk
}  // namespace Ostrel
