// Seeks of a playback whose media server leaves them unanswered, one record and a range alike:
// a seek made from any callback of the handle (a state told by the seek's own wait, a state told
// on the range's timers, the connection) returns at once; a stop or a logout ends a seek under
// way at once, whichever thread made it; the end of the stream ends a seek's wait, so that
// nothing is told after the end; a newer seek takes the place of the older one's wait; the stop
// stops the seek's wait, however long the stop is held.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "Base/Timer.h"
#include "HookHarness.h"
#include "MultiRecordHarness.h"
#include "SdkTestHooks.h"

namespace {

using namespace sdktest;
using Clock = std::chrono::steady_clock;

// One record of camera 3: 100 frames over 4 s.
const char* const kFourSeconds = "VDR://local/dvsid=1001/camera=3?starttime=20160615T080000Z&stoptime=20160615T080004Z";
// One record of camera 1: 50 frames over 2 s.
const char* const kTwoSeconds = "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T080002Z";

// The seek's wait in these tests: long beside what a seek or a stop that waits for nothing
// takes, so that one that waits for the answer shows.
constexpr unsigned kSeekWaitMs = 3000;
// What a seek that waits for nothing, and a stop that ends a seek at once, take at most here
// (a loaded machine, a sanitizer), far below the wait they must not sit out.
constexpr long long kSeekReturnsMs = 500;
constexpr long long kStopReturnsMs = 1000;

// Where the seek that is timed comes from.
enum class SeekFrom {
    SeeksWaitState,  // the status callback of the state 8 that an earlier seek's wait tells
    Connected,       // the status callback of the first state 3
    AnotherThread,   // an application thread (it waits for the answer)
};
// What ends the timed seek: a stop or a logout from the test's thread, or a stop of the handle
// from its own raw-data callback (which started the seeking thread and stops while the seek waits).
enum class EndBy { Stop, Logout, OwnRawCallback };

const char* nameOf(EndBy e) {
    switch (e) {
    case EndBy::Stop: return "stopped";
    case EndBy::Logout: return "logged out";
    case EndBy::OwnRawCallback: return "stopped from its own raw-data callback";
    }
    return "";
}

const char* nameOf(SeekFrom f) {
    switch (f) {
    case SeekFrom::SeeksWaitState: return "state 8";
    case SeekFrom::Connected: return "state 3";
    case SeekFrom::AnotherThread: return "another thread";
    }
    return "";
}

// One timed seek: when it began, when it returned and with what.
struct TimedSeek {
    std::atomic<bool> claimed{false};
    std::atomic<bool> began{false};
    std::atomic<bool> returned{false};
    std::atomic<int> rc{1};
    std::atomic<long long> ms{-1};
    Clock::time_point at;  // written before `began`

