// The media exports with a picture: the testbed's real H.264 through the SDK, the player library
// and the worker into an X window of an Xvfb started for this process; decoded frames; a decoder
// fetched from the platform's web server when the decoder tree lacks it; playback control and
// the end of a playback; the player functions on a running handle.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <signal.h>

#include "../Base/DeadlockGuard.h"
#include "HookHarness.h"
#include "MediaHarness.h"
#include "SdkTestHooks.h"
#include "ViewerKit/ViewerKit.h"
#include "ViewerKit/ViewerKitTesting.h"
#include "testbed/Components.h"
#include "testbed/MediaCrypt.h"
#include "testbed/XServer.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace sdktest;
namespace fs = std::filesystem;

using testwait::endIfHung;

long long msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

testbed::XServer* xServer() {
    static testbed::XServer* server = [] {
        auto* s = new testbed::XServer;
        if (s->start(1280, 720)) ::setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->running() ? server : nullptr;
}

// A fixture whose SDK plays through the worker: the build's decoder tree (or another one), an
// X window to play into.
class SdkPlayer : public SdkMedia {
protected:
    // Whether every part of the test needs the X server. A test whose views without a window
    // need none says no: it runs without one, and only its views with a window are left out
    // (display_ is null then).
    virtual bool needsDisplay() const { return true; }

    void SetUp() override {
        if (!xServer() && needsDisplay()) GTEST_SKIP() << "Xvfb could not be started";
        ::setenv("NORIX_PLAYWORKER", workerProgram().c_str(), 1);
        ::setenv("NORIX_AUDIO_SINK", "null", 1);  // no sound card needed
        ::setenv("NORIX_DECODER_DIR", decoderDir().c_str(), 1);
        SdkMedia::SetUp();
        if (HasFatalFailure()) return;
        if (!xServer()) return;
        XInitThreads();
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(nullptr, display_);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, 0, 0);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }

    void TearDown() override {
        SdkMedia::TearDown();
        if (display_) {
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
            display_ = nullptr;
        }
        ::unsetenv("NORIX_DECODER_DIR");
    }

    virtual std::string decoderDir() { return NORIX_DECODER_TREE; }
    virtual std::string workerProgram() { return NORIX_TEST_PLAYWORKER; }

    // Pixels of the window that are not black.
    size_t litPixels() {
        XImage* image = XGetImage(display_, window_, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        if (!image) return 0;
        size_t lit = 0;
        for (int y = 0; y < kHeight; y += 4)
            for (int x = 0; x < kWidth; x += 4) lit += (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
        XDestroyImage(image);
        return lit;
    }
    bool pictureShown() {
        return waitUntil([&] { return litPixels() > size_t(kWidth / 4) * (kHeight / 4) / 2; }, 30000);
    }

    // Logs in and starts a live view into the window: its handle, once the picture shows
    // (0 after a failed assertion).
    uint32_t startShownLive(Recorder& rec) {
        const uint32_t h = startLive(login(), rec, NORIX_HWND(window_));
        EXPECT_NE(0u, h);
        EXPECT_TRUE(pictureShown());
        return h;
    }

    // Paints the window black, as it is before the player draws.
    void clearWindow() {
        XSetWindowBackground(display_, window_, 0);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }

    // How a playback stream paces its record: against its time stamps (whatever the credit, or
    // within it), or as fast as the credit allows.
    enum class Pacing { RealTimeIgnoringCredit, RealTime, AsFastAsCredit };

    // Every playback stream sends `content` as one record from 08:00:00 to `endTime`, once.
    void setPlaybackPlan(std::shared_ptr<const testbed::StreamContent> content, const std::string& endTime,
                         Pacing pacing) {
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::File;
        plan.loop = false;
        plan.pace = pacing == Pacing::AsFastAsCredit ? 0 : 1.0;
        plan.ignoreCredit = pacing == Pacing::RealTimeIgnoringCredit;
        plan.content = std::move(content);
        plan.fileStartTime = "20160615T080000Z";
        plan.fileEndTime = endTime;
        userManager->setPlan("startPlaybackStream", plan);
    }

    // Every playback stream sends 20 s of real H.264 in real time whatever the credit, so that
    // records keep coming while the worker is stopped.
    void playbackIgnoringCredit() {
        auto content = std::make_shared<testbed::StreamContent>();
        std::string error;
        ASSERT_TRUE(testbed::StreamContent::makeH264(*content, 500, 25, 320, 240, 25, &error)) << error;
        setPlaybackPlan(content, "20160615T080020Z", Pacing::RealTimeIgnoringCredit);
    }

    // Every playback stream sends a long record of `frames` large frames (noisy pictures), from
    // 08:00:00 to `endTime`, as fast as the credit allows; `video` is what it sends.
    void noisyPlaybackPlan(int frames, const char* endTime, testbed::EncodedStream& video) {
        testbed::VideoOptions v;
        v.frameCount = frames;
        v.noise = 40;
        std::string error;
        ASSERT_TRUE(testbed::generateVideo(testbed::MediaCodec::H264, v, video, &error)) << error;
        setPlaybackPlan(std::make_shared<testbed::StreamContent>(testbed::StreamContent::fromEncoded(video)), endTime,
                        Pacing::AsFastAsCredit);
    }

    // Plays `seconds` of real H.264 of camera 1 in real time (25 frames a second) into the
    // window and waits for its first frames; the handle is 0 on failure.
    uint32_t startRealTimePlayback(int seconds, Recorder& rec) {
        auto content = std::make_shared<testbed::StreamContent>();
        if (!testbed::StreamContent::makeH264(*content, 25 * seconds, 25)) {
            ADD_FAILURE() << "no content";
            return 0;
        }
        const std::string stop = "20160615T0800" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds) + "Z";
        setPlaybackPlan(content, stop, Pacing::RealTime);
        const std::string url = "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=" + stop;
        return startPlaybackOf(login(), url.c_str(), rec);
    }

    // Every live stream is encrypted with a key of the given id (from the moment `on` is set,
    // when given; else from its start); the key.
    std::shared_ptr<testbed::StreamKey> encryptedLivePlan(const char* keyId,
                                                          std::shared_ptr<std::atomic<bool>> on = nullptr) {
        auto key = std::make_shared<testbed::StreamKey>();
        key->key = "0123456789abcdef";
        key->keyId = keyId;
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::Live;
        plan.encryption = key;
        plan.encryptionOn = std::move(on);
        userManager->setPlan("startLiveStream", plan);
        return key;
    }

    uint32_t startPlaybackOf(uint32_t user, const char* url, Recorder& rec) {
        uint32_t h = 0;
        const int rc = NORIX_SDK_StartPlaybackEx(user, &h, url, NORIX_HWND(window_), &Recorder::onRaw,
                                                 &Recorder::onStatus, &Recorder::onFrame, &rec);
        EXPECT_EQ(0, rc) << lastError().second;
        if (rc != 0) return 0;
        rec.setHandle(h);
        EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 5; }, 30000));
        return h;
    }

    // Kills the player's worker under the running playback `h`: the application is told once
    // that the playback stopped (state 2 with -603), the play state reads 0, and no end of
    // playback follows. The playback has really stopped: its media links are closed, and
    // nothing reached the raw-data or frame callbacks after the stop was told.
    void killTheWorkerAndExpectTheStopTold(uint32_t h, Recorder& rec) {
        const int pid = ZR_PlayerTest_WorkerPid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(0, ::kill(pid, SIGKILL));
        ASSERT_TRUE(rec.waitState(2, 30000));
        const auto failed = rec.statesOf(2);
        ASSERT_EQ(1u, failed.size());
        int32_t code = 0;
        ASSERT_GE(failed[0].param.size(), sizeof code);
        std::memcpy(&code, failed[0].param.data(), sizeof code);
        EXPECT_EQ(-603, code);
        EXPECT_TRUE(media.waitFor([](const std::vector<testbed::LinkReport>& links) {
            for (const testbed::LinkReport& l : links)
                if (l.open) return false;
            return !links.empty();
        }, 15000)) << "the stream goes on after the stop was told";
        EXPECT_EQ(failed[0].rawBefore, rec.rawCount());
        EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.frames == failed[0].framesBefore; }, 0))
            << "frames after the stop was told";
        int64_t out = -1;
        EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 15, nullptr, &out));
        EXPECT_EQ(0, out);
        stop(h, rec);
        EXPECT_EQ(0u, rec.count(12));
        EXPECT_EQ(1u, rec.count(2));
    }

    // With the playback `h` running: the worker stops answering and the application seeks to
    // 1 s, which the media server answers at once. Reception goes on from the sought place (two
    // seconds of it) while the worker still does not answer: nothing on the media thread waits
    // for it. The seek itself returns once the worker answers again.
    void seekWhileTheWorkerIsStuck(uint32_t h, Recorder& rec) {
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 30; }, 30000));
        const int pid = ZR_PlayerTest_WorkerPid();
        ASSERT_GT(pid, 0);
        const size_t seeksBefore = seekCommands();
        ASSERT_EQ(0, ::kill(pid, SIGSTOP));
        std::atomic<int> sought{1};
        std::thread seeker([&] {
            NORIX_SDK_PlaybackSeekParam p{};
            p.seekType = 1;
            p.milliseconds = 1000;
            sought = NORIX_SDK_ControlPlaybackState(h, 5, &p, nullptr);
        });
        EXPECT_TRUE(waitUntil([&] { return seekCommands() > seeksBefore; }, 10000));
        const size_t asked = rec.rawCount();
        EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= asked + 50; }, 12000))
            << rec.rawCount() - asked << " records after the seek";
        ::kill(pid, SIGCONT);
        seeker.join();
        EXPECT_EQ(0, sought.load()) << lastError().second;
    }

    // Play-control commands (48) the media server received, on every link.
    size_t seekCommands() {
        size_t n = 0;
        for (const testbed::LinkReport& l : media.links()) n += l.commands(48).size();
        return n;
    }

    static constexpr int kWidth = 320, kHeight = 240;
    Display* display_ = nullptr;
    Window window_ = 0;
};

