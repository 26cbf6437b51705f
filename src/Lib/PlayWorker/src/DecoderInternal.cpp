#include "PlayWorker/DecoderInternal.h"

#include <chrono>
#include <cstring>
#include <new>

#include "Base/Log.h"
#include "Base/MediaPackage.h"
#include "Base/ThreadPool.h"
#include "Common/MediaCodec.h"
#include "GpuPresenter/GpuPresenterFilter.h"
#include "PictureStage/PictureStage.h"
#include "Stages/AudioPresenterFilter.h"
#include "Stages/BufferStage.h"
#include "Stages/DecipherStage.h"
#include "Stages/PacingStage.h"

namespace Ostrel {
namespace PlayWorker {

using Base::MediaPackage;

namespace {

// The dispatcher the stages' plain callbacks reach (the latest one constructed).
std::atomic<DecoderInternal*> s_current{nullptr};

constexpr int kMaxKeyLength = 1024;

// Set on a stage's thread while it runs one of our callbacks. A graph whose last holder is such a
// callback must not be destroyed there: its destructor joins that very thread. It is destroyed on
// a pool thread instead.
thread_local bool t_inStageCallback = false;

struct StageCallbackScope {
    StageCallbackScope() { t_inStageCallback = true; }
    ~StageCallbackScope() { t_inStageCallback = false; }
};

void destroyGraph(PlayerInternal* player) {
    if (!t_inStageCallback) {
        delete player;
        return;
    }
    if (!Base::ThreadPool::instance()->Dispatch(
            Base::ThreadPool::Job([](void* arg) { delete static_cast<PlayerInternal*>(arg); }), player))
        std::thread([player] { delete player; }).detach();
}

// Records one drain job runs before it lets other channels' jobs in.
constexpr int kDrainBatch = 32;

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool orderedCode(int32_t code) {
    return code == PROCESS_COMMAND_ENABLERENDER || code == PROCESS_COMMAND_PLAY ||
           code == PROCESS_COMMAND_PLAYRECT || code == PROCESS_COMMAND_INPUTDATA ||
           // A stop runs before a play command that follows it: the parent may start the channel
           // again while the stop's answer is on its way, and a stop run after the new play
           // command would end the new graph.
           code == PROCESS_COMMAND_STOP ||
           // The buffer's size and figures count every record handed over before them.
           code == PROCESS_COMMAND_SETBUFFERSIZE || code == PROCESS_COMMAND_GETBUFFERSIZE;
}

bool playCode(int32_t code) { return code == PROCESS_COMMAND_PLAY || code == PROCESS_COMMAND_PLAYRECT; }

// A NUL at the last byte of a text field.
template <size_t N>
void terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}

}  // namespace

struct DecoderInternal::PoolJob {
    DecoderInternal* owner;
    PROCESS_MESSAGE message;
    void run() { owner->dispatch(message); }
};

struct DecoderInternal::DrainJob {
    DecoderInternal* owner;
    int channel;
    void run() { owner->drain(channel); }
};

struct DecoderInternal::PrepareJob {
    DecoderInternal* owner;
    std::shared_ptr<PlayerInternal> player;
    void run() {
        if (!owner->stopFlag_) player->render()->prepareDevice();
    }
};

struct DecoderInternal::AheadJob {
    DecoderInternal* owner;
    void run() {
        // What cameras send.
        for (int codec : {Kel::Decoder::MEDIA_CODEC_H264, Kel::Decoder::MEDIA_CODEC_H265}) {
            if (owner->stopFlag_) break;
            // A codec without a plug-in is told by the channel that needs it, as before.
            Kel::Decoder::PictureStage::LoadDecoderAhead(codec);
        }
    }
};

template <class J>
bool DecoderInternal::runOnPool(J* job) {
    {
        Base::LockGuard guard(poolLock_);
        ++poolJobs_;
    }
    const bool queued = !poolRefusesForTests_.load(std::memory_order_relaxed) && pool_.Dispatch(
        Base::ThreadPool::Job([](void* arg) {
            auto* j = static_cast<J*>(arg);
            DecoderInternal* owner = j->owner;
            j->run();
            delete j;
            owner->jobDone();
        }),
        job);
    if (queued) return true;
    delete job;
    jobDone();
    return false;
}

void DecoderInternal::jobDone() {
    Base::LockGuard guard(poolLock_);
    if (--poolJobs_ == 0) poolIdle_.notify_all();
}

DecoderInternal::DecoderInternal() { s_current.store(this); }

DecoderInternal::~DecoderInternal() {
    shutdown();
    {
        Base::UniqueLock guard(poolLock_);
        poolIdle_.wait(guard.native(), [this]() REQUIRES(poolLock_) { return poolJobs_ == 0; });
    }
    std::map<int, std::shared_ptr<PlayerInternal>> table;
    {
        Base::LockGuard guard(tableLock_);
        table.swap(table_);
    }
    table.clear();
    DecoderInternal* self = this;
    s_current.compare_exchange_strong(self, nullptr);
}

DecoderInternal* DecoderInternal::instance() {
    // Created by the program's entry before any other thread exists; lives to process exit.
    static DecoderInternal* instance = new DecoderInternal;
    return instance;
}

int DecoderInternal::start(const std::string& name, void* base, std::string* error) {
    if (link_) return StartWrongState;
    name_ = name;
    auto manager = std::make_unique<ShareMemManager>(name, base);
    manager->setReceiver([this](const PROCESS_MESSAGE& m) { receive(m); });
    manager->holdLockOnFirstRecordForTests(holdLockForTests_);
    ShareMemManager* raw = manager.get();
    const int r = startWithLink(std::move(manager));
    if (r != 0) return r;
    manager_ = raw;
    if (raw->open(error) != 0) return StartNoLink;
    return StartOk;
}

int DecoderInternal::startWithLink(std::unique_ptr<WorkerLink> link) {
    if (link_ || !link) return StartWrongState;
    stopFlag_ = false;
    link_ = std::move(link);
    linkView_.store(link_.get());
    return StartOk;
}

int DecoderInternal::shutdown() {
    if (!link_) return StartWrongState;
    stopFlag_ = true;
    {
        // Pool jobs may still write: wait for them before the link goes.
        Base::UniqueLock guard(poolLock_);
        poolIdle_.wait(guard.native(), [this]() REQUIRES(poolLock_) { return poolJobs_ == 0; });
    }
    linkView_.store(nullptr);
    link_.reset();
    manager_ = nullptr;
    return StartOk;
}

void DecoderInternal::receive(const PROCESS_MESSAGE& message) {
    // The parent has sent a command: the idle count starts again now, also when the record waits
    // behind others of its channel (a first record that sets up a decoder can take a while on a
    // busy machine) or for a pool thread. Counted from the record's turn instead, a worker whose
    // parent keeps talking would end as idle.
    idleTicks_ = 0;
    enqueue(message);
}

int DecoderInternal::enqueue(const PROCESS_MESSAGE& message) {
    if (stopFlag_) return 0;
    bool startDrain = false;
    bool ordered = orderedCode(message.code);
    {
        Base::LockGuard guard(queueLock_);
        auto it = channels_.find(message.channel);
        // A command of a channel whose play command still waits on the ordered thread runs after
        // it, so that it finds the channel's graph: the parent sends it without waiting for the
        // play command to be run.
        ordered = ordered || (it != channels_.end() && it->second.plays > 0);
        if (ordered) {
            // Records at empty queues: the channels have work from now, not from when they last
            // finished a record.
            if (queuedTotal_ == 0) noteProgress();
            ChannelQueue& q = channels_[message.channel];
            q.records.push_back(message);
            if (playCode(message.code)) ++q.plays;
            ++queuedTotal_;
            if (!q.draining) q.draining = startDrain = true;
        }
    }
    if (ordered) {
        if (startDrain && !startDrainJob(message.channel)) {
            // The pool refuses (its queue is full): the channel's records still go, in order, here.
            Base::logerror("*Dispatch() Fail!*\r\n");
            drain(message.channel);
        }
        return 0;
    }
    auto* job = new (std::nothrow) PoolJob{this, message};
    if (job && runOnPool(job)) return 0;
    Base::logerror("*Dispatch() Fail!*\r\n");
    // A command that cannot be run is answered all the same: the parent's call learns it at once
    // and nothing stays owed.
    if (isAnsweredCode(message.code)) {
        PROCESS_MESSAGE refused = message;
        answer(refused, WORKER_FAILED);
    }
    return 0;
}

void DecoderInternal::noteProgress() { progressMs_.store(monotonicMs()); }

void DecoderInternal::prepareDevice(std::shared_ptr<PlayerInternal> player) {
    // The window's device (its connection to the window, its buffers) is made beside the
    // channel's set-up rather than in its way: the channel's next records (its decoder, its first
    // pictures) do not wait for it, and the first picture finds it made.
    // Refused, the first picture makes the device then.
    if (auto* job = new (std::nothrow) PrepareJob{this, std::move(player)}) runOnPool(job);
}

void DecoderInternal::loadDecodersAhead() {
    if (decodersLoaded_.exchange(true)) return;
    // Refused, the first channel's set-up loads the plug-in itself then.
    if (auto* job = new (std::nothrow) AheadJob{this}) runOnPool(job);
}

bool DecoderInternal::startDrainJob(int channel) {
    auto* job = new (std::nothrow) DrainJob{this, channel};
    return job && runOnPool(job);
}

void DecoderInternal::drain(int channel) {
    // The rest of a long queue goes in a new job, behind other channels' jobs; on here when the
    // pool refuses.
    while (drainBatch(channel)) {
        if (startDrainJob(channel)) return;
        Base::logerror("*Dispatch() Fail!*\r\n");
    }
}

bool DecoderInternal::drainBatch(int channel) {
    for (int n = 0; n < kDrainBatch; ++n) {
        PROCESS_MESSAGE message;
        {
            Base::LockGuard guard(queueLock_);
            auto it = channels_.find(channel);
            if (it == channels_.end()) return false;
            ChannelQueue& q = it->second;
            if (stopFlag_ || q.records.empty()) {
                queuedTotal_ -= q.records.size();
                channels_.erase(it);
                return false;
            }
            message = q.records.front();
            q.records.pop_front();
            --queuedTotal_;
        }
        noteProgress();
        if (beforeOrderedHook_) beforeOrderedHook_();
        dispatch(message);
        if (playCode(message.code)) {
            // The graph exists now: the channel's other commands need not wait behind its records.
            Base::LockGuard guard(queueLock_);
            auto it = channels_.find(channel);
            if (it != channels_.end() && it->second.plays > 0) --it->second.plays;
        }
        noteProgress();
    }
    Base::LockGuard guard(queueLock_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return false;
    if (stopFlag_ || it->second.records.empty()) {
        queuedTotal_ -= it->second.records.size();
        channels_.erase(it);
        return false;
    }
    return true;
}

size_t DecoderInternal::queued() {
    Base::LockGuard guard(queueLock_);
    return queuedTotal_;
}

size_t DecoderInternal::channelCount() {
    Base::LockGuard guard(tableLock_);
    return table_.size();
}

std::shared_ptr<PlayerInternal> DecoderInternal::findPlayer(int channel) {
    Base::LockGuard guard(tableLock_);
    auto it = table_.find(channel);
    return it == table_.end() ? nullptr : it->second;
}

void DecoderInternal::writeLoop(const PROCESS_MESSAGE& message) {
    for (;;) {
        WorkerLink* link = linkView_.load();
        if (!link) return;
        if (link->write(message)) return;
        if (stopFlag_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DecoderInternal::answer(PROCESS_MESSAGE& message, int result) {
    message.result = result;
    writeLoop(message);
}

int DecoderInternal::sendCommand(PROCESS_MESSAGE& message) {
    message.result = 0;
    writeLoop(message);
    Base::logerror("PlayInternal send command:%d channel:%d\r\n", message.code, message.channel);
    return 0;
}

void DecoderInternal::sendInputError(int channel, uint32_t stream, int result) {
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_INPUTERROR);
    payloadOf<NoticePayload>(m).stream = stream;
    m.result = result;
    writeLoop(m);
}

void DecoderInternal::sendHeartbeat() {
    std::shared_ptr<PlayerInternal> first;
    {
        Base::LockGuard guard(tableLock_);
        if (table_.empty()) return;
        first = table_.begin()->second;
    }
    PROCESS_MESSAGE m = makeMessage(first->channel(), PROCESS_COMMAND_HEARTBEAT);
    if (WorkerLink* link = linkView_.load()) link->write(m);  // once; dropped when the ring is full
}

std::shared_ptr<PlayerInternal> DecoderInternal::createLocked(int channel, int& result) {
    auto it = table_.find(channel);
    if (it != table_.end()) return it->second;
    // The system's own log texts (here and in inputData and stop), kept word for word: they name
    // the classes by their old names.
    Base::logdebug("*play():new PlayerInternal nChannel(%d) mapPlayer size:%d*\r\n", channel,
                   int(table_.size()));
    std::shared_ptr<PlayerInternal> player;
    try {
        player.reset(new PlayerInternal(channel,
                                        [this](const PROCESS_MESSAGE& notice) {
                                            PROCESS_MESSAGE copy = notice;
                                            sendCommand(copy);
                                        }),
                     &destroyGraph);
    } catch (...) {
        // The system's own log text, kept word for word: do not correct it.
        Base::logerror("*play():malloc memeory error nChannel(%d)*\r\n", channel);
        result = -9;
        return nullptr;
    }
    table_[channel] = player;
    player->pacing()->registerMessageArrivedHandler(channel, &DecoderInternal::playerChannelMessageHandler);
    player->decipher()->registerDecryptCallback(channel, &DecoderInternal::DecryptCallback, this);
    return player;
}

std::shared_ptr<PlayerInternal> DecoderInternal::findOrCreate(int channel, int& result) {
    Base::LockGuard guard(tableLock_);
    return createLocked(channel, result);
}

template <class Fn>
void DecoderInternal::withPlayer(PROCESS_MESSAGE& m, Fn&& fn) {
    auto player = findPlayer(m.channel);
    answer(m, player ? fn(*player) : WORKER_NO_CHANNEL);
}

void DecoderInternal::dispatch(PROCESS_MESSAGE& m) {
    idleTicks_ = 0;
    const int32_t code = m.code;
    switch (code) {
    case PROCESS_COMMAND_LOOKUP0:
    case PROCESS_COMMAND_LOOKUP1:
        withPlayer(m, [](PlayerInternal&) { return int(WORKER_OK); });
        return;
    case PROCESS_COMMAND_SNAP: {
        auto& p = payloadOf<SnapPayload>(m);
        terminate(p.path);
        withPlayer(m, [&](PlayerInternal& graph) { return graph.snap(p.path, p.type); });
        return;
    }
    case PROCESS_COMMAND_PLAYCTRL:
        withPlayer(m, [&](PlayerInternal& graph) { return graph.playControl(m); });
        return;
    case PROCESS_COMMAND_DRAWTEXT: {
        auto& p = payloadOf<DrawTextPayload>(m);
        terminate(p.text);
        withPlayer(m, [&](PlayerInternal& graph) {
            int id = p.textId;
            const int r = graph.render()->drawText(0, &id, p.text, p.x, p.y, p.fontSize, p.colour);
            p.textId = id;
            return r;
        });
        return;
    }
    case PROCESS_COMMAND_UNSUPPORTED6:
    case PROCESS_COMMAND_UNSUPPORTED15:
        answer(m, WORKER_NOT_SUPPORTED);
        return;
    case PROCESS_COMMAND_REMOVEOSD: {
        const auto& p = payloadOf<RemoveOsdPayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) {
            return graph.render()->removeOsdInfo(0, p.textId, p.flag != 0);
        });
        return;
    }
    case PROCESS_COMMAND_SETCOLOR: {
        const auto& p = payloadOf<ColorPayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) {
            return graph.render()->setColor(p.value[0], p.value[1], p.value[2], p.value[3]);
        });
        return;
    }
    case PROCESS_COMMAND_GETCOLOR: {
        auto& p = payloadOf<ColorPayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) {
            int v[4] = {p.value[0], p.value[1], p.value[2], p.value[3]};
            const int r = graph.render()->getColor(&v[0], &v[1], &v[2], &v[3]);
            for (int i = 0; i < 4; ++i) p.value[i] = v[i];
            return r;
        });
        return;
    }
    case PROCESS_COMMAND_SETPTZORIGIN: {
        const auto& p = payloadOf<PtzOriginPayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) {
            return graph.render()->setDigitalPTZOrigin(0, p.x, p.y);
        });
        return;
    }
    case PROCESS_COMMAND_SETZOOMRATE: {
        const auto& p = payloadOf<ZoomRatePayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) { return graph.render()->setZoomRate(0, p.rate); });
        return;
    }
    case PROCESS_COMMAND_RESETPTZ:
        withPlayer(m, [](PlayerInternal& graph) { return graph.render()->resetDigitalPTZ(0); });
        return;
    case PROCESS_COMMAND_GETKEYFRAMEPOS: {
        auto& p = payloadOf<KeyFramePosPayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) {
            uint64_t key = p.keyFramePosition;
            const int r = graph.getKeyFramePos(p.position, &key);
            p.keyFramePosition = key;
            return r;
        });
        return;
    }
    case PROCESS_COMMAND_ENABLESOUND: {
        const auto& p = payloadOf<FlagPayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) { return graph.audio()->enableSound(p.on != 0); });
        return;
    }
    case PROCESS_COMMAND_ENABLERENDER: {
        const auto& p = payloadOf<FlagPayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) { return graph.render()->enableRender(p.on != 0); });
        return;
    }
    case PROCESS_COMMAND_GETSOUNDSTATUS: {
        auto& p = payloadOf<FlagPayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) {
            bool on = false;
            const int r = graph.audio()->getSoundStatus(&on);
            p.on = on ? 1 : 0;
            return r;
        });
        return;
    }
    case PROCESS_COMMAND_SETVOLUME: {
        const auto& p = payloadOf<VolumePayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) { return graph.audio()->setVolume(p.volume); });
        return;
    }
    case PROCESS_COMMAND_GETVOLUME: {
        auto& p = payloadOf<VolumePayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) {
            int volume = p.volume;
            const int r = graph.audio()->getVolume(&volume);
            p.volume = volume;
            return r;
        });
        return;
    }
    case PROCESS_COMMAND_PLAY: {
        auto& p = payloadOf<PlayPayload>(m);
        terminate(p.decoderFolder);
        int result = 0;
        // The window step runs on the reference, after the table lock: other channels' set-ups
        // and every lookup go on meanwhile.
        auto player = findOrCreate(m.channel, result);
        if (!player) return;
        player->stream = p.stream;
        player->setPlayWnd(p.window, p.streamMode);
        if (p.decoderFolder[0]) Kel::Decoder::PictureStage::SetDecoderLoadPath(p.decoderFolder);
        loadDecodersAhead();
        prepareDevice(std::move(player));
        return;
    }
    case PROCESS_COMMAND_PLAYRECT: {
        const auto& p = payloadOf<PlayRectPayload>(m);
        int result = 0;
        auto player = findOrCreate(m.channel, result);
        if (!player) return;
        player->stream = p.stream;
        player->setPlayWndRect(p.window, p.rect, p.rectArgument, p.streamMode);
        return;
    }
    case PROCESS_COMMAND_SETPLAYWND: {
        const auto& p = payloadOf<PlayWndPayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) {
            RECT r{p.rect.left, p.rect.top, p.rect.right, p.rect.bottom};
            graph.render()->setPlayHwnd(HWND(p.window), r, p.rectArgument);
            return int(WORKER_OK);
        });
        return;
    }
    case PROCESS_COMMAND_STOP:
        stop(m);
        return;
    case PROCESS_COMMAND_INPUTDATA: {
        const auto& p = payloadOf<PointerPayload>(m);
        m.result = inputData(m.channel, p.address, uint32_t(p.length));
        return;
    }
    case PROCESS_COMMAND_OPENFILE: {
        auto& p = payloadOf<OpenFilePayload>(m);
        terminate(p.path);
        int result = 0;
        auto player = findOrCreate(m.channel, result);
        if (!player) return;
        answer(m, player->openFile(p.path));
        return;
    }
    case PROCESS_COMMAND_CLOSEFILE: {
        // Not answered: nothing to say when the channel has no graph.
        if (auto player = findPlayer(m.channel)) player->closeFile();
        return;
    }
    case PROCESS_COMMAND_GETBUFFERSIZE: {
        auto& p = payloadOf<BufferSizePayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) {
            uint32_t a = p.first, b = p.second;
            const int r = graph.buffer()->getBufferSize(&a, &b);
            p.first = a;
            p.second = b;
            return r;
        });
        return;
    }
    case PROCESS_COMMAND_SETBUFFERSIZE: {
        const auto& p = payloadOf<BufferSizePayload>(m);
        withPlayer(m, [&](PlayerInternal& graph) { return graph.buffer()->setBufferSize(p.first); });
        return;
    }
    case PROCESS_COMMAND_STOPPLAY:
    case PROCESS_COMMAND_ENCRYPT_NOTIFY:
        sendCommand(m);
        return;
    case PROCESS_COMMAND_SETDECRYPTKEY:
        setDecryptKey(m);
        return;
    case PROCESS_COMMAND_SETSTREAMRATE: {
        // Not answered.
        const auto& p = payloadOf<StreamRatePayload>(m);
        if (auto player = findPlayer(m.channel)) player->render()->setStreamRate(p.rate);
        return;
    }
    case PROCESS_COMMAND_CHECKCHANNEL:
        findPlayer(m.channel);
        return;
    default:
        // PROCESS_COMMAND_IGNORED5, _IGNORED11, _IGNORED12, _INPUTERROR, _HEARTBEAT, negative codes
        // and codes above PROCESS_COMMAND_LAST: nothing beyond the idle reset.
        return;
    }
}

