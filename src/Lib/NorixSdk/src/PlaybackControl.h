#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Base/MediaPackage.h"
#include "MediaDock/StreamTypes.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

using MediaDock::StreamChannel;

class IStreamCollectionInterface;

// One row of the play-control table of the playback collections (NORIX_PLAYBACK_PLAY to
// NORIX_PLAYBACK_RESUME and NORIX_PLAYBACK_STEP to NORIX_PLAYBACK_GET_PLAY_TIME):
// what goes to the media server, to the player, and the new states.
struct PlayCommandRow {
    int request = 0;   // 0 none, else the StreamPlayCmd (1 Play, 2 Stop, 5 Reverse)
    float speed = 0.0f;
    int player = 0;    // the player's play-control code, 0 none
    int state = -1;    // the new play state, -1 unchanged
    int paused = -1;   // -1 unchanged, else whether the source is paused
};
// The row of cmd, with the speed commands (RESUME, FASTER, SLOWER, NORMAL_SPEED) applied to
// `speed`; false for the commands that have none (SEEK, GET_DURATION, GET_SPEED, GET_PLAY_STATE
// and unknown ones).
bool playCommandRow(int cmd, float& speed, PlayCommandRow& row);
// The answer of NORIX_PLAYBACK_GET_SPEED: the speed, or -(1 / speed) below 1.
inline int64_t speedAnswer(float speed) { return speed >= 1.0f ? int64_t(speed) : -int64_t(1.0f / speed); }

// The play control of a playback, of one record or of a range of records alike: the commands of
// NORIX_SDK_ControlPlaybackState (NORIX_PLAYBACK_PLAY to NORIX_PLAYBACK_GET_PLAY_STATE but
// NORIX_PLAYBACK_SEEK, which is a seek; others are refused up front),
// the records that reach the playback, the player's notices and the one end of the playback.
//
// The end: every end of the playback is decided in one place (endWith), whatever ended it, and
// told once: NORIX_SDK_STATE_END_OF_PLAYBACK "播放结束" once its source has sent the last of its
// media and the player has played out all it was given (or there is no player), in either
// order; NORIX_SDK_STATE_FAILED with NORIX_SDK_RESULT_NO_VIDEO when no key frame came by then;
// NORIX_SDK_STATE_END_OF_PLAYBACK "EndOfStream" when a range had nothing left to play (every
// record refused, failed or unanswered); NORIX_SDK_STATE_FAILED with kNoReply when the player's
// worker was lost. Before it is told the owner ends every wait the end makes pointless
// (IStreamCollectionInterface::streamEnding): a seek waiting on another thread returns, and what
// the end came from is not sought again. `ended` holds from that step on, so that nothing is
// told after the end.
// `finished` is set at the played end whether or not there is a status callback and is never
// cleared: from then on progress answers 100 and the play time the length.
//
// Threads: command() runs on application threads (m_lock guards the speed and the play state);
// admit() on the media thread; playerMessage() on the player library's threads; end() on any.
// The flags are atomics. Commands that change the play are serialised by m_commandLock, held
// over the request to the media server (sent without waiting for its answer) and the player's
// call, never over a callback into the application; a stop takes neither lock.
class PlaybackControl {
public:
    // `range`: the playback of a range of records, whose play time of no length is still the
    // player's (one record of no length answers 0).
    PlaybackControl(IStreamCollectionInterface& owner, bool range) : m_owner(owner), m_range(range) {}

    // One command. `length`: seconds of the record or range; `channel`: where the media
    // server's requests go (none while null).
    int command(int cmd, int64_t value, int64_t* out, uint64_t length, StreamChannel* channel);
    // Media thread: notes key frames and that the player has more to play; false for the
    // records that are no media (NORIX_SDK_FRAME_LINK, _COMMAND and _STATISTIC).
    bool admit(const Base::MediaPackage* package);
    // Ends the playback when `sourceDone` (its source sent the last of its media) and the
    // player has played out; without a key frame, as soon as the source is done.
    void end(bool sourceDone);
    // A notice of the player: decryption failure (NORIX_SDK_STATE_DECRYPT_FAILED), the worker lost (stopped, told
    // once), played out (then end(sourceDone)).
    void playerMessage(int playerChannel, int code, bool sourceDone);

    // How a playback ended (see the top of the class).
    enum class Ending { Played, NoVideo, NothingToPlay, PlayerLost };
    // The one end of the playback: false when it had ended already. Else the owner's waits end
    // (streamEnding), then the end is told. Any thread; no lock held.
    bool endWith(Ending how);

    bool finished() const { return m_finished.load(); }
    // The end was decided (endWith): from then on nothing is told.
    bool ended() const { return m_ended.load(); }

    // A seek waits for its answer: progress and play time answer from `position`.
    std::atomic<bool> seeking{false};
    std::atomic<uint64_t> position{0};  // ms from the start, of the latest seek
    // The last command that reached the player step (7: one frame at a time).
    std::atomic<int> lastCommand{1};
    // The media server was told to play at speed 0 (by a pause or the single-frame hold).
    std::atomic<bool> sourcePaused{false};

private:
    // Progress (8) and play time (13) from the player's play time in ms.
    int64_t progressAnswer(int cmd, int64_t playedMs, uint64_t length) const;

    IStreamCollectionInterface& m_owner;
    const bool m_range;
    std::mutex m_commandLock;  // one command's look, send, write and player step at a time
    std::mutex m_lock;         // m_speed, m_playState
    float m_speed = 1.0f;
    int m_playState = NORIX_PLAYBACK_STATE_PLAYING;
    std::atomic<bool> m_playerEmpty{true};
    std::atomic<bool> m_gotVideo{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_ended{false};
};

}  // namespace NorixSdk
}  // namespace Ostrel