    void run(uint32_t handle, int64_t toMs) {
        if (claimed.exchange(true)) return;
        at = Clock::now();
        began = true;
        NORIX_SDK_PlaybackSeekParam p{};
        p.seekType = 1;
        p.milliseconds = toMs;
        rc = NORIX_SDK_ControlPlaybackState(handle, 5, &p, nullptr);
        ms = msSince(at);
        returned = true;
    }
};

TEST_F(SdkMultiRecord, ASeekFromACallbackOfTheHandleReturnsAtOnceAndAStopOrLogoutEndsASeekUnderWay) {
    // The media server answers no seek of the record (a range: none but the one that opens each
    // record). The timed seek is made from a callback of the handle, whichever thread tells it,
    // or from an application thread; 500 ms into it the handle is stopped, or its user logs out,
    // or (a seek on another thread, started by the raw-data callback) the raw-data callback stops
    // its own handle: a stop that returns at once and stops the stream once the callback has
    // returned, while the seek waiting on the other thread must end with it.
    struct Row {
        const char* kind;
        std::string url;
        int seeksAnswered;
        SeekFrom from;
        EndBy end;
    };
    const std::string range = rangeUrl(1, "080000", "080100");
    std::vector<Row> rows;
    for (EndBy end : {EndBy::Stop, EndBy::Logout})
        for (SeekFrom from : {SeekFrom::SeeksWaitState, SeekFrom::Connected, SeekFrom::AnotherThread}) {
            rows.push_back({"one record", kFourSeconds, 0, from, end});
            // A range tells the application no connection of its records.
            if (from != SeekFrom::Connected) rows.push_back({"a range", range, 1, from, end});
        }
    rows.push_back({"one record", kFourSeconds, 0, SeekFrom::AnotherThread, EndBy::OwnRawCallback});
    rows.push_back({"a range", range, 1, SeekFrom::AnotherThread, EndBy::OwnRawCallback});
    ShortRecordWaits waits(kSeekWaitMs, 10000);
    userManager->setRecordPace(1.0);
    for (const Row& row : rows) {
        const std::string trace = std::string(row.kind) + ", seek from " + nameOf(row.from) + ", " + nameOf(row.end);
        SCOPED_TRACE(trace);
        userManager->setRecordSeeksAnswered(row.seeksAnswered);
        const uint32_t user = login();
        Recorder rec;
        TimedSeek timed;
        std::atomic<bool> firstSeek{false};
        rec.onRawRecord = [&](uint32_t handle, size_t n) {
            // Unanswered: its wait tells state 8 once it is over.
            if (row.from == SeekFrom::SeeksWaitState && n == 3 && !firstSeek.exchange(true)) {
                NORIX_SDK_PlaybackSeekParam p{};
                p.seekType = 1;
                p.milliseconds = 1000;
                NORIX_SDK_ControlPlaybackState(handle, 5, &p, nullptr);
            }
        };
        rec.onState = [&](uint32_t handle, int state) {
            if ((row.from == SeekFrom::SeeksWaitState && state == 8) || (row.from == SeekFrom::Connected && state == 3))
                timed.run(handle, 2000);
        };
        std::thread seeker;
        // The raw-data callback's own stop: it starts the seeking thread, and 500 ms into the
        // seek stops its handle.
        std::atomic<int> ownRc{1};
        std::atomic<long long> ownMs{-1};
        std::atomic<bool> ownStopped{false};
        Clock::time_point ownStopAt;  // written before `ownStopped`
        std::atomic<bool> ownClaimed{false};
        if (row.end == EndBy::OwnRawCallback)
            rec.onRawRecord = [&](uint32_t handle, size_t n) {
                if (n < 3 || ownClaimed.exchange(true)) return;
                seeker = std::thread([&timed, handle] { timed.run(handle, 2000); });
                if (!waitUntil([&] { return timed.began.load(); }, 10000)) return;
                std::this_thread::sleep_until(timed.at + std::chrono::milliseconds(500));
                ownStopAt = Clock::now();
                ownRc = NORIX_SDK_StopPlayback(handle);
                ownMs = msSince(ownStopAt);
                ownStopped = true;
            };
        const uint32_t h = startKind(user, false, rec, row.url, "");
        ASSERT_NE(0u, h);
        if (row.end == EndBy::OwnRawCallback) {
            endIfHung(waitUntil([&] { return ownStopped.load(); }, 30000), "the callback's stop (" + trace + ")");
            endIfHung(waitUntil([&] { return timed.returned.load(); }, 30000), "the seek (" + trace + ")");
            seeker.join();
            const long long afterStop = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            timed.at + std::chrono::milliseconds(timed.ms.load()) - ownStopAt)
                                            .count();
            EXPECT_EQ(0, ownRc.load());
            EXPECT_LT(ownMs.load(), kSeekReturnsMs) << "a stop from the handle's own callback waited";
            EXPECT_NE(0, timed.rc.load()) << "the seek was answered";
            EXPECT_LT(afterStop, kStopReturnsMs) << "the seek waited " << afterStop << " ms past the stop";
            // A stop from outside after the callback's own: the handle is gone once it returns.
            returnsWithin("the stop after the callback's (" + trace + ")", 30000, [&] { NORIX_SDK_StopPlayback(h); });
            rec.stopped();
            EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, 15000)) << media.openLinks() << " links open";
            EXPECT_EQ(0, rec.late());
            EXPECT_EQ(0, NORIX_SDK_Logout(user));
            std::cout << trace << ": the seek returned " << timed.rc.load() << " in " << timed.ms.load() << " ms, "
                      << afterStop << " ms after the callback's stop (which returned " << ownRc.load() << " in "
                      << ownMs.load() << " ms)" << std::endl;
            continue;
        }
        if (row.from == SeekFrom::AnotherThread) {
            ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }, 20000));
            seeker = std::thread([&] { timed.run(h, 2000); });
        }
        endIfHung(waitUntil([&] { return timed.began.load(); }, 30000), "the timed seek (" + trace + ")");
        // 500 ms into the seek (it would wait 3 s for its answer).
        std::this_thread::sleep_until(timed.at + std::chrono::milliseconds(500));
        std::atomic<int> endRc{1};
        const long long endMs = returnsWithin("the stop (" + trace + ")", 30000, [&] {
            endRc = row.end == EndBy::Stop ? NORIX_SDK_StopPlayback(h) : NORIX_SDK_Logout(user);
        });
        rec.stopped();
        EXPECT_EQ(0, endRc.load());
        EXPECT_LT(endMs, kStopReturnsMs) << "the stop waited for the seek";
        // The stop returns once the calls on the handle have: the seek is over.
        EXPECT_TRUE(timed.returned.load());
        endIfHung(waitUntil([&] { return timed.returned.load(); }, 30000), "the seek's return (" + trace + ")");
        if (seeker.joinable()) seeker.join();
        if (row.from != SeekFrom::AnotherThread) {
            EXPECT_EQ(0, timed.rc.load());
            EXPECT_LT(timed.ms.load(), kSeekReturnsMs) << "a seek from a callback of the handle waited";
        } else {
            // Ended by the stop, not answered.
            EXPECT_NE(0, timed.rc.load());
        }
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, 15000)) << media.openLinks() << " links open";
        EXPECT_EQ(0, rec.late());
        if (row.end == EndBy::Stop) {
            EXPECT_EQ(0, NORIX_SDK_Logout(user));
        }
        std::cout << trace << ": the seek returned " << timed.rc.load() << " in " << timed.ms.load()
                  << " ms; the " << (row.end == EndBy::Stop ? "stop" : "logout") << " 500 ms into it returned "
                  << endRc.load() << " in " << endMs << " ms" << std::endl;
    }
}

