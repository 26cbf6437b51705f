// The FFmpeg plug-in through the plug-in interface: codecs, the bounded queue, its threads and
// its callback rules.

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "../Base/WaitFor.h"
#include "Common/IDecoder.h"
#include "testbed/MediaGen.h"

using namespace Ostrel::Kel::Decoder;

namespace {

void* plugin() {
    static void* lib = [] {
        void* l = ::dlopen(NORIX_DECODER_TREE "/General/FFmpeg/FFmpegDecoder.so", RTLD_NOW | RTLD_LOCAL);
        if (!l) ADD_FAILURE() << ::dlerror();
        return l;
    }();
    return lib;
}

GetDecoderObjFunc entry() {
    static GetDecoderObjFunc fn =
        plugin() ? reinterpret_cast<GetDecoderObjFunc>(::dlsym(plugin(), ZR_DECODER_ENTRY_NAME)) : nullptr;
    return fn;
}

// The plug-in's count of picture buffers taken from the system (a hook for tests).
uint64_t pictureBuffersMade() {
    using Count = uint64_t (*)();
    static Count fn = plugin() ? reinterpret_cast<Count>(::dlsym(plugin(), "zrFFmpegPictureBuffersMade")) : nullptr;
    return fn ? fn() : ~uint64_t(0);
}

// The most picture buffers in use at once since the last call (a hook for tests).
uint64_t takePicturePeak() {
    using Count = uint64_t (*)();
    static Count fn = plugin() ? reinterpret_cast<Count>(::dlsym(plugin(), "zrFFmpegTakePicturePeak")) : nullptr;
    return fn ? fn() : ~uint64_t(0);
}

// The plug-in's count of packet buffers allocated for input (a hook for tests).
uint64_t packetBuffersMade() {
    using Count = uint64_t (*)();
    static Count fn = plugin() ? reinterpret_cast<Count>(::dlsym(plugin(), "zrFFmpegPacketBuffersMade")) : nullptr;
    return fn ? fn() : ~uint64_t(0);
}

// The plug-in's count of frames allocated to hand pictures to its packing threads (a hook for
// tests).
uint64_t framesMade() {
    using Count = uint64_t (*)();
    static Count fn = plugin() ? reinterpret_cast<Count>(::dlsym(plugin(), "zrFFmpegFramesMade")) : nullptr;
    return fn ? fn() : ~uint64_t(0);
}

std::unique_ptr<IDecoder> makeDecoder() {
    IDecoder* d = nullptr;
    if (!entry() || !entry()(&d)) return nullptr;
    return std::unique_ptr<IDecoder>(d);
}

// Collects frames; can hold the decoding thread inside the callback until released.
struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> frames;
    std::vector<ZRFrameType> infos;
    bool hold = false;
    bool inside = false;

    static void callback(char* data, unsigned long length, ZRFrameType* info, void* user) {
        auto* self = static_cast<Collector*>(user);
        std::unique_lock<std::mutex> l(self->lock);
        self->inside = true;
        self->changed.notify_all();
        self->changed.wait(l, [&] { return !self->hold; });
        self->frames.emplace_back(data, length);
        self->infos.push_back(*info);
        self->inside = false;
        self->changed.notify_all();
    }
    template <class P>
    bool waitUntil(P pred) {
        return testwait::waitFor(lock, changed, pred, std::chrono::seconds(10));
    }
    void release() {
        std::lock_guard<std::mutex> l(lock);
        hold = false;
        changed.notify_all();
    }
};

// Generates an H.264 stream of `count` pictures of w x h; `gop` 0 keeps the generator's key
// frame distance.
::testing::AssertionResult generateH264(testbed::EncodedStream& s, int w, int h, int count, int gop = 0) {
    testbed::VideoOptions o;
    o.width = w;
    o.height = h;
    o.frameCount = count;
    if (gop != 0) o.gop = gop;
    std::string error;
    if (testbed::generateVideo(testbed::MediaCodec::H264, o, s, &error)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
}

// Initialises the decoder for H.264 with the stream's parameter sets.
bool initH264(IDecoder& d, const testbed::EncodedStream& s) {
    return d.init(reinterpret_cast<const char*>(s.extradata.data()), int(s.extradata.size()), 1);
}

int offer(IDecoder& d, const std::vector<uint8_t>& data, bool video) {
    for (int i = 0; i < 10000; ++i) {
        int rc = d.input(reinterpret_cast<const char*>(data.data()), int(data.size()), video);
        if (rc != -2) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -2;
}

TEST(FFmpegDecoder, NameAndInitialisation) {
    auto d = makeDecoder();
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->name(), "Gerneral");
    EXPECT_FALSE(d->init(nullptr, 0, 250));  // a codec it does not know, as the first init
    EXPECT_TRUE(d->init(nullptr, 0, 1));
    EXPECT_TRUE(d->init(nullptr, 0, 0xFFFF));  // "no audio" as the second init
    EXPECT_TRUE(d->init(nullptr, 0, 32));
    EXPECT_EQ(d->reserved(0, nullptr), -1);
    EXPECT_EQ(d->input(nullptr, 5, true), -1);
    EXPECT_EQ(d->input("x", 0, true), -1);
    d->stop();
    d->stop();
    EXPECT_EQ(d->input("x", 1, true), -1);  // stopped
    EXPECT_FALSE(d->init(nullptr, 0, 2));
}

TEST(FFmpegDecoder, AudioOnlyDecoderRefusesVideoData) {
    auto d = makeDecoder();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->init(nullptr, 0, 33));
    EXPECT_EQ(d->input("abc", 3, true), -1);
    EXPECT_EQ(d->input("abc", 3, false), 0);
}

