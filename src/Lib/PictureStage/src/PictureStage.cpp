#include "PictureStage/PictureStage.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "Base/MemPool.h"
#include "Base/ThreadAnnotations.h"
#include "Base/File.h"
#include "Common/DecoderGraph.h"
#include "Common/DecoderManager.h"
#include "Common/MediaCodec.h"
#include "Common/PictureBlocks.h"

namespace Ostrel {
namespace Kel {
namespace Decoder {

namespace {

// The folder of this library: decoders and settings are looked up beside it.
std::string moduleFolder() {
    static const char anchor = 0;
    return Base::File::moduleFolder(&anchor);
}

// The decoder folder tree of SetDecoderLoadPath.
struct LoadPath {
    Base::AnnotatedMutex lock;
    std::string path GUARDED_BY(lock);
};
LoadPath& loadPath() {
    static LoadPath* path = new LoadPath();  // never deleted: used until the process ends
    return *path;
}

Base::IMallcFreeMemObjcPtr* frameAllocator() {
    static Base::DynamicMallocFreeMem* allocator = new Base::DynamicMallocFreeMem();
    return allocator;
}

// The largest key frame joined from parts: a media record's own size limit.
constexpr size_t kMaxJoinedFrame = MediaPackage::MaxRecordSize;

void sleepOneMs() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

void put16(char* p, uint16_t v) {
    p[0] = char(v & 0xFF);
    p[1] = char(v >> 8);
}
void put32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xFF);
}

// The bytes of a decoded-frame record before its payload: the header and one custom-data entry
// (49, FrameData).
constexpr uint32_t kFrameRecordEntry = 4 + ((kFrameDataSize + 3u) & ~3u);
constexpr uint32_t kFrameRecordHead = MediaPackage::HeaderSize + kFrameRecordEntry;

}  // namespace

// The buffers of one stage's decoded-frame records: pictures of one channel have one size, so
// the few buffers in use at once are kept when their records are deleted and handed to the next
// pictures, instead of a fresh multi-megabyte block (and its page faults) per picture.
//
// Records hold a plain pointer to their allocator and may outlive the stage (queued downstream),
// so the pool counts its holders (the stage, its frame host) and every buffer out, and deletes
// itself when the last of them is gone. Idle buffers go back to the system at trim (the stage
// stopped) and at the end.
class FrameRecordPool final : public Base::IMallcFreeMemObjcPtr {
public:
    enum : size_t { IdleLimit = 4 };

    static FrameRecordPool* create() { return new (std::nothrow) FrameRecordPool(); }
    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    void* malloc(unsigned size, unsigned& got) override {
        got = 0;
        Buffer* taken = nullptr;
        {
            Base::LockGuard lock(lock_);
            // A buffer that fits and is not far larger (an audio record does not take a
            // picture's buffer).
            for (size_t i = 0; i < idleCount_; ++i) {
                Buffer* b = idle_[i];
                if (b->capacity >= size && b->capacity - size <= size + kSlack) {
                    taken = b;
                    idle_[i] = idle_[--idleCount_];
                    idle_[idleCount_] = nullptr;
                    break;
                }
            }
        }
        if (!taken) {
            const size_t capacity = (size_t(size) + kRound - 1) / kRound * kRound;
            void* raw = allocatePictureBlock(kHead + capacity);
            if (!raw) return nullptr;
            taken = new (raw) Buffer{capacity};
            made_.fetch_add(1, std::memory_order_relaxed);
        }
        retain();
        got = unsigned(std::min<size_t>(taken->capacity, UINT32_MAX));
        return reinterpret_cast<char*>(taken) + kHead;
    }

    void free(void* block) override {
        if (!block) return;
        Buffer* b = reinterpret_cast<Buffer*>(static_cast<char*>(block) - kHead);
        {
            Base::LockGuard lock(lock_);
            if (!trimmed_ && idleCount_ < IdleLimit) {
                idle_[idleCount_++] = b;
                b = nullptr;
            }
        }
        if (b) releasePictureBlock(b);
        release();
    }

