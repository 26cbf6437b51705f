// A decoder plug-in on libavcodec: H.264, H.265, MPEG-4, H.263, MJPEG, MPEG-2 video, G.711
// A-law and mu-law, AAC and MP3. Each codec context has its own bounded input queue and decode
// thread; video leaves as packed I420 (format 12), audio as interleaved S16 (format 30). A host
// that offers frame memory (IFrameBufferHost) gets pictures packed straight into it. The decoders
// decode into picture memory that the plug-in's decoders share and keep for a while
// (PictureMemory), so that a decoder made for the next stream reuses what the last one used
// instead of asking the system for tens of megabytes again; its threads are kept for the next
// decoder as well (KeptThreads).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <emmintrin.h>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "Base/RingQueue.h"
#include "Common/IDecoder.h"
#include "Common/PictureBlocks.h"

using namespace Ostrel::Kel::Decoder;

namespace {

// Packets a codec context may hold before input() answers -2.
constexpr size_t kVideoQueue = 16;
// Decoded packets kept for the next inputs.
constexpr size_t kSparePackets = 4;
std::atomic<uint64_t> g_packetBuffersMade{0};
std::atomic<uint64_t> g_framesMade{0};  // frames allocated to carry a picture to the packing thread
// Decoded pictures waiting for the packing thread.
constexpr size_t kPictureQueue = 2;
constexpr size_t kAudioQueue = 64;

enum class Kind { None, Video, Audio };

struct CodecMap {
    int id;
    AVCodecID av;
    Kind kind;
};

const CodecMap kCodecs[] = {
    {0, AV_CODEC_ID_H263, Kind::Video},        {1, AV_CODEC_ID_H264, Kind::Video},
    {2, AV_CODEC_ID_HEVC, Kind::Video},        {3, AV_CODEC_ID_MPEG4, Kind::Video},
    {6, AV_CODEC_ID_MPEG2VIDEO, Kind::Video},  {7, AV_CODEC_ID_MJPEG, Kind::Video},
    {64, AV_CODEC_ID_MJPEG, Kind::Video},      {32, AV_CODEC_ID_PCM_ALAW, Kind::Audio},
    {33, AV_CODEC_ID_PCM_MULAW, Kind::Audio},  {39, AV_CODEC_ID_AAC, Kind::Audio},
    {40, AV_CODEC_ID_MP3, Kind::Audio},
};

const CodecMap* findCodec(int id) {
    for (const auto& c : kCodecs)
        if (c.id == id) return &c;
    return nullptr;
}

bool startsWithStartCode(const char* data, int length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    return (length >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (length >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

class FFmpegDecoder;

// Copies `rows` rows of `width` bytes with streaming stores, for memory that is not in the caches
// and that no thread of ours reads again soon. A packed picture is read next by another thread
// (the presenter's scaler) tens of milliseconds later; with many streams, by then many other
// pictures have passed through the caches, and the destination (a buffer given back long ago)
// is not in them either. Ordinary stores then first read every destination line and later
// write it back; streaming stores write whole lines to memory at once, so a packed picture costs
// one read of the source and one write instead of two reads and a write, and does not push the
// decoders' reference pictures out of the cache. With few streams the destination is still in
// the cache and ordinary stores are cheaper: PictureMemory::outgrowsCache() tells. The part of a
// row before the first 16-byte boundary and after the last takes ordinary stores. The caller
// makes the stores visible with finishStreamedCopies() before the memory goes to another thread.
void streamPlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int rows) {
    for (int r = 0; r < rows; ++r) {
        uint8_t* d = dst + ptrdiff_t(r) * dstStride;
        const uint8_t* s = src + ptrdiff_t(r) * srcStride;
        size_t n = size_t(width);
        const size_t head = std::min(n, size_t((16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15));
        std::memcpy(d, s, head);
        d += head;
        s += head;
        n -= head;
        for (; n >= 64; n -= 64, d += 64, s += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
            const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
        }
        for (; n >= 16; n -= 16, d += 16, s += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
        std::memcpy(d, s, n);
    }
}

// Orders the streaming stores before whatever follows (the hand-over to another thread).
void finishStreamedCopies() { _mm_sfence(); }

// Picture memory shared by every decoder of the plug-in: a decoder's frame pool lives as long
// as its codec context, so each new stream (a view started again) took fresh megabytes from the
// system on a new thread, and the allocator's arenas kept what the old ones gave back. Here a
// buffer given back waits, by size, for the next picture of that size (the last given is taken
// first). Buffers that have waited kIdleMs go back to the system at the next give, so what is
// kept follows what the streams of the last half minute used rather than the most they ever
// used at once; beyond kKeptBytes of waiting buffers the oldest go back too.
class PictureMemory {
public:
    using Clock = uint64_t (*)();  // milliseconds

    static PictureMemory& instance() {
        static PictureMemory* memory = new PictureMemory;  // lives to process exit
        return *memory;
    }
    // The same for the packets' memory (CodecWorker::takePacket): the pushing thread is the
    // application's, and a large packet from its arena would leave it there.
    static PictureMemory& packets() {
        static PictureMemory* memory = new PictureMemory;
        return *memory;
    }
    uint8_t* take(size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = free_.size(); i-- > 0;)
                if (free_[i].size == size) {
                    uint8_t* p = free_[i].data;
                    free_.erase(free_.begin() + long(i));
                    keptBytes_ -= size;
                    inUse_.fetch_add(size, std::memory_order_relaxed);
                    countTaken();
                    return p;
                }
        }
        ++made_;
        auto* p = static_cast<uint8_t*>(allocatePictureBlock(size));
        if (p) {
            inUse_.fetch_add(size, std::memory_order_relaxed);
            countTaken();
        }
        return p;
    }
    void give(uint8_t* data, size_t size) {
        inUse_.fetch_sub(size, std::memory_order_relaxed);
        buffersInUse_.fetch_sub(1, std::memory_order_relaxed);
        const uint64_t now = clock_.load()();
        std::vector<uint8_t*> release;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                free_.push_back({data, size, now});
                keptBytes_ += size;
            } catch (...) {
                release.push_back(data);
            }
            // free_ is in the order the buffers were given: the front has waited longest.
            while (!free_.empty() &&
                   (keptBytes_ > kKeptBytes || (now > free_.front().given && now - free_.front().given >= kIdleMs))) {
                release.push_back(free_.front().data);
                keptBytes_ -= free_.front().size;
                free_.erase(free_.begin());
            }
        }
        for (uint8_t* p : release) releasePictureBlock(p);
    }
    uint64_t made() const { return made_.load(); }
    // For tests: the most buffers that were in use at once since the last call, which starts the
    // next span at the number in use now. A buffer is made only when every buffer of its size is
    // in use, so over a span of one picture size the buffers made are at most this.
    uint64_t takePeakInUse() {
        return peakInUse_.exchange(buffersInUse_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    size_t bytesHeld() const { return inUse_.load(std::memory_order_relaxed); }
    size_t keptBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return keptBytes_;
    }
    // For tests: the clock the waiting times are read on (null: the monotonic clock).
    void setClock(Clock clock) { clock_.store(clock ? clock : &monotonicMs); }

    // Whether the pictures the decoders hold now (references, pictures on their way out) take
    // more memory than the last-level cache holds: then a picture being packed is long out of
    // the cache by the time it is read, and so is the buffer it is packed into.
    bool outgrowsCache() const { return inUse_.load(std::memory_order_relaxed) > cacheBytes_.load(); }
    // For tests: the bytes above which outgrowsCache() holds (0: the cache's size).
    void setCacheBytes(size_t bytes) { cacheBytes_.store(bytes ? bytes : lastLevelCacheBytes()); }

private:
    static constexpr size_t kKeptBytes = size_t(256) << 20;
    static constexpr uint64_t kIdleMs = 30000;
    struct Buffer {
        uint8_t* data;
        size_t size;
        uint64_t given;  // when it was given back (clock_)
    };
    static uint64_t monotonicMs() {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    }
    static size_t lastLevelCacheBytes() {
        long bytes = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
        if (bytes <= 0) bytes = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
        return bytes > 0 ? size_t(bytes) : size_t(32) << 20;
    }
    std::mutex mutex_;
    std::vector<Buffer> free_;
    size_t keptBytes_ = 0;
    std::atomic<size_t> inUse_{0};  // bytes taken and not given back
    std::atomic<size_t> cacheBytes_{lastLevelCacheBytes()};
    std::atomic<uint64_t> made_{0};
    std::atomic<uint64_t> buffersInUse_{0};
    std::atomic<uint64_t> peakInUse_{0};  // the most of buffersInUse_ (takePeakInUse)

    // One more buffer in use; the peak moves only when it is passed, which is rare.
    void countTaken() {
        const uint64_t now = buffersInUse_.fetch_add(1, std::memory_order_relaxed) + 1;
        uint64_t peak = peakInUse_.load(std::memory_order_relaxed);
        while (now > peak && !peakInUse_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    std::atomic<Clock> clock_{&monotonicMs};
};

void givePicture(void* opaque, uint8_t* data) {
    PictureMemory::instance().give(data, reinterpret_cast<uintptr_t>(opaque));
}

void givePacket(void* opaque, uint8_t* data) {
    PictureMemory::packets().give(data, reinterpret_cast<uintptr_t>(opaque));
}

// The codec context's get_buffer2: one buffer of PictureMemory per picture, laid out as the
// default allocator lays it out (the codec's dimension and line alignment).
int getPicture(AVCodecContext* ctx, AVFrame* frame, int flags) {
    if (ctx->codec_type != AVMEDIA_TYPE_VIDEO || !(ctx->codec->capabilities & AV_CODEC_CAP_DR1))
        return avcodec_default_get_buffer2(ctx, frame, flags);
    const auto fmt = static_cast<AVPixelFormat>(frame->format);
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(ctx, &w, &h, align);
    int linesize[4] = {};
    if (av_image_fill_linesizes(linesize, fmt, w) < 0) return avcodec_default_get_buffer2(ctx, frame, flags);
    ptrdiff_t lines[4];
    for (int i = 0; i < 4; ++i) {
        linesize[i] = FFALIGN(linesize[i], 64);  // every codec's line alignment divides 64
        lines[i] = linesize[i];
    }
    size_t planes[4] = {};
    if (av_image_fill_plane_sizes(planes, fmt, h, lines) < 0) return avcodec_default_get_buffer2(ctx, frame, flags);
    size_t total = 0;
    for (size_t plane : planes) total += FFALIGN(plane + 16, size_t(64));  // 16: the decoders' overread
    uint8_t* data = PictureMemory::instance().take(total);
    if (!data) return AVERROR(ENOMEM);
    frame->buf[0] = av_buffer_create(data, total, &givePicture, reinterpret_cast<void*>(uintptr_t(total)), 0);
    if (!frame->buf[0]) {
        PictureMemory::instance().give(data, total);
        return AVERROR(ENOMEM);
    }
    uint8_t* at = data;
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = planes[i] ? at : nullptr;
        frame->linesize[i] = planes[i] ? linesize[i] : 0;
        at += FFALIGN(planes[i] + 16, size_t(64));
    }
    frame->extended_data = frame->data;
    return 0;
}

// Threads kept for the next codec context. libavcodec's working memory for a stream (its tables,
// buffer pools and scratch buffers, megabytes) comes from glibc, which serves a thread from the
// arena it first took and, once libavcodec freed a large block and the mmap threshold rose,
// keeps up to twice that threshold free at the top of each arena besides the holes. Decoding in
// the application, that memory spread over the arenas of every thread that touched a context
// (the network threads that made the decoders and pushed the packets, new decode threads each
// stream) and the resident size grew with every view started again. So the context is set up and
// decoded on its decode thread alone (CodecWorker::open), packets take memory of our own
// (PictureMemory::packets), and a thread whose task returned waits kIdleTime for the next task of
// the same role (the last to wait goes first; at most kMaxIdle wait): the next stream allocates
// in the arenas where the last one freed, and decoding stays on the threads that decoded before.
class KeptThreads {
public:
    enum Role { VideoDecode, VideoPack, AudioDecode, kRoles };

    // One task and when it returned; `runner` is the thread running it now (none before and after).
    struct Job {
        std::function<void()> task;
        std::atomic<std::thread::id> runner{};
        std::mutex mutex;
        std::condition_variable doneCv;
        bool done = false;
    };

    static KeptThreads& instance() {
        static KeptThreads* threads = new KeptThreads;  // lives to process exit, as its threads may
        return *threads;
    }
    // Runs the job on a waiting thread, else on a new one (std::system_error when none can be made).
    void run(const std::shared_ptr<Job>& job, Role role) {
        std::list<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended.swap(ended_);
            std::vector<Idle*>& idle = idle_[role];
            if (!idle.empty()) {
                Idle* waiting = idle.back();
                idle.pop_back();
                --idleCount_;
                waiting->job = job;
                waiting->cv.notify_one();
            } else {
                threads_.emplace_back();
                const auto self = std::prev(threads_.end());
                try {
                    *self = std::thread([this, job, role, self] { loop(job, role, self); });
                } catch (...) {
                    threads_.erase(self);
                    throw;
                }
            }
        }
        for (std::thread& t : ended) t.join();
    }

    // Ends the threads that wait for a next task and joins them, with those that ended by
    // themselves; threads running a task now are kept. The host calls it (releaseDecoderThreads)
    // when it shuts decoding down, so that no thread of the plug-in runs after it.
    void releaseIdle() {
        std::list<std::thread> ended;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (std::vector<Idle*>& idle : idle_) {
                for (Idle* waiting : idle) {
                    waiting->leave = true;
                    waiting->cv.notify_one();
                    ++leaving_;
                }
                idle.clear();
            }
            idleCount_ = 0;
            // Threads that finish a task meanwhile wait for their next one as usual.
            left_.wait(lock, [this] { return leaving_ == 0; });
            ended.swap(ended_);
        }
        for (std::thread& t : ended) t.join();
    }

private:
    static constexpr size_t kMaxIdle = 64;
    static constexpr auto kIdleTime = std::chrono::seconds(30);
    struct Idle {
        std::condition_variable cv;
        std::shared_ptr<Job> job;
        bool leave = false;  // taken off the lists by releaseIdle
    };
    typedef std::list<std::thread>::iterator ThreadSlot;

    void loop(std::shared_ptr<Job> job, Role role, ThreadSlot self) {
        for (;;) {
            job->runner = std::this_thread::get_id();
            job->task();
            job->task = nullptr;  // what the task holds goes on this thread, before the job ends
            job->runner = std::thread::id();
            Idle idle;
            bool kept;
            {
                // Listed before the job ends, so that a context started once it was joined
                // finds this thread waiting.
                std::lock_guard<std::mutex> lock(mutex_);
                kept = idleCount_ < kMaxIdle;
                try {
                    if (kept) idle_[role].push_back(&idle);
                } catch (const std::bad_alloc&) {
                    kept = false;
                }
                if (kept) ++idleCount_;
            }
            {
                std::lock_guard<std::mutex> lock(job->mutex);
                job->done = true;
            }
            job->doneCv.notify_all();
            job.reset();
            std::unique_lock<std::mutex> lock(mutex_);
            if (kept) {
                if (idle.cv.wait_for(lock, kIdleTime, [&idle] { return idle.job != nullptr || idle.leave; }) &&
                    idle.job) {
                    job = std::move(idle.job);
                    continue;
                }
                if (idle.leave) {
                    --leaving_;
                    left_.notify_all();
                } else {
                    idle_[role].erase(std::find(idle_[role].begin(), idle_[role].end(), &idle));
                    --idleCount_;
                }
            }
            // Ends: the next run or release joins it.
            ended_.splice(ended_.end(), threads_, self);
            return;
        }
    }

    std::mutex mutex_;
    std::vector<Idle*> idle_[kRoles];  // the threads waiting, by role, the last to wait at the back
    size_t idleCount_ = 0;  // in all roles
    size_t leaving_ = 0;     // threads taken off the lists by releaseIdle that have not left yet
    std::condition_variable left_;  // one of them left
    std::list<std::thread> threads_;  // every thread running, its own slot passed to it
    std::list<std::thread> ended_;    // threads that left their loop, to join
};

// A task on one of the kept threads, used as a std::thread is: join() waits for the task to
// return (the thread itself goes on waiting for the next), detach() forgets it.
class KeptThread {
public:
    KeptThread() : job_(std::make_shared<KeptThreads::Job>()) {}
    void start(KeptThreads::Role role, std::function<void()> task) {
        job_->task = std::move(task);
        KeptThreads::instance().run(job_, role);
        started_ = true;
    }
    bool joinable() const { return started_; }
    void join() {
        std::unique_lock<std::mutex> lock(job_->mutex);
        job_->doneCv.wait(lock, [this] { return job_->done; });
        started_ = false;
    }
    void detach() { started_ = false; }
    // Whether the calling thread runs the task now.
    bool runsHere() const { return job_->runner.load() == std::this_thread::get_id(); }

private:
    std::shared_ptr<KeptThreads::Job> job_;
    bool started_ = false;
};

// One codec context with its queue and decode thread. A video context has a second thread that
// packs and delivers the decoded pictures, so that decoding the next picture overlaps packing
// and delivering this one; pictures keep their order. Both are kept threads (KeptThreads).
class CodecWorker {
public:
    CodecWorker(FFmpegDecoder* owner, Kind kind) : owner_(owner), kind_(kind) {}
    ~CodecWorker() {
        stop();
        // Destroyed on one of its own threads: nothing else can join it.
        if (thread_.joinable()) thread_.detach();
        if (packer_.joinable()) packer_.detach();
        clearQueue();
        clearPictures();
        for (AVFrame* f : spareFrames_) av_frame_free(&f);
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        sws_freeContext(sws_);
    }

