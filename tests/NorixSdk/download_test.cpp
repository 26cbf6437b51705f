// Record downloads against the testbed: the order of the exports' checks, a whole record into
// a ZRMD file pair, progress by time and by bytes, the end states (12, 4117, a failed write, a
// break frame that never comes), and a download cut by the media server and resumed at its
// broken position, which must give the same files as an uncut one.

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "MediaDock/User.h"
#include "MediaHarness.h"

namespace {

using namespace sdktest;
namespace fs = std::filesystem;

uint64_t le(const std::string& bytes, size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | uint8_t(bytes.at(at + size_t(i)));
    return v;
}

// A stream whose frames are made up here (nothing decodes a download): a key frame every
// `gop` frames at `rate` frames a second, `payload` bytes each, every frame's bytes different.
std::shared_ptr<testbed::StreamContent> madeUpContent(int frames, int gop, int rate, size_t payload) {
    auto c = std::make_shared<testbed::StreamContent>();
    c->frameRate = rate;
    for (int i = 0; i < frames; ++i) {
        testbed::MediaFrame f;
        f.frameType = i % gop == 0 ? 0 : 1;
        f.timeStampMs = uint32_t(uint64_t(i) * 1000 / uint64_t(rate));
        f.data.resize(payload);
        for (size_t k = 0; k < payload; ++k) f.data[k] = char((i * 131 + int(k)) & 0xFF);
        c->frames.push_back(f);
    }
    return c;
}

testbed::SessionPlan filePlan(std::shared_ptr<const testbed::StreamContent> content) {
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::File;
    plan.loop = false;
    plan.pace = 0;
    plan.content = std::move(content);
    return plan;
}

// A record URL without a time range: the channel asks the media server for the file's size.
const char* kRecordUrlWithoutTimes = "VDR://local/dvsid=1001/camera=1";

// ---- Order of the checks ---------------------------------------------------------------------

struct CheckRow {
    const char* name;
    std::function<int(bool pointers, uint32_t handle)> call;
    bool takesUser;
    int uninitialised;  // SDK down, pointers null
    int nullPointers;   // SDK up, pointers null
    int badHandle;      // SDK up, pointers given, handle unknown
};

std::vector<CheckRow> checkRows() {
    static uint32_t h, pos;
    static uint64_t seq, time;
    auto p = [](bool given, auto* ptr) { return given ? ptr : nullptr; };
    return {
        {"StartDownload", [=](bool g, uint32_t u) { return NORIX_SDK_StartDownload(u, p(g, &h), p(g, kRecordUrl), p(g, "/tmp/never"), nullptr, nullptr, nullptr); }, true, -103, -103, -101},
        {"StartDownload (path alone null)", [=](bool g, uint32_t u) { return NORIX_SDK_StartDownload(u, &h, kRecordUrl, p(g, "/tmp/never"), nullptr, nullptr, nullptr); }, true, -103, -103, -101},
        {"StartDownloadByBrokenPos", [=](bool g, uint32_t u) { return NORIX_SDK_StartDownloadByBrokenPos(u, p(g, &h), kRecordUrl, p(g, "/tmp/never"), nullptr, nullptr, 27, 1, nullptr); }, true, -103, -103, -101},
        {"StopDownload (any handle: 0)", [](bool, uint32_t x) { return NORIX_SDK_StopDownload(x); }, false, -204, 0, 0},
        {"GetDownloadPos (null pos: -204)", [=](bool g, uint32_t x) { return NORIX_SDK_GetDownloadPos(x, p(g, &pos)); }, false, -204, -204, -202},
        {"GetDownloadDetailInfo (init before pointers)", [=](bool g, uint32_t x) { return NORIX_SDK_GetDownloadDetailInfo(x, &seq, p(g, &time)); }, false, -204, -103, -202},
    };
}

using SdkDownloadChecks = SdkMedia;

TEST_F(SdkDownloadChecks, EachDownloadExportChecksInItsOrderAndRecordsTheCode) {
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    const uint32_t unknown = 0x7FFFFFF0u;
    for (const CheckRow& row : checkRows()) {
        SCOPED_TRACE(row.name);
        expectChecked(row.nullPointers, row.call(false, row.takesUser ? user : unknown));
        expectChecked(row.badHandle, row.call(true, row.takesUser ? 0x7FFFFFF1u : unknown));
    }
    // A failed position query leaves the answer as it was.
    uint32_t pos = 77;
    EXPECT_EQ(-202, NORIX_SDK_GetDownloadPos(unknown, &pos));
    EXPECT_EQ(77u, pos);
    EXPECT_FALSE(fs::exists("/tmp/never"));
    ASSERT_EQ(0, NORIX_SDK_Cleanup());
    for (const CheckRow& row : checkRows()) {
        SCOPED_TRACE(std::string(row.name) + ", SDK not initialised");
        expectChecked(row.uninitialised, row.call(false, unknown));
    }
    ASSERT_EQ(0, NORIX_SDK_Init());
}

// ---- Downloads ---------------------------------------------------------------------------------

class SdkDownload : public SdkMedia {
protected:
    void SetUp() override {
        SdkMedia::SetUp();
        if (HasFatalFailure()) return;
        // States (a cut link's 2) come with the stream pool's tick: a short one.
        Ostrel::MediaDock::MediaDockTimings t;
        t.poolTickMs = 50;
        Ostrel::MediaDock::setMediaDockTimingsForTests(t);
        user = login();
        ASSERT_NE(0u, user);
    }