    // Gives the idle buffers back to the system; buffers that come back later are kept again
    // only once the pool is used again (untrim).
    void trim() {
        Buffer* drop[IdleLimit] = {};
        size_t n = 0;
        {
            Base::LockGuard lock(lock_);
            trimmed_ = true;
            n = idleCount_;
            for (size_t i = 0; i < n; ++i) {
                drop[i] = idle_[i];
                idle_[i] = nullptr;
            }
            idleCount_ = 0;
        }
        for (size_t i = 0; i < n; ++i) releasePictureBlock(drop[i]);
    }
    void untrim() {
        Base::LockGuard lock(lock_);
        trimmed_ = false;
    }

    uint64_t made() const { return made_.load(std::memory_order_relaxed); }
    size_t idle() {
        Base::LockGuard lock(lock_);
        return idleCount_;
    }

private:
    struct Buffer {
        size_t capacity;  // bytes after the head
    };
    // The pool's bytes before a record: its record's payload, the picture, starts on a 64-byte
    // boundary (the plug-in packs pictures there with whole-line stores, and every row of a
    // width that is a multiple of 64 then starts on a line of its own).
    static constexpr size_t kHead = 2 * 64 - kFrameRecordHead % 64;
    static_assert(kHead >= sizeof(size_t) && kHead % 4 == 0, "room for the buffer's size, records 4-byte aligned");
    static constexpr size_t kRound = 64 * 1024;     // sizes a little apart share buffers
    static constexpr size_t kSlack = 256 * 1024;

    FrameRecordPool() = default;
    ~FrameRecordPool() override {
        for (size_t i = 0; i < idleCount_; ++i) releasePictureBlock(idle_[i]);
    }

    std::atomic<long> refs_{1};
    std::atomic<uint64_t> made_{0};
    Base::AnnotatedMutex lock_;  // a leaf: nothing is taken under it
    Buffer* idle_[IdleLimit] GUARDED_BY(lock_) = {};
    size_t idleCount_ GUARDED_BY(lock_) = 0;
    bool trimmed_ GUARDED_BY(lock_) = false;
};

namespace {

// A decoded-frame record of `length` payload bytes: header and one custom-data entry (49,
// FrameData); the payload is allocated but not yet written. Filled either by copying the frame
// in (addRemainData) or in place by the plug-in (commitFrameData), then described.
MediaPackage* newFrameRecord(uint32_t length, Base::IMallcFreeMemObjcPtr* allocator) {
    constexpr uint32_t entry = kFrameRecordEntry;
    constexpr uint32_t head = kFrameRecordHead;
    if (length > MediaPackage::MaxRecordSize - head) return nullptr;
    char record[head] = {};
    record[0] = char(0xA5);
    record[1] = char(0x5A);
    record[2] = char(MediaPackage::LayoutVersion);
    record[3] = char(MediaPackage::FrameKey);
    put16(record + 6, uint16_t(entry));
    put32(record + 8, length);
    put32(record + 20, head + length);
    char* e = record + MediaPackage::HeaderSize;
    put16(e, uint16_t(MediaPackage::ExtCustomFlag | kFrameDataCustomId));
    put16(e + 2, kFrameDataSize);
    auto* package = new (std::nothrow) MediaPackage(record, head, allocator);
    if (package && !package->isValid()) {
        delete package;
        return nullptr;
    }
    return package;
}

// Writes the frame's type and its FrameData, whose pointer is the record's own payload.
void describeFrameRecord(MediaPackage* package, const ZRFrameType& info, bool audio) {
    package->setFrameType(audio ? MediaPackage::FrameAudio : MediaPackage::FrameKey);
    uint16_t size = 0;
    char* stored = package->getCustomData(kFrameDataCustomId, size);
    if (!stored || size < sizeof(FrameData)) return;
    FrameData frame{};
    frame.data = package->getFrameBuffer();
    frame.length = package->getFrameSize();
    frame.info = info;
    std::memcpy(stored, &frame, sizeof frame);
}

// A decoded-frame record holding a copy of the frame.
MediaPackage* makeFrameRecord(const char* data, uint32_t length, const ZRFrameType& info,
                              bool audio, Base::IMallcFreeMemObjcPtr* allocator) {
    MediaPackage* package = newFrameRecord(length, allocator);
    if (!package) return nullptr;
    if (package->addRemainData(data, length) != length) {
        delete package;
        return nullptr;
    }
    describeFrameRecord(package, info, audio);
    return package;
}

// Records handed to a plug-in that writes decoded frames straight into them, so that a frame
// reaches the output pin without a further copy. A record the stage does not claim during the
// frame callback is deleted when the plug-in gives its memory back. Shared with the decoder
// graph, which keeps it alive as long as a decoder may use it.
class FrameRecordHost final : public IFrameBufferHost {
public:
    explicit FrameRecordHost(FrameRecordPool* pool) : pool_(pool) {
        if (pool_) pool_->retain();
    }
    ~FrameRecordHost() override {
        for (auto& o : outstanding_) delete o.package;
        if (pool_) pool_->release();
    }