TEST(FFmpegDecoder, FullQueueAnswersMinusTwoAndStopJoinsAHeldThread) {
    testbed::EncodedStream s;
    ASSERT_TRUE(generateH264(s, 64, 48, 40));
    auto d = makeDecoder();
    ASSERT_TRUE(d);
    ASSERT_TRUE(initH264(*d, s));
    Collector c;
    c.hold = true;
    ASSERT_TRUE(d->setCallback(&Collector::callback, &c));
    int taken = 0, full = 0;
    for (const auto& f : s.frames) {
        int rc = d->input(reinterpret_cast<const char*>(f.data.data()), int(f.data.size()), true);
        if (rc == 0) ++taken;
        if (rc == -2) ++full;
        ASSERT_TRUE(rc == 0 || rc == -2) << rc;
    }
    EXPECT_GT(full, 0);
    EXPECT_LT(taken, 40);
    ASSERT_TRUE(c.waitUntil([&] { return c.inside; }));
    // stop() must end the decoding thread; the held callback is released from another thread.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.release();
    });
    d->stop();
    releaser.join();
    std::lock_guard<std::mutex> l(c.lock);
    EXPECT_FALSE(c.inside);
    EXPECT_LE(c.frames.size(), 1u);  // no frame after the stop
}

TEST(FFmpegDecoder, RemovingTheCallbackWaitsForARunningCall) {
    testbed::EncodedStream s;
    ASSERT_TRUE(generateH264(s, 64, 48, 3));
    auto d = makeDecoder();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->init(nullptr, 0, 1));
    Collector c;
    c.hold = true;
    ASSERT_TRUE(d->setCallback(&Collector::callback, &c));
    ASSERT_EQ(offer(*d, s.frames[0].data, true), 0);
    ASSERT_TRUE(c.waitUntil([&] { return c.inside; }));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        d->setCallback(nullptr, nullptr);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(removed.load());  // still inside the callback
    c.release();
    remover.join();
    EXPECT_TRUE(removed.load());
    ASSERT_EQ(offer(*d, s.frames[1].data, true), 0);
    ASSERT_EQ(offer(*d, s.frames[2].data, true), 0);
    d->stop();
    std::lock_guard<std::mutex> l(c.lock);
    EXPECT_EQ(c.frames.size(), 1u);  // nothing delivered without a callback
}

