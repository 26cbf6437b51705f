// The live-view control against the testbed through the SDK, the real worker and an Xvfb:
// a failing start, a live picture in the pane with its status events, a snapshot JPEG of the
// stream's size, stop, a start over a running view; and norix-comhost running a page's
// script with both player controls, and without a display.

#include <fstream>
#include <iterator>
#include <sstream>

#include "../Base/RunCommand.h"
#include "../BasicInfo/HostProcess.h"
#include "../COM/RegistryFolder.h"
#include "../PlayBack/PanePlatform.h"

namespace {

using namespace panetest;
using namespace Ostrel::Controls;

// Width and height from a JPEG's start-of-frame segment; false when there is none.
bool jpegSize(const std::string& j, int& width, int& height) {
    size_t i = 2;
    while (i + 9 < j.size()) {
        if (uint8_t(j[i]) != 0xFF) return false;
        const uint8_t marker = uint8_t(j[i + 1]);
        const size_t length = (size_t(uint8_t(j[i + 2])) << 8) | uint8_t(j[i + 3]);
        if (marker >= 0xC0 && marker <= 0xC3) {
            height = (uint8_t(j[i + 5]) << 8) | uint8_t(j[i + 6]);
            width = (uint8_t(j[i + 7]) << 8) | uint8_t(j[i + 8]);
            return true;
        }
        i += 2 + length;
    }
    return false;
}

class RealPlayPane : public PanePlatform {
protected:
    Hosted& newControl() { return add(new RealPlayControl(), realPlayIds().typeLib.events.guid); }
};

TEST_F(RealPlayPane, AFailingStartLeavesStateTwoAndNoHandle) {
    Hosted& c = newControl();
    struct Case {
        int32_t user;
        const char* url;
        int code;
    };
    const uint32_t user = login();
    const std::vector<Case> cases = {
        {999, sdktest::kCamera, -101},
        {int32_t(user), "", -301},  // an empty URL names no camera
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        Json::Value r = json(c.object, "NORIX_ActiveX_StartRealPlay", {I(k.user), T(k.url)});
        EXPECT_EQ(k.code, r["ErrorState"].asInt());
        EXPECT_EQ(k.code, LastErrorCode());
        EXPECT_EQ(0u, c.object->playHandle());
        EXPECT_EQ(2, c.object->playState());
        EXPECT_EQ(-202, json(c.object, "NORIX_ActiveX_GetRealPlayState")["ErrorState"].asInt());
    }
    EXPECT_EQ(kBackground, pixel(c.object->pane()->window(), kPaneW / 2, kPaneH / 2));
    EXPECT_EQ(0, json(c.object, "NORIX_ActiveX_SetRealPlayIndex", {I(-7)})["ErrorState"].asInt());
    EXPECT_EQ("2.3.2.9221", json(c.object, "NORIX_ActiveX_Version")["ResultInfo"]["Version"].asString());
}

// The SDK went behind the control's back (its stop answers for any handle but fails
// without the SDK): the state stays, the handle is cleared all the same, and the pane shows
// its background with the green frame.
TEST_F(RealPlayPane, AFailingStopKeepsTheStateAndClearsTheHandle) {
    const uint32_t user = login();
    Hosted& c = newControl();
    ASSERT_EQ(0, json(c.object, "NORIX_ActiveX_StartRealPlay", {I(int32_t(user)), T(sdktest::kCamera)})["ErrorState"]
                     .asInt());
    const Window pane = c.object->pane()->window();
    ASSERT_TRUE(pictureShown(pane));
    const uint32_t handle = c.object->playHandle();
    ASSERT_NE(0u, handle);
    ASSERT_EQ(0, NORIX_SDK_Cleanup());
    EXPECT_TRUE(pump([&] { return openLinks() == 0; }));

    LastErrorCode() = 0;
    Json::Value r = json(c.object, "NORIX_ActiveX_StopRealPlay");
    EXPECT_EQ(-204, r["ErrorState"].asInt()) << r.toStyledString();
    EXPECT_EQ(-204, LastErrorCode());
    EXPECT_EQ(1, c.object->playState());
    EXPECT_EQ(0u, c.object->playHandle());
    EXPECT_EQ(-202, json(c.object, "NORIX_ActiveX_GetRealPlayState")["ErrorState"].asInt());
    EXPECT_EQ(kBackground, pixel(pane, kPaneW / 2, kPaneH / 2));
    EXPECT_EQ(0x00FF00u, pixel(pane, 0, 0));
    ASSERT_EQ(0, NORIX_SDK_Init());  // for the fixture's cleanup
}

// Sound on a live view: as on the playback control, with OpenPlayerAudioEnable and the key
// "realplayvolume".
TEST_F(RealPlayPane, VolumeMuteAndAudioWhileLive) {
    const uint32_t user = login();
    Hosted& c = newControl();
    ASSERT_EQ(0, json(c.object, "NORIX_ActiveX_StartRealPlay", {I(int32_t(user)), T(sdktest::kCamera)})["ErrorState"]
                     .asInt());
    ASSERT_TRUE(pictureShown(c.object->pane()->window()));
    ASSERT_NO_FATAL_FAILURE(checkVolumeSteps(c, "realplayvolume", {
        {"NORIX_ActiveX_SetVolume", {I(12)}, 12},
        {"NORIX_ActiveX_OpenPlayerAudioEnable", {I(1)}, 100},
        {"NORIX_ActiveX_SetMute", {}, 0},
        {"NORIX_ActiveX_OpenPlayerAudioEnable", {I(0x200)}, 0},
        {"NORIX_ActiveX_OpenPlayerAudioEnable", {I(0x280)}, 100},
        {"NORIX_ActiveX_OpenPlayerAudioEnable", {I(0)}, 0},
    }));
    // An empty snapshot name goes to the SDK, which answers for it.
    LastErrorCode() = 0;
    const int snap = json(c.object, "NORIX_ActiveX_SnapByPlayer", {T("")})["ErrorState"].asInt();
    EXPECT_NE(0, snap);
    EXPECT_EQ(snap, LastErrorCode());
    EXPECT_EQ(0, json(c.object, "NORIX_ActiveX_StopRealPlay")["ErrorState"].asInt());
}

TEST_F(RealPlayPane, ShowsTheCameraSnapsAndStops) {
    const uint32_t user = login();
    Hosted& c = newControl();
    Json::Value r = json(c.object, "NORIX_ActiveX_StartRealPlay", {I(int32_t(user)), T(sdktest::kCamera)});
    ASSERT_EQ(0, r["ErrorState"].asInt()) << r.toStyledString();
    const Window pane = c.object->pane()->window();
    ASSERT_TRUE(pictureShown(pane));
    EXPECT_EQ(1, json(c.object, "NORIX_ActiveX_GetRealPlayState")["ResultInfo"]["realplaystate"].asInt());
    ASSERT_TRUE(pump([&] { return !eventsOf(*c.sink, kPlayerOnStreamStatusNotify).empty(); }));
    EXPECT_EQ(3, eventsOf(*c.sink, kPlayerOnStreamStatusNotify).front()["status"].asInt());

    const std::string snap = tempPath("live.jpg");
    ASSERT_EQ(0, json(c.object, "NORIX_ActiveX_SnapByPlayer", {T(snap)})["ErrorState"].asInt());
    std::ifstream in(snap, std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(jpeg.size(), 100u);
    int w = 0, h = 0;
    ASSERT_TRUE(jpegSize(jpeg, w, h));
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);

    Json::Value volume = json(c.object, "NORIX_ActiveX_GetVolume");
    EXPECT_EQ(0, volume["ErrorState"].asInt()) << volume.toStyledString();
    EXPECT_TRUE(volume["ResultInfo"].isMember("realplayvolume"));

    // A start over a running view: the new start's result, -212 kept, one stream left.
    LastErrorCode() = 0;
    ASSERT_EQ(0, json(c.object, "NORIX_ActiveX_StartRealPlay", {I(int32_t(user)), T(sdktest::kCamera)})["ErrorState"]
                     .asInt());
    EXPECT_EQ(-212, LastErrorCode());
    EXPECT_TRUE(pump([&] { return openLinks() == 1; }));
    ASSERT_TRUE(pictureShown(pane));

    EXPECT_EQ(0, json(c.object, "NORIX_ActiveX_StopRealPlay")["ErrorState"].asInt());
    EXPECT_EQ(2, c.object->playState());
    EXPECT_EQ(0u, c.object->playHandle());
    EXPECT_EQ(kBackground, pixel(pane, kPaneW / 2, kPaneH / 2));
    EXPECT_EQ(0x00FF00u, pixel(pane, 0, 0));
    EXPECT_TRUE(pump([&] { return openLinks() == 0; }));
    // Without a stream the snapshot answers what the SDK answers.
    EXPECT_EQ(-202, json(c.object, "NORIX_ActiveX_SnapByPlayer", {T(snap)})["ErrorState"].asInt());
}

}  // namespace