    void TearDown() override {
        SdkMedia::TearDown();
        Ostrel::MediaDock::setMediaDockTimingsForTests(Ostrel::MediaDock::MediaDockTimings());
    }

    uint32_t startDownload(Recorder& rec, const std::string& path, uint64_t sequence = 0, uint64_t time = 0,
                           const char* url = kRecordUrl) {
        uint32_t h = 0;
        const int rc = sequence || time
                           ? NORIX_SDK_StartDownloadByBrokenPos(user, &h, url, path.c_str(), &Recorder::onRaw,
                                                                &Recorder::onStatus, sequence, time, &rec)
                           : NORIX_SDK_StartDownload(user, &h, url, path.c_str(), &Recorder::onRaw,
                                                     &Recorder::onStatus, &rec);
        EXPECT_EQ(0, rc) << lastError().second;
        rec.setHandle(h);
        return rc == 0 ? h : 0;
    }

    // Waits until the download reports an end or a failure (state 2 or 12).
    static bool waitEnd(Recorder& rec) {
        return rec.waitFor([](Recorder& r) {
            for (const StateEvent& e : r.states)
                if (e.state == 2 || e.state == 12) return true;
            return false;
        });
    }

    static uint32_t position(uint32_t h) {
        uint32_t pos = 0xFFFF;
        EXPECT_EQ(0, NORIX_SDK_GetDownloadPos(h, &pos));
        return pos;
    }

    // Polls the position until it is `want` (it moves on the media thread).
    static bool waitPosition(uint32_t h, uint32_t want) {
        return waitUntil([&] {
            uint32_t pos = 0;
            return NORIX_SDK_GetDownloadPos(h, &pos) == 0 && pos == want;
        }, 15000);
    }

    // Exactly one end state `state` with this code and text, and none of the other end.
    static void expectOneEnd(Recorder& rec, int state, int code, const char* text) {
        const auto ends = rec.statesOf(state);
        ASSERT_EQ(1u, ends.size());
        EXPECT_EQ(text, ends[0].text);
        EXPECT_EQ(code, ends[0].result().code);
        EXPECT_EQ(0u, rec.count(state == 12 ? 2 : 12));
    }

    std::string lastSession() {
        const auto streams = userManager->streams();
        return streams.empty() ? std::string() : streams.back().sessionId;
    }

    // The files of an uncut download of the plan's content.
    std::pair<std::string, std::string> uncut(const testbed::SessionPlan& plan, const std::string& name) {
        userManager->setPlan("startDownloadStream", plan);
        Recorder rec;
        const std::string path = tempPath(name);
        const uint32_t h = startDownload(rec, path);
        EXPECT_TRUE(rec.waitState(12));
        stop(h, rec);
        return {readFile(path), readFile(path + ".index")};
    }