TEST_F(SdkMultiRecord, TheEndOfTheStreamEndsTheWaitOfASeekAndNothingIsToldAfterIt) {
    // The media server answers no seek of the record (a range: none but the one that opens each
    // record). A seek from a callback (one record: of its state 3; a range: of the raw data of
    // its last record, inside that record) is still waiting for its answer when the stream ends;
    // a seek from the callback of the end itself is refused or waits for nothing; or the seek is
    // given up and the application takes its time over that state 8 while the stream ends.
    // Either way the end (12) is the last state told, also once the seek's wait has run out.
    struct Row {
        const char* name;
        std::string url;
        int seeksAnswered;
        int state;           // the state whose callback seeks, or 0:
        size_t rawRecord;    // the raw record whose callback seeks
        int64_t seekMs;
        unsigned waitMs;     // the seek's wait
        int slowMs;          // how long the status callback of a state 8 takes
    };
    const std::string range = rangeUrl(1, "080000", "080100");
    const Row rows[] = {
        {"one record, a seek from 3", kTwoSeconds, 0, 3, 0, 1000, kSeekWaitMs, 0},
        {"one record, a seek from 12", kTwoSeconds, 0, 12, 0, 1000, kSeekWaitMs, 0},
        // Given up after 1 s; the record's end comes while its state 8 is being told.
        {"one record, its end while a seek given up is told", kTwoSeconds, 0, 3, 0, 1000, 1000, 2000},
        // Camera 1's records: 50, 60 and 70 frames (each after its stream header), the last
        // from 4 s to 6 s; the 170th raw record is inside it.
        {"a range, a seek inside its last record", range, 1, 0, 170, 5000, kSeekWaitMs, 0},
        {"a range, a seek from 12", range, 1, 12, 0, 5000, kSeekWaitMs, 0},
    };
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShortRecordWaits waits(row.waitMs, 10000);
        userManager->setRecordSeeksAnswered(row.seeksAnswered);
        Recorder rec;
        if (row.slowMs > 0) {
            rec.slowState = 8;
            rec.slowMs = row.slowMs;
        }
        TimedSeek timed;
        rec.onState = [&](uint32_t handle, int state) {
            if (row.state != 0 && state == row.state) timed.run(handle, row.seekMs);
        };
        rec.onRawRecord = [&](uint32_t handle, size_t n) {
            if (row.state == 0 && n == row.rawRecord) timed.run(handle, row.seekMs);
        };
        const uint32_t h = startKind(user, false, rec, row.url, "");
        ASSERT_NE(0u, h);
        endIfHung(waitUntil([&] { return timed.returned.load(); }, 30000), std::string("the seek of ") + row.name);
        EXPECT_LT(timed.ms.load(), kSeekReturnsMs) << "a seek from a callback of the handle waited";
        ASSERT_TRUE(rec.waitState(12, 30000)) << ::testing::PrintToString(rec.stateNumbers());
        const auto endAt = Clock::now();
        const size_t toldAtEnd = rec.stateNumbers().size();
        // Past the seek's wait, counted from the later of the seek and the end.
        const auto from = std::max(endAt, timed.at);
        const int watchMs = int(std::max<long long>(0, row.waitMs + 1500 - msSince(from)));
        EXPECT_FALSE(rec.waitFor([&](Recorder& r) { return r.states.size() > toldAtEnd; }, watchMs))
            << "told after the end: " << ::testing::PrintToString(rec.stateNumbers());
        const std::vector<int> states = rec.stateNumbers();
        EXPECT_EQ(12, states.back()) << ::testing::PrintToString(states);
        EXPECT_EQ(1u, rec.count(12));
        returnsWithin("the stop", 30000, [&] { stop(h, rec); });
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": the seek returned " << timed.rc.load() << " in " << timed.ms.load()
                  << " ms; states " << ::testing::PrintToString(states) << std::endl;
    }
}