// Encodes `count` frames of the pattern with one of libavcodec's built-in encoders.
std::vector<std::vector<uint8_t>> encodeBuiltin(const char* name, AVPixelFormat format, int w, int h, int count) {
    std::vector<std::vector<uint8_t>> out;
    const AVCodec* enc = avcodec_find_encoder_by_name(name);
    if (!enc) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(enc);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = format;
    ctx->time_base = AVRational{1, 25};
    ctx->gop_size = 5;
    ctx->max_b_frames = 0;
    ctx->global_quality = FF_QP2LAMBDA * 3;
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    if (avcodec_open2(ctx, enc, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = w;
    frame->height = h;
    av_frame_get_buffer(frame, 0);
    AVPacket* pkt = av_packet_alloc();
    std::vector<uint8_t> pattern;
    for (int i = 0; i < count; ++i) {
        av_frame_make_writable(frame);
        testbed::makePattern(w, h, i, pattern);
        for (int r = 0; r < h; ++r) std::memcpy(frame->data[0] + r * frame->linesize[0], &pattern[size_t(r) * w], w);
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int p = 1; p <= 2; ++p)
            for (int r = 0; r < h; ++r) {
                // 4:2:0 pattern rows, repeated for 4:2:2 formats
                int src = format == AV_PIX_FMT_YUVJ422P ? r / 2 : r;
                if (src >= ch || (format != AV_PIX_FMT_YUVJ422P && r >= ch)) continue;
                std::memcpy(frame->data[p] + r * frame->linesize[p],
                            &pattern[size_t(w) * h + size_t(p - 1) * cw * ch + size_t(src) * cw], cw);
            }
        frame->pts = i;
        avcodec_send_frame(ctx, frame);
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    avcodec_send_frame(ctx, nullptr);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

struct BuiltinCase {
    const char* encoder;
    AVPixelFormat format;
    int codecId;
};

void PrintTo(const BuiltinCase& k, std::ostream* os) { *os << k.encoder << " codec " << k.codecId; }

class BuiltinCodecs : public ::testing::TestWithParam<BuiltinCase> {};

TEST_P(BuiltinCodecs, DecodeToPackedI420) {
    const BuiltinCase& k = GetParam();
    const int w = 128, h = 96, n = 6;  // 128x96 is a size every one of these encoders takes
    auto packets = encodeBuiltin(k.encoder, k.format, w, h, n);
    if (packets.empty()) GTEST_SKIP() << "no " << k.encoder << " encoder";
    auto d = makeDecoder();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->init(nullptr, 0, k.codecId));
    Collector c;
    ASSERT_TRUE(d->setCallback(&Collector::callback, &c));
    for (const auto& p : packets) ASSERT_EQ(offer(*d, p, true), 0);
    ASSERT_TRUE(c.waitUntil([&] { return c.frames.size() >= size_t(n); }));
    d->stop();
    std::vector<uint8_t> pattern;
    std::lock_guard<std::mutex> l(c.lock);
    ASSERT_EQ(c.frames.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(c.infos[i].format, 12);
        EXPECT_EQ(c.infos[i].width, w);
        EXPECT_EQ(c.infos[i].height, h);
        ASSERT_EQ(c.frames[i].size(), size_t(w * h + 2 * (w / 2) * (h / 2)));
        testbed::makePattern(w, h, i, pattern);
        long diff = 0;
        for (size_t k2 = 0; k2 < pattern.size(); ++k2)
            diff += std::abs(int(uint8_t(c.frames[i][k2])) - int(pattern[k2]));
        EXPECT_LT(diff / long(pattern.size()), 8) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinCodecs,
    ::testing::Values(BuiltinCase{"mjpeg", AV_PIX_FMT_YUVJ420P, 64},
                      BuiltinCase{"mjpeg", AV_PIX_FMT_YUVJ422P, 7},  // converted with swscale
                      BuiltinCase{"mpeg4", AV_PIX_FMT_YUV420P, 3},
                      BuiltinCase{"h263", AV_PIX_FMT_YUV420P, 0}),
    [](const ::testing::TestParamInfo<BuiltinCase>& info) { return "Case" + std::to_string(info.index); });

TEST(FFmpegDecoder, GarbageInputNeverCrashes) {
    auto d = makeDecoder();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->init("\x00\x00\x01\x67garbage", 11, 1));
    ASSERT_TRUE(d->init(nullptr, 0, 32));
    Collector c;
    ASSERT_TRUE(d->setCallback(&Collector::callback, &c));
    std::mt19937 rng(7);
    std::vector<uint8_t> junk(3000);
    for (int i = 0; i < 50; ++i) {
        for (auto& b : junk) b = uint8_t(rng());
        if (i % 3 == 0) junk[0] = 0, junk[1] = 0, junk[2] = 1;
        ASSERT_EQ(offer(*d, junk, i % 2 == 0), 0);
    }
    d->clear();
    d->stop();
    SUCCEED() << "decoded " << c.frames.size() << " frames from noise";
}

}  // namespace

namespace {

// A host offering frame memory: records what it hands out and gets back; can refuse.
struct CountingHost : IFrameBufferHost {
    std::mutex lock;
    bool refuse = false;
    std::vector<std::unique_ptr<char[]>> live;  // handed out, not given back
    std::vector<const char*> acquired;
    int released = 0;
    char* acquireFrameBuffer(unsigned long length) override {
        std::lock_guard<std::mutex> l(lock);
        if (refuse) return nullptr;
        live.emplace_back(new char[length]);
        acquired.push_back(live.back().get());
        return live.back().get();
    }
    void releaseFrameBuffer(char* buffer) override {
        std::lock_guard<std::mutex> l(lock);
        for (size_t i = 0; i < live.size(); ++i)
            if (live[i].get() == buffer) {
                live.erase(live.begin() + long(i));
                ++released;
                return;
            }
        ADD_FAILURE() << "released memory the host never handed out";
    }
};

struct PointerCollector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<const char*> data;
    std::vector<std::string> bytes;
    static void callback(char* data, unsigned long length, ZRFrameType*, void* user) {
        auto* self = static_cast<PointerCollector*>(user);
        std::lock_guard<std::mutex> l(self->lock);
        self->data.push_back(data);
        self->bytes.emplace_back(data, length);
        self->changed.notify_all();
    }
    bool waitFor(size_t n) {
        return testwait::waitFor(lock, changed, [&] { return data.size() >= n; }, std::chrono::seconds(10));
    }
};

}  // namespace

