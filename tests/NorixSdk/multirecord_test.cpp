// Multi-record streams: the time list's lookup rules on their own, then playback of one camera
// over a time range across the testbed's record files: switching at each record's end (adjacent,
// gap, overlap), seeking across records, the one end of playing, a search that finds nothing or
// fails, and a stop while the first search is still under way; a download of a range into one
// file pair, and such a download cut and resumed at its broken position.

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Base/Time.h"
#include "HookHarness.h"
#include "MediaHarness.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "MultiStreamCollectionInterface.h"
#include "MultiRecordList.h"
#include "MultiRecordHarness.h"
#include "Protocol/ProtoUtil.h"
#include "SdkTestHooks.h"
#include "Stages/ZRMDFileSource.h"

namespace {

using namespace sdktest;
using Ostrel::NorixSdk::StreamListSwitcher;
namespace P = Ostrel::Kel::Protocol;

// ---- The time list alone -------------------------------------------------------------------------

struct LookupCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> records;  // [start, end) from the range start
    bool complete;
    uint64_t t;   // from the range start; kBefore: one second before it
    int code;     // StreamListSwitcher::Lookup
    int chosen;   // index of the record given for code 1, else -1
};

constexpr uint64_t kRange = 1000000;  // the range start, seconds
constexpr uint64_t kBefore = ~0ull;

// A time list over an hour from kRange holding `records` ([start, end) from kRange) as one
// page; the i-th record's URL is "record i".
struct TestList {
    TestList(const std::vector<std::pair<uint64_t, uint64_t>>& records, bool complete) {
        list.init(kRange, kRange + 3600);
        std::vector<StreamListSwitcher::Item> items;
        for (size_t i = 0; i < records.size(); ++i)
            items.push_back({kRange + records[i].first, kRange + records[i].second, "record " + std::to_string(i)});
        list.addPage(items, complete);
    }
    // The URL of the record a lookup picked.
    std::string url(const StreamListSwitcher::Pick& pick) {
        StreamListSwitcher::Item item;
        return list.item(pick, &item) ? item.url : "gone";
    }

    StreamListSwitcher list;
};

TEST(MultiRecordList, LookupPicksTheRecordToPlay) {
    const LookupCase cases[] = {
        {"adjacent: inside the first", {{0, 600}, {600, 1200}}, true, 0, 1, 0},
        {"adjacent: last second of the first", {{0, 600}, {600, 1200}}, true, 599, 1, 0},
        {"adjacent: the end of the first is the second", {{0, 600}, {600, 1200}}, true, 600, 1, 1},
        {"gap: the next record after the gap", {{0, 600}, {900, 1200}}, true, 600, 1, 1},
        {"gap: inside the gap", {{0, 600}, {900, 1200}}, true, 800, 1, 1},
        {"overlap, equal ends: the first added", {{0, 900}, {300, 900}}, true, 400, 1, 0},
        {"overlap, later end: the later end", {{0, 600}, {300, 900}}, true, 400, 1, 1},
        {"overlap, a later item with an earlier end", {{300, 900}, {0, 600}}, true, 400, 1, 0},
        {"next: equal starts give the later end", {{0, 100}, {200, 300}, {200, 500}}, true, 150, 1, 2},
        {"next: the earliest start", {{0, 100}, {400, 500}, {200, 300}}, true, 150, 1, 2},
        {"outside: before the range", {{0, 600}}, true, kBefore, 2, -1},
        {"outside: after the latest end", {{0, 600}}, true, 601, 2, -1},
        {"complete: at the latest end nothing follows", {{0, 600}}, true, 600, 4, -1},
        {"incomplete: at the latest end, wait", {{0, 600}}, false, 600, 3, -1},
        {"incomplete: after the latest end, wait", {{0, 600}}, false, 700, 3, -1},
        {"incomplete: inside a record found", {{0, 600}}, false, 100, 1, 0},
        {"incomplete and empty: wait", {}, false, 0, 3, -1},
        {"complete and empty: nothing to play", {}, true, 0, 4, -1},
        {"complete and empty: past the start is outside", {}, true, 5, 2, -1},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestList l(c.records, c.complete);
        StreamListSwitcher::Pick got;
        const uint64_t t = c.t == kBefore ? kRange - 1 : kRange + c.t;
        EXPECT_EQ(c.code, l.list.lookup(t, &got));
        if (c.chosen >= 0) {
            EXPECT_EQ("record " + std::to_string(c.chosen), l.url(got));
        }
    }
}

TEST(MultiRecordList, TheBreakOfAResumedDownloadIsLookedUpInTheRecordHoldingIt) {
    struct BreakCase {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> records;  // [start, end) from the range start
        bool complete;
        uint64_t t;       // the break's second, from the range start
        uint64_t began;   // where the record holding it began, from the range start
        int code;
        int chosen;
    };
    const BreakCase cases[] = {
        {"its record began before: the one ending at it", {{0, 600}, {600, 1200}}, true, 600, 0, 1, 0},
        {"its record began before, the list still growing", {{0, 600}}, false, 600, 0, 1, 0},
        {"its record began at it: the one starting there", {{0, 600}, {600, 1200}}, true, 600, 600, 1, 1},
        {"inside a record", {{0, 600}, {600, 1200}}, true, 300, 0, 1, 0},
        {"a gap behind the one ending at it", {{0, 600}, {900, 1200}}, true, 600, 0, 1, 0},
        {"its record began at it, a gap: the next one", {{0, 600}, {900, 1200}}, true, 600, 600, 1, 1},
        {"of those that began before it and hold it, the latest end", {{0, 600}, {300, 900}, {600, 1200}}, true, 600,
         300, 1, 1},
        {"none ending at it: the one starting there", {{600, 1200}}, true, 600, 0, 1, 0},
        {"past every record", {{0, 600}}, true, 700, 0, 2, -1},
    };
    for (const BreakCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestList l(c.records, c.complete);
        StreamListSwitcher::Pick got;
        EXPECT_EQ(c.code, l.list.lookupBreak(kRange + c.t, kRange + c.began, &got));
        if (c.chosen >= 0) {
            EXPECT_EQ("record " + std::to_string(c.chosen), l.url(got));
        }
    }
}

TEST(MultiRecordList, PagesWidenTheCoveredRangeAndAResetStartsOver) {
    StreamListSwitcher list;
    list.init(kRange, kRange + 3600);
    EXPECT_EQ(kRange, list.earliestStart());
    EXPECT_EQ(kRange, list.latestEnd());
    list.addPage({{kRange + 10, kRange + 20, "a"}}, false);
    list.addPage({{kRange + 30, kRange + 50, "b"}, {kRange + 5, kRange + 40, "c"}}, false);
    EXPECT_EQ(kRange, list.earliestStart());  // records never start the covered range later
    EXPECT_EQ(kRange + 50, list.latestEnd());
    EXPECT_EQ(3u, list.size());
    EXPECT_FALSE(list.complete());
    list.addPage({}, true);
    EXPECT_TRUE(list.complete());
    EXPECT_EQ(StreamListSwitcher::Outside, list.lookup(kRange + 60, nullptr));

    // A new search: no items, incomplete, the covered range back at the range start; a record
    // picked from the search before is gone.
    StreamListSwitcher::Pick old;
    ASSERT_EQ(StreamListSwitcher::Found, list.lookup(kRange + 35, &old));
    StreamListSwitcher::Item item;
    ASSERT_TRUE(list.item(old, &item));
    EXPECT_EQ("b", item.url);
    list.reset();
    EXPECT_FALSE(list.item(old, &item));
    EXPECT_FALSE(list.complete());
    EXPECT_EQ(0u, list.size());
    EXPECT_EQ(kRange, list.latestEnd());
    EXPECT_EQ(StreamListSwitcher::Wait, list.lookup(kRange + 60, nullptr));
}

// A record's texts come back whole from any place in the list's text blocks (the first block
// is 4 KiB; they grow to 1 MiB), texts longer than the list holds come back cut, and a page that
// would take the list past its bytes is cut: the list is complete and holds what fitted, whole.
TEST(MultiRecordList, RecordsComeBackWholeAndAListEndsAtItsBytes) {
    auto text = [](char c, size_t n, size_t i) { return std::to_string(i) + ":" + std::string(n, c); };
    const size_t lengths[] = {0, 1, 200, 255, 3000, 5000, 70000, 300000};
    StreamListSwitcher list;
    list.init(kRange, kRange + 3600);
    std::vector<StreamListSwitcher::Item> page;
    for (size_t i = 0; i < 400; ++i) {
        const size_t n = lengths[i % 8];
        page.push_back({kRange + i, kRange + i + 1, text('u', n, i), text('n', lengths[(i + 3) % 8], i)});
    }
    ASSERT_TRUE(list.addPage(page, false));
    ASSERT_EQ(page.size(), list.size());
    for (size_t i = 0; i < page.size(); ++i) {
        StreamListSwitcher::Pick pick;
        ASSERT_EQ(StreamListSwitcher::Found, list.lookup(kRange + i, &pick));
        StreamListSwitcher::Item got;
        ASSERT_TRUE(list.item(pick, &got));
        EXPECT_EQ(kRange + i, got.start);
        EXPECT_EQ(kRange + i + 1, got.end);
        EXPECT_EQ(page[i].url.substr(0, StreamListSwitcher::kMaxText), got.url) << i;
        EXPECT_EQ(page[i].fileName.substr(0, StreamListSwitcher::kMaxText), got.fileName) << i;
    }
    list.reset();
    EXPECT_EQ(0u, list.bytes());

    // Records of the longest fields a platform sends, a page of 50 at a time, into 1 MiB.
    constexpr size_t kBound = size_t(1) << 20;
    page.clear();
    for (size_t i = 0; i < 50; ++i) page.push_back({kRange + i, kRange + i + 1, std::string(255, 'u'), std::string(255, 'n')});
    size_t pages = 0;
    while (list.addPage(page, false, kBound)) ASSERT_LT(++pages, 1000u) << "the list never ended";
    EXPECT_TRUE(list.complete());
    EXPECT_LE(list.bytes(), kBound);
    // Filled, not ended early: 24 bytes a record beside its 510 bytes of text.
    EXPECT_GE(list.size(), kBound * 9 / 10 / (24 + 510));
    EXPECT_LE(list.size() * (24 + 510), list.bytes());
    const size_t held = list.size();
    StreamListSwitcher::Item last;
    ASSERT_TRUE(list.item({list.search(), held - 1}, &last));
    EXPECT_EQ(std::string(255, 'u'), last.url);
    EXPECT_EQ(std::string(255, 'n'), last.fileName);
    EXPECT_FALSE(list.addPage(page, false, kBound));
    EXPECT_EQ(held, list.size());
}

// ---- Playback across the testbed's records ---------------------------------------------------------

