// Real decoding through PictureStage with the FFmpeg plug-in: generated H.264, H.265 and G.711
// media come out exactly as libavcodec alone decodes the same bytes.

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "StageSupport.h"

using namespace stagetest;

namespace {

class RealDecodeTest : public ::testing::TestWithParam<testbed::MediaCodec> {
protected:
    static constexpr int kWidth = 320, kHeight = 240;

    void SetUp() override { ProcessTree::get(); }

    // `frames` pictures of kWidth x kHeight in the codec, a key frame every 10, and what
    // libavcodec alone decodes from them.
    void generate(int frames, testbed::EncodedStream& stream, std::vector<std::vector<uint8_t>>& reference) {
        generateSized(kWidth, kHeight, frames, 10, stream, reference);
    }
    // The same for pictures of width x height and a key frame every `gop`.
    void generateSized(int width, int height, int frames, int gop, testbed::EncodedStream& stream,
                       std::vector<std::vector<uint8_t>>& reference) {
        testbed::VideoOptions options;
        options.width = width;
        options.height = height;
        options.frameCount = frames;
        options.gop = gop;
        std::string error;
        ASSERT_TRUE(testbed::generateVideo(GetParam(), options, stream, &error)) << error;
        ASSERT_TRUE(testbed::referenceDecodeVideo(stream, reference, &error)) << error;
        ASSERT_EQ(reference.size(), size_t(frames));
    }

    // The stage set up for the stream (no audio) and running, its video pin into `video`.
    void start(PictureStage& stage, Sink& video, const testbed::EncodedStream& stream) {
        video.attachTo(stage.getOutputVideoPin());
        std::unique_ptr<MediaPackage> header(streamHeader(stream, 0xFFFF));
        ASSERT_EQ(stage.setDecoder(testbed::mediaCodecId(GetParam()), 0xFFFF, header.get()), 0);
        ASSERT_TRUE(stage.run());
    }

    // The stage started for the stream, fed all of it, and the `count` pictures it decoded.
    void decodeAll(PictureStage& stage, Sink& video, const testbed::EncodedStream& stream, size_t count,
                   std::vector<Received>& got) {
        ASSERT_NO_FATAL_FAILURE(start(stage, video, stream));
        uint32_t sequence = 0;
        for (const auto& f : stream.frames)
            ASSERT_EQ(stage.getInputPin()->receive(framePackage(f, sequence++)), 0);
        ASSERT_TRUE(video.waitUntil([&](Sink& s) { return s.count() >= count; }))
            << "decoded " << video.taken().size() << " of " << count;
        got = video.taken();
        ASSERT_EQ(got.size(), count);
    }
};

TEST_P(RealDecodeTest, PicturesMatchFFmpegAlone) {
    const testbed::MediaCodec codec = GetParam();
    if (!testbed::encoderAvailable(codec)) GTEST_SKIP() << "no encoder for " << testbed::mediaCodecName(codec);
    testbed::EncodedStream stream;
    std::vector<std::vector<uint8_t>> reference;
    ASSERT_NO_FATAL_FAILURE(generate(24, stream, reference));

    PictureStage stage;
    Sink video;
    // Where the plug-in delivered each picture, as the frame callback sees it.
    struct Delivered {
        std::mutex lock;
        std::vector<const char*> data;
        static void cb(int, FrameData* f, void* u) {
            auto* self = static_cast<Delivered*>(u);
            std::lock_guard<std::mutex> l(self->lock);
            self->data.push_back(f->data);
        }
    } delivered;
    stage.registerDecodedFrameCallback(0, &Delivered::cb, &delivered);
    std::vector<Received> got;
    ASSERT_NO_FATAL_FAILURE(decodeAll(stage, video, stream, reference.size(), got));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(got[i].frame.info.format, 12);
        EXPECT_EQ(got[i].frame.info.width, kWidth);
        EXPECT_EQ(got[i].frame.info.height, kHeight);
        EXPECT_EQ(got[i].frame.length, reference[i].size());
        EXPECT_TRUE(got[i].frameDataPointsAtPayload);
        // The plug-in packed the picture straight into the record that left the pin: no copy.
        {
            std::lock_guard<std::mutex> l(delivered.lock);
            ASSERT_EQ(delivered.data.size(), got.size());
            EXPECT_EQ(static_cast<const void*>(got[i].frame.data), static_cast<const void*>(delivered.data[i]));
        }
        ASSERT_EQ(got[i].bytes.size(), reference[i].size());
        EXPECT_EQ(std::memcmp(got[i].bytes.data(), reference[i].data(), reference[i].size()), 0);
    }
    // The picture is the pattern, give or take the coding loss: the luma of a bar region.
    std::vector<uint8_t> pattern;
    testbed::makePattern(kWidth, kHeight, 0, pattern);
    long diff = 0;
    for (int i = 0; i < kWidth * kHeight; ++i)
        diff += std::abs(int(uint8_t(got[0].bytes[i])) - int(pattern[i]));
    EXPECT_LT(diff / (kWidth * kHeight), 6) << "mean luma error";
}