int DecoderInternal::inputData(int channel, uint32_t address, uint32_t length) {
    WorkerLink* link = linkView_.load();
    if (!link) return -1;
    // Nothing the parent names is read before the range is known to lie in one of its blocks.
    char* record = static_cast<char*>(link->fromAddress(address, MediaPackage::HeaderSize));
    if (!record) {
        Base::logerror("*%s media address %u is not a block channel(%d)*\r\n", "DecoderInternal::inputData",
                       address, channel);
        return -1;
    }
    Base::MediaHeader header;
    // The block's length, when the parent gave it, bounds the record: nothing past the block is
    // read, even inside the parent's part.
    if (!MediaPackage::peekHeader(record, MediaPackage::HeaderSize, header) ||
        (length != 0 && header.recordSize > length) || !link->fromAddress(address, header.recordSize)) {
        Base::logerror("*%s media invalid channel(%d) fail!*\r\n", "DecoderInternal::inputData", channel);
        link->release(record);
        return -1;
    }
    // One copy on the worker's heap; the shared block goes back at once. The parent may change
    // the block at any time: the copy checks its own header against what it holds (the sizes read
    // above are only the bound of the copy), and nothing reads the shared block again.
    std::unique_ptr<MediaPackage> copy(new (std::nothrow) MediaPackage(record, header.recordSize, nullptr));
    link->release(record);
    if (!copy || !copy->isValid() || !copy->isComplete()) {
        Base::logerror("*%s media invalid channel(%d) fail!*\r\n", "DecoderInternal::inputData", channel);
        return WORKER_BAD_RECORD;
    }
    auto player = findPlayer(channel);
    if (!player) {
        Base::logerror("*%s get player channel(%d) fail!*\r\n", "DecoderInternal::inputData", channel);
        return WORKER_NO_CHANNEL;
    }
    // Cached only for a channel that plays: ids the parent makes up keep nothing.
    if (copy->getFrameType() == MediaPackage::FrameStreamHeader)
        HeaderPackageCache::instance().put(channel, copy.get());
    const int r = player->inputData(copy.release());
    if (r != 0) sendInputError(channel, player->stream.load(), r);
    return r;
}

