// The media exports against the testbed without a picture: the order of their checks, live
// view and playback of raw data, local recording, live-stream information, play control that
// needs no player, and the end of a playback.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "MediaHarness.h"
#include "Stages/ZRMDFileSource.h"

namespace {

using namespace sdktest;
namespace fs = std::filesystem;

// ---- Order of the checks ---------------------------------------------------------------------

struct CheckRow {
    // The wording matters to the test: a name that begins with "Start" and lacks "Local", or is
    // exactly "GetLiveStreamInfos", gets a user handle, while other names get a play handle.
    // Renaming a row can therefore change the code its call returns.
    const char* name;
    // Called with pointers given or not, and a handle (user or play handle).
    std::function<int(bool pointers, uint32_t handle)> call;
    // Shows which of the first two checks wins. The seek row gives -204 here and -103 once the SDK
    // is up, so it asks for the SDK before it looks at its pointers; StartLocalRecord gives -103
    // both times, so its pointers come first.
    int uninitialised;  // SDK down, pointers null
    // An export that has no pointer to leave out falls through to the handle check, so its value
    // here equals badHandle, as with SetZoomRate: -202 and -202.
    int nullPointers;   // SDK up, pointers null
    // Unknown user handles give -101 and unknown play handles -202. The two stop exports accept an
    // unknown handle and answer 0.
    int badHandle;      // SDK up, pointers given, handle unknown
};

// The calls are stored in the returned vector and run after this function has left, so the
// variables they write to are static. What they capture, the helper and the rectangle, is copied
// into each call.
std::vector<CheckRow> checkRows() {
    static uint32_t h;
    static int i1, i2, i3, i4;
    static float f;
    static int64_t out;
    static NORIX_SDK_PlaybackSeekParam seek;
    // Four records, because GetLiveStreamInfos takes no buffer length and overwrites that many; a
    // single record here would be overrun if a call succeeded.
    static NORIX_SDK_LiveStreamInfoRecord* infos = new NORIX_SDK_LiveStreamInfoRecord[4];
    // Gives the pointer itself or a null of the same type, so one lambda serves both the
    // null-pointer pass and the bad-handle pass.
    auto p = [](bool given, auto* ptr) { return given ? ptr : nullptr; };
    const NORIX_RECT rect{0, 0, 10, 10};
    return {
        {"StartRealPlay", [=](bool g, uint32_t u) { return NORIX_SDK_StartRealPlay(u, p(g, &h), p(g, kCamera), 0, nullptr, nullptr, nullptr); }, -103, -103, -101},
        {"StartRealPlayEx", [=](bool g, uint32_t u) { return NORIX_SDK_StartRealPlayEx(u, p(g, &h), p(g, kCamera), 0, nullptr, nullptr, nullptr, nullptr); }, -103, -103, -101},
        {"StartRealPlayByRectangle (null handle too)", [=](bool g, uint32_t u) { return NORIX_SDK_StartRealPlayByRectangle(u, p(g, &h), kCamera, 0, rect, 0, nullptr, nullptr, nullptr, nullptr); }, -103, -103, -101},
        {"StartPlayback", [=](bool g, uint32_t u) { return NORIX_SDK_StartPlayback(u, p(g, &h), p(g, kRecordUrl), 0, nullptr, nullptr, nullptr); }, -103, -103, -101},
        {"StartPlaybackEx", [=](bool g, uint32_t u) { return NORIX_SDK_StartPlaybackEx(u, p(g, &h), p(g, kRecordUrl), 0, nullptr, nullptr, nullptr, nullptr); }, -103, -103, -101},
        {"StartPlaybackByRectangle", [=](bool g, uint32_t u) { return NORIX_SDK_StartPlaybackByRectangle(u, p(g, &h), p(g, kRecordUrl), 0, rect, 0, nullptr, nullptr, nullptr, nullptr); }, -103, -103, -101},
        {"GetLiveStreamInfos", [=](bool g, uint32_t u) { return NORIX_SDK_GetLiveStreamInfos(u, p(g, kCamera), p(g, infos)); }, -103, -103, -101},
        {"StopRealPlay (any handle: 0)", [](bool, uint32_t x) { return NORIX_SDK_StopRealPlay(x); }, -204, 0, 0},
        {"StopPlayback (any handle: 0)", [](bool, uint32_t x) { return NORIX_SDK_StopPlayback(x); }, -204, 0, 0},
        {"GetRealPlayStreamState (null state: -204)", [=](bool g, uint32_t x) { return NORIX_SDK_GetRealPlayStreamState(x, p(g, &i1)); }, -204, -204, -202},
        {"GetPlaybackState", [=](bool g, uint32_t x) { return NORIX_SDK_GetPlaybackState(x, p(g, &i1)); }, -103, -103, -202},
        {"ControlPlaybackState seek", [=](bool g, uint32_t x) { return NORIX_SDK_ControlPlaybackState(x, 5, p(g, &seek), nullptr); }, -204, -103, -202},
        {"ControlPlaybackState play state (param not read)", [=](bool g, uint32_t x) { return NORIX_SDK_ControlPlaybackState(x, 15, nullptr, p(g, &out)); }, -204, -202, -202},
        {"StartLocalRecord", [=](bool g, uint32_t x) { return NORIX_SDK_StartLocalRecord(x, p(g, "/tmp/x")); }, -103, -103, -202},
        {"StopLocalRecord", [](bool, uint32_t x) { return NORIX_SDK_StopLocalRecord(x); }, -204, -202, -202},
        {"SetPlayRectangle", [=](bool, uint32_t x) { return NORIX_SDK_SetPlayRectangle(x, rect, 0); }, -204, -202, -202},
        {"SetPlayerColor", [](bool, uint32_t x) { return NORIX_SDK_SetPlayerColor(x, 1, 2, 3, 4); }, -204, -202, -202},
        {"GetPlayerColor (one null)", [=](bool g, uint32_t x) { return NORIX_SDK_GetPlayerColor(x, &i1, &i2, p(g, &i3), &i4); }, -103, -103, -202},
        {"AddTextOsdInfo", [=](bool g, uint32_t x) { return NORIX_SDK_AddTextOsdInfo(x, 0, &i1, p(g, "t"), 0, 1, 1, 10, 0); }, -103, -103, -202},
        {"AddRectangleOsdInfo", [=](bool g, uint32_t x) { return NORIX_SDK_AddRectangleOsdInfo(x, 0, p(g, &i1), 0, 0, 1, 1, 0, 0, 0, 0); }, -103, -103, -202},
        {"RemoveOSDInfo", [](bool, uint32_t x) { return NORIX_SDK_RemoveOSDInfo(x, 1, 0); }, -204, -202, -202},
        {"SetZoomRate", [](bool, uint32_t x) { return NORIX_SDK_SetZoomRate(x, 0, 2.0f); }, -204, -202, -202},
        {"GetZoomRate", [=](bool g, uint32_t x) { return NORIX_SDK_GetZoomRate(x, 0, p(g, &f)); }, -103, -103, -202},
        {"GetDigitalPTZOrigin", [=](bool g, uint32_t x) { return NORIX_SDK_GetDigitalPTZOrigin(x, 0, &i1, p(g, &i2)); }, -103, -103, -202},
        {"SetDigitalPTZOrigin", [](bool, uint32_t x) { return NORIX_SDK_SetDigitalPTZOrigin(x, 0, 1, 1); }, -204, -202, -202},
        {"ResetDigitalPTZ", [](bool, uint32_t x) { return NORIX_SDK_ResetDigitalPTZ(x, 0); }, -204, -202, -202},
        {"EnablePlayerAudio", [](bool, uint32_t x) { return NORIX_SDK_EnablePlayerAudio(x, 1); }, -204, -202, -202},
        {"EnablePlayerRender", [](bool, uint32_t x) { return NORIX_SDK_EnablePlayerRender(x, 1); }, -204, -202, -202},
        {"GetPlayerVolume", [=](bool g, uint32_t x) { return NORIX_SDK_GetPlayerVolume(x, p(g, &i1)); }, -103, -103, -202},
        {"SetPlayerVolume", [](bool, uint32_t x) { return NORIX_SDK_SetPlayerVolume(x, 50); }, -204, -202, -202},
        {"SnapByPlayer", [=](bool g, uint32_t x) { return NORIX_SDK_SnapByPlayer(x, p(g, "/tmp/s.jpg")); }, -103, -103, -202},
        {"SetMediaDecryptInfo (null key, length 4)", [=](bool g, uint32_t x) { return NORIX_SDK_SetMediaDecryptInfo(x, p(g, "abcd"), 4); }, -103, -103, -202},
        {"SetMediaDecryptInfo (negative length)", [](bool g, uint32_t x) { return NORIX_SDK_SetMediaDecryptInfo(x, "abcd", g ? 4 : -1); }, -103, -103, -202},
        {"RegisterMediaDecryptNotifyHandler", [](bool, uint32_t x) { return NORIX_SDK_RegisterMediaDecryptNotifyHandler(x, nullptr, nullptr); }, -204, -202, -202},
    };
}

using SdkMediaChecks = SdkMedia;

// Each row is called three times: twice with the SDK up, then once after Cleanup. The passes can't
// be mixed row by row, because Cleanup ends the login whose handle the first pass needs.
TEST_F(SdkMediaChecks, EachExportChecksInItsOrderAndRecordsTheCode) {
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    // The expected -202 holds as long as no stream has been given this number; the test itself
    // starts none.
    const uint32_t unknown = 0x7FFFFFF0u;
    for (const CheckRow& row : checkRows()) {
        SCOPED_TRACE(row.name);
        // A user handle for the starts, an unknown play handle for the rest.
        const bool takesUser = std::string(row.name).rfind("Start", 0) == 0 && std::string(row.name).find("Local") == std::string::npos;
        // The conditional covers the whole "or" expression. Starts get the real login, so the null
        // pointers are the sole thing wrong; the rest get null pointers and an unknown handle
        // together, so -103 there proves that pointers are checked before the handle is looked up.
        const uint32_t handle = takesUser || std::string(row.name) == "GetLiveStreamInfos" ? user : unknown;
        expectChecked(row.nullPointers, row.call(false, handle));
        expectChecked(row.badHandle,
                      row.call(true, takesUser || std::string(row.name) == "GetLiveStreamInfos" ? 0x7FFFFFF1u : unknown));
    }
    ASSERT_EQ(0, NORIX_SDK_Cleanup());
    for (const CheckRow& row : checkRows()) {
        SCOPED_TRACE(std::string(row.name) + ", SDK not initialised");
        // Everything is wrong at once here: no SDK, null pointers and an unknown handle. The code
        // that comes back names the check that runs first.
        expectChecked(row.uninitialised, row.call(false, unknown));
    }
    // Leaves the SDK initialised again, as the test found it.
    ASSERT_EQ(0, NORIX_SDK_Init());
}

// ---- Live view without a picture ---------------------------------------------------------------

TEST_F(SdkMedia, LiveViewWithoutWindowGivesEveryRecordAndStates) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec);
    ASSERT_NE(0u, h);
    // Waits for both conditions, since records and states arrive separately. Thirty records alone
    // would not ensure a state, and the front() calls below need one.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 30 && !r.states.empty(); }));
    {
        const std::vector<int> states = rec.stateNumbers();
        EXPECT_EQ(3, states.front());
        const auto connected = rec.statesOf(3);
        EXPECT_EQ("连接成功", connected.front().text);
    }
    int state = -1;
    // The polled state uses the same number as the status callback, so 3 must come back from both.
    EXPECT_EQ(0, NORIX_SDK_GetRealPlayStreamState(h, &state));
    EXPECT_EQ(3, state);
    // Live view has no play control.
    int64_t out = 0;
    // -705 rather than -202: the handle is known, but it belongs to a live view. The same call on
    // an unknown handle gives -202, as the table of checks shows.
    EXPECT_EQ(-705, NORIX_SDK_ControlPlaybackState(h, 15, nullptr, &out));
    EXPECT_EQ(-705, lastError().first);
    // A live view asks for the stream without limit (a Play of size 0 on the live link).
    EXPECT_TRUE(media.waitFor([](const std::vector<testbed::LinkReport>& links) {
        // Looks through all links and all their Play sizes instead of just the last, so the check
        // does not depend on the order in which links were opened.
        for (const auto& l : links)
            for (uint32_t s : l.playSizes)
                if (s == 0) return true;
        return false;
    }));

    stop(h, rec);
    // The first record was the stream header.
    EXPECT_EQ(3, rec.rawTypes.front());
    // Once stopped, the handle is treated like one that never existed, and the refusal is recorded
    // as the last error.
    EXPECT_EQ(-202, NORIX_SDK_GetRealPlayStreamState(h, &state));
    EXPECT_EQ(-202, lastError().first);
    EXPECT_EQ(-202, NORIX_SDK_SetPlayerVolume(h, 3));
    // A second stop still answers 0, so callers may stop a handle without knowing whether it is
    // already gone.
    EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h));
    // Taken after the stop and compared after the wait for the platform, so a record delivered
    // during that wait would show as a difference.
    const size_t before = rec.rawCount();
    // The platform was told, and nothing more arrived.
    EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& s) {
        // The size of 1 also requires that no second stream was started, for instance by a restart
        // of the view while it was being stopped.
        return s.size() == 1 && s[0].stopped && s[0].stopMethod == "stopLiveStream";
    }));
    EXPECT_EQ(before, rec.rawCount());
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkMedia, LogoutAndCleanupStopTheUsersStreams) {
    const uint32_t alice = login();
    const uint32_t bob = login("bob", "pw-bob");
    Recorder a, b;
    const uint32_t ha = startLive(alice, a);
    const uint32_t hb = startLive(bob, b);
    ASSERT_TRUE(a.waitFor([](Recorder& r) { return r.rawTypes.size() >= 5; }));
    ASSERT_TRUE(b.waitFor([](Recorder& r) { return r.rawTypes.size() >= 5; }));
    // Two users are needed here: Logout must end the first one's stream and leave the second one's
    // running, and only Cleanup ends that.
    ASSERT_EQ(0, NORIX_SDK_Logout(alice));
    a.stopped();
    int state = 0;
    EXPECT_EQ(-202, NORIX_SDK_GetRealPlayStreamState(ha, &state));
    EXPECT_EQ(0, NORIX_SDK_GetRealPlayStreamState(hb, &state));
    const size_t bobBefore = b.rawCount();
    // The state alone could be stale, so at least six further records must arrive to show that
    // bob's media still flow after alice's logout.
    EXPECT_TRUE(b.waitFor([&](Recorder& r) { return r.rawTypes.size() > bobBefore + 5; }));
    ASSERT_EQ(0, NORIX_SDK_Cleanup());
    b.stopped();
    ASSERT_EQ(0, NORIX_SDK_Init());
    // Asked after Init on purpose: with the SDK down the answer would be -204. With it up, -202
    // shows that a handle from before Cleanup does not come back to life.
    EXPECT_EQ(-202, NORIX_SDK_GetRealPlayStreamState(hb, &state));
    EXPECT_EQ(0, a.late());
    EXPECT_EQ(0, b.late());
}

