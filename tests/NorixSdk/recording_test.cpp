// Platform and centre-storage recordings end to end against the testbed: the centre URL with
// its labels and centre identifier, re-announcements on a clock the test moves, the spans
// reported, and that nothing is announced for a user who logged out.

#include <atomic>
#include <functional>
#include <memory>

#include "Base/Time.h"
#include "Base/URI.h"
#include "MessageProtoBufferCentralStorage.pb.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "RecordTiming.h"
#include "SdkPlatform.h"

namespace {

using namespace sdktest;
namespace P = Ostrel::Kel::Protocol;
using Ostrel::Base::URI;
using Ostrel::NorixSdk::RecordTiming;

// Atomic because the test moves it while the refresh reads it from its own passes. It is global
// because testClock is handed over as a plain function and cannot carry state.
std::atomic<uint64_t> g_clockMs{1000000};
uint64_t testClock() { return g_clockMs.load(); }

constexpr uint64_t kStart = 1466000000;  // seconds: what the testbed reports as start

// The announced camera URLs of a method, in order.
std::vector<std::string> announced(const testbed::UserManager& um, const std::string& method) {
    // Repeats of a centre recording are sent as "startDvsRecord" too, so for that method the list
    // mixes first starts and re-announcements. Platform recordings repeat as "refreshDvsRecord".
    std::vector<std::string> out;
    for (const auto& e : um.requestLog(method)) {
        P::StartDvsRecordRequest r;  // the refresh request has the same fields
        EXPECT_TRUE(r.ParsePartialFromString(e.body));
        out.push_back(r.cameraurl());
    }
    return out;
}

std::string labelOf(const std::string& url) {
    URI u;
    EXPECT_TRUE(u.parse(url)) << url;
    return u.getParameter("Label").readString();
}

// Undoes the SDK's conversion: local fields back to milliseconds, then to whole seconds. The zone
// and reserved words are not used, so the tests check those on their own.
uint64_t secondsOf(const NORIX_SDK_Time& t) {
    const Ostrel::Base::Time local(int(t.year), int(t.month), int(t.day), int(t.hour), int(t.minute), int(t.second));
    return local.makeTime() / 1000;
}

// Fixture that puts the refresh on a clock the test moves by hand. Due times can then be hit to
// the millisecond without sleeping, while the passes themselves run in real time.
class SdkRecording : public SdkPlatform {
protected:
    void SetUp() override {
        // The clock is global and earlier tests have moved it, so it is set back for each test.
        g_clockMs = 1000000;
        // Set before the base SetUp, so that whatever refresh starts from there on already reads
        // the test's clock.
        timing()->setClockForTests(&testClock);
        timing()->setPeriodForTests(10);  // passes run often; what is due is the clock's matter
        SdkPlatform::SetUp();
        // Comes after the base SetUp, which has to provide userManager first.
        userManager->setCentreRecordStartTime(kStart);
    }
    void TearDown() override {
        // The base is taken down first, while the test clock is still in place. Putting the clock
        // back earlier could make recordings look due in the middle of the teardown.
        SdkPlatform::TearDown();
        timing()->setClockForTests(nullptr);
        timing()->setPeriodForTests(0);
    }
    // One instance for the whole process, which is why TearDown must take its test settings out
    // again.
    static RecordTiming* timing() { return RecordTiming::instance(); }

    // Waits until `n` more refresh passes have finished (on the current clock).
    void waitPasses(uint64_t n = 3) {
        // Counts from the present number of passes. The first pass to finish may have read the
        // clock before the test moved it, so one is not enough; with the default of 3 the later
        // ones have seen the new time.
        const uint64_t target = timing()->passes() + n;
        ASSERT_TRUE(waitUntil([&] { return timing()->passes() >= target; })) << "the refresh does not run";
    }
    // Moves time only; nothing is sent until a pass next looks at the clock.
    void advance(uint64_t ms) { g_clockMs += ms; }