    uint32_t user = 0;
};

TEST_F(SdkDownload, WholeRecordIsWrittenAsReceivedAndEndsOnceWith12) {
    Recorder rec;
    rec.keepRaw = true;
    const std::string path = tempPath("whole.zrmd");
    const uint32_t h = startDownload(rec, path);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitState(12));
    EXPECT_EQ(100u, position(h));
    // The last key frame written: frame 50 of the record (sequence 52, 2000 ms).
    uint64_t sequence = 0, time = 0;
    EXPECT_EQ(0, NORIX_SDK_GetDownloadDetailInfo(h, &sequence, &time));
    EXPECT_EQ(52u, sequence);
    EXPECT_EQ(2u, time);
    int state = -1;
    EXPECT_EQ(0, NORIX_SDK_GetPlaybackState(h, &state));
    EXPECT_EQ(12, state);
    // The whole record at once.
    const auto links = media.links();
    ASSERT_FALSE(links.empty());
    ASSERT_FALSE(links.back().playSizes.empty());
    EXPECT_EQ(0xFFFFFFFFu, links.back().playSizes.front());
    stop(h, rec);

    // One end: "视频流结束" with code 0; the stream library's own end is not passed on.
    expectOneEnd(rec, 12, 0, "视频流结束");
    EXPECT_EQ(0, rec.late());

    // The data file is the header and every record as it came; the index one entry per key frame.
    const std::string data = readFile(path), index = readFile(path + ".index");
    ASSERT_GE(data.size(), 72u);
    EXPECT_EQ("FZRMD", data.substr(0, 5));
    EXPECT_EQ(links.back().mediaRecordsSent, rec.rawCount());
    EXPECT_TRUE(data.substr(72) == rec.rawJoined) << data.size() - 72 << " bytes against " << rec.rawJoined.size();
    // The headers describe the data up to the last key frame (frame 50).
    EXPECT_EQ(51u, le(data, 36, 8));  // frames
    EXPECT_EQ(2u, le(data, 28, 8));   // seconds: 51 frames at 25
    ASSERT_EQ(24u + 3 * 16, index.size());
    EXPECT_EQ("IZRMDF", index.substr(0, 6));
    EXPECT_EQ(3u, le(index, 12, 4));
    for (int i = 0; i < 3; ++i) {
        const uint64_t at = le(index, 24 + size_t(i) * 16 + 8, 8);
        ASSERT_LT(at + 24, data.size());
        EXPECT_EQ(0, data[at + 3]) << "entry " << i << " points at a key frame";
    }
}

TEST_F(SdkDownload, ProgressFollowsTheTimeWhenTheSizeIsUnknown) {
    // The URL's range is 600 s; a key frame every second at 5 frames a second. The server
    // stops sending after key frame 1500 (frame count 1501: 300 s written).
    testbed::SessionPlan plan = filePlan(madeUpContent(3000, 5, 5, 16));
    plan.stallAfter = 1 + 1501;
    userManager->setPlan("startDownloadStream", plan);
    Recorder rec;
    const uint32_t h = startDownload(rec, tempPath("time.zrmd"));
    ASSERT_NE(0u, h);
    EXPECT_TRUE(waitPosition(h, 50)) << position(h);
    uint64_t sequence = 0, time = 0;
    EXPECT_EQ(0, NORIX_SDK_GetDownloadDetailInfo(h, &sequence, &time));
    EXPECT_EQ(1502u, sequence);
    EXPECT_EQ(300u, time);
    EXPECT_EQ(0u, rec.count(12));
    stop(h, rec);
}

TEST_F(SdkDownload, ProgressFollowsTheBytesWhenTheSizeIsKnown) {
    // 1000-byte frames, a key frame every 10; the server stops after key frame 50 (51 frames,
    // 51000 bytes) and says the file has 102000. By time (2 s of 600) it would be 0.
    testbed::SessionPlan plan = filePlan(madeUpContent(200, 10, 25, 1000));
    plan.stallAfter = 1 + 51;
    plan.fileTotalSize = 102000;
    plan.fileStartTime = "20160615T080000Z";
    plan.fileEndTime = "20160615T081000Z";
    userManager->setPlan("startDownloadStream", plan);
    Recorder rec;
    const uint32_t h = startDownload(rec, tempPath("bytes.zrmd"), 0, 0, kRecordUrlWithoutTimes);
    ASSERT_NE(0u, h);
    EXPECT_TRUE(waitPosition(h, 50)) << position(h);
    stop(h, rec);
}