void DecoderInternal::stop(PROCESS_MESSAGE& m) {
    const int channel = m.channel;
    Base::logdebug("*%s begin stop nChannel(%d)*\r\n", "DecoderInternal::stop", channel);
    auto player = findPlayer(channel);
    {
        Base::LockGuard guard(tableLock_);
        table_.erase(channel);
    }
    int result = WORKER_NO_CHANNEL;
    if (player) {
        result = player->stop(player);
        if (result != 0) Base::logerror("*stop refCount is not empty*\r\n");
    }
    HeaderPackageCache::instance().put(channel, nullptr);
    answer(m, result);
    Base::logdebug("*%s end stop nChannel(%d)*\r\n", "DecoderInternal::stop", channel);
    // Dropping `player` here deletes a stopped graph; one still held goes with its last holder.
}

void DecoderInternal::setDecryptKey(PROCESS_MESSAGE& m) {
    auto& p = payloadOf<PointerPayload>(m);
    WorkerLink* link = linkView_.load();
    char key[kMaxKeyLength];
    int length = 0;
    if (link && p.length > 0) {
        void* block = link->fromAddress(p.address, uint32_t(p.length));
        if (block) {
            if (p.length <= kMaxKeyLength) {
                length = p.length;
                std::memcpy(key, block, size_t(length));
            }
            std::memset(block, 0, size_t(p.length));  // the key does not stay in shared memory
            link->release(block);
        }
    }
    auto player = findPlayer(m.channel);
    if (!player)
        m.result = WORKER_NO_CHANNEL;
    else if (length == 0)
        m.result = WORKER_FAILED;
    else
        m.result = player->decipher()->setDecryptKey(key, length);
    std::memset(key, 0, sizeof key);
}