    char* acquireFrameBuffer(unsigned long length) override {
        if (length == 0 || length > MediaPackage::MaxRecordSize) return nullptr;
        MediaPackage* package = newFrameRecord(static_cast<uint32_t>(length), allocator());
        if (!package) return nullptr;
        char* payload = package->getFrameBuffer();
        try {
            Base::LockGuard lock(mutex_);
            outstanding_.push_back({payload, length, package});
        } catch (...) {
            delete package;
            return nullptr;
        }
        return payload;
    }

    void releaseFrameBuffer(char* buffer) override {
        MediaPackage* unclaimed = nullptr;
        {
            Base::LockGuard lock(mutex_);
            for (size_t i = 0; i < outstanding_.size(); ++i) {
                if (outstanding_[i].payload != buffer) continue;
                unclaimed = outstanding_[i].package;
                outstanding_[i] = outstanding_.back();
                outstanding_.pop_back();
                break;
            }
        }
        delete unclaimed;
    }

    // The record whose payload is `data`, now complete and the caller's; null when `data` is
    // not memory of this host (the plug-in used its own) or its length differs.
    MediaPackage* claim(const char* data, unsigned long length) {
        Base::LockGuard lock(mutex_);
        for (auto& o : outstanding_) {
            if (o.payload != data || !o.package) continue;
            if (o.length != length || !o.package->commitFrameData()) return nullptr;
            MediaPackage* package = o.package;
            o.package = nullptr;  // released later without deleting it
            return package;
        }
        return nullptr;
    }