TEST_F(SdkMultiRecord, AdjacentRecordsPlayOneAfterTheOtherAndTheEndComesOnce) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
    ASSERT_TRUE(rec.waitState(12, 30000));

    // Every record whole, in order: the switch at each record's end started the next.
    const std::vector<Segment> got = segments(rec);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ((Segment{50, got[0].firstStamp}), got[0]);
    EXPECT_EQ((Segment{60, got[0].firstStamp}), got[1]);
    EXPECT_EQ((Segment{70, got[0].firstStamp}), got[2]);

    // One search over the whole range, one stream per record file.
    EXPECT_EQ(std::vector<std::string>{"VDR://0/dvsid=1001/Storages=ALL/Cameras=1/csid=0?Camera=1&starttime=20160615T080000Z"
                                       "&stoptime=20160615T080100Z&TriggerType=0&LimitCount=50"},
              searchConditions());
    const auto streams = playbackStreams();
    ASSERT_EQ(3u, streams.size());
    const char* files[] = {"filename=1_20160615T080000Z.rec", "filename=1_20160615T080002Z.rec",
                           "filename=1_20160615T080004Z.rec"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(std::string::npos, streams[i].url.find(files[i])) << streams[i].url;
        EXPECT_NE(std::string::npos, streams[i].url.find("/Cameras=1")) << streams[i].url;
        EXPECT_EQ(std::string::npos, streams[i].url.find("kelid")) << streams[i].url;
    }

    // Play control over the whole range (60 s); the end answers 100 %.
    int64_t out = -1;
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 6, nullptr, &out));
    EXPECT_EQ(60, out);
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
    EXPECT_EQ(100, out);
    EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 13, nullptr, &out));
    EXPECT_EQ(60, out);
    int state = 0;
    EXPECT_EQ(-705, NORIX_SDK_GetPlaybackState(h, &state));

    stop(h, rec);
    // The only state: one end of playing. The record channels' own states stay inside.
    ASSERT_EQ(std::vector<int>{12}, rec.stateNumbers());
    EXPECT_EQ("播放结束", rec.statesOf(12)[0].text);
    EXPECT_EQ(0, rec.statesOf(12)[0].result().code);
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkMultiRecord, GapAndOverlapSwitchToTheRightRecordAtTheRightPlace) {
    struct Case {
        const char* name;
        int camera;
        std::string extra;  // identifiers added to the range URL
        std::vector<std::pair<size_t, uint32_t>> segments;  // frames, first stamp after the record's
    };
    const Case cases[] = {
        // After the gap the next record plays from its start.
        {"gap", 2, "", {{50, 0}, {60, 0}}},
        // At the first record's end (4 s) the second one holds the time 2 s into it: it plays
        // from the key frame there (frame 50 of 60).
        {"overlap, later end", 3, "", {{100, 0}, {10, 2000}}},
        {"gap with kelid", 2, "/kelid=7", {{50, 0}, {60, 0}}},
    };
    const uint32_t user = login();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = playbackStreams().size();
        const size_t searches = searchConditions().size();
        Recorder rec;
        const uint32_t h = startRange(user, rec, rangeUrl(c.camera, "080000", "080100", c.extra));
        ASSERT_TRUE(rec.waitState(12, 30000));
        const std::vector<Segment> got = segments(rec);
        ASSERT_EQ(c.segments.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ((Segment{c.segments[i].first, got[0].firstStamp + c.segments[i].second}), got[i]) << "record " << i;

        const bool kel = !c.extra.empty();
        const std::vector<std::string> conditions = searchConditions();
        ASSERT_EQ(searches + 1, conditions.size());
        EXPECT_EQ(kel, conditions.back().find("/kelid=7") != std::string::npos) << conditions.back();
        const auto streams = playbackStreams();
        ASSERT_EQ(before + c.segments.size(), streams.size());
        for (size_t i = before; i < streams.size(); ++i)
            EXPECT_EQ(kel, streams[i].url.find("/kelid=7") != std::string::npos) << streams[i].url;
        stop(h, rec);
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMultiRecord, ASeekAcrossRecordsPlaysTheSoughtRecordFromThere) {
    // Real time, so that the seek comes while the first record plays.
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPaced(user, rec, 1.0);
    EXPECT_EQ(-103, seek(h, 2, 5000));
    // 5 s into the range: 1 s into the third record, whose key frame there is frame 25 of 70.
    ASSERT_EQ(0, seek(h, 1, 5000)) << lastError().second;
    ASSERT_TRUE(rec.waitState(12, 30000));

    const std::vector<Segment> got = segments(rec);
    ASSERT_EQ(2u, got.size()) << ::testing::PrintToString(got);
    EXPECT_LT(got[0].frames, 50u);  // the first record, left early
    EXPECT_EQ((Segment{45, got[0].firstStamp + 1000}), got[1]);

    // The second record was opened but never asked for media; the third was.
    const auto streams = playbackStreams();
    ASSERT_EQ(3u, streams.size());
    EXPECT_TRUE(linkOf(streams[1].sessionId).playSizes.empty());
    EXPECT_FALSE(linkOf(streams[2].sessionId).playSizes.empty());
    // The third record was sought to 08:00:05 in seconds since 1970.
    EXPECT_EQ(std::vector<uint64_t>{1465977600ull + 5}, seeksByTime(linkOf(streams[2].sessionId)));
    stop(h, rec);
    EXPECT_EQ(1u, rec.count(12));
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkMultiRecord, ASeekPastTheRecordsSearchesAgainAndStopsTheOldChannels) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPaced(user, rec, 0.5);
    // The first record plays; the second is open, ahead of it; the third is not opened yet.
    ASSERT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& s) { return s.size() == 2; }));

    // 30 s is inside the range but after the last record (6 s): searched again, nothing found.
    ASSERT_EQ(0, seek(h, 1, 30000));
    ASSERT_TRUE(userManager->waitForRequests("createQueryDvsRecordFile", 2));
    ASSERT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& s) {
        return s.size() == 2 && s[1].stopped;
    }, 15000));
    // The record still playing keeps its channel; the new search opened nothing.
    const auto streams = playbackStreams();
    EXPECT_FALSE(streams[0].stopped);
    stop(h, rec);
    EXPECT_EQ(0, rec.late());
    EXPECT_EQ(2u, searchConditions().size());
    EXPECT_EQ(2u, playbackStreams().size());
}

// The channels a multi-record stream held after its latest search began.
struct HeldChannels {
    static std::atomic<uint64_t>& last() {
        static std::atomic<uint64_t> n{~uint64_t(0)};
        return n;
    }
    static void hook(uint32_t, uint64_t held) { last() = held; }
    HeldChannels() {
        last() = ~uint64_t(0);
        Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(Ostrel::NorixSdk::SdkTestHooks::MultiRecordChannels,
                                                              &HeldChannels::hook);
    }
    ~HeldChannels() {
        Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(Ostrel::NorixSdk::SdkTestHooks::MultiRecordChannels,
                                                              nullptr);
    }
};

TEST_F(SdkMultiRecord, EverySearchFreesTheChannelsOfTheOneBefore) {
    HeldChannels held;
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startPaced(user, rec, 0.5);
    ASSERT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& s) { return s.size() == 2; }));
    // Each seek past the records (6 s) searches again; a search opens no record.
    for (size_t search = 2; search <= 7; ++search) {
        SCOPED_TRACE(search);
        held.last() = ~uint64_t(0);
        ASSERT_EQ(0, seek(h, 1, 30000));
        ASSERT_TRUE(userManager->waitForRequests("createQueryDvsRecordFile", search));
        ASSERT_TRUE(waitUntil([&] { return held.last() != ~uint64_t(0); }));
        // Held: the record playing, never the one ahead of it or what a search before opened.
        EXPECT_EQ(1u, held.last());
    }
    // Every channel but the one still playing was stopped (their stop requests reach the
    // platform a moment later).
    EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& s) {
        size_t running = 0;
        for (const auto& st : s) running += st.method == "startPlaybackStream" && !st.stopped;
        return s.size() == 2 && running == 1;
    }, 15000));
    stop(h, rec);
    EXPECT_EQ(0, rec.late());
}

// Lowers the records one record search holds, for as long as it lives.
struct SearchRecordBound {
    explicit SearchRecordBound(uint64_t records) {
        Ostrel::NorixSdk::SdkTestHooks::instance()->setSearchRecordsForTests(records);
    }
    ~SearchRecordBound() { Ostrel::NorixSdk::SdkTestHooks::instance()->setSearchRecordsForTests(0); }
};

TEST_F(SdkMultiRecord, ASearchWithoutTheEndMarkStopsAtTheStatedTotalOrTheRecordsAListHolds) {
    // Full pages (one record each) for ever, none marked as the end; a list holds 120 records
    // here (a million in the library).
    userManager->setRecordPageSize(1);
    userManager->setRecordPagesEndless(true);
    SearchRecordBound bound(120);
    struct Row {
        const char* name;
        int64_t statedTotal;
        size_t pages;
    } rows[] = {
        {"total stated (3 records, and one page more)", -1, 4},
        {"total left out", testbed::UserManager::kTotalLeftOut, 120},
        {"total 0", 0, 120},
        {"total stated above what a list holds", 0xFFFFFFFFll, 120},
    };
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.pages, pagesOfASearch(user, row.statedTotal));
    }
}

// 5,050 records (a camera's long history: its three records over and over), 50 a page: the
// search reads all 101 pages, the last one marked as the end. The streams are refused: each of
// the three times is tried once, told and passed over, and nothing waits on them. One test per
// total.
class SdkMultiRecordLongList : public SdkMultiRecord {
protected:
    void expectTheWholeListRead(int64_t statedTotal) {
        constexpr size_t kRecords = 5050;
        userManager->setRecordPageSize(50);
        userManager->setRecordListLength(kRecords);
        kit.setRefuse(testbed::UserManager::kModule, "startPlaybackStream", -301, "refused");
        const uint32_t user = login();
        EXPECT_EQ(101u, pagesOfASearch(user, statedTotal, 100000));
        EXPECT_EQ(3, kit.requestsReceived(testbed::UserManager::kModule, "startPlaybackStream"));
    }
};

TEST_F(SdkMultiRecordLongList, ASearchReadsTheWholeListOfItsStatedTotal) { expectTheWholeListRead(-1); }

TEST_F(SdkMultiRecordLongList, ASearchReadsTheWholeListWithoutATotal) {
    expectTheWholeListRead(testbed::UserManager::kTotalLeftOut);
}

TEST_F(SdkMultiRecord, ASearchThatFindsNothingEndsTheStream) {
    struct Case {
        const char* name;
        std::function<void(testbed::ModuleKit&)> fault;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"no record in the range", [](testbed::ModuleKit&) {}, "090000", "090100"},
        {"the query is refused", [](testbed::ModuleKit& k) { k.setRefuse(testbed::UserManager::kModule, "createQueryDvsRecordFile", -301, "refused"); }, "080000", "080100"},
        {"the first page fails", [](testbed::ModuleKit& k) { k.setRefuse(testbed::UserManager::kModule, "nextQueryDvsRecordFile", -301, "refused"); }, "080000", "080100"},
    };
    const uint32_t user = login();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kit.clearFaults();
        c.fault(kit);
        Recorder rec;
        const uint32_t h = startRange(user, rec, rangeUrl(1, c.from, c.to));
        ASSERT_TRUE(rec.waitState(12, 15000));
        stop(h, rec);
        const auto ends = rec.statesOf(12);
        ASSERT_EQ(1u, ends.size());
        EXPECT_EQ("EndOfStream", ends[0].text);
        EXPECT_EQ(0u, rec.rawCount());
        EXPECT_TRUE(playbackStreams().empty());
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMultiRecord, AStopDuringTheFirstSearchReturnsAtOnce) {
    // The query's answer is slow; the stop comes while the search waits for it and the locate
    // step waits for the list.
    for (const char* method : {"createQueryDvsRecordFile", "nextQueryDvsRecordFile"}) {
        SCOPED_TRACE(method);
        kit.clearFaults();
        kit.setDelay(testbed::UserManager::kModule, method, 400);
        const uint32_t user = login();
        const int asked = kit.requestsReceived(testbed::UserManager::kModule, method);
        Recorder rec;
        const uint32_t h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
        // Counted when it arrives, before the delayed answer.
        ASSERT_TRUE(waitUntil([&] { return kit.requestsReceived(testbed::UserManager::kModule, method) > asked; }));
        const auto t0 = std::chrono::steady_clock::now();
        stop(h, rec);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, 1000);
        // The query is closed and whatever was opened is stopped; nothing comes after the stop.
        EXPECT_TRUE(userManager->waitForRequests("closeQueryDvsRecordFile", userManager->requestLog("createQueryDvsRecordFile").size()));
        EXPECT_TRUE(streamsStoppedFrom(0)) << "a stream of the range was never stopped";
        for (const auto& s : playbackStreams()) EXPECT_TRUE(s.stopped) << s.url;
        EXPECT_EQ(0, rec.late());
        EXPECT_EQ(0, NORIX_SDK_Logout(user));
    }
}

