// Range streams where a record is passed over, comes up late or never, or is stopped while one
// of its threads is held at the worst moment: a seek back into records passed over plays them
// again, records of odd times play once each, a record plays only once its media link is up, a
// stop wakes a switch waiting for a link and stops channels whose handlers are running, and the
// download refuses a seek that comes in while its end holds the channel; seeks from handlers that
// get no answer, cannot be sent, or come after the end; states told on handler threads and
// the connection told before the records.

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HookHarness.h"
#include "MultiRecordHarness.h"
#include "SdkTestHooks.h"
#include "testbed/HeldDial.h"

namespace {

using namespace sdktest;
using Ostrel::NorixSdk::SdkTestHooks;

// Raw records (stream headers and frames) of these segments.
size_t rawOf(const std::vector<size_t>& frames) {
    size_t n = frames.size();
    for (size_t f : frames) n += f;
    return n;
}

std::vector<size_t> framesOf(const std::vector<Segment>& segs, size_t from = 0) {
    std::vector<size_t> out;
    for (size_t i = from; i < segs.size(); ++i) out.push_back(segs[i].frames);
    return out;
}

// Sets a hook of a point for the scope; none after it.
struct HookFor {
    HookFor(SdkTestHooks::Point p, SdkTestHooks::Hook hook) : point(p) {
        SdkTestHooks::instance()->setForTests(point, hook);
    }
    ~HookFor() { SdkTestHooks::instance()->setForTests(point, nullptr); }
    SdkTestHooks::Point point;
};

// ---- Records passed over -------------------------------------------------------------------------

TEST_F(SdkMultiRecord, ASeekBackIntoRecordsPassedOverPlaysThemAgain) {
    struct Row {
        const char* name;
        const char* refused;          // the record refused in the first pass (null: none)
        int64_t seekMs;               // from the range start, once the range has ended
        std::vector<size_t> first;    // frames of the records of the first pass
        std::vector<size_t> again;    // frames of the records played from the sought one on
    };
    const Row rows[] = {
        {"every record played to its end, back to the first", nullptr, 0, {50, 60, 70}, {50, 60, 70}},
        // 1 s into the second record: from its key frame there (frame 25 of 60).
        {"every record played to its end, back into the second", nullptr, 3000, {50, 60, 70}, {35, 70}},
        // Served again after its refusal: it plays now.
        {"the second record refused, then served", "080002", 2000, {50, 70}, {60, 70}},
    };
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.refused) userManager->setRecordRefused(dayTime(row.refused), true);
        Recorder rec;
        const uint32_t h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitState(12, 30000));
        if (row.refused) userManager->setRecordRefused(dayTime(row.refused), false);
        const std::vector<Segment> first = segments(rec);
        ASSERT_EQ(row.first, framesOf(first));
        EXPECT_EQ(row.refused ? 1u : 0u, rec.count(2));

        // Every record is behind the range now; the seek starts a new pass.
        ASSERT_EQ(0, seek(h, 1, row.seekMs)) << lastError().second;
        // The sought record plays again, and so do the records after it.
        const size_t want = rawOf(row.first) + rawOf(row.again);
        EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= want; }, 30000))
            << "the records from the one sought did not play again: " << rec.rawCount() << " of " << want
            << " raw records";
        EXPECT_EQ(row.again, framesOf(segments(rec), first.size()));
        EXPECT_EQ(row.refused ? 1u : 0u, rec.count(2));
        stop(h, rec);
        EXPECT_EQ(0, rec.late());
    }
}

// A record's end moving the range on, met by a seek from another thread. The end of the last
// record reaches the switch only after the 12 has been told (the 12 goes with the record's end
// of file, the switch hears of it from the channel's end state), and an application may seek at
// once. The hook holds the `end`-th record's end at RangeSeekStep `holdStep` (3: passing its
// record over, 4: about to switch to the next one) until the seek reaches `waitStep` (2: began
// its pass) or `waitMs` runs out. (The seek cannot get further while the end is held: the held
// thread is the one that tells the records' links.)
TEST_F(SdkMultiRecord, ASeekThatMeetsARecordsEndMovingTheRangeOnDecidesWhereItGoes) {
    // Camera 1: records of 50, 60 and 70 frames.
    struct Row {
        const char* name;
        int end;                     // the record whose end is held (1-based)
        uint64_t holdStep, waitStep;
        int waitMs;
        bool reached;                // whether the seek may reach waitStep while the end is held
        int64_t seekMs;
        std::vector<size_t> first;   // frames of the records played before the seek
        std::vector<size_t> again;   // ... from the sought one on
    };
    const Row rows[] = {
        // The seek waits for the end to pass the last record over, so that its new pass does
        // not count that record as played: otherwise the range ends after the second record.
        // (Held a second: long enough for a seek that does not wait to get past its start.)
        {"the last record's end passing it over; the seek into the second record", 3, 3, 2, 1000, false, 3000,
         {50, 60, 70}, {35, 70}},
        // The end has passed the second record over when the seek to the first begins: the
        // end's switch to the third record, decided before the seek, is dropped; otherwise it
        // cuts the first record short.
        {"the second record's end about to switch; the seek to the first", 2, 4, 2, 30000, true, 0, {50, 60},
         {50, 60, 70}},
    };
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> ends{0};          // records' ends seen at holdStep
        std::atomic<bool> holding{false};  // the end is being held
        std::atomic<bool> reached{false};  // the seek reached waitStep meanwhile
        const ScopedHook<SdkTestHooks::RangeSeekStep> held([&](uint32_t, uint64_t step) {
            if (step == row.waitStep && holding.load()) reached = true;
            if (step != row.holdStep || ++ends != row.end) return;
            holding = true;
            waitUntil([&] { return reached.load(); }, row.waitMs);
            holding = false;
        });
        Recorder rec;
        const uint32_t h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
        ASSERT_NE(0u, h);
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }, 30000)) << "the record did not end";
        ASSERT_EQ(0, seek(h, 1, row.seekMs)) << lastError().second;
        ASSERT_TRUE(waitUntil([&] { return !holding.load(); }, 30000));
        EXPECT_EQ(row.reached, reached.load());
        const size_t want = rawOf(row.first) + rawOf(row.again);
        EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= want; }, 30000))
            << "the records from the one sought did not play again: " << rec.rawCount() << " of " << want
            << " raw records";
        // Told once, whether before the seek or at the end of the pass it began.
        EXPECT_TRUE(rec.waitState(12, 30000));
        std::vector<size_t> played = row.first;
        played.insert(played.end(), row.again.begin(), row.again.end());
        EXPECT_EQ(played, framesOf(segments(rec)));
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_EQ(0u, rec.count(2));
        stop(h, rec);
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMultiRecordOddTimes, RecordsWhoseStopIsNotAfterTheirStartPlayOnceAndTheRangeEnds) {
    // The records of odd times served: each plays once, whole, and time moves on past it.
    struct Row {
        const char* name;
        uint32_t camera;
        std::vector<size_t> frames;  // of the records that came, in order
    };
    const Row rows[] = {
        {"stop before start, a record after it", 7, {25, 50}},
        {"stop equal to start, a record after it", 8, {25, 60}},
        {"stop missing, the last record", 9, {50, 25}},
        {"stop before start, the only record", 10, {25}},
    };
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        for (const Row& row : rows) {
            const std::string trace = std::string(download ? "download, " : "playback, ") + row.name;
            SCOPED_TRACE(trace);
            Recorder rec;
            const auto t0 = std::chrono::steady_clock::now();
            const uint32_t h = startKind(user, download, rec, rangeUrl(int(row.camera), "080000", "080100"),
                                         tempPath("odd-played.zrmd"));
            ASSERT_NE(0u, h);
            // A record played again and again never lets the range end.
            EXPECT_TRUE(rec.waitState(12, 20000)) << "the range did not end: " << segments(rec).size()
                                                  << " records played";
            const long long ms = msSince(t0);
            EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
            rec.stopped();
            EXPECT_EQ(row.frames, framesOf(segments(rec)));
            EXPECT_EQ(0u, rec.count(2));
            EXPECT_EQ(1u, rec.count(12));
            printFigures("odd times played", trace, rec, ms, 0, 0);
            EXPECT_EQ(0, rec.late());
        }
    }
}

// ---- Media links that come up late or never --------------------------------------------------------