// Pictures are packed straight into the host's memory and every piece goes back to the host;
// a host that refuses gets the same pictures from the plug-in's own memory.
TEST(FFmpegDecoder, PicturesGoIntoHostMemoryWhenOffered) {
    testbed::EncodedStream s;
    ASSERT_TRUE(generateH264(s, 96, 64, 6));
    std::string error;
    std::vector<std::vector<uint8_t>> reference;
    ASSERT_TRUE(testbed::referenceDecodeVideo(s, reference, &error)) << error;

    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "host refuses" : "host offers memory");
        CountingHost host;
        host.refuse = refuse;
        PointerCollector frames;
        auto d = makeDecoder();
        ASSERT_TRUE(d);
        auto* client = dynamic_cast<IFrameBufferClient*>(d.get());
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(initH264(*d, s));
        ASSERT_TRUE(d->setCallback(&PointerCollector::callback, &frames));
        client->setFrameBufferHost(&host);
        for (const auto& f : s.frames) ASSERT_EQ(offer(*d, f.data, true), 0);
        ASSERT_TRUE(frames.waitFor(reference.size()));
        d->stop();
        d.reset();

        std::lock_guard<std::mutex> l(host.lock);
        EXPECT_TRUE(host.live.empty()) << host.live.size() << " pieces never given back";
        ASSERT_EQ(frames.bytes.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i)
            EXPECT_EQ(frames.bytes[i], std::string(reference[i].begin(), reference[i].end())) << i;
        if (refuse) {
            EXPECT_EQ(host.released, 0);
        } else {
            EXPECT_EQ(host.released, int(reference.size()));
            EXPECT_EQ(frames.data, host.acquired);  // each picture was delivered in the host's memory
        }
    }
}

namespace {

// A host whose pieces start `offset` bytes past a 64-byte boundary and are followed by guard
// bytes; it checks the guard when a piece comes back.
struct OffsetHost : IFrameBufferHost {
    static constexpr size_t kGuard = 64;
    static constexpr char kGuardByte = char(0xCD);
    std::mutex lock;
    size_t offset = 0;
    std::vector<std::pair<char*, std::unique_ptr<char[]>>> live;  // piece, its allocation
    std::vector<unsigned long> lengths;
    int overruns = 0;
    char* acquireFrameBuffer(unsigned long length) override {
        std::lock_guard<std::mutex> l(lock);
        std::unique_ptr<char[]> raw(new char[64 + offset + length + kGuard]);
        char* piece = raw.get() + (64 - reinterpret_cast<uintptr_t>(raw.get()) % 64) + offset;
        std::memset(piece + length, kGuardByte, kGuard);
        live.emplace_back(piece, std::move(raw));
        lengths.push_back(length);
        return piece;
    }
    void releaseFrameBuffer(char* buffer) override {
        std::lock_guard<std::mutex> l(lock);
        for (size_t i = 0; i < live.size(); ++i)
            if (live[i].first == buffer) {
                for (size_t k = 0; k < kGuard; ++k)
                    if (buffer[lengths[i] + k] != kGuardByte) {
                        ++overruns;
                        break;
                    }
                live.erase(live.begin() + long(i));
                lengths.erase(lengths.begin() + long(i));
                return;
            }
        ADD_FAILURE() << "released memory the host never handed out";
    }
};

}  // namespace

// Sets the bytes of held pictures above which the plug-in packs with streaming stores (a hook
// for tests; 0: the size of the last-level cache).
void setStreamingAbove(uint64_t bytes) {
    using Set = void (*)(uint64_t);
    static Set fn = plugin() ? reinterpret_cast<Set>(::dlsym(plugin(), "zrFFmpegSetStreamingAbove")) : nullptr;
    ASSERT_NE(fn, nullptr) << "the plug-in has no streaming threshold hook";
    fn(bytes);
}

