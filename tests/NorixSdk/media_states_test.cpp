// The states the platform and the media link cause, as the application's status callback sees
// them: their numbers (live view and playback each have their own), texts and records.

#include <ctime>
#include <functional>
#include <string>

#include "MediaHarness.h"

namespace {

using namespace sdktest;

class SdkMediaStates : public SdkMedia {
protected:
    void SetUp() override {
        SdkMedia::SetUp();
        if (HasFatalFailure()) return;
        // States come with the pool's tick; no data is told after 800 ms; a failed live view
        // starts again after 100 ms.
        Ostrel::MediaDock::MediaDockTimings t;
        t.poolTickMs = 50;
        t.noDataMs = 800;
        t.restartUnitMs = 100;
        Ostrel::MediaDock::setMediaDockTimingsForTests(t);
        // The record plays in real time (3 s), so that the notices come while it runs.
        userManager->setRecordPace(1.0);
        user = login();
        ASSERT_NE(0u, user);
    }
    void TearDown() override {
        SdkMedia::TearDown();
        Ostrel::MediaDock::setMediaDockTimingsForTests(Ostrel::MediaDock::MediaDockTimings());
    }

    // Starts live view or playback, waits for its first media; gives its stream session id.
    uint32_t startKind(bool live, Recorder& rec, std::string& sessionId) {
        const size_t before = userManager->streams().size();
        const uint32_t h = live ? startLive(user, rec) : startPlayback(user, rec);
        EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }));
        const auto streams = userManager->streams();
        if (streams.size() > before) sessionId = streams.back().sessionId;
        return h;
    }

    uint32_t user = 0;
};

TEST_F(SdkMediaStates, ThePlatformsClosingReasonsComeWithTheirRecords) {
    testbed::UserManager::Steal steal;
    steal.username = "bob";
    steal.organization = "东区";
    steal.appUserName = "console 2";
    steal.ip = "127.0.0.9";
    steal.priority = 7;
    steal.appPriority = 3;
    steal.port = 5566;
    steal.code = 42;
    struct Case {
        const char* name;
        uint32_t errcode;
        uint32_t value;
        int liveState, playbackState;
        std::function<void(const StateEvent&)> check;
    } cases[] = {
        {"connection limit", 0, 17, 6, 9,
         [](const StateEvent& e) {
             ASSERT_EQ(4u, e.param.size());
             int32_t v;
             std::memcpy(&v, e.param.data(), 4);
             EXPECT_EQ(17, v);
         }},
        {"bandwidth limit", 1, 2048, 7, 10,
         [](const StateEvent& e) {
             int32_t v;
             std::memcpy(&v, e.param.data(), 4);
             EXPECT_EQ(2048, v);
         }},
        {"taken over", 2, 0, 13, 15,
         [](const StateEvent& e) {
             NORIX_SDK_StreamStatusTakenOver t;
             ASSERT_EQ(sizeof t, e.param.size());
             std::memcpy(&t, e.param.data(), sizeof t);
             EXPECT_STREQ("bob", t.userName);
             EXPECT_STREQ("东区", t.organization);
             EXPECT_STREQ("console 2", t.appUserName);
             EXPECT_EQ(7u, t.priority);
             EXPECT_EQ(3u, t.appPriority);
             EXPECT_STREQ("127.0.0.9", t.ip);
             EXPECT_EQ(5566u, t.port);
             EXPECT_EQ(42u, t.stealsCode);
         }},
    };
    // The playback's record runs in real time and never ends by itself, so that its notice comes
    // while it runs however long the start took on a busy machine (the world's record ends after
    // 3 s, and a notice after its end belongs to no running stream).
    testbed::SessionPlan endless;
    endless.kind = testbed::SessionPlan::File;
    endless.loop = false;
    endless.pace = 1.0;
    endless.pastRecordEnd = true;
    endless.sendPlayEnd = false;
    endless.fileStartTime = "20160615T080000Z";
    endless.fileEndTime = "20160615T081000Z";
    userManager->setPlan("startPlaybackStream", endless);
    for (bool live : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(live ? "live: " : "playback: ") + c.name);
            Recorder rec;
            std::string sid;
            const uint32_t h = startKind(live, rec, sid);
            ASSERT_FALSE(sid.empty());
            const std::string text = std::string("closed: ") + c.name;
            ASSERT_TRUE(userManager->pushCloseReason(sid, c.errcode, text, c.value, c.errcode == 2 ? &steal : nullptr));
            const int want = live ? c.liveState : c.playbackState;
            ASSERT_TRUE(rec.waitState(want)) << ::testing::PrintToString(rec.stateNumbers());
            const std::vector<StateEvent> got = rec.statesOf(want);
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(text, got[0].text);
            c.check(got[0]);
            // The other kind's number never comes.
            EXPECT_EQ(0u, rec.count(live ? c.playbackState : c.liveState));
            stop(h, rec);
            EXPECT_EQ(0, rec.late());
        }
    }
}