TEST_F(SdkMultiRecord, RecordsWhoseLinksComeUpLatePlayWhole) {
    // Each record's media address is a listener that drops its dial for about half a second
    // once the record's stream has started: the dial is answered at the client's retry, about a
    // second after it. A record played or sought before its link is up would fail.
    const char* const starts[] = {"080000", "080002", "080004"};
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        const std::string trace = download ? "download" : "playback";
        SCOPED_TRACE(trace);
        std::unique_ptr<testbed::HeldDial> dials[3];
        for (int i = 0; i < 3; ++i) {
            dials[i].reset(new testbed::HeldDial);
            ASSERT_TRUE(dials[i]->start(media.host(), media.port()));
            userManager->setRecordMediaPort(dayTime(starts[i]), dials[i]->port());
        }
        const size_t before = userManager->streams().size();
        Recorder rec;
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("late.zrmd"));
        ASSERT_NE(0u, h);
        for (int i = 0; i < 3; ++i) {
            const std::string start = "starttime=" + dayTime(starts[i]);
            ASSERT_TRUE(userManager->waitForStreams([&](const std::vector<testbed::UserManager::Stream>& all) {
                for (size_t k = before; k < all.size(); ++k)
                    if (all[k].url.find(start) != std::string::npos) return true;
                return false;
            }, 20000)) << "record " << i << " was never started";
            dials[i]->releaseAfter(500);
        }
        ASSERT_TRUE(rec.waitState(12, 30000));
        const long long ms = msSince(t0);
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        rec.stopped();
        EXPECT_EQ((std::vector<size_t>{50, 60, 70}), framesOf(segments(rec)));
        EXPECT_EQ(0u, rec.count(2));
        EXPECT_EQ(1u, rec.count(12));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(1u, dials[i]->accepted()) << "record " << i;
        printFigures("late media links", trace, rec, ms, userManager->streams().size() - before, 3);
        EXPECT_EQ(0, rec.late());
        for (const char* s : starts) userManager->setRecordMediaPort(dayTime(s), 0);
    }
}

TEST_F(SdkMultiRecord, AStopWhileTheFirstRecordsLinkIsBeingMadeReturnsAtOnce) {
    // The first record's media address listens and never accepts: the switch waits for its link
    // (the libraries' own wait, 10 s) when the stop comes.
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        const std::string trace = download ? "download" : "playback";
        SCOPED_TRACE(trace);
        testbed::HeldDial never;
        ASSERT_TRUE(never.start(media.host(), media.port()));
        userManager->setRecordMediaPort(dayTime("080000"), never.port());
        const size_t before = userManager->streams().size();
        Recorder rec;
        const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("never.zrmd"));
        ASSERT_NE(0u, h);
        ASSERT_TRUE(userManager->waitForStreams(
            [&](const std::vector<testbed::UserManager::Stream>& all) { return all.size() > before; }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(0u, rec.count(12));
        int rc = -1;
        const long long ms = returnsWithin("the stop of a range waiting for a link (" + trace + ")", 30000,
                                           [&] { rc = NORIX_SDK_StopPlayback(h); });
        rec.stopped();
        EXPECT_EQ(0, rc);
        EXPECT_LT(ms, 2000) << "the stop waited for the link wait to run out";
        std::cout << "stop while a record's link is being made [" << trace << "]: " << ms << " ms" << std::endl;
        EXPECT_EQ(0u, never.accepted());
        EXPECT_EQ(0u, rec.count(2));
        EXPECT_EQ(0, rec.late());
        userManager->setRecordMediaPort(dayTime("080000"), 0);
    }
}

// ---- Threads held at the worst moment ----------------------------------------------------------------

// Holds the first record state that reaches a range (on its channel's handler thread) until the
// range's stop is about to stop its channels, and a moment more, so that the stop meets the
// handler still running.
struct HeldStateHandler {
    struct Steps {
        std::atomic<bool> armed{true}, held{false}, stopping{false}, released{false};
    };
    static Steps*& steps() {
        static Steps* s = nullptr;
        return s;
    }
    static void onState(uint32_t, uint64_t) {
        Steps& s = *steps();
        if (!s.armed.exchange(false)) return;
        s.held = true;
        // Bounded: a stop that waits for this handler before its channels' stop is a fault the
        // test's own deadline shows.
        if (waitUntil([&] { return s.stopping.load(); }, 10000))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s.released = true;
    }
    static void onStopping(uint32_t, uint64_t) {
        if (steps()->held.load()) steps()->stopping = true;
    }
    explicit HeldStateHandler(Steps& s) {
        steps() = &s;
        SdkTestHooks::instance()->setForTests(SdkTestHooks::MultiRecordState, &HeldStateHandler::onState);
        SdkTestHooks::instance()->setForTests(SdkTestHooks::MultiRecordStopping, &HeldStateHandler::onStopping);
    }
    ~HeldStateHandler() {
        SdkTestHooks::instance()->setForTests(SdkTestHooks::MultiRecordState, nullptr);
        SdkTestHooks::instance()->setForTests(SdkTestHooks::MultiRecordStopping, nullptr);
    }
};

TEST_F(SdkMultiRecord, AStopWhileARecordChannelsStatusHandlerRunsReturns) {
    // The stop waits for the channel's handler; the handler notes the state under the range's
    // channel lock: a stop that holds that lock meanwhile never returns.
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        const std::string trace = download ? "download" : "playback";
        SCOPED_TRACE(trace);
        HeldStateHandler::Steps steps;
        HeldStateHandler held(steps);
        Recorder rec;
        const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("held.zrmd"));
        ASSERT_NE(0u, h);
        endIfHung(waitUntil([&] { return steps.held.load(); }, 20000), "the first record state (" + trace + ")");
        int rc = -1;
        const long long ms = returnsWithin("the stop while a record channel's handler runs (" + trace + ")", 30000,
                                           [&] { rc = NORIX_SDK_StopPlayback(h); });
        rec.stopped();
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(steps.stopping.load()) << "the stop did not meet the held handler";
        EXPECT_TRUE(steps.released.load());
        std::cout << "stop while a record channel's handler runs [" << trace << "]: " << ms << " ms" << std::endl;
        EXPECT_EQ(0, rec.late());
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
    }
}

// Seeks a range download back to its start from inside its end, between the moment the end
// holds the current channel and its stop.
struct SeekInsideTheEnd {
    struct Steps {
        std::atomic<int> calls{0}, seekResult{-1};
        std::mutex lock;
        std::string seekError;  // under lock
    };
    static Steps*& steps() {
        static Steps* s = nullptr;
        return s;
    }
    static void hook(uint32_t handle, uint64_t step) {
        if (step != 3) return;
        Steps& s = *steps();
        if (s.calls++ != 0) return;
        NORIX_SDK_PlaybackSeekParam p;
        std::memset(&p, 0, sizeof p);
        p.seekType = 1;
        p.milliseconds = 0;
        s.seekResult = NORIX_SDK_ControlPlaybackState(handle, 5, &p, nullptr);
        if (s.seekResult != 0) {
            std::lock_guard<std::mutex> lk(s.lock);
            s.seekError = lastError().second;
        }
    }
    explicit SeekInsideTheEnd(Steps& s) {
        steps() = &s;
        SdkTestHooks::instance()->setForTests(SdkTestHooks::DownloadEnd, &SeekInsideTheEnd::hook);
    }
    ~SeekInsideTheEnd() { SdkTestHooks::instance()->setForTests(SdkTestHooks::DownloadEnd, nullptr); }
};