    bool open(const CodecMap& codec, const char* header, int headerLength);
    int push(const char* data, int length);
    void requestClear();
    void stop();
    bool isThread() const { return thread_.runsHere() || packer_.runsHere(); }

private:
    struct Picture {
        AVFrame* frame;
        int frameRate;
    };

    bool setUp(const CodecMap& codec, const char* header, int headerLength);
    void run();
    void pack();
    void decode(AVPacket* packet);
    bool queuePicture();
    void deliverVideo(const AVFrame* frame, int frameRate);
    void deliverAudio();
    void clearQueue() {
        while (!queue_.empty()) {
            AVPacket* p = queue_.pop();
            av_packet_free(&p);
        }
        for (AVPacket* p : spare_) av_packet_free(&p);
        spare_.clear();
    }
    // A packet of `length` bytes (and libavcodec's padding) for input: a decoded one whose
    // memory the decoder no longer holds is used again, so that a stream's packets cost no
    // allocation each. Under mutex_.
    AVPacket* takePacket(int length);
    void clearPictures() {
        while (!pictures_.empty()) {
            AVFrame* f = pictures_.pop().frame;
            av_frame_free(&f);
        }
    }
    // A frame to move the next decoded picture into: one the packing thread is done with, its
    // references dropped here, on the decode thread that made them (else a new one).
    AVFrame* takeFrame();
    // A clear: the spare frames let go of their pictures now (the frames stay for the next
    // stream). A decoder kept for the next view is cleared and then decodes nothing, so what
    // they held would stay out of the picture memory for as long as it is kept. Under mutex_.
    void releaseSparePictures() {
        for (AVFrame* f : spareFrames_) av_frame_unref(f);
    }