// ---- Download of a range -------------------------------------------------------------------------

// The records of a ZRMD file, cut into segments at each stream header as segments() does.
std::vector<Segment> fileSegments(const std::string& path, size_t* records, size_t* keyFrames) {
    std::vector<Segment> out;
    Ostrel::Stages::ZRMDReader reader;
    if (reader.open(path) != 0) return out;
    *keyFrames = reader.keyFrames().size();
    *records = 0;
    std::vector<char> record;
    uint32_t last = 0;
    while (reader.next(record) == 1 && record.size() >= 24) {
        ++*records;
        uint32_t stamp;
        std::memcpy(&stamp, record.data() + 12, 4);
        if (record[3] == 3) {
            out.emplace_back();
            continue;
        }
        if (out.empty()) out.emplace_back();
        Segment& s = out.back();
        if (s.frames == 0)
            s.firstStamp = stamp;
        else if (stamp <= last)
            s.rising = false;
        last = stamp;
        ++s.frames;
    }
    return out;
}

TEST_F(SdkMultiRecord, ADownloadOfARangeHoldsEveryRecordInOrderInOneFile) {
    const uint32_t user = login();
    // The switch reports each record's connection on its own thread, then asks for the record:
    // an application slow over that report holds the record back, and its end must still move
    // on to the next record, each connection told before what its record brings.
    for (const int slowReportMs : {0, 500}) {
        SCOPED_TRACE(slowReportMs ? "slow connection report" : "prompt application");
        Recorder rec;
        rec.slowState = 3;
        rec.slowMs = slowReportMs;
        const std::string path = tempPath("range" + std::to_string(slowReportMs) + ".zrmd");
        const uint32_t h = startRangeDownload(user, rec, rangeUrl(1, "080000", "080100"), path);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitState(12, 30000));
        uint32_t pos = 0;
        EXPECT_EQ(0, NORIX_SDK_GetDownloadPos(h, &pos));
        EXPECT_EQ(100u, pos);
        uint64_t sequence = 0, time = 0;
        EXPECT_EQ(0, NORIX_SDK_GetDownloadDetailInfo(h, &sequence, &time));
        EXPECT_NE(0u, sequence);
        EXPECT_EQ(0, NORIX_SDK_StopDownload(h));
        rec.stopped();

        // One end, after the last record; each record connected once on its way.
        const auto ends = rec.statesOf(12);
        ASSERT_EQ(1u, ends.size());
        EXPECT_EQ("视频流结束", ends[0].text);
        EXPECT_EQ(0, ends[0].result().code);
        EXPECT_EQ(0u, rec.count(2));
        EXPECT_EQ(3u, rec.count(3));

        // One data header and one index for the whole range: every record, in order, nothing else.
        size_t records = 0, keyFrames = 0;
        const std::vector<Segment> got = fileSegments(path, &records, &keyFrames);
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ((Segment{50, got[0].firstStamp}), got[0]);
        EXPECT_EQ((Segment{60, got[0].firstStamp}), got[1]);
        EXPECT_EQ((Segment{70, got[0].firstStamp}), got[2]);
        EXPECT_EQ(2u + 3u + 3u, keyFrames);  // a key frame every 25 frames of each record
        EXPECT_EQ(rec.rawCount(), records);  // what the raw-data callback saw is what was written
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMultiRecord, TheEndOfADownloadOfARangeEndsTheStreamOfItsLastRecord) {
    // Every record's server sends its end-of-file notice after the record and then goes on
    // sending it again. The download ends at the last record's notice: that record's link is
    // closed and nothing reaches the raw-data callback after the end.
    auto content = std::make_shared<testbed::StreamContent>();
    ASSERT_TRUE(testbed::StreamContent::makeH264(*content, 50, 25));
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::File;
    plan.loop = false;
    plan.pace = 0;
    plan.content = content;
    plan.pastRecordEnd = true;
    plan.endNoticeThenMore = true;
    userManager->setPlan("startPlaybackStream", plan);
    const uint32_t user = login();
    Recorder rec;
    const std::string path = tempPath("range-end.zrmd");
    const uint32_t h = startRangeDownload(user, rec, rangeUrl(1, "080000", "080100"), path);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitState(12, 30000));
    const auto streams = playbackStreams();
    ASSERT_EQ(3u, streams.size());
    EXPECT_TRUE(media.waitForLink(streams.back().sessionId, [](const testbed::LinkReport& l) { return !l.open; }, 15000));
    const auto ends = rec.statesOf(12);
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ("视频流结束", ends[0].text);
    EXPECT_EQ(ends[0].rawBefore, rec.rawCount());
    EXPECT_EQ(0, NORIX_SDK_StopDownload(h));
    rec.stopped();
    // Each record once: its stream header and its 50 frames.
    size_t records = 0, keyFrames = 0;
    const std::vector<Segment> got = fileSegments(path, &records, &keyFrames);
    ASSERT_EQ(3u, got.size());
    for (const Segment& s : got) EXPECT_EQ(50u, s.frames);
    EXPECT_EQ(0, rec.late());
}

// Holds the end of a range download in place. The last record's end of file is noted on its
// channel's thread, its end of stream reaches the range on the stream pool's thread, and one
// of the two ends the download, stopping the record's stream from inside that stream's own
// handler while the other is still inside one too. `poolEnds`: the channel's thread waits until
// the pool's thread has ended the download, and the pool's thread pauses after its stop while
// the end is told from the channel's thread; else the pool's thread waits until the channel's
// thread is stopping the stream, and tells the end itself.
struct EndOnTwoThreads {
    struct Steps {
        bool poolEnds = true;
        std::atomic<bool> noted{false}, reached{false}, left{false};
        std::atomic<int> stops{0};
        std::mutex lock;
        std::thread::id reachedOn, stoppedOn;
    };
    static Steps*& steps() {
        static Steps* s = nullptr;
        return s;
    }
    static void hook(uint32_t, uint64_t step) {
        Steps& s = *steps();
        switch (step) {
        case 0:  // on the channel's thread, about to end the download
            s.noted = true;
            waitUntil([&] { return s.reached.load(); }, 3000);
            if (s.poolEnds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        case 1:  // on the pool's thread, before it may end the download
            if (!waitUntil([&] { return s.noted.load(); }, 3000)) break;
            {
                std::lock_guard<std::mutex> lk(s.lock);
                s.reachedOn = std::this_thread::get_id();
            }
            s.reached = true;
            if (!s.poolEnds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        case 2:  // on the thread that stopped the stream
            {
                std::lock_guard<std::mutex> lk(s.lock);
                s.stoppedOn = std::this_thread::get_id();
            }
            ++s.stops;
            if (s.poolEnds) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            s.left = true;
            break;
        }
    }
    explicit EndOnTwoThreads(Steps& s) {
        steps() = &s;
        Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(Ostrel::NorixSdk::SdkTestHooks::DownloadEnd,
                                                              &EndOnTwoThreads::hook);
    }
    ~EndOnTwoThreads() {
        Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(Ostrel::NorixSdk::SdkTestHooks::DownloadEnd, nullptr);
    }
};

TEST_F(SdkMultiRecord, AStopOfADownloadWaitsForTheHandlerThatEndedIt) {
    const uint32_t user = login();
    // The pool's thread stops the stream and goes on in the download; the application stops the
    // download as soon as the end is told (from the channel's thread). The stop must wait for the
    // pool's thread: it frees the download.
    {
        EndOnTwoThreads::Steps steps;
        steps.poolEnds = true;
        EndOnTwoThreads held(steps);
        Recorder rec;
        const uint32_t h =
            startRangeDownload(user, rec, rangeUrl(1, "080000", "080100"), tempPath("range-pool-end.zrmd"));
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitState(12, 30000));
        EXPECT_EQ(0, NORIX_SDK_StopDownload(h));
        EXPECT_TRUE(steps.left.load()) << "the download was freed while the handler that ended it still ran";
        rec.stopped();
        EXPECT_TRUE(waitUntil([&] { return steps.left.load(); }, 5000));
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_TRUE(steps.reached.load());
        EXPECT_EQ(1, steps.stops.load());
        EXPECT_EQ(steps.reachedOn, steps.stoppedOn) << "the pool's thread did not end the download";
    }
    // The status callback stops its own handle on the end, told on the channel's thread while
    // the other thread is still in its handler: the channel's thread stops the stream while the
    // pool's thread tells the end, or the pool's thread ends the download and waits in its stop
    // of the channel for the thread that tells it. Each thread waits for the other's handler,
    // neither may wait for ever, and the download is freed only once both have left it.
    for (const bool poolEnds : {false, true}) {
        SCOPED_TRACE(poolEnds ? "the pool's thread ends the download" : "the channel's thread stops the stream");
        EndOnTwoThreads::Steps steps;
        steps.poolEnds = poolEnds;
        EndOnTwoThreads held(steps);
        Recorder rec;
        std::atomic<bool> returned{false};
        std::atomic<int> rc{-1};
        rec.onState = [&](uint32_t handle, int state) {
            if (state != 12) return;
            rc = NORIX_SDK_StopDownload(handle);
            rec.stopped();
            returned = true;
        };
        const uint32_t h =
            startRangeDownload(user, rec, rangeUrl(1, "080000", "080100"), tempPath("range-channel-end.zrmd"));
        ASSERT_NE(0u, h);
        if (!waitUntil([&] { return returned.load(); }, 30000)) {
            std::fprintf(stderr, "FAILED: the stop from the status callback and the stream's own stop wait for each "
                                 "other (stops %d, reached %d)\n",
                         steps.stops.load(), int(steps.reached.load()));
            std::fflush(stderr);
            std::_Exit(1);
        }
        EXPECT_EQ(0, rc.load());
        EXPECT_TRUE(waitUntil([&] { return steps.left.load(); }, 5000));
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_TRUE(steps.reached.load());
        EXPECT_EQ(1, steps.stops.load());
        EXPECT_EQ(poolEnds, steps.reachedOn == steps.stoppedOn) << "the download was not ended on the thread meant";
    }
}

struct RecordCut {
    const char* record;  // start of the record whose link is cut
    int after;           // media records its link sends before the cut
};

struct ResumeCase {
    const char* name;
    int camera;                   // 4: frames fit their records; 5: the first record runs on
    std::vector<RecordCut> cuts;  // one interrupted run per cut, each resumed from the last
    int holder;                   // the record holding the last break: where the resumed run starts
};

// The uncut download of each camera's range.
struct WholeRange {
    int camera;
    size_t frames[3];  // of each record
    size_t keyFrames;  // a key frame every 25 frames of each record
};

TEST_F(SdkMultiRecord, ADownloadOfARangeCutAndResumedHoldsEveryRecordOnceWithoutAGap) {
    // The records carry their wall-clock time, as a recording device stamps them: the broken
    // position is a wall-clock time that picks the record to resume in.
    userManager->setRecordWallClock(true);
    // A cut link's state 2 comes with the stream pool's tick: a short one.
    struct ShortTick {
        ShortTick() {
            Ostrel::MediaDock::MediaDockTimings t;
            t.poolTickMs = 50;
            Ostrel::MediaDock::setMediaDockTimingsForTests(t);
        }
        ~ShortTick() { Ostrel::MediaDock::setMediaDockTimingsForTests(Ostrel::MediaDock::MediaDockTimings()); }
    } shortTick;
    const uint32_t user = login();
    // Starts a download of a camera's range (resumed when sequence or time is given) and waits
    // for its end or its failure.
    auto run = [&](Recorder& rec, int camera, const std::string& path, uint64_t sequence, uint64_t time) {
        const std::string url = rangeUrl(camera, "080000", "080100");
        uint32_t h = 0;
        const int rc = sequence || time
                           ? NORIX_SDK_StartDownloadByBrokenPos(user, &h, url.c_str(), path.c_str(), &Recorder::onRaw,
                                                                &Recorder::onStatus, sequence, time, &rec)
                           : NORIX_SDK_StartDownload(user, &h, url.c_str(), path.c_str(), &Recorder::onRaw,
                                                     &Recorder::onStatus, &rec);
        EXPECT_EQ(0, rc) << lastError().second;
        rec.setHandle(h);
        EXPECT_TRUE(rec.waitFor([](Recorder& r) {
            for (const StateEvent& e : r.states)
                if (e.state == 2 || e.state == 12) return true;
            return false;
        }, 30000));
        return h;
    };

    const WholeRange ranges[] = {{4, {50, 45, 40}, 6}, {5, {60, 45, 40}, 7}};
    std::map<int, std::pair<std::string, std::string>> wholeFiles;  // camera -> data, index
    for (const WholeRange& r : ranges) {
        SCOPED_TRACE("uncut, camera " + std::to_string(r.camera));
        const std::string uncutPath = tempPath("uncut-range" + std::to_string(r.camera) + ".zrmd");
        {
            Recorder rec;
            const uint32_t h = run(rec, r.camera, uncutPath, 0, 0);
            EXPECT_EQ(1u, rec.count(12));
            EXPECT_EQ(0, NORIX_SDK_StopDownload(h));
            rec.stopped();
        }
        wholeFiles[r.camera] = {readFile(uncutPath), readFile(uncutPath + ".index")};
        size_t records = 0, keyFrames = 0;
        const std::vector<Segment> segs = fileSegments(uncutPath, &records, &keyFrames);
        ASSERT_EQ(3u, segs.size());
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.frames[i], segs[i].frames);
        EXPECT_EQ(r.keyFrames, keyFrames);
    }