TEST_F(SdkMultiRecord, ANewerSeekTakesThePlaceOfTheOlderOnesWait) {
    // One record whose seeks go unanswered. A seek from the raw-data callback waits on its timer;
    // a second seek, from an application thread, comes before that wait is over and waits for
    // its own answer. The first seek's wait running out gives up nothing: the second one
    // decides, and is told by its own result (-602), not as state 8.
    const unsigned waitMs = 1500;
    ShortRecordWaits waits(waitMs, 10000);
    userManager->setRecordPace(1.0);
    userManager->setRecordSeeksAnswered(0);
    const uint32_t user = login();
    Recorder rec;
    TimedSeek first;
    rec.onRawRecord = [&](uint32_t handle, size_t n) {
        if (n == 3) first.run(handle, 1000);
    };
    const uint32_t h = startKind(user, false, rec, kFourSeconds, "");
    ASSERT_NE(0u, h);
    endIfHung(waitUntil([&] { return first.returned.load(); }, 30000), "the first seek");
    EXPECT_EQ(0, first.rc.load());
    std::this_thread::sleep_until(first.at + std::chrono::milliseconds(waitMs / 2));
    TimedSeek second;
    std::thread seeker([&] { second.run(h, 2000); });
    endIfHung(waitUntil([&] { return second.returned.load(); }, 30000), "the second seek");
    seeker.join();
    EXPECT_EQ(-602, second.rc.load());
    EXPECT_GE(second.ms.load(), waitMs - 100);
    EXPECT_EQ(0u, rec.count(8)) << "the first seek's wait gave the second one up: "
                                << ::testing::PrintToString(rec.stateNumbers());
    returnsWithin("the stop", 30000, [&] { stop(h, rec); });
    EXPECT_EQ(0, rec.late());
    std::cout << "a seek from the raw-data callback, then one from another thread " << waitMs / 2
              << " ms later: the second returned " << second.rc.load() << " in " << second.ms.load() << " ms; states "
              << ::testing::PrintToString(rec.stateNumbers()) << std::endl;
}