    FFmpegDecoder* owner_;
    Kind kind_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::vector<uint8_t> out_;
    KeptThread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Ring queues reserved at open: a std::deque here took memory on the pushing thread and
    // freed it on the popping one many times a second, which slowly fragments glibc's arenas.
    Ostrel::Base::RingQueue<AVPacket*> queue_;
    std::vector<AVPacket*> spare_;  // decoded packets kept for takePacket, at most kSparePackets
    size_t capacity_ = kVideoQueue;
    bool stopping_ = false;
    bool flushPending_ = false;
    // Video: the packing thread and the pictures waiting for it (under mutex_). A clear drops
    // the waiting pictures and bumps the generation, so that a picture decoded before it is
    // not queued after it.
    KeptThread packer_;
    std::condition_variable pictureCv_;
    Ostrel::Base::RingQueue<Picture> pictures_;
    // Frames the packing thread has delivered, still holding their pictures: the decode thread
    // drops those and uses the frames again (takeFrame), so that a picture's frame and buffer
    // references are made and freed on one thread and no frame is allocated per picture. A clear
    // drops the pictures at once (releaseSparePictures).
    std::vector<AVFrame*> spareFrames_;
    unsigned clearGeneration_ = 0;
    unsigned packetGeneration_ = 0;  // clearGeneration_ when the packet in decode was taken
};

class FFmpegDecoder final : public IDecoder, public IFrameBufferClient {
public:
    ~FFmpegDecoder() override {
        stop();
        video_.reset();
        audio_.reset();
    }