TEST_F(SdkMedia, RefusedStartWritesAHandleThatIsRejectedLater) {
    const uint32_t user = login();
    Recorder rec;
    uint32_t h = 0;
    // The return value alone tells whether the start worked. The handle is written even on
    // refusal, so a nonzero handle is no sign of success.
    EXPECT_EQ(-301, NORIX_SDK_StartRealPlay(user, &h, "VDR://local/dvsid=1001/camera=9", 0, &Recorder::onRaw,
                                            &Recorder::onStatus, &rec));
    EXPECT_EQ("摄像头不存在", lastError().second);
    EXPECT_NE(0u, h);
    int state = 0;
    EXPECT_EQ(-202, NORIX_SDK_GetRealPlayStreamState(h, &state));
    // Stopping the handle of a refused start answers 0 too, so a caller's clean-up needs no
    // special case for it.
    EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h));
}

// ---- Local recording -------------------------------------------------------------------------

TEST_F(SdkMedia, LocalRecordingWritesAFileTheWorkerCanRead) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec);
    // Five records have passed by now, the stream header first among them. The recording started
    // below can begin with that header only if the SDK kept it.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 5; }));

    // Started after the stream header: the file still begins with it.
    const std::string first = tempPath("first.zrmd"), second = tempPath("second.zrmd");
    ASSERT_EQ(0, NORIX_SDK_StartLocalRecord(h, first.c_str()));
    // Counted after the recording has started, so the 60 records awaited next all arrive while it
    // runs; the check of at least 60 records per file rests on this order.
    size_t mark = rec.rawCount();
    ASSERT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= mark + 60; }));
    // A second start switches to a new pair.
    ASSERT_EQ(0, NORIX_SDK_StartLocalRecord(h, second.c_str()));
    // The mark is taken anew after the switch; counting from the old one would let records that
    // went to the first file satisfy the wait for the second.
    mark = rec.rawCount();
    ASSERT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= mark + 60; }));
    EXPECT_EQ(0, NORIX_SDK_StopLocalRecord(h));
    EXPECT_EQ(0, NORIX_SDK_StopLocalRecord(h));  // not recording: 0

    for (const std::string& path : {first, second}) {
        SCOPED_TRACE(path);
        Ostrel::Stages::ZRMDReader reader;
        ASSERT_EQ(0, reader.open(path));
        EXPECT_TRUE(reader.header().present);
        EXPECT_GT(reader.header().headerRecordSize, 0u);
        EXPECT_EQ(1u, reader.header().videoCodec);
        EXPECT_GE(reader.keyFrames().size(), 2u);
        std::vector<char> record;
        // next() gives 1 for a record and 0 at the end of the file, so any other value ends the
        // loop below as a failure.
        ASSERT_EQ(1, reader.next(record));
        // The byte at offset 3 holds the record type; 3 is the same type that the raw-data
        // callback sees first in a live view.
        EXPECT_EQ(3, record[3]);  // the stream header first
        // The size noted in the file's own header must match the whole first record, or a reader
        // relying on it would cut the stream header short or run into the next record.
        EXPECT_EQ(reader.header().headerRecordSize, record.size());
        int rc;
        // Starts at 1 because the stream header has already been read above.
        size_t records = 1;
        while ((rc = reader.next(record)) == 1) ++records;
        // Tells a file that ends cleanly after its last record from one that breaks off inside a
        // record or can't be read.
        EXPECT_EQ(0, rc);
        EXPECT_GE(records, 60u);
    }

    // A path that cannot be created: the writer's code and text; the live view goes on.
    EXPECT_EQ(-302, NORIX_SDK_StartLocalRecord(h, tempPath("missing/x.zrmd").c_str()));
    EXPECT_EQ("打开/创建源视频文件/索引文件失败", lastError().second);
    // Stopping without a recording leaves no file.
    EXPECT_EQ(0, NORIX_SDK_StopLocalRecord(h));
    // The writer must not create missing directories on its own; a failed start leaves the disk as
    // it was.
    EXPECT_FALSE(fs::exists(tempPath("missing")));
    mark = rec.rawCount();
    EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= mark + 5; }));

    // Only a live view records.
    Recorder pb;
    const uint32_t p = startPlayback(user, pb);
    // The playback is running and its handle is valid, yet recording answers -202, as for an
    // unknown handle, and not the -705 that play control gives for the wrong kind of stream.
    EXPECT_EQ(-202, NORIX_SDK_StartLocalRecord(p, tempPath("pb.zrmd").c_str()));
    EXPECT_EQ(-202, NORIX_SDK_StopLocalRecord(p));
    stop(p, pb);

    // A recording running when the view stops is closed with it.
    const std::string third = tempPath("third.zrmd");
    ASSERT_EQ(0, NORIX_SDK_StartLocalRecord(h, third.c_str()));
    mark = rec.rawCount();
    ASSERT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= mark + 30; }));
    stop(h, rec);
    Ostrel::Stages::ZRMDReader reader;
    // StopLocalRecord was not called for this file, so opening it here shows that stopping the
    // view finished the recording.
    EXPECT_EQ(0, reader.open(third));
}