TEST_F(SdkDownload, ProgressShows100OnlyAfterTheEndOfFile) {
    // The last frame is a key frame and the size is exact: by bytes the download is complete
    // before the end-of-file notice, which the server holds back.
    auto content = madeUpContent(101, 10, 25, 500);
    testbed::SessionPlan plan = filePlan(content);
    plan.stallAfter = 1 + 101;
    plan.fileTotalSize = 101 * 500;
    userManager->setPlan("startDownloadStream", plan);
    Recorder rec;
    const uint32_t h = startDownload(rec, tempPath("end.zrmd"), 0, 0, kRecordUrlWithoutTimes);
    ASSERT_NE(0u, h);
    EXPECT_TRUE(waitPosition(h, 99)) << position(h);
    EXPECT_EQ(0u, rec.count(12));
    // Now the end of file.
    EXPECT_EQ(1, media.stall(lastSession(), false));
    ASSERT_TRUE(rec.waitState(12));
    EXPECT_EQ(100u, position(h));
    int64_t out = 0;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
    EXPECT_EQ(100, out);
    stop(h, rec);
    EXPECT_EQ(1u, rec.count(12));
}

TEST_F(SdkDownload, EndOfFileBeforeAnyPackageGives4117AndLeavesNoFiles) {
    testbed::SessionPlan plan = filePlan(madeUpContent(0, 10, 25, 100));
    plan.streamHeader = false;
    userManager->setPlan("startDownloadStream", plan);
    Recorder rec;
    const std::string path = tempPath("empty.zrmd");
    const uint32_t h = startDownload(rec, path);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(waitEnd(rec));
    EXPECT_EQ(0u, rec.rawCount());
    stop(h, rec);
    expectOneEnd(rec, 2, 4117, "无有效视频数据");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".index"));
}

// Ten seconds of camera 1 as a record URL names them.
const char* kTenSecondsUrl = "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T080010Z";

// Counts the records of a data file (after its 72-byte header); the largest time stamp.
size_t recordsIn(const std::string& data, uint64_t* lastStamp = nullptr) {
    size_t records = 0;
    for (size_t at = 72; at + 24 <= data.size(); at += size_t(le(data, at + 20, 4))) {
        if (uint8_t(data[at]) != 0xA5) return 0;
        if (lastStamp) *lastStamp = std::max(*lastStamp, le(data, at + 12, 4));
        ++records;
    }
    return records;
}

TEST_F(SdkDownload, ARecordWhoseFramesRunPastItsListedStopIsWrittenWhole) {
    // Listings give whole seconds: a record listed from 08:00:00 to 08:00:10 whose frames run
    // 0.6 s past its stop (265 frames at 25 a second), then its end of file.
    userManager->setCheckUrls(false);
    userManager->setPlan("startDownloadStream", filePlan(madeUpContent(265, 25, 25, 16)));
    Recorder rec;
    rec.keepRaw = true;
    const std::string path = tempPath("tail.zrmd");
    const uint32_t h = startDownload(rec, path, 0, 0, kTenSecondsUrl);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(waitEnd(rec));
    stop(h, rec);
    expectOneEnd(rec, 12, 0, "视频流结束");
    // Every record as it came: the stream header and all 265 frames.
    const std::string data = readFile(path);
    uint64_t lastStamp = 0;
    EXPECT_EQ(266u, recordsIn(data, &lastStamp));
    EXPECT_EQ(264u * 40, lastStamp);
    EXPECT_EQ(266u, rec.rawCount());
    EXPECT_TRUE(data.substr(72) == rec.rawJoined) << data.size() - 72 << " bytes against " << rec.rawJoined.size();
}