    const char* name() override { return "Gerneral"; }

    bool init(const char* data, int length, int codec) override {
        try {
            std::lock_guard<std::mutex> lock(setupMutex_);
            if (stopped_) return false;
            const CodecMap* map = findCodec(codec);
            if (!map) {
                // The second initialisation carries the stream's audio codec, which may be
                // "none": a decoder already set up accepts it; a first one does not.
                return video_ != nullptr || audio_ != nullptr;
            }
            std::unique_ptr<CodecWorker>& slot = map->kind == Kind::Video ? video_ : audio_;
            if (slot) return true;  // one context per kind: the first one stays
            std::unique_ptr<CodecWorker> worker(new CodecWorker(this, map->kind));
            if (!worker->open(*map, data, length)) return false;
            slot = std::move(worker);
            return true;
        } catch (...) {
            return false;
        }
    }

    void stop() override {
        std::lock_guard<std::mutex> lock(setupMutex_);
        stopped_ = true;
        if (video_) video_->stop();
        if (audio_) audio_->stop();
    }

    int input(const char* data, int length, bool flag) override {
        if (!data || length <= 0 || stopped_.load()) return -1;
        CodecWorker* worker = flag ? video_.get() : audio_.get();
        if (!worker) return -1;
        return worker->push(data, length);
    }