TEST_F(SdkPlayer, LiveViewShowsTheCameraInAWindow) {
    Recorder rec;
    const uint32_t h = startShownLive(rec);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(3, rec.stateNumbers().front());

    // A snapshot of the picture shown, as JPEG.
    const std::string snap = tempPath("snap.jpg");
    ASSERT_EQ(0, NORIX_SDK_SnapByPlayer(h, snap.c_str())) << lastError().second;
    const std::string jpeg = readFile(snap);
    ASSERT_GT(jpeg.size(), 100u);
    EXPECT_EQ(std::string("\xFF\xD8\xFF", 3), jpeg.substr(0, 3));

    stop(h, rec);
    EXPECT_EQ(-202, NORIX_SDK_SnapByPlayer(h, snap.c_str()));
    EXPECT_EQ(-202, lastError().first);
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkPlayer, DecodedFramesComeWithoutAWindow) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec, 0, true);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 10; }, 30000));
    stop(h, rec);
    EXPECT_EQ(320, rec.lastWidth);
    EXPECT_EQ(240, rec.lastHeight);
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkPlayer, MediaBeforeTheStreamHeaderReachTheApplicationButNotThePlayer) {
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::Live;
    plan.streamHeaderAfter = 10;
    userManager->setPlan("startLiveStream", plan);
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec, 0, true);
    // The player opens the stream with the late header and decodes from the next key frame.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 10; }, 30000));
    stop(h, rec);
    ASSERT_GT(rec.rawTypes.size(), 11u);
    for (size_t i = 0; i < 10; ++i) EXPECT_NE(3, rec.rawTypes[i]) << i;
    EXPECT_EQ(3, rec.rawTypes[10]);
    EXPECT_EQ(320, rec.lastWidth);
    for (int state : {2, 16, 19, 20})
        EXPECT_EQ(0u, rec.count(state)) << "state " << state;
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkPlayer, PlayerFunctionsOnARunningView) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec, NORIX_HWND(window_));
    ASSERT_TRUE(pictureShown());
    // Colour round trip.
    ASSERT_EQ(0, NORIX_SDK_SetPlayerColor(h, 60, 70, 80, 90)) << lastError().second;
    int b = 0, c = 0, s = 0, u = 0;
    ASSERT_EQ(0, NORIX_SDK_GetPlayerColor(h, &b, &c, &s, &u));
    EXPECT_EQ(60, b);
    EXPECT_EQ(70, c);
    EXPECT_EQ(80, s);
    EXPECT_EQ(90, u);
    // Text overlays get ids of their own.
    int first = -1, second = -1;
    ASSERT_EQ(0, NORIX_SDK_AddTextOsdInfo(h, NORIX_HWND(window_), &first, "北门 1", 0, 10, 10, 20, 0xFFFFFFFF));
    ASSERT_EQ(0, NORIX_SDK_AddTextOsdInfo(h, NORIX_HWND(window_), &second, "two", 0, 10, 40, 20, 0xFFFF0000));
    EXPECT_NE(first, second);
    EXPECT_EQ(0, NORIX_SDK_RemoveOSDInfo(h, first, 0));
    // Rectangles are not drawn by this player: its code comes back in the text.
    int rect = -1;
    EXPECT_EQ(-1, NORIX_SDK_AddRectangleOsdInfo(h, NORIX_HWND(window_), &rect, 0, 0, 10, 10, 1, 2, 3, 4));
    EXPECT_EQ("ZR_Player_DrawRectangle error -7", lastError().second);
    // Zoom (the part of the picture shown, 0.1 to 1): kept and answered; a rate out of range is
    // refused by the renderer, whose code comes back in the text.
    ASSERT_EQ(0, NORIX_SDK_SetZoomRate(h, NORIX_HWND(window_), 0.5f)) << lastError().second;
    float rate = 0;
    ASSERT_EQ(0, NORIX_SDK_GetZoomRate(h, NORIX_HWND(window_), &rate));
    EXPECT_FLOAT_EQ(0.5f, rate);
    EXPECT_EQ(-1, NORIX_SDK_SetZoomRate(h, NORIX_HWND(window_), 2.0f));
    EXPECT_EQ("ZR_Player_SetZoomRate error -16", lastError().second);
    ASSERT_EQ(0, NORIX_SDK_GetZoomRate(h, NORIX_HWND(window_), &rate));
    EXPECT_FLOAT_EQ(0.5f, rate);
    ASSERT_EQ(0, NORIX_SDK_SetDigitalPTZOrigin(h, NORIX_HWND(window_), 20, 30));
    int x = 0, y = 0;
    ASSERT_EQ(0, NORIX_SDK_GetDigitalPTZOrigin(h, NORIX_HWND(window_), &x, &y));
    EXPECT_EQ(20, x);
    EXPECT_EQ(30, y);
    EXPECT_EQ(0, NORIX_SDK_ResetDigitalPTZ(h, NORIX_HWND(window_)));
    // Volume and sound.
    EXPECT_EQ(0, NORIX_SDK_SetPlayerVolume(h, 40));
    int volume = 0;
    EXPECT_EQ(0, NORIX_SDK_GetPlayerVolume(h, &volume));
    EXPECT_EQ(40, volume);
    EXPECT_EQ(0, NORIX_SDK_EnablePlayerAudio(h, 1));
    EXPECT_EQ(0, NORIX_SDK_EnablePlayerRender(h, 1));
    const NORIX_RECT area{0, 0, 160, 120};
    EXPECT_EQ(0, NORIX_SDK_SetPlayRectangle(h, area, 0));
    // Decryption callback: registering twice and removing it are plain successes.
    auto cb = [](uint32_t, const void*, void*) -> int { return 0; };
    EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, cb, nullptr));
    EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, cb, nullptr));
    EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, nullptr, nullptr));
    stop(h, rec);
}

// ---- Encrypted streams -------------------------------------------------------------------------

// Views without a window run without the X server; those with one are left out without it.
class SdkPlayerAnyDisplay : public SdkPlayer {
protected:
    bool needsDisplay() const override { return false; }
    // Whether a view with a window can run; says so when it cannot.
    bool windowOr(const char* title) {
        if (display_) return true;
        std::printf("[ skipped  ] %s: no X server for its window\n", title);
        return false;
    }
};

struct DecryptLog {
    std::mutex lock;
    int notices = 0;
    uint32_t handle = 0;
    std::string keyId;
    void* user = nullptr;
    // The key requests told so far.
    int count() {
        std::lock_guard<std::mutex> lk(lock);
        return notices;
    }
};

int NORIX_CALLBACK onDecrypt(uint32_t handle, const void* info, void* user) {
    auto* log = static_cast<DecryptLog*>(user);
    std::lock_guard<std::mutex> lk(log->lock);
    ++log->notices;
    log->handle = handle;
    log->user = user;
    // The player's 280-byte record: key id at offset 16.
    log->keyId.assign(static_cast<const char*>(info) + 16, 16);
    return 0;
}

TEST_F(SdkPlayer, EncryptedStreamAsksForItsKeyAndPlaysWithTheRightOne) {
    const auto key = encryptedLivePlan("camera-key-00042");
    const uint32_t user = login();
    struct Case {
        const char* title;
        std::string given;
        bool plays;
    } cases[] = {{"wrong key", "fedcba9876543210", false}, {"right key", key->key, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Recorder rec;
        DecryptLog log;
        const uint32_t h = startLive(user, rec, NORIX_HWND(window_));
        ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecrypt, &log));
        ASSERT_TRUE(waitUntil([&] { return log.count() > 0; }, 30000));
        {
            std::lock_guard<std::mutex> lk(log.lock);
            EXPECT_EQ(h, log.handle);
            EXPECT_EQ(&log, log.user);
            EXPECT_EQ(key->keyId, log.keyId);
        }
        ASSERT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, c.given.data(), int(c.given.size())));
        if (c.plays) {
            EXPECT_TRUE(pictureShown());
            EXPECT_EQ(0u, rec.count(19));
        } else {
            ASSERT_TRUE(rec.waitState(19, 30000));
            EXPECT_EQ("视频解密失败", rec.statesOf(19)[0].text);
        }
        stop(h, rec);
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkPlayer, ADecryptionHandlerRegisteredTwiceIsAskedOnceWithTheLastUserValue) {
    const auto key = encryptedLivePlan("camera-key-00043");
    const uint32_t user = login();
    Recorder rec;
    DecryptLog first, second;
    const uint32_t h = startLive(user, rec, NORIX_HWND(window_));
    ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecrypt, &first));
    ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecrypt, &second));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lk(second.lock);
        return second.notices > 0;
    }, 30000));
    ASSERT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, key->key.data(), int(key->key.size())));
    EXPECT_TRUE(pictureShown());
    stop(h, rec);
    // One key, one question, to the value given last.
    EXPECT_EQ(0, first.notices);
    EXPECT_EQ(1, second.notices);
    EXPECT_EQ(&second, second.user);
    EXPECT_EQ(key->keyId, second.keyId);
    EXPECT_EQ(0u, rec.count(19));
    EXPECT_EQ(0, rec.late());
}

// Every path that decodes an encrypted stream asks for its key the same way and gets its
// pictures once the key is right: decoded frames without a window (decrypted in process), a
// window and decoded frames together (the worker and the process each decrypt their own), live
// and a played record. The application is asked once per stream however many paths decode it,
// and told of a wrong key once.
TEST_F(SdkPlayerAnyDisplay, EncryptedStreamReachesTheFrameCallbackWithOrWithoutAWindow) {
    enum class Kind { Live, Playback };
    enum class Key { AtOnce, OnTheNotice, Wrong };
    struct Case {
        const char* title;
        Kind kind;
        bool window;
        Key key;
    } cases[] = {
        {"live, no window, key at once", Kind::Live, false, Key::AtOnce},
        {"live, no window, key on the notice", Kind::Live, false, Key::OnTheNotice},
        {"live, no window, wrong key", Kind::Live, false, Key::Wrong},
        {"live, window, key at once", Kind::Live, true, Key::AtOnce},
        {"live, window, key on the notice", Kind::Live, true, Key::OnTheNotice},
        {"live, window, wrong key", Kind::Live, true, Key::Wrong},
        {"playback, no window, key at once", Kind::Playback, false, Key::AtOnce},
        {"playback, no window, key on the notice", Kind::Playback, false, Key::OnTheNotice},
        {"playback, no window, wrong key", Kind::Playback, false, Key::Wrong},
        {"playback, window, key at once", Kind::Playback, true, Key::AtOnce},
        {"playback, window, key on the notice", Kind::Playback, true, Key::OnTheNotice},
        {"playback, window, wrong key", Kind::Playback, true, Key::Wrong},
    };
    const auto key = encryptedLivePlan("camera-key-00044");
    {
        // One record of 20 s of real H.264 in real time, encrypted as the live streams are.
        auto content = std::make_shared<testbed::StreamContent>();
        ASSERT_TRUE(testbed::StreamContent::makeH264(*content, 500, 25));
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::File;
        plan.loop = false;
        plan.pace = 1.0;
        plan.content = content;
        plan.fileStartTime = "20160615T080000Z";
        plan.fileEndTime = "20160615T080020Z";
        plan.encryption = key;
        userManager->setPlan("startPlaybackStream", plan);
    }
    const std::string wrong = "fedcba9876543210";
    const uint32_t user = login();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        if (c.window && !windowOr(c.title)) continue;
        if (display_) clearWindow();
        Recorder rec;
        DecryptLog log;
        const NORIX_HWND window = c.window ? NORIX_HWND(window_) : 0;
        const int workersBefore = ZR_PlayerTest_WorkersStarted();
        const auto started = std::chrono::steady_clock::now();
        uint32_t h = 0;
        const int rc = c.kind == Kind::Live
                           ? NORIX_SDK_StartRealPlayEx(user, &h, kCamera, window, &Recorder::onRaw, &Recorder::onStatus,
                                                       &Recorder::onFrame, &rec)
                           : NORIX_SDK_StartPlaybackEx(user, &h, kRecordUrl, window, &Recorder::onRaw,
                                                       &Recorder::onStatus, &Recorder::onFrame, &rec);
        ASSERT_EQ(0, rc) << lastError().second;
        rec.setHandle(h);
        ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecrypt, &log));
        const auto notices = [&] { return log.count(); };
        if (c.key == Key::AtOnce) {
            ASSERT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, key->key.data(), int(key->key.size())));
        } else {
            ASSERT_TRUE(waitUntil([&] { return notices() > 0; }, 30000)) << "the key is never asked for";
            {
                std::lock_guard<std::mutex> lk(log.lock);
                EXPECT_EQ(h, log.handle);
                EXPECT_EQ(key->keyId, log.keyId);
            }
            const std::string& given = c.key == Key::Wrong ? wrong : key->key;
            ASSERT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, given.data(), int(given.size())));
        }
        const auto framesNow = [&] {
            int n = 0;
            rec.waitFor([&](Recorder& r) {
                n = r.frames;
                return true;
            }, 0);
            return n;
        };
        double firstFrameMs = -1, hundredFramesMs = -1;
        const auto msSinceStart = [&] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        };
        if (c.key == Key::Wrong) {
            ASSERT_TRUE(rec.waitState(19, 30000)) << "a wrong key is not told";
            EXPECT_EQ("视频解密失败", rec.statesOf(19)[0].text);
            // Two more seconds of the stream reach every path that decodes it: none shows it.
            const size_t raw = rec.rawCount();
            EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= raw + 50; }, 30000));
        } else {
            EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 1; }, 30000)) << "no decoded frame";
            firstFrameMs = msSinceStart();
            EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 100 && r.lastWidth == 320; }, 30000))
                << framesNow() << " frames";
            hundredFramesMs = msSinceStart();
            if (c.window) {
                EXPECT_TRUE(pictureShown()) << "the window shows no picture";
            }
        }
        stop(h, rec);
        const int workers = ZR_PlayerTest_WorkersStarted() - workersBefore;
        std::string states;
        for (int s : rec.stateNumbers()) states += " " + std::to_string(s);
        std::printf("[ measure  ] %s: %d frames, first at %.0f ms, 100th at %.0f ms; %d notice(s); states%s; "
                    "%d worker(s) started\n",
                    c.title, framesNow(), firstFrameMs, hundredFramesMs, notices(), states.c_str(), workers);
        // Asked once, whichever paths decode the stream (a key given at once may come before the
        // first encrypted record, and then nothing asks).
        if (c.key == Key::AtOnce)
            EXPECT_LE(notices(), 1);
        else
            EXPECT_EQ(1, notices());
        // Without a window the frames are decoded in process: neither the stream nor its key
        // starts a worker.
        if (!c.window) {
            EXPECT_EQ(0, workers) << "a view of decoded frames only started a worker";
        }
        if (c.key == Key::Wrong) {
            EXPECT_EQ(1u, rec.count(19));
            EXPECT_EQ(0, framesNow()) << "frames decoded with a wrong key";
        } else {
            EXPECT_EQ(0u, rec.count(19));
        }
        EXPECT_EQ(0, rec.late());
    }
}