TEST_F(SdkDownload, TheEndOfADownloadEndsItsStream) {
    // 10 s of content; the server goes on sending it again and again with rising time stamps
    // after the record, with or without an end-of-file notice after the first pass. The download
    // ends at that notice, else at twice the range's frames (the URL's 10 s) or, without a
    // range, at twice the record's size (as the server tells it). Its stream ends with it: the
    // link is closed, and nothing reaches the raw-data callback after the end.
    struct Row {
        const char* name;
        const char* url;
        bool endNotice;
        size_t records;          // in the file: exactly (the end notice), else more than
        uint64_t maxSeconds;     // of the file's duration; 0: bounded by size
    } rows[] = {
        {"an end of file, and more behind it", kRecordUrl, true, 251, 10},
        {"twice the range", kTenSecondsUrl, false, 251, 21},  // the second that went past it
        {"twice the record's size", kRecordUrlWithoutTimes, false, 251, 0},
    };
    userManager->setCheckUrls(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testbed::SessionPlan plan = filePlan(madeUpContent(250, 25, 25, 16));
        plan.pastRecordEnd = true;
        plan.endNoticeThenMore = row.endNotice;
        plan.fileTotalSize = 10000;  // what the server says the record's size is
        userManager->setPlan("startDownloadStream", plan);
        Recorder rec;
        rec.keepRaw = true;
        const std::string path = tempPath(std::string("endless-") + row.name + ".zrmd");
        const uint32_t h = startDownload(rec, path, 0, 0, row.url);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(waitEnd(rec));
        EXPECT_EQ(100u, position(h));
        int state = -1;
        EXPECT_EQ(0, NORIX_SDK_GetPlaybackState(h, &state));
        EXPECT_EQ(12, state);
        // The link is closed by the client; nothing came after the end.
        EXPECT_TRUE(media.waitForLink(lastSession(), [](const testbed::LinkReport& l) { return !l.open; }, 15000));
        const auto ends = rec.statesOf(12);
        ASSERT_EQ(1u, ends.size());
        EXPECT_EQ(ends[0].rawBefore, rec.rawCount());
        stop(h, rec);
        expectOneEnd(rec, 12, 0, "视频流结束");

        // The files hold what the application got, every record within the bound.
        const std::string data = readFile(path);
        ASSERT_GE(data.size(), 72u);
        EXPECT_TRUE(data.substr(72) == rec.rawJoined) << data.size() - 72 << " bytes against " << rec.rawJoined.size();
        const size_t records = recordsIn(data);
        if (row.endNotice) {
            EXPECT_EQ(row.records, records);
        } else {
            EXPECT_GT(records, row.records);  // past the first pass
        }
        if (row.maxSeconds != 0) {
            EXPECT_LE(le(data, 28, 8), row.maxSeconds);  // duration (s)
        } else {
            EXPECT_LE(le(data, 44, 8), 2 * 10000u + 16);  // frame bytes
        }
    }
}

TEST_F(SdkDownload, FailedWritesEndWithAnIoErrorAndNever12) {
    // 300 frames of 1000 bytes against a limit of 100 KiB.
    testbed::SessionPlan plan = filePlan(madeUpContent(300, 10, 25, 1000));
    userManager->setPlan("startDownloadStream", plan);
    Recorder rec;
    const std::string path = tempPath("full.zrmd");
    uint32_t h = 0;
    {
        FileSizeLimit limit(100 * 1024);
        ASSERT_TRUE(limit.set());
        h = startDownload(rec, path);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(waitEnd(rec));
        // The rest of the record still arrives; wait for the end of file to be handled.
        EXPECT_TRUE(waitUntil([&] {
            int state = 0;
            return NORIX_SDK_GetPlaybackState(h, &state) == 0 && state == 12;
        }, 15000));
    }
    uint32_t pos = 0;
    EXPECT_EQ(0, NORIX_SDK_GetDownloadPos(h, &pos));
    EXPECT_LT(pos, 100u);
    stop(h, rec);
    expectOneEnd(rec, 2, -901, "IO异常");

    // The data file holds whole records only, up to the limit.
    const std::string data = readFile(path);
    ASSERT_GT(data.size(), 72u);
    EXPECT_LE(data.size(), 100u * 1024);
    size_t at = 72;
    while (at + 24 <= data.size()) at += size_t(le(data, at + 20, 4));
    EXPECT_EQ(data.size(), at) << "a record cut off at the end";
}

// ---- Resume ------------------------------------------------------------------------------------

std::shared_ptr<const testbed::StreamContent> realContent() {
    static std::shared_ptr<const testbed::StreamContent> content = [] {
        auto c = std::make_shared<testbed::StreamContent>();
        std::string error;
        EXPECT_TRUE(testbed::StreamContent::makeH264(*c, 120, 10, 320, 240, 25, &error)) << error;
        return c;
    }();
    return content;
}