TEST_F(SdkMultiRecord, ASeekFromInsideTheEndOfADownloadIsRefusedAndOpensNothing) {
    // One record a page, each page slow, no end mark: the last record ends before the list is
    // complete, and the download ends on the locate step's thread once it is. A seek that comes
    // in while the end stops the channel it holds finds the download over: refused, it opens
    // nothing, and the end goes on to its 12.
    userManager->setRecordPageSize(1);
    userManager->setRecordEndMark(false);
    kit.setDelay(testbed::UserManager::kModule, "nextQueryDvsRecordFile", 1000);
    const uint32_t user = login();
    SeekInsideTheEnd::Steps steps;
    SeekInsideTheEnd seeking(steps);
    Recorder rec;
    const uint32_t h = startKind(user, true, rec, rangeUrl(1, "080000", "080100"), tempPath("end-seek.zrmd"));
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitState(12, 30000));
    EXPECT_EQ(1, steps.calls.load()) << "the end did not stop the range's channel it held";
    {
        std::lock_guard<std::mutex> lk(steps.lock);
        EXPECT_EQ(-705, steps.seekResult.load()) << steps.seekError;
    }
    // The stream the end held (the last record's) is stopped; no record is opened again.
    EXPECT_TRUE(userManager->waitForStreams(
        [](const std::vector<testbed::UserManager::Stream>& all) { return all.size() > 2 && all[2].stopped; }, 10000));
    int rc = -1;
    returnsWithin("the stop of the download", 30000, [&] { rc = NORIX_SDK_StopDownload(h); });
    rec.stopped();
    EXPECT_EQ(0, rc);
    const auto streams = userManager->streams();
    ASSERT_EQ(3u, streams.size());
    EXPECT_NE(std::string::npos, streams[2].url.find("starttime=" + dayTime("080004"))) << streams[2].url;
    EXPECT_EQ(1u, rec.count(12));
    EXPECT_EQ(12, rec.stateNumbers().back());
    EXPECT_EQ(0, rec.late());
}

// ---- Stops during a start, stops that meet -------------------------------------------------------

TEST_F(SdkMultiRecord, ADownloadStoppedWhileItsFilesOpenIsStoppedAndDeliversNothing) {
    // Another thread stops the handle the moment its start opens the files: the stop finds it,
    // the stream is never started, and the stop returns once the start has ended.
    const uint32_t user = login();
    for (const HandleKind kind : {HandleKind::RecordDownload, HandleKind::RangeDownload}) {
        const std::string trace = kind == HandleKind::RecordDownload ? "one record" : "a range";
        SCOPED_TRACE(trace);
        Recorder rec;
        std::atomic<bool> foundStarting{false}, stopReturned{false};
        std::atomic<int> rc{-1};
        std::thread stopper;
        const ScopedHook<SdkTestHooks::StopWhileStarting> found([&](uint32_t, uint64_t) { foundStarting = true; });
        const ScopedHook<SdkTestHooks::DownloadOpening> opening([&](uint32_t handle, uint64_t) {
            stopper = std::thread([&, handle] {
                rc = NORIX_SDK_StopDownload(handle);
                stopReturned = true;
            });
            // Held until the stop found the start (or, where it does not, returned).
            waitUntil([&] { return foundStarting.load() || stopReturned.load(); }, 10000);
        });
        const size_t streamsBefore = userManager->streams().size();
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t h = startHandle(user, kind, rec, tempPath("opening.zrmd"));
        EXPECT_NE(0u, h);
        endIfHung(waitUntil([&] { return stopReturned.load(); }, 20000), "a stop while a download's files open");
        const long long ms = msSince(t0);
        stopper.join();
        rec.stopped();
        EXPECT_EQ(0, rc.load());
        EXPECT_TRUE(foundStarting.load());
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
        EXPECT_EQ(streamsBefore, userManager->streams().size()) << "a stream was started after the stop";
        EXPECT_EQ(0u, rec.rawCount());
        EXPECT_TRUE(rec.stateNumbers().empty());
        int64_t out = 0;
        EXPECT_EQ(-202, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
        EXPECT_EQ(0, rec.late());
        std::cout << "stop while a download's files open [" << trace << "]: start and stop over in " << ms << " ms, "
                  << rec.rawCount() << " raw records, " << rec.stateNumbers().size() << " states" << std::endl;
    }
}

TEST_F(SdkMultiRecord, AHandleStoppedFromItsCallbackWhileItsStartIsHeldEndsWithoutAStopFromOutside) {
    // The start is held after its stream started until the state-3 callback stopped the handle;
    // nothing stops it from outside afterwards: the start itself ends it.
    const uint32_t user = login();
    for (const HandleKind kind : {HandleKind::Live, HandleKind::Record, HandleKind::RecordDownload}) {
        const std::string trace = kind == HandleKind::Live ? "live view" : kind == HandleKind::Record ? "one record" : "a download";
        SCOPED_TRACE(trace);
        Recorder rec;
        std::atomic<bool> stoppedInside{false};
        std::atomic<int> rc{-1};
        rec.onState = [&](uint32_t handle, int state) {
            if (state != 3 || stoppedInside.load()) return;
            rc = NORIX_SDK_StopPlayback(handle);
            stoppedInside = true;
        };
        const ScopedHook<SdkTestHooks::HandleStarted> held(
            [&](uint32_t, uint64_t) { waitUntil([&] { return stoppedInside.load(); }, 10000); });
        const uint32_t h = startHandle(user, kind, rec, tempPath("held-start.zrmd"));
        EXPECT_NE(0u, h);
        // The start returned: it has stopped the handle.
        rec.stopped();
        EXPECT_TRUE(stoppedInside.load());
        EXPECT_EQ(0, rc.load());
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, 2000)) << media.openLinks() << " links open";
        const long long ms = msSince(t0);
        int64_t out = 0;
        EXPECT_EQ(-202, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
        EXPECT_EQ(0, rec.late());
        std::cout << "stop from the state-3 callback while the start is held [" << trace << "]: links closed "
                  << ms << " ms after the start returned" << std::endl;
    }
}

TEST_F(SdkMultiRecord, ALogoutWhileAStartIsHeldStopsThatHandleAndWaitsForIt) {
    // The start is held after its stream started while another thread logs its user out: the
    // logout waits for the start, which then stops its handle; nothing of it outlives the user.
    for (const HandleKind kind : {HandleKind::Live, HandleKind::Record, HandleKind::RecordDownload}) {
        const std::string trace = kind == HandleKind::Live ? "live view" : kind == HandleKind::Record ? "one record" : "a download";
        SCOPED_TRACE(trace);
        const uint32_t user = login();
        Recorder rec;
        std::atomic<bool> startReturned{false}, logoutReturned{false}, returnedAfterStart{false};
        std::atomic<pid_t> logoutTid{0};
        std::atomic<int> logoutRc{-1};
        std::thread logout;
        {
            const ScopedHook<SdkTestHooks::HandleStarted> held([&](uint32_t, uint64_t) {
                logout = std::thread([&] {
                    logoutTid = threadId();
                    logoutRc = NORIX_SDK_Logout(user);
                    returnedAfterStart = startReturned.load();
                    logoutReturned = true;
                });
                // Released once the logout waits (its thread blocked) or has returned.
                waitUntil([&] {
                    return logoutReturned.load() || (logoutTid.load() != 0 && threadSleeps(logoutTid.load()));
                }, 10000);
            });
            const uint32_t h = startHandle(user, kind, rec, tempPath("logout-start.zrmd"));
            EXPECT_NE(0u, h);
            startReturned = true;
        }
        endIfHung(waitUntil([&] { return logoutReturned.load(); }, 20000), "a logout beside a held start");
        logout.join();
        rec.stopped();
        EXPECT_EQ(0, logoutRc.load());
        EXPECT_TRUE(returnedAfterStart.load()) << "the logout returned while the start still ran";
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, 2000)) << media.openLinks() << " links open";
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMultiRecord, AStopWaitsForAStatusCallbackOnTheRangesOwnThreads) {
    // The range's first record is refused: its state 2 is told from the range's own timer, not
    // from a channel's handler, so no channel's stop waits for it. The callback is held while
    // another thread stops the handle: the stop returns only after the callback returned.
    const uint32_t user = login();
    userManager->setRecordRefused(dayTime("080000"), true);
    Recorder rec;
    std::atomic<bool> entered{false}, release{false}, callbackReturned{false};
    std::atomic<bool> stopReturned{false}, returnedAfterCallback{false};
    std::atomic<pid_t> stopperTid{0};
    rec.onState = [&](uint32_t, int state) {
        if (state != 2 || entered.exchange(true)) return;
        waitUntil([&] { return release.load(); }, 20000);
        callbackReturned = true;
    };
    const uint32_t h = startKind(user, false, rec, rangeUrl(1, "080000", "080100"), "");
    ASSERT_NE(0u, h);
    endIfHung(waitUntil([&] { return entered.load(); }, 20000), "the state-2 callback of a refused record");
    const auto t0 = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        stopperTid = threadId();
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        returnedAfterCallback = callbackReturned.load();
        stopReturned = true;
    });
    // Released once the stop waits (its thread is blocked: for the range's timer, or for the
    // threads inside the gate), or has returned without waiting.
    EXPECT_TRUE(waitUntil([&] {
        return stopReturned.load() || (stopperTid.load() != 0 && threadSleeps(stopperTid.load()));
    }, 10000));
    release = true;
    endIfHung(waitUntil([&] { return stopReturned.load(); }, 20000), "the stop of a range whose callback is held");
    const long long ms = msSince(t0);
    stopper.join();
    rec.stopped();
    EXPECT_TRUE(returnedAfterCallback.load()) << "the stop returned while the state-2 callback still ran";
    EXPECT_EQ(0, rec.late());
    std::cout << "stop while a state-2 callback of the range's timer is held: " << ms << " ms, returned "
              << (returnedAfterCallback.load() ? "after" : "before") << " the callback" << std::endl;
    userManager->setRecordRefused(dayTime("080000"), false);
}

