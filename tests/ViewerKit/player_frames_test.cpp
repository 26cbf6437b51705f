// Channels whose pictures go to a decoded-frame handler: without a window the worker gets none of
// their video (and is not even started for it), and a played file's pictures reach the handler
// at play speed, paused and resumed like a window shows them.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "PlayerSupport.h"

using namespace playertest;

namespace {

using Clock = std::chrono::steady_clock;

// What the frame handler saw: arrival times (ms since the log was made) and time stamps.
struct FrameArrivals {
    const Clock::time_point made = Clock::now();
    std::mutex lock;
    std::vector<double> at;
    std::vector<uint32_t> stamps;
    std::atomic<int> count{0};

    // When the last frame came, in ms after these arrivals were made.
    double last() {
        std::lock_guard<std::mutex> lk(lock);
        return at.empty() ? 0 : at.back();
    }
};

void onFramesArrival(int, const DecodedFrameInfo* frame, void* user) {
    auto* a = static_cast<FrameArrivals*>(user);
    {
        std::lock_guard<std::mutex> lk(a->lock);
        a->at.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a->made).count());
        a->stamps.push_back(frame->timeStamp);
    }
    ++a->count;
}

std::atomic<int> g_framesPlayedOut{0};
void onPlayedOutMessage(int, int code) {
    if (code == ZR_PLAYER_MESSAGE_PLAYED_OUT) ++g_framesPlayedOut;
}

class PlayerFramesTest : public PlayerTest {
protected:
    // A channel playing into window in stream mode `mode` (0 live, 1 a played file), its frame
    // handler registered before the stream header comes (as the SDK does).
    static int framesChannel(uint32_t window, int32_t mode, FrameArrivals& arrivals) {
        const int ch = ZR_Player_GetChannelId();
        EXPECT_GE(ch, 0);
        if (ch < 0) return ch;
        EXPECT_EQ(ZR_Player_StartPlay(ch, window, 0), 0);
        EXPECT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &onFramesArrival, &arrivals), 0);
        const std::string h = headerRecord();
        OpenStreamParam p = liveParam();
        p.streamMode = mode;
        EXPECT_EQ(ZR_Player_OpenStream(ch, h.data(), int(h.size()), &p), 0);
        EXPECT_EQ(ZR_Player_InputData(ch, h.data(), int(h.size())), 0);
        return ch;
    }
    static void input(int ch, uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            const std::string r = frameRecord(i);
            ASSERT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), 0) << i;
        }
    }
    // A record of sound (G.711 A-law silence), which a worker plays.
    static std::string audioRecord() {
        testbed::MediaRecord audio;
        audio.frameType = testbed::record::kAudio;
        audio.codecId = 32;
        audio.timeStamp = 1200;
        audio.payload.assign(320, char(0xD5));
        return testbed::encodeRecord(audio);
    }
};

TEST_F(PlayerFramesTest, LiveFramesWithoutAWindowStartNoWorkerUntilThereIsSoundToPlay) {
    const int started = ZR_PlayerTest_WorkersStarted();
    FrameArrivals arrivals;
    const int ch = framesChannel(0, 0, arrivals);
    input(ch, 0, 30);
    ASSERT_TRUE(waitFor([&] { return arrivals.count.load() >= 20; })) << arrivals.count.load();
    // Nobody sees what a worker would decode: none was started for the pictures.
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), -1);
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started);
    // Sound is the worker's to play: the first audio record starts one, which is told of the
    // channel and answers its commands.
    const std::string a = audioRecord();
    EXPECT_EQ(ZR_Player_InputData(ch, a.data(), int(a.size())), 0);
    EXPECT_GT(ZR_PlayerTest_WorkerPid(), 0);
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started + 1);
    EXPECT_EQ(ZR_Player_SetVolume(ch, 40), 0);
    int volume = -1;
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    EXPECT_EQ(volume, 40);
    // The pictures still come from here alone.
    const int before = arrivals.count.load();
    input(ch, 30, 40);
    EXPECT_TRUE(waitFor([&] { return arrivals.count.load() >= before + 8; }));
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

