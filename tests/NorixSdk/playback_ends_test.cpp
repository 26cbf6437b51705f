// The ends of a playback, whatever ended it, for a range, a range download and one record alike:
// every record refused, every record failing (a range: links that never come up; one record: its
// link cut), records without video, every record's seek unanswered, played to the end. The end
// is told once and nothing after it; a seek waiting on another thread when it comes returns at
// once; a seek after it answers as after a played end and sends or opens nothing: into the
// record the end came from (one record: any seek) -601, of a download -705. A range playback
// sought elsewhere after its end plays again, telling nothing.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "HookHarness.h"
#include "testbed/HeldDial.h"
#include "MultiRecordHarness.h"

namespace {

using namespace sdktest;
using Clock = std::chrono::steady_clock;
using Ostrel::NorixSdk::SdkTestHooks;

enum class EndKind { Refused, Failing, NoVideo, SeeksUnanswered, Played };
enum class Handle { Range, RangeDownload, Record };

const char* nameOf(EndKind e) {
    switch (e) {
    case EndKind::Refused: return "every record refused";
    case EndKind::Failing: return "every record failing";
    case EndKind::NoVideo: return "no video";
    case EndKind::SeeksUnanswered: return "seeks unanswered";
    case EndKind::Played: return "played";
    }
    return "";
}

const char* nameOf(Handle h) {
    switch (h) {
    case Handle::Range: return "a range";
    case Handle::RangeDownload: return "a range download";
    case Handle::Record: return "one record";
    }
    return "";
}

// The seek's wait in these rows: longer than the last record plays (2 s) by far more than the
// 500 ms in which a seek the end met returns.
constexpr unsigned kEndsSeekWaitMs = 5000;
constexpr long long kEndsSeekReturnsMs = 500;
// Camera 1's three records lie from 08:00:00 to 08:00:06; the last one from 4 s into the range.
constexpr int64_t kEndsLastRecordMs = 5000;

typedef std::tuple<EndKind, Handle> EndRow;

class SdkPlaybackEnds : public SdkMultiRecord, public ::testing::WithParamInterface<EndRow> {};

// One row: the handle ends the row's way while another thread seeks it (from when the range is on
// its last record, or the record has begun, each seek waiting for an answer that does not come);
// then it is sought into the record the end came from (a download: into each of its records),
// the platform closes what streams are left, and a range playback is sought to its first record.
TEST_P(SdkPlaybackEnds, TheEndIsToldOnceEndsEverySeekAndNothingComesAfterIt) {
    const EndKind end = std::get<0>(GetParam());
    const Handle kind = std::get<1>(GetParam());
    const std::string trace = std::string(nameOf(kind)) + ", " + nameOf(end);
    SCOPED_TRACE(trace);
    const bool range = kind != Handle::Record;
    const bool download = kind == Handle::RangeDownload;
    ShortRecordWaits waits(kEndsSeekWaitMs, 10000);
    userManager->setRecordPace(1.0);
    std::unique_ptr<testbed::HeldDial> dials[3];
    // Where seeks wait: a range's link answers its first seek (the range's own, that opens the
    // record) and none after it; one record answers none, but where it plays to its end
    // untouched.
    switch (end) {
    case EndKind::Refused:
        for (const char* at : {"080000", "080002", "080004"}) userManager->setRecordRefused(dayTime(at), true);
        break;
    case EndKind::Failing:
        // A range's media links are never made (a listener that answers no dial); one record's
        // link is cut mid-play.
        if (range) {
            const char* const starts[] = {"080000", "080002", "080004"};
            for (int i = 0; i < 3; ++i) {
                dials[i].reset(new testbed::HeldDial);
                ASSERT_TRUE(dials[i]->start(media.host(), media.port()));
                userManager->setRecordMediaPort(dayTime(starts[i]), dials[i]->port());
            }
        } else {
            userManager->setRecordCut(dayTime("080000"), 10);
            userManager->setRecordSeeksAnswered(0);
        }
        break;
    case EndKind::NoVideo:
        // A range download writes what frames come; it ends for want of video when its records
        // hold nothing.
        userManager->setRecordFrames(download ? testbed::UserManager::RecordFrames::Nothing
                                              : testbed::UserManager::RecordFrames::WithoutKeyFrames);
        userManager->setRecordSeeksAnswered(range ? 1 : 0);
        break;
    case EndKind::SeeksUnanswered:
        userManager->setRecordSeeksAnswered(0);
        break;
    case EndKind::Played:
        userManager->setRecordSeeksAnswered(range ? 1 : -1);
        break;
    }
    // The end: 12, or state 2 with 4117 for want of video, or (one record's link cut) state 2.
    const bool endsFailed = end == EndKind::NoVideo || (!range && end == EndKind::Failing);
    const int endState = endsFailed ? NORIX_SDK_STATE_FAILED : NORIX_SDK_STATE_END_OF_PLAYBACK;
    const int endCode = end == EndKind::NoVideo ? NORIX_SDK_RESULT_NO_VIDEO : 0;
    const int afterEnd = download ? NORIX_SDK_E_NOT_SUPPORTED : NORIX_SDK_E_NETWORK;
    const uint32_t user = login();
    ASSERT_NE(0u, user);

    std::atomic<bool> ended{false};
    Clock::time_point endAt;  // written before `ended`
    Recorder rec;
    if (range && (end == EndKind::SeeksUnanswered || end == EndKind::Failing)) {
        // The application takes a second over each state 8 (2): the range's last record is told
        // unanswered (its link not made), and its end told after it, while the seek on another
        // thread, which took the record up meanwhile, waits for its own answer (link).
        rec.slowState = end == EndKind::Failing ? 2 : 8;
        rec.slowMs = 1000;
    }
    rec.onState = [&](uint32_t, int state) {
        if (state != endState || ended.load()) return;
        if (end == EndKind::NoVideo && rec.statesOf(state).back().result().code != endCode) return;
        endAt = Clock::now();
        ended = true;
    };
    const size_t linksBefore = media.links().size();
    const size_t streamsBefore = userManager->streams().size();
    uint32_t h = 0;
    if (range) {
        h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("ends.zrmd"));
    } else {
        const int rc = NORIX_SDK_StartPlayback(user, &h, kOneRecordUrl, 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
        rec.setHandle(h);
        if (end == EndKind::Refused) {
            // One record refused: the start fails with the platform's refusal, and its handle is
            // no object; nothing is told, nothing is opened.
            EXPECT_EQ(-301, rc);
            EXPECT_EQ(NORIX_SDK_E_NO_OBJECT, seek(h, 1, 0));
            EXPECT_FALSE(rec.waitFor([](Recorder& r) { return !r.states.empty() || !r.rawTypes.empty(); }, 1000));
            EXPECT_EQ(linksBefore, media.links().size());
            EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
            rec.stopped();
            EXPECT_EQ(0, rec.late());
            std::cout << trace << ": the start returned " << rc << std::endl;
            return;
        }
        EXPECT_EQ(0, rc) << lastError().second;
    }
    ASSERT_NE(0u, h);

    // Another thread seeks, each seek waiting for its answer: once every record was refused,
    // once the range is on its last record, or once the record has begun; until a second past
    // the end.
    struct Seek {
        Clock::time_point began, returned;
        int rc;
    };
    std::mutex seeksLock;
    std::vector<Seek> seeks;
    auto onLastRecord = [&](Recorder& r) {
        switch (end) {
        // Every record told refused: the end follows at once.
        case EndKind::Refused:
            return std::count_if(r.states.begin(), r.states.end(), [](const StateEvent& e) { return e.state == 2; }) >= 3;
        case EndKind::Failing:
        case EndKind::SeeksUnanswered:
            if (range) {
                const int told = end == EndKind::Failing ? 2 : 8;
                return std::count_if(r.states.begin(), r.states.end(), [&](const StateEvent& e) { return e.state == told; }) >= 2;
            }
            return r.rawTypes.size() >= 3;
        case EndKind::NoVideo:
        case EndKind::Played:
            // Records that hold nothing end at once: sought from the start.
            if (download && end == EndKind::NoVideo) return true;
            if (range) return std::count(r.rawTypes.begin(), r.rawTypes.end(), 3) >= 3;
            // One record played to its end answers its seeks: none is made before the end.
            return end == EndKind::NoVideo && r.rawTypes.size() >= 3;
        }
        return false;
    };
    std::atomic<bool> seekerDone{false};
    std::thread seeker([&] {
        const auto until = Clock::now() + std::chrono::seconds(40);
        waitUntil([&] { return ended.load() || rec.waitFor(onLastRecord, 0); }, 30000);
        while (Clock::now() < until && !(ended.load() && Clock::now() > endAt + std::chrono::seconds(1))) {
            Seek s;
            s.began = Clock::now();
            s.rc = seek(h, 1, range ? kEndsLastRecordMs : 1000);
            s.returned = Clock::now();
            {
                std::lock_guard<std::mutex> lk(seeksLock);
                seeks.push_back(s);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seekerDone = true;
    });
    const bool endCame = waitUntil([&] { return ended.load(); }, 40000);
    endIfHung(waitUntil([&] { return seekerDone.load(); }, 60000), "the seeking thread (" + trace + ")");
    seeker.join();
    ASSERT_TRUE(endCame) << ::testing::PrintToString(rec.stateNumbers());

    // Every seek the end met returned within 500 ms of it; every seek after it at once, with
    // what a seek after a played end answers.
    size_t met = 0, after = 0, slowMet = 0, slowAfter = 0, wrongAfter = 0;
    long long slowestMet = 0, slowestAfter = 0;
    std::vector<int> metCodes, afterCodes;
    auto note = [](std::vector<int>& codes, int rc) {
        if (std::find(codes.begin(), codes.end(), rc) == codes.end()) codes.push_back(rc);
    };
    for (const Seek& s : seeks) {
        if (s.returned < endAt) continue;
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.returned - std::max(s.began, endAt)).count();
        if (s.began < endAt) {
            ++met;
            slowestMet = std::max(slowestMet, ms);
            slowMet += ms >= kEndsSeekReturnsMs;
            note(metCodes, s.rc);
        } else {
            ++after;
            slowestAfter = std::max(slowestAfter, ms);
            slowAfter += ms >= kEndsSeekReturnsMs;
            wrongAfter += s.rc != afterEnd;
            note(afterCodes, s.rc);
        }
    }
    EXPECT_EQ(0u, slowMet) << slowMet << " of " << met << " seeks the end met returned past 500 ms after it (the slowest "
                           << slowestMet << " ms, codes " << ::testing::PrintToString(metCodes) << ")";
    EXPECT_EQ(0u, slowAfter) << slowAfter << " of " << after << " seeks after the end took 500 ms or more (the slowest "
                             << slowestAfter << " ms)";
    EXPECT_EQ(0u, wrongAfter) << wrongAfter << " of " << after << " seeks after the end answered other than " << afterEnd
                              << ": " << ::testing::PrintToString(afterCodes);
    EXPECT_GE(after, 1u);

    // Then into the record the end came from (its first second, its middle, its end's second), a
    // download into each of its records: answered as after a played end, sending and opening
    // nothing.
    const size_t links = media.links().size();
    const int starts = kit.requestsReceived(testbed::UserManager::kModule, "startPlaybackStream");
    std::vector<std::pair<int, long long>> probes;
    const std::vector<int64_t> probeMs = download ? std::vector<int64_t>{0, 2000, kEndsLastRecordMs}
                                         : range  ? std::vector<int64_t>{4000, kEndsLastRecordMs, 6000}
                                                  : std::vector<int64_t>{0, 1000};
    for (const int64_t ms : probeMs) {
        const auto t0 = Clock::now();
        const int rc = seek(h, 1, ms);
        probes.emplace_back(rc, msSince(t0));
        EXPECT_EQ(afterEnd, rc) << "a seek to " << ms << " ms after the end";
        EXPECT_LT(probes.back().second, kEndsSeekReturnsMs) << "a seek to " << ms << " ms after the end";
    }

    // The platform closes what streams are left (the current record's, after its end of file):
    // a close notice, then the media server cuts the link.
    for (const testbed::UserManager::Stream& s : userManager->streams())
        if (!s.stopped) {
            userManager->pushCloseReason(s.sessionId, 3, "closed by the platform");
            media.cut(s.sessionId);
        }

    // Nothing after the end: no state and no record, also once a seek's wait would have run out.
    StateEvent last;
    const bool toldAfter = rec.waitFor([&](Recorder& r) {
        for (size_t i = 0; i < r.states.size(); ++i)
            if (r.states[i].state == endState && (endCode == 0 || r.states[i].result().code == endCode)) {
                last = r.states[i];
                return i + 1 < r.states.size() || r.rawTypes.size() > r.states[i].rawBefore;
            }
        return false;
    }, int(kEndsSeekWaitMs) + 1000);
    const std::vector<int> states = rec.stateNumbers();
    EXPECT_FALSE(toldAfter) << "told after the end: " << ::testing::PrintToString(states) << ", "
                            << rec.rawCount() - last.rawBefore << " records";
    EXPECT_EQ(1u, rec.count(endState)) << ::testing::PrintToString(states);
    if (end == EndKind::NoVideo) {
        EXPECT_EQ(0u, rec.count(NORIX_SDK_STATE_END_OF_PLAYBACK)) << ::testing::PrintToString(states);
    }
    EXPECT_EQ(links, media.links().size()) << "a media link made after the end";
    EXPECT_EQ(starts, kit.requestsReceived(testbed::UserManager::kModule, "startPlaybackStream"))
        << "a record started after the end";
    const size_t linksAfter = media.links().size() - links;
    const int startsAfter = kit.requestsReceived(testbed::UserManager::kModule, "startPlaybackStream") - starts;

    // A range playback sought to its first record: it plays from there (or tries to), telling
    // nothing, also once that seek's wait, and the record's after it, would have run out.
    int elsewhereRc = 1;
    long long elsewhereMs = -1;
    if (range && !download) {
        // Records that play answer every seek from now on.
        if (end == EndKind::Played || end == EndKind::NoVideo) userManager->setRecordSeeksAnswered(-1);
        const size_t told = rec.stateNumbers().size();
        const auto t0 = Clock::now();
        elsewhereRc = seek(h, 1, 0);
        elsewhereMs = msSince(t0);
        EXPECT_FALSE(rec.waitFor([&](Recorder& r) { return r.states.size() > told; }, 2 * int(kEndsSeekWaitMs) + 1000))
            << "told after a seek elsewhere after the end: " << ::testing::PrintToString(rec.stateNumbers());
        // Records that play: once the range plays again, the record the end came from is one of
        // its records as any other, and a seek into it plays it.
        if (end == EndKind::Played || end == EndKind::NoVideo) {
            EXPECT_EQ(0, elsewhereRc) << lastError().second;
            EXPECT_EQ(0, seek(h, 1, kEndsLastRecordMs)) << "a seek into the record the end came from, once the range "
                                                        << "played again: " << lastError().second;
        }
    }

    returnsWithin("the stop", 30000, [&] { EXPECT_EQ(0, NORIX_SDK_StopPlayback(h)); });
    rec.stopped();
    EXPECT_EQ(0, rec.late());
    EXPECT_TRUE(streamsStoppedFrom(streamsBefore)) << "a record stream left running";
    EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, 15000)) << media.openLinks() << " links open";