    int reserved(int, void*) override { return -1; }

    void setFrameBufferHost(IFrameBufferHost* host) override { host_ = host; }
    IFrameBufferHost* frameBufferHost() const { return host_.load(); }

    bool clear() override {
        if (video_) video_->requestClear();
        if (audio_) audio_->requestClear();
        return true;
    }

    bool setCallback(ZRDecodedFrameCallback callback, void* user) override {
        std::unique_lock<std::mutex> lock(callbackMutex_);
        callback_ = callback;
        user_ = user;
        if (!callback) {
            // Wait for a running call to end, unless we are that call.
            bool onOwnThread = (video_ && video_->isThread()) || (audio_ && audio_->isThread());
            if (!onOwnThread) callbackIdle_.wait(lock, [this] { return running_ == 0; });
        }
        return true;
    }

    void deliver(char* data, unsigned long length, ZRFrameType* info) {
        ZRDecodedFrameCallback callback;
        void* user;
        {
            std::lock_guard<std::mutex> lock(callbackMutex_);
            callback = callback_;
            user = user_;
            if (!callback) return;
            ++running_;
        }
        callback(data, length, info, user);
        {
            std::lock_guard<std::mutex> lock(callbackMutex_);
            --running_;
        }
        callbackIdle_.notify_all();
    }

private:
    std::mutex setupMutex_;
    std::atomic<bool> stopped_{false};
    std::unique_ptr<CodecWorker> video_;
    std::unique_ptr<CodecWorker> audio_;

    std::atomic<IFrameBufferHost*> host_{nullptr};