// Calls made while a stop on another thread waits for the channel's running frame callback (the
// stop has closed the callbacks; the channel plays until the callback returns) answer as on a
// stopped channel and start no worker: with its frame handler closed the channel looks like a
// worker's, and what a call took would start a worker for a channel that ends.
TEST_F(PlayerFramesTest, CallsMadeWhileAStopWaitsForARunningCallbackStartNoWorker) {
    const std::string video = frameRecord(200), audio = audioRecord(), header = headerRecord();
    const OpenStreamParam param = liveParam();
    const struct Row {
        const char* title;
        std::function<int(int)> call;
    } rows[] = {
        {"a video record", [&](int ch) { return ZR_Player_InputData(ch, video.data(), int(video.size())); }},
        {"an audio record", [&](int ch) { return ZR_Player_InputData(ch, audio.data(), int(audio.size())); }},
        {"the stream header", [&](int ch) { return ZR_Player_InputData(ch, header.data(), int(header.size())); }},
        {"the stream opened again",
         [&](int ch) { return ZR_Player_OpenStream(ch, header.data(), int(header.size()), &param); }},
        {"a command", [](int ch) { return ZR_Player_SetVolume(ch, 40); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        {
            StopInItsGap gap;
            const int ch = ZR_Player_GetChannelId();
            ASSERT_GE(ch, 0);
            ASSERT_EQ(ZR_Player_StartPlay(ch, 0, 0), 0);
            ASSERT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &StopInItsGap::handler, &gap), 0);
            ASSERT_EQ(ZR_Player_OpenStream(ch, header.data(), int(header.size()), &param), 0);
            ASSERT_EQ(ZR_Player_InputData(ch, header.data(), int(header.size())), 0);
            const int workers = ZR_PlayerTest_WorkersStarted();
            Feeder feeder(ch, 20);
            feeder.start();
            ASSERT_TRUE(gap.waitHolding()) << "no frame";
            feeder.stop();
            ASSERT_TRUE(gap.stop(ch)) << "the stop did not close the callbacks";
            const int rc = row.call(ch);
            const bool stopWaited = !gap.stopReturned();  // the call was made inside the stop
            const int stopRc = gap.finish();
            EXPECT_TRUE(stopWaited) << "the stop did not wait for the callback";
            EXPECT_EQ(rc, ZR_PLAYER_E_NOT_PLAYING);
            EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), workers) << "a worker was started for a stopping channel";
            EXPECT_EQ(stopRc, 0);
            EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
        }
        // The next row starts without a worker, whatever this one left.
        ASSERT_EQ(ZR_Player_unInit(), 0);
        ASSERT_EQ(ZR_Player_Init(), 0);
        ASSERT_EQ(ZR_Player_SetDecoderLoadPath(decoderFolder().c_str()), 0);
    }
}

// A stop of a channel of frames only while another channel's call starts the worker, after the
// stop cleared its channel: the worker's replay found the channel stopped, so the worker never had
// it and is not sent its stop (which it would refuse, ZR_PLAYER_E_NO_CHANNEL); the stop answers 0.
std::atomic<int> g_otherChannel{-1};
std::atomic<int> g_otherRc{1};
void commandTheOtherChannel(int) { g_otherRc = ZR_Player_SetVolume(g_otherChannel.load(), 40); }

