// The playback control against the testbed through the SDK, the real worker and an Xvfb:
// the pane's states and real pixels, the frozen picture on pause (also after an expose and
// in full screen), resume, error states, mouse and Escape events through XTest, and a control
// destroyed with its stream running or while status reports stream in.

#include <atomic>
#include <filesystem>
#include <thread>

#include "PanePlatform.h"

namespace {

using namespace panetest;
using namespace Ostrel::Controls;

const GUID& playBackEvents() { return playBackIds().typeLib.events.guid; }

class PlayBackPane : public PanePlatform {
protected:
    Hosted& newControl() { return add(new PlayBackControl(), playBackEvents()); }

    // Starts the recording in the control and waits for its picture.
    void startPlaying(Hosted& c, uint32_t user) {
        Json::Value r = json(c.object, "NORIX_ActiveX_StartFilePlayBack", {I(int32_t(user)), T(sdktest::kRecordUrl)});
        ASSERT_EQ(0, r["ErrorState"].asInt()) << r.toStyledString();
        ASSERT_NE(0u, c.object->playHandle());
        ASSERT_TRUE(pictureShown(c.object->pane()->window()));
    }
    Json::Value control(Hosted& c, int cmd, Variant param) {
        return json(c.object, "NORIX_ActiveX_FilePlayBackControl", {I(cmd), std::move(param)});
    }
};

TEST_F(PlayBackPane, WithoutAStreamThePaneShowsBackgroundAndFrame) {
    Hosted& c = newControl();
    const Window pane = c.object->pane()->window();
    EXPECT_EQ(kBackground, pixel(pane, kPaneW / 2, kPaneH / 2));
    EXPECT_EQ(0x646464u, pixel(pane, 0, 0));

    struct Case {
        const char* method;
        std::vector<Variant> args;
        int code;
    };
    const std::vector<Case> cases = {
        {"NORIX_ActiveX_GetPlayBackState", {}, -202},
        {"NORIX_ActiveX_SnapByPlayBack", {T("")}, -103},
        {"NORIX_ActiveX_SnapByPlayBack", {T("/tmp/x.jpg")}, -202},
        {"NORIX_ActiveX_EnterFullScreen", {}, -202},
        {"NORIX_ActiveX_ExitFullScreen", {}, -202},
        {"NORIX_ActiveX_DrawWindowBorder", {I(1)}, 0},
        {"NORIX_ActiveX_FilePlayBackControl", {I(3), I(0)}, -202},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        LastErrorCode() = 0;
        Json::Value r = json(c.object, k.method, k.args);
        EXPECT_EQ(k.code, r["ErrorState"].asInt());
        EXPECT_EQ(k.code, LastErrorCode());
    }
    // The frame is green after DrawWindowBorder(1), grey again after (0); the low byte counts.
    EXPECT_EQ(0x00FF00u, pixel(pane, 0, 0));
    EXPECT_EQ(0x00FF00u, pixel(pane, kPaneW - 1, kPaneH - 1));
    json(c.object, "NORIX_ActiveX_DrawWindowBorder", {I(0x100)});
    EXPECT_EQ(0x646464u, pixel(pane, 0, 0));

    Json::Value v = json(c.object, "NORIX_ActiveX_Version");
    EXPECT_EQ("2.3.2.9221", v["ResultInfo"]["Version"].asString());
    EXPECT_EQ(2, c.object->playState());

    // A failing start: the SDK's code, no handle, play state 1 (so still -202 to the page).
    Json::Value failed = json(c.object, "NORIX_ActiveX_StartFilePlayBack", {I(999), T(sdktest::kRecordUrl)});
    EXPECT_EQ(-101, failed["ErrorState"].asInt());
    EXPECT_EQ(-101, LastErrorCode());
    EXPECT_EQ(0u, c.object->playHandle());
    EXPECT_EQ(1, c.object->playState());
    EXPECT_EQ(-202, json(c.object, "NORIX_ActiveX_GetPlayBackState")["ErrorState"].asInt());
}

TEST_F(PlayBackPane, PlaysWithStatusEventsPausesFrozenAndResumes) {
    const uint32_t user = login();
    Hosted& c = newControl();
    startPlaying(c, user);
    const Window pane = c.object->pane()->window();
    EXPECT_EQ(1, json(c.object, "NORIX_ActiveX_GetPlayBackState")["ResultInfo"]["playbackstate"].asInt());
    ASSERT_TRUE(pump([&] { return !eventsOf(*c.sink, kPlayerOnStreamStatusNotify).empty(); }));
    const Json::Value first = eventsOf(*c.sink, kPlayerOnStreamStatusNotify).front();
    EXPECT_EQ(1024, first["evttype"].asInt());
    EXPECT_EQ(3, first["status"].asInt());

    // Pause: the picture is kept; damage and an expose bring it back from the frozen copy.
    Json::Value paused = control(c, 3, I(0));
    ASSERT_EQ(3, paused["ResultInfo"]["ctrlcmd"].asInt()) << paused.toStyledString();
    EXPECT_TRUE(paused["ResultInfo"]["outparam"].isDouble());
    EXPECT_EQ(3, json(c.object, "NORIX_ActiveX_GetPlayBackState")["ResultInfo"]["playbackstate"].asInt());
    ASSERT_TRUE(c.object->pane()->hasFrozen());
    blacken(pane, kPaneW, kPaneH);
    expose(pane);
    EXPECT_TRUE(pictureShown(pane));

    // Full screen stretches the frozen picture over the screen.
    EXPECT_EQ(0, json(c.object, "NORIX_ActiveX_EnterFullScreen")["ErrorState"].asInt());
    EXPECT_EQ(0, json(c.object, "NORIX_ActiveX_EnterFullScreen")["ErrorState"].asInt());  // again: nothing
    EXPECT_EQ(DefaultRootWindow(d), geometry(pane).parent);
    EXPECT_TRUE(pictureShown(pane, kScreenW, kScreenH));
    EXPECT_EQ(0, json(c.object, "NORIX_ActiveX_ExitFullScreen")["ErrorState"].asInt());
    EXPECT_EQ(0, json(c.object, "NORIX_ActiveX_ExitFullScreen")["ErrorState"].asInt());
    EXPECT_EQ(c.object->pane()->site(), geometry(pane).parent);

    // Resume: play state 1, no frozen picture; the player draws live pictures again.
    Json::Value resumed = control(c, 4, I(0));
    ASSERT_EQ(4, resumed["ResultInfo"]["ctrlcmd"].asInt()) << resumed.toStyledString();
    EXPECT_EQ(1, json(c.object, "NORIX_ActiveX_GetPlayBackState")["ResultInfo"]["playbackstate"].asInt());
    EXPECT_FALSE(c.object->pane()->hasFrozen());
    blacken(pane, kPaneW, kPaneH);
    EXPECT_TRUE(pictureShown(pane));

    // Stop: no handle, background and a green frame; the play state stays.
    EXPECT_EQ(0, json(c.object, "NORIX_ActiveX_StopFilePlayBack")["ErrorState"].asInt());
    EXPECT_EQ(0u, c.object->playHandle());
    EXPECT_EQ(kBackground, pixel(pane, kPaneW / 2, kPaneH / 2));
    EXPECT_EQ(0x00FF00u, pixel(pane, 0, 0));
    EXPECT_EQ(1, c.object->playState());
}

// Sound on a playing control: the volume set is the volume read; mute is 0; turning the
// stream's sound on sets the volume to 100 and off to 0, by the low byte of enable alone.
// Snapshots: an empty name is refused before the SDK, also while a stream is open.
TEST_F(PlayBackPane, VolumeMuteAudioAndSnapshotsWhilePlaying) {
    const uint32_t user = login();
    Hosted& c = newControl();
    startPlaying(c, user);
    ASSERT_NO_FATAL_FAILURE(checkVolumeSteps(c, "playbackvolume", {
        {"NORIX_ActiveX_SetVolume", {I(37)}, 37},
        {"NORIX_ActiveX_SetMute", {}, 0},
        {"NORIX_ActiveX_SetPlayBackAudio", {I(1)}, 100},
        {"NORIX_ActiveX_SetPlayBackAudio", {I(0x100)}, 0},   // low byte 0: off as far as the volume goes
        {"NORIX_ActiveX_SetPlayBackAudio", {I(0x101)}, 100},
        {"NORIX_ActiveX_SetVolume", {I(64)}, 64},
        {"NORIX_ActiveX_SetPlayBackAudio", {I(0)}, 0},
        {"NORIX_ActiveX_SetPlayBackAudio", {I(-1)}, 100},    // low byte 0xFF
    }));

    LastErrorCode() = 0;
    EXPECT_EQ(-103, json(c.object, "NORIX_ActiveX_SnapByPlayBack", {T("")})["ErrorState"].asInt());
    EXPECT_EQ(-103, LastErrorCode());
    const std::string snap = tempPath("playback.jpg");
    EXPECT_EQ(0, json(c.object, "NORIX_ActiveX_SnapByPlayBack", {T(snap)})["ErrorState"].asInt());
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(snap, ec), 100u) << ec.message();
    EXPECT_EQ(1, json(c.object, "NORIX_ActiveX_GetPlayBackState")["ResultInfo"]["playbackstate"].asInt());