    Ostrel::Base::Time at;
    ASSERT_TRUE(at.parseNORIXTimeString("20160615T080000Z"));
    const uint64_t rangeStart = at.makeTime() / 1000;
    const ResumeCase cases[] = {
        {"in the first record", 4, {{"20160615T080000Z", 37}}, 0},
        {"in the second record", 4, {{"20160615T080002Z", 30}}, 1},
        {"at the second record's header: the break stays in the first", 4, {{"20160615T080002Z", 1}}, 0},
        {"before the second record's second key frame: the break is its first", 4, {{"20160615T080002Z", 10}}, 1},
        {"in the first record, then in the last", 4, {{"20160615T080000Z", 20}, {"20160615T080004Z", 33}}, 2},
        // The break is the first record's key frame at 08:00:02: the second its record ends at
        // and the next one starts at. The first record is resumed, behind that key frame.
        {"in the first record's last second", 5, {{"20160615T080000Z", 55}}, 0},
        {"at the first record's last frame", 5, {{"20160615T080000Z", 61}}, 0},
        {"in the first record's last second, then in the second", 5,
         {{"20160615T080000Z", 53}, {"20160615T080002Z", 40}}, 1},
        // The same second, but the break is the second record's first key frame: the first
        // record, whole in the file, is not opened again.
        {"at the second record's first key frame, in the first record's last second", 5,
         {{"20160615T080002Z", 10}}, 1},
    };
    int n = 0;
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tempPath("cut-range" + std::to_string(n++) + ".zrmd");
        uint64_t sequence = 0, time = 0;
        for (const RecordCut& cut : c.cuts) {
            userManager->setRecordCut(cut.record, cut.after);
            Recorder rec;
            const uint32_t h = run(rec, c.camera, path, sequence, time);
            userManager->setRecordCut(cut.record, -1);
            EXPECT_EQ(0u, rec.count(12)) << "the link was cut before the end";
            uint64_t s = 0, t = 0;
            ASSERT_EQ(0, NORIX_SDK_GetDownloadDetailInfo(h, &s, &t));
            EXPECT_EQ(0, NORIX_SDK_StopDownload(h));
            rec.stopped();
            // The broken position is a key frame of the range, in wall-clock seconds.
            EXPECT_NE(0u, s);
            EXPECT_GE(t, rangeStart);
            EXPECT_LT(t, rangeStart + 6);
            sequence = s;
            time = t;
        }
        const size_t opened = playbackStreams().size();
        Recorder rec;
        const uint32_t h = run(rec, c.camera, path, sequence, time);
        // The records before the one holding the break are not opened again; that one comes
        // first and is sought to the break (its record channel, a playback channel, takes no
        // broken position of its own), so its link sends less than the whole record unless the
        // break is its first key frame. The records after it end after the break.
        const size_t recordFrames[] = {c.camera == 5 ? 60u : 50u, 45, 40};
        // A start that the stop of a cut run cut (the record ahead) may reach the platform after
        // that stop: its answer only stops its stream, which no media link ever carried.
        std::vector<testbed::UserManager::Stream> streams = playbackStreams();
        ASSERT_LT(opened, streams.size());
        streams.erase(std::remove_if(streams.begin() + long(opened), streams.end(),
                                     [&](const testbed::UserManager::Stream& st) {
                                         return linkOf(st.sessionId).sessionId.empty();
                                     }),
                      streams.end());
        for (size_t i = opened; i < streams.size(); ++i) {
            const auto& st = streams[i];
            int record = -1;
            for (int r = 0; r < 3; ++r)
                if (st.url.find("starttime=20160615T08000" + std::to_string(2 * r) + "Z") != std::string::npos) record = r;
            ASSERT_NE(-1, record) << st.url;
            const uint64_t start = rangeStart + 2 * uint64_t(record), end = start + 2;
            if (i == opened) {
                EXPECT_EQ(c.holder, record) << st.url;
                EXPECT_GE(end, time) << st.url;
            } else {
                EXPECT_LT(c.holder, record) << st.url;
                EXPECT_GT(end, time) << st.url;
            }
            if (record == c.holder && start < time) {
                const testbed::LinkReport link = linkOf(st.sessionId);
                EXPECT_GT(link.mediaRecordsSent, 0u) << st.url;
                EXPECT_LT(link.mediaRecordsSent, recordFrames[record] + 1) << st.url;
            }
        }
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_EQ(0u, rec.count(2));
        uint32_t pos = 0;
        EXPECT_EQ(0, NORIX_SDK_GetDownloadPos(h, &pos));
        EXPECT_EQ(100u, pos);
        EXPECT_EQ(0, NORIX_SDK_StopDownload(h));
        rec.stopped();
        EXPECT_EQ(0, rec.late());
        // Every record once, in order, with nothing missing: the same files as the uncut run.
        const std::string data = readFile(path);
        const auto& whole = wholeFiles[c.camera];
        EXPECT_EQ(whole.first.size(), data.size());
        EXPECT_TRUE(data == whole.first) << "data file differs";
        EXPECT_TRUE(readFile(path + ".index") == whole.second) << "index file differs";
    }
}

TEST_F(SdkMultiRecord, ADownloadOfARangeWithoutRecordsEndsAndLeavesNoFiles) {
    const uint32_t user = login();
    Recorder rec;
    const std::string path = tempPath("empty.zrmd");
    const uint32_t h = startRangeDownload(user, rec, rangeUrl(1, "090000", "090100"), path);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitState(12, 15000));
    EXPECT_EQ("EndOfStream", rec.statesOf(12)[0].text);
    uint32_t pos = 7;
    EXPECT_EQ(0, NORIX_SDK_GetDownloadPos(h, &pos));
    EXPECT_EQ(0u, pos);
    int64_t out = 0;
    EXPECT_EQ(-705, NORIX_SDK_ControlPlaybackState(h, 15, nullptr, &out));
    EXPECT_EQ(0, NORIX_SDK_StopDownload(h));
    rec.stopped();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".index"));
    EXPECT_EQ(0u, rec.rawCount());
}

TEST_F(SdkMultiRecord, RecordsThatEndBeforeTheSearchDoesStillPlayAndEndOnce) {
    // One record per page, each page slow, and no page marked as the last: every record ends
    // before the next page comes, and the list is complete only with the empty fourth page.
    userManager->setRecordPageSize(1);
    userManager->setRecordEndMark(false);
    kit.setDelay(testbed::UserManager::kModule, "nextQueryDvsRecordFile", 300);
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        SCOPED_TRACE(download ? "download" : "playback");
        const size_t pages = userManager->requestLog("nextQueryDvsRecordFile").size();
        Recorder rec;
        uint32_t h = 0;
        const std::string url = rangeUrl(1, "080000", "080100"), path = tempPath("late.zrmd");
        const int rc = download ? NORIX_SDK_StartDownload(user, &h, url.c_str(), path.c_str(), &Recorder::onRaw,
                                                          &Recorder::onStatus, &rec)
                                : NORIX_SDK_StartPlayback(user, &h, url.c_str(), 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
        ASSERT_EQ(0, rc) << lastError().second;
        rec.setHandle(h);
        ASSERT_TRUE(rec.waitState(12, 30000));
        EXPECT_EQ(pages + 4, userManager->requestLog("nextQueryDvsRecordFile").size());
        const std::vector<Segment> got = segments(rec);
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ(70u, got[2].frames);
        if (download) {
            uint32_t pos = 0;
            EXPECT_EQ(0, NORIX_SDK_GetDownloadPos(h, &pos));
            EXPECT_EQ(100u, pos);
        }
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        rec.stopped();
        const auto ends = rec.statesOf(12);
        ASSERT_EQ(1u, ends.size());
        EXPECT_EQ(download ? "视频流结束" : "播放结束", ends[0].text);
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMultiRecord, ARangeUrlWithoutItsPartsIsRefused) {
    const uint32_t user = login();
    const std::string urls[] = {
        "VDR://local/dvsid=1001/csid=0?starttime=20160615T080000Z&stoptime=20160615T080100Z",     // no Cameras
        "VDR://local/Cameras=1/csid=0?starttime=20160615T080000Z&stoptime=20160615T080100Z",      // no dvsid
        "VDR://local/dvsid=1001/Cameras=1/csid=0?starttime=2016-06-15&stoptime=20160615T080100Z",  // bad time
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        uint32_t h = 0;
        EXPECT_EQ(-104, NORIX_SDK_StartPlayback(user, &h, url.c_str(), 0, nullptr, nullptr, nullptr));
        EXPECT_EQ(-104, lastError().first);
        int64_t out = 0;
        EXPECT_EQ(-202, NORIX_SDK_ControlPlaybackState(h, 15, nullptr, &out));
    }
    EXPECT_TRUE(searchConditions().empty());
}

// The two kinds of playback: one record, and a range of records played as one.
struct PlaybackKind {
    const char* name;
    std::string url;
};

std::vector<PlaybackKind> playbackKinds() {
    return {{"one record", "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T080002Z"},
            {"a range of records", rangeUrl(1, "080000", "080006")}};
}

TEST_F(SdkMultiRecord, BothKindsRefuseEveryNumberThatIsNoCommandAndKeepTheirState) {
    const uint32_t user = login();
    for (const PlaybackKind& kind : playbackKinds()) {
        SCOPED_TRACE(kind.name);
        Recorder rec;
        const uint32_t h = startRange(user, rec, kind.url);
        ASSERT_NE(0u, h);
        int64_t out = 0;
        // Slower: speed 0.5 (-2), play state 6; the player refuses on a handle without one.
        EXPECT_EQ(-103, NORIX_SDK_ControlPlaybackState(h, 11, nullptr, nullptr));
        for (int cmd : {0, -1, 16, 1000, 5}) {
            SCOPED_TRACE("command " + std::to_string(cmd));
            out = -12345;
            EXPECT_EQ(-103, NORIX_SDK_ControlPlaybackState(h, cmd, nullptr, &out));
            EXPECT_EQ(-103, lastError().first);
            EXPECT_EQ(-12345, out);
            ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 15, nullptr, &out));
            EXPECT_EQ(6, out);
            ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 14, nullptr, &out));
            EXPECT_EQ(-2, out);
        }
        stop(h, rec);
    }
}