TEST_F(SdkMultiRecord, CallbacksThatStopEachOthersHandlesBothReturnAndLeaveEveryThreadFree) {
    // A's callback stops B while B's stops A, both at once (each waits at a meeting point for the
    // other): neither stop may wait for the other's callback. Both handles end, no media thread
    // is kept, a view started afterwards gets its media and the logout returns.
    struct Row {
        const char* name;
        HandleKind a, b;
        bool bOnState3;  // B's stop is made from its state-3 callback, else from its raw data
        int pairs;
    };
    const Row rows[] = {
        {"two live views, raw data, four pairs one after the other", HandleKind::Live, HandleKind::Live, false, 4},
        {"a live view and a range, raw data", HandleKind::Live, HandleKind::Range, false, 1},
        {"a live view and a download of a range, raw data", HandleKind::Live, HandleKind::RangeDownload, false, 1},
        {"a live view's raw data and a download's state 3", HandleKind::Live, HandleKind::RecordDownload, true, 1},
    };
    const uint32_t user = login();
    userManager->setRecordPace(1.0);
    for (const Row& row : rows) {
        for (int pair = 0; pair < row.pairs; ++pair) {
            const std::string trace = std::string(row.name) + ", pair " + std::to_string(pair + 1);
            SCOPED_TRACE(trace);
            Recorder recA, recB;
            std::atomic<uint32_t> handleA{0}, handleB{0};
            std::mutex meetLock;
            std::condition_variable meetChanged;
            int arrived = 0;
            std::atomic<bool> met{false};
            std::atomic<int> returned{0}, rcA{-1}, rcB{-1};
            std::atomic<long long> msA{0}, msB{0};
            // Once both handles are known: waits for the other side, then stops its handle.
            auto meetAndStop = [&](std::atomic<uint32_t>& other, std::atomic<int>& rc, std::atomic<long long>& ms) {
                {
                    std::unique_lock<std::mutex> lk(meetLock);
                    ++arrived;
                    meetChanged.notify_all();
                    if (meetChanged.wait_for(lk, std::chrono::seconds(5), [&] { return arrived == 2; })) met = true;
                }
                const auto t0 = std::chrono::steady_clock::now();
                rc = NORIX_SDK_StopPlayback(other.load());
                ms = msSince(t0);
                ++returned;
            };
            std::atomic<bool> calledA{false}, calledB{false};
            recA.onRawRecord = [&](uint32_t, size_t) {
                if (handleB.load() == 0 || calledA.exchange(true)) return;
                meetAndStop(handleB, rcA, msA);
            };
            auto bSide = [&] {
                if (handleA.load() == 0 || calledB.exchange(true)) return;
                meetAndStop(handleA, rcB, msB);
            };
            if (row.bOnState3)
                recB.onState = [&](uint32_t, int state) {
                    if (state == 3) bSide();
                };
            else
                recB.onRawRecord = [&](uint32_t, size_t) { bSide(); };
            // B's callback may stop A while B's start still runs: A's stop of B then waits for that
            // start, which waits for B's callback.
            const std::string path = tempPath("meet.zrmd");
            handleA = startHandle(user, row.a, recA, path + ".a");
            ASSERT_NE(0u, handleA.load());
            const uint32_t b = startHandle(user, row.b, recB, path);
            ASSERT_NE(0u, b);
            handleB = b;
            endIfHung(waitUntil([&] { return returned.load() == 2; }, 20000), "two stops that meet (" + trace + ")");
            EXPECT_TRUE(met.load()) << "the two callbacks did not run at once";
            EXPECT_EQ(0, rcA.load());
            EXPECT_EQ(0, rcB.load());
            // No stop from outside: both handles end on their own once their callbacks returned.
            EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; })) << media.openLinks() << " links open";
            recA.stopped();
            recB.stopped();
            int64_t out = 0;
            EXPECT_EQ(-202, NORIX_SDK_ControlPlaybackState(handleA.load(), 8, nullptr, &out));
            EXPECT_EQ(-202, NORIX_SDK_ControlPlaybackState(b, 8, nullptr, &out));
            EXPECT_EQ(0, recA.late());
            EXPECT_EQ(0, recB.late());
            std::cout << "stops that meet [" << trace << "]: A's stop of B " << rcA.load() << " in " << msA.load()
                      << " ms, B's stop of A " << rcB.load() << " in " << msB.load() << " ms" << std::endl;
        }
    }
    // Every media thread is free: a view started now gets its media, and the logout returns.
    Recorder third;
    const uint32_t h = startHandle(user, HandleKind::Live, third, "");
    ASSERT_NE(0u, h);
    EXPECT_TRUE(third.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }, 15000)) << third.rawCount();
    int rc = -1;
    const long long ms = returnsWithin("the logout after stops that met", 20000, [&] { rc = NORIX_SDK_Logout(user); });
    third.stopped();
    EXPECT_EQ(0, rc);
    std::cout << "a view after stops that met: " << third.rawCount() << " raw records; the logout returned in " << ms
              << " ms" << std::endl;
}

// ---- Seeks that get no answer, that cannot be sent, or that come after the end --------------------

// One record of camera 3: 100 frames over 4 s.
const char* const kLongRecordUrl = "VDR://local/dvsid=1001/camera=3?starttime=20160615T080000Z&stoptime=20160615T080004Z";
// One record of camera 1: 50 frames over 2 s.
const char* const kShortRecordUrl = "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T080002Z";

TEST_F(SdkMultiRecord, AnUnansweredSeekFromTheRawDataCallbackIsGivenUpWithinItsWaitAndTheRecordsFlowAgain) {
    // The media server takes seeks and never answers them (a range's: those after the one that
    // opens each record). A seek made from the raw-data callback returns at once; once its wait
    // (1 s here) is over it is given up: state 8 is told and the records flow again, one record
    // and range alike.
    struct Row {
        const char* name;
        std::string url;
        int seeksAnswered;
        size_t records;  // raw records of the whole stream
    };
    const Row rows[] = {
        {"one record", kLongRecordUrl, 0, 101},
        {"a range", rangeUrl(1, "080000", "080100"), 1, 183},
    };
    const unsigned waitMs = 1000;
    ShortRecordWaits waits(waitMs, 10000);
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        userManager->setRecordSeeksAnswered(row.seeksAnswered);
        Recorder rec;
        std::atomic<bool> returned{false};
        std::atomic<int> rc{-1};
        std::atomic<long long> callMs{0};
        std::atomic<size_t> seekAt{0};
        std::chrono::steady_clock::time_point sought;
        rec.onRawRecord = [&](uint32_t handle, size_t n) {
            if (n != 10 || returned.load()) return;
            sought = std::chrono::steady_clock::now();
            rc = seek(handle, 1, 1000);
            callMs = msSince(sought);
            seekAt = n;
            returned = true;
        };
        const uint32_t h = startKind(user, false, rec, row.url, "");
        ASSERT_NE(0u, h);
        endIfHung(waitUntil([&] { return returned.load(); }, 20000), std::string("the seek of ") + row.name);
        EXPECT_EQ(0, rc.load());
        EXPECT_LT(callMs.load(), 1000);
        ASSERT_TRUE(rec.waitState(8, 8000)) << "no failure told; states " << ::testing::PrintToString(rec.stateNumbers());
        const long long toldMs = msSince(sought);
        const StateEvent told = rec.statesOf(8).front();
        EXPECT_GE(toldMs, waitMs - 100);
        // Records flow again after it, up to the end.
        EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= told.rawBefore + 10; }, 10000))
            << "no records after the seek was given up";
        ASSERT_TRUE(rec.waitState(12, 20000)) << ::testing::PrintToString(rec.stateNumbers());
        EXPECT_EQ(1u, rec.count(8));
        const size_t total = rec.rawCount();
        returnsWithin("the stop", 30000, [&] { stop(h, rec); });
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": seek returned " << rc.load() << " in " << callMs.load() << " ms; state 8 "
                  << toldMs << " ms after it (" << (told.rawBefore - seekAt.load()) << " records between), "
                  << (total - told.rawBefore) << " records after it, " << total << " of " << row.records
                  << " in all" << std::endl;
    }
}

