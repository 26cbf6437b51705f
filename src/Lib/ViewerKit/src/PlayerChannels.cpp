#include "Player.h"

#include <string.h>

#include <climits>
#include <cstring>

#include "Base/Log.h"
#include "Base/MediaPackage.h"
#include "Base/StringUtil.h"
#include "RecordPacer.h"
#include "Stages/DecipherStage.h"

namespace Ostrel {
namespace ViewerKit {

using namespace PlayWorker;

Channel* Player::channelFor(int channel) {
    if (channel < 0 || channel >= kChannels) return nullptr;
    Channel* c = channels_[channel];
    Base::LockGuard lk(c->state);
    return c->allocated ? c : nullptr;
}

int Player::command(int channel, PROCESS_MESSAGE& m) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    Base::LockGuard cmd(c->command);
    {
        Base::LockGuard st(c->state);
        if (!c->playsOpen()) return ZR_PLAYER_E_NOT_PLAYING;
    }
    WorkerSession::Deadline deadline = session_->deadlineFromNow(m.code == PROCESS_COMMAND_STOP);
    return session_->transact(*c, m, deadline);
}

bool Player::framesOnly(Channel& c) {
    Base::LockGuard st(c.state);
    if (!c.playing) return false;
    Base::LockGuard cb(c.cbLock);
    return c.open && c.framesOnlyLocked();
}

// ---- Channels --------------------------------------------------------------------------------

int Player::getChannelId() {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Base::LockGuard lk(tableLock_);
    for (Channel* c : channels_) {
        Base::LockGuard st(c->state);
        if (c->allocated) continue;
        c->allocated = true;
        return c->index;
    }
    return ZR_PLAYER_E_NO_FREE_CHANNEL;
}

int Player::freeChannelId(int channel) {
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    stopPlay(channel);
    {
        Base::UniqueLock cb(c->cbLock);
        c->onMessage = nullptr;
        c->onFrame = nullptr;
        c->frameUser = nullptr;
        c->onDecrypt = nullptr;
        c->decryptUser = nullptr;
    }
    Base::LockGuard lk(tableLock_);
    Base::LockGuard st(c->state);
    c->allocated = false;
    return ZR_PLAYER_OK;
}

int Player::startPlay(int channel, uint32_t window, const ZR_Player_Rect* rect, int rectArg) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    Base::LockGuard cmd(c->command);
    int rc = ZR_PLAYER_OK;
    // A channel without a window has nothing to show: its worker is started when the channel
    // first needs one (audio to play, a command), and the start tells it of this channel then
    // (replay). Its first decoded frame does not wait for a worker to come up.
    std::shared_ptr<Session> s = window != 0 ? session_->ensureSession(&rc) : session_->currentSession();
    if (!s && window != 0) return rc;
    {
        Base::LockGuard st(c->state);
        c->window = window;
        c->hasRect = rect != nullptr;
        if (rect) c->rect = *rect;
        c->rectArg = rectArg;
        if (!c->playing) {
            c->streamMode = STREAM_MODE_LIVE;
            c->render = true;
            c->playing = true;
            // A new stream: nothing the worker reported for an earlier one is taken for it.
            c->stream = nextStream();
            c->pendingError = 0;
        }
        if (s) session_->sendPlay(*s, *c);
    }
    {
        Base::LockGuard cb(c->cbLock);
        c->open = true;
    }
    if (!s) return ZR_PLAYER_OK;
    // A barrier: answered on the worker's ordered thread after the play command. Nobody waits for
    // it: the worker's ordered thread may be seconds behind while other channels set up, and a
    // start must not wait for their media; the channel's next commands are run behind the play
    // command by the worker. Its answer is owed all the same, so that a worker that never comes
    // to the play command is found out; its result does not matter.
    bool render;
    {
        Base::LockGuard st(c->state);
        render = c->render;
    }
    return session_->sendBarrier(*s, *c, render);
}

