/*
 * Packages enter through take and leave through deliver, which passes them to the player or into
 * the seek's hold. Questions to the player about room run on the timer, through the owner's
 * poolCollectionProc. After a seek, movePlayerAfterSeek repositions the player, then drains the
 * hold.
 */
#include "PlaybackFeed.h"

#include "IStreamCollectionInterface.h"
#include "SdkTestHooks.h"
#include "ViewerKitBinding.h"

namespace Ostrel {
namespace NorixSdk {

void holdForSingleFrames(StreamChannel* channel, int playerChannel, std::atomic<bool>& paused) {
    uint32_t size = 0, free = 0;
    ZR_Player_GetBufferSize(playerChannel, &size, &free);
    if (size == 0) return;
    // Computed in 64 bits so the doubling cannot wrap: with a size of 900, a free value of 600
    // holds and 601 does not.
    const bool hold = uint64_t(free) <= 2ull * size / 3;
    SdkTestHooks::instance()->run(SdkTestHooks::SingleFrameRoom, uint32_t(playerChannel), hold);
    if (hold) {
        channel->sendPlayCtrlCmd(Kel::Protocol::StreamPlayCmd_Play, 0.0f, 0, 0);
        paused.store(true);
    } else if (paused.exchange(false)) {
        channel->sendPlayCtrlCmd(Kel::Protocol::StreamPlayCmd_Play, 1.0f, 0, 0);
    }
}

void seekPlayer(int playerChannel, int64_t ms) {
    ZR_Player_PlayControl(playerChannel, ZR_PLAYER_CTRL_SEEK, ms, nullptr);
    ZR_Player_CleanBuffer(playerChannel);
}

bool PlaybackFeed::take(const Base::MediaPackage* package, bool dropWhileSeeking) {
    // admit comes before the seek's drop, so a key frame dropped there still counts as video; a
    // dropped package takes no credit.
    if (!m_control.admit(package)) return false;
    if (dropWhileSeeking && m_control.seeking.load()) return false;
    // The player is asked for room on the credit timer, never on this thread.
    if (m_credit.received(package->size()) || m_control.lastCommand.load() == NORIX_PLAYBACK_STEP)
        m_creditCall.kick(Base::Timer::Callback(&PlaybackFeed::creditTimer, this));
    return true;
}

void PlaybackFeed::deliver(const Base::MediaPackage* package) {
    const StreamCallbacks& callbacks = m_owner.m_callbacks;
    if (callbacks.rawData)
        m_owner.callApp(
            [&] { callbacks.rawData(m_owner.m_playHandle, package->getBuffer(), package->size(), callbacks.userData); });
    if (m_hold.on() && m_hold.hold(package, m_owner.m_playHandle)) return;
    m_owner.inputToPlayer(package);
}

void PlaybackFeed::creditTimer(unsigned long) {
    // Cleared before the body, so that a kick during it schedules another call instead of being
    // lost.
    m_creditCall.ran();
    const auto owner = m_owner.hold();
    if (owner) owner->poolCollectionProc();
}

void PlaybackFeed::movePlayerAfterSeek() {
    if (!m_hold.on()) return;
    // Must precede the release: emptying the player afterwards would discard packages just handed
    // over.
    seekPlayer(m_owner.playerChannel(), int64_t(m_control.position.load()));
    // In order: the media thread holds what comes until the hold is empty and lifted here.
    m_hold.release([this](const Base::MediaPackage* p) { m_owner.inputToPlayer(p); });
}

}  // namespace NorixSdk
}  // namespace Ostrel