    int startCentre(uint32_t h, const char* url, const std::vector<int>& labels, NORIX_SDK_CenterRecordSpan* span) {
        NORIX_SDK_LabelList list;
        std::memset(&list, 0, sizeof(list));
        // The count is the full number of labels, while the loop below copies no more than the 32
        // the array holds. An empty vector still passes a list, with count 0.
        list.count = static_cast<int32_t>(labels.size());
        for (size_t i = 0; i < labels.size() && i < 32; ++i) list.labels[i] = labels[i];
        return NORIX_SDK_StartCenterStorageRecordEx(h, url, span, &list);
    }
};

TEST_F(SdkRecording, TheCentreUrlCarriesTheLabelsAndTheCentreIdentifier) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    NORIX_SDK_CenterRecordSpan span;
    // The pattern shows which words of the span the SDK writes and which it leaves.
    std::memset(&span, 0xCC, sizeof(span));
    ASSERT_EQ(startCentre(h, kCamera, {3, 17}, &span), 0) << lastError().second;
    const auto urls = announced(*userManager, "startDvsRecord");
    ASSERT_EQ(urls.size(), 1u);
    URI u;
    ASSERT_TRUE(u.parse(urls[0])) << urls[0];
    EXPECT_EQ(u.getParameter("Label").readString(), "3|17");
    ASSERT_TRUE(u.hasIdentifier("csid")) << urls[0];
    // Compared with the centre id of the same URL, so the test requires the two to agree without
    // fixing a number.
    EXPECT_EQ(u.getIdentifier("csid").readString(), std::to_string(u.getCenterId()));
    EXPECT_EQ(u.getIdentifier("dvsid").readString(), "1001");
    // Both halves of the span are the platform's start time; word 7 is left as it was.
    EXPECT_EQ(secondsOf(span.start), kStart);
    EXPECT_EQ(secondsOf(span.end), kStart);
    EXPECT_EQ(span.start.reserved, 0xCCCCCCCCu);
    // Worked out by Time for the same instant, in milliseconds, so the check holds in whatever
    // zone the machine runs.
    EXPECT_EQ(span.end.zone, static_cast<uint32_t>(Ostrel::Base::Time(kStart * 1000).zone));
    // A second start of the same recording: 0, nothing sent, span untouched.
    std::memset(&span, 0xAB, sizeof(span));
    // The new label 5 is not taken over either: a recording already running is answered before
    // anything is built or sent.
    EXPECT_EQ(startCentre(h, kCamera, {5}, &span), 0);
    EXPECT_EQ(span.start.year, 0xABABABABu);
    EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), 1u);
    // Without a label list no "Label" parameter is sent.
    ASSERT_EQ(NORIX_SDK_StartCenterStorageRecord(h, "VDR://local/dvsid=1001/camera=2", &span), 0);
    URI plain;
    // back() is the request just sent; the first entry is still that of camera 1.
    ASSERT_TRUE(plain.parse(announced(*userManager, "startDvsRecord").back()));
    EXPECT_FALSE(plain.hasParameter("Label"));
    EXPECT_TRUE(plain.hasIdentifier("csid"));
}

TEST_F(SdkRecording, ThirtyTwoLabelsAreAcceptedThirtyThreeRefused) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    std::vector<int> labels;
    for (int i = 1; i <= 33; ++i) labels.push_back(i);
    NORIX_SDK_LabelList list;
    std::memset(&list, 0, sizeof(list));
    // Only the count is wrong here, the labels being zero, so the refusal comes from the count
    // alone.
    list.count = 33;
    NORIX_SDK_CenterRecordSpan span;
    EXPECT_EQ(NORIX_SDK_StartCenterStorageRecordEx(h, kCamera, &span, &list), -103);
    EXPECT_EQ(lastError(), std::make_pair(-103, std::string("录像标签超出最大数")));
    list.count = -1;
    EXPECT_EQ(NORIX_SDK_StartCenterStorageRecordEx(h, kCamera, &span, &list), -103);
    EXPECT_TRUE(userManager->requestLog("startDvsRecord").empty());
    // Leaves 1 to 32, the largest list accepted, so both sides of the limit are covered.
    labels.pop_back();
    ASSERT_EQ(startCentre(h, kCamera, labels, &span), 0) << lastError().second;
    std::string expected;
    // Builds "1|2|3" and so on up to 32, with the bar before every label but the first.
    for (int i = 1; i <= 32; ++i) expected += (i > 1 ? "|" : "") + std::to_string(i);
    EXPECT_EQ(labelOf(announced(*userManager, "startDvsRecord").at(0)), expected);
}