TEST_F(PlayerFramesTest, AStopIsNotSentToAWorkerStartedAfterItClearedItsChannel) {
    FrameArrivals stoppingFrames, otherFrames;
    const int stopping = framesChannel(0, 0, stoppingFrames);
    const int other = framesChannel(0, 0, otherFrames);
    ASSERT_GE(stopping, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ZR_PlayerTest_WorkerPid(), -1);
    const int workers = ZR_PlayerTest_WorkersStarted();
    g_otherChannel = other;
    struct Unhook {
        ~Unhook() { ZR_PlayerTest_SetBeforeStopTakesCommandLock(nullptr); }
    } unhook;
    ZR_PlayerTest_SetBeforeStopTakesCommandLock(&commandTheOtherChannel);
    const int stopRc = ZR_Player_StopPlay(stopping);
    ZR_PlayerTest_SetBeforeStopTakesCommandLock(nullptr);
    EXPECT_EQ(g_otherRc.load(), 0) << "the other channel's command";
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), workers + 1) << "the other channel's command started no worker";
    EXPECT_EQ(stopRc, 0);
    // The worker plays the other channel all the same.
    int volume = -1;
    EXPECT_EQ(ZR_Player_GetVolume(other, &volume), 0);
    EXPECT_EQ(volume, 40);
    EXPECT_EQ(ZR_Player_StopPlay(other), 0);
}

// Views are stopped and started together (a wall switching its cameras): the decoders of all the
// stopped channels are kept and serve the next streams, so that no codec context is set up and
// freed again for every stream. Kept decoders that no stream takes end after their time, also
// when no stream comes at all.
TEST_F(PlayerFramesTest, DecodersOfChannelsStoppedTogetherServeTheNextOnesAndEndWhenNoneCome) {
    constexpr int kViews = 4;
    ZR_PlayerTest_SetIdleDecoderTime(0);
    auto playAll = [&](const char* round) {
        SCOPED_TRACE(round);
        FrameArrivals arrivals[kViews];
        int channels[kViews];
        for (int i = 0; i < kViews; ++i) channels[i] = framesChannel(0, 0, arrivals[i]);
        // Each header took a kept decoder, if there was one.
        EXPECT_EQ(ZR_PlayerTest_IdleDecoders(), 0);
        for (int ch : channels) input(ch, 0, 30);
        for (FrameArrivals& a : arrivals) EXPECT_TRUE(waitFor([&] { return a.count.load() >= 20; })) << a.count.load();
        for (int ch : channels) {
            EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
            EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
        }
        EXPECT_EQ(ZR_PlayerTest_IdleDecoders(), kViews);
    };
    playAll("first views");
    playAll("next views, on the kept decoders");
    ZR_PlayerTest_SetIdleDecoderTime(300);
    EXPECT_TRUE(waitFor([] { return ZR_PlayerTest_IdleDecoders() == 0; }, 20000)) << ZR_PlayerTest_IdleDecoders();
    ZR_PlayerTest_SetIdleDecoderTime(0);
}

// A channel of decoded frames only has no worker to tell it that no plug-in serves its codec: its
// own decoder set-up does, through its next input, once for each try (the stream header's, then
// each key frame's). Live input hears it from the record that tried; a played file's records
// reach the decoder later, and a later input hears it.
// The player's decoder folder holds no plug-in from the start: a plug-in once loaded stays
// loaded in the process, and naming the real folder first would start loading it ahead.
class PlayerWithoutDecodersTest : public PlayerFramesTest {
protected:
    void SetUp() override {
        ASSERT_NE(::mkdtemp(folder_), nullptr);
        PlayerFramesTest::SetUp();
    }
    void TearDown() override {
        PlayerFramesTest::TearDown();
        ::rmdir(folder_);
    }
    std::string decoderFolder() const override { return folder_; }
    char folder_[32] = "/tmp/norix-no-decoders-XXXXXX";
};