TEST_F(SdkMultiRecord, ACommandFromAHandlerWhoseLinkIsDownFails) {
    // One record whose link the media server cuts: a seek or a play command from the status
    // callback that tells the break (a handler's thread: both are sent without waiting) cannot
    // be sent, and says so. A play command that failed changed nothing: the speed and the play
    // state read as before it.
    struct Row {
        const char* name;
        int cmd;  // of NORIX_SDK_ControlPlaybackState
    };
    const Row rows[] = {{"seek", 5}, {"pause", 3}, {"faster", 10}};
    userManager->setRecordPace(1.0);
    userManager->setRecordCut(dayTime("080000"), 20);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec;
        std::atomic<bool> returned{false};
        std::atomic<int> rc{1}, toldState{0};
        std::atomic<int64_t> speedAfter{-99}, playStateAfter{-99};
        std::string error;  // written before `returned`
        rec.onState = [&](uint32_t handle, int state) {
            if ((state != 2 && state != 8) || returned.load()) return;
            toldState = state;
            rc = row.cmd == 5 ? seek(handle, 1, 0) : NORIX_SDK_ControlPlaybackState(handle, row.cmd, nullptr, nullptr);
            error = lastError().second;
            int64_t out = -99;
            if (NORIX_SDK_ControlPlaybackState(handle, NORIX_PLAYBACK_GET_SPEED, nullptr, &out) == 0) speedAfter = out;
            out = -99;
            if (NORIX_SDK_ControlPlaybackState(handle, NORIX_PLAYBACK_GET_PLAY_STATE, nullptr, &out) == 0)
                playStateAfter = out;
            returned = true;
        };
        const uint32_t h = startKind(user, false, rec, kLongRecordUrl, "");
        ASSERT_NE(0u, h);
        endIfHung(waitUntil([&] { return returned.load(); }, 30000), "the command after the link broke");
        EXPECT_EQ(-601, rc.load()) << error;
        EXPECT_EQ(1, speedAfter.load()) << "the failed command changed the speed";
        EXPECT_EQ(NORIX_PLAYBACK_STATE_PLAYING, playStateAfter.load()) << "the failed command changed the play state";
        returnsWithin("the stop", 30000, [&] { stop(h, rec); });
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << " from state " << toldState.load() << " of a cut link: " << rc.load() << " " << error
                  << std::endl;
    }
}

TEST_F(SdkMultiRecord, ADownloadSoughtFromItsEndIsRefusedAndOpensNothing) {
    // A seek from the status callback of the download's 12: refused with -705 and its text; no
    // stream is started after the 12 and nothing is told after it.
    struct Row {
        const char* name;
        std::string url;
    };
    const Row rows[] = {
        {"a range", rangeUrl(1, "080000", "080100")},
        {"one record", kLongRecordUrl},
    };
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec;
        std::atomic<bool> returned{false};
        std::atomic<int> rc{0};
        std::atomic<size_t> streamsAtEnd{0};
        std::string error;  // written before `returned`
        rec.onState = [&](uint32_t handle, int state) {
            if (state != 12 || returned.load()) return;
            streamsAtEnd = userManager->streams().size();
            rc = seek(handle, 1, 0);
            error = lastError().second;
            returned = true;
        };
        const size_t before = userManager->streams().size();
        const uint32_t h = startKind(user, true, rec, row.url, tempPath("sought-at-end.zrmd"));
        ASSERT_NE(0u, h);
        endIfHung(waitUntil([&] { return returned.load(); }, 30000), std::string("the end of ") + row.name);
        EXPECT_EQ(-705, rc.load()) << error;
        EXPECT_EQ("the download has ended: it cannot be sought", error);
        // The stop waits for whatever the seek could have set going.
        returnsWithin("the stop", 30000, [&] { stop(h, rec); });
        EXPECT_TRUE(streamsStoppedFrom(before)) << "a stream of the download was never stopped";
        const auto streams = userManager->streams();
        EXPECT_EQ(streamsAtEnd.load(), streams.size()) << "streams started after the end";
        for (size_t i = before; i < streams.size(); ++i) EXPECT_TRUE(streams[i].stopped) << streams[i].url;
        const std::vector<int> states = rec.stateNumbers();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(12, states.back()) << ::testing::PrintToString(states);
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": seek at the end " << rc.load() << " (" << error << "), "
                  << (streams.size() - streamsAtEnd.load()) << " streams started after it, states "
                  << ::testing::PrintToString(states) << std::endl;
    }
}

// The end of a range download met by a seek from another thread, held at one of its steps until
// the end has been told: `step` of RangeSeekStep, on the thread that armed it, waits for the 12.
struct EndInsideASeek {
    struct Steps {
        uint64_t step = 0;
        Recorder* rec = nullptr;
        std::atomic<bool> armed{false};
        std::atomic<int> held{0};     // times the hook held the seek
        std::atomic<bool> ended{false};  // the 12 came while it held it
        std::thread::id seeker;
        std::function<size_t()> streams;      // the platform's stream starts so far
        std::atomic<size_t> streamsAtEnd{0};  // ... once the 12 had come
    };
    static Steps*& steps() {
        static Steps* s = nullptr;
        return s;
    }
    static void hook(uint32_t, uint64_t step) {
        Steps& s = *steps();
        if (step != s.step || !s.armed.load() || std::this_thread::get_id() != s.seeker) return;
        s.armed = false;
        ++s.held;
        s.ended = waitUntil([&] { return s.rec->count(12) != 0; }, 15000);
        s.streamsAtEnd = s.streams();
    }
    explicit EndInsideASeek(Steps& s) {
        steps() = &s;
        SdkTestHooks::instance()->setForTests(SdkTestHooks::RangeSeekStep, &EndInsideASeek::hook);
    }
    ~EndInsideASeek() { SdkTestHooks::instance()->setForTests(SdkTestHooks::RangeSeekStep, nullptr); }
};

TEST_F(SdkMultiRecord, ASeekThatMeetsTheEndOfARangeDownloadOpensNothingAndTellsNothingAfterIt) {
    // The records come at their real pace. While the last one plays, another thread seeks the
    // download back to its first record, and the seek is held at one of its steps until the
    // last record has ended the download: the switch it makes must leave no record link open
    // and tell nothing after the 12.
    struct Row {
        const char* name;
        uint64_t step;
    };
    const Row rows[] = {
        // The end comes between the seek's look at the download and the switch: the switch
        // opens nothing.
        {"the end after the seek looked", 0},
        // The end comes once the switch has opened and sought the record, before it is made
        // current: its connection is not told and every link it opened is closed.
        {"the end after the switch sought its record", 1},
    };
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EndInsideASeek::Steps steps;
        Recorder rec;
        steps.step = row.step;
        steps.rec = &rec;
        steps.seeker = std::this_thread::get_id();
        steps.streams = [&] { return userManager->streams().size(); };
        EndInsideASeek held(steps);
        const size_t before = userManager->streams().size();
        const uint32_t h = startKind(user, true, rec, rangeUrl(1, "080000", "080100"), tempPath("end-in-seek.zrmd"));
        ASSERT_NE(0u, h);
        // The last record's stream header: the download is on its last record.
        endIfHung(rec.waitFor([](Recorder& r) { return std::count(r.rawTypes.begin(), r.rawTypes.end(), 3) >= 3; },
                              30000),
                  "the last record");
        ASSERT_EQ(0u, rec.count(12)) << "the last record ended before the seek";
        steps.armed = true;
        const int rc = seek(h, 1, 0);
        const std::string error = lastError().second;
        EXPECT_EQ(1, steps.held.load()) << "the seek did not reach the step";
        EXPECT_TRUE(steps.ended.load()) << "the download did not end while the seek was held";
        ASSERT_EQ(1u, rec.count(12));
        const size_t streamsAtEnd = steps.streamsAtEnd.load();
        // Every record link closed, without the application's stop.
        const bool closed = waitUntil([&] { return media.openLinks() == 0; }, 10000);
        EXPECT_TRUE(closed) << media.openLinks() << " record links open after the end";
        EXPECT_TRUE(streamsStoppedFrom(before)) << "a record stream left running after the end";
        const size_t openAfter = media.openLinks();
        const auto streams = userManager->streams();
        // No record is opened once the end has come (the one the held switch opened before it
        // is closed).
        EXPECT_EQ(streamsAtEnd, streams.size()) << "a record opened after the end";
        int stopRc = -1;
        returnsWithin("the stop of the download", 30000, [&] { stopRc = NORIX_SDK_StopDownload(h); });
        rec.stopped();
        EXPECT_EQ(0, stopRc);
        const std::vector<int> states = rec.stateNumbers();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(12, states.back()) << "told after the end: " << ::testing::PrintToString(states);
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": seek " << rc << " (" << (rc ? error : std::string("-")) << "), "
                  << (streams.size() - streamsAtEnd) << " streams started after the 12, " << openAfter
                  << " links open after it, states " << ::testing::PrintToString(states) << std::endl;
    }
}