struct CutCase {
    const char* name;
    std::vector<int> cuts;  // records each link sends before the server cuts it
};

TEST_F(SdkDownload, CutDownloadResumedAtItsBrokenPositionEqualsAnUncutOne) {
    const testbed::SessionPlan plan = filePlan(realContent());
    const auto whole = uncut(plan, "uncut.zrmd");
    ASSERT_GT(whole.first.size(), 72u);

    const CutCase cases[] = {
        {"in the middle of a group of pictures", {57}},
        {"right after a key frame", {42}},
        {"before the second key frame (break time 0: a fresh download)", {5}},
        {"twice", {35, 40}},
        {"three times", {45, 30, 50}},
    };
    int n = 0;
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tempPath("cut" + std::to_string(n++) + ".zrmd");
        uint64_t sequence = 0, time = 0;
        for (int cut : c.cuts) {
            testbed::SessionPlan cutPlan = plan;
            cutPlan.cutAfter = cut;
            userManager->setPlan("startDownloadStream", cutPlan);
            Recorder rec;
            const uint32_t h = startDownload(rec, path, sequence, time);
            ASSERT_NE(0u, h);
            if (sequence && time) {
                const auto s = userManager->streams().back();
                EXPECT_TRUE(s.hasBrokenPos);
                EXPECT_EQ(sequence, s.brokenSequence);
                EXPECT_EQ(time, s.brokenTimeStamp);
            }
            ASSERT_TRUE(waitEnd(rec));
            EXPECT_EQ(0u, rec.count(12)) << "the link was cut before the end";
            ASSERT_EQ(0, NORIX_SDK_GetDownloadDetailInfo(h, &sequence, &time));
            EXPECT_NE(0u, sequence);
            stop(h, rec);
        }
        userManager->setPlan("startDownloadStream", plan);
        Recorder rec;
        const uint32_t h = startDownload(rec, path, sequence, time);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(waitEnd(rec));
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_EQ(100u, position(h));
        stop(h, rec);
        EXPECT_TRUE(readFile(path) == whole.first) << "data file differs";
        EXPECT_TRUE(readFile(path + ".index") == whole.second) << "index file differs";
    }
}

TEST_F(SdkDownload, BreakFrameThatNeverComesEndsWithState2AndLosesNothing) {
    const testbed::SessionPlan plan = filePlan(realContent());
    const auto whole = uncut(plan, "uncut.zrmd");
    const std::string path = tempPath("never.zrmd");

    testbed::SessionPlan cutPlan = plan;
    cutPlan.cutAfter = 67;
    userManager->setPlan("startDownloadStream", cutPlan);
    uint64_t sequence = 0, time = 0;
    {
        Recorder rec;
        const uint32_t h = startDownload(rec, path);
        ASSERT_TRUE(waitEnd(rec));
        ASSERT_EQ(0, NORIX_SDK_GetDownloadDetailInfo(h, &sequence, &time));
        stop(h, rec);
    }
    ASSERT_EQ(62u, sequence);  // key frame 60 at 2400 ms
    ASSERT_EQ(2u, time);

    // A server that resumes behind the position it was given.
    testbed::SessionPlan behind = plan;
    behind.resumeBehindBreak = true;
    userManager->setPlan("startDownloadStream", behind);
    {
        Recorder rec;
        const uint32_t h = startDownload(rec, path, sequence, time);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(waitEnd(rec));
        EXPECT_TRUE(rec.waitFor([](Recorder& r) { return !r.rawTypes.empty(); }));
        uint64_t s2 = 0, t2 = 0;
        EXPECT_EQ(0, NORIX_SDK_GetDownloadDetailInfo(h, &s2, &t2));
        EXPECT_EQ(sequence, s2);
        EXPECT_EQ(time, t2);
        stop(h, rec);
        expectOneEnd(rec, 2, -201, "断点续传，未在源文件中找到断点续传点");
    }
    // The files end right behind the break key frame, as the uncut download had them there.
    const std::string data = readFile(path);
    ASSERT_GT(data.size(), 72u);
    EXPECT_TRUE(whole.first.compare(72, data.size() - 72, data, 72, std::string::npos) == 0);
    EXPECT_EQ(0, data[le(readFile(path + ".index"), 24 + 6 * 16 + 8, 8) + 3]);

    // A server that resumes where it is told finishes the same files.
    userManager->setPlan("startDownloadStream", plan);
    Recorder rec;
    const uint32_t h = startDownload(rec, path, sequence, time);
    ASSERT_TRUE(waitEnd(rec));
    EXPECT_EQ(1u, rec.count(12));
    stop(h, rec);
    EXPECT_TRUE(readFile(path) == whole.first);
    EXPECT_TRUE(readFile(path + ".index") == whole.second);
}