void DecoderInternal::playerChannelMessageHandler(int channel, int message) {
    StageCallbackScope scope;
    DecoderInternal* self = s_current.load();
    if (self && message == Stages::PacingStage::MESSAGE_STARVED) self->onStopPlayMessage(channel);
}

void DecoderInternal::onStopPlayMessage(int channel) {
    auto player = findPlayer(channel);
    if (!player) return;
    // The third message since the last package (the graph zeroes the counter on each one).
    if (player->stopNoticeCounter.fetch_add(1) != 2) return;
    player->stopNoticeCounter = 0;
    Base::logerror("*playerChannelMessageHandler recv PROCESS_COMMAND_STOPPLAY nChannel(%d)\r\n*", channel);
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_STOPPLAY);
    payloadOf<NoticePayload>(m).stream = player->stream.load();
    m.reason = STOPPLAY_REASON_STARVED;
    sendCommand(m);
}

int DecoderInternal::DecryptCallback(int channel, ZR_Player_EncryptData* notice, void* user) {
    StageCallbackScope scope;
    auto* self = static_cast<DecoderInternal*>(user);
    return self ? self->onEncryptNotice(channel, notice) : 0;
}

int DecoderInternal::onEncryptNotice(int channel, const ZR_Player_EncryptData* notice) {
    auto player = findPlayer(channel);
    if (!player || !notice) return 0;
    Base::logerror("*DecryptCallback recv PROCESS_COMMAND_ENCRYPT_NOTIFY nChannel(%d)\r\n*", channel);
    WorkerLink* link = linkView_.load();
    if (!link) return 0;
    uint32_t address = 0;
    void* block = link->allocate(EncryptNoticeSize, address);
    if (!block) {
        Base::logerror("*DecryptCallback no shared memory for the notice nChannel(%d)*\r\n", channel);
        return 0;
    }
    std::memcpy(block, notice, EncryptNoticeSize);
    PROCESS_MESSAGE m = makeMessage(channel, PROCESS_COMMAND_ENCRYPT_NOTIFY);
    auto& p = payloadOf<PointerPayload>(m);
    p.address = address;
    p.length = EncryptNoticeSize;
    p.stream = player->stream.load();
    sendCommand(m);
    return 0;
}