TEST_F(SdkMultiRecord, ARangeDownloadEndedWhileAnotherThreadSeeksItLeavesNoRecordLinkOpen) {
    // Another thread seeks the download every 200 us across its three records, until the
    // download is over: by its 12, or by a write that fails (a file size limit). Whatever seek
    // meets the end, every record link is closed once it has been told, without the
    // application's stop, and nothing is told after it.
    struct Row {
        const char* name;
        rlim_t fileLimit;  // 0: none
        int endState;
        int rounds;
        bool seeks;  // the other thread seeks
    };
    const Row rows[] = {
        {"the 12", 0, 12, 12, true},
        {"a failed write", 8 * 1024, 2, 4, true},
        // The write fails in the first record: the record and the one ahead of it are open.
        {"a failed write, no seeks", 8 * 1024, 2, 1, false},
    };
    const uint32_t user = login();
    for (const Row& row : rows) {
        for (int round = 0; round < row.rounds; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            ASSERT_TRUE(waitUntil([&] { return media.openLinks() == 0; })) << "links left by the round before";
            Recorder rec;
            std::unique_ptr<FileSizeLimit> limit;
            if (row.fileLimit != 0) {
                limit.reset(new FileSizeLimit(row.fileLimit));
                ASSERT_TRUE(limit->set());
            }
            const size_t before = userManager->streams().size();
            std::atomic<bool> seeking{true};
            std::atomic<uint32_t> handle{0};
            std::atomic<int> accepted{0}, refused{0}, other{0};
            std::thread seeker([&] {
                const int64_t targets[] = {4500, 2500, 0, 5000};
                // Seeks for 20 s at most: a machine too slow for any record to end between two
                // seeks still sees the download end.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                for (size_t i = 0; seeking.load() && std::chrono::steady_clock::now() < until; ++i) {
                    const uint32_t h = handle.load();
                    if (h != 0 && row.seeks) {
                        const int rc = seek(h, 1, targets[i % 4]);
                        ++(rc == 0 ? accepted : rc == -705 ? refused : other);
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            const uint32_t h = startKind(user, true, rec, rangeUrl(1, "080000", "080100"), tempPath("seeked-end.zrmd"));
            handle = h;
            const bool ended = rec.waitFor([&](Recorder& r) {
                for (const StateEvent& e : r.states)
                    if (e.state == row.endState && (row.endState != 2 || e.result().code == -901)) return true;
                return false;
            }, 60000);
            // Seeks go on past the end, each refused.
            const int refusedAtEnd = refused.load();
            if (row.seeks) waitUntil([&] { return refused.load() >= refusedAtEnd + 20; }, 5000);
            seeking = false;
            seeker.join();
            limit.reset();
            ASSERT_TRUE(ended) << "the download never ended: " << ::testing::PrintToString(rec.stateNumbers());
            const bool closed = waitUntil([&] { return media.openLinks() == 0; }, 10000);
            const size_t openAfter = media.openLinks();
            EXPECT_TRUE(closed) << openAfter << " record links open after the end";
            EXPECT_TRUE(streamsStoppedFrom(before)) << "a record stream left running after the end";
            int stopRc = -1;
            returnsWithin("the stop of the download", 30000, [&] { stopRc = NORIX_SDK_StopDownload(h); });
            rec.stopped();
            EXPECT_EQ(0, stopRc);
            const std::vector<int> states = rec.stateNumbers();
            ASSERT_FALSE(states.empty());
            EXPECT_EQ(row.endState, states.back()) << "told after the end: " << ::testing::PrintToString(states);
            EXPECT_EQ(0, rec.late());
            std::cout << row.name << ", round " << round << ": " << accepted.load() << " seeks accepted, "
                      << refused.load() << " refused, " << other.load() << " other; " << openAfter
                      << " record links open after the end; " << (userManager->streams().size() - before)
                      << " streams" << std::endl;
        }
    }
}

TEST_F(SdkMultiRecord, ASeekFromAStatusCallbackToldByAHandlerReturnsAtOnceAndTheRecordsPlayAgain) {
    // States told on a stream channel's handler threads (the end of a record; a range's record
    // whose link breaks or stalls): a seek made from them waits for nothing those threads carry.
    // The range's records play again from the sought place; the end of a record's playback is
    // its end: the seek from its 12 is refused at once (-601) and nothing comes after it.
    struct Row {
        const char* name;
        std::string url;
        int state;  // the state whose callback seeks
        std::function<int(testbed::MediaServer&, const std::string&)> fault;  // on the range's second record
        int rc;           // what the seek returns
        bool playsAgain;  // records come after it
    };
    const Row rows[] = {
        {"one record, at its end", kShortRecordUrl, 12, nullptr, -601, false},
        {"a range, a link reset", rangeUrl(1, "080000", "080100"), 2,
         [](testbed::MediaServer& m, const std::string& id) { return m.cut(id); }, 0, true},
        {"a range, media stalled", rangeUrl(1, "080000", "080100"), 8,
         [](testbed::MediaServer& m, const std::string& id) { return m.stall(id, true); }, 0, true},
    };
    ShortRecordWaits waits(10000, 1000);
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = userManager->streams().size();
        Recorder rec;
        std::atomic<bool> returned{false};
        std::atomic<int> rc{-1};
        std::atomic<long long> callMs{0};
        std::atomic<size_t> rawAtSeek{0};
        rec.onState = [&](uint32_t handle, int state) {
            if (state != row.state || returned.load()) return;
            rawAtSeek = rec.rawCount();
            const auto t0 = std::chrono::steady_clock::now();
            rc = seek(handle, 1, 0);
            callMs = msSince(t0);
            returned = true;
        };
        const uint32_t h = startKind(user, false, rec, row.url, "");
        ASSERT_NE(0u, h);
        if (row.fault) {
            ASSERT_TRUE(userManager->waitForStreams(
                [&](const std::vector<testbed::UserManager::Stream>& s) { return s.size() >= before + 2; }));
            const testbed::UserManager::Stream second = userManager->streams()[before + 1];
            ASSERT_TRUE(media.waitForLink(second.sessionId,
                                          [](const testbed::LinkReport& l) { return l.mediaRecordsSent >= 15; }, 15000));
            EXPECT_EQ(1, row.fault(media, second.sessionId));
        }
        endIfHung(waitUntil([&] { return returned.load(); }, 30000), std::string("the seek of ") + row.name);
        EXPECT_EQ(row.rc, rc.load()) << lastError().second;
        EXPECT_LT(callMs.load(), 1000);
        if (row.playsAgain) {
            // The records play again from the start.
            EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= rawAtSeek.load() + 20; }, 15000))
                << "no records after the seek";
        } else {
            EXPECT_FALSE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() > rawAtSeek.load(); }, 2000))
                << "records after the end";
        }
        returnsWithin("the stop", 30000, [&] { stop(h, rec); });
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": the seek from state " << row.state << " returned " << rc.load() << " in "
                  << callMs.load() << " ms; " << (rec.rawCount() - rawAtSeek.load()) << " records after it" << std::endl;
    }
}