    // Stopped: the SDK's answers for a handle that is no more, kept as the last error.
    ASSERT_EQ(0, json(c.object, "NORIX_ActiveX_StopFilePlayBack")["ErrorState"].asInt());
    for (const char* method : {"NORIX_ActiveX_SetVolume", "NORIX_ActiveX_SetPlayBackAudio"}) {
        SCOPED_TRACE(method);
        LastErrorCode() = 0;
        const int code = json(c.object, method, {I(1)})["ErrorState"].asInt();
        EXPECT_LT(code, 0);
        EXPECT_EQ(code, LastErrorCode());
    }
}

TEST_F(PlayBackPane, PlayControlTakesItsParameterAsAValueOfAnyNumericType) {
    const uint32_t user = login();
    Hosted& c = newControl();
    startPlaying(c, user);
    struct Case {
        int cmd;
        Variant param;
        int code;
        int state;  // the play state afterwards
    };
    const std::vector<Case> cases = {
        {10, I(0), 0, 10},
        {12, Variant(0.0), 0, 12},
        {11, T("0"), 0, 11},
        {5, T("2"), 0, 11},              // seek: the state stays
        {5, Variant(int64_t(1)), 0, 11},
        {8, I(0), 0, 11},                // progress: out parameter
        {5, Variant(int64_t(INT64_MAX)), 0, 11},  // far past the end: no overflow on the way
        {99, I(0), -103, 11},            // unknown command: the SDK's refusal
        {1, Variant(1.0), 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cmd);
        Json::Value r = control(c, k.cmd, k.param);
        EXPECT_EQ(k.code, r["ErrorState"].asInt()) << r.toStyledString();
        if (k.code == 0) {
            EXPECT_EQ(k.cmd, r["ResultInfo"]["ctrlcmd"].asInt());
        } else {
            EXPECT_EQ(k.code, LastErrorCode());
        }
        EXPECT_EQ(k.state, c.object->playState());
    }
    // A text that is no number is refused by the coercion, before the control runs.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, invoke(c.object, "NORIX_ActiveX_FilePlayBackControl", {I(10), T("fast")}).code);
}