TEST_F(SdkMultiRecord, TheEndOfAOneRecordPlaybackEndsTheWaitOfEverySeekOnAnotherThread) {
    // One record whose seeks go unanswered; a thread seeks it every millisecond (each seek waits
    // for its answer up to the seek's wait) from its third record, or from its 12 on, and goes on
    // until it has made a few seeks after the 12. Every seek returns within 500 ms of the later
    // of its start and the 12, the one the end met and those after it refused (-601), and
    // nothing is told after the 12.
    struct Row {
        const char* name;
        bool fromTheEnd;  // the seeker begins at the 12, else at the third record
    };
    const Row rows[] = {
        {"a seeker through the end", false},
        {"a seeker after the end", true},
    };
    ShortRecordWaits waits(kSeekWaitMs, 10000);
    userManager->setRecordPace(1.0);
    userManager->setRecordSeeksAnswered(0);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec;
        const uint32_t h = startKind(user, false, rec, kTwoSeconds, "");
        ASSERT_NE(0u, h);
        struct Seek {
            Clock::time_point began, returned;
            int rc;
        };
        std::vector<Seek> seeks;
        std::atomic<bool> done{false};
        std::atomic<bool> ended{false};
        Clock::time_point endAt;  // written before `ended`
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }, 20000));
        if (row.fromTheEnd) {
            ASSERT_TRUE(rec.waitState(12, 30000));
            endAt = Clock::now();
            ended = true;
        }
        std::thread seeker([&] {
            int afterEnd = 0;
            while (afterEnd < 5) {
                Seek s;
                s.began = Clock::now();
                s.rc = seek(h, 1, 1000);
                s.returned = Clock::now();
                seeks.push_back(s);
                if (ended.load() && s.began > endAt) ++afterEnd;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            done = true;
        });
        if (!row.fromTheEnd) {
            endIfHung(rec.waitState(12, 30000), std::string("the end (") + row.name + ")");
            endAt = Clock::now();
            ended = true;
        }
        const size_t toldAtEnd = rec.stateNumbers().size();
        endIfHung(waitUntil([&] { return done.load(); }, 30000), std::string("the seeker (") + row.name + ")");
        seeker.join();
        long long latest = 0;
        int refused = 0;
        for (const Seek& s : seeks) {
            if (s.returned <= endAt) continue;
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     s.returned - std::max(s.began, endAt)).count();
            latest = std::max(latest, ms);
            EXPECT_LT(ms, kSeekReturnsMs) << "a seek begun "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(s.began - endAt).count()
                                          << " ms from the 12 returned " << s.rc << " " << ms << " ms after the later";
            EXPECT_EQ(-601, s.rc);
            ++refused;
        }
        // The media server's end came: no state after it, however long the seeks' waits were.
        EXPECT_FALSE(rec.waitFor([&](Recorder& r) { return r.states.size() > toldAtEnd; }, int(kSeekWaitMs) + 500))
            << "told after the end: " << ::testing::PrintToString(rec.stateNumbers());
        EXPECT_EQ(12, rec.stateNumbers().back());
        returnsWithin("the stop", 30000, [&] { stop(h, rec); });
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": " << seeks.size() << " seeks, " << refused
                  << " returned after the 12, the slowest " << latest << " ms after the later of its start and the 12"
                  << std::endl;
    }
}