TEST_F(SdkMultiRecord, NoRecordOfAStreamArrivesBeforeItsConnectionIsTold) {
    // The application takes 500 ms over state 3: the stream's records are asked for only once
    // it has been told, so none arrives before it (a range download: none of a record before
    // that record's 3).
    struct Row {
        const char* name;
        bool live;
        bool download;
        std::string url;
    };
    const Row rows[] = {
        {"live view", true, false, kCamera},
        {"playback of one record", false, false, kLongRecordUrl},
        {"download of one record", false, true, kLongRecordUrl},
        {"download of a range", false, true, rangeUrl(1, "080000", "080100")},
    };
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec;
        rec.slowState = 3;
        rec.slowMs = 500;
        uint32_t h = 0;
        if (row.live) {
            ASSERT_EQ(0, NORIX_SDK_StartRealPlay(user, &h, row.url.c_str(), 0, &Recorder::onRaw, &Recorder::onStatus, &rec));
            rec.setHandle(h);
            ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 10; }));
        } else {
            h = startKind(user, row.download, rec, row.url, tempPath("told-first.zrmd"));
            ASSERT_NE(0u, h);
            ASSERT_TRUE(rec.waitState(12, 30000));
        }
        returnsWithin("the stop", 30000, [&] { stop(h, rec); });
        EXPECT_EQ(0, rec.late());
        std::vector<size_t> headers;  // where each stream's records begin
        std::vector<StateEvent> connected = rec.statesOf(3);
        rec.waitFor([&](Recorder& r) {
            for (size_t i = 0; i < r.rawTypes.size(); ++i)
                if (r.rawTypes[i] == 3) headers.push_back(i);
            return true;
        }, 0);
        ASSERT_FALSE(connected.empty());
        ASSERT_FALSE(headers.empty());
        for (size_t k = 0; k < connected.size() && k < headers.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_LE(connected[k].rawBefore, headers[k]) << "records of the stream came before its state 3";
        }
        std::cout << row.name << ": " << connected.size() << " states 3, the first with " << connected[0].rawBefore
                  << " records before it" << std::endl;
    }
}

}  // namespace


// ---- The record ahead ------------------------------------------------------------------------------

TEST_F(SdkMultiRecord, ARecordAheadWhoseStartIsHeldDelaysNothingBeforeItAndAStopCutsIt) {
    // The platform holds the start of the range's second (or third) record, which the range opens
    // ahead while the record before it plays. The record before it is current all the while: its
    // records come at once, a seek into it from another thread returns at once, and a stop
    // returns at once; the held start's answer, let go after the stop, only stops its stream.
    struct Row {
        const char* name;
        bool download;
        const char* held;       // the start time of the record whose start is held
        size_t rawBefore;       // raw records of the records before the one that plays
        int64_t seekMs;         // inside the record that plays
    };
    const Row rows[] = {
        {"a range, its second record held", false, "080002", 0, 1000},
        {"a range, its third record held", false, "080004", 51, 3000},
        {"a range download, its second record held", true, "080002", 0, 1000},
        {"a range download, its third record held", true, "080004", 51, 3000},
    };
    // What the record before the held one may take; the held start keeps its answer for good.
    constexpr long long kWithinMs = 1000;
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(waitUntil([&] { return media.openLinks() == 0; })) << "links left by the row before";
        const size_t before = userManager->streams().size();
        userManager->setRecordStartHeld(dayTime(row.held), true);
        Recorder rec;
        const uint32_t h = startKind(user, row.download, rec, rangeUrl(1, "080000", "080100"), tempPath("ahead.zrmd"));
        ASSERT_NE(0u, h);
        endIfHung(waitUntil([&] { return userManager->heldStarts() >= 1; }, 30000), "the held start of the record ahead");
        const auto heldAt = std::chrono::steady_clock::now();
        // A seek into the record that plays, from another thread, as soon as the start is held.
        std::atomic<int> seekRc{1};
        const long long seekMs = returnsWithin("a seek into the record that plays", 30000,
                                               [&] { seekRc = seek(h, 1, row.seekMs); });
        // Ten frames of the record that plays.
        const bool pictures = rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= row.rawBefore + 11; }, 20000);
        const long long picturesMs = msSince(heldAt);
        EXPECT_TRUE(pictures) << rec.rawCount() << " raw records";
        EXPECT_LT(picturesMs, kWithinMs) << "the record that plays waited for the held start of the one ahead";
        EXPECT_EQ(0, seekRc.load()) << lastError().second;
        EXPECT_LT(seekMs, kWithinMs) << "the seek waited for the held start of the record ahead";
        EXPECT_EQ(1, userManager->heldStarts()) << "the start of the record ahead is no longer asked";
        int stopRc = -1;
        const long long stopMs = returnsWithin("the stop", 30000, [&] {
            stopRc = row.download ? NORIX_SDK_StopDownload(h) : NORIX_SDK_StopPlayback(h);
        });
        rec.stopped();
        EXPECT_EQ(0, stopRc);
        EXPECT_LT(stopMs, kWithinMs);
        // Its answer, let go now, only stops the stream it started.
        userManager->setRecordStartHeld(dayTime(row.held), false);
        EXPECT_TRUE(waitUntil([&] { return userManager->heldStarts() == 0; }, 10000));
        EXPECT_TRUE(streamsStoppedFrom(before)) << "a record stream left running";
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, 10000)) << media.openLinks() << " links open";
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": pictures " << picturesMs << " ms after the hold, the seek " << seekRc.load()
                  << " in " << seekMs << " ms, the stop in " << stopMs << " ms" << std::endl;
    }
}

namespace {

// Holds a range's ahead timer at one step of its first opening that reaches that step
// (SdkTestHooks::AheadStep) until the test lets it go (30 s at most), and counts the calls of
// each step; `onCall` (if set) runs at every call, with the step and the number of this call of
// that step, on the ahead timer's thread. One range at a time.
class AheadHold {
public:
    typedef std::function<void(uint64_t step, int calls)> OnCall;
    explicit AheadHold(uint64_t step, OnCall onCall = nullptr)
        : m_step(step), m_onCall(std::move(onCall)), m_hook([this](uint32_t, uint64_t step) { called(step); }) {}
    ~AheadHold() { release(); }

    bool waitHeld(int timeoutMs) {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_changed.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return m_held; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    int calls(uint64_t step) const { return step < 3 ? m_calls[step].load() : 0; }

private:
    void called(uint64_t step) {
        if (step >= 3) return;
        // Counted once onCall is done: a test that sees the count sees what onCall noted. The
        // calls come from the range's one ahead timer, one at a time.
        if (m_onCall) m_onCall(step, m_calls[step].load() + 1);
        ++m_calls[step];
        if (step != m_step) return;
        std::unique_lock<std::mutex> lk(m_lock);
        if (m_held) return;
        m_held = true;
        m_changed.notify_all();
        m_changed.wait_for(lk, std::chrono::seconds(30), [&] { return m_released; });
    }

    const uint64_t m_step;
    const OnCall m_onCall;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
    std::atomic<int> m_calls[3] = {};
    ScopedHook<SdkTestHooks::AheadStep> m_hook;  // last: set once the rest is made, cleared first
};

// The streams the platform started for the record of camera 1 that starts at `hms`, from index
// `from` on.
std::vector<testbed::UserManager::Stream> recordStreams(const std::vector<testbed::UserManager::Stream>& all,
                                                        size_t from, const char* hms) {
    std::vector<testbed::UserManager::Stream> out;
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].url.find("starttime=" + dayTime(hms)) != std::string::npos) out.push_back(all[i]);
    return out;
}

}  // namespace