// ---- Live-stream information -------------------------------------------------------------------

TEST_F(SdkMedia, LiveStreamInfosFillTheWholeBuffer) {
    const uint32_t user = login();
    Recorder rec;
    // The running view is what gives the reply its single user entry, checked below field by
    // field.
    const uint32_t h = startLive(user, rec);
    ASSERT_NE(0u, h);
    std::vector<NORIX_SDK_LiveStreamInfoRecord> infos(4);
    // A nonzero pattern makes bytes the export did not write visible; with a zeroed buffer the
    // check of the tail would pass even if nothing had been filled.
    std::memset(infos.data(), 0xCC, sizeof(NORIX_SDK_LiveStreamInfoRecord) * 4);
    ASSERT_EQ(0, NORIX_SDK_GetLiveStreamInfos(user, kCamera, infos.data())) << lastError().second;
    EXPECT_STREQ(kCamera, infos[0].StreamUrl);
    EXPECT_EQ(1u, infos[0].MediaSvrId);
    EXPECT_EQ(1u, infos[0].State);
    ASSERT_EQ(1u, infos[0].userCount);
    EXPECT_STREQ("alice", infos[0].users[0].LoginName);
    EXPECT_STREQ("127.0.0.1", infos[0].users[0].IpAddr);
    EXPECT_EQ(1u, infos[0].users[0].ConnectionNum);
    EXPECT_STREQ("hq", infos[0].users[0].Organization);
    // Nothing of the reply beyond: zeros, never the caller's old bytes.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&infos[0].users[1]);
    // The bytes from the second user entry of the first record to the end of the fourth record:
    // the whole buffer less the distance from its start to that entry.
    const size_t rest = sizeof(NORIX_SDK_LiveStreamInfoRecord) * 4 -
                        (reinterpret_cast<const char*>(bytes) - reinterpret_cast<const char*>(infos.data()));
    size_t nonZero = 0;
    for (size_t i = 0; i < rest; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(0u, nonZero);

    // A refusal: its code and text, the buffer untouched.
    std::memset(infos.data(), 0xCC, sizeof(NORIX_SDK_LiveStreamInfoRecord));
    EXPECT_EQ(-301, NORIX_SDK_GetLiveStreamInfos(user, "VDR://local/dvsid=1001/camera=9", infos.data()));
    EXPECT_EQ("摄像头不存在", lastError().second);
    // One byte is enough: a filled record would have the stream URL's first character here instead
    // of the pattern.
    EXPECT_EQ('\xCC', infos[0].StreamUrl[0]);
    stop(h, rec);
}

// ---- Playback without a picture ----------------------------------------------------------------

TEST_F(SdkMedia, PlaybackWithoutPlayerTakesTheWholeRecordAndEndsOnce) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPlayback(user, rec);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitState(12));
    // The whole record at once, as a download asks for it.
    const auto links = media.links();
    // Both checks guard the back() and front() calls below, which need at least one link and one
    // Play request.
    ASSERT_FALSE(links.empty());
    ASSERT_FALSE(links.back().playSizes.empty());
    // A playback without a player asks for the largest 32-bit size in its first request, whereas a
    // live view asks for size 0.
    EXPECT_EQ(0xFFFFFFFFu, links.back().playSizes.front());
    const auto ends = rec.statesOf(12);
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ("播放结束", ends[0].text);
    EXPECT_EQ(0, ends[0].result().code);
    // Every record of the file came as raw data: header and 75 frames.
    EXPECT_EQ(links.back().mediaRecordsSent, rec.rawCount());
    int64_t out = -1;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 6, nullptr, &out));
    EXPECT_EQ(600, out);  // the record's ten minutes
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
    EXPECT_EQ(100, out);  // ended
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 13, nullptr, &out));
    EXPECT_EQ(600, out);
    int state = -1;
    // The end of the record does not end the handle: queries keep answering until the application
    // stops the playback.
    EXPECT_EQ(0, NORIX_SDK_GetPlaybackState(h, &state));
    stop(h, rec);
    // Counted again after the stop, so that stopping an already ended playback can't report the
    // end a second time.
    EXPECT_EQ(1u, rec.count(12));
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkMedia, WhileASeekWaitsProgressAndPlayTimeAnswerFromTheSoughtPoint) {
    // A ten-minute record whose media server answers play control late and never ends.
    testbed::SessionPlan plan;
    // The plan must be set before the playback starts, as it shapes the platform's answer to that
    // start. Without a play end, the stream stays open while the seek waits.
    plan.kind = testbed::SessionPlan::File;
    plan.loop = false;
    plan.sendPlayEnd = false;
    // This delay is the window in which the two questions below must be asked and answered.
    plan.replyDelayMs = 1500;
    plan.fileStartTime = "20160615T080000Z";
    plan.fileEndTime = "20160615T081000Z";
    userManager->setPlan("startPlaybackStream", plan);
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPlayback(user, rec);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 5; }));
    const auto links = media.links();
    ASSERT_FALSE(links.empty());
    const std::string sid = links.back().sessionId;

    int seekResult = -1;
    // The seek runs on its own thread because it does not return until the answer comes; the main
    // thread has to ask its questions in the meantime.
    std::thread seeker([&] {
        NORIX_SDK_PlaybackSeekParam seek{};
        seek.seekType = 1;
        // The expected answers follow from this: 450000 ms is 450 s, and 450 of the record's 600 s
        // is 75 %.
        seek.milliseconds = 450000;  // 7.5 minutes: 450 s, 75 %
        seekResult = NORIX_SDK_ControlPlaybackState(h, 5, &seek, nullptr);
    });
    // The seek request is out, its answer not yet back.
    ASSERT_TRUE(media.waitForLink(sid, [](const testbed::LinkReport& l) { return !l.commands(48).empty(); }));
    int64_t percent = -1, seconds = -1;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &percent));
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 13, nullptr, &seconds));
    // Read after both questions. If the answer, command 49, has not been sent by now, it had not
    // been sent when they were answered either, so 75 and 450 came from the sought point alone.
    const std::vector<uint16_t> answered = media.links().back().commandsSent;
    const bool stillWaiting = std::find(answered.begin(), answered.end(), uint16_t(49)) == answered.end();
    // The join puts the thread's write of seekResult before the read below.
    seeker.join();
    EXPECT_TRUE(stillWaiting) << "the answer came before the questions";
    EXPECT_EQ(0, seekResult) << lastError().second;
    EXPECT_EQ(75, percent);
    EXPECT_EQ(450, seconds);
    stop(h, rec);
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkMedia, PlaybackOfARecordWithoutKeyFrameGives4117) {
    const testbed::SessionPlan plan = recordWithoutKeyFrame();
    // An empty record would make the test pass for the wrong reason: the failure must come from
    // frames that hold no key frame, not from having no frames.
    ASSERT_FALSE(plan.content->frames.empty());
    userManager->setPlan("startPlaybackStream", plan);

    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPlayback(user, rec);
    ASSERT_TRUE(rec.waitState(2));
    const auto failed = rec.statesOf(2);
    EXPECT_EQ("无有效视频数据", failed[0].text);
    // The code arrives in the record of state 2 through the status callback, after the start call
    // has already returned.
    EXPECT_EQ(4117, failed[0].result().code);
    stop(h, rec);
    // A failed playback reports the failure in place of the normal end, so an application must not
    // wait for state 12 alone.
    EXPECT_EQ(0u, rec.count(12));
}