// Follows the labels of one recording through four announcements: "2|1" at the start, "1|2" when 5
// is added, "1|2|5" when the repeat is due and "2|5" after 1 is removed. From the second on they
// are in ascending order.
TEST_F(SdkRecording, AnAddedLabelIsAnnouncedWithTheNextReannouncement) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    NORIX_SDK_CenterRecordSpan span;
    ASSERT_EQ(startCentre(h, kCamera, {2, 1}, &span), 0);
    EXPECT_EQ(labelOf(announced(*userManager, "startDvsRecord").at(0)), "2|1");  // the caller's order
    ASSERT_EQ(NORIX_SDK_AddCenterStorageRecordLabel(h, kCamera, 5), 0) << lastError().second;
    // Adding a label sends a request at once, but with the labels as they were before; the new one
    // is kept for the repeat.
    ASSERT_EQ(userManager->requestLog("startDvsRecord").size(), 2u);
    EXPECT_EQ(labelOf(announced(*userManager, "startDvsRecord")[1]), "1|2");  // without the new one
    // Adding a label it has: 0, nothing sent. A recording this process did not start: -202.
    EXPECT_EQ(NORIX_SDK_AddCenterStorageRecordLabel(h, kCamera, 2), 0);
    // Camera 2 exists on the platform but has no recording started here, and labels are kept with
    // the recording.
    EXPECT_EQ(NORIX_SDK_AddCenterStorageRecordLabel(h, "VDR://local/dvsid=1001/camera=2", 5), -202);
    EXPECT_EQ(lastError(), std::make_pair(-202, std::string("本机未启动该录像")));
    EXPECT_EQ(NORIX_SDK_CleanCenterStorageRecordLabel(h, "VDR://local/dvsid=1001/camera=2", 5), -202);
    EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), 2u);

    // Not yet due: nothing. Then the re-announcement carries 1|2|5 and asks for its reply.
    advance(3332);
    // Without finished passes the next check would prove nothing: the log could be unchanged
    // simply because nobody had looked at the clock yet.
    waitPasses();
    EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), 2u);
    // Makes 3333 ms since the last announcement, the first moment at which a repeat is due.
    advance(1);
    ASSERT_TRUE(userManager->waitForRequests("startDvsRecord", 3));
    const auto log = userManager->requestLog("startDvsRecord");
    EXPECT_EQ(labelOf(announced(*userManager, "startDvsRecord")[2]), "1|2|5");
    // Module and method name where the platform's answer goes. The timed repeat does not wait for
    // it; the answer arrives later as a call to this method.
    EXPECT_EQ(log[2].srcModule, "Client_KELSDK");
    EXPECT_EQ(log[2].srcMethod, "startCenterRecordResp");

    // Removing a label tells the platform at once, without waiting; one it lacks sends nothing.
    EXPECT_EQ(NORIX_SDK_CleanCenterStorageRecordLabel(h, kCamera, 9), 0);
    EXPECT_EQ(NORIX_SDK_CleanCenterStorageRecordLabel(h, kCamera, 1), 0);
    ASSERT_TRUE(userManager->waitForRequests("startDvsRecord", 4));
    // Fourth entry and already "2|5", so the removal of label 9 put nothing in the log before it.
    // The clock has not moved, so this is not a timed repeat.
    EXPECT_EQ(labelOf(announced(*userManager, "startDvsRecord")[3]), "2|5");
    EXPECT_EQ(userManager->requestLog("startDvsRecord")[3].srcModule, "");
}

// Platform recordings have their own period, 100000 ms against 3333 ms for centre storage, and
// their own request. Both sides of the limit are tried: 99999 ms sends nothing, one more sends the
// refresh.
TEST_F(SdkRecording, APlatformRecordingIsReannouncedAfterAHundredSeconds) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    ASSERT_EQ(NORIX_SDK_StartKelRecord(h, kCamera), 0) << lastError().second;
    // The caller's URL goes out as it is, whereas a centre recording gets the centre identifier
    // added.
    EXPECT_EQ(announced(*userManager, "startDvsRecord"), std::vector<std::string>{kCamera});  // unchanged
    EXPECT_EQ(NORIX_SDK_StartKelRecord(h, kCamera), 0);  // already recording: nothing sent
    EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), 1u);
    advance(99999);
    waitPasses();
    EXPECT_TRUE(userManager->requestLog("refreshDvsRecord").empty());
    advance(1);
    ASSERT_TRUE(userManager->waitForRequests("refreshDvsRecord", 1));
    EXPECT_EQ(announced(*userManager, "refreshDvsRecord")[0], kCamera);
    P::RefreshDvsRecordRequest r;
    // The full parse, unlike the partial one in announced(), also fails when a required field is
    // missing.
    ASSERT_TRUE(r.ParseFromString(userManager->requestLog("refreshDvsRecord")[0].body));
    EXPECT_EQ(r.userid(), userManager->sessionOf("alice"));
    // The next one 100 s later; a stopped recording is not announced again.
    advance(100000);
    ASSERT_TRUE(userManager->waitForRequests("refreshDvsRecord", 2));
    EXPECT_EQ(NORIX_SDK_StopKelRecord(h, kCamera), 0);
    // Two whole periods, so a recording still on the list would certainly be due.
    advance(200000);
    waitPasses();
    EXPECT_EQ(userManager->requestLog("refreshDvsRecord").size(), 2u);
}