// A stream that needed its key before the application registered its decryption callback asks
// for it at the registration, once, and plays with the key given then.
TEST_F(SdkPlayerAnyDisplay, AnEncryptedStreamAsksForItsKeyWhenTheCallbackComesLate) {
    const auto key = encryptedLivePlan("camera-key-00045");
    const uint32_t user = login();
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "window and frames" : "frames only");
        if (window && !windowOr("window and frames")) continue;
        Recorder rec;
        DecryptLog log;
        const uint32_t h = startLive(user, rec, window ? NORIX_HWND(window_) : 0, true);
        // Two seconds of encrypted records reach the player with nobody to ask.
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 50; }, 30000));
        ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecrypt, &log));
        const auto notices = [&] { return log.count(); };
        ASSERT_TRUE(waitUntil([&] { return notices() > 0; }, 30000)) << "the key is never asked for";
        {
            std::lock_guard<std::mutex> lk(log.lock);
            EXPECT_EQ(key->keyId, log.keyId);
        }
        ASSERT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, key->key.data(), int(key->key.size())));
        EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 25; }, 30000));
        stop(h, rec);
        EXPECT_EQ(1, notices());
        EXPECT_EQ(0u, rec.count(19));
        EXPECT_EQ(0, rec.late());
    }
}

// The decryption callback removed from inside itself: the removal returns 0, and later notices
// of the handle still come.
std::atomic<int> g_selfRemoval{1};
int NORIX_CALLBACK onDecryptRemovingItself(uint32_t handle, const void* info, void* user) {
    onDecrypt(handle, info, user);
    g_selfRemoval = NORIX_SDK_RegisterMediaDecryptNotifyHandler(handle, nullptr, nullptr);
    return 0;
}

// Removing the decryption callback returns, also while a key request is being delivered to it
// (the delivery held before it takes the handle's decryption lock until the removal waits) and
// from inside the callback; the notices after it (a wrong key's state 19) are delivered. A
// request delivered while the callback goes is not told to it, but to the next registration.
TEST_F(SdkPlayerAnyDisplay, RemovingTheDecryptionCallbackWhileARequestIsDeliveredReturns) {
    const auto key = encryptedLivePlan("camera-key-00046");
    const uint32_t user = login();
    for (const bool fromItself : {false, true}) {
        SCOPED_TRACE(fromItself ? "from the callback itself" : "from another thread during a delivery");
        Recorder rec;
        DecryptLog log;
        const uint32_t h = startLive(user, rec, 0, true);
        std::atomic<bool> delivering{false};
        std::atomic<pid_t> remover{0};
        std::atomic<bool> removed{false};
        std::atomic<int> removal{1};
        std::thread removing;
        {
            ScopedHook<Ostrel::NorixSdk::SdkTestHooks::DecryptDelivery> hook([&](uint32_t handle, uint64_t) {
                if (handle != h || fromItself) return;
                delivering = true;
                // Held until the removal waits (for this delivery to end, once it is mended).
                waitUntil([&] { return remover.load() != 0 && threadSleeps(remover.load()); }, 10000);
            });
            g_selfRemoval = 1;
            ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(
                             h, fromItself ? &onDecryptRemovingItself : &onDecrypt, &log));
            if (fromItself) {
                ASSERT_TRUE(waitUntil([&] { return g_selfRemoval.load() != 1; }, 30000)) << "the key is never asked for";
                EXPECT_EQ(0, g_selfRemoval.load());
            } else {
                ASSERT_TRUE(waitUntil([&] { return delivering.load(); }, 30000)) << "the key is never asked for";
                removing = std::thread([&] {
                    remover = threadId();
                    removal = NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, nullptr, nullptr);
                    removed = true;
                });
                const bool returned = waitUntil([&] { return removed.load(); }, 15000);
                if (!returned) {
                    removing.detach();
                    FAIL() << "the removal of the decryption callback did not return within 15 s";
                }
                removing.join();
                EXPECT_EQ(0, removal.load());
            }
        }
        if (!fromItself) {
            // The delivery held until the removal took the callback found nobody to tell: the
            // request is kept for the next registration, which tells it.
            EXPECT_EQ(0, log.count()) << "the request was told to a callback being removed";
            ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecrypt, &log));
            EXPECT_TRUE(waitUntil([&] { return log.count() == 1; }, 30000))
                << "the request the removal met is never told";
        }
        // The notice thread goes on: a wrong key is told.
        const std::string wrong = "fedcba9876543210";
        ASSERT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, wrong.data(), int(wrong.size())));
        EXPECT_TRUE(rec.waitState(19, 30000)) << "no notice is delivered after the removal";
        stop(h, rec);
        EXPECT_EQ(1, log.count());
        EXPECT_EQ(1u, rec.count(19));
        EXPECT_EQ(0, rec.late());
    }
}

// A removal and a registration of the decryption callback at once: the removal sets the
// handle's callback first, the registration second, and the registration's player call lands
// before the removal's (the hook holds the removal until the registration returned). The
// callback registered last is the one in force: a key request that comes after both is told
// to it.
TEST_F(SdkPlayerAnyDisplay, ARemovalAndARegistrationAtOnceLeaveTheLastRegisteredCallbackInForce) {
    auto encrypting = std::make_shared<std::atomic<bool>>(false);
    const auto key = encryptedLivePlan("camera-key-00049", encrypting);
    const uint32_t user = login();
    Recorder rec;
    DecryptLog log;
    // Clear frames for now: no key request yet.
    const uint32_t h = startLive(user, rec, 0, true);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 5; }, 30000));
    ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecrypt, &log));
    std::atomic<bool> removalHeld{false}, registered{false};
    {
        ScopedHook<Ostrel::NorixSdk::SdkTestHooks::DecryptRegistering> hook([&](uint32_t handle, uint64_t value) {
            if (handle != h || value != 0 || removalHeld.exchange(true)) return;
            waitUntil([&] { return registered.load(); }, 10000);
        });
        std::atomic<int> removal{1};
        std::thread removing([&] { removal = NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, nullptr, nullptr); });
        // A removal never held fails here; its thread is joined all the same.
        EXPECT_TRUE(waitUntil([&] { return removalHeld.load(); }, 10000));
        EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecrypt, &log));
        registered = true;
        removing.join();
        EXPECT_EQ(0, removal.load());
    }
    encrypting->store(true);
    EXPECT_TRUE(waitUntil([&] { return log.count() == 1; }, 30000))
        << "the key request is not told to the callback registered last";
    ASSERT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, key->key.data(), int(key->key.size())));
    int before = -1;
    EXPECT_TRUE(rec.waitFor(
        [&](Recorder& r) {
            if (before < 0) before = r.frames;
            return r.frames >= before + 10;
        },
        30000))
        << "no frame decoded with the right key";
    stop(h, rec);
    EXPECT_EQ(0u, rec.count(19));
    EXPECT_EQ(0, rec.late());
}

// The decryption callback removed from two callbacks of one handle at once: from the frame
// callback, and from the decryption callback itself while the frame callback's removal waits for
// it (a removal waits until no player callback of the channel runs but its own). The second
// removal would wait for the first, which waits for it: it returns without waiting, and both
// return 0.
struct TwoRemovals {
    std::string key;
    std::atomic<bool> armed{false}, inDecrypt{false};
    std::atomic<pid_t> frameRemover{0};
    std::atomic<int> decryptRemoval{1}, frameRemoval{1};
    std::atomic<long long> decryptRemovalMs{-1};
};
int NORIX_CALLBACK onDecryptRemovingBesideAFrameCallback(uint32_t handle, const void*, void* user) {
    auto* t = static_cast<TwoRemovals*>(user);
    if (!t->armed.load() || t->inDecrypt.exchange(true)) return 0;
    // The key lets the frames come on the player's thread while this callback runs.
    NORIX_SDK_SetMediaDecryptInfo(handle, t->key.data(), int(t->key.size()));
    waitUntil([&] { return t->frameRemover.load() != 0 && threadSleeps(t->frameRemover.load()); }, 30000);
    const auto t0 = std::chrono::steady_clock::now();
    t->decryptRemoval = NORIX_SDK_RegisterMediaDecryptNotifyHandler(handle, nullptr, nullptr);
    t->decryptRemovalMs = msSince(t0);
    return 0;
}

TEST_F(SdkPlayerAnyDisplay, TheDecryptionCallbackRemovedFromTwoCallbacksAtOnceLetsBothReturn) {
    auto encrypting = std::make_shared<std::atomic<bool>>(false);
    const auto key = encryptedLivePlan("camera-key-00050", encrypting);
    const uint32_t user = login();
    Recorder rec;
    TwoRemovals t;
    t.key = key->key;
    std::atomic<bool> frameRemovalReturned{false};
    rec.onDecodedFrame = [&](uint32_t h, int) {
        if (!t.inDecrypt.load() || t.frameRemover.load() != 0) return;
        t.frameRemover = threadId();
        t.frameRemoval = NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, nullptr, nullptr);
        frameRemovalReturned = true;
    };
    // Clear frames first; the key request comes once the stream is encrypted.
    const uint32_t h = startLive(user, rec, 0, true);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 5; }, 30000));
    ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecryptRemovingBesideAFrameCallback, &t));
    t.armed = true;
    encrypting->store(true);
    ASSERT_TRUE(waitUntil([&] { return t.inDecrypt.load(); }, 30000)) << "the key is never asked for";
    endIfHung(waitUntil([&] { return t.decryptRemoval.load() != 1 && frameRemovalReturned.load(); }, 30000),
              "two removals of the decryption callback from two callbacks of the handle");
    EXPECT_NE(0, t.frameRemover.load()) << "no frame came while the decryption callback ran";
    EXPECT_EQ(0, t.decryptRemoval.load());
    EXPECT_EQ(0, t.frameRemoval.load());
    EXPECT_LT(t.decryptRemovalMs.load(), 1000) << "the removal from the decryption callback waited";
    stop(h, rec);
    EXPECT_EQ(0, rec.late());
    EXPECT_EQ(0, NORIX_SDK_Logout(user));
}