namespace {

using namespace panetest;

// norix-comhost as a page: the three libraries registered in a fresh folder, a login through
// the basic-information control, then a recording and a live view in the panes the host
// gives the player controls, with their status events, and real pictures in both windows.
class HostPlayers : public PanePlatform {};

TEST_F(HostPlayers, AScriptPlaysARecordingAndALiveViewInPanes) {
    RegistryFolder folder;
    for (const char* library : {NORIX_BASICINFO_LIBRARY, NORIX_PLAYBACK_LIBRARY, NORIX_REALPLAY_LIBRARY})
        ASSERT_EQ(0, std::system((std::string(NORIX_REGSVR) + " " + library + " >/dev/null 2>&1").c_str()));
    HostProcess host(NORIX_COMHOST);
    ASSERT_TRUE(host.start());
    ASSERT_EQ(0, host.command("create bi NORIXACTIVEX_BASEINFOCTRL.NORIXActiveX_BaseInfoCtrlCtrl.1")["hr"].asInt64());
    EXPECT_EQ(0, host.result("call bi NORIX_ActiveX_Init")["ErrorState"].asInt());
    Json::Value login =
        host.result("call bi NORIX_ActiveX_Login 127.0.0.1 " + std::to_string(web.port()) + " alice secret page org page key 10");
    ASSERT_EQ(0, login["ErrorState"].asInt()) << login.toStyledString();
    const std::string s = std::to_string(login["ResultInfo"]["usersessionid"].asUInt());

    struct Player {
        const char* name;
        const char* progId;
        const char* start;
        const char* url;
        const char* stop;
    };
    const Player players[] = {
        {"pb", "NORIXACTIVEX_PLAYBACK.NORIXActiveX_PlayBackCtrl.1", "NORIX_ActiveX_StartFilePlayBack",
         sdktest::kRecordUrl, "NORIX_ActiveX_StopFilePlayBack"},
        {"lv", "NORIXACTIVEX_REALPLAY.NORIXActiveX_RealPlayCtrl.1", "NORIX_ActiveX_StartRealPlay", sdktest::kCamera,
         "NORIX_ActiveX_StopRealPlay"},
    };
    for (const Player& p : players) {
        SCOPED_TRACE(p.name);
        Json::Value created = host.command(std::string("create ") + p.name + " " + p.progId);
        ASSERT_EQ(0, created["hr"].asInt64()) << created.toStyledString();
        EXPECT_TRUE(created["events"].asBool());
        const Window window = created["window"].asUInt();
        ASSERT_NE(0u, window);
        EXPECT_EQ(0, host.result(std::string("call ") + p.name + " " + p.start + " " + s + " \"" + p.url + "\"")
                         ["ErrorState"].asInt());
        Json::Value waited = host.command(std::string("waitevent ") + p.name + " NORIX_ActiveX_OnStreamStatusNotify 30000");
        EXPECT_TRUE(waited["received"].asBool()) << waited.toStyledString();
        // The host's container is 640 x 480 and the pane fills it.
        EXPECT_TRUE(pictureShown(window, 640, 480));
    }
    ASSERT_FALSE(host.events.empty());
    Json::Value status = parse(host.events.back()["args"][0].asString());
    EXPECT_EQ(1024, status["ResultInfo"]["evttype"].asInt());
    for (const Player& p : players) {
        EXPECT_EQ(0, host.result(std::string("call ") + p.name + " " + p.stop)["ErrorState"].asInt());
        EXPECT_EQ(0, host.command(std::string("release ") + p.name)["hr"].asInt64());
    }
    EXPECT_EQ(0, host.result("call bi NORIX_ActiveX_Cleanup")["ErrorState"].asInt());
    EXPECT_EQ(0, host.command("release bi")["hr"].asInt64());
    EXPECT_EQ(0, host.finish());
    EXPECT_TRUE(pump([&] { return openLinks() == 0; }));
}

}  // namespace