int Player::stopPlay(int channel) {
    StopInFlight stop;
    const int rc = beginStop(channel, nullptr, stop);
    if (!stop.pending.sent) return rc;
    if (void (*hook)(int) = betweenStopSendAndWait_.load()) hook(channel);
    return finishStop(stop);
}

int Player::beginStop(int channel, const WorkerSession::Deadline* shared, StopInFlight& stop) {
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    stop.channel = c;
    // Before the command lock: a callback in flight may itself be waiting for it.
    closeCallbacks(*c);
    bool wasPlaying;
    uint64_t playSession;
    {
        Base::LockGuard st(c->state);
        wasPlaying = c->playing;
        playSession = c->playSession;
        c->playSession = 0;
        c->playing = false;
        c->stream = 0;  // the worker's notices for the stream that ends here are dropped
        c->opened = false;
        c->header.clear();
        c->header.shrink_to_fit();
        c->hasRect = false;
        c->bufferSizeSet = false;
        c->soundSet = false;
        c->streamMode = STREAM_MODE_LIVE;
        c->zoom = 1.0f;
        c->ptzX = c->ptzY = 0;
    }
    // After playing is cleared: input racing this stop makes no new decoder (it looks again
    // under the decoder lock).
    decoder_->drop(*c);
    decoder_->endStream(*c);
    forgetKey(channel);
    c->pendingError = 0;
    if (!shared)
        if (void (*hook)(int) = beforeStopTakesCommandLock_.load()) hook(channel);
    Base::LockGuard cmd(c->command);
    if (!wasPlaying) return ZR_PLAYER_OK;
    {
        // A start that came between clearing the channel above and this lock has begun a new
        // stream, whose play command went out before this stop would: the stop is overtaken, and
        // sent now it would end the new stream in the worker.
        Base::LockGuard st(c->state);
        if (c->playing) return ZR_PLAYER_OK;
    }
    // A worker that died took the channel with it, and one started since the channel was cleared
    // above never had it (another channel's call started it, and its replay found this one
    // stopped): neither is sent the stop, which the second would refuse (ZR_PLAYER_E_NO_CHANNEL),
    // and no worker is started just to stop it.
    const std::shared_ptr<Session> current = session_->currentSession();
    if (!current || current->generation != playSession) return ZR_PLAYER_OK;
    stop.message = makeMessage(channel, PROCESS_COMMAND_STOP);
    stop.deadline = shared ? *shared : session_->deadlineFromNow(true);
    stop.pending = session_->sendCommand(*c, stop.message, stop.deadline);
    return stop.pending.rc;
}

int Player::finishStop(StopInFlight& stop) {
    Channel& c = *stop.channel;
    Base::LockGuard cmd(c.command);
    // A stop whose deadline passes leaves the channel stopped here all the same: nothing reaches
    // its callbacks, and the worker's answer is dropped when it comes.
    const int rc = session_->awaitAnswer(c, stop.message, stop.deadline, stop.pending);
    stop.pending.session.reset();
    // A refusal of a buffer size still on its way belongs to the stream that ended, not to the
    // channel's next one.
    c.pendingError = 0;
    return rc;
}