TEST_F(SdkMultiRecord, BothKindsFinishWithoutAStatusCallback) {
    const uint32_t user = login();
    for (const PlaybackKind& kind : playbackKinds()) {
        SCOPED_TRACE(kind.name);
        Recorder rec;
        uint32_t h = 0;
        ASSERT_EQ(0, NORIX_SDK_StartPlayback(user, &h, kind.url.c_str(), 0, &Recorder::onRaw, nullptr, &rec))
            << lastError().second;
        rec.setHandle(h);
        int64_t length = -1;
        ASSERT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 6, nullptr, &length));
        EXPECT_LT(0, length);
        // Without a player the end of the source is the end of playing: from then on progress
        // answers 100 and the play time the length, though no one is told of the end.
        int64_t percent = -1;
        EXPECT_TRUE(waitUntil([&] { return NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &percent) == 0; }, 30000))
            << lastError().first;
        EXPECT_EQ(100, percent);
        int64_t seconds = -1;
        EXPECT_EQ(0, NORIX_SDK_ControlPlaybackState(h, 13, nullptr, &seconds));
        EXPECT_EQ(length, seconds);
        EXPECT_LT(0u, rec.rawCount());
        stop(h, rec);
    }
}

// ---- Streams held by a range -----------------------------------------------------------------------

// Camera 6 holds a day of one-minute records (1,440), 2, 3 or 4 frames each in turn.
class SdkMultiRecordDay : public SdkMultiRecord {
protected:
    static constexpr size_t kRecords = 1440;
    static size_t framesOf(size_t i) { return 2 + i % 3; }

    void extendWorld(testbed::World& w) override {
        SdkMultiRecord::extendWorld(w);
        addCamera(w, 6);
        Ostrel::Base::Time day;
        day.parseNORIXTimeString("20160615T000000Z");
        for (size_t i = 0; i < kRecords; ++i) {
            testbed::World::Record r;
            r.camera = 6;
            r.start = Ostrel::Base::Time(day.makeTime() + i * 60000).buildNORIXTimeString();
            r.stop = Ostrel::Base::Time(day.makeTime() + (i + 1) * 60000).buildNORIXTimeString();
            r.frames = int(framesOf(i));
            w.records.push_back(r);
        }
    }
};

TEST_F(SdkMultiRecordDay, ADayOfOneMinuteRecordsPlaysAndDownloadsEveryRecordOverAFewConnections) {
    const std::string url = "VDR://local/dvsid=1001/Cameras=6/csid=0?starttime=20160615T000000Z&stoptime=20160616T000000Z";
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        SCOPED_TRACE(download ? "download" : "playback");
        const size_t opened = playbackStreams().size();
        media.resetMostOpenLinks();
        Recorder rec;
        const std::string path = tempPath("day.zrmd");
        const uint32_t h = startKind(user, download, rec, url, path);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitState(12, 240000));
        // Each record once, whole, in the order of the day.
        const std::vector<Segment> got = segments(rec);
        ASSERT_EQ(kRecords, got.size());
        for (size_t i = 0; i < kRecords; ++i) ASSERT_EQ(framesOf(i), got[i].frames) << "record " << i;
        for (const Segment& g : got) EXPECT_TRUE(g.rising);
        const auto streams = playbackStreams();
        ASSERT_EQ(opened + kRecords, streams.size());
        for (size_t i = 0; i < kRecords; i += 97) {
            const std::string start = "starttime=" + Ostrel::Base::Time(1465948800000ull + i * 60000).buildNORIXTimeString();
            EXPECT_NE(std::string::npos, streams[opened + i].url.find(start)) << streams[opened + i].url;
        }
        // The record playing, the one ahead and, for a moment, the one left.
        EXPECT_LE(media.mostOpenLinks(), 4u);
        std::cout << "most media connections held: " << media.mostOpenLinks() << std::endl;
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        rec.stopped();
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_EQ(0u, rec.count(2));
        EXPECT_EQ(0, rec.late());
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
        if (download) {
            size_t records = 0, keyFrames = 0;
            EXPECT_EQ(kRecords, fileSegments(path, &records, &keyFrames).size());
            EXPECT_EQ(kRecords, keyFrames);
        }
    }
}

TEST_F(SdkMultiRecordDay, ASearchThatNeverEndsHoldsAFewConnectionsAndStopsAtOnce) {
    // Full pages of 50 records for ever (the day's records over and over), no end mark, no
    // total. Record after record plays: each one left must have its channel closed.
    userManager->setRecordPageSize(50);
    userManager->setRecordPagesEndless(true);
    userManager->setStatedTotal("createQueryDvsRecordFile", testbed::UserManager::kTotalLeftOut);
    const std::string url = "VDR://local/dvsid=1001/Cameras=6/csid=0?starttime=20160615T000000Z&stoptime=20160616T000000Z";
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        SCOPED_TRACE(download ? "download" : "playback");
        media.resetMostOpenLinks();
        const size_t pages = userManager->requestLog("nextQueryDvsRecordFile").size();
        const size_t opened = playbackStreams().size();
        Recorder rec;
        const uint32_t h = startKind(user, download, rec, url, tempPath("endless.zrmd"));
        ASSERT_NE(0u, h);
        // 5,000 records listed; 40 records have played, each from a channel of its own.
        ASSERT_TRUE(userManager->waitForRequests("nextQueryDvsRecordFile", pages + 100, 60000));
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return std::count(r.rawTypes.begin(), r.rawTypes.end(), 3) >= 40; },
                                60000));
        EXPECT_GE(playbackStreams().size() - opened, 40u);
        EXPECT_LE(media.mostOpenLinks(), 4u);
        std::cout << "endless search [" << (download ? "download" : "playback") << "]: "
                  << playbackStreams().size() - opened << " records opened, at most " << media.mostOpenLinks()
                  << " media links at once" << std::endl;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        rec.stopped();
        EXPECT_LT(ms, 2000);
        EXPECT_EQ(0, rec.late());
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
    }
}

TEST_F(SdkMultiRecord, EmptyPagesEndNoSearchUntilSoManyComeInARow) {
    struct Row {
        const char* name;
        size_t afterFiles;   // empty pages come once so many files were sent
        size_t emptyPages;
        bool endMark;
        int64_t statedTotal;
        std::vector<size_t> frames;  // of the records played
        size_t pages;                // pages fetched (0: not checked)
    };
    const size_t kEver = SIZE_MAX;
    const Row rows[] = {
        {"three empty pages after the first record", 1, 3, true, -1, {50, 60, 70}, 3 + 3},
        {"empty pages after the list, its total stated", 3, kEver, false, -1, {50, 60, 70}, 3 + 1},
        {"empty pages for ever after the list, no total", 3, kEver, false, testbed::UserManager::kTotalLeftOut,
         {50, 60, 70}, 3 + 1000},
        {"empty pages for ever from the start", 0, kEver, false, testbed::UserManager::kTotalLeftOut, {}, 1000},
    };
    userManager->setRecordPageSize(1);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        userManager->setRecordEmptyPages(row.afterFiles, row.emptyPages);
        userManager->setRecordEndMark(row.endMark);
        userManager->setStatedTotal("createQueryDvsRecordFile", row.statedTotal);
        const size_t pages = userManager->requestLog("nextQueryDvsRecordFile").size();
        const size_t closes = userManager->requestLog("closeQueryDvsRecordFile").size();
        Recorder rec;
        const uint32_t h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
        ASSERT_TRUE(rec.waitState(12, 30000));
        ASSERT_TRUE(userManager->waitForRequests("closeQueryDvsRecordFile", closes + 1));
        EXPECT_EQ(row.pages, userManager->requestLog("nextQueryDvsRecordFile").size() - pages);
        const std::vector<Segment> got = segments(rec);
        ASSERT_EQ(row.frames.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(row.frames[i], got[i].frames) << "record " << i;
        stop(h, rec);
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMultiRecord, ARecordWhoseStreamCannotBeOpenedIsToldAndPassedOver) {
    struct Row {
        const char* name;
        const char* refused;         // the start of the record refused
        std::vector<size_t> frames;  // of the records that came
    };
    const Row rows[] = {
        {"the first record", "20160615T080000Z", {60, 70}},
        {"the middle record", "20160615T080002Z", {50, 70}},
        {"the last record", "20160615T080004Z", {50, 60}},
    };
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(download ? "download, " : "playback, ") + row.name);
            userManager->setRecordRefused(row.refused, true);
            Recorder rec;
            const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("refused.zrmd"));
            ASSERT_NE(0u, h);
            ASSERT_TRUE(rec.waitState(12, 30000));
            userManager->setRecordRefused(row.refused, false);
            const std::vector<Segment> got = segments(rec);
            ASSERT_EQ(row.frames.size(), got.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(row.frames[i], got[i].frames) << "record " << i;
            // Told once, with the platform's refusal.
            const auto failed = rec.statesOf(2);
            ASSERT_EQ(1u, failed.size());
            EXPECT_EQ(-301, failed[0].result().code);
            EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
            rec.stopped();
            EXPECT_EQ(1u, rec.count(12));
            EXPECT_EQ(0, rec.late());
        }
    }
}

TEST_F(SdkMultiRecordLongFields, AnEndlessSearchEndsAtTheBytesItsListMayHold) {
    // Pages of the camera's three records of the longest fields for ever, no end mark, no
    // total; the list may hold 1 MiB (a count far beyond it: 1,000,000 records). Each record
    // takes at least its 24 bytes and its 255 + 255 bytes of text, whatever the list counts:
    // the records listed before the last page fit the bound.
    constexpr size_t kBound = size_t(1) << 20;
    constexpr size_t kRecordBytes = 24 + 255 + 255;
    constexpr uint64_t kPagesThatFit = kBound / (3 * kRecordBytes) + 1;
    static std::atomic<uint64_t> most{0}, pagesListed{0};
    most = 0;
    pagesListed = 0;
    Ostrel::NorixSdk::SdkTestHooks* hooks = Ostrel::NorixSdk::SdkTestHooks::instance();
    hooks->setSearchBytesForTests(kBound);
    hooks->setForTests(Ostrel::NorixSdk::SdkTestHooks::MultiRecordListed, [](uint32_t, uint64_t bytes) {
        uint64_t seen = most.load();
        while (bytes > seen && !most.compare_exchange_weak(seen, bytes)) {}
        ++pagesListed;
    });
    struct Reset {
        ~Reset() {
            Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(Ostrel::NorixSdk::SdkTestHooks::MultiRecordListed, nullptr);
            Ostrel::NorixSdk::SdkTestHooks::instance()->setSearchBytesForTests(0);
        }
    } reset;
    userManager->setRecordPageSize(50);
    userManager->setRecordPagesEndless(true);
    userManager->setStatedTotal("createQueryDvsRecordFile", testbed::UserManager::kTotalLeftOut);
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startRange(user, rec, rangeUrl(7, "080000", "080100"));
    ASSERT_NE(0u, h);
    // The search ends (its query is closed) once the list holds its bytes; a list past them,
    // by its own count or by what its records hold, ends the wait too.
    ASSERT_TRUE(waitUntil([&] {
        return !userManager->requestLog("closeQueryDvsRecordFile").empty() || most.load() > kBound ||
               pagesListed.load() > 2 * kPagesThatFit;
    }, 60000));
    EXPECT_LE(most.load(), kBound);
    const uint64_t listedPages = pagesListed.load();
    EXPECT_LE(listedPages, kPagesThatFit) << "the list held at least " << 3 * (listedPages - 1) * kRecordBytes
                                          << " bytes of records against a bound of " << kBound;
    // It ended full: each page brings the three records, about 24 bytes each beside their
    // 255 + 255 bytes of text.
    const uint64_t records = 3 * pagesListed.load();
    EXPECT_GE(records, kBound * 9 / 10 / kRecordBytes);
    EXPECT_GE(most.load(), kBound * 9 / 10);
    // The records' URLs made from what the list keeps still name their files: the three play.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3 + 50 + 60 + 70; }, 30000));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
    rec.stopped();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(0, rec.late());
}

