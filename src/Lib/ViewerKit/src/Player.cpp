#include "PlayerInternal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "Base/File.h"
#include "Base/Log.h"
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
        channels_[i]->frames = std::make_shared<ChannelFrames>();
    }
}

// ---- Life cycle ------------------------------------------------------------------------------

std::string Player::workerPath() {
    const char* env = std::getenv("NORIX_PLAYWORKER");
    if (env && *env) return env;
    static const char anchor = 0;
    const std::string folder = Base::File::moduleFolder(&anchor);
    const std::string beside = folder + "/PlayWorker";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    // Installed: libraries in lib/, programs in bin/.
    const std::string installed = folder + "/../bin/PlayWorker";
    if (::access(installed.c_str(), X_OK) == 0) return installed;
    return beside;
}

int Player::init() {
    Base::LockGuard lk(lifeLock_);
    if (initialised_.load()) return ZR_PLAYER_OK;
    try {
        const std::string path = workerPath();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
            Base::logerror("ViewerKit: the worker program %s cannot be found or run\r\n", path.c_str());
            return ZR_PLAYER_E_NO_WORKER;
        }
        spawner_.reset(new Spawner([this](pid_t pid, int status) { onWorkerExit(pid, status); },
                                   [this] { unlinkWhenAttached(); }));
        if (!spawner_->start()) {
            spawner_.reset();
            return ZR_PLAYER_E_NO_MEMORY;
        }
        // The program must really run here: started without options it ends at once with 0.
        std::string error;
        const int status = spawner_->runToEnd({path}, 10000, &error);
        if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Base::logerror("ViewerKit: the worker program %s does not run (%s, status %d)\r\n", path.c_str(),
                           error.c_str(), status);
            spawner_->stop();
            spawner_.reset();
            return ZR_PLAYER_E_NO_WORKER;
        }
        {
            Base::LockGuard g(noticeLock_);
            noticeStop_ = false;
            notices_.clear();
        }
        noticeThread_ = std::thread([this] { noticeLoop(); });
        workerPath_ = path;
        {
            Base::LockGuard g(linkLock_);
            restartDelayMs_ = 0;
            nextStartMs_ = 0;
        }
    } catch (...) {
        if (spawner_) spawner_->stop();
        spawner_.reset();
        return ZR_PLAYER_E_NO_MEMORY;
    }
    initialised_ = true;
    return ZR_PLAYER_OK;
}

int Player::uninit() {
    Base::LockGuard lk(lifeLock_);
    if (!initialised_.load()) return ZR_PLAYER_OK;
    for (int i = 0; i < kChannels; ++i) {
        // A worker that let one stop run out its deadline is not sent the next ones: it is ended
        // here anyway.
        if (stopPlay(i) == ZR_PLAYER_E_TIMEOUT)
            if (std::shared_ptr<Session> s = currentSession()) breakLink(*s, "a stop at unInit was not answered in time");
        freeChannelId(i);
    }
    initialised_ = false;
    dropIdleDecoders();
    std::shared_ptr<Session> s;
    {
        Base::LockGuard g(linkLock_);
        s = std::move(session_);
    }
    endSession(std::move(s));
    {
        Base::LockGuard g(noticeLock_);
        noticeStop_ = true;
    }
    noticeWake_.notify_all();
    if (noticeThread_.joinable()) noticeThread_.join();
    spawner_->stop();
    spawner_.reset();
    return ZR_PLAYER_OK;
}

int Player::setDecoderLoadPath(const char* folder) {
    if (!folder || !*folder || std::strlen(folder) >= size_t(PathFieldSize)) return ZR_PLAYER_E_BAD_ARGUMENT;
    try {
        Base::LockGuard lk(folderLock_);
        decoderFolder_ = folder;
        Kel::Decoder::DecoderManager::instance()->setRoot(decoderFolder_);
    } catch (...) {
        return ZR_PLAYER_E_NO_MEMORY;
    }
    warmDecoders();
    return ZR_PLAYER_OK;
}

void Player::warmDecoders() {
    // Loading a plug-in (its libraries) and setting a codec up the first time (its tables) take
    // tens of milliseconds. A channel with a frame handler needs both for its first picture: they
    // are done now, on a thread of its own, while the application logs in and asks for its
    // stream. A decoder made meanwhile waits for this load instead of starting another one; a
    // plug-in once loaded stays loaded.
    if (warming_.exchange(true)) return;
    try {
        std::thread([this] {
            // H.264, H.265: what cameras send. Set up once for the codec: its own tables are
            // built now too.
            for (int codec : {1, 2}) Kel::Decoder::DecoderManager::instance()->loadAhead(codec);
            warming_ = false;
        }).detach();
    } catch (...) {
        warming_ = false;  // no thread: the first decoder loads the plug-in itself
    }
}

// ---- For tests -------------------------------------------------------------------------------

void Player::setTimeoutsForTests(int answerMs, int stopMs, int writeMs) {
    answerMs_ = answerMs > 0 ? answerMs : int(kAnswerMs);
    stopMs_ = stopMs > 0 ? stopMs : int(kStopMs);
    writeMs_ = writeMs > 0 ? writeMs : int(kWriteMs);
}

void Player::setStartAllowanceForTests(int ms) { startMs_ = ms > 0 ? ms : int(kStartMs); }

pid_t Player::workerPid() {
    std::shared_ptr<Session> s = currentSession();
    return s ? s->pid.load() : -1;
}

int Player::workersStarted() { return workersStarted_.load(); }

int Player::heartbeatsAnswered() { return heartbeatsAnswered_.load(); }

int Player::frameBuffersMade(int channel) {
    if (channel < 0 || channel >= kChannels) return -1;
    return static_cast<ChannelFrames*>(channels_[channel]->frames.get())->made();
}

int64_t Player::dataBytesInUse() {
    std::shared_ptr<Session> s = currentSession();
    if (!s) return -1;
    const uint64_t used = s->link->bytesInUse();
    if (s->link->broken()) {
        breakLink(*s, kLockNotHad);
        return -1;
    }
    return int64_t(used);
}

}  // namespace ViewerKit
}  // namespace Ostrel