int Player::openStream(int channel, const char* record, int size, const OpenStreamParam* param) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    if (!record || size <= 0 || !param) return ZR_PLAYER_E_BAD_ARGUMENT;
    Base::MediaHeader h;
    if (!Base::MediaPackage::peekHeader(record, size_t(size), h) || h.recordSize != uint32_t(size) ||
        h.frameType != Base::MediaPackage::FrameStreamHeader)
        return ZR_PLAYER_E_BAD_ARGUMENT;
    if (param->streamMode != STREAM_MODE_LIVE && param->streamMode != STREAM_MODE_FILE)
        return ZR_PLAYER_E_BAD_ARGUMENT;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    Base::LockGuard cmd(c->command);
    int rc = ZR_PLAYER_OK;
    std::shared_ptr<Session> s;
    {
        Base::LockGuard st(c->state);
        if (!c->playsOpen()) return ZR_PLAYER_E_NOT_PLAYING;
    }
    // A channel whose pictures go to its frame handler only needs no worker for its stream: what
    // is set here reaches a worker started later with the replay.
    s = framesOnly(*c) ? session_->currentSession() : session_->ensureSession(&rc);
    if (!s && rc != ZR_PLAYER_OK) return rc;
    {
        Base::LockGuard st(c->state);
        try {
            c->header.assign(record, record + size);
        } catch (...) {
            return ZR_PLAYER_E_NO_MEMORY;
        }
        c->param = *param;
        c->opened = true;
        c->streamMode = param->streamMode;
        if (param->bufferSize) {
            c->bufferSizeSet = true;
            c->bufferSize = param->bufferSize;
        }
        // The play command again, now with the stream's mode (live or paced by time stamps).
        if (s) session_->sendPlay(*s, *c);
    }
    decoder_->streamOpened(*c);  // a new stream: the in-process decoder is chosen again
    if (!param->bufferSize || !s) return ZR_PLAYER_OK;
    // Nobody waits for the size's answer: the worker sets it behind the play command, once the
    // channel's graph exists, and its ordered thread may be seconds behind while other channels
    // set up; the caller's thread (the one that delivers the stream) must not wait for their
    // media. A refusal comes back with the channel's next InputData; the buffer query, run behind
    // it, reads the size set.
    return session_->sendBufferSize(*s, *c, param->bufferSize);
}

int Player::inputData(int channel, const char* record, int size) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    if (!record || size <= 0) return ZR_PLAYER_E_BAD_ARGUMENT;
    Base::MediaHeader h;
    if (!Base::MediaPackage::peekHeader(record, size_t(size), h) || h.recordSize != uint32_t(size))
        return ZR_PLAYER_E_BAD_ARGUMENT;
    if (channel < 0 || channel >= kChannels) return ZR_PLAYER_E_BAD_CHANNEL;
    Channel* c = channels_[channel];
    // The channel looked at in one step, two locks per record: whether it plays, whether its stop
    // has begun (Channel::playsOpen: a stopping channel, taken for a worker's, would have a
    // worker started for it), and where its records go.
    bool decode, paced, framesOnlyChannel;
    {
        Base::LockGuard st(c->state);
        if (!c->allocated) return ZR_PLAYER_E_BAD_CHANNEL;
        if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
        {
            Base::LockGuard cb(c->cbLock);
            if (!c->open) return ZR_PLAYER_E_NOT_PLAYING;
            decode = c->onFrame != nullptr;
            framesOnlyChannel = c->framesOnlyLocked();
        }
        paced = decode && c->streamMode == STREAM_MODE_FILE;
        if (h.frameType == Base::MediaPackage::FrameStreamHeader) {
            try {
                c->header.assign(record, record + size);
            } catch (...) {
                return ZR_PLAYER_E_NO_MEMORY;
            }
        }
    }
    // The worker gets what it shows or plays. A channel whose pictures go to its frame handler
    // only keeps its video here; its stream header waits for a worker to be started for
    // something else (the replay sends it).
    const bool video = h.frameType == Base::MediaPackage::FrameKey || h.frameType == Base::MediaPackage::FrameP ||
                       h.frameType == Base::MediaPackage::FrameB;
    int rc = ZR_PLAYER_OK;
    std::shared_ptr<Session> s;
    if (!framesOnlyChannel) {
        s = session_->ensureSession(&rc);
        if (!s) return rc;
    } else if (!video) {
        s = h.frameType == Base::MediaPackage::FrameStreamHeader ? session_->currentSession() : session_->ensureSession(&rc);
        if (!s && rc != ZR_PLAYER_OK) return rc;
    }
    if (s) {
        rc = session_->sendBlock(*s, channel, PROCESS_COMMAND_INPUTDATA, record, uint32_t(size), false);
        if (rc != ZR_PLAYER_OK) return rc;
    }
    if (decode) {
        if (paced) decoder_->pacedInput(*c, record, uint32_t(size));
        else decoder_->decode(*c, record, uint32_t(size));
    }
    // What the worker reported for earlier input of this stream (WORKER_NO_DECODER: no decoder for the codec).
    return c->takeError();
}