// ---- Records that cannot be played, and callbacks that call back ----------------------------------

// A range of camera 1 none of whose three records can be opened, ended: each told once with
// state 2, then the one end, nothing played; its stop returns at once and nothing follows it.
void expectEveryRecordToldAndStop(Recorder& rec, uint32_t h, const char* what, const std::string& trace,
                                  long long ms, size_t streams) {
    EXPECT_EQ(3u, rec.count(2));
    EXPECT_EQ(1u, rec.count(12));
    EXPECT_EQ(0u, rec.rawCount());
    const std::vector<int> order = rec.stateNumbers();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(12, order.back());
    printFigures(what, trace, rec, ms, streams, 0);
    const auto s0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
    EXPECT_LT(msSince(s0), 2000);
    rec.stopped();
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkMultiRecordOddTimes, ARefusedRecordWhoseStopIsNotAfterItsStartIsToldOnceAndTimeMovesOn) {
    struct Row {
        const char* name;
        uint32_t camera;
        const char* refused;         // the start of the record refused
        std::vector<size_t> frames;  // of the records that came
    };
    const Row rows[] = {
        {"stop before start, a record after it", 7, "080031", {50}},
        {"stop equal to start, a record after it", 8, "080032", {60}},
        {"stop missing, the last record", 9, "080033", {50}},
        {"stop before start, the only record", 10, "080034", {}},
    };
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        for (const Row& row : rows) {
            const std::string trace = std::string(download ? "download, " : "playback, ") + row.name;
            SCOPED_TRACE(trace);
            userManager->setRecordRefused(dayTime(row.refused), true);
            const size_t streams = userManager->streams().size(), links = media.links().size();
            Recorder rec;
            const auto t0 = std::chrono::steady_clock::now();
            const uint32_t h = startKind(user, download, rec, rangeUrl(int(row.camera), "080000", "080100"),
                                         tempPath("odd.zrmd"));
            ASSERT_NE(0u, h);
            EXPECT_TRUE(rec.waitState(12, 10000));
            const long long ms = msSince(t0);
            // A record picked again would be tried and told again meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            userManager->setRecordRefused(dayTime(row.refused), false);
            const std::vector<Segment> got = segments(rec);
            ASSERT_EQ(row.frames.size(), got.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(row.frames[i], got[i].frames) << "record " << i;
            // Told once, with the platform's refusal; one end.
            const auto failed = rec.statesOf(2);
            ASSERT_EQ(1u, failed.size());
            EXPECT_EQ(-301, failed[0].result().code);
            EXPECT_EQ(1u, rec.count(12));
            printFigures("odd times", trace, rec, ms, userManager->streams().size() - streams,
                         media.links().size() - links);
            EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
            rec.stopped();
            EXPECT_EQ(0, rec.late());
        }
    }
}

TEST_F(SdkMultiRecord, ARangeWhoseMediaServerIsDownTellsEveryRecordAndEnds) {
    const uint32_t user = login();
    media.stop();
    for (const bool download : {false, true}) {
        const std::string trace = download ? "download" : "playback";
        SCOPED_TRACE(trace);
        const size_t streams = userManager->streams().size();
        Recorder rec;
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("down.zrmd"));
        ASSERT_NE(0u, h);
        // Each of the three records told once, then the one end, in a moment.
        ASSERT_TRUE(rec.waitState(12, 10000));
        const long long ms = msSince(t0);
        EXPECT_LT(ms, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        expectEveryRecordToldAndStop(rec, h, "media server down", trace, ms, userManager->streams().size() - streams);
    }
}

// Takes every descriptor the process may still open for the scope: the limit lowered to one
// past the highest open now and every free number below it held, so that a socket or a file
// opened meanwhile fails (EMFILE) whatever thread opens it. All given back at the end.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        long highest = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::strtol(e.path().filename().c_str(), nullptr, 10));
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(highest + 1);
        m_lowered = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            m_held.push_back(fd);
        }
    }
    ~NoDescriptorsLeft() {
        for (int fd : m_held) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool lowered() const { return m_lowered; }

private:
    rlimit m_saved{};
    bool m_lowered = false;
    std::vector<int> m_held;
};

TEST_F(SdkMultiRecord, ARangeWithoutDescriptorsLeftTellsEveryRecordAndEnds) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The sanitizers' own checks (the dynamic type check of a member call) open descriptors of
    // their own and report a fault when none is left.
    GTEST_SKIP() << "no descriptor left for the sanitizer's own checks";
#endif
#endif
    // A playback (a download could not open its files): no record's media link can be made.
    const uint32_t user = login();
    Recorder rec;
    uint32_t h = 0;
    long long ms = 0;
    const size_t streams = userManager->streams().size();
    {
        NoDescriptorsLeft none;
        ASSERT_TRUE(none.lowered());
        const auto t0 = std::chrono::steady_clock::now();
        h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
        ASSERT_NE(0u, h);
        // Each record told once, then the one end, in a moment.
        EXPECT_TRUE(rec.waitState(12, 5000));
        ms = msSince(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    expectEveryRecordToldAndStop(rec, h, "no descriptor left", "playback", ms, userManager->streams().size() - streams);
}

TEST_F(SdkMultiRecordDay, AManyRecordRangeWhoseMediaServerIsDownTellsEachRecordAtOnceAndEnds) {
    // Five hours of the day: 300 records, none of whose media links can be made. Each failed
    // dial is told as it happens, not at the media library's next watchdog round (1 s).
    constexpr size_t kHours = 5, kDown = kHours * 60;
    const std::string url = "VDR://local/dvsid=1001/Cameras=6/csid=0?starttime=20160615T000000Z&stoptime=20160615T0" +
                            std::to_string(kHours) + "0000Z";
    const uint32_t user = login();
    media.stop();
    for (const bool download : {false, true}) {
        const std::string trace = download ? "download" : "playback";
        SCOPED_TRACE(trace);
        const size_t opened = playbackStreams().size();
        Recorder rec;
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t h = startKind(user, download, rec, url, tempPath("down-day.zrmd"));
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitState(12, 30000)) << rec.count(2) << " records told";
        const long long ms = msSince(t0);
        // A record told twice would come meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(kDown, rec.count(2));
        EXPECT_EQ(1u, rec.count(12));
        EXPECT_EQ(0u, rec.rawCount());
        const std::vector<int> order = rec.stateNumbers();
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(12, order.back());
        EXPECT_LT(ms, 10000);
        const size_t streams = playbackStreams().size() - opened;
        std::cout << "media server down, " << kDown << " records [" << trace << "]: " << rec.count(2)
                  << " state 2, " << ms << " ms (" << ms * 1000 / static_cast<long long>(kDown) << " us a record), " << streams
                  << " stream starts" << std::endl;
        const auto s0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        EXPECT_LT(msSince(s0), 2000);
        rec.stopped();
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMultiRecord, AMediaServerThatAcceptsAndNeverSendsIsToldAndPassedOver) {
    const uint32_t user = login();
    {
        // The middle record's links are accepted and never answered: its seek goes unanswered,
        // it is told with the no-data report of a record stream, and the range goes on.
        ShortRecordWaits waits(1000, 1000);
        userManager->setRecordSilent(dayTime("080002"), true);
        for (const bool download : {false, true}) {
            const std::string trace = download ? "download" : "playback";
            SCOPED_TRACE(trace);
            const size_t streams = userManager->streams().size(), links = media.links().size();
            Recorder rec;
            const auto t0 = std::chrono::steady_clock::now();
            const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("silent.zrmd"));
            ASSERT_NE(0u, h);
            ASSERT_TRUE(rec.waitState(12, 15000));
            const long long ms = msSince(t0);
            const std::vector<Segment> got = segments(rec);
            ASSERT_EQ(2u, got.size());
            EXPECT_EQ(50u, got[0].frames);
            EXPECT_EQ(70u, got[1].frames);
            EXPECT_EQ(0u, rec.count(2));
            EXPECT_EQ(1u, rec.count(8));
            EXPECT_EQ(1u, rec.count(12));
            printFigures("silent media server", trace, rec, ms, userManager->streams().size() - streams,
                         media.links().size() - links);
            EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
            rec.stopped();
            EXPECT_EQ(0, rec.late());
        }
        userManager->setRecordSilent(dayTime("080002"), false);
    }
    // With the libraries' own waits (10 s), a stop while the switch waits for the silent first
    // record returns at once.
    userManager->setRecordSilent(dayTime("080000"), true);
    for (const bool download : {false, true}) {
        const std::string trace = download ? "download" : "playback";
        SCOPED_TRACE(trace);
        const size_t links = media.links().size();
        Recorder rec;
        const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("silent.zrmd"));
        ASSERT_NE(0u, h);
        ASSERT_TRUE(media.waitFor([&](const std::vector<testbed::LinkReport>& all) {
            return all.size() > links && all[links].identified;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        const long long ms = msSince(t0);
        rec.stopped();
        EXPECT_LT(ms, 2000);
        std::cout << "stop while waiting for a silent media server [" << trace << "]: " << ms << " ms" << std::endl;
        EXPECT_EQ(0, rec.late());
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
    }
}

TEST_F(SdkMultiRecord, EachRecordPassedOverIsToldAsItHappens) {
    // Every record's links are accepted and never answered: each is passed over after its own
    // wait (1 s here), and the application hears of each then, not of all three at the end.
    const uint32_t user = login();
    ShortRecordWaits waits(1000, 1000);
    for (const char* at : {"080000", "080002", "080004"}) userManager->setRecordSilent(dayTime(at), true);
    for (const bool download : {false, true}) {
        const std::string trace = download ? "download" : "playback";
        SCOPED_TRACE(trace);
        Recorder rec;
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("silent.zrmd"));
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitState(8, 15000));
        const long long first = msSince(t0);
        ASSERT_TRUE(rec.waitState(12, 15000));
        const long long end = msSince(t0);
        EXPECT_EQ(3u, rec.count(8));
        EXPECT_EQ(1u, rec.count(12));
        std::cout << "three silent records [" << trace << "]: the first told at " << first << " ms, the end at " << end
                  << " ms" << std::endl;
        // Told after about a third of the whole (one wait of three), not with the others.
        EXPECT_LT(first * 10, end * 7) << "the first record passed over was told only with the last";
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        rec.stopped();
    }
    for (const char* at : {"080000", "080002", "080004"}) userManager->setRecordSilent(dayTime(at), false);
}