// A key frame cut into parts at arbitrary bytes (not at unit boundaries) arrives as several
// packages of frame type 4 with one time stamp; the plug-in must see it whole. The stream ends
// with such a key frame, which only the end of the stream completes.
TEST_P(RealDecodeTest, KeyFramesSplitOverPackagesDecodeWhole) {
    const testbed::MediaCodec codec = GetParam();
    if (!testbed::encoderAvailable(codec)) GTEST_SKIP() << "no encoder for " << testbed::mediaCodecName(codec);
    testbed::EncodedStream stream;
    std::vector<std::vector<uint8_t>> reference;
    // Key frames 0, 10 and 20, the last one ending the stream.
    ASSERT_NO_FATAL_FAILURE(generate(21, stream, reference));
    ASSERT_TRUE(stream.frames.back().key);

    PictureStage stage;
    Sink video;
    ASSERT_NO_FATAL_FAILURE(start(stage, video, stream));
    uint32_t sequence = 0;
    int splitFrames = 0;
    for (const auto& f : stream.frames) {
        if (!f.key) {
            ASSERT_EQ(stage.getInputPin()->receive(framePackage(f, sequence++)), 0);
            continue;
        }
        ++splitFrames;
        // Three parts, cut inside units: 1/3 and 1/3 + 7 bytes, then the rest.
        const size_t n = f.data.size();
        ASSERT_GT(n, 32u);
        const size_t cuts[] = {0, n / 3, n / 3 + 7, n};
        for (int i = 0; i < 3; ++i) {
            const size_t length = cuts[i + 1] - cuts[i];
            auto* p = new MediaPackage(MediaPackage::FrameKeyPart, uint8_t(testbed::mediaCodecId(codec)), 0,
                                       uint32_t(length), f.timeStampMs, sequence++, nullptr);
            p->addFrameData(reinterpret_cast<const char*>(f.data.data() + cuts[i]));
            ASSERT_EQ(stage.getInputPin()->receive(p), 0);
        }
    }
    ASSERT_EQ(splitFrames, 3);
    stage.getInputPin()->endOfStream();
    ASSERT_TRUE(video.waitUntil([&](Sink& s) { return s.count() >= reference.size(); }))
        << "decoded " << video.taken().size() << " of " << reference.size();
    std::vector<Received> got = video.taken();
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        ASSERT_EQ(got[i].bytes.size(), reference[i].size());
        EXPECT_EQ(std::memcmp(got[i].bytes.data(), reference[i].data(), reference[i].size()), 0);
    }
}

