#include "Player.h"

#include <cstring>
#include <thread>
#include <vector>

#include "Base/StringUtil.h"
#include "Common/DecoderManager.h"

namespace Ostrel {
namespace ViewerKit {

Player& Player::instance() {
    static Player* player = new Player();  // kept until the process ends
    return *player;
}

Player::Player() {
    for (int i = 0; i < kChannels; ++i) {
        channels_[i] = new Channel();
        channels_[i]->index = i;
    }
    session_.reset(new WorkerSession(*this));
    decoder_.reset(new InProcessDecoder(*this));
}

// ---- Life cycle ------------------------------------------------------------------------------

int Player::init() {
    Base::LockGuard lk(lifeLock_);
    if (initialised_.load()) return ZR_PLAYER_OK;
    const int rc = session_->start();
    if (rc != ZR_PLAYER_OK) return rc;
    try {
        {
            Base::LockGuard g(noticeLock_);
            noticeStop_ = false;
            notices_.clear();
            ownNotices_.clear();
        }
        noticeThread_ = std::thread([this] { noticeLoop(); });
    } catch (...) {
        session_->stop();
        return ZR_PLAYER_E_NO_MEMORY;
    }
    initialised_ = true;
    return ZR_PLAYER_OK;
}

int Player::uninit() {
    Base::LockGuard lk(lifeLock_);
    if (!initialised_.load()) return ZR_PLAYER_OK;
    // Every stop is sent first, then they are waited for together under one deadline: unInit
    // takes one stop's time whatever the number of channels.
    const WorkerSession::Deadline deadline = session_->deadlineFromNow(true);
    std::vector<StopInFlight> stops(kChannels);
    for (int i = 0; i < kChannels; ++i) beginStop(i, &deadline, stops[i]);
    bool missed = false;
    for (StopInFlight& stop : stops)
        if (stop.pending.sent && finishStop(stop) == ZR_PLAYER_E_TIMEOUT) missed = true;
    // The worker ends here anyway: one that let the stops run out their deadline is not asked to.
    if (missed)
        if (std::shared_ptr<Session> s = session_->currentSession())
            session_->breakLink(*s, "unInit ends a worker whose stops missed their deadline");
    for (int i = 0; i < kChannels; ++i) freeChannelId(i);
    initialised_ = false;
    decoder_->dropIdleDecoders();
    decoder_->endWarmUp();
    session_->endCurrent();
    {
        Base::LockGuard g(noticeLock_);
        noticeStop_ = true;
    }
    noticeWake_.notify_all();
    if (noticeThread_.joinable()) noticeThread_.join();
    session_->stop();
    // No decoder of this player is left: the plug-ins end the threads they kept for the next
    // one, so that no thread of decoding runs after uninit (a host may unload the libraries).
    Kel::Decoder::DecoderManager::instance()->releasePluginThreads();
    return ZR_PLAYER_OK;
}

int Player::setDecoderLoadPath(const char* folder) {
    if (!folder || !*folder || std::strlen(folder) >= size_t(PlayWorker::PathFieldSize))
        return ZR_PLAYER_E_BAD_ARGUMENT;
    try {
        Base::LockGuard lk(folderLock_);
        decoderFolder_ = folder;
        Kel::Decoder::DecoderManager::instance()->setRoot(decoderFolder_);
    } catch (...) {
        return ZR_PLAYER_E_NO_MEMORY;
    }
    decoder_->warm();
    return ZR_PLAYER_OK;
}

void Player::copyDecoderFolder(char* out, size_t size) {
    Base::LockGuard g(folderLock_);
    Base::strncpy(out, unsigned(size), decoderFolder_.c_str(), unsigned(decoderFolder_.size()));
}

// ---- For tests -------------------------------------------------------------------------------

void Player::setTimeoutsForTests(int answerMs, int stopMs, int writeMs) {
    session_->setTimeoutsForTests(answerMs, stopMs, writeMs);
}

void Player::setStartAllowanceForTests(int ms) { session_->setStartAllowanceForTests(ms); }

void Player::setLivenessWindowForTests(int ms) { session_->setLivenessWindowForTests(ms); }

pid_t Player::workerPid() { return session_->workerPid(); }

int Player::workersStarted() { return session_->workersStarted(); }

int Player::heartbeatsAnswered() { return session_->heartbeatsAnswered(); }
int64_t Player::answersNotOwed() { return session_->answersNotOwed(); }

int Player::frameBuffersMade(int channel) { return decoder_->frameBuffersMade(channel); }

int Player::idleDecoders() { return decoder_->idleDecoders(); }

int64_t Player::dataBytesInUse() { return session_->dataBytesInUse(); }

}  // namespace ViewerKit
}  // namespace Ostrel