TEST_F(PlayBackPane, AnErrorStateOfTheStreamSetsTheStateTo255) {
    // A recording without a key frame: the SDK reports state 2 (no video data).
    const testbed::SessionPlan plan = sdktest::recordWithoutKeyFrame();
    ASSERT_FALSE(plan.content->frames.empty());
    userManager->setPlan("startPlaybackStream", plan);

    const uint32_t user = login();
    Hosted& c = newControl();
    Json::Value r = json(c.object, "NORIX_ActiveX_StartFilePlayBack", {I(int32_t(user)), T(sdktest::kRecordUrl)});
    ASSERT_EQ(0, r["ErrorState"].asInt()) << r.toStyledString();
    ASSERT_TRUE(pump([&] { return c.object->playState() == 255; }));
    EXPECT_EQ(255, json(c.object, "NORIX_ActiveX_GetPlayBackState")["ResultInfo"]["playbackstate"].asInt());
    ASSERT_TRUE(pump([&] {
        for (const Json::Value& e : eventsOf(*c.sink, kPlayerOnStreamStatusNotify))
            if (e["status"].asInt() == 2) return true;
        return false;
    }));
}

TEST_F(PlayBackPane, DestroyingTheControlStopsItsStream) {
    const uint32_t user = login();
    Hosted& c = newControl();
    startPlaying(c, user);
    ASSERT_EQ(1u, openLinks());
    // A start while a stream plays stops that one first (-212 kept as the last error).
    LastErrorCode() = 0;
    startPlaying(c, user);
    EXPECT_EQ(-212, LastErrorCode());
    EXPECT_TRUE(pump([&] { return openLinks() == 1; }));
    release(c);
    EXPECT_TRUE(media.waitFor(
        [](const std::vector<testbed::LinkReport>& links) {
            for (const auto& l : links)
                if (l.open) return false;
            return true;
        },
        15000));
}

