#pragma once

// Shared pieces of the player library's suites: the library started for one test, real H.264
// records made with the testbed's own record code, X11 windows of the test process's Xvfb and
// their pixels, and waits on conditions.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../Base/WaitFor.h"
#include "D3DTestSupport.h"
#include "ViewerKit/ViewerKit.h"
#include "ViewerKit/ViewerKitTesting.h"
#include "testbed/MediaCrypt.h"
#include "testbed/MediaGen.h"
#include "testbed/MediaRecord.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "XGrab.h"

namespace playertest {

// Polls every 2 ms; 30 s: a worker process starts and decodes on a loaded machine.
inline constexpr testwait::Waiter waitFor{std::chrono::seconds(30), std::chrono::milliseconds(2)};

// 4 s of 320x240 quadrants at 25 fps, a key frame a second, made once.
struct Media {
    testbed::EncodedStream video;
    std::string error;
    bool ok = false;
};
inline const Media& media() {
    static Media* m = [] {
        auto* media = new Media;
        testbed::VideoOptions v;
        v.frameCount = 100;
        v.gop = 25;
        v.pattern = testbed::VideoOptions::Pattern::Quadrants;
        media->ok = testbed::encoderAvailable(testbed::MediaCodec::H264) &&
                    testbed::generateVideo(testbed::MediaCodec::H264, v, media->video, &media->error);
        return media;
    }();
    return *m;
}

// The stream header record: parameter sets, codec info, size, frame rate.
inline std::string headerRecord(uint16_t audioCodec = 35) {
    const testbed::EncodedStream& s = media().video;
    testbed::MediaRecord r;
    r.frameType = testbed::record::kStreamHeader;
    r.codecId = 1;
    r.addCodecInfo(1, audioCodec);
    r.addResolution(uint16_t(s.width), uint16_t(s.height));
    r.addFrameRate(uint8_t(s.frameRate));
    r.payload.assign(s.extradata.begin(), s.extradata.end());
    return testbed::encodeRecord(r);
}

// Video record i of the endless stream (frames repeat every 100, time stamps keep rising).
inline std::string frameRecord(uint32_t i, const testbed::StreamKey* key = nullptr) {
    const auto& frames = media().video.frames;
    const testbed::EncodedFrame& f = frames[i % frames.size()];
    testbed::MediaRecord r;
    r.frameType = f.key ? testbed::record::kKeyFrame : testbed::record::kPFrame;
    r.codecId = 1;
    r.timeStamp = i * 40;
    r.sequence = i + 1;
    r.payload.assign(f.data.begin(), f.data.end());
    if (key) testbed::encryptRecord(r, *key, i + 1);
    return testbed::encodeRecord(r);
}

inline OpenStreamParam liveParam() {
    OpenStreamParam p{};
    p.isH26x = 1;
    p.videoCodec = 1;
    p.audioCodec = 35;
    p.streamMode = 0;
    p.bufferSize = 0x600000;
    return p;
}

// Feeds the endless stream to a channel on a thread of its own, a frame every periodMs, until
// stopped; counts the InputData results that were not 0.
class Feeder {
public:
    Feeder(int channel, int periodMs = 20, const testbed::StreamKey* key = nullptr)
        : channel_(channel), periodMs_(periodMs), key_(key) {}
    ~Feeder() { stop(); }
    void start() {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const std::string r = frameRecord(next_++, key_);
                const int rc = ZR_Player_InputData(channel_, r.data(), int(r.size()));
                last_ = rc;
                if (rc != 0) ++failures_;
                if (rc == ZR_PLAYER_E_NO_DECODER) ++noDecoder_;
                std::this_thread::sleep_for(std::chrono::milliseconds(periodMs_));
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int failures() const { return failures_.load(); }
    int noDecoder() const { return noDecoder_.load(); }
    uint32_t sent() const { return next_.load(); }

private:
    int channel_;
    int periodMs_;
    const testbed::StreamKey* key_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> next_{0};
    std::atomic<int> last_{0};
    std::atomic<int> failures_{0};
    std::atomic<int> noDecoder_{0};
    std::thread thread_;
};

// A stop caught between closing its channel's callbacks and clearing the channel. The channel's
// frame handler (handler, with this as its user value) holds its call until let go (at most
// 30 s); stop() makes the stop on a thread of its own and returns once the stop has closed the
// callbacks (ZR_PlayerTest_SetAfterStopClosesCallbacks). The stop then waits for the held call:
// until finish() lets it go, the channel still plays with its callbacks closed, and stopReturned()
// stays false.
class StopInItsGap {
public:
    ~StopInItsGap() { finish(); }
    static void handler(int, const DecodedFrameInfo*, void* user) {
        auto* self = static_cast<StopInItsGap*>(user);
        std::unique_lock<std::mutex> lk(self->lock_);
        self->holding_ = true;
        self->changed_.notify_all();
        self->changed_.wait_for(lk, std::chrono::seconds(30), [self] { return self->released_; });
    }
    // A frame reached the handler, which holds it.
    bool waitHolding() {
        std::unique_lock<std::mutex> lk(lock_);
        return changed_.wait_for(lk, std::chrono::seconds(30), [this] { return holding_; });
    }
    // False when the stop did not close the callbacks within the wait.
    bool stop(int channel) {
        closedChannel() = -1;
        ZR_PlayerTest_SetAfterStopClosesCallbacks(&noteClosed);
        stopper_ = std::thread([this, channel] {
            rc_ = ZR_Player_StopPlay(channel);
            returned_ = true;
        });
        return waitFor([&] { return closedChannel().load() == channel; });
    }
    bool stopReturned() const { return returned_.load(); }
    // Lets the held call go and waits for the stop: its result (1 without a stop).
    int finish() {
        {
            std::lock_guard<std::mutex> lk(lock_);
            released_ = true;
            changed_.notify_all();
        }
        if (stopper_.joinable()) {
            stopper_.join();
            ZR_PlayerTest_SetAfterStopClosesCallbacks(nullptr);
        }
        return rc_.load();
    }

private:
    static std::atomic<int>& closedChannel() {
        static std::atomic<int> channel{-1};
        return channel;
    }
    static void noteClosed(int channel) { closedChannel() = channel; }