int Player::setDecryptKey(int channel, const char* key, int length) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    if (length < 0 || (length > 0 && !key)) return ZR_PLAYER_E_BAD_ARGUMENT;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    uint32_t stream;
    {
        Base::LockGuard st(c->state);
        if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
        stream = c->stream.load();
    }
    if (void (*hook)(int) = afterKeyLooksAtPlaying_.load()) hook(channel);
    // The cipher takes 16 bytes (AES-128): a key of another length is a wrong key. It is told as
    // one at once (once per key given, as a wrong key is), the paths that decode the stream
    // forget the key they had, and encrypted records are dropped until a usable key comes.
    const bool usable = length == Stages::DecipherStage::kKeySize;
    // Under the command lock a stop's command goes to the worker after the key, never before
    // it. A stop clears the channel before it takes that lock: the channel is looked at again
    // under it, with the key kept in the same step, before anything is started or sent.
    Base::LockGuard cmd(c->command);
    bool framesOnlyChannel;
    {
        Base::LockGuard st(c->state);
        if (!c->playing || c->stream.load() != stream) return ZR_PLAYER_E_NOT_PLAYING;
        Base::LockGuard cb(c->cbLock);
        // Callbacks closed while it still plays: a stop has begun (it closes them before it
        // clears the channel), and the key goes nowhere. Taken for a channel of the worker's,
        // the stopping channel would have a worker started for it.
        if (!c->open) return ZR_PLAYER_E_NOT_PLAYING;
        // A channel whose pictures go to its frame handler only starts no worker for its key:
        // one started later asks for it and gets it from here.
        framesOnlyChannel = c->framesOnlyLocked();
        // Kept for a worker that asks after this (started later, or asked before the key came);
        // a wrong key is told again for this one.
        Base::LockGuard lk(noticeLock_);
        KeyState* k = keyStateOf(channel, stream);
        if (!k) return ZR_PLAYER_E_NOT_PLAYING;
        k->failTold = false;
        explicit_bzero(k->key, sizeof k->key);
        k->keyLength = usable ? length : 0;
        if (usable) std::memcpy(k->key, key, size_t(length));
    }
    if (void (*hook)(int) = afterKeyKept_.load()) hook(channel);
    if (!usable) queueNotice(channel, stream, NoticeKind::Message, ZR_PLAYER_MESSAGE_DECRYPT_FAILED, nullptr);
    // Both paths that decode the stream: the frames decoded here, and the worker.
    decoder_->setDecryptKey(*c, stream, key, length);
    int rc = ZR_PLAYER_OK;
    std::shared_ptr<Session> s = framesOnlyChannel ? session_->currentSession() : session_->ensureSession(&rc);
    if (!s) return framesOnlyChannel ? ZR_PLAYER_OK : rc;
    {
        // Stopped while the worker was started: the key is not sent.
        Base::LockGuard st(c->state);
        if (!c->playing || c->stream.load() != stream) return ZR_PLAYER_E_NOT_PLAYING;
    }
    // The worker copies the key out of its block, wipes the block and frees it. An unusable key
    // goes as one zero byte: the worker's stage forgets its key, and none of the key's bytes
    // cross.
    static const char kForget[1] = {0};
    return session_->sendBlock(*s, channel, PROCESS_COMMAND_SETDECRYPTKEY, usable ? key : kForget,
                               usable ? uint32_t(length) : 1u, true);
}

// ---- Commands --------------------------------------------------------------------------------

template <class F>
int Player::commandThenMirror(int channel, PROCESS_MESSAGE& m, F mirror) {
    const int rc = command(channel, m);
    if (rc != 0) return rc;
    Channel* c = channelFor(channel);
    if (c) {
        Base::LockGuard st(c->state);
        // Called as a member so that the analysis matches the lambda's REQUIRES(c.state) to *c.
        mirror.operator()(*c);
    }
    return rc;
}