TEST_F(PlayerWithoutDecodersTest, AMissingDecoderIsReportedOnceByTheNextInputWithoutAWorker) {
    const int started = ZR_PlayerTest_WorkersStarted();
    const int32_t live = 0, file = 1;  // stream modes
    for (int32_t mode : {live, file}) {
        SCOPED_TRACE(mode == live ? "live" : "a played file");
        FrameArrivals arrivals;
        const int ch = ZR_Player_GetChannelId();
        ASSERT_GE(ch, 0);
        EXPECT_EQ(ZR_Player_StartPlay(ch, 0, 0), 0);
        EXPECT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &onFramesArrival, &arrivals), 0);
        const std::string h = headerRecord();
        OpenStreamParam p = liveParam();
        p.streamMode = mode;
        EXPECT_EQ(ZR_Player_OpenStream(ch, h.data(), int(h.size()), &p), 0);
        std::vector<int> results{ZR_Player_InputData(ch, h.data(), int(h.size()))};
        for (uint32_t i = 0; i < 60; ++i) {  // key frames at 0, 25 and 50
            const std::string r = frameRecord(i);
            results.push_back(ZR_Player_InputData(ch, r.data(), int(r.size())));
        }
        if (mode == live) {
            std::vector<int> expected(61, 0);
            for (size_t at : {0, 1, 26, 51}) expected[at] = ZR_PLAYER_E_NO_DECODER;
            EXPECT_EQ(results, expected);
        } else {
            // The file's records play at their pace: more inputs until its tries were told.
            EXPECT_TRUE(waitFor([&] {
                const std::string r = frameRecord(60 + uint32_t(results.size() % 40));
                results.push_back(ZR_Player_InputData(ch, r.data(), int(r.size())));
                return std::count(results.begin(), results.end(), ZR_PLAYER_E_NO_DECODER) >= 1;
            }));
            for (int rc : results) EXPECT_TRUE(rc == 0 || rc == ZR_PLAYER_E_NO_DECODER) << rc;
            EXPECT_LE(std::count(results.begin(), results.end(), ZR_PLAYER_E_NO_DECODER), 5);
        }
        EXPECT_EQ(arrivals.count.load(), 0);
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
    }
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started);
}

// The pictures for the frame handler are packed into memory the channel keeps: made at the first
// picture, reused for every later one and in the channel's next plays.
TEST_F(PlayerFramesTest, TheChannelsPictureMemoryIsMadeOnceAndKeptAcrossPlays) {
    std::vector<std::vector<uint8_t>> reference;
    std::string error;
    ASSERT_TRUE(testbed::referenceDecodeVideo(media().video, reference, &error)) << error;
    int channel = -1, made = -1;
    for (int play = 0; play < 3; ++play) {
        SCOPED_TRACE(play);
        FrameArrivals arrivals;
        const int ch = framesChannel(0, 0, arrivals);
        if (channel < 0) channel = ch;
        ASSERT_EQ(ch, channel);  // the lowest free channel again
        input(ch, 0, 40);
        ASSERT_TRUE(waitFor([&] { return arrivals.count.load() >= 30; })) << arrivals.count.load();
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
        const int now = ZR_PlayerTest_FrameBuffersMade(ch);
        EXPECT_GE(now, 1);
        EXPECT_LE(now, 3);
        if (play == 0) made = now;
        else EXPECT_EQ(now, made) << "a later play made picture memory again";
    }
    EXPECT_EQ(ZR_PlayerTest_FrameBuffersMade(64), -1);
}

TEST_F(PlayerFramesTest, APlayedFilesFramesComeAtPlaySpeedWithAndWithoutAWindow) {
    XWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    for (const uint32_t target : {0u, window.id()}) {
        SCOPED_TRACE(target ? "into a window" : "without a window");
        FrameArrivals arrivals;
        const int ch = framesChannel(target, 1, arrivals);
        // 2 s of the record, handed over at once (as a credit of the media server brings it).
        input(ch, 0, 50);
        ASSERT_TRUE(waitFor([&] { return arrivals.count.load() >= 50; })) << arrivals.count.load();
        // The last is due 1960 ms after the first record was handed on, which was after the
        // arrivals were made: a lower bound that a slow start of the decoder cannot shorten (it
        // may only bring the first picture late). Unpaced, they came within a few hundred ms.
        EXPECT_GE(arrivals.last(), 1900.0);
        {
            std::lock_guard<std::mutex> lk(arrivals.lock);
            for (size_t i = 0; i < arrivals.stamps.size(); ++i) EXPECT_EQ(arrivals.stamps[i], uint32_t(i) * 40) << i;
        }
        if (!target) {
            EXPECT_EQ(ZR_PlayerTest_WorkerPid(), -1);
        }
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
    }
}