TEST_F(SdkMultiRecord, ARecordAheadClosedWhileItStartsLeavesNoStreamStartedOnThePlatform) {
    // The range's second record is opened ahead while the first plays, and the range closes its
    // channel while its start runs: a seek into the third record (the range plays on), the stop,
    // or the end of a download (a write that fails). Either the start has taken the platform's
    // answer (success) and is held on the ahead timer before it looks whether its channel is
    // still the range's, or the platform holds the start and answers it with success after the
    // end. Either way no stream of the second record is left started on the platform; after a
    // seek, while the range still plays.
    enum class Cut { Seek, Stop, End };
    struct Row {
        const char* name;
        bool download;
        bool platformHolds;  // the platform holds the start (else its answer is taken, the timer held)
        Cut cut;
    };
    const Row rows[] = {
        {"a range, its start answered, a seek into its third record", false, false, Cut::Seek},
        {"a range download, its start answered, a seek into its third record", true, false, Cut::Seek},
        {"a range, its start answered, its stop", false, false, Cut::Stop},
        {"a range download, its start answered, its stop", true, false, Cut::Stop},
        // (A seek elsewhere would wait for its own record's start behind the held one: the testbed
        // answers the starts of one method in turn.)
        {"a range download, its start held by the platform, a failed write", true, true, Cut::End},
    };
    // A record plays 20 s: the first one plays on for the whole row.
    userManager->setRecordPace(0.1);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(waitUntil([&] { return media.openLinks() == 0; })) << "links left by the row before";
        const size_t before = userManager->streams().size();
        std::unique_ptr<AheadHold> hold;
        if (row.platformHolds)
            userManager->setRecordStartHeld(dayTime("080002"), true);
        else
            hold.reset(new AheadHold(1));
        std::atomic<bool> stopping{false};
        const ScopedHook<SdkTestHooks::MultiRecordStopping> stopHook([&](uint32_t, uint64_t) { stopping = true; });
        Recorder rec;
        const uint32_t h = startKind(user, row.download, rec, rangeUrl(1, "080000", "080100"), tempPath("ahead-closed.zrmd"));
        ASSERT_NE(0u, h);
        if (row.platformHolds)
            endIfHung(waitUntil([&] { return userManager->heldStarts() >= 1; }, 30000), "the held start of the record ahead");
        else
            endIfHung(hold->waitHeld(30000), "the start of the record ahead");
        // Every stream of the second record the platform started is stopped.
        auto aheadStopped = [&](int timeoutMs) {
            return userManager->waitForStreams([&](const std::vector<testbed::UserManager::Stream>& all) {
                const std::vector<testbed::UserManager::Stream> ahead = recordStreams(all, before, "080002");
                for (const auto& s : ahead)
                    if (!s.stopped) return false;
                return !ahead.empty();
            }, timeoutMs);
        };
        // The platform answers the start (or the ahead timer goes on), once the range closed it.
        auto answer = [&] {
            if (!row.platformHolds) {
                ASSERT_EQ(1u, recordStreams(userManager->streams(), before, "080002").size());
                hold->release();
                return;
            }
            userManager->setRecordStartHeld(dayTime("080002"), false);
            EXPECT_TRUE(waitUntil([&] { return userManager->heldStarts() == 0; }, 10000));
        };
        long long cutMs = -1, stoppedMs = -1;
        if (row.cut == Cut::End) {
            // Every write fails from here on: the download ends with the next record.
            const auto limited = std::chrono::steady_clock::now();
            {
                FileSizeLimit limit(1);
                ASSERT_TRUE(limit.set());
                EXPECT_TRUE(rec.waitFor([](Recorder& r) {
                    for (const StateEvent& e : r.states)
                        if (e.state == 2) return true;
                    return false;
                }, 30000)) << "the write never failed";
            }
            cutMs = msSince(limited);
            const auto answered = std::chrono::steady_clock::now();
            answer();
            EXPECT_TRUE(aheadStopped(10000)) << "the stream of the record ahead was left started on the platform";
            stoppedMs = msSince(answered);
            int stopRc = -1;
            returnsWithin("the stop", 30000, [&] { stopRc = NORIX_SDK_StopDownload(h); });
            EXPECT_EQ(0, stopRc);
        } else if (row.cut == Cut::Seek) {
            int seekRc = 1;
            cutMs = returnsWithin("a seek into the third record", 30000, [&] { seekRc = seek(h, 1, 4500); });
            EXPECT_EQ(0, seekRc) << lastError().second;
            const auto answered = std::chrono::steady_clock::now();
            answer();
            // Stopped before the range's stop.
            EXPECT_TRUE(aheadStopped(10000)) << "the stream of the record ahead was left started on the platform";
            stoppedMs = msSince(answered);
            int stopRc = -1;
            returnsWithin("the stop", 30000, [&] { stopRc = row.download ? NORIX_SDK_StopDownload(h) : NORIX_SDK_StopPlayback(h); });
            EXPECT_EQ(0, stopRc);
        } else {
            // The stop waits for the ahead timer's call: let go once the stop has begun.
            std::atomic<int> stopRc{-1};
            std::atomic<bool> stopReturned{false};
            std::thread stopper([&] {
                stopRc = row.download ? NORIX_SDK_StopDownload(h) : NORIX_SDK_StopPlayback(h);
                stopReturned = true;
            });
            EXPECT_TRUE(waitUntil([&] { return stopping.load(); }, 30000)) << "the stop never began";
            const auto answered = std::chrono::steady_clock::now();
            answer();
            endIfHung(waitUntil([&] { return stopReturned.load(); }, 30000), "the stop of the range");
            cutMs = msSince(answered);
            stopper.join();
            EXPECT_EQ(0, stopRc.load());
            EXPECT_TRUE(aheadStopped(10000)) << "the stream of the record ahead was left started on the platform";
            stoppedMs = msSince(answered);
        }
        rec.stopped();
        EXPECT_TRUE(streamsStoppedFrom(before)) << "a record stream left running";
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, 10000)) << media.openLinks() << " links open";
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": the " << (row.cut == Cut::Seek ? "seek" : row.cut == Cut::Stop ? "stop" : "end")
                  << " in " << cutMs
                  << " ms, the record ahead stopped on the platform " << stoppedMs << " ms after its start went on"
                  << std::endl;
    }
}

TEST_F(SdkMultiRecord, ARequestForTheRecordAheadMadeForARecordNoLongerCurrentOpensNothing) {
    // The ahead timer takes the request for the second record (asked for when the first became
    // current), makes its channel and is held before it looks again whether the request still
    // holds. Meanwhile a seek makes the third record current, which has none ahead of it. Let go,
    // the timer starts nothing: the platform sees no start of the second record until a seek back
    // into the first asks for it again (the timer takes that request once it is done with the
    // one before), and then one.
    struct Row {
        const char* name;
        bool download;
    };
    const Row rows[] = {{"a range", false}, {"a range download", true}};
    userManager->setRecordPace(0.1);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(waitUntil([&] { return media.openLinks() == 0; })) << "links left by the row before";
        const size_t before = userManager->streams().size();
        // The second record's starts when the timer takes its second request.
        std::atomic<int> startsAtSecondRequest{-1};
        AheadHold hold(0, [&](uint64_t step, int calls) {
            if (step == 0 && calls == 2)
                startsAtSecondRequest = int(recordStreams(userManager->streams(), before, "080002").size());
        });
        Recorder rec;
        const uint32_t h = startKind(user, row.download, rec, rangeUrl(1, "080000", "080100"), tempPath("ahead-stale.zrmd"));
        ASSERT_NE(0u, h);
        endIfHung(hold.waitHeld(30000), "the request for the record ahead");
        int seekRc = 1;
        const long long seekMs = returnsWithin("a seek into the third record", 30000, [&] { seekRc = seek(h, 1, 4500); });
        EXPECT_EQ(0, seekRc) << lastError().second;
        hold.release();
        const long long backMs = returnsWithin("a seek back into the first record", 30000, [&] { seekRc = seek(h, 1, 500); });
        EXPECT_EQ(0, seekRc) << lastError().second;
        EXPECT_TRUE(waitUntil([&] { return hold.calls(0) >= 2; }, 30000)) << "the seek back asked for no record ahead";
        EXPECT_EQ(0, startsAtSecondRequest.load()) << "the second record was opened for a request made before the seek";
        // The request of the seek back opens it.
        EXPECT_TRUE(waitUntil([&] { return hold.calls(1) + hold.calls(2) >= 1; }, 30000));
        EXPECT_EQ(1u, recordStreams(userManager->streams(), before, "080002").size());
        int stopRc = -1;
        returnsWithin("the stop", 30000, [&] { stopRc = row.download ? NORIX_SDK_StopDownload(h) : NORIX_SDK_StopPlayback(h); });
        rec.stopped();
        EXPECT_EQ(0, stopRc);
        EXPECT_TRUE(streamsStoppedFrom(before)) << "a record stream left running";
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, 10000)) << media.openLinks() << " links open";
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": seeks in " << seekMs << " and " << backMs << " ms; starts of the second record when"
                  << " the seek back's request was taken: " << startsAtSecondRequest.load() << std::endl;
    }
}