    std::mutex lock_;
    std::condition_variable changed_;
    bool holding_ = false, released_ = false;
    std::thread stopper_;
    std::atomic<int> rc_{1};
    std::atomic<bool> returned_{false};
};

// An X11 window of the test process's Xvfb, with what the player's pictures should show.
class XWindow : public rendertest::XWindow {
public:
    using rendertest::XWindow::XWindow;
    // The four quadrants of the test picture, each at the middle of its quarter of the window.
    bool quadrantsShown() {
        return rendertest::quadrantsNear(grab(), width_ / 4, width_ * 3 / 4, height_ / 4, height_ * 3 / 4, 12);
    }
    bool black() {
        const rendertest::Pixels p = grab();
        return !p.data.empty() && rendertest::near(p.at(width_ / 4, height_ / 4), rendertest::Rgb{0, 0, 0}, 4);
    }
};

// The library started for one test, with the build's decoder tree and a silent sound output.
class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NORIX_AUDIO_SINK", "null", 1);
        if (!media().ok) GTEST_SKIP() << "no H.264 encoder: " << media().error;
        if (!rendertest::xServer()) GTEST_SKIP() << "Xvfb could not be started";
        XInitThreads();
        ASSERT_EQ(ZR_Player_Init(), 0);
        ASSERT_EQ(ZR_Player_SetDecoderLoadPath(decoderFolder().c_str()), 0);
    }
    // The folder the player loads decoder plug-ins from (setting it loads them ahead).
    virtual std::string decoderFolder() const { return NORIX_DECODER_TREE; }
    void TearDown() override {
        ZR_PlayerTest_SetTimeouts(0, 0, 0);
        EXPECT_EQ(ZR_Player_unInit(), 0);
    }
    // A channel that plays into window (0: no picture), its stream opened with the header; the
    // header is not input yet.
    static int startChannel(uint32_t window) {
        const int ch = ZR_Player_GetChannelId();
        EXPECT_GE(ch, 0);
        if (ch < 0) return ch;
        EXPECT_EQ(ZR_Player_StartPlay(ch, window, 0), 0);
        const std::string h = headerRecord();
        const OpenStreamParam p = liveParam();
        EXPECT_EQ(ZR_Player_OpenStream(ch, h.data(), int(h.size()), &p), 0);
        return ch;
    }
    // The same, with the header input as the stream's first record.
    static int openChannel(uint32_t window) {
        const int ch = startChannel(window);
        if (ch < 0) return ch;
        const std::string h = headerRecord();
        EXPECT_EQ(ZR_Player_InputData(ch, h.data(), int(h.size())), 0);
        return ch;
    }
    // A channel that plays the stream into window until the window shows the picture; feeder
    // goes on feeding it.
    static int startShowing(XWindow& window, std::unique_ptr<Feeder>& feeder) {
        const int ch = openChannel(window.id());
        if (ch < 0) return ch;
        feeder.reset(new Feeder(ch));
        feeder->start();
        EXPECT_TRUE(waitFor([&] { return window.quadrantsShown(); }));
        return ch;
    }
};

}  // namespace playertest