    std::mutex callbackMutex_;
    std::condition_variable callbackIdle_;
    ZRDecodedFrameCallback callback_ = nullptr;
    void* user_ = nullptr;
    int running_ = 0;
};

// Opens the codec on the decode thread, so that what libavcodec allocates for the context comes
// from that thread's arena as what it allocates while decoding does, not from the arena of
// whichever thread made the decoder (a network thread of the application).
bool CodecWorker::open(const CodecMap& codec, const char* header, int headerLength) {
    capacity_ = kind_ == Kind::Video ? kVideoQueue : kAudioQueue;
    queue_.reserve(capacity_);
    spare_.reserve(kSparePackets);
    if (kind_ == Kind::Video) {
        pictures_.reserve(kPictureQueue);
        spareFrames_.reserve(kPictureQueue + 2);
    }
    enum { Opening, Opened, Failed } state = Opening;
    thread_.start(kind_ == Kind::Video ? KeptThreads::VideoDecode : KeptThreads::AudioDecode, [&, this] {
        const bool opened = setUp(codec, header, headerLength);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state = opened ? Opened : Failed;
        }
        cv_.notify_all();
        if (opened) run();  // nothing of the caller's frame is used from here on
    });
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&state] { return state != Opening; });
    }
    if (state == Failed) {
        thread_.join();
        return false;
    }
    if (kind_ == Kind::Video) {
        try {
            packer_.start(KeptThreads::VideoPack, [this] { pack(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    return true;
}

bool CodecWorker::setUp(const CodecMap& codec, const char* header, int headerLength) {
    const AVCodec* dec = avcodec_find_decoder(codec.av);
    if (!dec) return false;
    ctx_ = avcodec_alloc_context3(dec);
    frame_ = av_frame_alloc();
    if (!ctx_ || !frame_) return false;
    if (kind_ == Kind::Video) {
        ctx_->thread_count = 1;
        ctx_->get_buffer2 = &getPicture;
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        ctx_->thread_safe_callbacks = 1;  // getPicture may be called from any thread
#pragma GCC diagnostic pop
#endif
        // Parameter sets in Annex B form are the decoder's extradata; anything else in the
        // stream's first data is not for the decoder.
        if (header && headerLength > 0 && startsWithStartCode(header, headerLength)) {
            ctx_->extradata = static_cast<uint8_t*>(
                av_mallocz(static_cast<size_t>(headerLength) + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!ctx_->extradata) return false;
            std::memcpy(ctx_->extradata, header, static_cast<size_t>(headerLength));
            ctx_->extradata_size = headerLength;
        }
    } else {
        if (codec.av == AV_CODEC_ID_PCM_ALAW || codec.av == AV_CODEC_ID_PCM_MULAW) {
            ctx_->sample_rate = 8000;
            av_channel_layout_default(&ctx_->ch_layout, 1);
        }
    }
    return avcodec_open2(ctx_, dec, nullptr) >= 0;
}

int CodecWorker::push(const char* data, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return -1;
    if (queue_.size() >= capacity_) return -2;
    AVPacket* packet = takePacket(length);
    if (!packet) return -1;
    std::memcpy(packet->data, data, static_cast<size_t>(length));
    queue_.push(packet);  // within the capacity reserved: checked above
    cv_.notify_one();
    return 0;
}

AVPacket* CodecWorker::takePacket(int length) {
    const size_t need = size_t(length) + AV_INPUT_BUFFER_PADDING_SIZE;
    AVPacket* packet = nullptr;
    for (size_t i = 0; i < spare_.size(); ++i) {
        // Reusable when its memory is large enough and nothing else refers to it.
        AVBufferRef* buffer = spare_[i]->buf;
        if (buffer && buffer->size >= need && av_buffer_is_writable(buffer)) {
            packet = spare_[i];
            spare_.erase(spare_.begin() + long(i));
            break;
        }
    }
    if (packet) {
        AVBufferRef* buffer = packet->buf;
        packet->buf = nullptr;
        av_packet_unref(packet);  // side data and fields back to their defaults
        packet->buf = buffer;
    } else {
        if (!spare_.empty()) {
            packet = spare_.back();  // too small or still the decoder's: its memory goes
            spare_.pop_back();
            av_packet_unref(packet);
        } else if (!(packet = av_packet_alloc())) {
            return nullptr;
        }
        // Rounded up to a multiple of 128 KiB: the next packets of the stream, a little larger,
        // fit, and every block is a mapping of our own (kMappedBlockMin), never memory of
        // the pushing thread's arena that waits there for the next stream. Only the pages a
        // packet writes become resident.
        const size_t size = (need + Ostrel::Base::kMappedBlockMin - 1) / Ostrel::Base::kMappedBlockMin * Ostrel::Base::kMappedBlockMin;
        uint8_t* data = PictureMemory::packets().take(size);
        packet->buf = data ? av_buffer_create(data, size, &givePacket, reinterpret_cast<void*>(uintptr_t(size)), 0) : nullptr;
        if (!packet->buf) {
            if (data) PictureMemory::packets().give(data, size);
            av_packet_free(&packet);
            return nullptr;
        }
        g_packetBuffersMade.fetch_add(1, std::memory_order_relaxed);
    }
    packet->data = packet->buf->data;
    packet->size = length;
    std::memset(packet->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return packet;
}

void CodecWorker::requestClear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clearQueue();
    clearPictures();
    releaseSparePictures();
    ++clearGeneration_;
    flushPending_ = true;
    cv_.notify_one();
    pictureCv_.notify_all();
}

void CodecWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        cv_.notify_all();
        pictureCv_.notify_all();
    }
    // Called from inside our own callback, the threads end once the callback returns; a later
    // stop() or the destructor, on another thread, joins them.
    if (isThread()) return;
    if (thread_.joinable()) thread_.join();
    if (packer_.joinable()) packer_.join();
}

void CodecWorker::pack() {
    for (;;) {
        Picture picture{};
        unsigned generation;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            pictureCv_.wait(lock, [this] { return stopping_ || !pictures_.empty(); });
            if (stopping_) return;
            picture = pictures_.pop();
            generation = clearGeneration_;
            pictureCv_.notify_all();  // room for the decode thread
        }
        try {
            deliverVideo(picture.frame, picture.frameRate);
        } catch (const std::bad_alloc&) {
            // the picture is dropped
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A clear came while it was delivered: its picture goes now, with the others the clear
        // released, not when the decode thread takes the frame again (a parked decoder never does).
        if (generation != clearGeneration_) av_frame_unref(picture.frame);
        if (spareFrames_.size() < spareFrames_.capacity())
            spareFrames_.push_back(picture.frame);  // within the capacity reserved: no allocation
        else
            av_frame_free(&picture.frame);
    }
}

AVFrame* CodecWorker::takeFrame() {
    AVFrame* frame = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spareFrames_.empty()) {
            frame = spareFrames_.back();
            spareFrames_.pop_back();
        }
    }
    if (!frame) {
        g_framesMade.fetch_add(1, std::memory_order_relaxed);
        return av_frame_alloc();
    }
    av_frame_unref(frame);
    return frame;
}

// Hands the picture in frame_ to the packing thread, waiting while it has enough to do.
// False when the worker stops.
bool CodecWorker::queuePicture() {
    AVFrame* ref = takeFrame();
    if (!ref) return true;  // no memory: the picture is dropped
    av_frame_move_ref(ref, frame_);
    int frameRate = 0;
    if (ctx_->framerate.num > 0 && ctx_->framerate.den > 0)
        frameRate = ctx_->framerate.num / ctx_->framerate.den;
    std::unique_lock<std::mutex> lock(mutex_);
    pictureCv_.wait(lock, [this] { return stopping_ || pictures_.size() < kPictureQueue; });
    // A picture of a packet taken before a clear is dropped with the rest.
    if (stopping_ || packetGeneration_ != clearGeneration_) {
        av_frame_free(&ref);
        return !stopping_;
    }
    pictures_.push({ref, frameRate});  // within the capacity reserved: waited for above
    pictureCv_.notify_all();
    return true;
}

void CodecWorker::run() {
    for (;;) {
        AVPacket* packet = nullptr;
        bool flush = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || flushPending_ || !queue_.empty(); });
            if (stopping_) return;
            if (flushPending_) {
                flushPending_ = false;
                flush = true;
            } else {
                packet = queue_.pop();
                packetGeneration_ = clearGeneration_;
            }
        }
        if (flush) {
            avcodec_flush_buffers(ctx_);
            continue;
        }
        decode(packet);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || spare_.size() >= kSparePackets) {
            av_packet_free(&packet);
            continue;
        }
        try {
            spare_.push_back(packet);
        } catch (...) {
            av_packet_free(&packet);
        }
    }
}