// A key the cipher cannot use (it takes 16 bytes) is a wrong key, with and without a window:
// NORIX_SDK_SetMediaDecryptInfo returns 0, state 19 is told once for each such key, the stream
// asks for its key no more and shows nothing; the right key given after them plays.
TEST_F(SdkPlayerAnyDisplay, AKeyTheCipherCannotUseIsToldOnceAsState19) {
    const auto key = encryptedLivePlan("camera-key-00047");
    const uint32_t user = login();
    const int lengths[] = {0, 1, 15, 17, 1024, 1025, 4096};
    const std::string bytes(4096, 'k');
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "window and frames" : "frames only");
        if (window && !windowOr("window and frames")) continue;
        Recorder rec;
        DecryptLog log;
        const uint32_t h = startLive(user, rec, window ? NORIX_HWND(window_) : 0, true);
        ASSERT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &onDecrypt, &log));
        const auto notices = [&] { return log.count(); };
        ASSERT_TRUE(waitUntil([&] { return notices() > 0; }, 30000)) << "the key is never asked for";
        size_t told = 0;
        for (const int length : lengths) {
            SCOPED_TRACE(std::to_string(length) + " bytes");
            EXPECT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, length ? bytes.data() : nullptr, length))
                << lastError().second;
            ++told;
            ASSERT_TRUE(rec.waitFor([&](Recorder& r) {
                return size_t(std::count_if(r.states.begin(), r.states.end(),
                                            [](const StateEvent& e) { return e.state == 19; })) >= told;
            }, 30000))
                << "the unusable key is not told";
        }
        // More of the stream reaches every path that decodes it: nothing shows, nothing more is told.
        const size_t raw = rec.rawCount();
        EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= raw + 25; }, 30000));
        EXPECT_EQ(told, rec.count(19));
        EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.frames == 0; }, 0)) << "frames without a usable key";
        ASSERT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, key->key.data(), int(key->key.size())));
        EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 25; }, 30000)) << "the right key gives no frames";
        stop(h, rec);
        EXPECT_EQ(1, notices());
        EXPECT_EQ(told, rec.count(19));
        EXPECT_EQ(0, rec.late());
    }
}

// ---- A decoder fetched from the platform -----------------------------------------------------

class SdkPlayerMissingDecoder : public SdkPlayer {
protected:
    std::string decoderDir() override {
        if (emptyTree_.empty()) {
            char tmpl[] = "/tmp/norix-sdk-decoders-XXXXXX";
            emptyTree_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        }
        return emptyTree_;
    }
    std::string worldJson() const override {
        std::string w = mediaWorld();
        const std::string decoders = R"(  "decoders": [{"id": 7, "name": "FFmpeg", "type": "FFmpeg", "version": "1.0", "sha1": ")" +
                                     (refuse ? std::string(40, '0') : testbed::sha1Hex(zip())) +
                                     R"(", "codecs": [1]}],
)";
        w.insert(w.find("  \"users\""), decoders);
        return w;
    }
    static const std::string& zip() {
        static const std::string bytes = [] {
            std::string z, error;
            EXPECT_TRUE(testbed::zipFolder(std::string(NORIX_DECODER_TREE) + "/General/FFmpeg", z, &error)) << error;
            return z;
        }();
        return bytes;
    }
    void TearDown() override {
        SdkPlayer::TearDown();
        std::error_code ec;
        if (!emptyTree_.empty()) fs::remove_all(emptyTree_, ec);
    }
    bool refuse = false;
    std::string emptyTree_;
};

TEST_F(SdkPlayerMissingDecoder, IsFetchedFromTheWebServerAndThePictureComes) {
    web.setComponent(7, zip());
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec, NORIX_HWND(window_), true);
    ASSERT_TRUE(rec.waitState(21, 60000));
    // Started, then finished, each once; the codecs of the stream with both.
    std::vector<int> download;
    for (int s : rec.stateNumbers())
        if (s == 20 || s == 21 || s == 16) download.push_back(s);
    EXPECT_EQ((std::vector<int>{20, 21}), download);
    const auto started = rec.statesOf(20);
    ASSERT_FALSE(started.empty());
    EXPECT_EQ("解码器下载中!", started[0].text);
    NORIX_SDK_DecoderCodecPair codecs;
    std::memcpy(&codecs, started[0].param.data(), sizeof codecs);
    EXPECT_EQ(1, codecs.videoCodec);
    EXPECT_EQ("解码器下载结束!", rec.statesOf(21)[0].text);
    // The next key frame decodes with the fetched plug-in.
    EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 5; }, 30000));
    EXPECT_TRUE(fs::exists(decoderDir()));
    stop(h, rec);
}

// A view without a window whose pictures go to the frame callback decodes in the application,
// with no worker: the missing decoder is fetched the same way, once, and the pictures come.
TEST_F(SdkPlayerMissingDecoder, IsFetchedForAViewOfDecodedFramesOnly) {
    web.setComponent(7, zip());
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec, 0, true);
    ASSERT_TRUE(rec.waitState(21, 60000)) << rec.count(16) << " failed downloads";
    std::vector<int> download;
    for (int s : rec.stateNumbers())
        if (s == 20 || s == 21 || s == 16) download.push_back(s);
    EXPECT_EQ((std::vector<int>{20, 21}), download);
    EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 5; }, 30000));
    stop(h, rec);
    EXPECT_EQ(320, rec.lastWidth);
    EXPECT_EQ(0, rec.late());
}

class SdkPlayerRefusedDecoder : public SdkPlayerMissingDecoder {
protected:
    SdkPlayerRefusedDecoder() { refuse = true; }
};

TEST_F(SdkPlayerRefusedDecoder, GivesState16Once) {
    web.setComponent(7, zip());
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec, NORIX_HWND(window_), true);
    ASSERT_TRUE(rec.waitState(16, 60000));
    // Key frames keep trying quietly.
    const size_t raw = rec.rawCount();
    EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() > raw + 60; }));
    stop(h, rec);
    EXPECT_EQ(1u, rec.count(16));
    EXPECT_EQ(0u, rec.count(21));
}

TEST_F(SdkPlayerRefusedDecoder, ARetryWhoseDownloadNeverEndsHoldsBackNoRecords) {
    // The first download fails (its archive is not the one named); the later ones hang at the
    // web server. A retry does not wait for their end: the records go on reaching the player,
    // and every key frame asks again.
    web.setComponent(7, zip());
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec, NORIX_HWND(window_), true);
    ASSERT_TRUE(rec.waitState(16, 60000));
    testbed::WebServer::Faults hang;
    hang.delayMs = 600000;  // ended by the server's stop
    web.setFaults(hang);
    const int asked = userManager->decoderQueries();
    EXPECT_TRUE(waitUntil([&] { return userManager->decoderQueries() >= asked + 4; }, 30000))
        << userManager->decoderQueries() - asked << " more queries";
    stop(h, rec);
    EXPECT_EQ(1u, rec.count(16));
    EXPECT_EQ(1u, rec.count(20));
}

// ---- Playback ---------------------------------------------------------------------------------

TEST_F(SdkPlayer, PlaybackShowsTheRecordAndEndsOnceWhenPlayedOut) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPlayback(user, rec, NORIX_HWND(window_), true);
    ASSERT_NE(0u, h);
    // The first credit is 1 MiB.
    ASSERT_TRUE(media.waitFor([](const std::vector<testbed::LinkReport>& links) {
        return !links.empty() && !links.back().playSizes.empty();
    }));
    EXPECT_EQ(0x100000u, media.links().back().playSizes.front());
    ASSERT_TRUE(pictureShown());
    ASSERT_TRUE(rec.waitState(12, 60000));
    int64_t out = 0;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
    EXPECT_EQ(100, out);
    stop(h, rec);
    EXPECT_EQ(1u, rec.count(12));
    // Every frame of the record was decoded before the end was told.
    EXPECT_GE(rec.frames, 70);
}

// Two adjacent records of camera 2, played as one range.
class SdkPlayerRange : public SdkPlayer {
protected:
    void extendWorld(testbed::World& w) override {
        const std::pair<const char*, const char*> spans[] = {{"20160615T080000Z", "20160615T080002Z"},
                                                             {"20160615T080002Z", "20160615T080004Z"}};
        int frames = 50;
        for (const auto& span : spans) {
            testbed::World::Record r;
            r.camera = 2;
            r.start = span.first;
            r.stop = span.second;
            r.frames = frames;
            frames += 10;
            w.records.push_back(r);
        }
    }

    // Plays camera 2's range into the window; the handle (0 when the start failed).
    uint32_t startRange(uint32_t user, Recorder& rec) {
        uint32_t h = 0;
        const char* url = "VDR://local/dvsid=1001/Cameras=2/csid=0?starttime=20160615T080000Z&stoptime=20160615T080100Z";
        EXPECT_EQ(0, NORIX_SDK_StartPlayback(user, &h, url, NORIX_HWND(window_), &Recorder::onRaw, &Recorder::onStatus,
                                             &rec))
            << lastError().second;
        rec.setHandle(h);
        return h;
    }
};

TEST_F(SdkPlayerRange, AWorkerThatDoesNotAnswerHoldsUpNoReceptionNorASeeksAnswer) {
    // The seek lies inside the first record: its own channel answers it.
    ASSERT_NO_FATAL_FAILURE(playbackIgnoringCredit());
    ZR_PlayerTest_SetTimeouts(20000, 0, 0);
    ZR_PlayerTest_SetLivenessWindow(30000);  // the stopped worker is not ended meanwhile
    Recorder rec;
    const uint32_t h = startRange(login(), rec);
    ASSERT_NE(0u, h);
    seekWhileTheWorkerIsStuck(h, rec);
    ZR_PlayerTest_SetTimeouts(0, 0, 0);
    ZR_PlayerTest_SetLivenessWindow(0);
    EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
    rec.stopped();
}

TEST_F(SdkPlayerRange, ARangeOfRecordsPlaysThroughThePlayerAndEndsOnceWhenPlayedOut) {
    const uint32_t user = login();
    Recorder rec;
    uint32_t h = 0;
    const char* url = "VDR://local/dvsid=1001/Cameras=2/csid=0?starttime=20160615T080000Z&stoptime=20160615T080100Z";
    ASSERT_EQ(0, NORIX_SDK_StartPlaybackEx(user, &h, url, NORIX_HWND(window_), &Recorder::onRaw, &Recorder::onStatus,
                                           &Recorder::onFrame, &rec))
        << lastError().second;
    rec.setHandle(h);
    ASSERT_TRUE(pictureShown());
    ASSERT_TRUE(rec.waitState(12, 60000));
    // Each record got a first credit of its own when it became current (what the first left of
    // its credit never reaches the second).
    const auto streams = userManager->streams();
    ASSERT_EQ(2u, streams.size());
    for (const auto& s : streams) {
        bool found = false;
        for (const testbed::LinkReport& l : media.links()) {
            if (l.sessionId != s.sessionId) continue;
            found = true;
            ASSERT_FALSE(l.playSizes.empty()) << s.url;
            EXPECT_EQ(0x100000u, l.playSizes.front()) << s.url;
        }
        EXPECT_TRUE(found) << s.url;
    }
    int64_t out = 0;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
    EXPECT_EQ(100, out);
    stop(h, rec);
    EXPECT_EQ(1u, rec.count(12));
    EXPECT_EQ("播放结束", rec.statesOf(12)[0].text);
    // Both records were decoded before the end was told.
    EXPECT_GE(rec.frames, 50 + 60 - 5);
}