TEST_F(SdkMultiRecord, TheEndOfARangeEndsTheWaitOfEverySeekOfAnotherThread) {
    // The media server answers one seek of each record link (the one that opens the record), and
    // none of the links made once the range is on its last record. From then on another thread
    // seeks it every millisecond, each seek waiting for its answer: into the last record, or (a
    // download) back to its first record, whose new link answers nothing. (A range playback
    // sought elsewhere after its end plays again, and its seek waits as any seek does.)
    // The end of the range ends the wait of the seek under way when it comes, and a seek made
    // after it returns at once; the 12 is the last state told.
    struct Row {
        const char* name;
        bool download;
        int64_t seekMs;
        int afterEnd;  // what a seek made after the end returns
    };
    const Row rows[] = {
        {"a range, seeks into its last record", false, 5000, NORIX_SDK_E_NETWORK},
        {"a range download, seeks into its last record", true, 5000, NORIX_SDK_E_NOT_SUPPORTED},
        {"a range download, seeks back to its first record", true, 0, NORIX_SDK_E_NOT_SUPPORTED},
    };
    // Longer than the last record plays (2 s) by more than the 500 ms a seek may take: a seek
    // begun on the last record and not ended by the end is still waiting well past it.
    const unsigned waitMs = 6000;
    ShortRecordWaits waits(waitMs, 10000);
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        userManager->setRecordSeeksAnswered(1);
        struct Seek {
            Clock::time_point began, returned;
            int rc;
        };
        std::mutex lock;
        std::vector<Seek> seeks;
        std::atomic<bool> ended{false};
        Clock::time_point endAt;  // written before `ended`
        Recorder rec;
        rec.onState = [&](uint32_t, int state) {
            if (state != 12 || ended.load()) return;
            endAt = Clock::now();
            ended = true;
        };
        const uint32_t h = startKind(user, row.download, rec, rangeUrl(1, "080000", "080100"), tempPath("end-seeks.zrmd"));
        ASSERT_NE(0u, h);
        // The last record's stream header: the range is on its last record.
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return std::count(r.rawTypes.begin(), r.rawTypes.end(), 3) >= 3; },
                                30000));
        userManager->setRecordSeeksAnswered(0);
        std::atomic<bool> seeking{true}, seekerDone{false};
        std::thread seeker([&] {
            const auto until = Clock::now() + std::chrono::seconds(30);
            while (seeking.load() && Clock::now() < until) {
                Seek s;
                s.began = Clock::now();
                NORIX_SDK_PlaybackSeekParam p{};
                p.seekType = 1;
                p.milliseconds = row.seekMs;
                s.rc = NORIX_SDK_ControlPlaybackState(h, 5, &p, nullptr);
                s.returned = Clock::now();
                {
                    std::lock_guard<std::mutex> lk(lock);
                    seeks.push_back(s);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            seekerDone = true;
        });
        const bool end = waitUntil([&] { return ended.load(); }, 30000);
        // Seeks go on for a second past the end.
        if (end) std::this_thread::sleep_until(endAt + std::chrono::seconds(1));
        const size_t toldAtEnd = rec.stateNumbers().size();
        seeking = false;
        endIfHung(waitUntil([&] { return seekerDone.load(); }, 60000), "the seeking thread");
        seeker.join();
        ASSERT_TRUE(end) << ::testing::PrintToString(rec.stateNumbers());
        // Every seek that the end met, or made after it: back within 500 ms of the later of the
        // end and its beginning.
        size_t met = 0, after = 0;
        long long slowest = 0;
        for (const Seek& s : seeks) {
            // No seek is answered from the last record on: each one begun before the end failed,
            // by its wait or by the end, whenever it returned.
            if (s.began < endAt) EXPECT_NE(0, s.rc) << "a seek begun before the end returned 0";
            if (s.returned < endAt) continue;
            const Clock::time_point from = std::max(s.began, endAt);
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.returned - from).count();
            slowest = std::max(slowest, ms);
            EXPECT_LT(ms, kSeekReturnsMs) << "a seek " << (s.began < endAt ? "the end met" : "after the end")
                                          << " returned " << s.rc << " " << ms << " ms after the later of the two";
            if (s.began < endAt) {
                ++met;
                std::cout << "  a seek begun " << std::chrono::duration_cast<std::chrono::milliseconds>(endAt - s.began).count()
                          << " ms before the end returned " << s.rc << " " << ms << " ms after it" << std::endl;
            } else {
                ++after;
                EXPECT_EQ(row.afterEnd, s.rc);
            }
        }
        EXPECT_GE(after, 1u);
        // Nothing more is told, also once a seek's wait would have run out.
        EXPECT_FALSE(rec.waitFor([&](Recorder& r) { return r.states.size() > toldAtEnd; }, int(waitMs) + 500))
            << "told after the end: " << ::testing::PrintToString(rec.stateNumbers());
        const std::vector<int> states = rec.stateNumbers();
        EXPECT_EQ(12, states.back()) << ::testing::PrintToString(states);
        EXPECT_EQ(1u, rec.count(12));
        // The end ends a seek without a word: no record failed, nothing went unanswered.
        EXPECT_EQ(0u, rec.count(2)) << ::testing::PrintToString(states);
        EXPECT_EQ(0u, rec.count(8)) << ::testing::PrintToString(states);
        returnsWithin("the stop", 30000, [&] { EXPECT_EQ(0, row.download ? NORIX_SDK_StopDownload(h) : NORIX_SDK_StopPlayback(h)); });
        rec.stopped();
        EXPECT_EQ(0, rec.late());
        std::cout << row.name << ": " << seeks.size() << " seeks, " << met << " met by the end, " << after
                  << " after it, the slowest back " << slowest << " ms after the later of the end and its start; states "
                  << ::testing::PrintToString(states) << std::endl;
    }
    userManager->setRecordSeeksAnswered(-1);
}