template <class F>
int Player::readMirror(int channel, F read) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    Base::LockGuard st(c->state);
    if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
    // Called as a member so that the analysis matches the lambda's REQUIRES(c.state) to *c.
    read.operator()(*c);
    return ZR_PLAYER_OK;
}

int Player::playControl(int channel, int code, int64_t value, int64_t* out) {
    switch (code) {
    case ZR_PLAYER_CTRL_REVERSE:
    case ZR_PLAYER_CTRL_STOP: {
        // Accepted without effect: the worker plays forward only, and StopPlay stops.
        if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
        return channelFor(channel) ? ZR_PLAYER_OK : ZR_PLAYER_E_BAD_CHANNEL;
    }
    case ZR_PLAYER_CTRL_PLAYTIME:
        if (!out) return ZR_PLAYER_E_BAD_ARGUMENT;
        break;
    case ZR_PLAYER_CTRL_SEEK:
        if (value < 0 || value > INT32_MAX) return ZR_PLAYER_E_BAD_ARGUMENT;
        break;
    case ZR_PLAYER_CTRL_PAUSE:
    case ZR_PLAYER_CTRL_RESUME:
    case ZR_PLAYER_CTRL_FAST:
    case ZR_PLAYER_CTRL_SLOW:
    case ZR_PLAYER_CTRL_NORMAL:
    case ZR_PLAYER_CTRL_STEP:
        break;
    default:
        return ZR_PLAYER_E_BAD_ARGUMENT;
    }
    // A played file decoded in process keeps its own pace: the controls act on it too. A channel
    // whose pictures go to its frame handler only is answered here; a worker that plays its
    // sound is told as well.
    if (Channel* c = initialised_.load() ? channelFor(channel) : nullptr) {
        if (std::shared_ptr<RecordPacer> pacer = decoder_->pacerOf(*c)) {
            const bool local = framesOnly(*c);
            switch (code) {
            case ZR_PLAYER_CTRL_PLAYTIME:
                if (local) {
                    *out = int64_t(pacer->playTime());
                    return ZR_PLAYER_OK;
                }
                break;
            case ZR_PLAYER_CTRL_PAUSE: pacer->pause(); break;
            case ZR_PLAYER_CTRL_RESUME: pacer->resume(); break;
            case ZR_PLAYER_CTRL_FAST: pacer->fast(); break;
            case ZR_PLAYER_CTRL_SLOW: pacer->slow(); break;
            case ZR_PLAYER_CTRL_NORMAL: pacer->normal(); break;
            case ZR_PLAYER_CTRL_STEP: pacer->step(); break;
            case ZR_PLAYER_CTRL_SEEK: pacer->seek(uint32_t(value)); break;
            default: break;
            }
            if (local && !session_->currentSession()) return ZR_PLAYER_OK;
        }
    }
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_PLAYCTRL);
    auto& p = payloadOf<PlayCtrlPayload>(m);
    p.subCode = code;
    p.value = code == ZR_PLAYER_CTRL_SEEK ? int32_t(value) : 0;
    const int rc = command(channel, m);
    if (rc == 0 && code == ZR_PLAYER_CTRL_PLAYTIME) *out = int64_t(uint32_t(payloadOf<PlayCtrlPayload>(m).value));
    return rc;
}

int Player::pacedSpeedExponent(int channel) {
    Channel* c = initialised_.load() ? channelFor(channel) : nullptr;
    const std::shared_ptr<RecordPacer> pacer = c ? decoder_->pacerOf(*c) : nullptr;
    return pacer ? pacer->speedExponent() : INT_MIN;
}

int Player::cleanBuffer(int channel) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    // Records are handed to the worker as they come (nothing waits here unsent); what this side
    // still holds is the in-process decoder's queue and an unreported input failure.
    decoder_->clean(*c);
    c->pendingError = 0;
    return ZR_PLAYER_OK;
}