// Decoded pictures reuse a few frame buffers of the stage instead of a new block each; a stopped
// stage keeps none, and a restart with pictures of another size decodes them right.
TEST_P(RealDecodeTest, PicturesReuseTheStagesFrameBuffersAcrossARestartWithAnotherSize) {
    const testbed::MediaCodec codec = GetParam();
    if (!testbed::encoderAvailable(codec)) GTEST_SKIP() << "no encoder for " << testbed::mediaCodecName(codec);
    PictureStage stage;
    struct Run {
        int width, height, frames;
    } runs[] = {{kWidth, kHeight, 40}, {640, 480, 30}};
    uint64_t madeBefore = 0;
    for (const Run& run : runs) {
        SCOPED_TRACE(std::to_string(run.width) + "x" + std::to_string(run.height));
        testbed::EncodedStream stream;
        std::vector<std::vector<uint8_t>> reference;
        ASSERT_NO_FATAL_FAILURE(generateSized(run.width, run.height, run.frames, 10, stream, reference));
        Sink video;
        std::vector<Received> got;
        ASSERT_NO_FATAL_FAILURE(decodeAll(stage, video, stream, reference.size(), got));
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            ASSERT_EQ(got[i].bytes.size(), reference[i].size());
            EXPECT_EQ(std::memcmp(got[i].bytes.data(), reference[i].data(), reference[i].size()), 0);
        }
        // A buffer per picture in flight at most, whatever the number of pictures.
        const PictureStage::FramePoolCounts counts = stage.framePoolCounts();
        RecordProperty("frame_buffers_made_" + std::to_string(run.width),
                       std::to_string(counts.made - madeBefore));
        EXPECT_GE(counts.made - madeBefore, 1u);
        EXPECT_LE(counts.made - madeBefore, 8u) << "pictures took new buffers instead of the pool's";
        EXPECT_GE(counts.idle, 1u);
        stage.stop();
        EXPECT_EQ(stage.framePoolCounts().idle, 0u) << "a stopped stage kept frame buffers";
        stage.closeDecoder();
        madeBefore = stage.framePoolCounts().made;
    }
}

// Every picture's record payload starts on a 64-byte boundary, where the plug-in packs it with
// whole-line stores, and holds the same pixels as libavcodec alone gives, at sizes whose rows
// are whole lines (1080p), whole 16-byte units, or neither (odd half widths, odd chroma rows).
TEST_P(RealDecodeTest, PicturesOfEverySizeStartOnALineAndMatchFFmpegAlone) {
    const testbed::MediaCodec codec = GetParam();
    if (!testbed::encoderAvailable(codec)) GTEST_SKIP() << "no encoder for " << testbed::mediaCodecName(codec);
    struct Size {
        int width, height;
    } sizes[] = {{1920, 1080}, {176, 144}, {130, 66}, {98, 74}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        testbed::EncodedStream stream;
        std::vector<std::vector<uint8_t>> reference;
        ASSERT_NO_FATAL_FAILURE(generateSized(size.width, size.height, 6, 3, stream, reference));
        PictureStage stage;
        Sink video;
        std::vector<Received> got;
        ASSERT_NO_FATAL_FAILURE(decodeAll(stage, video, stream, reference.size(), got));
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            EXPECT_TRUE(got[i].frameDataPointsAtPayload);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(got[i].frame.data) % 64, 0u);
            ASSERT_EQ(got[i].bytes.size(), reference[i].size());
            EXPECT_EQ(std::memcmp(got[i].bytes.data(), reference[i].data(), reference[i].size()), 0);
        }
        stage.stop();
        stage.closeDecoder();
    }
}

// True when thread `tid` of this process has stayed asleep (blocked on a lock, a join or a
// condition) through `polls` looks a millisecond apart.
bool staysAsleep(pid_t tid, int polls) {
    for (int i = 0; i < polls; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(file, line);
        const size_t name = line.rfind(')');  // the state follows the command name
        if (name == std::string::npos || name + 2 >= line.size()) return false;
        if (line[name + 2] != 'S' && line[name + 2] != 'D') return false;
    }
    return true;
}