void CodecWorker::decode(AVPacket* packet) {
    if (avcodec_send_packet(ctx_, packet) < 0) return;  // a damaged packet is skipped
    for (;;) {
        int rc = avcodec_receive_frame(ctx_, frame_);
        if (rc < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                av_frame_unref(frame_);
                return;
            }
        }
        if (kind_ == Kind::Video) {
            if (!queuePicture()) {
                av_frame_unref(frame_);
                return;
            }
            continue;
        }
        try {
            deliverAudio();
        } catch (const std::bad_alloc&) {
            // the frame is dropped
        }
        av_frame_unref(frame_);
    }
}

void CodecWorker::deliverVideo(const AVFrame* frame, int frameRate) {
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t ySize = size_t(w) * h, cSize = size_t(cw) * ch;
    const size_t size = ySize + 2 * cSize;
    // The packed picture goes straight into the host's memory when it offers some (the frame
    // then needs no further copy), otherwise into our own buffer.
    IFrameBufferHost* host = owner_->frameBufferHost();
    uint8_t* out = host ? reinterpret_cast<uint8_t*>(host->acquireFrameBuffer(size)) : nullptr;
    if (!out) {
        host = nullptr;
        out_.resize(size);
        out = out_.data();
    }
    struct Release {  // the host's memory goes back on every way out
        IFrameBufferHost* host;
        uint8_t* buffer;
        ~Release() {
            if (host) host->releaseFrameBuffer(reinterpret_cast<char*>(buffer));
        }
    } release{host, out};
    uint8_t* dst[3] = {out, out + ySize, out + ySize + cSize};
    int dstStride[3] = {w, cw, cw};
    const auto fmt = static_cast<AVPixelFormat>(frame->format);
    if ((fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) && PictureMemory::instance().outgrowsCache()) {
        streamPlane(dst[0], w, frame->data[0], frame->linesize[0], w, h);
        streamPlane(dst[1], cw, frame->data[1], frame->linesize[1], cw, ch);
        streamPlane(dst[2], cw, frame->data[2], frame->linesize[2], cw, ch);
        finishStreamedCopies();
    } else if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        av_image_copy_plane(dst[0], w, frame->data[0], frame->linesize[0], w, h);
        av_image_copy_plane(dst[1], cw, frame->data[1], frame->linesize[1], cw, ch);
        av_image_copy_plane(dst[2], cw, frame->data[2], frame->linesize[2], cw, ch);
    } else {
        // Keep the picture's range: full-range (JPEG) pictures stay full range, as YUVJ420P
        // pictures leave unconverted.
        const bool fullRange = frame->color_range == AVCOL_RANGE_JPEG ||
                               fmt == AV_PIX_FMT_YUVJ422P || fmt == AV_PIX_FMT_YUVJ444P ||
                               fmt == AV_PIX_FMT_YUVJ440P || fmt == AV_PIX_FMT_YUVJ411P;
        sws_ = sws_getCachedContext(sws_, w, h, fmt, w, h,
                                    fullRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) return;
        if (sws_scale(sws_, frame->data, frame->linesize, 0, h, dst, dstStride) <= 0) return;
    }
    ZRFrameType info{};
    info.format = ZR_FRAME_I420;
    info.frameRate = frameRate;
    info.width = w;
    info.height = h;
    owner_->deliver(reinterpret_cast<char*>(out), size, &info);
}