namespace {

// Without a display the host still creates a player control, and its line says that the
// control has no window; without a basic-information control's Init its SDK methods answer
// -204 (the SDK is not initialised).
TEST(HostWithoutDisplay, APlayerIsCreatedWindowlessWithAWarning) {
    RegistryFolder folder;
    for (const char* library : {NORIX_PLAYBACK_LIBRARY, NORIX_REALPLAY_LIBRARY})
        ASSERT_EQ(0, std::system((std::string(NORIX_REGSVR) + " " + library + " >/dev/null 2>&1").c_str()));
    const std::string script = folder.root() + "/players.txt";
    std::ofstream(script) << "create pb NORIXACTIVEX_PLAYBACK.NORIXActiveX_PlayBackCtrl.1\n"
                             "create lv NORIXACTIVEX_REALPLAY.NORIXActiveX_RealPlayCtrl.1\n"
                             "call pb NORIX_ActiveX_StartFilePlayBack 1 \"VDR://12/dvsid=1001/Cameras=1\"\n"
                             "call lv NORIX_ActiveX_StartRealPlay 1 \"VDR://12/dvsid=1001/Cameras=1\"\n";
    const testrun::CommandResult ran =
        testrun::runCommand("env -u DISPLAY " + std::string(NORIX_COMHOST) + " -f " + script + " 2>/dev/null");
    ASSERT_TRUE(ran.started);
    const std::string& output = ran.output;
    EXPECT_TRUE(ran.exited() && ran.exitCode() == 0) << output;
    std::istringstream lines(output);
    std::vector<Json::Value> out;
    std::string line;
    while (std::getline(lines, line)) out.push_back(ctltest::parse(line));
    ASSERT_EQ(out.size(), 4u) << output;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i]["hr"].asInt64(), 0);
        EXPECT_EQ(out[i]["window"].asUInt(), 0u);
        EXPECT_NE(out[i]["warning"].asString().find("no X display"), std::string::npos) << output;
    }
    for (size_t i = 2; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ctltest::parse(out[i]["result"].asString())["ErrorState"].asInt(), -204) << output;
    }
}

}  // namespace
