#include "Stages/PacingStage.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "Base/PacingClock.h"
#include "Base/ThreadAnnotations.h"
#include "StageSupport.h"

namespace Ostrel {
namespace Stages {

using namespace Kel::Decoder;

namespace {

// Pictures waiting for the drawing thread: enough to overlap one decode with one draw.
constexpr size_t kDrawDepth = 2;
// How long a picture offered to a full drawing queue waits for room before the caller is told
// FILTER_BUSY (it keeps the picture and offers it again).
constexpr auto kDrawRoomWait = std::chrono::milliseconds(40);
// How long a record offered to a full pacing queue waits for room before the caller is told
// FILTER_BUSY.
// Waiting here, woken when the pacing thread releases a record, spares the caller a retry every
// millisecond while the decoder is the slower side.
constexpr auto kQueueRoomWait = std::chrono::milliseconds(40);
// How long a picture offered while paused (and no step is due) waits for a resume, a step, a clean
// or a stop before the caller is told FILTER_BUSY, so that a paused channel's decoder does not
// offer it again every millisecond.
constexpr auto kPausedWait = std::chrono::milliseconds(40);

}  // namespace

struct PacingStage::Impl {
    explicit Impl(PacingStage* self)
        : core(self->core()),
          in1(createGuidString().c_str(), "PacingStageInputPin", 0, self),
          in2(createGuidString().c_str(), "PacingStageInputPin2", 0, self),
          out1("PacingStageOutputPin", self),
          out2("PacingStageOutputPin2", self) {}

    FilterCore& core;  // the stage's own (FilterBase), which outlives this
    InputPin in1;
    InputPin in2;
    LivePin out1;
    LivePin out2;

    // Guarded by mutex.
    Base::AnnotatedMutex mutex ACQUIRED_AFTER(startStop);
    std::condition_variable wake;
    std::condition_variable room;  // a record released or dropped from the queue, quit
    Base::PacingClock pacing GUARDED_BY(mutex);      // clock, anchor, speed, steps, play time
    PacketRing queue GUARDED_BY(mutex);
    bool quit GUARDED_BY(mutex) = false;
    int pictureCredit GUARDED_BY(mutex) = 0;         // pictures still to pass on path 2 while paused
    int channel GUARDED_BY(mutex) = -1;
    MessageArrivedHandler handler GUARDED_BY(mutex) = nullptr;
    std::thread thread;

    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> cleanCount{0};
    Base::AnnotatedMutex startStop;  // run and stop, one at a time; taken before mutex and drawMutex
    CallGate gate2;

    Base::AnnotatedMutex cacheMutex;
    bool caching GUARDED_BY(cacheMutex) = true;
    std::vector<char> cache GUARDED_BY(cacheMutex);
    uint32_t cacheSize GUARDED_BY(cacheMutex) = 0;

    // The drawing thread of path 2 (pipelined mode). Guarded by drawMutex.
    bool pipelined = false;      // chosen before run()
    Base::AnnotatedMutex drawMutex ACQUIRED_AFTER(startStop);
    std::condition_variable drawWake;  // a picture queued, a step, a resume, quit
    std::condition_variable drawRoom;  // a picture taken off the queue, quit
    PacketRing drawQueue GUARDED_BY(drawMutex);
    bool drawQuit GUARDED_BY(drawMutex) = true;
    int drawCredit GUARDED_BY(drawMutex) = 0;         // pictures the drawing thread passes while paused (steps)
    std::thread drawer;

    void keepCurrent(const MediaPackage* package);
    void drawLoop();
    void dropDrawQueue() {
        Base::LockGuard lock(drawMutex);
        drawQueue.clear();
        drawRoom.notify_all();
    }

    // Book-keeping for a record about to be released.
    void noteRelease(const MediaPackage* p) REQUIRES(mutex) {
        const uint8_t type = p->getFrameType();
        if (Base::PacingClock::isPaced(type))
            pacing.released(p->getTimeStamp(), Base::PacingClock::isVideo(type));
    }

    // True when the queue takes a record of `bytes` now (an empty queue takes any size).
    bool queueHasRoom(uint64_t bytes) const REQUIRES(mutex) {
        return queue.empty() ||
               (queue.size() < kStageMaxFrames && queue.bytes() + bytes <= kStageMaxBytes);
    }