// Pictures packed into host memory at any alignment, of widths whose rows are whole 16-byte
// units or not, come out as libavcodec alone decodes them and never write past their piece:
// with ordinary stores (few pictures held) and with streaming stores (as with many streams).
TEST(FFmpegDecoder, PicturesPackedAtAnyAlignmentMatchFFmpegAlone) {
    struct Case {
        int width, height;
        size_t offset;
        bool streaming;
    } cases[] = {{96, 64, 0, false},   {96, 64, 4, true},  {98, 74, 0, true},   {98, 74, 1, true},
                 {130, 66, 15, true},  {130, 66, 15, false}, {176, 144, 8, true}, {322, 242, 3, true},
                 {322, 242, 3, false}};
    struct Restore {
        ~Restore() { setStreamingAbove(0); }
    } restore;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + " at offset " +
                     std::to_string(k.offset) + (k.streaming ? ", streaming" : ", ordinary stores"));
        ASSERT_NO_FATAL_FAILURE(setStreamingAbove(k.streaming ? 1 : 0));
        testbed::EncodedStream s;
        ASSERT_TRUE(generateH264(s, k.width, k.height, 4));
        std::string error;
        std::vector<std::vector<uint8_t>> reference;
        ASSERT_TRUE(testbed::referenceDecodeVideo(s, reference, &error)) << error;
        OffsetHost host;
        host.offset = k.offset;
        PointerCollector frames;
        auto d = makeDecoder();
        ASSERT_TRUE(d);
        ASSERT_TRUE(initH264(*d, s));
        ASSERT_TRUE(d->setCallback(&PointerCollector::callback, &frames));
        dynamic_cast<IFrameBufferClient&>(*d).setFrameBufferHost(&host);
        for (const auto& f : s.frames) ASSERT_EQ(offer(*d, f.data, true), 0);
        ASSERT_TRUE(frames.waitFor(reference.size()));
        d->stop();
        d.reset();
        std::lock_guard<std::mutex> hl(host.lock);
        std::lock_guard<std::mutex> fl(frames.lock);
        EXPECT_EQ(host.overruns, 0);
        ASSERT_EQ(frames.bytes.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(frames.data[i]) % 64, k.offset);
            EXPECT_EQ(frames.bytes[i], std::string(reference[i].begin(), reference[i].end())) << i;
        }
    }
}

// Decodes the whole stream with a new decoder of the plug-in, stops it, and checks that every
// picture came out as libavcodec alone decodes it.
static void decodeAndCompare(const testbed::EncodedStream& s, const std::vector<std::vector<uint8_t>>& reference) {
    PointerCollector frames;
    auto d = makeDecoder();
    ASSERT_TRUE(d);
    ASSERT_TRUE(initH264(*d, s));
    ASSERT_TRUE(d->setCallback(&PointerCollector::callback, &frames));
    for (const auto& f : s.frames) ASSERT_EQ(offer(*d, f.data, true), 0);
    ASSERT_TRUE(frames.waitFor(reference.size()));
    d->stop();
    d.reset();
    {
        std::lock_guard<std::mutex> l(frames.lock);
        ASSERT_EQ(frames.bytes.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i)
            EXPECT_EQ(frames.bytes[i], std::string(reference[i].begin(), reference[i].end())) << i;
    }
}

// A decoder made for the next stream of a size decodes into the picture memory the last one gave
// back: after the first stream hardly a picture buffer is taken from the system, however many
// streams follow (a view stopped and started again), and the pictures stay right.
TEST(FFmpegDecoder, NextStreamsReuseThePictureMemoryOfTheLast) {
    testbed::EncodedStream s;
    ASSERT_TRUE(generateH264(s, 176, 144, 30, 10));
    std::string error;
    std::vector<std::vector<uint8_t>> reference;
    ASSERT_TRUE(testbed::referenceDecodeVideo(s, reference, &error)) << error;
    const uint64_t madeBefore = pictureBuffersMade();
    ASSERT_NE(madeBefore, ~uint64_t(0)) << "the plug-in has no picture buffer count";
    ASSERT_NE(takePicturePeak(), ~uint64_t(0)) << "the plug-in has no picture peak";
    uint64_t peak = 0;  // the most buffers any stream had in use at once
    for (int stream = 0; stream < 4; ++stream) {
        SCOPED_TRACE(stream);
        ASSERT_NO_FATAL_FAILURE(decodeAndCompare(s, reference));
        peak = std::max(peak, takePicturePeak());
    }
    // How many buffers a stream has in use at once depends on how late its pictures are taken
    // (three or so when each is taken at once, more on a busy machine), but with the memory
    // reused a buffer is made only when all of its size are in use: the four streams together
    // make at most the most that one of them used at once. Streams that took their own memory
    // would make the sum of theirs.
    EXPECT_GE(peak, 3u);
    EXPECT_LE(pictureBuffersMade() - madeBefore, peak) << "later streams took new picture memory";
}