// Calls of the seek wait's timer ("PlaybackSeekWait") handed to a worker while counting.
std::atomic<bool> g_countSeekWaits{false};
std::atomic<int> g_seekWaitCalls{0};
void countSeekWaitCall(const char* timerName) {
    if (g_countSeekWaits.load() && std::strcmp(timerName, "PlaybackSeekWait") == 0) ++g_seekWaitCalls;
}
// The stop of this handle is held, once it has stopped the stream, until this time (steady
// clock, ms).
std::atomic<uint32_t> g_heldStop{0};
std::atomic<long long> g_stopHeldUntilMs{0};
void holdStop(uint32_t handle, uint64_t) {
    if (handle != g_heldStop.load()) return;
    std::this_thread::sleep_until(Clock::time_point(std::chrono::milliseconds(g_stopHeldUntilMs.load())));
}

TEST_F(SdkMultiRecord, AStopStopsTheSeeksWaitEvenWhenItIsHeldPastThatWait) {
    // One record whose seeks go unanswered: a seek from the raw-data callback waits for its
    // answer on the seek wait's timer. A stop comes before that wait is over and is held, once
    // it has stopped the stream, until well past the wait (the handle is still alive): the
    // timer went with the stream and hands over no call, and nothing is told.
    const unsigned waitMs = 1000;
    ShortRecordWaits waits(waitMs, 10000);
    userManager->setRecordPace(1.0);
    userManager->setRecordSeeksAnswered(0);
    const uint32_t user = login();
    Recorder rec;
    TimedSeek first;
    rec.onRawRecord = [&](uint32_t handle, size_t n) {
        if (n == 3) first.run(handle, 1000);
    };
    const uint32_t h = startKind(user, false, rec, kFourSeconds, "");
    ASSERT_NE(0u, h);
    endIfHung(waitUntil([&] { return first.returned.load(); }, 30000), "the seek");
    ASSERT_EQ(0, first.rc.load());
    const long long untilMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  (first.at + std::chrono::milliseconds(waitMs + 500)).time_since_epoch())
                                  .count();
    const Clock::time_point heldUntil{std::chrono::milliseconds(untilMs)};
    g_heldStop = h;
    g_stopHeldUntilMs = untilMs;
    g_seekWaitCalls = 0;
    g_countSeekWaits = true;
    Ostrel::Base::TimerManager::instance()->setHandOverHook(&countSeekWaitCall);
    Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(Ostrel::NorixSdk::SdkTestHooks::StopWaitsForCallbacks,
                                                            &holdStop);
    const long long ms = returnsWithin("the held stop", 30000, [&] { stop(h, rec); });
    Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(Ostrel::NorixSdk::SdkTestHooks::StopWaitsForCallbacks,
                                                            nullptr);
    Ostrel::Base::TimerManager::instance()->setHandOverHook(nullptr);
    g_countSeekWaits = false;
    g_heldStop = 0;
    EXPECT_TRUE(Clock::now() >= heldUntil) << "the stop was not held";
    EXPECT_EQ(0, g_seekWaitCalls.load()) << "the seek's wait ran on after the stop";
    EXPECT_EQ(0u, rec.count(8));
    EXPECT_EQ(0, rec.late());
    std::cout << "a stop held " << ms << " ms past a seek's wait: " << g_seekWaitCalls.load()
              << " calls of the wait's timer after it" << std::endl;
}

}  // namespace