    void loop();
};

void PacingStage::Impl::loop() {
    nameThisThread("PacingStage");
    Base::UniqueLock lock(mutex);
    while (!quit) {
        const tagFilterState state = core.state();
        if (!queue.empty() && (state == FILTER_RUNNING || pacing.stepping())) {
            if (!out1.getConnectedPin()) {
                // The graph pairs the pins without telling the stage: look again shortly.
                pacing.sleepUntil(lock.native(), wake, pacing.nowUs() + 5000);
                continue;
            }
            MediaPackage* front = queue.front();
            int64_t due = 0;
            if (state == FILTER_RUNNING && Base::PacingClock::isPaced(front->getFrameType()) &&
                !pacing.due(front->getTimeStamp(), &due)) {
                pacing.sleepUntil(lock.native(), wake, due);
                continue;
            }
            MediaPackage* p = queue.pop();
            room.notify_all();
            noteRelease(p);
            const uint64_t cleanedBefore = cleanCount.load();
            lock.unlock();
            int rc = offerUntilTaken(out1, p, [&] {
                return !stopping.load() && cleanCount.load() == cleanedBefore;
            });
            if (rc == FILTER_BUSY) delete p;  // stopped or cleaned while downstream was busy
            lock.lock();
            continue;
        }
        int64_t deadline = StageClock::kNever;
        if (state == FILTER_RUNNING && queue.empty()) {
            if (pacing.starved(&deadline)) {
                MessageArrivedHandler h = handler;
                const int ch = channel;
                if (h) {
                    lock.unlock();
                    h(ch, MESSAGE_STARVED);
                    lock.lock();
                }
                continue;
            }
        }
        pacing.sleepUntil(lock.native(), wake, deadline);
    }
}

// The current picture for snapshots: a copy, since the picture belongs to the renderer once it
// is handed over (the renderer frees it when the next one comes or when it refuses it).
void PacingStage::Impl::keepCurrent(const MediaPackage* package) {
    Base::LockGuard lock(cacheMutex);
    if (!caching) return;
    const uint32_t size = package->size();
    if (cache.size() < size) {
        try {
            cache.resize(size);
        } catch (const std::bad_alloc&) {
            cacheSize = 0;
        }
    }
    if (cache.size() >= size) {
        std::memcpy(cache.data(), package->getBuffer(), size);
        cacheSize = size;
    }
}

// Hands queued pictures to the renderer in order. While paused only stepped pictures pass; a
// picture the renderer answers FILTER_BUSY is offered again every millisecond until it takes it or
// the stage stops.
void PacingStage::Impl::drawLoop() {
    nameThisThread("PacingDraw");
    Base::UniqueLock lock(drawMutex);
    for (;;) {
        drawWake.wait(lock.native(), [&]() REQUIRES(drawMutex) {
            return drawQuit ||
                   (!drawQueue.empty() && (core.state() != Kel::Decoder::FILTER_PAUSED || drawCredit > 0));
        });
        if (drawQuit) break;
        if (core.state() == Kel::Decoder::FILTER_PAUSED) --drawCredit;
        MediaPackage* p = drawQueue.pop();
        drawRoom.notify_all();
        lock.unlock();
        keepCurrent(p);
        const int rc = offerUntilTaken(out2, p, [&] { return !stopping.load(); });
        if (rc == Kel::Decoder::FILTER_BUSY) delete p;  // stopped while the renderer was busy
        lock.lock();
    }
}

PacingStage::PacingStage(bool fileMode) : FilterBase("PacingStage"), d_(new Impl(this)) {
    Base::LockGuard lock(d_->mutex);
    d_->pacing.setLive(!fileMode);
}

PacingStage::~PacingStage() {
    stop();
    delete d_;
}

bool PacingStage::run() {
    Base::LockGuard ss(d_->startStop);
    if (d_->core.toRunning() != FILTER_STOPPED) return true;
    {
        Base::LockGuard lock(d_->mutex);
        d_->quit = false;
        d_->stopping = false;
        d_->pacing.clear();
        d_->pacing.restartStarved();
    }
    bool pipelined;
    {
        Base::LockGuard lock(d_->drawMutex);
        pipelined = d_->pipelined;
        d_->drawQuit = false;
        d_->drawCredit = 0;
    }
    d_->gate2.open();
    d_->thread = std::thread([this] { d_->loop(); });
    if (pipelined) d_->drawer = std::thread([this] { d_->drawLoop(); });
    return true;
}

void PacingStage::stop() {
    Base::LockGuard ss(d_->startStop);
    d_->core.toStopped();
    d_->stopping = true;
    {
        Base::LockGuard lock(d_->mutex);
        d_->quit = true;
        d_->wake.notify_all();
        d_->room.notify_all();
    }
    {
        Base::LockGuard lock(d_->drawMutex);
        d_->drawQuit = true;
        d_->drawWake.notify_all();
        d_->drawRoom.notify_all();
    }
    if (d_->thread.joinable()) {
        if (d_->thread.get_id() == std::this_thread::get_id())
            d_->thread.detach();
        else
            d_->thread.join();
    }
    if (d_->drawer.joinable()) {
        if (d_->drawer.get_id() == std::this_thread::get_id())
            d_->drawer.detach();
        else
            d_->drawer.join();
    }
    d_->gate2.close();
    d_->dropDrawQueue();
    Base::LockGuard lock(d_->mutex);
    d_->queue.clear();
    d_->room.notify_all();
    d_->pacing.endSteps();
    d_->pictureCredit = 0;
}

void PacingStage::pause() {
    Base::LockGuard lock(d_->mutex);
    d_->core.toPaused();
    d_->wake.notify_all();
}

void PacingStage::resume() {
    {
        Base::LockGuard lock(d_->mutex);
        if (d_->core.toResumed() != FILTER_PAUSED) return;
        d_->pictureCredit = 0;
        d_->pacing.resumed();
        d_->wake.notify_all();
    }
    Base::LockGuard lock(d_->drawMutex);
    d_->drawCredit = 0;
    d_->drawWake.notify_all();
}

void PacingStage::clean() {
    {
        Base::LockGuard lock(d_->mutex);
        d_->queue.clear();
        d_->pacing.clear();
        d_->cleanCount.fetch_add(1);
        d_->wake.notify_all();
        d_->room.notify_all();
    }
    d_->dropDrawQueue();  // pictures from before the clean are not shown
}

int PacingStage::receive(MediaPackage* package, char* pinId) {
    if (pinId == d_->in1.getId()) {
        if (!package) return FILTER_REFUSED;
        Base::UniqueLock lock(d_->mutex);
        const uint64_t bytes = package->size();
        if (!d_->queueHasRoom(bytes))
            d_->room.wait_for(lock.native(), kQueueRoomWait,
                              [&]() REQUIRES(d_->mutex) { return d_->quit || d_->queueHasRoom(bytes); });
        if (!d_->queueHasRoom(bytes)) return FILTER_BUSY;
        if (!d_->queue.push(package)) return FILTER_BUSY;
        if (Base::PacingClock::isPaced(package->getFrameType()))
            d_->pacing.queued(package->getTimeStamp());
        d_->pacing.arrived();
        d_->wake.notify_all();
        return FILTER_OK;
    }
    if (pinId != d_->in2.getId() || !package) {
        delete package;
        return FILTER_REFUSED;
    }
    GateScope gate(d_->gate2);
    if (!gate.in()) {
        delete package;
        return FILTER_REFUSED;
    }
    bool usedCredit = false;
    {
        Base::UniqueLock lock(d_->mutex);
        if (d_->core.state() == FILTER_PAUSED && d_->pictureCredit <= 0) {
            const uint64_t cleanedBefore = d_->cleanCount.load();
            d_->wake.wait_for(lock.native(), kPausedWait, [&]() REQUIRES(d_->mutex) {
                return d_->quit || d_->pictureCredit > 0 || d_->cleanCount.load() != cleanedBefore ||
                       d_->core.state() != FILTER_PAUSED;
            });
            if (d_->quit) {  // stopped meanwhile
                delete package;
                return FILTER_REFUSED;
            }
        }
        if (d_->core.state() == FILTER_PAUSED) {
            if (d_->pictureCredit <= 0) return FILTER_BUSY;
            --d_->pictureCredit;
            usedCredit = true;
        }
    }
    {
        Base::UniqueLock lock(d_->drawMutex);
        if (d_->pipelined) {
            d_->drawRoom.wait_for(lock.native(), kDrawRoomWait,
                                  [&]() REQUIRES(d_->drawMutex) {
                                      return d_->drawQuit || d_->drawQueue.size() < kDrawDepth;
                                  });
            if (d_->drawQuit) {
                delete package;
                return FILTER_REFUSED;
            }
            const bool queued = d_->drawQueue.size() < kDrawDepth && d_->drawQueue.push(package);
            if (queued) {
                d_->drawWake.notify_all();
                return FILTER_OK;
            }
            lock.unlock();
            if (usedCredit) {
                Base::LockGuard credit(d_->mutex);
                ++d_->pictureCredit;
            }
            return FILTER_BUSY;
        }
    }
    d_->keepCurrent(package);
    IInputPin* peer = d_->out2.getConnectedPin();
    if (!peer) {
        delete package;
        return FILTER_OK;
    }
    const int rc = peer->receive(package);
    if (rc == FILTER_BUSY && usedCredit) {
        Base::LockGuard lock(d_->mutex);
        ++d_->pictureCredit;
    }
    return rc;
}

int PacingStage::registerMessageArrivedHandler(int channel, MessageArrivedHandler handler) {
    Base::LockGuard lock(d_->mutex);
    d_->channel = channel;
    d_->handler = handler;
    return 0;
}

int PacingStage::setStreamMode(int mode) {
    if (mode != STREAM_LIVE && mode != STREAM_FILE) return -1;
    Base::LockGuard lock(d_->mutex);
    d_->pacing.setLive(mode == STREAM_LIVE);
    return 0;
}

int PacingStage::getStreamMode() {
    Base::LockGuard lock(d_->mutex);
    return d_->pacing.live() ? STREAM_LIVE : STREAM_FILE;
}

void PacingStage::fast() {
    Base::LockGuard lock(d_->mutex);
    d_->pacing.faster();
    d_->wake.notify_all();
}

void PacingStage::slow() {
    Base::LockGuard lock(d_->mutex);
    d_->pacing.slower();
    d_->wake.notify_all();
}

void PacingStage::normal() {
    {
        Base::LockGuard lock(d_->mutex);
        d_->pacing.normalSpeed();
        d_->wake.notify_all();
    }
    resume();
}

void PacingStage::step() {
    {
        Base::LockGuard lock(d_->mutex);
        const tagFilterState state = d_->core.toPaused();
        if (state == FILTER_STOPPED) return;
        d_->pacing.step();
        ++d_->pictureCredit;
        d_->wake.notify_all();
    }
    Base::LockGuard lock(d_->drawMutex);
    ++d_->drawCredit;
    d_->drawWake.notify_all();
}

void PacingStage::seek(unsigned positionMs) {
    {
        Base::LockGuard lock(d_->mutex);
        d_->queue.clear();
        d_->pacing.seek(positionMs);
        d_->cleanCount.fetch_add(1);
        d_->wake.notify_all();
        d_->room.notify_all();
    }
    d_->dropDrawQueue();
}

void PacingStage::setPipelined(bool on) {
    Base::LockGuard lock(d_->drawMutex);
    d_->pipelined = on;
}

unsigned PacingStage::getCurrentPlayTime() {
    Base::LockGuard lock(d_->mutex);
    return d_->pacing.playTimeMs();
}

int PacingStage::speedExponent() {
    Base::LockGuard lock(d_->mutex);
    return d_->pacing.speedExponent();
}

int PacingStage::getCurentPacket(MediaPackage*& package) {
    package = nullptr;
    Base::LockGuard lock(d_->cacheMutex);
    if (!d_->caching || d_->cacheSize == 0) return -1;
    auto* p = new (std::nothrow) MediaPackage(d_->cache.data(), d_->cacheSize, nullptr);
    if (!p || !p->isComplete()) {
        delete p;
        return -1;
    }
    package = p;
    return 0;
}

void PacingStage::IsCacheFrameData(bool cache) {
    Base::LockGuard lock(d_->cacheMutex);
    d_->caching = cache;
    if (!cache) {
        d_->cacheSize = 0;
        std::vector<char>().swap(d_->cache);
    }
}

IInputPin* PacingStage::getInputPin() { return &d_->in1; }
IInputPin* PacingStage::getInputPin2() { return &d_->in2; }
IOutputPin* PacingStage::getOutputPin() { return &d_->out1; }
IOutputPin* PacingStage::getOutputPin2() { return &d_->out2; }

void PacingStage::setClockForTests(StageClock* clock) {
    Base::LockGuard lock(d_->mutex);
    d_->pacing.setClock(clock);
}

}  // namespace Stages
}  // namespace Ostrel