// The plug-in's bytes of picture memory waiting to be used again, and its clock (hooks for
// tests).
uint64_t pictureBytesKept() {
    using Kept = uint64_t (*)();
    static Kept fn = plugin() ? reinterpret_cast<Kept>(::dlsym(plugin(), "zrFFmpegPictureBytesKept")) : nullptr;
    return fn ? fn() : ~uint64_t(0);
}
using MsClock = uint64_t (*)();
bool setPictureClock(MsClock clock) {
    using Set = void (*)(MsClock);
    static Set fn = plugin() ? reinterpret_cast<Set>(::dlsym(plugin(), "zrFFmpegSetPictureClock")) : nullptr;
    if (fn) fn(clock);
    return fn != nullptr;
}
std::atomic<uint64_t> g_pictureClockAhead{0};  // ms the test's clock runs ahead of the monotonic one
uint64_t pictureClock() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count()) +
           g_pictureClockAhead.load();
}

// Picture memory that waited half a minute goes back to the system: after a stream of large
// pictures, a stream of small ones that comes soon leaves the large pictures' memory waiting for
// the next stream of their size; one that comes later than half a minute leaves only its own.
// Before, what the streams used once stayed for good (up to 256 MiB).
TEST(FFmpegDecoder, PictureMemoryLeftIdleGoesBackToTheSystem) {
    constexpr uint64_t kLargePicture = 640 * 360 * 3 / 2;  // a 640x360 I420 picture, padding aside
    testbed::EncodedStream large, small;
    ASSERT_TRUE(generateH264(large, 640, 360, 20, 10));
    ASSERT_TRUE(generateH264(small, 96, 64, 20, 10));
    std::string error;
    std::vector<std::vector<uint8_t>> largeReference, smallReference;
    ASSERT_TRUE(testbed::referenceDecodeVideo(large, largeReference, &error)) << error;
    ASSERT_TRUE(testbed::referenceDecodeVideo(small, smallReference, &error)) << error;
    ASSERT_TRUE(setPictureClock(&pictureClock)) << "the plug-in has no picture clock hook";
    struct RestoreClock {
        ~RestoreClock() { setPictureClock(nullptr); }
    } restore;
    ASSERT_NE(pictureBytesKept(), ~uint64_t(0)) << "the plug-in has no kept-bytes count";

    // After the idle age a small stream leaves only its own memory (what other tests left goes).
    g_pictureClockAhead += 31000;
    ASSERT_NO_FATAL_FAILURE(decodeAndCompare(small, smallReference));
    const uint64_t smallKept = pictureBytesKept();
    ASSERT_GT(smallKept, 0u) << "the stream's own memory should wait for the next";
    ASSERT_LT(smallKept, kLargePicture);

    ASSERT_NO_FATAL_FAILURE(decodeAndCompare(large, largeReference));
    const uint64_t bothKept = pictureBytesKept();
    ASSERT_GE(bothKept, smallKept + kLargePicture) << "the large pictures' memory should wait for the next";

    // Soon after: a small stream takes its own memory again (a picture more if it ran busier)
    // and leaves the large pictures'.
    ASSERT_NO_FATAL_FAILURE(decodeAndCompare(small, smallReference));
    EXPECT_GE(pictureBytesKept(), bothKept) << "memory given back within the idle age went";

    // Later than the idle age: the large pictures' memory goes.
    g_pictureClockAhead += 31000;
    ASSERT_NO_FATAL_FAILURE(decodeAndCompare(small, smallReference));
    const uint64_t after = pictureBytesKept();
    EXPECT_GT(after, 0u) << "the stream's own memory should wait for the next";
    EXPECT_LT(after, kLargePicture) << "memory no stream took for the idle age was kept: " << after << " of " << bothKept;
}

