#include "Player.h"

#include <string.h>

#include <chrono>
#include <cstring>

#include "Base/Log.h"

namespace Ostrel {
namespace ViewerKit {

namespace {

// Waits (cbLock held) until no callback of the channel runs but the caller's own.
void waitCallbacksIdle(Channel& c, Base::UniqueLock& lk) REQUIRES(c.cbLock) {
    const int own = tl_callbackChannel == c.index ? 1 : 0;
    c.cbIdle.wait(lk.native(), [&]() REQUIRES(c.cbLock) { return c.running <= own; });
}

}  // namespace

// ---- Callbacks -------------------------------------------------------------------------------

template <class F>
int Player::registerHandler(int channel, bool clearing, F store) {
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    Base::UniqueLock cb(c->cbLock);
    // Called as a member so that the analysis matches the lambda's REQUIRES(c.cbLock) to *c.
    store.operator()(*c);
    if (clearing) waitCallbacksIdle(*c, cb);
    return ZR_PLAYER_OK;
}

int Player::registerMessageHandler(int channel, ZR_Player_MessageHandler handler) {
    return registerHandler(channel, !handler, [&](Channel& c) REQUIRES(c.cbLock) { c.onMessage = handler; });
}

int Player::registerFrameHandler(int channel, ZR_Player_DecodedFrameHandler handler, void* user) {
    const int rc = registerHandler(channel, !handler, [&](Channel& c) REQUIRES(c.cbLock) {
        c.onFrame = handler;
        c.frameUser = user;
    });
    if (rc == ZR_PLAYER_OK && !handler) decoder_->drop(*channels_[channel]);
    return rc;
}

int Player::registerDecryptCallback(int channel, ZR_Player_DecryptCallback callback, void* user) {
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    Base::UniqueLock cb(c->cbLock);
    c->onDecrypt = callback;
    c->decryptUser = user;
    ++c->decryptRegistrations;
    if (!callback) {
        waitCallbacksIdle(*c, cb);
        return ZR_PLAYER_OK;
    }
    // A stream that asked for its key before the callback came is told now. Looked at under the
    // callback lock, under which the notice thread holds a request that found no callback: a
    // request is held before this look, or finds the callback set.
    Base::LockGuard lk(noticeLock_);
    KeyState* k = keyStateOf(channel, c->stream.load());
    if (!k || !k->held || noticeStop_) return ZR_PLAYER_OK;
    Notice n;
    n.order = ++noticesQueued_;
    n.worker = 0;
    n.stream = k->stream;
    n.channel = channel;
    n.kind = NoticeKind::Decryption;
    n.code = 0;
    n.info = k->heldNotice;
    try {
        ownNotices_.push_back(n);
    } catch (...) {
        return ZR_PLAYER_OK;  // kept for the next registration
    }
    k->held = false;
    explicit_bzero(&k->heldNotice, sizeof k->heldNotice);
    noticeWake_.notify_one();
    return ZR_PLAYER_OK;
}

Player::KeyState* Player::keyStateOf(int channel, uint32_t stream) {
    // Only the stream the channel plays has key state: a notice of a stream that ended (a
    // worker's, read while it played) touches nothing of the next one's.
    if (stream == 0 || stream != channels_[channel]->stream.load()) return nullptr;
    KeyState& k = keyState_[channel];
    if (k.stream != stream) {
        // An earlier stream's: wiped (all its fields' defaults are zero bytes).
        explicit_bzero(&k, sizeof k);
        k.stream = stream;
    }
    return &k;
}

int Player::keyStateForTests(int channel) {
    if (channel < 0 || channel >= kChannels) return 0;
    Base::LockGuard lk(noticeLock_);
    const KeyState& k = keyState_[channel];
    return (k.keyLength > 0 ? 1 : 0) | (k.held ? 2 : 0) | (k.asked ? 4 : 0);
}

void Player::forgetKey(int channel) {
    Base::LockGuard lk(noticeLock_);
    explicit_bzero(&keyState_[channel], sizeof keyState_[channel]);
}

void Player::sendKeyToWorker(int channel, uint32_t stream) {
    char key[kMaxKeyLength];
    int length = 0;
    {
        Base::LockGuard lk(noticeLock_);
        KeyState& k = keyState_[channel];
        if (k.stream != stream || k.keyLength == 0) return;
        length = k.keyLength;
        std::memcpy(key, k.key, size_t(length));
    }
    if (std::shared_ptr<Session> s = session_->currentSession()) {
        const int rc = session_->sendBlock(*s, channel, PlayWorker::PROCESS_COMMAND_SETDECRYPTKEY, key, uint32_t(length), true);
        if (rc != ZR_PLAYER_OK)
            Base::logerror("ViewerKit: the key of channel %d could not be sent to its worker (%d)\r\n", channel, rc);
    }
    explicit_bzero(key, sizeof key);
}

uint32_t Player::nextStream() {
    uint32_t n;
    do {
        n = ++streamCounter_;
    } while (n == 0);  // 0 names no stream
    return n;
}

void Player::queueNotice(int channel, uint32_t stream, NoticeKind kind, int code, const ZR_Player_EncryptData* info,
                         uint64_t worker) {
    Base::LockGuard lk(noticeLock_);
    if (noticeStop_) return;
    if (stream != 0 && channel >= 0 && channel < kChannels &&
        (kind == NoticeKind::Decryption || (kind == NoticeKind::Message && code == ZR_PLAYER_MESSAGE_DECRYPT_FAILED))) {
        KeyState* state = keyStateOf(channel, stream);
        if (!state) return;  // of a stream that ended: its delivery would drop it
        KeyState& k = *state;
        if (kind == NoticeKind::Message) {
            if (k.failTold) return;  // this key was told wrong already, by the other path
            k.failTold = true;
        } else if (info) {
            const bool fromWorker = worker != 0 && worker != kStreamNotice;
            if (fromWorker && k.keyLength > 0) {
                // The application gave its key already: the worker, which asked before the key
                // reached it or was started after, gets it again instead of a second question.
                kind = NoticeKind::KeyToWorker;
                info = nullptr;
            } else if (k.asked && std::memcmp(k.keyId, info->keyId, sizeof k.keyId) == 0) {
                return;  // asked already, through the other path
            } else {
                k.asked = true;
                std::memcpy(k.keyId, info->keyId, sizeof k.keyId);
            }
        }
    }
    if (worker != 0 && notices_.size() >= kWorkerNotices) {
        // A flood of the worker's is not queued without bound; the library's own notices have
        // room of their own.
        const uint64_t n = ++noticesDropped_;
        if ((n & (n - 1)) == 0)
            Base::logerror("ViewerKit: the worker's notices come faster than the application takes them; %llu "
                           "dropped\r\n",
                           static_cast<unsigned long long>(n));
        return;
    }
    Notice n;
    n.order = ++noticesQueued_;
    n.worker = worker;
    n.stream = stream;
    n.channel = channel;
    n.kind = kind;
    n.code = code;
    if (info) n.info = *info;
    else std::memset(&n.info, 0, sizeof n.info);
    try {
        (worker != 0 ? notices_ : ownNotices_).push_back(n);
    } catch (...) {
        Base::logerror("ViewerKit: no memory for a notice of channel %d; dropped\r\n", channel);
        return;
    }
    noticeWake_.notify_one();
}

void Player::queueLibraryNoticeForTests(int channel, int code) {
    if (channel < 0 || channel >= kChannels) return;
    queueNotice(channel, channelAt(channel).stream.load(), NoticeKind::Message, code, nullptr);
}

uint64_t Player::noticesDropped() {
    Base::LockGuard lk(noticeLock_);
    return noticesDropped_;
}

void Player::dropWorkerNotices(int channel, uint64_t generation) {
    Base::LockGuard lk(noticeLock_);
    const size_t before = notices_.size();
    for (auto it = notices_.begin(); it != notices_.end();) {
        if (it->channel == channel && it->worker <= generation) {
            std::memset(&it->info, 0, sizeof it->info);
            it = notices_.erase(it);
        } else {
            ++it;
        }
    }
    noticesDropped_ += before - notices_.size();
}

void Player::decoderKept() {
    Base::LockGuard lk(noticeLock_);
    if (decodersKept_) return;
    decodersKept_ = true;
    noticeWake_.notify_one();
}

void Player::noticeLoop() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point expireAt = Clock::time_point::max();  // the next look at kept decoders
    Base::UniqueLock lk(noticeLock_);
    for (;;) {
        const auto due = [this]() REQUIRES(noticeLock_) {
            return noticeStop_ || !notices_.empty() || !ownNotices_.empty();
        };
        // While decoders are kept, the thread looks at them every kExpireLookMs, however busy
        // the notices keep it: those that no stream took within their time are ended.
        if (!decodersKept_) {
            expireAt = Clock::time_point::max();
            noticeWake_.wait(lk.native(), [&]() REQUIRES(noticeLock_) { return due() || decodersKept_; });
        }
        if (decodersKept_) {
            if (expireAt == Clock::time_point::max()) expireAt = Clock::now() + std::chrono::milliseconds(kExpireLookMs);
            noticeWake_.wait_until(lk.native(), expireAt, due);
        }
        if (noticeStop_) return;
        if (decodersKept_ && Clock::now() >= expireAt) {
            // Ended outside the notice lock (the decoder's locks come before it).
            decodersKept_ = false;
            lk.unlock();
            const bool left = decoder_->expireIdleDecoders();
            lk.lock();
            if (left) decodersKept_ = true;
            expireAt = Clock::now() + std::chrono::milliseconds(kExpireLookMs);
            continue;
        }
        if (notices_.empty() && ownNotices_.empty()) continue;
        // The one queued first of the two queues.
        std::deque<Notice>& from =
            ownNotices_.empty() || (!notices_.empty() && notices_.front().order < ownNotices_.front().order)
                ? notices_
                : ownNotices_;
        Notice n = from.front();
        from.pop_front();
        lk.unlock();
        {
            // Ends (its bookkeeping under the channel's cbLock) before noticeLock_ is taken
            // again: cbLock comes before noticeLock_.
            Channel& c = *channels_[n.channel];
            CallbackScope scope(c);
            if (n.stream != 0 && n.stream == c.stream.load() && scope.enter()) {
                if (n.kind == NoticeKind::Message) {
                    ZR_Player_MessageHandler h;
                    {
                        Base::LockGuard g(c.cbLock);
                        h = c.onMessage;
                    }
                    if (h) h(n.channel, n.code);
                } else if (n.kind == NoticeKind::Decryption) {
                    ZR_Player_DecryptCallback h;
                    void* user;
                    uint64_t registrations;
                    {
                        Base::LockGuard g(c.cbLock);
                        h = c.onDecrypt;
                        user = c.decryptUser;
                        registrations = c.decryptRegistrations;
                    }
                    if (!h) {
                        if (void (*hook)(int) = betweenDecryptLookAndHold_.load()) hook(n.channel);
                    }
                    for (;;) {
                        if (h && h(n.channel, &n.info, user) != ZR_PLAYER_DECRYPT_NOT_TOLD) break;
                        // Nobody to ask yet (no callback, or one that had nobody to tell): held,
                        // and asked when a callback is registered. Looked at again with the hold
                        // under the callback lock, under which a registration takes a held
                        // request: one registered since the look above is asked now.
                        Base::LockGuard g(c.cbLock);
                        if (c.decryptRegistrations != registrations && c.onDecrypt) {
                            h = c.onDecrypt;
                            user = c.decryptUser;
                            registrations = c.decryptRegistrations;
                            continue;
                        }
                        Base::LockGuard nl(noticeLock_);
                        if (KeyState* k = keyStateOf(n.channel, n.stream)) {
                            k->held = true;
                            k->heldNotice = n.info;
                        }
                        break;
                    }
                } else {
                    sendKeyToWorker(n.channel, n.stream);
                }
            }
        }
        std::memset(&n.info, 0, sizeof n.info);
        lk.lock();
    }
}

void Player::closeCallbacks(Channel& c) {
    Base::UniqueLock cb(c.cbLock);
    c.open = false;
    if (void (*hook)(int) = afterStopClosesCallbacks_.load()) {
        cb.unlock();
        hook(c.index);
        cb.lock();
    }
    waitCallbacksIdle(c, cb);
}

}  // namespace ViewerKit
}  // namespace Ostrel