int Player::getBufferSize(int channel, uint32_t* size, uint32_t* freeBytes) {
    if (!size || !freeBytes) return ZR_PLAYER_E_BAD_ARGUMENT;
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    // A played file whose pictures go to the frame handler only is buffered here.
    if (std::shared_ptr<RecordPacer> pacer = decoder_->pacerOf(*c)) {
        if (framesOnly(*c)) {
            uint32_t bytes = 0x600000;
            {
                Base::LockGuard st(c->state);
                if (c->bufferSizeSet && c->bufferSize) bytes = c->bufferSize;
            }
            const size_t queued = pacer->queuedBytes();
            *size = bytes;
            *freeBytes = queued < bytes ? uint32_t(bytes - queued) : 0;
            return ZR_PLAYER_OK;
        }
    }
    // The figures count every record handed over before this call: the worker runs the query on
    // its ordered thread behind them. A credit that follows these figures then never grants room
    // that records in flight fill.
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_GETBUFFERSIZE);
    const int rc = command(channel, m);
    if (rc != 0) return rc;
    if (payloadOf<BufferSizePayload>(m).second > payloadOf<BufferSizePayload>(m).first)
        return answerOutOfRange(m, int64_t(payloadOf<BufferSizePayload>(m).second));
    *size = payloadOf<BufferSizePayload>(m).first;
    *freeBytes = payloadOf<BufferSizePayload>(m).second;
    return rc;
}

int Player::setPlayRect(int channel, const ZR_Player_Rect* rect, int rectArg) {
    if (!rect) return ZR_PLAYER_E_BAD_ARGUMENT;
    Channel* c = initialised_.load() ? channelFor(channel) : nullptr;
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_SETPLAYWND);
    auto& p = payloadOf<PlayWndPayload>(m);
    if (c) {
        Base::LockGuard st(c->state);
        p.window = c->window;
    }
    p.rect = RectI32{rect->left, rect->top, rect->right, rect->bottom};
    p.rectArgument = rectArg;
    return commandThenMirror(channel, m, [&](Channel& mirror) REQUIRES(mirror.state) {
        mirror.hasRect = true;
        mirror.rect = *rect;
        mirror.rectArg = rectArg;
    });
}

int Player::setColor(int channel, const int values[4]) {
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_SETCOLOR);
    for (int i = 0; i < 4; ++i) payloadOf<ColorPayload>(m).value[i] = values[i];
    return command(channel, m);
}

int Player::getColor(int channel, int* values[4]) {
    for (int i = 0; i < 4; ++i)
        if (!values[i]) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_GETCOLOR);
    const int rc = command(channel, m);
    if (rc == 0)
        for (int i = 0; i < 4; ++i) *values[i] = payloadOf<ColorPayload>(m).value[i];
    return rc;
}

int Player::drawText(int channel, int* overlayId, const char* text, int x, int y, int size,
                     uint32_t colour) {
    if (!overlayId || !text) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_DRAWTEXT);
    auto& p = payloadOf<DrawTextPayload>(m);
    p.fontSize = size;
    p.x = x;
    p.y = y;
    p.colour = colour;
    // A longer text is cut at a character boundary.
    Base::strncpy(p.text, sizeof p.text, text, unsigned(std::strlen(text)));
    const int rc = command(channel, m);
    if (rc != 0) return rc;
    if (payloadOf<DrawTextPayload>(m).textId < 0) return answerOutOfRange(m, payloadOf<DrawTextPayload>(m).textId);
    *overlayId = payloadOf<DrawTextPayload>(m).textId;
    return rc;
}

int Player::drawRectangle(int channel, int* overlayId, const ZR_Player_Rect* rect) {
    if (!overlayId || !rect) return ZR_PLAYER_E_BAD_ARGUMENT;
    // The worker draws no rectangles: it answers WORKER_NOT_SUPPORTED, reported as it stands
    // (ZR_PLAYER_E_NOT_SUPPORTED).
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_UNSUPPORTED6);
    return command(channel, m);
}