TEST_F(SdkMultiRecord, ALookAheadLinkCutWhileItWaitsIsOpenedAgainInItsTurn) {
    // At real time the first record plays for 2 s; the second one's stream is opened ahead
    // meanwhile, and its link is cut while it waits.
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    for (const bool download : {false, true}) {
        const std::string trace = download ? "download" : "playback";
        SCOPED_TRACE(trace);
        const size_t before = userManager->streams().size(), links = media.links().size();
        Recorder rec;
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("ahead.zrmd"));
        ASSERT_NE(0u, h);
        ASSERT_TRUE(userManager->waitForStreams(
            [&](const std::vector<testbed::UserManager::Stream>& s) { return s.size() >= before + 2; }));
        const testbed::UserManager::Stream ahead = userManager->streams()[before + 1];
        ASSERT_NE(std::string::npos, ahead.url.find("starttime=" + dayTime("080002")));
        ASSERT_TRUE(media.waitForLink(ahead.sessionId, [](const testbed::LinkReport& l) { return l.identified; }));
        ASSERT_FALSE(rec.waitState(12, 0));
        EXPECT_EQ(1, media.cut(ahead.sessionId));
        ASSERT_TRUE(rec.waitState(12, 20000));
        const long long ms = msSince(t0);
        // Every record whole, none told: the second one was opened again.
        const std::vector<Segment> got = segments(rec);
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ(50u, got[0].frames);
        EXPECT_EQ(60u, got[1].frames);
        EXPECT_EQ(70u, got[2].frames);
        EXPECT_EQ(0u, rec.count(2));
        size_t second = 0;
        const auto streams = userManager->streams();
        for (size_t i = before; i < streams.size(); ++i)
            second += streams[i].url.find("starttime=" + dayTime("080002")) != std::string::npos;
        EXPECT_EQ(2u, second);
        printFigures("look-ahead link cut", trace, rec, ms, streams.size() - before, media.links().size() - links);
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        rec.stopped();
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkMultiRecord, AStatusCallbackMaySeekOrStopItsOwnHandle) {
    struct Row {
        const char* name;
        bool download;
        int state;   // the state whose first report calls back
        bool stop;   // stop the handle; else seek to the third record
    };
    const Row rows[] = {
        {"playback, seek on a record refused", false, 2, false},
        {"playback, stop on a record refused", false, 2, true},
        {"download, seek on a record refused", true, 2, false},
        {"download, stop on a record refused", true, 2, true},
        {"download, seek on a record connected", true, 3, false},
        {"download, stop on a record connected", true, 3, true},
    };
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        userManager->setRecordRefused(dayTime("080000"), row.state == 2);
        Recorder rec;
        // The range's other threads (its switch, the record channels) may be delivering as the
        // status callback stops the handle.
        const DeliveriesInFlight<Recorder> inFlight({&rec});
        std::atomic<bool> called{false}, returned{false};
        std::atomic<int> rc{-1};
        std::atomic<long long> callMs{0};
        rec.onState = [&](uint32_t handle, int state) {
            if (state != row.state || called.exchange(true)) return;
            const auto t0 = std::chrono::steady_clock::now();
            if (row.stop) {
                rc = NORIX_SDK_StopPlayback(handle);
                rec.stopped();
            } else {
                rc = seek(handle, 1, 4000);
            }
            callMs = msSince(t0);
            returned = true;
        };
        const uint32_t h = startKind(user, row.download, rec, rangeUrl(1, "080000", "080100"), tempPath("call.zrmd"));
        ASSERT_NE(0u, h);
        // A call back that waits for what is under way on its own thread hangs: the guard ends the
        // run then, before the recorder's stop would wait on it in its turn.
        endIfHung(waitUntil([&] { return returned.load(); }, 10000), std::string("the call back of ") + row.name);
        EXPECT_EQ(0, rc.load());
        EXPECT_LT(callMs.load(), 2000);
        if (row.stop) {
            // Nothing after the stop, and every link closed.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(0, rec.late());
            EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
        } else {
            // The range goes on from the third record and ends once.
            endIfHung(rec.waitState(12, 10000), std::string("the range after the call back of ") + row.name);
            const std::vector<Segment> got = segments(rec);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(70u, got.back().frames);
            EXPECT_EQ(1u, rec.count(12));
            EXPECT_EQ(row.state == 2 ? 1u : 0u, rec.count(2));
            int stopped = -1;
            returnsWithin(std::string("the stop after the call back of ") + row.name, 10000,
                          [&] { stopped = NORIX_SDK_StopPlayback(h); });
            EXPECT_EQ(0, stopped);
            rec.stopped();
            EXPECT_EQ(0, rec.late());
        }
        std::cout << row.name << ": the call back returned in " << callMs.load() << " ms" << std::endl;
    }
}


// ---- Stops from anywhere ------------------------------------------------------------------------

TEST_F(SdkMultiRecord, EveryKindOfHandleMayBeStoppedFromItsOwnCallbacks) {
    // The callback that stops: the raw-data callback at its n-th record, or the status callback
    // at state 3 (a range playback keeps its records' connections to itself: it has no row).
    struct Row {
        const char* name;
        HandleKind kind;
        size_t rawAt;  // the raw record whose callback stops the handle; 0: the state-3 callback
    };
    const Row rows[] = {
        {"live view, raw data", HandleKind::Live, 5},
        {"one record, raw data", HandleKind::Record, 5},
        {"a range, raw data in its first record", HandleKind::Range, 5},
        {"a range, raw data in its second record", HandleKind::Range, 60},
        {"a download of one record, raw data", HandleKind::RecordDownload, 5},
        {"a download of a range, raw data", HandleKind::RangeDownload, 60},
        {"live view, state 3", HandleKind::Live, 0},
        {"one record, state 3", HandleKind::Record, 0},
        {"a download of one record, state 3", HandleKind::RecordDownload, 0},
        {"a download of a range, state 3", HandleKind::RangeDownload, 0},
    };
    const uint32_t user = login();
    // At real time, so that the stream is still running when the callback stops it.
    userManager->setRecordPace(1.0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec;
        std::atomic<bool> called{false}, returned{false}, stoppedHere{false};
        std::atomic<int> rc{-1}, afterStop{0};
        std::atomic<long long> callMs{0};
        auto stopHere = [&](uint32_t handle) {
            if (called.exchange(true)) return;
            const auto t0 = std::chrono::steady_clock::now();
            rc = NORIX_SDK_StopPlayback(handle);
            callMs = msSince(t0);
            stoppedHere = true;
            returned = true;
        };
        rec.onRawRecord = [&](uint32_t handle, size_t n) {
            // Raw data comes on one thread: none may start once the stop made on it returned (a
            // stop from the status callback may meet one already running on its own thread).
            if (row.rawAt != 0 && stoppedHere.load()) ++afterStop;
            if (row.rawAt != 0 && n == row.rawAt) stopHere(handle);
        };
        rec.onState = [&](uint32_t handle, int state) {
            if (row.rawAt == 0 && state == 3) stopHere(handle);
        };
        const uint32_t h = startHandle(user, row.kind, rec, tempPath("stop-from-callback.zrmd"));
        ASSERT_NE(0u, h);
        endIfHung(waitUntil([&] { return returned.load(); }, 20000), std::string("a stop from the callback: ") + row.name);
        EXPECT_EQ(0, rc.load());
        EXPECT_LT(callMs.load(), 2000);
        // A stop from outside now finds the handle stopped or still stopping, and returns once no
        // callback of it runs any more.
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        rec.stopped();
        // Every link closed: nothing can bring a late callback any more.
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
        EXPECT_EQ(0, rec.late());
        EXPECT_EQ(0, afterStop.load());
        int64_t out = 0;
        EXPECT_EQ(-202, NORIX_SDK_ControlPlaybackState(h, 8, nullptr, &out));
        std::cout << row.name << ": the stop from the callback returned in " << callMs.load() << " ms" << std::endl;
    }
}

TEST_F(SdkMultiRecord, ConcurrentStopsEachReturnOnlyOnceNoCallbackCanRun) {
    // Sixteen threads stop four running handles (two live views, a range played and one
    // downloaded, at real time so that callbacks keep coming), four threads a handle. Each stop
    // marks its recorder stopped as soon as it returns: a callback after that is late, and so
    // is one still running then (each raw-data callback takes a few milliseconds).
    const uint32_t user = login();
    userManager->setRecordPace(1.0);
    const HandleKind kinds[4] = {HandleKind::Live, HandleKind::Range, HandleKind::Live, HandleKind::RangeDownload};
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        Recorder recs[4];
        uint32_t handles[4];
        std::atomic<int> running[4] = {{0}, {0}, {0}, {0}};
        std::atomic<int> runningAfterStop{0};
        for (int i = 0; i < 4; ++i) {
            recs[i].onRawRecord = [&running, i](uint32_t, size_t) {
                ++running[i];
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                --running[i];
            };
            handles[i] = startHandle(user, kinds[i], recs[i], tempPath("concurrent-" + std::to_string(i) + ".zrmd"));
            ASSERT_NE(0u, handles[i]);
        }
        for (Recorder& r : recs) ASSERT_TRUE(r.waitFor([](Recorder& x) { return x.rawTypes.size() >= 3; }));
        std::atomic<int> ready{0}, done{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                EXPECT_EQ(0, NORIX_SDK_StopPlayback(handles[t % 4]));
                recs[t % 4].stopped();
                if (running[t % 4].load() != 0) ++runningAfterStop;
                ++done;
            });
        while (ready.load() < 16) std::this_thread::yield();
        go = true;
        endIfHung(waitUntil([&] { return done.load() == 16; }, 20000), "sixteen stops of four handles");
        for (std::thread& t : threads) t.join();
        // Every link closed: nothing can bring a late callback any more.
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
        for (Recorder& r : recs) EXPECT_EQ(0, r.late());
        EXPECT_EQ(0, runningAfterStop.load());
    }
    EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
}

TEST_F(SdkMultiRecord, AStopWhileASeekWaitsForSilentRecordsEndsTheSeekAndWaitsForIt) {
    // At the libraries' own waits (10 s a record) a seek into silent records would keep its
    // thread for a long time; the stop ends it and returns after it, with nothing told later.
    const uint32_t user = login();
    userManager->setRecordPace(1.0);
    for (const char* at : {"080002", "080004"}) userManager->setRecordSilent(dayTime(at), true);
    // The stop comes at each step of the seek: the record's stream being started (first with its
    // start held by the platform, so that the stop always meets the start waiting for its answer),
    // its link being made, its seek's answer awaited.
    constexpr int kStartHeld = -1;
    for (const int delayMs : {kStartHeld, 0, 20, 100, 300})
    for (const bool download : {false, true}) {
        const std::string trace = std::string(download ? "download" : "playback") +
                                  (delayMs == kStartHeld ? std::string(", stop while the record's start is held")
                                                         : ", stop after " + std::to_string(delayMs) + " ms");
        SCOPED_TRACE(trace);
        Recorder rec;
        const uint32_t h = startKind(user, download, rec, rangeUrl(1, "080000", "080100"), tempPath("seek-stop.zrmd"));
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }));
        // When each call returned; a seek that came in before the stop is waited for by it (one
        // the stop shut out fails with -202).
        using Clock = std::chrono::steady_clock;
        Clock::time_point seekEnded, stopEnded;
        std::atomic<int> seekRc{1};
        if (delayMs == kStartHeld) userManager->setRecordStartHeld(dayTime("080004"), true);
        // Into the third record (the second one's end is the first one's too).
        std::thread seeker([&] {
            seekRc = seek(h, 1, 4500);
            seekEnded = Clock::now();
        });
        if (delayMs == kStartHeld)
            EXPECT_TRUE(waitUntil([&] { return userManager->heldStarts() == 1; })) << "the seek started no record";
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const auto t0 = Clock::now();
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
            stopEnded = Clock::now();
            rec.stopped();
            stopped = true;
        });
        endIfHung(waitUntil([&] { return stopped.load(); }, 20000), "a stop while a seek waits");
        const long long ms = msSince(t0);
        stopper.join();
        seeker.join();
        // The held start is let go: its answer now only stops the stream it started.
        if (delayMs == kStartHeld) userManager->setRecordStartHeld(dayTime("080004"), false);
        // Each time is read once its call returned, so a thread put aside right after its call
        // reads it late: a second's leeway, against a seek that went on for its whole wait.
        if (seekRc.load() != -202) {
            EXPECT_LE(seekEnded, stopEnded + std::chrono::seconds(1))
                << "the stop returned while a seek on the handle still ran";
        }
        EXPECT_LT(ms, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(0, rec.late());
        std::cout << "stop while a seek waits for a silent record [" << trace << "]: " << ms << " ms" << std::endl;
    }
    for (const char* at : {"080002", "080004"}) userManager->setRecordSilent(dayTime(at), false);
}