TEST_F(PlayerFramesTest, APausedFileHoldsItsFramesAndItsEndIsToldOnceItPlayedOut) {
    g_framesPlayedOut = 0;
    FrameArrivals arrivals;
    const int ch = framesChannel(0, 1, arrivals);
    ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onPlayedOutMessage), 0);
    input(ch, 0, 75);
    // The buffer counts what waits for its time.
    uint32_t size = 0, freeBytes = 0;
    ASSERT_EQ(ZR_Player_GetBufferSize(ch, &size, &freeBytes), 0);
    EXPECT_EQ(size, 0x600000u);
    EXPECT_LT(freeBytes, size);
    ASSERT_TRUE(waitFor([&] { return arrivals.count.load() >= 5; }));
    ASSERT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_PAUSE, 0, nullptr), 0);
    // What was on its way when the pause came still arrives: a picture for every record handed
    // to the decoder, up to the one the play time names (a record every 40 ms from 0). Then
    // nothing more does.
    int64_t played = -1;
    ASSERT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_PLAYTIME, 0, &played), 0);
    ASSERT_GE(played, 0);
    EXPECT_LT(played, 3000);
    const int held = int(played / 40) + 1;
    ASSERT_TRUE(waitFor([&] { return arrivals.count.load() >= held; })) << arrivals.count.load() << " of " << held;
    EXPECT_FALSE(waitFor([&] { return arrivals.count.load() > held; }, 600)) << "frames came while paused";
    EXPECT_LT(arrivals.count.load(), 75);
    EXPECT_EQ(g_framesPlayedOut.load(), 0);
    ASSERT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_RESUME, 0, nullptr), 0);
    ASSERT_TRUE(waitFor([&] { return arrivals.count.load() >= 75; })) << arrivals.count.load();
    ASSERT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_PLAYTIME, 0, &played), 0);
    EXPECT_EQ(played, 74 * 40);
    // Played out: told to the message handler, without a worker.
    EXPECT_TRUE(waitFor([&] { return g_framesPlayedOut.load() >= 1; }));
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), -1);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