// One ten-second record of camera 2.
class SdkPlayerLongRecord : public SdkPlayer {
protected:
    void extendWorld(testbed::World& w) override {
        testbed::World::Record r;
        r.camera = 2;
        r.start = "20160615T080000Z";
        r.stop = "20160615T080010Z";
        r.frames = 250;
        w.records.push_back(r);
    }
};

TEST_F(SdkPlayerLongRecord, ARangeOfNoLengthAnswersItsPlayTimeInSeconds) {
    const uint32_t user = login();
    Recorder rec;
    uint32_t h = 0;
    // A range that begins and ends at 08:00:05: the record holding that second plays from there.
    const char* url = "VDR://local/dvsid=1001/Cameras=2/csid=0?starttime=20160615T080005Z&stoptime=20160615T080005Z";
    ASSERT_EQ(0, NORIX_SDK_StartPlaybackEx(user, &h, url, NORIX_HWND(window_), &Recorder::onRaw, &Recorder::onStatus,
                                           &Recorder::onFrame, &rec))
        << lastError().second;
    rec.setHandle(h);
    int64_t out = -1;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 6, nullptr, &out));
    EXPECT_EQ(0, out);
    // The player shows the record in real time: its play time grows by one each second.
    ASSERT_TRUE(waitUntil([&] {
        return NORIX_SDK_ControlPlaybackState(h, 13, nullptr, &out) == 0 && out >= 2;
    }, 30000)) << out;
    EXPECT_EQ(0u, rec.count(12)) << "asked before the end";
    EXPECT_LE(out, 10) << "seconds, not milliseconds";
    // No percent of no length.
    out = -1;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
    EXPECT_EQ(0, out);
    stop(h, rec);
}

TEST_F(SdkPlayer, PlaybackEndsAtTheSourcesEndWhenThePlayerIsAlreadyEmpty) {
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::File;
    plan.loop = false;
    plan.sendPlayEnd = false;  // the end notice comes when the test pushes it
    plan.fileStartTime = "20160615T080000Z";
    plan.fileEndTime = "20160615T081000Z";
    userManager->setPlan("startPlaybackStream", plan);
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPlayback(user, rec, NORIX_HWND(window_), true);
    // Every frame shown: the player has played out what it was given.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 45; }, 60000));
    EXPECT_EQ(0u, rec.count(12));
    const auto streams = userManager->streams();
    ASSERT_FALSE(streams.empty());
    ASSERT_TRUE(waitUntil([&] { return media.pushStatus(streams.back().sessionId, 0, 0, "") == 1; }));
    ASSERT_TRUE(rec.waitState(12));
    stop(h, rec);
    EXPECT_EQ(1u, rec.count(12));
}

TEST_F(SdkPlayer, PlaybackControlReachesTheMediaServerAndThePlayer) {
    // A record played in real time, long enough to control.
    Recorder rec;
    const uint32_t h = startRealTimePlayback(10, rec);
    ASSERT_NE(0u, h);
    int64_t out = 0;
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 6, nullptr, &out));
    EXPECT_EQ(10, out);
    // Pause: the media server is told to play at speed 0; state 2.
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 3, nullptr, nullptr)) << lastError().second;
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 15, nullptr, &out));
    EXPECT_EQ(2, out);
    // One frame at a time while paused.
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 7, nullptr, nullptr)) << lastError().second;
    // Resume faster: speed 2, state 5.
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 4, nullptr, nullptr));
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 10, nullptr, nullptr));
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 14, nullptr, &out));
    EXPECT_EQ(2, out);
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 12, nullptr, nullptr));
    // Seek to 6 s: acknowledged, and the play time follows.
    NORIX_SDK_PlaybackSeekParam seek{};
    seek.seekType = 1;
    seek.milliseconds = 6000;
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 5, &seek, nullptr)) << lastError().second;
    EXPECT_TRUE(waitUntil([&] {
        return NORIX_SDK_ControlPlaybackState(h, 13, nullptr, &out) == 0 && out >= 6;
    }, 20000));
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
    EXPECT_GE(out, 60);
    stop(h, rec);

    // What the media server was asked, in order: speeds 0 (pause), 1 (resume), 2, 1, then a seek
    // to the record's start (2016-06-15 08:00:00 UTC) plus 6 s, in seconds since 1970.
    const auto links = media.links();
    ASSERT_FALSE(links.empty());
    EXPECT_GE(links.back().commands(48).size(), 5u);
    EXPECT_EQ(std::vector<uint64_t>{1465977600ull + 6}, seeksByTime(links.back()));
}

TEST_F(SdkPlayer, LiveViewComesBackAfterTheWorkerIsKilled) {
    Recorder rec;
    const uint32_t h = startShownLive(rec);
    ASSERT_FALSE(HasFailure());
    const int started = ZR_PlayerTest_WorkersStarted();
    const int pid = ZR_PlayerTest_WorkerPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    // The next record finds the worker gone: another starts, the channel is replayed into it and
    // the picture returns at the next key frame.
    ASSERT_TRUE(waitUntil([&] { return ZR_PlayerTest_WorkersStarted() == started + 1; }, 30000));
    clearWindow();
    ASSERT_TRUE(pictureShown());
    EXPECT_NE(pid, ZR_PlayerTest_WorkerPid());
    EXPECT_EQ(started + 1, ZR_PlayerTest_WorkersStarted());
    // The stream itself never broke: connected once, no failure, no decoder trouble.
    const std::vector<int> states = rec.stateNumbers();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(3, states.front());
    for (int state : {2, 5, 16, 19, 20})
        EXPECT_EQ(0u, rec.count(state)) << "state " << state;
    int state = -1;
    EXPECT_EQ(0, NORIX_SDK_GetRealPlayStreamState(h, &state));
    EXPECT_EQ(3, state);
    // The handle's player functions reach the new worker.
    int a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(0, NORIX_SDK_GetPlayerColor(h, &a, &b, &c, &d)) << lastError().second;
    const std::string snap = tempPath("after-kill.jpg");
    EXPECT_EQ(0, NORIX_SDK_SnapByPlayer(h, snap.c_str())) << lastError().second;
    EXPECT_GT(readFile(snap).size(), 100u);
    stop(h, rec);
    EXPECT_EQ(0, rec.late());
}

// The SDK with testbed's HostileWorker as the player's worker, misbehaving as mode() says in its
// first start (its later starts run the real worker); delayMs(), when not 0, is its delay.
class SdkPlayerHostileWorker : public SdkPlayer {
protected:
    virtual const char* mode() = 0;
    virtual int delayMs() { return 0; }
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("norix-hostile-" + std::to_string(::getpid()) + "-" + mode());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("NORIX_HOSTILE_MODE", mode(), 1);
        ::setenv("NORIX_HOSTILE_DIR", dir_.c_str(), 1);
        if (delayMs()) ::setenv("NORIX_HOSTILE_DELAY_MS", std::to_string(delayMs()).c_str(), 1);
        SdkPlayer::SetUp();
    }
    void TearDown() override {
        SdkPlayer::TearDown();
        ::unsetenv("NORIX_HOSTILE_MODE");
        ::unsetenv("NORIX_HOSTILE_DIR");
        ::unsetenv("NORIX_HOSTILE_DELAY_MS");
        fs::remove_all(dir_);
    }
    std::string workerProgram() override { return NORIX_HOSTILE_WORKER; }
    fs::path dir_;
};

// A worker that forges an index of its link or rewrites the whole segment while media flows
// (one of the segment modes): the library ends it, the live view goes on in a new worker, and
// StopRealPlay returns at once.
class SdkPlayerHostile : public SdkPlayerHostileWorker, public ::testing::WithParamInterface<const char*> {
protected:
    const char* mode() override { return GetParam(); }
};

TEST_P(SdkPlayerHostile, LiveViewGoesOnInANewWorkerAndStopsInTime) {
    const int started = ZR_PlayerTest_WorkersStarted();
    Recorder rec;
    const uint32_t h = startLive(login(), rec, NORIX_HWND(window_));
    ASSERT_NE(0u, h);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir_ / "ready"); }, 30000));
    // The hostile worker is ended once the library sees what it did; the next record starts a healthy one,
    // the channel is replayed into it and the picture comes.
    ASSERT_TRUE(waitUntil([&] { return ZR_PlayerTest_WorkersStarted() == started + 2; }, 30000));
    clearWindow();
    EXPECT_TRUE(pictureShown());
    const auto t0 = std::chrono::steady_clock::now();
    stop(h, rec);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(started + 2, ZR_PlayerTest_WorkersStarted());
    EXPECT_EQ(0, rec.late());
}

INSTANTIATE_TEST_SUITE_P(SegmentModes, SdkPlayerHostile,
                         ::testing::Values("tail-past-head", "head-past-ring", "frees-past-ring", "rewrite-all"));

// A worker that answers a stop only after 4 s (as one that waits for its graph's other holders
// does), and everything else at once (testbed's HostileWorker, slow-stop): stopping one playback
// takes the player's stop deadline and stops nothing else; the other playback goes on, is never
// told that it stopped, and its own stop comes later.
class SdkPlayerSlowStop : public SdkPlayerHostileWorker {
protected:
    const char* mode() override { return "slow-stop"; }
    int delayMs() override { return 4000; }
};