// A frame callback calls closeDecoder while another thread is inside closeDecoder, stopping the
// plug-in and waiting for its threads, the callback's among them: both closes return.
TEST_P(RealDecodeTest, CloseFromAFrameCallbackWhileAnotherThreadCloses) {
    const testbed::MediaCodec codec = GetParam();
    if (!testbed::encoderAvailable(codec)) GTEST_SKIP() << "no encoder for " << testbed::mediaCodecName(codec);
    testbed::EncodedStream stream;
    std::vector<std::vector<uint8_t>> reference;
    ASSERT_NO_FATAL_FAILURE(generate(24, stream, reference));

    struct Closers {
        PictureStage stage;
        std::atomic<bool> first{true};
        std::thread other;  // the other closer, started from the first frame's callback
        std::atomic<pid_t> otherTid{0};
        std::atomic<bool> otherClosed{false};
        std::atomic<bool> callbackClosed{false};
        std::atomic<bool> otherSeenAsleep{false};

        static void cb(int, FrameData*, void* u) {
            auto* self = static_cast<Closers*>(u);
            if (!self->first.exchange(false)) return;
            self->other = std::thread([self] {
                self->otherTid = pid_t(::syscall(SYS_gettid));
                self->stage.closeDecoder();
                self->otherClosed = true;
            });
            // Once the other closer sleeps it is waiting for the plug-in's threads, this one
            // among them.
            self->otherSeenAsleep = testwait::waitFor(
                [&] { return self->otherClosed.load() || (self->otherTid.load() && staysAsleep(self->otherTid, 20)); },
                std::chrono::seconds(10));
            self->stage.closeDecoder();
            self->callbackClosed = true;
        }
    };
    // Left behind, not destroyed, when the closes hang: its threads are stuck inside it.
    auto* closers = new Closers;
    Sink video;
    closers->stage.registerDecodedFrameCallback(0, &Closers::cb, closers);
    ASSERT_NO_FATAL_FAILURE(start(closers->stage, video, stream));
    uint32_t sequence = 0;
    // Refused once the decoder is closed.
    for (const auto& f : stream.frames) closers->stage.getInputPin()->receive(framePackage(f, sequence++));
    const bool finished = testwait::waitFor(
        [&] { return closers->otherClosed.load() && closers->callbackClosed.load(); }, std::chrono::seconds(20));
    if (!finished) {
        closers->other.detach();
        FAIL() << "the two closes deadlocked (other closed: " << closers->otherClosed.load()
               << ", callback closed: " << closers->callbackClosed.load() << ")";
    }
    closers->other.join();
    EXPECT_TRUE(closers->otherSeenAsleep.load());
    // The stage is without a decoder, and takes a new one.
    EXPECT_NE(closers->stage.getInputPin()->receive(framePackage(stream.frames[0], sequence++)), 0);
    closers->stage.registerDecodedFrameCallback(0, nullptr, nullptr);
    Sink again;
    std::vector<Received> got;
    ASSERT_NO_FATAL_FAILURE(decodeAll(closers->stage, again, stream, reference.size(), got));
    EXPECT_EQ(got.back().bytes.size(), reference.back().size());
    closers->stage.stop();
    delete closers;
}

INSTANTIATE_TEST_SUITE_P(Video, RealDecodeTest,
                         ::testing::Values(testbed::MediaCodec::H264, testbed::MediaCodec::H265),
                         [](const ::testing::TestParamInfo<testbed::MediaCodec>& info) {
                             return std::string(testbed::mediaCodecName(info.param));
                         });

class RealAudioTest : public ::testing::TestWithParam<testbed::MediaCodec> {};

