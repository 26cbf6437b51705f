#include "PlaybackControl.h"

#include "IStreamCollectionInterface.h"
#include "SdkFrame.h"
#include "ViewerKitBinding.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

namespace {

bool answersThroughOut(int cmd) {
    switch (cmd) {
    case NORIX_PLAYBACK_GET_DURATION:
    case NORIX_PLAYBACK_GET_PROGRESS:
    case NORIX_PLAYBACK_GET_PLAY_TIME:
    case NORIX_PLAYBACK_GET_SPEED:
    case NORIX_PLAYBACK_GET_PLAY_STATE:
        return true;
    default:
        return false;
    }
}

bool asksPlayTime(int cmd) { return cmd == NORIX_PLAYBACK_GET_PROGRESS || cmd == NORIX_PLAYBACK_GET_PLAY_TIME; }

// Progress in percent of `seconds` into a length; 0 without a length.
int64_t percentOf(uint64_t seconds, uint64_t length) { return length == 0 ? 0 : int64_t(seconds * 100 / length); }

}  // namespace

int PlaybackControl::command(int cmd, int64_t value, int64_t* out, uint64_t length, StreamChannel* channel) {
    using Kel::Protocol::StreamPlayCmd;
    // A seek comes through seekStream; no other number is a command.
    if (cmd < NORIX_PLAYBACK_PLAY || cmd > NORIX_PLAYBACK_GET_PLAY_STATE || cmd == NORIX_PLAYBACK_SEEK ||
        (answersThroughOut(cmd) && !out))
        return record(kBadParam);

    switch (cmd) {
    case NORIX_PLAYBACK_GET_DURATION: *out = int64_t(length); return 0;
    case NORIX_PLAYBACK_GET_SPEED: {
        std::lock_guard<std::mutex> lk(m_lock);
        *out = speedAnswer(m_speed);
        return 0;
    }
    case NORIX_PLAYBACK_GET_PLAY_STATE: {
        std::lock_guard<std::mutex> lk(m_lock);
        *out = m_playState;
        return 0;
    }
    default: break;
    }
    // A command's look at the speed, its request to the media server, the new speed and play
    // state and its step of the player are one step for the handle, in one order for every
    // thread: the player's speed steps are relative to where it is, so two at once must reach it
    // in the order they were looked at and written. The queries of the play time only ask the
    // player and need no place in that order.
    std::unique_lock<std::mutex> step(m_commandLock, std::defer_lock);
    if (!asksPlayTime(cmd)) step.lock();
    PlayCommandRow row;
    float speed;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        speed = m_speed;
        playCommandRow(cmd, speed, row);
    }
    // The media server first: a request it could not be sent (its link is down) failed, and
    // changes nothing (neither the player nor the speed and play state).
    if (row.request > 0 && channel) {
        const CmdResponse::ErrorInfo sent = channel->sendPlayCtrlCmd(StreamPlayCmd(row.request), row.speed, 0, 0);
        if (!sent.ok()) return record(sent.signedCode(), sent.text);
    }
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (row.request > 0) m_speed = speed;
        if (row.state >= 0) m_playState = row.state;
    }
    if (asksPlayTime(cmd)) {
        // Answered without the player: after the end, and while a seek waits for its answer.
        if (m_finished.load()) {
            *out = cmd == NORIX_PLAYBACK_GET_PROGRESS ? 100 : int64_t(length);
            return 0;
        }
        if (seeking.load()) {
            const uint64_t seconds = position.load() / 1000;
            *out = cmd == NORIX_PLAYBACK_GET_PLAY_TIME ? int64_t(seconds) : percentOf(seconds, length);
            return 0;
        }
    }
    lastCommand.store(cmd);
    if (row.paused >= 0) sourcePaused.store(row.paused == 1);
    int64_t playedMs = 0;
    const int r = ZR_Player_PlayControl(m_owner.playerChannel(), row.player, value, asksPlayTime(cmd) ? &playedMs : nullptr);
    if (r < 0) return record(kBadParam);
    if (asksPlayTime(cmd)) *out = progressAnswer(cmd, playedMs, length);
    return 0;
}

int64_t PlaybackControl::progressAnswer(int cmd, int64_t playedMs, uint64_t length) const {
    // The end may have come while the player was asked.
    if (m_finished.load()) return cmd == NORIX_PLAYBACK_GET_PROGRESS ? 100 : int64_t(length);
    // Without a length there is no percent; a range's play time is still the player's, one
    // record's is 0.
    if (length == 0) return m_range && cmd == NORIX_PLAYBACK_GET_PLAY_TIME ? playedMs / 1000 : 0;
    // A play time past the end (the record's times are whole seconds) reads one second before it.
    if (uint64_t(playedMs) > length * 1000) playedMs = int64_t(length * 1000 - 1000);
    const int64_t seconds = playedMs / 1000;
    return cmd == NORIX_PLAYBACK_GET_PLAY_TIME ? seconds : percentOf(uint64_t(seconds), length);
}