int Player::clearOsd(int channel, int overlayId, int flag) {
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_REMOVEOSD);
    payloadOf<RemoveOsdPayload>(m).textId = overlayId;
    payloadOf<RemoveOsdPayload>(m).flag = flag ? 1 : 0;
    return command(channel, m);
}

int Player::setZoomRate(int channel, float rate) {
    if (!(rate > 0.0f) || rate > 1000.0f) return ZR_PLAYER_E_BAD_ARGUMENT;  // NaN refused too
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_SETZOOMRATE);
    payloadOf<ZoomRatePayload>(m).rate = rate;
    return commandThenMirror(channel, m, [&](Channel& c) REQUIRES(c.state) {
        c.zoom = rate;
    });
}

int Player::getZoomRate(int channel, float* rate) {
    if (!rate) return ZR_PLAYER_E_BAD_ARGUMENT;
    return readMirror(channel, [&](Channel& c) REQUIRES(c.state) {
        *rate = c.zoom;
    });
}

int Player::setPtzOrigin(int channel, int x, int y) {
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_SETPTZORIGIN);
    payloadOf<PtzOriginPayload>(m).x = x;
    payloadOf<PtzOriginPayload>(m).y = y;
    return commandThenMirror(channel, m, [&](Channel& c) REQUIRES(c.state) {
        c.ptzX = x;
        c.ptzY = y;
    });
}

int Player::getPtzOrigin(int channel, int* x, int* y) {
    if (!x || !y) return ZR_PLAYER_E_BAD_ARGUMENT;
    return readMirror(channel, [&](Channel& c) REQUIRES(c.state) {
        *x = c.ptzX;
        *y = c.ptzY;
    });
}

int Player::resetPtz(int channel) {
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_RESETPTZ);
    return commandThenMirror(channel, m, [&](Channel& c) REQUIRES(c.state) {
        c.zoom = 1.0f;
        c.ptzX = c.ptzY = 0;
    });
}

int Player::enableSound(int channel, bool on) {
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_ENABLESOUND);
    payloadOf<FlagPayload>(m).on = on ? 1 : 0;
    return commandThenMirror(channel, m, [&](Channel& c) REQUIRES(c.state) {
        c.soundSet = true;
        c.sound = on;
    });
}

int Player::enableRender(int channel, bool on) {
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_ENABLERENDER);
    payloadOf<FlagPayload>(m).on = on ? 1 : 0;
    return commandThenMirror(channel, m, [&](Channel& c) REQUIRES(c.state) {
        c.render = on;
    });
}

int Player::getVolume(int channel, int* volume) {
    if (!volume) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_GETVOLUME);
    const int rc = command(channel, m);
    if (rc != 0) return rc;
    const int32_t v = payloadOf<VolumePayload>(m).volume;
    if (v < 0 || v > 100) return answerOutOfRange(m, v);
    *volume = v;
    return rc;
}

int Player::setVolume(int channel, int volume) {
    if (volume < 0 || volume > 100) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_SETVOLUME);
    payloadOf<VolumePayload>(m).volume = volume;
    return command(channel, m);
}

int Player::snap(int channel, const char* path, int type) {
    // A path that does not fit is refused: a cut path would name another file.
    if (!path || !*path || std::strlen(path) >= size_t(PathFieldSize)) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_SNAP);
    std::memcpy(payloadOf<SnapPayload>(m).path, path, std::strlen(path) + 1);
    payloadOf<SnapPayload>(m).type = type;
    return command(channel, m);
}

int Player::answerOutOfRange(const PROCESS_MESSAGE& m, int64_t value) {
    Base::logerror("ViewerKit: the worker's answer to command %d of channel %d holds %lld, which the call "
                   "cannot return\r\n",
                   m.code, m.channel, static_cast<long long>(value));
    return ZR_PLAYER_E_LINK;
}

}  // namespace ViewerKit
}  // namespace Ostrel