void CodecWorker::deliverAudio() {
    const int n = frame_->nb_samples;
    const int channels = frame_->ch_layout.nb_channels > 0 ? frame_->ch_layout.nb_channels : 1;
    if (n <= 0) return;
    out_.resize(size_t(n) * channels * 2);
    auto* dst = reinterpret_cast<int16_t*>(out_.data());
    const auto fmt = static_cast<AVSampleFormat>(frame_->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    auto clamp16 = [](double v) {
        v = v * 32768.0;
        return static_cast<int16_t>(v > 32767.0 ? 32767 : v < -32768.0 ? -32768 : v);
    };
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) {
            const uint8_t* base = planar ? frame_->extended_data[c] : frame_->extended_data[0];
            const size_t index = planar ? size_t(i) : size_t(i) * channels + c;
            int16_t s = 0;
            switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_S16: s = reinterpret_cast<const int16_t*>(base)[index]; break;
            case AV_SAMPLE_FMT_S32: s = int16_t(reinterpret_cast<const int32_t*>(base)[index] >> 16); break;
            case AV_SAMPLE_FMT_U8: s = int16_t((int(base[index]) - 128) << 8); break;
            case AV_SAMPLE_FMT_FLT: s = clamp16(reinterpret_cast<const float*>(base)[index]); break;
            case AV_SAMPLE_FMT_DBL: s = clamp16(reinterpret_cast<const double*>(base)[index]); break;
            default: return;  // a format no codec of this plug-in gives
            }
            dst[size_t(i) * channels + c] = s;
        }
    ZRFrameType info{};
    info.format = ZR_FRAME_AUDIO_S16;
    info.reserved1 = frame_->sample_rate;
    info.reserved3 = channels;
    owner_->deliver(reinterpret_cast<char*>(out_.data()), out_.size(), &info);
}

}  // namespace

// For tests: how many picture buffers the plug-in's decoders have taken from the system.
extern "C" __attribute__((visibility("default"))) uint64_t zrFFmpegPictureBuffersMade() {
    return PictureMemory::instance().made();
}

// For tests: the most picture buffers in use at once since the last call.
extern "C" __attribute__((visibility("default"))) uint64_t zrFFmpegTakePicturePeak() {
    return PictureMemory::instance().takePeakInUse();
}

// For tests: the bytes of picture memory the plug-in's decoders hold now (their reference
// pictures, pictures on their way out and those kept with spare frames).
extern "C" __attribute__((visibility("default"))) uint64_t zrFFmpegPictureBytesHeld() {
    return PictureMemory::instance().bytesHeld();
}

// For tests: the bytes of picture memory waiting to be used again.
extern "C" __attribute__((visibility("default"))) uint64_t zrFFmpegPictureBytesKept() {
    return PictureMemory::instance().keptBytes();
}

// For tests: the millisecond clock picture memory's waiting times are read on (null: the
// monotonic clock).
extern "C" __attribute__((visibility("default"))) void zrFFmpegSetPictureClock(uint64_t (*clock)()) {
    PictureMemory::instance().setClock(clock);
}

// For tests: the bytes of pictures held by the decoders above which pictures are packed with
// streaming stores (0: the size of the last-level cache).
extern "C" __attribute__((visibility("default"))) void zrFFmpegSetStreamingAbove(uint64_t bytes) {
    PictureMemory::instance().setCacheBytes(size_t(bytes));
}

// For tests: how many blocks of packet memory the plug-in has taken from the system.
extern "C" __attribute__((visibility("default"))) uint64_t zrFFmpegPacketMemoryMade() {
    return PictureMemory::packets().made();
}

// For tests: how many packet buffers the plug-in's decoders have allocated for input.
extern "C" __attribute__((visibility("default"))) uint64_t zrFFmpegPacketBuffersMade() {
    return g_packetBuffersMade.load();
}

// For tests: how many frames the plug-in's decoders have allocated to hand pictures to their
// packing threads.
extern "C" __attribute__((visibility("default"))) uint64_t zrFFmpegFramesMade() { return g_framesMade.load(); }

// The host shuts decoding down: the threads kept for the next decoder end (ZR_DECODER_RELEASE_NAME).
extern "C" __attribute__((visibility("default"))) void releaseDecoderThreads() { KeptThreads::instance().releaseIdle(); }

extern "C" __attribute__((visibility("default"))) bool getDecoderObj(IDecoder** decoder) {
    if (!decoder) return false;
    *decoder = new (std::nothrow) FFmpegDecoder();
    return *decoder != nullptr;
}