int DecoderInternal::runWatchdog() {
    for (;;) {
        {
            Base::UniqueLock guard(watchdogLock_);
            if (watchdogWake_.wait_for(guard.native(), std::chrono::milliseconds(tickMs_.load()),
                                       [this]() REQUIRES(watchdogLock_) { return watchdogStop_; }))
                return Stopped;
        }
        // The clock first: progress noted after this reading is never taken for a stall.
        const int64_t now = monotonicMs();
        if (queued() >= QueueLimit && now - progressMs_.load() >= stallMs_.load()) {
            // The system's own log text, kept word for word: do not correct it.
            Base::logerror("*TerminateProcess:memName:%s*\r\n", name_.c_str());
            return BacklogEnd;
        }
        const unsigned ticks = ++idleTicks_;
        if (ticks >= ExitTicks) break;
        if (ticks >= HeartbeatTicks) sendHeartbeat();
    }
    idleTicks_ = 0;
    // The system's own log text, kept word for word: do not correct it.
    Base::loginfo("*g_unExitTimes >= PROCESS_EXIT_TIMES*\r\n");
    return IdleEnd;
}

void DecoderInternal::stopWatchdog() {
    Base::LockGuard guard(watchdogLock_);
    watchdogStop_ = true;
    watchdogWake_.notify_all();
}

}  // namespace PlayWorker
}  // namespace Ostrel