// The packets of a stream reuse the memory of those already decoded: a stream of key frames
// larger than the rest and pictures of every size in between allocates a fraction of a buffer
// per packet (the queue's worth at most, and a few for growth), and every picture still comes
// out as libavcodec alone decodes it.
TEST(FFmpegDecoder, PacketsReuseTheMemoryOfDecodedOnes) {
    testbed::VideoOptions o;
    o.width = 640;
    o.height = 360;
    o.frameCount = 80;
    o.gop = 20;
    o.noise = 12;  // key frames of more than 64 KiB, the rest smaller
    testbed::EncodedStream s;
    std::string error;
    ASSERT_TRUE(testbed::generateVideo(testbed::MediaCodec::H264, o, s, &error)) << error;
    std::vector<std::vector<uint8_t>> reference;
    ASSERT_TRUE(testbed::referenceDecodeVideo(s, reference, &error)) << error;
    size_t largest = 0;
    for (const auto& f : s.frames) largest = std::max(largest, f.data.size());
    EXPECT_GT(largest, size_t(64) << 10);

    const uint64_t before = packetBuffersMade();
    const uint64_t framesBefore = framesMade();
    ASSERT_NE(before, ~uint64_t(0)) << "the plug-in has no packet buffer count";
    ASSERT_NE(framesBefore, ~uint64_t(0)) << "the plug-in has no frame count";
    ASSERT_NO_FATAL_FAILURE(decodeAndCompare(s, reference));
    const uint64_t made = packetBuffersMade() - before;
    EXPECT_GT(made, 0u);
    EXPECT_LE(made, s.frames.size() / 2) << "packets took new memory each";
    // The frames that carry pictures to the packing thread come back to the decode thread and
    // are used again: a handful for the stream, not one per picture.
    const uint64_t frames = framesMade() - framesBefore;
    EXPECT_GT(frames, 0u);
    EXPECT_LE(frames, 6u) << "a frame was allocated per picture";
}

// The plug-in's count of blocks of packet memory taken from the system (a hook for tests).
uint64_t packetMemoryMade() {
    using Count = uint64_t (*)();
    static Count fn = plugin() ? reinterpret_cast<Count>(::dlsym(plugin(), "zrFFmpegPacketMemoryMade")) : nullptr;
    return fn ? fn() : ~uint64_t(0);
}

// Packet memory outlives the decoder, as picture memory does: the packets of the next streams
// (a view started again) take the memory the last streams gave back, so that the thread that
// pushes them (the application's) does not allocate it again each time from its own arena. A
// stream of a few small pictures never holds more packets than it has, all of one size class, so
// however many streams follow, no more blocks are made than one stream's packets; streams that
// took their own would make at least one each.
TEST(FFmpegDecoder, NextStreamsReuseThePacketMemoryOfTheLast) {
    testbed::EncodedStream s;
    ASSERT_TRUE(generateH264(s, 64, 48, 6, 6));
    std::string error;
    std::vector<std::vector<uint8_t>> reference;
    ASSERT_TRUE(testbed::referenceDecodeVideo(s, reference, &error)) << error;
    const uint64_t before = packetMemoryMade();
    ASSERT_NE(before, ~uint64_t(0)) << "the plug-in has no packet memory count";
    constexpr size_t kStreams = 12;
    static_assert(kStreams > 6, "more streams than packets in one");
    for (size_t stream = 0; stream < kStreams; ++stream) {
        SCOPED_TRACE(stream);
        ASSERT_NO_FATAL_FAILURE(decodeAndCompare(s, reference));
    }
    const uint64_t made = packetMemoryMade() - before;
    // In a process of its own the first stream makes the memory; after other cases in the same
    // process it may all be there already.
    if (before == 0) {
        EXPECT_GT(made, 0u);
    }
    EXPECT_LE(made, s.frames.size()) << "streams took new packet memory";
}

// clear() drops everything not yet delivered: packets waiting, pictures decoded but waiting for
// delivery, and the picture being decoded; the pictures fed afterwards come out unmixed.
TEST(FFmpegDecoder, ClearDropsPicturesNotYetDelivered) {
    testbed::EncodedStream s;
    ASSERT_TRUE(generateH264(s, 64, 48, 8, 8));
    std::string error;
    std::vector<std::vector<uint8_t>> reference;
    ASSERT_TRUE(testbed::referenceDecodeVideo(s, reference, &error)) << error;
    auto d = makeDecoder();
    ASSERT_TRUE(d);
    ASSERT_TRUE(initH264(*d, s));
    Collector c;
    c.hold = true;
    ASSERT_TRUE(d->setCallback(&Collector::callback, &c));
    for (const auto& f : s.frames) ASSERT_EQ(offer(*d, f.data, true), 0);
    ASSERT_TRUE(c.waitUntil([&] { return c.inside; }));  // picture 0 is held in the callback
    EXPECT_TRUE(d->clear());
    c.release();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(offer(*d, s.frames[size_t(i)].data, true), 0);
    ASSERT_TRUE(c.waitUntil([&] { return c.frames.size() >= 4; }));
    d->stop();
    std::lock_guard<std::mutex> l(c.lock);
    ASSERT_EQ(c.frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const auto& want = reference[i == 0 ? 0 : i - 1];
        EXPECT_EQ(c.frames[i], std::string(want.begin(), want.end())) << "picture " << i;
    }
}