    Base::IMallcFreeMemObjcPtr* allocator() {
        return pool_ ? static_cast<Base::IMallcFreeMemObjcPtr*>(pool_) : frameAllocator();
    }

private:
    struct Outstanding {
        const char* payload;
        unsigned long length;
        MediaPackage* package;
    };
    FrameRecordPool* pool_;
    Base::AnnotatedMutex mutex_;  // a leaf: nothing is taken under it
    std::vector<Outstanding> outstanding_ GUARDED_BY(mutex_);  // a few: one per plug-in thread
};

const char* codecName(int codec) {
    switch (codec) {
    case MEDIA_CODEC_H263: return "H263";
    case MEDIA_CODEC_H264: return "H264";
    case MEDIA_CODEC_H265: return "H265";
    case MEDIA_CODEC_MPEG4: return "MPEG4";
    case MEDIA_CODEC_H261: return "H261";
    case MEDIA_CODEC_MP2T: return "MP2T";
    case MEDIA_CODEC_MPV: return "MPV";
    case MEDIA_CODEC_JPEG: return "JEPG";
    case MEDIA_CODEC_G711A: return "G711A";
    case MEDIA_CODEC_G711MU: return "G711Mu";
    case MEDIA_CODEC_ADPCM: return "ADPCM";
    case MEDIA_CODEC_PCM: return "PCM";
    case MEDIA_CODEC_G726: return "G726";
    case MEDIA_CODEC_MPEG2: return "MPEG2";
    case MEDIA_CODEC_AMR: return "AMR";
    case MEDIA_CODEC_AAC: return "AAC";
    case MEDIA_CODEC_MP3: return "MP3";
    case MEDIA_CODEC_OGG: return "OGG";
    case MEDIA_CODEC_GSM: return "GSM";
    case MEDIA_CODEC_DV14: return "DV14";
    case MEDIA_CODEC_LPC: return "LPC";
    case MEDIA_CODEC_L16: return "L16";
    case MEDIA_CODEC_QCELP: return "QCELP";
    case MEDIA_CODEC_CN: return "CN";
    case MEDIA_CODEC_MPA: return "MPA";
    case MEDIA_CODEC_G728: return "G728";
    case MEDIA_CODEC_G729: return "G729";
    case MEDIA_CODEC_G729D: return "G729D";
    case MEDIA_CODEC_G729E: return "G729E";
    case MEDIA_CODEC_GSMESR: return "GSMESR";
    case MEDIA_CODEC_L8: return "L8";
    case MEDIA_CODEC_MJPEG: return "MJEPG";
    case MEDIA_CODEC_HIK: return "Hik";
    case MEDIA_CODEC_DAHUA: return "DaHua";
    case MEDIA_CODEC_BOSCH_H263: return "BOSCH_H263";
    case MEDIA_CODEC_OSTRELD: return "OstRelD";
    case MEDIA_CODEC_OSTRELE: return "OstRelE";
    case MEDIA_CODEC_OSTRELHY: return "OstRelHY";
    case MEDIA_CODEC_OSTREL: return "OstRel";
    case MEDIA_CODEC_BLUESTAR7K: return "BlueStar7K";
    case MEDIA_CODEC_BLUESTAR6K: return "BlueStar6K";
    case MEDIA_CODEC_BLUESTAR: return "BlueStar";
    case MEDIA_CODEC_HAOYUN: return "HaoYun";
    case MEDIA_CODEC_HANBANG: return "HanBang";
    case MEDIA_CODEC_TDWY: return "TDWY";
    case MEDIA_CODEC_CINSTON: return "CinSTon";
    default: return "Unknown";
    }
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string PictureStage::strCurrentPath = moduleFolder();

namespace {
// The decoder tree beside the library is the default root of this library's plug-in manager.
const bool kDefaultRootSet = [] {
    PictureStage::SetDecoderLoadPath(PictureStage::strCurrentPath + "/Decoders");
    return true;
}();
}  // namespace

struct PictureStage::Impl {
    // Locks: their order is in PictureStage.h.
    // run() and stop() one at a time: each moves the state (FilterBase) and the stopped flag and
    // trims or untrims the frame pool together.
    Base::AnnotatedMutex runStop;
    InputPin* input = nullptr;
    OutputPin* video = nullptr;
    OutputPin* audio = nullptr;

    Base::AnnotatedMutex decoderLock;  // setDecoder, closeDecoder
    Base::AnnotatedMutex graphLock ACQUIRED_AFTER(decoderLock);  // the graph pointer itself
    std::shared_ptr<DecoderGraph> graph GUARDED_BY(graphLock);
    // The graph that a closeDecoder() is closing right now. It is closed without decoderLock:
    // closing joins the plug-in's threads, and a frame callback on one of them may call
    // closeDecoder (or setDecoder) meanwhile.
    std::shared_ptr<DecoderGraph> closing GUARDED_BY(decoderLock);
    std::condition_variable closeEnded;  // `closing` went back to null

    // Waits until no close is under way, except on a thread delivering a frame of the graph
    // being closed: that close waits for this very thread to return.
    void awaitClose(Base::UniqueLock& lock) REQUIRES(decoderLock) {
        closeEnded.wait(lock.native(), [&]() REQUIRES(decoderLock) {
            return !closing || DecoderGraph::deliveringOnThisThread(closing.get());
        });
    }

    ZR_Player_AudioType audioType{};
    std::atomic<HWND> window{0};

    // The buffers of this stage's decoded-frame records (null when out of memory: then each
    // record has a block of its own).
    FrameRecordPool* framePool = FrameRecordPool::create();
    std::shared_ptr<FrameRecordHost> frameHost = std::make_shared<FrameRecordHost>(framePool);

    std::atomic<bool> noDecoder{true};
    std::atomic<int> channel{-1};
    std::atomic<bool> firstFrame{true};
    std::atomic<bool> stopped{true};
    std::atomic<float> speed{1.0f};

    // The parts of a key frame that arrived split over several packages (FrameKeyPart, one time
    // stamp). A plug-in takes whole frames, so the parts are joined and handed on as one frame
    // once a package of another video frame (or the end of the stream) shows that the frame is
    // whole.
    Base::AnnotatedMutex partsLock ACQUIRED_AFTER(decoderLock);
    std::vector<char> parts GUARDED_BY(partsLock);
    bool partsPending GUARDED_BY(partsLock) = false;
    uint32_t partsTimeStamp GUARDED_BY(partsLock) = 0;
    const DecoderGraph* partsGraph GUARDED_BY(partsLock) = nullptr;

    // A feed that finds the decoder's queue full waits here until the decoder makes progress
    // (a decoded frame comes back), the stage stops or its decoder closes.
    Base::AnnotatedMutex progressLock ACQUIRED_AFTER(decoderLock, runStop);
    std::condition_variable progress;
    uint64_t framesOut GUARDED_BY(progressLock) = 0;

    void noteProgress() {
        {
            Base::LockGuard lock(progressLock);
            ++framesOut;
        }
        progress.notify_all();
    }
    uint64_t framesSoFar() {
        Base::LockGuard lock(progressLock);
        return framesOut;
    }

    Base::AnnotatedMutex callbackLock;
    DecodedFrameCallback frameCallback GUARDED_BY(callbackLock) = nullptr;
    void* user GUARDED_BY(callbackLock) = nullptr;
    MessageArrivedHandler messageHandler GUARDED_BY(callbackLock) = nullptr;

    // Takes the pending key frame out (empty when there is none).
    std::vector<char> takeParts() {
        Base::LockGuard lock(partsLock);
        std::vector<char> taken;
        if (partsPending) taken.swap(parts);
        partsPending = false;
        partsGraph = nullptr;
        return taken;
    }

    void dropParts() {
        Base::LockGuard lock(partsLock);
        parts.clear();
        parts.shrink_to_fit();
        partsPending = false;
        partsGraph = nullptr;
    }

    std::shared_ptr<DecoderGraph> currentGraph() {
        Base::LockGuard lock(graphLock);
        return graph;
    }
};

PictureStage::PictureStage() : FilterBase("PictureStage"), impl_(new Impl) {
    impl_->input = new (std::nothrow) InputPin(createGuidString().c_str(), "PictureStageInputPin", 0, this);
    if (impl_->input)
        impl_->video = new (std::nothrow) OutputPin(createGuidString().c_str(), "PictureStageOutputVideoPin", this);
    if (impl_->video)
        impl_->audio = new (std::nothrow) OutputPin(createGuidString().c_str(), "PictureStageOutputAudioPin", this);
}

PictureStage::~PictureStage() {
    closeDecoder();
    delete impl_->input;
    delete impl_->video;
    delete impl_->audio;
    {
        Base::LockGuard lock(impl_->graphLock);
        impl_->graph.reset();
    }
    if (impl_->framePool) {
        impl_->framePool->trim();
        impl_->framePool->release();  // records still queued downstream keep it until deleted
    }
    delete impl_;
}

bool PictureStage::run() {
    if (!impl_->input || !impl_->video || !impl_->audio) return false;
    Base::LockGuard lock(impl_->runStop);
    if (core().toRunning() == FILTER_STOPPED) {
        impl_->stopped = false;
        if (impl_->framePool) impl_->framePool->untrim();
    }
    return true;
}

void PictureStage::stop() {
    Base::LockGuard lock(impl_->runStop);
    if (core().toStopped() != FILTER_STOPPED) impl_->stopped = true;
    impl_->noteProgress();  // a feed waiting for queue room gives up
    // A stopped channel keeps no idle frame buffers.
    if (impl_->framePool) impl_->framePool->trim();
}

void PictureStage::pause() { core().toPaused(); }

void PictureStage::resume() { core().toResumed(); }

void PictureStage::clean() {
    impl_->dropParts();
    std::shared_ptr<DecoderGraph> graph = impl_->currentGraph();
    if (graph) graph->clear();
}

void PictureStage::feed(DecoderGraph& graph, const char* data, int length, bool video) {
    // A plug-in whose queue is full answers -2 (or FILTER_BUSY): try again once it has decoded a
    // frame. The wait is bounded, since input that gives no frame (parameter sets, audio) also
    // frees queue room.
    constexpr auto kRetryLimit = std::chrono::milliseconds(20);
    Impl& d = *impl_;
    for (;;) {
        const uint64_t before = d.framesSoFar();
        bool usable = false;
        int rc = graph.feed(data, length, video, &usable);
        if (!usable) break;
        if ((rc != -2 && rc != -7) || d.stopped.load() || d.noDecoder.load()) break;
        Base::UniqueLock lock(d.progressLock);
        d.progress.wait_for(lock.native(), kRetryLimit, [&]() REQUIRES(d.progressLock) {
            return d.framesOut != before || d.stopped.load() || d.noDecoder.load();
        });
    }
}

int PictureStage::receive(MediaPackage* package, char* pinId) {
    std::shared_ptr<DecoderGraph> graph = impl_->currentGraph();
    if (!impl_->input || pinId != impl_->input->getId() || !graph || impl_->noDecoder.load()) {
        delete package;
        return FILTER_REFUSED;
    }
    if (!package) return FILTER_REFUSED;
    const uint8_t type = package->getFrameType();
    const char* data = package->getFrameBuffer();
    const int length = static_cast<int>(package->getFrameSize());
    std::vector<char> whole;  // a key frame completed by this package's arrival
    if (type == MediaPackage::FrameKeyPart) {
        const uint32_t stamp = package->getTimeStamp();
        bool kept = false;
        {
            Impl& d = *impl_;
            Base::LockGuard lock(d.partsLock);
            const bool samePicture = d.partsPending && d.partsTimeStamp == stamp &&
                                     d.partsGraph == graph.get() &&
                                     d.parts.size() + size_t(length) <= kMaxJoinedFrame;
            if (!samePicture && d.partsPending) {
                whole.swap(d.parts);
                d.partsPending = false;
            }
            try {
                d.parts.insert(d.parts.end(), data, data + length);
                d.partsPending = true;
                d.partsTimeStamp = stamp;
                d.partsGraph = graph.get();
                kept = true;
            } catch (const std::bad_alloc&) {
                d.parts.clear();
                d.partsPending = false;
            }
        }
        if (!whole.empty()) feed(*graph, whole.data(), static_cast<int>(whole.size()), true);
        if (!kept) feed(*graph, data, length, true);  // no memory to join: hand the part on
    } else {
        // Audio goes to the plug-in's sound decoding whatever the pictures do, so audio between
        // the parts of a key frame does not end it; any other package does.
        if (type != MediaPackage::FrameAudio) whole = impl_->takeParts();
        if (!whole.empty()) feed(*graph, whole.data(), static_cast<int>(whole.size()), true);
        feed(*graph, data, length, type != MediaPackage::FrameAudio);
    }
    delete package;
    return FILTER_OK;
}

void PictureStage::endOfStream() {
    // A key frame still waiting for its end is whole now.
    std::vector<char> whole = impl_->takeParts();
    std::shared_ptr<DecoderGraph> graph = impl_->currentGraph();
    if (!whole.empty() && graph && !impl_->noDecoder.load())
        feed(*graph, whole.data(), static_cast<int>(whole.size()), true);
    sleepOneMs();
}
void PictureStage::flush() {}
void PictureStage::request(char*) {}

IInputPin* PictureStage::getInputPin() { return impl_->input; }
IOutputPin* PictureStage::getOutputVideoPin() { return impl_->video; }
IOutputPin* PictureStage::getOutputAudioPin() { return impl_->audio; }
bool PictureStage::checkNewObj() { return impl_->input && impl_->audio; }

int PictureStage::setDecoder(unsigned videoCodec, unsigned audioCodec, MediaPackage* first) {
    Base::UniqueLock lock(impl_->decoderLock);
    // The old plug-in's last frames must not pass for the new one's.
    impl_->awaitClose(lock);
    std::shared_ptr<DecoderGraph> graph = impl_->currentGraph();
    if (impl_->noDecoder.load() && !graph) {
        try {
            graph = std::make_shared<DecoderGraph>();
        } catch (...) {
            return DECODER_NO_MEMORY;
        }
        graph->setFrameBufferHost(impl_->frameHost);
        Base::LockGuard g(impl_->graphLock);
        impl_->graph = graph;
    }
    if (!graph) return DECODER_NO_MEMORY;
    int rc = graph->setDecoder(static_cast<int>(videoCodec), static_cast<int>(audioCodec), first,
                               impl_->window.load());
    if (rc == DECODER_OK) {
        graph->registerCallback(impl_->channel.load(), &PictureStage::relayFrame, this);
        impl_->noDecoder = false;
    }
    return rc;
}

void PictureStage::closeDecoder() {
    std::shared_ptr<DecoderGraph> graph;
    {
        Base::UniqueLock lock(impl_->decoderLock);
        // A close under way on another thread ends before this call returns; inside a frame
        // callback of the graph it closes, the stage is already without a decoder.
        impl_->awaitClose(lock);
        graph = impl_->currentGraph();
        if (impl_->noDecoder.load() || !graph) return;
        impl_->noDecoder = true;
        impl_->noteProgress();
        impl_->dropParts();
        {
            Base::LockGuard g(impl_->graphLock);
            impl_->graph.reset();
        }
        impl_->channel = -1;
        impl_->closing = graph;
    }
    // Stops the plug-in and joins its threads (unless this is one of them).
    graph->close();
    {
        // Told under the lock: a waiter (the destructor's close) cannot go on, and free the
        // stage, before this thread is done with it.
        Base::LockGuard lock(impl_->decoderLock);
        impl_->closing.reset();
        impl_->closeEnded.notify_all();
    }
    // `graph` is the last reference unless a receive still uses it; then that call deletes it.
    if (DecoderGraph::deliveringOnThisThread(graph.get())) {
        // Closed from inside a frame callback of this graph: its plug-in thread is this one, so
        // the graph is let go of on another thread once this callback has returned.
        try {
            std::thread([g = std::move(graph)]() mutable { g.reset(); }).detach();
        } catch (...) {
        }
    }
}

void PictureStage::setDecoderWnd(HWND window) { impl_->window = window; }

void PictureStage::fast() {
    float s = impl_->speed.load();
    if (s < 16.0f && s >= 1.0f / 16.0f) impl_->speed = s * 2.0f;
}

void PictureStage::slow() {
    float s = impl_->speed.load();
    if (s <= 16.0f && s > 1.0f / 16.0f) impl_->speed = s / 2.0f;
}

void PictureStage::normal() {
    if (getState() == FILTER_PAUSED) resume();
    impl_->speed = 1.0f;
}

float PictureStage::speed() const { return impl_->speed.load(); }

int PictureStage::registerDecodedFrameCallback(int channel, DecodedFrameCallback callback,
                                               void* user) {
    Base::LockGuard lock(impl_->callbackLock);
    impl_->frameCallback = callback;
    impl_->user = user;
    impl_->channel = channel;
    return 0;
}

int PictureStage::registerMessageArrivedHandler(int channel, MessageArrivedHandler handler) {
    Base::LockGuard lock(impl_->callbackLock);
    impl_->channel = channel;
    impl_->messageHandler = handler;
    return 0;
}

void PictureStage::relayFrame(int channel, char* data, unsigned long length, ZRFrameType* info,
                              void* user) {
    if (user) static_cast<PictureStage*>(user)->decodedFrameDataWork(channel, data, length, info);
}

bool PictureStage::offerDownstream(IOutputPin* pin, MediaPackage* package) {
    IInputPin* peer = pin ? pin->getConnectedPin() : nullptr;
    if (!peer) return false;
    for (;;) {
        if (peer->receive(package) != FILTER_BUSY) return true;  // the receiver owns it now
        if (impl_->noDecoder.load() || impl_->stopped.load()) return false;
        sleepOneMs();
    }
}

void PictureStage::decodedFrameDataWork(int channel, char* data, unsigned long length,
                                        ZRFrameType* info) {
    impl_->noteProgress();  // the decoder took input: a full queue has room again
    if (impl_->noDecoder.load() || !data || !info || impl_->stopped.load()) return;
    if (length > UINT32_MAX) return;
    if (info->format != ZR_FRAME_AUDIO_OTHER && impl_->firstFrame.exchange(false)) {
        MessageArrivedHandler handler;
        {
            Base::LockGuard lock(impl_->callbackLock);
            handler = impl_->messageHandler;
        }
        if (handler) handler(channel, 0);
    }
    FrameData frame{data, static_cast<uint32_t>(length), *info};
    DecodedFrameCallback callback;
    void* user;
    {
        Base::LockGuard lock(impl_->callbackLock);
        callback = impl_->frameCallback;
        user = impl_->user;
    }
    if (callback) callback(impl_->channel.load(), &frame, user);
    // The callback may have closed the decoder or stopped the stage.
    if (impl_->noDecoder.load() || impl_->stopped.load()) return;

    const bool audio = info->format == ZR_FRAME_AUDIO_S16 || info->format == ZR_FRAME_AUDIO_OTHER;
    // A frame the plug-in wrote into a record of ours is that record; any other is copied.
    MediaPackage* package = impl_->frameHost->claim(data, length);
    if (package)
        describeFrameRecord(package, *info, audio);
    else
        package = makeFrameRecord(data, static_cast<uint32_t>(length), *info, audio,
                                  impl_->frameHost->allocator());
    if (!package) return;
    bool handedOn = false;
    if (audio) {
        if (impl_->speed.load() == 1.0f) handedOn = offerDownstream(impl_->audio, package);
    } else {
        handedOn = offerDownstream(impl_->video, package);
    }
    if (!handedOn) delete package;
}

int PictureStage::setAudioType(ZR_Player_AudioType& type) {
    impl_->audioType = type;
    return 0;
}

PictureStage::FramePoolCounts PictureStage::framePoolCounts() const {
    FramePoolCounts counts;
    if (impl_->framePool) {
        counts.made = impl_->framePool->made();
        counts.idle = impl_->framePool->idle();
    }
    return counts;
}

int PictureStage::setStopDecode(bool) { return 0; }
uint64_t PictureStage::getCurrentPlayTime() { return 0; }
bool PictureStage::getFirstDecMode() { return impl_->firstFrame.load(); }

int PictureStage::SetDecoderLoadPath(const std::string& path) {
    {
        LoadPath& current = loadPath();
        Base::LockGuard lock(current.lock);
        current.path = path;
    }
    DecoderManager::instance()->setRoot(path);
    return 0;
}

int PictureStage::LoadDecoderAhead(int codec) { return DecoderManager::instance()->loadAhead(codec); }

std::string PictureStage::GetDecoderLoadPath() {
    LoadPath& current = loadPath();
    Base::LockGuard lock(current.lock);
    return current.path;
}

std::string PictureStage::GetDecodeName(int codec) { return codecName(codec); }

int PictureStage::readConfigFileByInt(const char* section, const char* key, int) {
    if (!section || !key) return 0;
    try {
        std::ifstream file(strCurrentPath + "/viewerkit.ini");
        if (!file) return 0;
        std::string line;
        bool inSection = false;
        while (std::getline(file, line)) {
            line = trim(line);
            if (line.empty() || line[0] == ';' || line[0] == '#') continue;
            if (line[0] == '[') {
                size_t end = line.find(']');
                inSection = end != std::string::npos &&
                            strcasecmp(trim(line.substr(1, end - 1)).c_str(), section) == 0;
                continue;
            }
            if (!inSection) continue;
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            if (strcasecmp(trim(line.substr(0, eq)).c_str(), key) != 0) continue;
            // The integer that the value begins with, as the profile reader of the worker did.
            return static_cast<int>(std::strtol(trim(line.substr(eq + 1)).c_str(), nullptr, 10));
        }
    } catch (...) {
    }
    return 0;
}

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