// An H.264 access unit in Annex B form without its parameter sets (NAL units 7 and 8), as a
// camera sends frames whose parameter sets only its stream header carries.
std::string withoutParameterSets(const std::vector<uint8_t>& au) {
    std::vector<size_t> starts;  // where each NAL unit's start code begins
    for (size_t i = 0; i + 3 <= au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
    starts.push_back(au.size());
    std::string out;
    for (size_t n = 0; n + 1 < starts.size(); ++n) {
        size_t header = starts[n] + (au[starts[n] + 2] == 1 ? 3 : 4);
        if (header >= au.size()) continue;
        const int type = au[header] & 0x1F;
        if (type == 7 || type == 8) continue;
        out.append(reinterpret_cast<const char*>(au.data() + starts[n]), starts[n + 1] - starts[n]);
    }
    return out;
}

// A stream of its own for the decoder tests below: its header and video records.
struct TestStream {
    const char* name;
    testbed::EncodedStream video;
    std::vector<std::vector<uint8_t>> reference;  // libavcodec's pictures, packed I420

    std::string header() const {
        testbed::MediaRecord r;
        r.frameType = testbed::record::kStreamHeader;
        r.codecId = 1;
        r.addCodecInfo(1, 35);
        r.addResolution(uint16_t(video.width), uint16_t(video.height));
        r.addFrameRate(uint8_t(video.frameRate));
        r.payload.assign(video.extradata.begin(), video.extradata.end());
        return testbed::encodeRecord(r);
    }
    std::string frame(uint32_t i) const {
        const testbed::EncodedFrame& f = video.frames[i];
        testbed::MediaRecord r;
        r.frameType = f.key ? testbed::record::kKeyFrame : testbed::record::kPFrame;
        r.codecId = 1;
        r.timeStamp = i * 40;
        r.sequence = i + 1;
        r.payload = withoutParameterSets(f.data);
        return testbed::encodeRecord(r);
    }
};

// The pictures a frame handler got, packed I420, with their sizes.
struct Pictures {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::pair<int, int>> sizes;
    std::atomic<int> count{0};
};

void onPicture(int, const DecodedFrameInfo* frame, void* user) {
    auto* p = static_cast<Pictures*>(user);
    {
        std::lock_guard<std::mutex> lk(p->lock);
        p->data.emplace_back(frame->data, frame->data + frame->size);
        p->sizes.emplace_back(frame->width, frame->height);
    }
    ++p->count;
}

// Setting a decoder up takes longer than the rest of a live view's start: a stopped channel's
// decoder is kept and serves the next stream of its codecs, whatever its picture size, with the
// parameter sets of the new stream's header (its frames carry none). Every picture of each
// stream, played in turn on a new channel, is libavcodec's own.
TEST_F(PlayerFramesTest, AStoppedChannelsDecoderServesTheNextStreamOfItsCodecs) {
    auto make = [](const char* name, int width, int height, int frames) {
        TestStream s{name, {}, {}};
        testbed::VideoOptions v;
        v.width = width;
        v.height = height;
        v.frameCount = frames;
        v.gop = 25;
        std::string error;
        EXPECT_TRUE(testbed::generateVideo(testbed::MediaCodec::H264, v, s.video, &error)) << error;
        EXPECT_TRUE(testbed::referenceDecodeVideo(s.video, s.reference, &error)) << error;
        return s;
    };
    const TestStream streams[] = {make("320x240", 320, 240, 30), make("176x144", 176, 144, 30),
                                  make("320x240 again", 320, 240, 30)};
    EXPECT_EQ(ZR_PlayerTest_IdleDecoders(), 0);
    for (const TestStream& s : streams) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.reference.size(), s.video.frames.size());
        Pictures pictures;
        const int ch = ZR_Player_GetChannelId();
        ASSERT_GE(ch, 0);
        ASSERT_EQ(ZR_Player_StartPlay(ch, 0, 0), 0);
        ASSERT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &onPicture, &pictures), 0);
        const std::string h = s.header();
        const OpenStreamParam p = liveParam();
        ASSERT_EQ(ZR_Player_OpenStream(ch, h.data(), int(h.size()), &p), 0);
        ASSERT_EQ(ZR_Player_InputData(ch, h.data(), int(h.size())), 0);
        // After the first stream the kept decoder is taken: none waits any more.
        if (&s != &streams[0]) {
            EXPECT_EQ(ZR_PlayerTest_IdleDecoders(), 0);
        }
        for (uint32_t i = 0; i < s.video.frames.size(); ++i) {
            const std::string r = s.frame(i);
            ASSERT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), 0) << i;
        }
        ASSERT_TRUE(waitFor([&] { return pictures.count.load() >= int(s.reference.size()); }))
            << pictures.count.load();
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
        EXPECT_EQ(ZR_PlayerTest_IdleDecoders(), 1);
        std::lock_guard<std::mutex> lk(pictures.lock);
        ASSERT_EQ(pictures.data.size(), s.reference.size());
        for (size_t i = 0; i < s.reference.size(); ++i) {
            EXPECT_EQ(pictures.sizes[i], std::make_pair(s.video.width, s.video.height)) << i;
            EXPECT_TRUE(pictures.data[i] == s.reference[i]) << "picture " << i << " is not libavcodec's";
        }
    }
}

}  // namespace