// The plug-in's bytes of picture memory its decoders hold now (a hook for tests).
uint64_t pictureBytesHeld() {
    using Count = uint64_t (*)();
    static Count fn = plugin() ? reinterpret_cast<Count>(::dlsym(plugin(), "zrFFmpegPictureBytesHeld")) : nullptr;
    return fn ? fn() : ~uint64_t(0);
}

// A decoder kept for the next view is cleared (the player parks it) and then decodes nothing,
// maybe for half a minute: the clear gives back every picture it holds, those kept with the
// frames the packing thread handed back included, and so does a picture being delivered while
// the clear comes. Before, up to four pictures a decoder (about 12 MB at 1080p) stayed held.
TEST(FFmpegDecoder, AClearedDecoderHoldsNoPicture) {
    testbed::EncodedStream s;
    ASSERT_TRUE(generateH264(s, 320, 240, 12, 6));
    const uint64_t before = pictureBytesHeld();
    ASSERT_NE(before, ~uint64_t(0)) << "the plug-in has no held-bytes count";
    struct Case {
        const char* name;
        bool holdDelivery;  // the clear comes while the first picture is in the callback
    } cases[] = {{"cleared once every picture was delivered", false},
                 {"cleared while a picture was being delivered", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto d = makeDecoder();
        ASSERT_TRUE(d);
        ASSERT_TRUE(initH264(*d, s));
        Collector c;
        c.hold = k.holdDelivery;
        ASSERT_TRUE(d->setCallback(&Collector::callback, &c));
        if (k.holdDelivery) {
            // Fed only until the first picture is in the callback, so that the decode thread has
            // nothing left to do and takes no spare frame (which would drop its picture) after it.
            for (const auto& f : s.frames) {
                ASSERT_EQ(offer(*d, f.data, true), 0);
                if (testwait::waitFor(c.lock, c.changed, [&] { return c.inside; }, std::chrono::milliseconds(300)))
                    break;
            }
            ASSERT_TRUE(c.waitUntil([&] { return c.inside; }));
        } else {
            for (const auto& f : s.frames) ASSERT_EQ(offer(*d, f.data, true), 0);
            ASSERT_TRUE(c.waitUntil([&] { return c.frames.size() == s.frames.size(); }));
        }
        EXPECT_GT(pictureBytesHeld(), before) << "the decoder held no picture to give back";
        EXPECT_TRUE(d->clear());
        c.release();
        // The decode thread lets go of the codec's reference pictures once it takes the clear.
        EXPECT_TRUE(testwait::waitFor([&] { return pictureBytesHeld() == before; }, std::chrono::seconds(5)))
            << pictureBytesHeld() - before << " bytes of pictures held after the clear";
        d->stop();
        d.reset();
        EXPECT_EQ(pictureBytesHeld(), before);
    }
}

// A decoder made for the next stream runs on the threads the last one left, each in the role it
// had (so that libavcodec's memory for it comes from the allocator arenas where the last stream's
// went back): over several streams, each started once the last was destroyed, every picture is
// delivered by the thread that delivered the first stream's. Before, each stream started two new
// threads.
TEST(FFmpegDecoder, NextStreamsRunOnTheThreadsTheLastLeft) {
    testbed::EncodedStream s;
    ASSERT_TRUE(generateH264(s, 64, 48, 6, 6));
    struct Threads {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<pid_t> delivered;  // the kernel's id of the thread of each picture
        static void callback(char*, unsigned long, ZRFrameType*, void* user) {
            auto* self = static_cast<Threads*>(user);
            std::lock_guard<std::mutex> l(self->lock);
            self->delivered.push_back(pid_t(::gettid()));
            self->changed.notify_all();
        }
    } threads;
    constexpr size_t kStreams = 4;
    for (size_t stream = 0; stream < kStreams; ++stream) {
        SCOPED_TRACE(stream);
        auto d = makeDecoder();
        ASSERT_TRUE(d);
        ASSERT_TRUE(initH264(*d, s));
        ASSERT_TRUE(d->setCallback(&Threads::callback, &threads));
        for (const auto& f : s.frames) ASSERT_EQ(offer(*d, f.data, true), 0);
        const size_t want = (stream + 1) * s.frames.size();
        ASSERT_TRUE(testwait::waitFor(threads.lock, threads.changed, [&] { return threads.delivered.size() >= want; },
                                      std::chrono::seconds(10)));
        d->stop();
        d.reset();
    }
    std::lock_guard<std::mutex> l(threads.lock);
    ASSERT_EQ(threads.delivered.size(), kStreams * s.frames.size());
    std::vector<pid_t> distinct = threads.delivered;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size(), 1u) << "streams after the first delivered on other threads";
}