// The span must start at the time the platform reported, which has nothing to do with the value of
// the test clock; the clock only supplies how much time has gone by.
TEST_F(SdkRecording, StoppingReportsTheSpanFromThePlatformsConfirmation) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    NORIX_SDK_CenterRecordSpan span;
    ASSERT_EQ(NORIX_SDK_StartCenterStorageRecord(h, kCamera, &span), 0);
    advance(65500);
    // Wiped, so both halves checked next come from the stop and not from the start call.
    std::memset(&span, 0, sizeof(span));
    ASSERT_EQ(NORIX_SDK_StopCenterStorageRecord(h, kCamera, &span), 0);
    EXPECT_EQ(secondsOf(span.start), kStart);
    // On the test clock 65.5 seconds have passed and the reported end is 75 seconds after the
    // start, ten more than the whole seconds elapsed.
    EXPECT_EQ(secondsOf(span.end), kStart + 75);
    // Forgotten: a second stop leaves the span as it is, and nothing is announced.
    std::memset(&span, 0x5A, sizeof(span));
    EXPECT_EQ(NORIX_SDK_StopCenterStorageRecord(h, kCamera, &span), 0);
    EXPECT_EQ(span.start.year, 0x5A5A5A5Au);
    const size_t before = userManager->requestLog("startDvsRecord").size();
    // About three periods of 3333 ms, enough for a recording that had been kept to be announced
    // again.
    advance(10000);
    waitPasses();
    EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), before);
}

TEST_F(SdkRecording, ARefusalGivesThePlatformsCodeAndExplanation) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    userManager->setCentreRecordRefusal(902, "无可用的存储单元 node=3");
    NORIX_SDK_CenterRecordSpan span;
    std::memset(&span, 0x11, sizeof(span));
    // The platform's own code is returned as it is, positive here, unlike the SDK's negative
    // codes; a caller has to test for nonzero, not for below zero.
    EXPECT_EQ(NORIX_SDK_StartCenterStorageRecord(h, kCamera, &span), 902);
    EXPECT_EQ(lastError(), std::make_pair(902, std::string("无可用的存储单元 node=3")));
    EXPECT_EQ(span.start.year, 0x11111111u);
    // Nothing kept: no re-announcement, and a label operation finds no recording.
    advance(10000);
    waitPasses();
    // The one request is the refused start itself.
    EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), 1u);
    EXPECT_EQ(NORIX_SDK_AddCenterStorageRecordLabel(h, kCamera, 1), -202);
    // An address that does not parse: -104, nothing sent.
    EXPECT_EQ(NORIX_SDK_StartCenterStorageRecord(h, "VDR://local/dvsid=1001/camera=1?x", &span), -104);
    EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), 1u);
}

// Alice has a recording of each kind and bob one on camera 2, so a late announcement can be told
// by its method or by its camera.
TEST_F(SdkRecording, NothingIsAnnouncedForAUserWhoLoggedOutWhileOthersGoOn) {
    const uint32_t alice = login();
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(alice, 0u);
    ASSERT_NE(bob, 0u);
    NORIX_SDK_CenterRecordSpan span;
    ASSERT_EQ(NORIX_SDK_StartKelRecord(alice, kCamera), 0);
    ASSERT_EQ(NORIX_SDK_StartCenterStorageRecord(alice, kCamera, &span), 0);
    ASSERT_EQ(NORIX_SDK_StartCenterStorageRecord(bob, "VDR://local/dvsid=1001/camera=2", &span), 0);
    ASSERT_EQ(NORIX_SDK_Logout(alice), 0);
    // Both counts are taken after the logout, so requests it caused are not mistaken for
    // announcements.
    const size_t kelBefore = userManager->requestLog("refreshDvsRecord").size();
    const size_t before = userManager->requestLog("startDvsRecord").size();
    // Beyond both periods, 100000 ms and 3333 ms, so each of alice's recordings would be due if it
    // were still kept.
    advance(200000);
    // Bob's recording is still announced on the broker they shared; alice's are not.
    ASSERT_TRUE(userManager->waitForRequests("startDvsRecord", before + 1));
    // Gives a wrong announcement for alice time to arrive; bob's alone would already have
    // satisfied the wait above.
    waitPasses();
    const auto urls = announced(*userManager, "startDvsRecord");
    // Exactly one more, although 200000 ms holds about 60 periods: missed repeats are not made up
    // for, and the next one is counted from the latest.
    ASSERT_EQ(urls.size(), before + 1);
    EXPECT_NE(urls.back().find("camera=2"), std::string::npos) << urls.back();
    EXPECT_EQ(userManager->requestLog("refreshDvsRecord").size(), kelBefore);
    EXPECT_EQ(NORIX_SDK_StartKelRecord(alice, kCamera), -101);
}