TEST_F(SdkPlayerSlowStop, ASlowStopOfOnePlaybackStopsNoOther) {
    Recorder first, second;
    const uint32_t a = startRealTimePlayback(20, first);
    ASSERT_NE(0u, a);
    const uint32_t b = startRealTimePlayback(20, second);
    ASSERT_NE(0u, b);
    const int worker = ZR_PlayerTest_WorkerPid();
    ASSERT_GT(worker, 0);
    const auto t0 = std::chrono::steady_clock::now();
    stop(a, first);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Well past the stop's late answer, the other playback still plays.
    int framesThen = 0;
    second.waitFor([&](Recorder& r) {
        framesThen = r.frames;
        return true;
    }, 0);
    EXPECT_TRUE(second.waitFor([&](Recorder& r) { return r.frames >= framesThen + 100; }, 30000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(0u, second.count(2)) << "the other playback was told it stopped";
    EXPECT_EQ(worker, ZR_PlayerTest_WorkerPid());
    int64_t state = -1;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(b, 15, nullptr, &state));
    EXPECT_NE(0, state);
    stop(b, second);
    EXPECT_EQ(0u, second.count(2));
    EXPECT_EQ(0, first.late());
    EXPECT_EQ(0, second.late());
}

// The player's worker killed in the middle of a playback: the records it held are gone with it,
// so the application is told the playback stopped (state 2, -603, play state 0) and no end of
// playback comes afterwards; never silence.
TEST_F(SdkPlayer, PlaybackToldItStoppedWhenTheWorkerIsKilled) {
    Recorder rec;
    const uint32_t h = startRealTimePlayback(20, rec);
    ASSERT_NE(0u, h);
    killTheWorkerAndExpectTheStopTold(h, rec);
}

// The same for a range of records played as one.
class SdkPlayerLongRange : public SdkPlayer {
protected:
    void extendWorld(testbed::World& w) override {
        const std::pair<const char*, const char*> spans[] = {{"20160615T080000Z", "20160615T080010Z"},
                                                             {"20160615T080010Z", "20160615T080020Z"}};
        for (const auto& span : spans) {
            testbed::World::Record r;
            r.camera = 2;
            r.start = span.first;
            r.stop = span.second;
            r.frames = 250;
            w.records.push_back(r);
        }
    }
};

TEST_F(SdkPlayerLongRange, RangePlaybackToldItStoppedWhenTheWorkerIsKilled) {
    Recorder rec;
    const uint32_t h = startPlaybackOf(
        login(), "VDR://local/dvsid=1001/Cameras=2/csid=0?starttime=20160615T080000Z&stoptime=20160615T080100Z", rec);
    ASSERT_NE(0u, h);
    killTheWorkerAndExpectTheStopTold(h, rec);
}

TEST_F(SdkPlayer, AWorkerThatDoesNotAnswerHoldsUpNoReceptionNorASeeksAnswer) {
    ASSERT_NO_FATAL_FAILURE(playbackIgnoringCredit());
    ZR_PlayerTest_SetTimeouts(20000, 0, 0);
    ZR_PlayerTest_SetLivenessWindow(30000);  // the stopped worker is not ended meanwhile
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPlayback(user, rec, NORIX_HWND(window_));
    ASSERT_NE(0u, h);
    seekWhileTheWorkerIsStuck(h, rec);
    ZR_PlayerTest_SetTimeouts(0, 0, 0);
    ZR_PlayerTest_SetLivenessWindow(0);
    stop(h, rec);
}

// The speeds of the play requests (play control 1) a link received, in order.
std::vector<float> playSpeeds(const testbed::LinkReport& link) {
    std::vector<float> out;
    for (const testbed::ReceivedRecord& r : link.commands(48)) {
        Ostrel::Kel::Protocol::StreamPlayCtrlRequst q;
        if (Ostrel::Kel::Protocol::parseMessage(&q, r.payload) && q.cmd() == Ostrel::Kel::Protocol::StreamPlayCmd_Play)
            out.push_back(q.fparam());
    }
    return out;
}

// Holds the first single-frame step that is about to hold the source (its channel and the
// player's room taken) until released; meanwhile the test closes and frees that channel.
struct HeldStep {
    static HeldStep*& self() {
        static HeldStep* p = nullptr;
        return p;
    }
    static void onRoom(uint32_t, uint64_t hold) {
        HeldStep* s = self();
        if (!s || hold == 0 || !s->armed.exchange(false)) return;
        std::unique_lock<std::mutex> lk(s->lock);
        s->held = true;
        s->cond.notify_all();
        s->cond.wait_for(lk, std::chrono::seconds(60), [s] { return s->released; });
    }
    static void onChannels(uint32_t, uint64_t) {
        if (HeldStep* s = self()) ++s->searches;
    }
    HeldStep() {
        self() = this;
        auto* hooks = Ostrel::NorixSdk::SdkTestHooks::instance();
        hooks->setForTests(Ostrel::NorixSdk::SdkTestHooks::SingleFrameRoom, &HeldStep::onRoom);
        hooks->setForTests(Ostrel::NorixSdk::SdkTestHooks::MultiRecordChannels, &HeldStep::onChannels);
    }
    ~HeldStep() {
        release();
        auto* hooks = Ostrel::NorixSdk::SdkTestHooks::instance();
        hooks->setForTests(Ostrel::NorixSdk::SdkTestHooks::SingleFrameRoom, nullptr);
        hooks->setForTests(Ostrel::NorixSdk::SdkTestHooks::MultiRecordChannels, nullptr);
        self() = nullptr;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lk(lock);
        return cond.wait_for(lk, std::chrono::seconds(30), [this] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(lock);
        released = true;
        cond.notify_all();
    }

    std::atomic<bool> armed{true};
    std::atomic<int> searches{0};
    std::mutex lock;
    std::condition_variable cond;
    bool held = false;
    bool released = false;
};

TEST_F(SdkPlayerRange, ASingleFrameStepKeepsItsChannelThroughASeekAndANewSearch) {
    // Large frames as fast as the credit allows, so that single frames fill the player.
    testbed::EncodedStream video;
    ASSERT_NO_FATAL_FAILURE(noisyPlaybackPlan(400, "20160615T080016Z", video));
    Recorder rec;
    const uint32_t h = startRange(login(), rec);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 5; }, 30000));
    HeldStep step;
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 7, nullptr, nullptr)) << lastError().second;
    // The step took the first record's channel and waits to tell it to hold.
    ASSERT_TRUE(step.waitHeld());
    // Into the second record (the first one's channel is left), then past the records: a new
    // search, which frees what the searches before held.
    auto seekTo = [&](int64_t ms) {
        NORIX_SDK_PlaybackSeekParam seek{};
        seek.seekType = 1;
        seek.milliseconds = ms;
        return NORIX_SDK_ControlPlaybackState(h, 5, &seek, nullptr);
    };
    ASSERT_EQ(0, seekTo(3000)) << lastError().second;
    ASSERT_EQ(0, seekTo(30000)) << lastError().second;
    ASSERT_TRUE(waitUntil([&] { return step.searches.load() >= 1; }, 30000));
    ASSERT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& s) {
        return !s.empty() && s[0].stopped;
    }, 15000));
    // The step goes on with the channel it took, stopped now (under ASan a freed one shows).
    step.release();
    stop(h, rec);
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkPlayer, SingleFramesHoldTheSourceWhileThePlayerIsFullAndFreeItWhenItEmpties) {
    testbed::EncodedStream video;
    ASSERT_NO_FATAL_FAILURE(noisyPlaybackPlan(400, "20160615T080016Z", video));
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPlayback(user, rec, NORIX_HWND(window_));
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 5; }, 30000));
    auto speeds = [&] {
        const auto links = media.links();
        return links.empty() ? std::vector<float>() : playSpeeds(links.back());
    };
    // Playing normally, nothing holds the source.
    EXPECT_TRUE(speeds().empty());

    // One frame at a time: the player keeps what comes; once its free room is two thirds of its
    // buffer or less the media server is told to stop (speed 0).
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 7, nullptr, nullptr)) << lastError().second;
    ASSERT_TRUE(waitUntil([&] { return !speeds().empty(); }, 30000));
    EXPECT_EQ(0.0f, speeds().front());
    const int channel = 0;  // the only player channel of this process
    uint32_t size = 0, room = 0;
    ASSERT_EQ(0, ZR_Player_GetBufferSize(channel, &size, &room));
    EXPECT_LE(uint64_t(room), 2ull * size / 3);

    // A seek empties the player: the source is let go again (speed 1), still one frame at a time.
    NORIX_SDK_PlaybackSeekParam seek{};
    seek.seekType = 1;
    seek.milliseconds = 1000;
    ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 5, &seek, nullptr)) << lastError().second;
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<float> s = speeds();
        return std::find(s.begin(), s.end(), 1.0f) != s.end();
    }, 30000)) << ::testing::PrintToString(speeds());
    const std::vector<float> s = speeds();
    const auto resumed = std::find(s.begin(), s.end(), 1.0f);
    EXPECT_TRUE(std::all_of(s.begin(), resumed, [](float f) { return f == 0.0f; }));
    stop(h, rec);
}

TEST_F(SdkPlayer, PlaybackCreditGrowsWithThePlayersRoomAndStopsWithoutIt) {
    testbed::EncodedStream video;
    ASSERT_NO_FATAL_FAILURE(noisyPlaybackPlan(500, "20160615T080020Z", video));
    size_t total = 0, largest = 0;
    for (const auto& f : video.frames) {
        total += f.data.size();
        largest = std::max(largest, f.data.size());
    }
    ASSERT_GT(total, size_t(11) << 20) << "the record must outlast what the player can hold";
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPlayback(user, rec, NORIX_HWND(window_));
    ASSERT_NE(0u, h);
    const int channel = 0;  // the only player channel of this process, handed out lowest first
    auto granted = [&] {
        uint64_t sum = 0;
        const auto links = media.links();
        if (!links.empty())
            for (uint32_t n : links.back().playSizes) sum += n;
        return sum;
    };
    auto sent = [&] {
        const auto links = media.links();
        return links.empty() ? uint64_t(0) : links.back().mediaBytesSent;
    };
    // Playing, the credit grows past the first MiB as the player makes room.
    ASSERT_TRUE(waitUntil([&] { return granted() >= 3u * 0x100000; }, 30000)) << granted();

    // The player holds everything from now on: its buffer fills, and once it reports less than
    // 4 MiB free the credit stops; the media server runs out of it and sends no more.
    ASSERT_EQ(0, ZR_Player_PlayControl(channel, ZR_PLAYER_CTRL_PAUSE, 0, nullptr));
    uint32_t size = 0, room = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            return ZR_Player_GetBufferSize(channel, &size, &room) == 0 && room < 0x400000 &&
                   sent() + largest + 1024 >= granted();
        },
        30000))
        << "free " << room << " granted " << granted() << " sent " << sent();
    EXPECT_EQ(0x600000u, size);
    // A credit check that read the room just before it fell below 4 MiB may still be on its way:
    // the credit counts as stopped once a whole tick (and a margin) went by without a grant.
    uint64_t stopped = granted();
    auto lastGrant = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
            const uint64_t now = granted();
            if (now != stopped) {
                stopped = now;
                lastGrant = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - lastGrant >= std::chrono::milliseconds(1300);
        },
        30000))
        << "the credit kept growing while the player had no room: " << granted();
    // Two more ticks of the SDK's once-a-second credit check: no grant without room.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(stopped, granted());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // (The server sends a whole record while any credit is left: at most one record over.)
    EXPECT_LE(sent(), stopped + 2 * largest);

    // Going on, the player plays its buffer out and the credit grows again.
    ASSERT_EQ(0, ZR_Player_PlayControl(channel, ZR_PLAYER_CTRL_RESUME, 0, nullptr));
    EXPECT_TRUE(waitUntil([&] { return granted() > stopped; }, 60000));
    stop(h, rec);
}

TEST_F(SdkPlayer, ARecordOfNoLengthAnswersNoPlayTimeAndNoPercent) {
    // Ten seconds of real H.264 in real time, of a record that begins and ends at 08:00:05 (the
    // media server names no other times). (A range of no length answers the player's seconds:
    // SdkPlayerLongRecord.ARangeOfNoLengthAnswersItsPlayTimeInSeconds.)
    testbed::StreamContent content;
    ASSERT_TRUE(testbed::StreamContent::makeH264(content, 250, 25));
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::File;
    plan.loop = false;
    plan.pace = 1.0;
    plan.content = std::make_shared<testbed::StreamContent>(content);
    userManager->setPlan("startPlaybackStream", plan);
    Recorder rec;
    const uint32_t h = startPlaybackOf(
        login(), "VDR://local/dvsid=1001/camera=1?starttime=20160615T080005Z&stoptime=20160615T080005Z", rec);
    ASSERT_NE(0u, h);
    int64_t out = -1;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 6, nullptr, &out));
    EXPECT_EQ(0, out);
    // Two seconds shown (the player's play time is 2 s and more), and the record's length is 0:
    // play time and percent are 0.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 60; }, 30000));
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 13, nullptr, &out));
    EXPECT_EQ(0, out);
    out = -1;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
    EXPECT_EQ(0, out);
    EXPECT_EQ(0u, rec.count(12)) << "asked before the end";
    stop(h, rec);
}