TEST_F(SdkMultiRecord, LogoutAndCleanupFromAStreamCallbackAreRefused) {
    const uint32_t user = login();
    Recorder rec;
    std::atomic<bool> returned{false};
    std::atomic<int> logout{1}, cleanup{1};
    rec.onState = [&](uint32_t, int state) {
        if (state != 3 || returned.load()) return;
        logout = NORIX_SDK_Logout(user);
        cleanup = NORIX_SDK_Cleanup();
        returned = true;
    };
    const uint32_t h = startHandle(user, HandleKind::Live, rec, "");
    ASSERT_NE(0u, h);
    endIfHung(waitUntil([&] { return returned.load(); }, 20000), "a logout and a cleanup from a status callback");
    EXPECT_EQ(-705, logout.load());
    EXPECT_EQ(-705, cleanup.load());
    // Neither did anything: the stream goes on.
    const size_t before = rec.rawCount();
    EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() > before + 5; }));
    EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h));
    rec.stopped();
    EXPECT_EQ(0, rec.late());
}

// ---- Seeks from the raw-data callback, bounded seeks, records that fail mid-play ------------------

// A recorder whose raw-data callback seeks its own handle (command 5, by time, to `seekMs`)
// every `every` records while `armed`, each call timed.
struct SeekingRecorder : Recorder {
    static void NORIX_CALLBACK onRawSeeking(uint32_t handle, const char* record, uint32_t size, void* user) {
        Recorder::onRaw(handle, record, size, user);
        auto* r = static_cast<SeekingRecorder*>(static_cast<Recorder*>(user));
        if (!r->armed.load() || ++r->seen % r->every != 0) return;
        NORIX_SDK_PlaybackSeekParam p;
        std::memset(&p, 0, sizeof p);
        p.seekType = 1;
        p.milliseconds = r->seekMs.load();
        const auto t0 = std::chrono::steady_clock::now();
        ++r->entered;
        const int rc = NORIX_SDK_ControlPlaybackState(handle, 5, &p, nullptr);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) ++r->failed;
        long long was = r->slowestMs.load();
        while (ms > was && !r->slowestMs.compare_exchange_weak(was, ms)) {
        }
        ++r->returned;
    }

    uint32_t start(uint32_t user, const std::string& url) {
        uint32_t h = 0;
        const int rc = NORIX_SDK_StartPlayback(user, &h, url.c_str(), 0, &SeekingRecorder::onRawSeeking,
                                               &Recorder::onStatus, static_cast<Recorder*>(this));
        EXPECT_EQ(0, rc) << lastError().second;
        setHandle(h);
        return rc == 0 ? h : 0;
    }

    std::atomic<bool> armed{false};
    std::atomic<int64_t> seekMs{0};
    unsigned every = 1;
    unsigned seen = 0;  // the media thread's own count
    std::atomic<int> entered{0}, returned{0}, failed{0};
    std::atomic<long long> slowestMs{0};
};

TEST_F(SdkMultiRecord, ASeekFromTheRawDataCallbackWhileAnotherThreadSeeksAcrossRecordsReturns) {
    // At real time the records play for seconds; the raw-data callback seeks into the first
    // record every few records while another thread seeks back and forth between the first and
    // the third, each of its seeks closing the channel whose callback may be seeking.
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    SeekingRecorder rec;
    rec.every = 3;
    rec.seekMs = 1000;
    const uint32_t h = rec.start(user, rangeUrl(1, "080000", "080100"));
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 5; }));
    rec.armed = true;
    std::vector<int> results;
    returnsWithin("seeks across records beside seeks from the raw-data callback", 60000, [&] {
        for (int i = 0; i < 8; ++i) {
            results.push_back(seek(h, 1, i % 2 == 0 ? 5000 : 1000));
            // Let the callback of the record sought come in before the next switch.
            const int entered = rec.entered.load();
            waitUntil([&] { return rec.entered.load() > entered; }, 3000);
        }
    });
    rec.armed = false;
    EXPECT_EQ(std::vector<int>(8, 0), results);
    ASSERT_TRUE(waitUntil([&] { return rec.returned.load() == rec.entered.load(); }, 15000));
    EXPECT_LT(0, rec.entered.load());
    EXPECT_EQ(0, rec.failed.load());
    EXPECT_LT(rec.slowestMs.load(), 1000) << "a seek from the raw-data callback waited";
    // The range still plays: a last seek to the third record plays it to the one end.
    returnsWithin("the last seek", 30000, [&] { EXPECT_EQ(0, seek(h, 1, 5000)); });
    ASSERT_TRUE(rec.waitState(12, 30000));
    const std::vector<Segment> got = segments(rec);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ((Segment{45, got.back().firstStamp}), got.back());
    EXPECT_EQ(1u, rec.count(12));
    returnsWithin("the stop", 30000, [&] { stop(h, rec); });
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkMultiRecord, ASeekInsideTheCurrentRecordFromItsRawDataCallbackSucceedsAtOnce) {
    // Once the first record has played 1.6 s (40 records), its raw-data callback seeks it back
    // to its start: the call returns 0 at once and the record plays again from there.
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    for (const PlaybackKind& kind : playbackKinds()) {
        SCOPED_TRACE(kind.name);
        SeekingRecorder rec;
        rec.every = 40;
        rec.seekMs = 0;
        rec.armed = true;
        const uint32_t h = rec.start(user, kind.url);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(waitUntil([&] { return rec.returned.load() >= 1; }, 20000));
        rec.armed = false;
        EXPECT_EQ(0, rec.failed.load());
        EXPECT_LT(rec.slowestMs.load(), 1000);
        // The stamps start over from the record's first frame after the seek.
        EXPECT_TRUE(rec.waitFor([](Recorder& r) {
            for (size_t i = 1; i < r.rawStamps.size(); ++i)
                if (r.rawTypes[i] != 3 && r.rawTypes[i - 1] != 3 && r.rawStamps[i] + 1000 < r.rawStamps[i - 1]) return true;
            return false;
        }, 15000)) << "no record from the sought place";
        returnsWithin("the stop", 30000, [&] { stop(h, rec); });
        EXPECT_EQ(0, rec.late());
    }
}

// Camera 7: six adjacent records of 2 s (50 frames each) from 08:00:00.
class SdkMultiRecordRun : public SdkMultiRecord {
protected:
    void extendWorld(testbed::World& w) override {
        SdkMultiRecord::extendWorld(w);
        addCamera(w, 7);
        for (const char* at : {"080000", "080002", "080004", "080006", "080008", "080010"}) {
            char stop[7];
            std::snprintf(stop, sizeof stop, "0800%02d", std::atoi(at + 4) + 2);
            addRecord(w, 7, at, stop, 50);
        }
    }
};

TEST_F(SdkMultiRecordRun, ASeekOverSilentRecordsReturnsWithinOneRecordsWaitAndTheRangeGoesOn) {
    // The records from 08:00:02 to 08:00:08 accept their links and never send; a seek from
    // the first record into the second returns once the second is told, and the range's own
    // thread passes over the other three, then plays the last record and ends.
    ShortRecordWaits waits(1000, 1000);
    const char* const silent[] = {"080002", "080004", "080006", "080008"};
    for (const char* at : silent) userManager->setRecordSilent(dayTime(at), true);
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startRange(user, rec, rangeUrl(7, "080000", "080100"));
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }));
    int rc = -1;
    long long ms = 0;
    size_t toldBeforeReturn = 0;
    returnsWithin("the seek over silent records", 60000, [&] {
        const auto t0 = std::chrono::steady_clock::now();
        rc = seek(h, 1, 3000);
        ms = msSince(t0);
        toldBeforeReturn = rec.count(8);
    });
    std::cout << "a seek over four silent records returned in " << ms << " ms" << std::endl;
    EXPECT_EQ(0, rc);
    // One record's waits (1 s for its link, 1 s for its seek's answer) and a margin, not four.
    EXPECT_LT(ms, 3000);
    EXPECT_LE(toldBeforeReturn, 1u);
    ASSERT_TRUE(rec.waitState(12, 30000));
    // Each silent record told with no data, the one end last and nothing after it.
    const std::vector<int> states = rec.stateNumbers();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(12, states.back()) << ::testing::PrintToString(states);
    EXPECT_EQ(1u, rec.count(12));
    EXPECT_LE(4u, rec.count(8));
    EXPECT_EQ(states.size(), rec.count(8) + 1) << ::testing::PrintToString(states);
    const std::vector<Segment> got = segments(rec);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(50u, got[1].frames);
    returnsWithin("the stop", 30000, [&] { stop(h, rec); });
    EXPECT_EQ(0, rec.late());
    for (const char* at : silent) userManager->setRecordSilent(dayTime(at), false);
}

TEST_F(SdkMultiRecord, ARecordWhoseLinkBreaksMidPlayIsToldAndTheRangeGoesOn) {
    struct Row {
        const char* name;
        int state;  // what the application is told of the second record
        std::function<int(testbed::MediaServer&, const std::string&)> fault;
    };
    const Row rows[] = {
        {"link reset", 2, [](testbed::MediaServer& m, const std::string& id) { return m.cut(id); }},
        {"media stalled", 8, [](testbed::MediaServer& m, const std::string& id) { return m.stall(id, true); }},
    };
    // A record's media missing for 1 s is no data; links and seeks keep the library's waits.
    ShortRecordWaits waits(10000, 1000);
    userManager->setRecordPace(1.0);
    const uint32_t user = login();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = userManager->streams().size();
        Recorder rec;
        const uint32_t h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
        ASSERT_NE(0u, h);
        // The second record's stream, opened ahead; the fault once it has sent 15 records.
        ASSERT_TRUE(userManager->waitForStreams(
            [&](const std::vector<testbed::UserManager::Stream>& s) { return s.size() >= before + 2; }));
        const testbed::UserManager::Stream second = userManager->streams()[before + 1];
        ASSERT_NE(std::string::npos, second.url.find("starttime=" + dayTime("080002")));
        ASSERT_TRUE(media.waitForLink(second.sessionId,
                                      [](const testbed::LinkReport& l) { return l.mediaRecordsSent >= 15; }, 15000));
        EXPECT_EQ(1, row.fault(media, second.sessionId));
        ASSERT_TRUE(rec.waitState(12, 30000)) << ::testing::PrintToString(rec.stateNumbers());
        EXPECT_EQ((std::vector<int>{row.state, 12}), rec.stateNumbers());
        // The first record whole, the second cut short, the third whole.
        const std::vector<Segment> got = segments(rec);
        ASSERT_EQ(3u, got.size()) << ::testing::PrintToString(got);
        EXPECT_EQ(50u, got[0].frames);
        EXPECT_LT(got[1].frames, 60u);
        EXPECT_EQ(70u, got[2].frames);
        returnsWithin("the stop", 30000, [&] { stop(h, rec); });
        EXPECT_EQ(0, rec.late());
    }
}

}  // namespace