TEST_F(PlayBackPane, MouseAndEscapeEventsWithClientCoordinates) {
    const uint32_t user = login();
    Hosted& c = newControl();
    startPlaying(c, user);
    const Window pane = c.object->pane()->window();
    c.sink->events.clear();
    click(pane, 1, 40, 30);
    click(pane, 1, 40, 30);
    click(pane, 3, 100, 90);
    click(pane, 3, 101, 90);
    ASSERT_TRUE(pump([&] { return eventsOf(*c.sink, kPlayerOnMouseEvent).size() >= 8; }));
    const std::vector<Json::Value> mouse = eventsOf(*c.sink, kPlayerOnMouseEvent);
    const int want[8][3] = {{256, 40, 30},  {257, 40, 30},  {258, 40, 30},  {257, 40, 30},
                            {259, 100, 90}, {260, 100, 90}, {261, 101, 90}, {260, 101, 90}};
    ASSERT_EQ(8u, mouse.size());
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(want[i][0], mouse[i]["evttype"].asInt()) << i;
        EXPECT_EQ(want[i][1], mouse[i]["evtposX"].asInt()) << i;
        EXPECT_EQ(want[i][2], mouse[i]["evtposY"].asInt()) << i;
    }

    // Escape in full screen: the event, and parent, position and size exactly as before.
    const Geometry before = geometry(pane);
    ASSERT_EQ(0, json(c.object, "NORIX_ActiveX_EnterFullScreen")["ErrorState"].asInt());
    ASSERT_EQ(unsigned(kScreenW), geometry(pane).w);
    pressEscape();
    ASSERT_TRUE(pump([&] { return eventsOf(*c.sink, kPlayerOnMouseEvent).size() >= 9; }));
    const Json::Value escape = eventsOf(*c.sink, kPlayerOnMouseEvent)[8];
    EXPECT_EQ(512, escape["evttype"].asInt());
    EXPECT_EQ("ESC", escape["presskey"].asString());
    EXPECT_FALSE(c.object->pane()->fullScreen());
    const Geometry after = geometry(pane);
    EXPECT_EQ(before.parent, after.parent);
    EXPECT_EQ(before.x, after.x);
    EXPECT_EQ(before.y, after.y);
    EXPECT_EQ(before.w, after.w);
    EXPECT_EQ(before.h, after.h);
}

// Reports from an SDK thread while the control goes: none reaches it once it has gone, and
// none is lost while it lives (ASan and TSan watch the rest).
TEST_F(PlayBackPane, StatusReportsRacingTheControlsDestruction) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Hosted& c = newControl();
        // The cookie the SDK would be given is the control's status user value; the reports
        // carry state 4 (an error) so that each one also writes the play state.
        PlayerControl* control = c.object;
        void* user = control->statusUser();
        const int target = control->messageTarget();
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread reporter([&] {
            while (!stop.load()) {
                PaneCookies::onStreamStatus(7, 4, nullptr, "", user);
                sent.fetch_add(1);
            }
        });
        ASSERT_TRUE(pump([&] { return !eventsOf(*c.sink, kPlayerOnStreamStatusNotify).empty(); }, 10000));
        EXPECT_EQ(255, control->playState());
        Sink* sink = c.sink;
        const size_t before = sink->events.size();
        sink->disconnect();
        control->Release();
        controls.pop_back();
        EXPECT_FALSE(Ostrel::COM::isTarget(target));
        Ostrel::COM::Apartment::current().pump();
        const int afterRelease = sent.load();
        while (sent.load() < afterRelease + 100) std::this_thread::yield();  // reports for a gone control
        stop = true;
        reporter.join();
        EXPECT_EQ(before, sink->events.size());
        delete sink;
        EXPECT_GT(sent.load(), 0);
    }
}

}  // namespace