TEST_F(SdkMedia, PlayControlAnswersThatNeedNoPlayer) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPlayback(user, rec);
    int64_t out = 0;
    // The steps form one sequence and can't be reordered: each query reads what the commands
    // before it left behind. Speed goes from 1 through two 11s to -4, back to 1 with 12, then to 2
    // with 10; state goes 1, 6, 5 and, after command 3, 2.
    struct Step {
        int cmd;
        int rc;
        int64_t out;  // checked when the command answers through out
    };
    // Speed: two slower commands from normal give -4, one faster from normal 2; state follows.
    // The player refuses on a handle without a player channel: -103 after the request went out.
    const Step steps[] = {
        {15, 0, 1},  {14, 0, 1},    {11, -103, 0}, {11, -103, 0}, {14, 0, -4}, {15, 0, 6},
        {12, -103, 0}, {14, 0, 1}, {10, -103, 0}, {14, 0, 2},    {15, 0, 5}, {3, -103, 0},
        {15, 0, 2},  {6, 0, 600},  {0, -103, 0},  {16, -103, 0}, {5, -103, 0},
    };
    // A -103 here does not mean that nothing happened: the commands refused for want of a player
    // still change the speed and state that the next 14 and 15 report.
    for (const Step& s : steps) {
        SCOPED_TRACE("command " + std::to_string(s.cmd));
        // Reset before each step to a value no step expects, so a query that answers 0 without
        // writing its result fails instead of passing on the previous step's number.
        out = -12345;
        const int rc = s.cmd == 5 ? NORIX_SDK_ControlPlaybackState(h, 5, nullptr, &out)
                                  : NORIX_SDK_ControlPlaybackState(h, s.cmd, nullptr, &out);
        EXPECT_EQ(s.rc, rc);
        if (s.rc == 0) {
            EXPECT_EQ(s.out, out);
        } else {
            EXPECT_EQ(s.rc, lastError().first);
        }
    }
    // A query command without out: -103.
    EXPECT_EQ(-103, NORIX_SDK_ControlPlaybackState(h, 15, nullptr, nullptr));
    stop(h, rec);
}

}  // namespace