bool PlaybackControl::admit(const MediaPackage* package) {
    const uint8_t type = package->getFrameType();
    if (type == NORIX_SDK_FRAME_KEY || type == NORIX_SDK_FRAME_KEY_PART) m_gotVideo.store(true);
    m_playerEmpty.store(false);
    return type != NORIX_SDK_FRAME_LINK && type != NORIX_SDK_FRAME_COMMAND && type != NORIX_SDK_FRAME_STATISTIC;
}

void PlaybackControl::end(bool sourceDone) {
    if (!sourceDone) return;
    if (!m_gotVideo.load()) {
        endWith(Ending::NoVideo);
        return;
    }
    // A playback without a player channel has nothing to play out.
    if (!m_playerEmpty.load() && m_owner.playerChannel() >= 0) return;
    m_finished.store(true);
    endWith(Ending::Played);
}

bool PlaybackControl::endWith(Ending how) {
    // Both ends of playing may arrive at once on two threads, or another end beside them: the
    // first decides, and the end goes out once.
    if (m_ended.exchange(true)) return false;
    m_owner.streamEnding();
    switch (how) {
    case Ending::Played: m_owner.raiseResult(NORIX_SDK_STATE_END_OF_PLAYBACK, 0, "播放结束"); break;
    case Ending::NoVideo: m_owner.raiseResult(NORIX_SDK_STATE_FAILED, NORIX_SDK_RESULT_NO_VIDEO, "无有效视频数据"); break;
    case Ending::NothingToPlay: m_owner.raiseResult(NORIX_SDK_STATE_END_OF_PLAYBACK, 0, "EndOfStream"); break;
    case Ending::PlayerLost: m_owner.raisePlayerLost(); break;
    }
    return true;
}

void PlaybackControl::playerMessage(int playerChannel, int code, bool sourceDone) {
    switch (code) {
    case ZR_PLAYER_MESSAGE_DECRYPT_FAILED:
        m_owner.IStreamCollectionInterface::messageHandler(playerChannel, code);
        return;
    case ZR_PLAYER_MESSAGE_WORKER_LOST:
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_playState = NORIX_PLAYBACK_STATE_STOPPED;  // before the application hears of it
        }
        // Once, and nothing after it (no end of playback later).
        endWith(Ending::PlayerLost);
        return;
    case ZR_PLAYER_MESSAGE_PLAYED_OUT:
        m_playerEmpty.store(true);
        end(sourceDone);
        return;
    default:
        return;
    }
}

bool playCommandRow(int cmd, float& speed, PlayCommandRow& row) {
    constexpr int Play = Kel::Protocol::StreamPlayCmd_Play, Stop = Kel::Protocol::StreamPlayCmd_Stop,
                  Reverse = Kel::Protocol::StreamPlayCmd_Reverse;
    constexpr int Unchanged = -1, Playing = NORIX_PLAYBACK_STATE_PLAYING;
    switch (cmd) {
    case NORIX_PLAYBACK_PLAY: row = {Play, 1.0f, ZR_PLAYER_CTRL_RESUME, Playing, 0}; return true;
    case NORIX_PLAYBACK_STOP: row = {Stop, 0.0f, ZR_PLAYER_CTRL_STOP, NORIX_PLAYBACK_STATE_STOPPED, Unchanged}; return true;
    case NORIX_PLAYBACK_PAUSE: row = {Play, 0.0f, ZR_PLAYER_CTRL_PAUSE, NORIX_PLAYBACK_STATE_PAUSED, 1}; return true;
    case NORIX_PLAYBACK_RESUME: row = {Play, speed, ZR_PLAYER_CTRL_RESUME, Playing, 0}; return true;
    case NORIX_PLAYBACK_STEP: row = {0, 0.0f, ZR_PLAYER_CTRL_STEP, Unchanged, Unchanged}; return true;
    case NORIX_PLAYBACK_GET_PROGRESS:
    case NORIX_PLAYBACK_GET_PLAY_TIME: row = {0, 0.0f, ZR_PLAYER_CTRL_PLAYTIME, Unchanged, Unchanged}; return true;
    case NORIX_PLAYBACK_REVERSE: row = {Reverse, 0.0f, ZR_PLAYER_CTRL_REVERSE, NORIX_PLAYBACK_STATE_REVERSE, 0}; return true;
    case NORIX_PLAYBACK_FASTER:
        speed *= 2.0f;
        row = {Play, speed, ZR_PLAYER_CTRL_FAST, NORIX_PLAYBACK_STATE_FAST, 0};
        return true;
    case NORIX_PLAYBACK_SLOWER:
        speed *= 0.5f;
        row = {Play, speed, ZR_PLAYER_CTRL_SLOW, NORIX_PLAYBACK_STATE_SLOW, 0};
        return true;
    case NORIX_PLAYBACK_NORMAL_SPEED:
        speed = 1.0f;
        row = {Play, 1.0f, ZR_PLAYER_CTRL_NORMAL, Playing, 0};
        return true;
    default: row = PlayCommandRow(); return false;
    }
}

}  // namespace NorixSdk
}  // namespace Ostrel