TEST_F(SdkMediaStates, NoDataComesWithTheTimeTheWaitBegan) {
    // Live view: the media stop in the middle. Playback: the media server sends nothing for the
    // credit the playback asked for.
    testbed::SessionPlan silent = recordWithoutKeyFrame();
    silent.stallAfter = 0;
    userManager->setPlan("startPlaybackStream", silent);
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "live" : "playback");
        Recorder rec;
        time_t began = 0;
        uint32_t h = 0;
        std::string sid;
        if (live) {
            h = startKind(true, rec, sid);
            ASSERT_FALSE(sid.empty());
            ASSERT_EQ(1, media.stall(sid, true));
            began = std::time(nullptr);
        } else {
            began = std::time(nullptr);
            h = startPlayback(user, rec);
        }
        const int want = live ? 5 : 8;
        ASSERT_TRUE(rec.waitState(want)) << ::testing::PrintToString(rec.stateNumbers());
        const StateEvent e = rec.statesOf(want).front();
        EXPECT_EQ("在0秒内无视频数据", e.text);  // the 800 ms of this test, in whole seconds
        NORIX_SDK_Time t;
        ASSERT_EQ(sizeof t, e.param.size());
        std::memcpy(&t, e.param.data(), sizeof t);
        // The local time at which the wait began, to the second.
        struct tm local = {};
        local.tm_year = int(t.year) - 1900;
        local.tm_mon = int(t.month) - 1;
        local.tm_mday = int(t.day);
        local.tm_hour = int(t.hour);
        local.tm_min = int(t.minute);
        local.tm_sec = int(t.second);
        local.tm_isdst = -1;
        const time_t since = std::mktime(&local);
        EXPECT_LE(std::llabs(static_cast<long long>(since - began)), 5);
        EXPECT_EQ(0u, t.reserved);
        EXPECT_EQ(0u, rec.count(live ? 8 : 5));
        stop(h, rec);
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMediaStates, ALiveViewWhoseRestartIsRefusedGetsTheRefusal) {
    Recorder rec;
    std::string sid;
    const uint32_t h = startKind(true, rec, sid);
    ASSERT_FALSE(sid.empty());
    // The link breaks; the view starts again, and the platform now refuses it.
    kit.setRefuse("NORIX_UserManager", "startLiveStream", -301, "摄像头不存在");
    ASSERT_EQ(1, media.cut(sid));
    ASSERT_TRUE(rec.waitState(4, 20000)) << ::testing::PrintToString(rec.stateNumbers());
    const StateEvent e = rec.statesOf(4).front();
    EXPECT_EQ("摄像头不存在", e.text);
    NORIX_SDK_StreamStatusRequestError r;
    ASSERT_EQ(sizeof r, e.param.size());
    std::memcpy(&r, e.param.data(), sizeof r);
    EXPECT_EQ(-301, r.errorCode);
    EXPECT_STREQ("摄像头不存在", r.errorText);
    EXPECT_EQ(0u, rec.count(11));
    kit.clearFaults();
    stop(h, rec);
    EXPECT_EQ(0, rec.late());
}

}  // namespace