namespace {

using namespace sdktest;
using Clock = std::chrono::steady_clock;

TEST_F(SdkMultiRecord, AStopFromAnotherThreadWaitsForTheSeekWaitsCallUnderWay) {
    // One record whose seeks go unanswered: a seek from the raw-data callback waits for its answer
    // on the seek wait's timer. The wait runs out and its call is held at its entry; a stop from
    // another thread meanwhile returns only once that call has been let go and has ended (the
    // call uses the handle's collection, which the stop frees).
    const unsigned waitMs = 500;
    ShortRecordWaits waits(waitMs, 10000);
    userManager->setRecordPace(1.0);
    userManager->setRecordSeeksAnswered(0);
    const uint32_t user = login();
    Recorder rec;
    std::atomic<bool> seekMade{false};
    rec.onRawRecord = [&](uint32_t handle, size_t n) {
        if (n == 3 && !seekMade.exchange(true)) seek(handle, 1, 1000);
    };
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false, released = false;
    };
    auto gate = std::make_shared<Gate>();
    // The test's one playback: the first call of its seek wait is held.
    const ScopedHook<Ostrel::NorixSdk::SdkTestHooks::SeekWaitCall> held([gate](uint32_t, uint64_t) {
        std::unique_lock<std::mutex> lk(gate->lock);
        if (gate->entered) return;
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lk, std::chrono::seconds(30), [&] { return gate->released; });
    });
    const uint32_t h = startKind(user, false, rec, kFourSeconds, "");
    ASSERT_NE(0u, h);
    {
        std::unique_lock<std::mutex> lk(gate->lock);
        ASSERT_TRUE(gate->changed.wait_for(lk, std::chrono::seconds(30), [&] { return gate->entered; }))
            << "the seek wait's call never came";
    }
    std::atomic<bool> stopReturned{false};
    std::atomic<int> stopRc{1};
    Clock::time_point stopAt;  // written before `stopReturned`
    std::thread stopper([&] {
        stopRc = NORIX_SDK_StopPlayback(h);
        stopAt = Clock::now();
        stopReturned = true;
    });
    // The call is held: the stop must still be waiting for it a good while later.
    const bool returnedWhileHeld = waitUntil([&] { return stopReturned.load(); }, 1000);
    const Clock::time_point releasedAt = Clock::now();
    {
        std::lock_guard<std::mutex> lk(gate->lock);
        gate->released = true;
        gate->changed.notify_all();
    }
    endIfHung(waitUntil([&] { return stopReturned.load(); }, 30000), "the stop after the call was let go");
    stopper.join();
    rec.stopped();
    EXPECT_FALSE(returnedWhileHeld) << "the stop returned while the seek wait's call was under way";
    EXPECT_EQ(0, stopRc.load());
    EXPECT_EQ(0, rec.late());
    std::cout << "a stop made while the seek wait's call was held: returned "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stopAt - releasedAt).count()
              << " ms after the call was let go" << std::endl;
}

}  // namespace
