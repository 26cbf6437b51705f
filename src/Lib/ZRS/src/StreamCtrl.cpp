/*
 * Counts the traffic of a stream in both directions and works out rates, key-frame lag and per-GOP
 * figures. Raw byte counts go into the totals and one of two rate windows, while the analysing
 * calls look at whole records by frame type. On the receiving side a key frame closes the running
 * GOP, whose figures go to the sink as a statistics record. On the sending side such a record
 * updates the peer's last key-frame sequence, against which the next key frame sent is measured.
 */
#include <atomic>
#include <memory>
#include <mutex>

#include "Base/ThreadAnnotations.h"
#include "MediaFramingIf.h"
#include "Timings.h"
#include "ZRS/ZRS_StreamCtrl.h"

namespace Ostrel {
namespace ZRS {

using Base::MediaPackage;

namespace {
// Bytes counted per record without a lock (one atomic add); the rate is read now and then,
// under the lock, and starts a new window.
struct RateWindow {
    Base::AnnotatedMutex lock;
    std::atomic<uint64_t> bytes{0};
    uint64_t startMs GUARDED_BY(lock) = nowMs();
    uint32_t lastRate GUARDED_BY(lock) = 0;

    void add(uint32_t n) { bytes.fetch_add(n, std::memory_order_relaxed); }
    uint64_t start() {
        Base::LockGuard g(lock);
        return startMs;
    }
    void setStart(uint64_t ms) {
        Base::LockGuard g(lock);
        startMs = ms;
    }
    uint32_t rate() {
        Base::LockGuard g(lock);
        const uint64_t now = nowMs();
        // No millisecond has passed since the window began, so the division would be by zero; the
        // last rate stands and the bytes stay counted for the next read.
        if (now == startMs) return lastRate;
        // The clock went back: the unsigned difference would wrap to a huge span, so the window
        // restarts and its bytes are dropped.
        if (now < startMs) {
            startMs = now;
            bytes.store(0, std::memory_order_relaxed);
            return lastRate;
        }
        // Reading and zeroing in one step means a concurrent add lands in this window or the next
        // and is not lost. 50000 bytes over 2000 ms give 25000 bytes a second.
        const uint64_t counted = bytes.exchange(0, std::memory_order_relaxed);
        const double r = double(counted) * 1000.0 / double(now - startMs);
        // Converting a double beyond the range of uint32_t is undefined, so the rate is capped at
        // its largest value.
        lastRate = r >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(r);
        startMs = now;
        return lastRate;
    }
};

struct SenderState {
    uint8_t frameRate = 0;
    uint16_t byteRate = 0;
    uint32_t peerKeySequence = 0;
    uint32_t lastKeySequence = 0;
    uint32_t lastLag = 0;
};

struct GopState {
    uint8_t keyFrames = 0, pFrames = 0, bFrames = 0;
    uint32_t frames = 0;
    uint32_t bytes = 0;
    uint32_t startTimestamp = 0;
    // 0 stands for no GOP begun yet, so the first key frame closes nothing.
    uint32_t startSequence = 0;
    ZRS_StreamCtrl::StatisticSink sink;
};
}  // namespace

// Locks: analysisLock guards the sender's and the GOP's figures; each rate window's lock its
// window. Each is taken alone (a copy takes the two objects' analysis locks together) and none is
// held while the statistics sink runs. They come after the connections' locks (Connection.h).
struct ZRS_StreamCtrl::Internal {
    _ZRS_STREAMCTRL_TYPE_t kind = ZRS_STREAMCTRL_TYPE_DEFAULT;
    std::atomic<uint64_t> totalBytes{0};
    std::atomic<uint64_t> totalPackages{0};
    RateWindow send, recv;
    Base::AnnotatedMutex analysisLock;
    std::unique_ptr<SenderState> sender PT_GUARDED_BY(analysisLock){new SenderState};
    std::unique_ptr<GopState> gop PT_GUARDED_BY(analysisLock){new GopState};
};

ZRS_StreamCtrl::ZRS_StreamCtrl() : ZRS_StreamCtrl(ZRS_STREAMCTRL_TYPE_DEFAULT, StatisticSink()) {}

ZRS_StreamCtrl::ZRS_StreamCtrl(const _ZRS_STREAMCTRL_TYPE_t& kind, const StatisticSink& sink)
    : d(new Internal) {
    d->kind = kind;
    // The rate windows start at their construction.
    Base::LockGuard g(d->analysisLock);
    d->gop->sink = sink;
}

ZRS_StreamCtrl::ZRS_StreamCtrl(const ZRS_StreamCtrl& other) : d(new Internal) { *this = other; }

// std::scoped_lock takes both objects' analysis locks without a deadlock, which the analysis
// cannot follow.
ZRS_StreamCtrl& ZRS_StreamCtrl::operator=(const ZRS_StreamCtrl& other) NO_THREAD_SAFETY_ANALYSIS {
    // Taking the same mutex twice in the scoped_lock below would be undefined, so self-assignment
    // has to leave here.
    if (this == &other) return *this;
    d->kind = other.d->kind;
    d->totalBytes = other.d->totalBytes.load();
    d->totalPackages = other.d->totalPackages.load();
    {
        // The GOP state includes the sink, so the copy reports to the same callback as the
        // original.
        std::scoped_lock g(d->analysisLock, other.d->analysisLock);
        *d->sender = *other.d->sender;
        *d->gop = *other.d->gop;
    }
    d->send.setStart(other.d->send.start());
    d->recv.setStart(other.d->recv.start());
    return *this;
}

ZRS_StreamCtrl::~ZRS_StreamCtrl() { delete d; }

void ZRS_StreamCtrl::statisticReceiverDataSize(uint32_t n) {
    d->totalBytes += n;
    d->totalPackages += 1;
    d->recv.add(n);
}

void ZRS_StreamCtrl::statisticSenderDataSize(uint32_t n) {
    d->totalBytes += n;
    d->totalPackages += 1;
    d->send.add(n);
}

// A call normally ends the current window, so the rate covers the time since the previous call,
// and calls from two places shorten each other's windows.
StreamCtrlStatistic ZRS_StreamCtrl::getSendDataStatistic() {
    StreamCtrlStatistic s;
    s.totalBytes = d->totalBytes;
    s.totalPackages = d->totalPackages;
    s.rate = d->send.rate();
    return s;
}

StreamCtrlStatistic ZRS_StreamCtrl::getRecvDataStatistic() {
    StreamCtrlStatistic s;
    s.totalBytes = d->totalBytes;
    s.totalPackages = d->totalPackages;
    s.rate = d->recv.rate();
    return s;
}

uint32_t ZRS_StreamCtrl::lastLag() const {
    Base::LockGuard g(d->analysisLock);
    return d->sender->lastLag;
}

_ZRS_STREAM_CTRL_ERROR_t ZRS_StreamCtrl::analyzeAndStatisticReceiverData(const MediaPackage* p) {
    if (!p || !p->isValid()) return ZRS_STREAMCTRL_BAD_INPUT;
    Base::UniqueLock g(d->analysisLock);
    GopState& gop = *d->gop;
    gop.frames += 1;
    gop.bytes += p->size();
    d->totalBytes += p->size();
    d->totalPackages += 1;
    switch (p->getFrameType()) {
    case MediaPackage::FrameKey: {
        const uint32_t ts = p->getTimeStamp();
        if (gop.startSequence != 0) {
            // __sendStatisticOfGop takes analysisLock itself, so it must be free here; the closed
            // GOP's counters are reset only after that call has read them.
            g.unlock();
            __sendStatisticOfGop(ts);
            g.lock();
        }
        gop.startSequence = p->getSequence();
        gop.keyFrames = 1;
        gop.pFrames = 0;
        gop.bFrames = 0;
        // The opening key frame is not counted here but the closing one is: a key frame, 49 P
        // frames and the next key frame give 50 frames.
        gop.frames = 0;
        gop.bytes = 0;
        gop.startTimestamp = ts;
        return ZRS_STREAMCTRL_OK;
    }
    case MediaPackage::FrameP:
        if (gop.keyFrames == 0) return ZRS_STREAMCTRL_NO_KEYFRAME;
        gop.pFrames += 1;
        return ZRS_STREAMCTRL_OK;
    case MediaPackage::FrameB:
        if (gop.keyFrames == 0) return ZRS_STREAMCTRL_NO_KEYFRAME;
        gop.bFrames += 1;
        return ZRS_STREAMCTRL_OK;
    case MediaPackage::FrameAudio:
        return ZRS_STREAMCTRL_OK;
    default:
        return ZRS_STREAMCTRL_UNHANDLED;
    }
}

_ZRS_STREAM_CTRL_ERROR_t ZRS_StreamCtrl::analyzeAndStatisticSenderData(const MediaPackage* p) {
    if (!p || !p->isValid()) return ZRS_STREAMCTRL_BAD_INPUT;
    Base::UniqueLock g(d->analysisLock);
    d->gop->frames += 1;
    d->gop->bytes += p->size();
    d->totalBytes += p->size();
    d->totalPackages += 1;
    SenderState& s = *d->sender;
    switch (p->getFrameType()) {
    case MediaPackage::FrameKey: {
        s.lastKeySequence = p->getSequence();
        // The peer reports only the low 16 bits of its key-frame sequence: the lag is taken
        // modulo 65536 so that a wrap of the 16-bit value is not read as a huge lag.
        const uint32_t lag = (s.lastKeySequence - s.peerKeySequence) & 0xFFFFu;
        s.lastLag = lag;
        if (lag > 250) return ZRS_STREAMCTRL_PEER_FAR_BEHIND;
        if (lag > 150) return ZRS_STREAMCTRL_PEER_BEHIND;
        return ZRS_STREAMCTRL_OK;
    }
    case MediaPackage::FrameP:
    case MediaPackage::FrameB:
        return s.lastKeySequence == 0 ? ZRS_STREAMCTRL_NO_KEYFRAME : ZRS_STREAMCTRL_OK;
    case MediaPackage::FrameStatistic:
        // The lock is given up first because __updateStatisticData takes it again.
        g.unlock();
        __updateStatisticData(p);
        return ZRS_STREAMCTRL_PEER_BEHIND;
    case MediaPackage::FrameAudio:
        return ZRS_STREAMCTRL_OK;
    default:
        return ZRS_STREAMCTRL_UNHANDLED;
    }
}

bool ZRS_StreamCtrl::__sendStatisticOfGop(uint32_t timestamp) {
    StatisticSink sink;
    std::unique_ptr<MediaPackage> rec;
    {
        Base::LockGuard g(d->analysisLock);
        GopState& gop = *d->gop;
        // Without a later timestamp the span would be zero or wrap as an unsigned difference, so
        // no record is made and the caller simply starts the next GOP.
        if (timestamp == 0 || timestamp <= gop.startTimestamp) return false;
        // A record with a 24-byte zeroed body, marked as a statistics record; the figures
        // travel in its statistics extension.
        rec.reset(new MediaPackage(24, packageAllocator()));
        rec->setFrameType(MediaPackage::FrameStatistic);
        const float seconds = float(timestamp - gop.startTimestamp) / 1000.0f;
        // gop.frames already counts the closing key frame.
        const uint32_t frames = gop.frames;
        const uint16_t byteRate = static_cast<uint16_t>(static_cast<uint64_t>(gop.bytes / seconds));
        // Timestamps 10000 and 12000 give 2.0 seconds, so 50 frames make a rate of 25.
        const uint8_t frameRate = static_cast<uint8_t>(static_cast<uint64_t>(frames / seconds));
        // Only the low 16 bits of the sequence fit, which is why the sending side masks its lag.
        rec->addExtraStatistic(static_cast<uint16_t>(gop.startSequence), byteRate, frameRate,
                               gop.keyFrames, gop.pFrames, gop.bFrames);
        sink = gop.sink;
    }
    // The record is owned here and freed on return, so the sink may use the pointer only during
    // the call.
    if (sink) sink(rec.get());
    return true;
}

void ZRS_StreamCtrl::__updateStatisticData(const MediaPackage* p) {
    uint16_t seq = 0, byteRate = 0;
    uint8_t frameRate = 0, k = 0, pf = 0, b = 0;
    if (!p->getExtraStatistic(seq, byteRate, frameRate, k, pf, b)) return;
    Base::LockGuard g(d->analysisLock);
    d->sender->peerKeySequence = seq;
    d->sender->frameRate = frameRate;
    d->sender->byteRate = byteRate;
}

}  // namespace ZRS
}  // namespace Ostrel