    std::cout << trace << ": states " << ::testing::PrintToString(states) << "; " << seeks.size() << " seeks, " << met
              << " met by the end (the slowest back " << slowestMet << " ms after it, codes "
              << ::testing::PrintToString(metCodes) << "), " << after
              << " after it (the slowest " << slowestAfter << " ms, codes " << ::testing::PrintToString(afterCodes)
              << "); seeks into each record after the end:";
    for (const auto& p : probes) std::cout << " " << p.first << " in " << p.second << " ms";
    std::cout << "; " << linksAfter << " media links and " << startsAfter << " record starts after the end";
    if (elsewhereMs >= 0)
        std::cout << "; sought to its first record: " << elsewhereRc << " in " << elsewhereMs << " ms, states "
                  << ::testing::PrintToString(rec.stateNumbers());
    std::cout << std::endl;
}

TEST_F(SdkMultiRecord, ASeekBegunBeforeARangesEndThatLooksForItsRecordAfterItReturnsAtOnce) {
    // The range's records answer none of their seeks: while the range waits for its last record
    // (each told 8), another thread seeks into that record, and the seek is held once its pass
    // has begun (RangeSeekStep 2) until the range's end (12) has been told. Let go, it finds the
    // end: it returns -601 at once, opens and sends nothing, and nothing is told after the 12.
    ShortRecordWaits waits(kEndsSeekWaitMs, 10000);
    userManager->setRecordPace(1.0);
    userManager->setRecordSeeksAnswered(0);
    const uint32_t user = login();
    std::atomic<bool> ended{false}, armed{false}, held{false};
    Clock::time_point endAt;  // written before `ended`
    Recorder rec;
    rec.onState = [&](uint32_t, int state) {
        if (state != 12 || ended.load()) return;
        endAt = Clock::now();
        ended = true;
    };
    const ScopedHook<SdkTestHooks::RangeSeekStep> hold([&](uint32_t, uint64_t step) {
        if (step != 2 || !armed.exchange(false)) return;
        held = true;
        waitUntil([&] { return ended.load(); }, 30000);
    });
    const uint32_t h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
    ASSERT_NE(0u, h);
    // Two records told: the range waits for its last one.
    ASSERT_TRUE(rec.waitFor([&](Recorder& r) {
        return std::count_if(r.states.begin(), r.states.end(), [](const StateEvent& e) { return e.state == 8; }) >= 2;
    }, 30000)) << ::testing::PrintToString(rec.stateNumbers());
    std::atomic<int> rc{1};
    std::atomic<bool> returned{false};
    Clock::time_point returnedAt;  // written before `returned`
    armed = true;
    std::thread seeker([&] {
        rc = seek(h, 1, kEndsLastRecordMs);
        returnedAt = Clock::now();
        returned = true;
    });
    const bool began = waitUntil([&] { return held.load(); }, 30000);
    endIfHung(waitUntil([&] { return returned.load(); }, 60000), "the held seek");
    seeker.join();
    ASSERT_TRUE(began) << "the seek did not begin";
    ASSERT_TRUE(ended.load()) << ::testing::PrintToString(rec.stateNumbers());
    const long long afterEnd = std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - endAt).count();
    const int starts = kit.requestsReceived(testbed::UserManager::kModule, "startPlaybackStream");
    const size_t links = media.links().size();
    EXPECT_EQ(NORIX_SDK_E_NETWORK, rc.load());
    EXPECT_LT(afterEnd, kEndsSeekReturnsMs) << "the seek returned " << afterEnd << " ms after the end";
    EXPECT_FALSE(rec.waitFor([](Recorder& r) { return r.states.back().state != 12; }, int(kEndsSeekWaitMs) + 1000))
        << "told after the end: " << ::testing::PrintToString(rec.stateNumbers());
    EXPECT_EQ(starts, kit.requestsReceived(testbed::UserManager::kModule, "startPlaybackStream"))
        << "a record started after the end";
    EXPECT_EQ(links, media.links().size()) << "a media link made after the end";
    EXPECT_EQ(1u, rec.count(12));
    returnsWithin("the stop", 30000, [&] { stop(h, rec); });
    EXPECT_EQ(0, rec.late());
    std::cout << "the held seek returned " << rc.load() << " " << afterEnd << " ms after the end; states "
              << ::testing::PrintToString(rec.stateNumbers()) << std::endl;
}

std::string rowName(const ::testing::TestParamInfo<EndRow>& info) {
    std::string out;
    bool upper = true;
    for (const char* p : {nameOf(std::get<1>(info.param)), " ", nameOf(std::get<0>(info.param))})
        for (; *p; ++p) {
            if (*p == ' ' || *p == ',') {
                upper = true;
                continue;
            }
            out += upper ? char(std::toupper(static_cast<unsigned char>(*p))) : *p;
            upper = false;
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    EveryEndOfEveryKind, SdkPlaybackEnds,
    ::testing::Combine(::testing::Values(EndKind::Refused, EndKind::Failing, EndKind::NoVideo, EndKind::SeeksUnanswered,
                                         EndKind::Played),
                       ::testing::Values(Handle::Range, Handle::RangeDownload, Handle::Record)),
    rowName);

}  // namespace