TEST_F(SdkRecording, TheRefreshRunsAgainAfterCleanupAndInit) {
    uint32_t h = login();
    ASSERT_NE(h, 0u);
    NORIX_SDK_CenterRecordSpan span;
    ASSERT_EQ(NORIX_SDK_StartCenterStorageRecord(h, kCamera, &span), 0);
    ASSERT_EQ(NORIX_SDK_Cleanup(), 0);
    advance(10000);
    // The platform's log outlives the SDK's cleanup, so the count carries on from the start before
    // it.
    EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), 1u);  // forgotten, nothing sent
    ASSERT_EQ(NORIX_SDK_Init(), 0);
    h = login();
    ASSERT_NE(h, 0u);
    ASSERT_EQ(NORIX_SDK_StartCenterStorageRecord(h, kCamera, &span), 0);
    advance(3333);
    // Three in all: the start before the cleanup, the start after the new login and its repeat
    // 3333 ms later. The third shows that the refresh came back with Init.
    ASSERT_TRUE(userManager->waitForRequests("startDvsRecord", 3));
}

TEST_F(SdkRecording, AUserThePlatformLostMayStopItsRecordingsButNotStartOrAsk) {
    // Set before the login so that the loss of the user is noticed within a short wait.
    userManager->setHeartbeatPeriod(200);
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    NORIX_SDK_CenterRecordSpan span;
    ASSERT_EQ(startCentre(h, kCamera, {1}, &span), 0) << lastError().second;
    ASSERT_EQ(NORIX_SDK_StartKelRecord(h, kCamera), 0) << lastError().second;
    userManager->setUserOffline("alice", true);
    int online = 0;
    // The SDK does not know of the loss at once. Polling until -501 comes back makes sure that the
    // calls below meet the offline state and not the moment before it.
    ASSERT_TRUE(waitUntil([&] { return NORIX_SDK_GetDvsState(h, 12, 1001, &online) == -501; }));

    // A camera without a recording: starting kCamera again could be answered with 0 because it is
    // already recording, which would hide the check for the lost user.
    const char* other = "VDR://local/dvsid=1001/camera=2";
    const size_t starts = userManager->requestLog("startDvsRecord").size();
    const size_t infos = userManager->requestLog("queryCenterRecordInfo").size();
    const size_t statuses = userManager->requestLog("queryCenterRecordStatus").size();
    NORIX_SDK_CenterRecordInfo info;
    auto list = std::make_unique<NORIX_SDK_CenterRecordStatusList>();
    // The rows hold functions and not results, so each call runs inside the loop and lastError can
    // be read right after it.
    struct Row {
        const char* name;
        std::function<int()> call;
    } rows[] = {
        {"StartKelRecord", [&] { return NORIX_SDK_StartKelRecord(h, other); }},
        {"StartCenterStorageRecord", [&] { return NORIX_SDK_StartCenterStorageRecord(h, other, &span); }},
        {"GetCenterStorageRecordInfo", [&] { return NORIX_SDK_GetCenterStorageRecordInfo(h, kCamera, &info); }},
        {"GetCenterStorageRecordStatus", [&] { return NORIX_SDK_GetCenterStorageRecordStatus(h, 0, list.get()); }},
        {"AddCenterStorageRecordLabel", [&] { return NORIX_SDK_AddCenterStorageRecordLabel(h, kCamera, 9); }},
        {"CleanCenterStorageRecordLabel", [&] { return NORIX_SDK_CleanCenterStorageRecordLabel(h, kCamera, 1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), -501);
        EXPECT_EQ(lastError(), std::make_pair(-501, std::string("用户掉线")));
    }
    // The clock stands still in this test, so no timed repeat can raise this count; a difference
    // would come from one of the calls above.
    EXPECT_EQ(userManager->requestLog("startDvsRecord").size(), starts);  // nothing sent
    EXPECT_EQ(userManager->requestLog("queryCenterRecordInfo").size(), infos);
    EXPECT_EQ(userManager->requestLog("queryCenterRecordStatus").size(), statuses);
    // The stops need no platform: the recordings are forgotten.
    EXPECT_EQ(NORIX_SDK_StopKelRecord(h, kCamera), 0);
    std::memset(&span, 0, sizeof(span));
    EXPECT_EQ(NORIX_SDK_StopCenterStorageRecord(h, kCamera, &span), 0);
    // The start time comes from what the SDK kept at the start, as the span was wiped and the
    // platform is not asked.
    EXPECT_EQ(secondsOf(span.start), kStart);
}

TEST_F(SdkRecording, CentreStorageInformationAndStatus) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    NORIX_SDK_CenterRecordSpan span;
    ASSERT_EQ(startCentre(h, kCamera, {4, 8}, &span), 0);
    ASSERT_EQ(startCentre(h, "VDR://local/dvsid=1001/camera=2", {}, &span), 0);
    NORIX_SDK_CenterRecordInfo info;
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(NORIX_SDK_GetCenterStorageRecordInfo(h, kCamera, &info), 0) << lastError().second;
    EXPECT_EQ(info.recordState, 1);
    EXPECT_EQ(info.nodeCode, 7u);
    EXPECT_STREQ(info.nodeAddress, "127.0.0.1");
    EXPECT_STREQ(info.nodeAddress2, "127.0.0.1");
    EXPECT_STREQ(info.fileKey, "volume-1001_10");
    // The last byte lies far behind the short text, so a zero here means that the whole field was
    // cleared and not just ended with a NUL.
    EXPECT_EQ(info.fileKey[sizeof(info.fileKey) - 1], 0);  // cleared first
    auto list = std::make_unique<NORIX_SDK_CenterRecordStatusList>();
    std::memset(list.get(), 0xCC, sizeof(*list));
    ASSERT_EQ(NORIX_SDK_GetCenterStorageRecordStatus(h, 0, list.get()), 0) << lastError().second;
    ASSERT_EQ(list->count, 2);
    // A reference into the page, not a copy: it is read before the next call fills the same page
    // again.
    const NORIX_SDK_CenterRecordStatus& e = list->entries[0];
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e._pad1[0], 0);
    EXPECT_EQ(e.cameraId, 1u);
    EXPECT_EQ(e.labels[0], 4u);
    EXPECT_EQ(e.labels[1], 8u);
    // Unused label slots are 0, so the list of labels ends at the first zero.
    EXPECT_EQ(e.labels[2], 0u);
    EXPECT_EQ(e.dataFileId, 10u);
    EXPECT_EQ(list->entries[2].nodeCode, 0u);  // cleared
    // The second argument is the index to start from: with two recordings, 1 skips camera 1 and
    // leaves camera 2 as the only entry.
    ASSERT_EQ(NORIX_SDK_GetCenterStorageRecordStatus(h, 1, list.get()), 0);
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(list->entries[0].cameraId, 2u);
    P::QueryCenteralStorageStatusRequest sentStatus;
    ASSERT_TRUE(sentStatus.ParseFromString(userManager->requestLog("queryCenterRecordStatus").back().body));
    EXPECT_EQ(sentStatus.index(), 1u);
    // The SDK asks for no more than its page holds, 32 entries.
    EXPECT_EQ(sentStatus.limit(), 32u);

    // A reply longer than the page: its number of entries, the first 32 of them copied.
    userManager->setCentreStatusEntries(40);
    std::memset(list.get(), 0xCC, sizeof(*list));
    ASSERT_EQ(NORIX_SDK_GetCenterStorageRecordStatus(h, 0, list.get()), 0) << lastError().second;
    // The count is the length of the reply and can exceed the 32 entries of the page. A caller
    // must stop at 32 when walking the entries, whatever the count says.
    EXPECT_EQ(list->count, 40);
    EXPECT_EQ(list->entries[0].cameraId, 1u);
    EXPECT_EQ(list->entries[1].cameraId, 2u);
    EXPECT_EQ(list->entries[2].cameraId, 1000u);
    // The added entries are numbered from 1000 at index 2, so index 31, the last slot, holds 1000
    // + 29.
    EXPECT_EQ(list->entries[31].cameraId, 1029u);
    EXPECT_EQ(list->entries[31].status, 0);
}

}  // namespace