TEST_P(RealAudioTest, ToneLeavesTheAudioPinOnlyAtNormalSpeed) {
    ProcessTree::get();
    const testbed::MediaCodec codec = GetParam();
    testbed::VideoOptions vo;
    vo.frameCount = 2;
    testbed::EncodedStream video, audio;
    std::string error;
    if (!testbed::encoderAvailable(testbed::MediaCodec::H264)) GTEST_SKIP() << "no H.264 encoder";
    ASSERT_TRUE(testbed::generateVideo(testbed::MediaCodec::H264, vo, video, &error)) << error;
    testbed::ToneOptions to;
    to.durationMs = 400;
    ASSERT_TRUE(testbed::generateTone(codec, to, audio, &error)) << error;
    std::vector<int16_t> reference;
    ASSERT_TRUE(testbed::referenceDecodeAudio(audio, reference, &error)) << error;

    PictureStage stage;
    Sink videoSink, audioSink;
    videoSink.attachTo(stage.getOutputVideoPin());
    audioSink.attachTo(stage.getOutputAudioPin());
    const int audioId = testbed::mediaCodecId(codec);
    std::unique_ptr<MediaPackage> header(streamHeader(video, audioId));
    ASSERT_EQ(stage.setDecoder(1, audioId, header.get()), 0);
    ASSERT_TRUE(stage.run());

    // At double speed the decoded audio is dropped. Every decoded frame passes the frame
    // callback first, on the plug-in's one audio thread, in order: once the callback has seen
    // packet 9, packets 1 to 8 have been dropped; packet 9 itself may land either side of
    // normal().
    struct Count {
        std::atomic<int> audio{0};
        static void cb(int, FrameData* f, void* u) {
            if (f->info.format == 30) ++static_cast<Count*>(u)->audio;
        }
    } count;
    stage.registerDecodedFrameCallback(0, &Count::cb, &count);
    stage.fast();
    uint32_t seq = 0;
    for (size_t i = 0; i < 9; ++i)
        ASSERT_EQ(stage.getInputPin()->receive(framePackage(audio.frames[i], seq++)), 0);
    testwait::waitFor([&] { return count.audio.load() >= 9; }, std::chrono::seconds(10), std::chrono::milliseconds(2));
    ASSERT_EQ(count.audio.load(), 9);
    stage.normal();
    for (size_t i = 9; i < audio.frames.size(); ++i)
        ASSERT_EQ(stage.getInputPin()->receive(framePackage(audio.frames[i], seq++)), 0);
    const size_t atLeast = audio.frames.size() - 9;
    ASSERT_TRUE(audioSink.waitUntil([&](Sink& s) { return s.count() >= atLeast; }));
    ASSERT_TRUE(audioSink.waitUntil([&](Sink&) { return count.audio.load() == int(audio.frames.size()); }));
    std::vector<Received> got = audioSink.taken();
    ASSERT_GE(got.size(), atLeast);
    ASSERT_LE(got.size(), atLeast + 1);  // never any of the first eight
    std::vector<int16_t> samples;
    for (const auto& r : got) {
        EXPECT_EQ(r.frame.info.format, 30);
        EXPECT_EQ(r.frame.info.reserved1, 8000);  // sample rate
        EXPECT_EQ(r.frameType, MediaPackage::FrameAudio);
        const auto* s = reinterpret_cast<const int16_t*>(r.bytes.data());
        samples.insert(samples.end(), s, s + r.bytes.size() / 2);
    }
    const size_t skip = (audio.frames.size() - got.size()) * 160;
    ASSERT_EQ(samples.size(), reference.size() - skip);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), reference.begin() + skip));
    EXPECT_EQ(videoSink.offersNow(), 0);  // audio never goes to the video pin
}

INSTANTIATE_TEST_SUITE_P(G711, RealAudioTest,
                         ::testing::Values(testbed::MediaCodec::G711A, testbed::MediaCodec::G711U),
                         [](const ::testing::TestParamInfo<testbed::MediaCodec>& info) {
                             return std::string(testbed::mediaCodecName(info.param));
                         });

}  // namespace