TEST_F(SdkDownload, ResumeWithoutItsFilesOrPositionFailsWith302) {
    const testbed::SessionPlan plan = filePlan(realContent());
    const auto whole = uncut(plan, "kept.zrmd");
    const std::string kept = tempPath("kept.zrmd");

    struct Case {
        const char* name;
        std::string path;
        uint64_t sequence, time;
        std::function<void()> before;
    } cases[] = {
        {"no files", tempPath("none.zrmd"), 27, 1, [] {}},
        {"no index file", tempPath("noindex.zrmd"), 27, 1,
         [&] { fs::copy_file(kept, tempPath("noindex.zrmd")); }},
        {"a position the files do not hold", kept, 9999, 1, [] {}},
        {"a time that does not go with the sequence", kept, 52, 1, [] {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const bool hadData = fs::exists(c.path);
        Recorder rec;
        uint32_t h = 0;
        EXPECT_EQ(-302, NORIX_SDK_StartDownloadByBrokenPos(user, &h, kRecordUrl, c.path.c_str(), &Recorder::onRaw,
                                                           &Recorder::onStatus, c.sequence, c.time, &rec));
        EXPECT_EQ("新建下载文件或原始文件进行断点续传打开失败!", lastError().second);
        EXPECT_NE(0u, h);
        uint32_t pos = 5;
        EXPECT_EQ(-202, NORIX_SDK_GetDownloadPos(h, &pos));
        EXPECT_EQ(0, NORIX_SDK_StopDownload(h));
        EXPECT_EQ(hadData, fs::exists(c.path));
        EXPECT_EQ(c.path == kept, fs::exists(c.path + ".index"));
    }
    // Failed resumes leave the files as they were.
    EXPECT_TRUE(readFile(kept) == whole.first);
    EXPECT_TRUE(readFile(kept + ".index") == whole.second);
    EXPECT_TRUE(userManager->streams().size() == 1) << "no stream was started for a failed resume";

    // A position of 0 starts afresh: the files are made anew.
    {
        std::ofstream junk(kept, std::ios::binary | std::ios::app);
        junk << "left over from somewhere else";
    }
    Recorder rec;
    const uint32_t h = startDownload(rec, kept, 52, 0);
    ASSERT_TRUE(rec.waitState(12));
    stop(h, rec);
    EXPECT_FALSE(userManager->streams().back().hasBrokenPos);
    EXPECT_TRUE(readFile(kept) == whole.first);
}

TEST_F(SdkDownload, OnlyTheProgressCommandIsServed) {
    Recorder rec;
    const uint32_t h = startDownload(rec, tempPath("cmd.zrmd"));
    ASSERT_TRUE(rec.waitState(12));
    int64_t out = -1;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
    EXPECT_EQ(100, out);
    for (int cmd : {1, 3, 6, 13, 15}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(-705, NORIX_SDK_ControlPlaybackState(h, cmd, nullptr, &out));
        EXPECT_EQ(-705, lastError().first);
    }
    NORIX_SDK_PlaybackSeekParam seek{};
    seek.seekType = 1;
    EXPECT_EQ(-705, NORIX_SDK_ControlPlaybackState(h, 5, &seek, nullptr));
    stop(h, rec);

    // The download queries on a live view.
    Recorder live;
    const uint32_t l = startLive(user, live);
    ASSERT_NE(0u, l);
    uint32_t pos = 3;
    EXPECT_EQ(-705, NORIX_SDK_GetDownloadPos(l, &pos));
    EXPECT_EQ(3u, pos);
    uint64_t sequence = 0, time = 0;
    EXPECT_EQ(-202, NORIX_SDK_GetDownloadDetailInfo(l, &sequence, &time));
    stop(l, live);
}

}  // namespace