// Sets the SDK's seek wait for the scope; the library's own after it.
struct SeekWaitFor {
    explicit SeekWaitFor(unsigned ms) { Ostrel::NorixSdk::SdkTestHooks::instance()->setRecordWaitMsForTests(ms); }
    ~SeekWaitFor() { Ostrel::NorixSdk::SdkTestHooks::instance()->setRecordWaitMsForTests(0); }
};

int seekTo(uint32_t h, int64_t milliseconds) {
    NORIX_SDK_PlaybackSeekParam p{};
    p.seekType = 1;
    p.milliseconds = milliseconds;
    return NORIX_SDK_ControlPlaybackState(h, 5, &p, nullptr);
}

TEST_F(SdkPlayer, ASeekFromTheDecodedFrameCallbackReturnsAtOnceAndAStopOrLogoutEndsIt) {
    // A playback of decoded frames (no window) whose media server answers no seek. A seek from
    // the decoded-frame callback (the player's thread, no handler of the stream library) waits
    // for nothing; 500 ms into it (its wait is 3 s) the handle is stopped, or its user logs out,
    // and that returns at once.
    struct Row {
        const char* name;
        bool logout;
    };
    const Row rows[] = {{"stopped", false}, {"logged out", true}};
    auto content = std::make_shared<testbed::StreamContent>();
    ASSERT_TRUE(testbed::StreamContent::makeH264(*content, 25 * 20, 25));
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::File;
    plan.loop = false;
    plan.pace = 1.0;
    plan.content = content;
    plan.fileStartTime = "20160615T080000Z";
    plan.fileEndTime = "20160615T080020Z";
    plan.seeksAnswered = 0;
    userManager->setPlan("startPlaybackStream", plan);
    SeekWaitFor wait(3000);
    const char* const url = "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T080020Z";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t user = login();
        Recorder rec;
        std::atomic<bool> claimed{false}, began{false}, returned{false};
        std::atomic<int> rc{1};
        std::atomic<long long> seekMs{-1};
        std::chrono::steady_clock::time_point at;  // written before `began`
        rec.onDecodedFrame = [&](uint32_t handle, int n) {
            if (n < 5 || claimed.exchange(true)) return;
            at = std::chrono::steady_clock::now();
            began = true;
            rc = seekTo(handle, 10000);
            seekMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
            returned = true;
        };
        uint32_t h = 0;
        ASSERT_EQ(0, NORIX_SDK_StartPlaybackEx(user, &h, url, 0, &Recorder::onRaw, &Recorder::onStatus,
                                               &Recorder::onFrame, &rec))
            << lastError().second;
        rec.setHandle(h);
        ASSERT_TRUE(waitUntil([&] { return began.load(); }, 30000)) << "no decoded frames";
        std::this_thread::sleep_until(at + std::chrono::milliseconds(500));
        const auto t0 = std::chrono::steady_clock::now();
        const int endRc = row.logout ? NORIX_SDK_Logout(user) : NORIX_SDK_StopPlayback(h);
        const long long endMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        rec.stopped();
        EXPECT_EQ(0, endRc);
        EXPECT_LT(endMs, 1000) << "the stop waited for the seek";
        ASSERT_TRUE(waitUntil([&] { return returned.load(); }, 30000));
        EXPECT_EQ(0, rc.load()) << lastError().second;
        EXPECT_LT(seekMs.load(), 500) << "a seek from the decoded-frame callback waited";
        EXPECT_EQ(0, rec.late());
        if (!row.logout) {
            EXPECT_EQ(0, NORIX_SDK_Logout(user));
        }
        std::cout << row.name << ": the seek from the decoded-frame callback returned " << rc.load() << " in "
                  << seekMs.load() << " ms; the " << (row.logout ? "logout" : "stop") << " 500 ms into it returned "
                  << endRc << " in " << endMs << " ms" << std::endl;
    }
}

TEST_F(SdkPlayer, ASeekGivenUpStartsThePlayersCreditOver) {
    // A record sent as fast as the player's credit allows, whose seeks the media server leaves
    // unanswered. While a seek from the raw-data callback waits, the packages that come are from
    // the old place and dropped, yet they used up the grant that the credit still counts as
    // open: once the seek is given up (state 8) the credit starts over and the record flows
    // again, instead of waiting for media that the media server has no credit to send.
    testbed::EncodedStream video;
    testbed::VideoOptions v;
    v.frameCount = 500;
    v.noise = 40;
    std::string error;
    ASSERT_TRUE(testbed::generateVideo(testbed::MediaCodec::H264, v, video, &error)) << error;
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::File;
    plan.loop = false;
    plan.pace = 0;
    plan.content = std::make_shared<testbed::StreamContent>(testbed::StreamContent::fromEncoded(video));
    plan.fileStartTime = "20160615T080000Z";
    plan.fileEndTime = "20160615T080020Z";
    plan.seeksAnswered = 0;
    userManager->setPlan("startPlaybackStream", plan);
    SeekWaitFor wait(1000);
    const uint32_t user = login();
    Recorder rec;
    std::atomic<bool> sought{false};
    std::atomic<int> rc{1};
    rec.onRawRecord = [&](uint32_t handle, size_t n) {
        if (n >= 20 && !sought.exchange(true)) rc = seekTo(handle, 5000);
    };
    const uint32_t h = startPlayback(user, rec, NORIX_HWND(window_));
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitState(8, 30000)) << ::testing::PrintToString(rec.stateNumbers());
    EXPECT_EQ(0, rc.load());
    const size_t told = rec.statesOf(8).front().rawBefore;
    EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= told + 50; }, 20000))
        << "the record stalled after the seek was given up: " << rec.rawCount() - told << " records after it";
    std::cout << "a seek given up: " << rec.rawCount() - told << " records after state 8" << std::endl;
    stop(h, rec);
}

}  // namespace

namespace {

// The speed the media server was told last (the fParam of its latest Play), and how many Plays
// it received.
std::pair<float, size_t> serverSpeed(const testbed::LinkReport& link) {
    float speed = 0.0f;
    size_t plays = 0;
    for (const testbed::ReceivedRecord& r : link.commands(48)) {
        Ostrel::Kel::Protocol::StreamPlayCtrlRequst q;
        if (Ostrel::Kel::Protocol::parseMessage(&q, r.payload) && q.cmd() == Ostrel::Kel::Protocol::StreamPlayCmd_Play) {
            speed = q.fparam();
            ++plays;
        }
    }
    return {speed, plays};
}

// The frames-only channel whose in-process pacing plays now (the one playback of the test), -1
// when there is none.
int pacedChannel() {
    for (int ch = 0; ch < 64; ++ch)
        if (ZR_PlayerTest_PacedSpeedExponent(ch) != INT32_MIN) return ch;
    return -1;
}

TEST_F(SdkPlayerAnyDisplay, PlayControlsFromSeveralThreadsAtOnceLeaveTheSdkTheMediaServerAndThePlayerAtOneSpeed) {
    // A record played into the frame callback alone (its pacing is the player's, in process).
    // Each round starts at normal speed (12); then each thread of the row sends its command at
    // the same moment. The speed steps are relative in the player: the SDK, the media server and
    // the player agree only when each command's look, send and write are one step.
    auto content = std::make_shared<testbed::StreamContent>();
    ASSERT_TRUE(testbed::StreamContent::makeH264(*content, 25 * 30, 25));
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::File;
    plan.loop = false;
    plan.pace = 1.0;
    plan.content = content;
    plan.fileStartTime = "20160615T080000Z";
    plan.fileEndTime = "20160615T080030Z";
    userManager->setPlan("startPlaybackStream", plan);
    const uint32_t user = login();
    Recorder rec;
    uint32_t h = 0;
    ASSERT_EQ(0, NORIX_SDK_StartPlaybackEx(user, &h,
                                           "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T080030Z",
                                           0, &Recorder::onRaw, &Recorder::onStatus, &Recorder::onFrame, &rec))
        << lastError().second;
    rec.setHandle(h);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 3; }, 30000)) << "no decoded frames";
    const int channel = pacedChannel();
    ASSERT_GE(channel, 0) << "no in-process pacing";
    struct Row {
        const char* name;
        std::vector<int> commands;  // one thread each: 10 faster, 11 slower
        int exponent;               // the speed they lead to from 1, as a power of two
    };
    const Row rows[] = {
        {"two threads, faster and faster", {10, 10}, 2},
        {"two threads, faster and slower", {10, 11}, 0},
        {"four threads, faster four times", {10, 10, 10, 10}, 4},
        {"four threads, three faster and one slower", {10, 11, 10, 10}, 2},
    };
    const int kRounds = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int disagreed = 0;
        std::string first;
        const size_t playsAtStart = serverSpeed(media.links().back()).second;
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 12, nullptr, nullptr)) << lastError().second;
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            std::vector<int> rcs(row.commands.size(), 1);
            for (size_t i = 0; i < row.commands.size(); ++i)
                threads.emplace_back([&, i] {
                    ++ready;
                    while (!go.load()) std::this_thread::yield();
                    rcs[i] = NORIX_SDK_ControlPlaybackState(h, row.commands[i], nullptr, nullptr);
                });
            while (ready.load() < int(row.commands.size())) std::this_thread::yield();
            go = true;
            for (std::thread& t : threads) t.join();
            for (int rc : rcs) ASSERT_EQ(0, rc) << lastError().second;
            int64_t sdk = 0;
            ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 14, nullptr, &sdk));
            const int player = ZR_PlayerTest_PacedSpeedExponent(channel);
            // Every Play of the round reached the media server (the normal speed and each command).
            std::pair<float, size_t> server;
            const size_t plays = playsAtStart + (round + 1) * (row.commands.size() + 1);
            ASSERT_TRUE(waitUntil([&] {
                server = serverSpeed(media.links().back());
                return server.second >= plays;
            }, 20000)) << server.second << " Plays of " << plays;
            const int64_t expected = row.exponent >= 0 ? (int64_t(1) << row.exponent) : -(int64_t(1) << -row.exponent);
            const bool agree = sdk == expected && player == row.exponent && server.first == std::ldexp(1.0f, row.exponent);
            if (!agree && disagreed++ == 0)
                first = "round " + std::to_string(round) + ": the SDK says " + std::to_string(sdk) + ", the media server " +
                        std::to_string(server.first) + ", the player 2^" + std::to_string(player);
        }
        EXPECT_EQ(0, disagreed) << disagreed << " of " << kRounds << " rounds disagreed; first: " << first;
        std::cout << row.name << ": " << disagreed << " of " << kRounds << " rounds disagreed" << (first.empty() ? "" : "; ")
                  << first << std::endl;
    }
    stop(h, rec);
    EXPECT_EQ(0, rec.late());
}

}  // namespace

// ---- A stop from one callback while another thread delivers --------------------------------
//
// A handle of decoded frames without a window: its raw data and states come on the stream's
// thread, its frames on the player's. The rows make one of the two callbacks stop the handle
// while the other thread is at a chosen step of its own delivery.

namespace {

// Which callback stops the handle; the other thread's callback is the one the row watches.
struct CallbackStopRow {
    const char* name;
    bool live;
    bool frameStops;  // the frame callback stops (the raw/status thread watched), else the raw one
};
const CallbackStopRow kCallbackStopRows[] = {
    {"playback: the frame callback stops", false, true},
    {"playback: the raw-data callback stops", false, false},
    {"live: the frame callback stops", true, true},
    {"live: the raw-data callback stops", true, false},
};

}  // namespace

TEST_F(SdkPlayerAnyDisplay, AStopFromACallbackReturnsAtOnceAndADeliveryItOvertookNeverReachesTheApplication) {
    // The other thread's delivery has entered the handle and is held there, before its last look
    // at the gate; then the stopping callback stops the handle. The stop returns at once, while
    // that delivery is held; let go after the stop, the delivery never reaches the application.
    // The player's thread is the one that waits first (its frames need the records the stream's
    // thread brings); the stream's thread then comes, and records keep coming whatever the
    // player takes (a playback sent in real time whatever the credit).
    playbackIgnoringCredit();
    for (const CallbackStopRow& row : kCallbackStopRows) {
        SCOPED_TRACE(row.name);
        const uint32_t user = login();
        Recorder rec;
        rec.allowInFlight();
        std::atomic<uint32_t> handle{0};
        std::atomic<pid_t> frameTid{0}, heldTid{0};
        std::atomic<bool> armed{false}, stopBegan{false}, stopReturned{false}, stopperWaiting{false};
        std::atomic<bool> released{false};
        std::atomic<int> stopRc{12345}, heldReached{0};
        std::atomic<long long> stopMs{-1};
        std::mutex lock;
        std::condition_variable changed;
        bool held = false, letGo = false;
        // Holds the calling thread's delivery until the test lets it go (the first one only).
        auto hold = [&] {
            std::unique_lock<std::mutex> lk(lock);
            if (held) return;
            held = true;
            heldTid = threadId();
            changed.notify_all();
            changed.wait(lk, [&] { return letGo; });
        };
        const ScopedHook<Ostrel::NorixSdk::SdkTestHooks::CallbackEntered> entered([&](uint32_t h, uint64_t) {
            if (h == 0 || h != handle.load()) return;
            if (armed.load() && frameTid.load() != 0) {
                const bool onFrameThread = threadId() == frameTid.load();
                // The frame thread's delivery is held at once when the raw-data callback stops;
                // another thread's only once the frame callback waits to stop.
                if (onFrameThread && !row.frameStops) hold();
                if (!onFrameThread && row.frameStops && stopperWaiting.load()) hold();
            }
            rec.deliveryEntering();
        });
        // The application's side: anything that reaches it on the held thread after it was let go.
        auto reached = [&] {
            if (released.load() && threadId() == heldTid.load()) ++heldReached;
        };
        auto stopNow = [&](uint32_t h) {
            {
                std::unique_lock<std::mutex> lk(lock);
                if (!armed.load() || frameTid.load() == 0 || stopBegan.load()) return;
                // The raw-data callback stops once the frame thread's delivery is held (it keeps
                // its thread going meanwhile: the frames need its records); the frame callback
                // waits for the other thread's to be held.
                if (!row.frameStops && !held) return;
                stopperWaiting = true;
                if (!changed.wait_for(lk, std::chrono::seconds(30), [&] { return held; })) return;
                if (stopBegan.exchange(true)) return;
            }
            const auto t0 = std::chrono::steady_clock::now();
            stopRc = NORIX_SDK_StopPlayback(h);
            stopMs = msSince(t0);
            rec.stopped();
            stopReturned = true;
        };
        rec.onDecodedFrame = [&](uint32_t h, int) {
            frameTid = threadId();
            reached();
            if (row.frameStops) stopNow(h);
        };
        rec.onRawRecord = [&](uint32_t h, size_t) {
            reached();
            if (!row.frameStops) stopNow(h);
        };
        rec.onState = [&](uint32_t, int) { reached(); };
        const uint32_t h = row.live ? startLive(user, rec, 0, true) : startPlayback(user, rec, 0, true);
        ASSERT_NE(0u, h);
        handle = h;
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 3; }, 30000)) << "no decoded frames";
        armed = true;
        {
            std::unique_lock<std::mutex> lk(lock);
            const bool came = changed.wait_for(lk, std::chrono::seconds(30), [&] { return held; });
            if (!came) {
                letGo = true;
                changed.notify_all();
            }
            ASSERT_TRUE(came) << "no delivery of the other thread came";
        }
        // The stop returns while the other thread's delivery is held (within 10 s here: the
        // fault it guards waits for the held delivery, which is let go only after that).
        const bool returnedWhileHeld = waitUntil([&] { return stopReturned.load(); }, 10000);
        {
            std::lock_guard<std::mutex> lk(lock);
            letGo = true;
            released = true;
            changed.notify_all();
        }
        endIfHung(waitUntil([&] { return stopReturned.load(); }, 30000), "the stop from a callback");
        EXPECT_TRUE(returnedWhileHeld) << "the stop from a callback waited for another thread's delivery";
        EXPECT_EQ(0, stopRc.load());
        EXPECT_LT(stopMs.load(), 200) << "the stop from a callback took " << stopMs.load() << " ms";
        // A stop from outside returns once every thread has left the handle, the held one too.
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        EXPECT_EQ(0, heldReached.load()) << "the held delivery reached the application after the stop returned";
        EXPECT_EQ(0, rec.late()) << "a callback came after the stop returned";
        EXPECT_EQ(0, NORIX_SDK_Logout(user));
        std::cout << row.name << ": the stop returned in " << stopMs.load() << " ms, "
                  << (returnedWhileHeld ? "while" : "after") << " the other thread's delivery was held" << std::endl;
    }
}

TEST_F(SdkPlayerAnyDisplay, AStopFromACallbackHoldingALockThatTheOtherCallbackWaitsForReturnsAtOnce) {
    // The application takes its own lock in both callbacks. The stopping callback holds it while
    // it stops the handle; the other thread's callback has come meanwhile and waits for that
    // lock. The stop returns at once (no wait of the library's depends on the application's
    // code), no callback enters the application after it returned, and the waiting callback gets
    // the lock once the stopping one lets it go. The frame callback comes first either way (its
    // frames need the records the stream's thread brings).
    playbackIgnoringCredit();
    for (const CallbackStopRow& row : kCallbackStopRows) {
        SCOPED_TRACE(row.name);
        const uint32_t user = login();
        Recorder rec;
        const DeliveriesInFlight<Recorder> inFlight({&rec});
        TimedAppLock appLock;
        std::atomic<bool> armed{false}, holding{false}, trying{false}, stopReturned{false};
        std::atomic<int> stopRc{12345}, waiterGot{-1};
        std::atomic<pid_t> waiterTid{0};
        std::atomic<long long> stopMs{-1};
        std::atomic<bool> stopBegan{false}, waiterBegan{false};
        auto stopper = [&](uint32_t h) {
            if (!armed.load() || (!row.frameStops && waiterTid.load() == 0) || stopBegan.exchange(true)) return;
            std::lock_guard<TimedAppLock> app(appLock);
            holding = true;
            // The other thread's callback comes and waits for the lock.
            waitUntil([&] { return trying.load() && threadSleeps(waiterTid.load()); }, 30000);
            const auto t0 = std::chrono::steady_clock::now();
            stopRc = NORIX_SDK_StopPlayback(h);
            stopMs = msSince(t0);
            rec.stopped();
            stopReturned = true;
        };
        auto waiter = [&] {
            if (!armed.load() || (row.frameStops && !holding.load()) || waiterBegan.exchange(true)) return;
            waiterTid = threadId();
            waitUntil([&] { return holding.load(); }, 30000);
            trying = true;
            // An application's timed wait, so that the fault it guards ends the test instead of
            // hanging it: the stop then returns only when this gives up.
            const bool got = appLock.try_lock_for(std::chrono::seconds(10));
            if (got) appLock.unlock();
            waiterGot = got ? 1 : 0;
        };
        rec.onDecodedFrame = [&](uint32_t h, int) {
            if (row.frameStops)
                stopper(h);
            else
                waiter();
        };
        rec.onRawRecord = [&](uint32_t h, size_t) {
            if (row.frameStops)
                waiter();
            else
                stopper(h);
        };
        const uint32_t h = row.live ? startLive(user, rec, 0, true) : startPlayback(user, rec, 0, true);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 3; }, 30000)) << "no decoded frames";
        armed = true;
        endIfHung(waitUntil([&] { return stopReturned.load(); }, 60000), "the stop from a callback");
        EXPECT_EQ(0, stopRc.load());
        EXPECT_LT(stopMs.load(), 200) << "the stop waited " << stopMs.load() << " ms for the application's code";
        EXPECT_TRUE(waitUntil([&] { return waiterGot.load() >= 0; }, 30000)) << "the other callback never came";
        EXPECT_EQ(1, waiterGot.load()) << "the other callback never got the application's lock";
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        EXPECT_EQ(0, rec.late()) << "a callback entered the application after the stop returned";
        EXPECT_EQ(0, NORIX_SDK_Logout(user));
        std::cout << row.name << ": the stop holding the application's lock returned in " << stopMs.load() << " ms"
                  << std::endl;
    }
}

TEST_F(SdkPlayerAnyDisplay, DeliveriesRefusedAtAClosedGateLetALaterStopFromOutsideReturn) {
    // A live view's frame callback stops the handle and stays in the application while the
    // stream goes on: the stream's thread brings more records and states, each refused at the
    // closed gate. A stop from outside, made meanwhile, waits for the callback that is still
    // running (the application's code), and returns once it has returned: the refused
    // deliveries count as inside no longer.
    const uint32_t user = login();
    Recorder rec;
    std::atomic<uint32_t> handle{0};
    std::atomic<int> refused{0};
    const ScopedHook<Ostrel::NorixSdk::SdkTestHooks::GateRefused> refusals([&](uint32_t h, uint64_t) {
        if (h != 0 && h == handle.load()) ++refused;
    });
    std::atomic<bool> armed{false}, stopped{false}, letGo{false}, callbackReturned{false};
    std::atomic<int> stopRc{12345};
    rec.onDecodedFrame = [&](uint32_t h, int) {
        if (!armed.load() || stopped.exchange(true)) return;
        stopRc = NORIX_SDK_StopRealPlay(h);
        // Stays until the test lets it go.
        waitUntil([&] { return letGo.load(); }, 60000);
        callbackReturned = true;
    };
    const uint32_t h = startLive(user, rec, 0, true);
    ASSERT_NE(0u, h);
    handle = h;
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 3; }, 30000)) << "no decoded frames";
    armed = true;
    ASSERT_TRUE(waitUntil([&] { return stopped.load(); }, 30000));
    EXPECT_TRUE(waitUntil([&] { return refused.load() >= 5; }, 30000))
        << "only " << refused.load() << " deliveries were refused at the closed gate";
    rec.stopped();
    std::atomic<bool> outsideReturned{false};
    std::thread outside([&] {
        EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h));
        outsideReturned = true;
    });
    // It waits for the callback still running in the application.
    EXPECT_FALSE(waitUntil([&] { return outsideReturned.load(); }, 300))
        << "the stop from outside returned while a callback of the handle still ran";
    letGo = true;
    const bool returned = waitUntil([&] { return outsideReturned.load(); }, 10000);
    if (!returned) outside.detach();
    endIfHung(returned, "the stop from outside after refused deliveries");
    outside.join();
    EXPECT_TRUE(callbackReturned.load());
    EXPECT_EQ(0, stopRc.load());
    EXPECT_EQ(0, rec.late());
    EXPECT_EQ(0, NORIX_SDK_Logout(user));
    std::cout << refused.load() << " deliveries refused at the closed gate" << std::endl;
}
