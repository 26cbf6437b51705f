// Stops of a handle whose start waits for the platform's answer (the testbed holds the stream
// start, or a talkback's request for its DVS's information): every kind, stopped from another
// thread, from another handle's raw-data callback, by its user's logout and by cleanup, one CTest
// test per row. The stop ends that wait at once: it returns within a few milliseconds, the start
// returns as one stopped while it runs (0, the handle gone), no link of the handle is left,
// another handle's records keep flowing, and the answer that comes after the stop (also after a
// logout or cleanup) stops the stream it started on the platform.

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <tuple>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Audio/AudioSource.h"
#include "HookHarness.h"
#include "MultiRecordHarness.h"

namespace {

using namespace sdktest;
using Ostrel::NorixSdk::SdkTestHooks;

const char* const kOtherCamera = "VDR://local/dvsid=1001/camera=2";
const char* const kThirdCamera = "VDR://local/dvsid=1001/camera=3";

// The range suites' world, with a microphone (a file of samples) and a DVS that talks back.
class SdkHeldStart : public SdkMultiRecord {
protected:
    void SetUp() override {
        setenv("NORIX_AUDIO_SINK", "null", 1);  // a talkback's sound is played nowhere
        m_mic = "/tmp/norix-held-start-mic-" + std::to_string(::getpid()) + ".raw";
        // 30 s of 8000 Hz mono: the capture runs as long as any case here.
        writeMicrophoneFile(m_mic, 8000 * 30);
        setenv("NORIX_AUDIO_SOURCE", ("file:" + m_mic).c_str(), 1);
        SdkMultiRecord::SetUp();
        if (HasFatalFailure()) return;
        // The DVS's side of a talkback: live G.711 audio.
        userManager->setPlan("startTalkbackStream", g711TalkbackPlan());
    }
    void TearDown() override {
        SdkMultiRecord::TearDown();
        unsetenv("NORIX_AUDIO_SOURCE");
        unsetenv("NORIX_AUDIO_SINK");
        std::remove(m_mic.c_str());
    }

    // The sessions of the streams the platform started from index `from` on.
    std::set<std::string> sessionsFrom(size_t from) {
        std::set<std::string> out;
        const auto all = userManager->streams();
        for (size_t i = from; i < all.size(); ++i) out.insert(all[i].sessionId);
        return out;
    }

    // Media links open now that belong to none of `kept`'s sessions.
    size_t openLinksBut(const std::set<std::string>& kept) {
        size_t n = 0;
        for (const testbed::LinkReport& l : media.links()) n += l.open && !kept.count(l.sessionId);
        return n;
    }

    std::string m_mic;
};

// The kinds whose start the testbed holds.
enum class Kind { Record, Live, Download, Range, RangeDownload, Talkback, Broadcast };
// Who stops the handle. Logout then cleanup: the user's logout, and a cleanup once it returned.
enum class Stopper { Thread, RawCallback, Logout, LogoutCleanup, Cleanup, BroadcastStop };

const char* kindName(Kind k) {
    switch (k) {
    case Kind::Record: return "one record";
    case Kind::Live: return "live view";
    case Kind::Download: return "download";
    case Kind::Range: return "range, its second record";
    case Kind::RangeDownload: return "range download, its second record";
    case Kind::Talkback: return "talkback";
    case Kind::Broadcast: return "broadcast, its second of three devices";
    }
    return "";
}

const char* stopperName(Stopper s) {
    switch (s) {
    case Stopper::Thread: return "another thread";
    case Stopper::RawCallback: return "another handle's raw-data callback";
    case Stopper::Logout: return "logout";
    case Stopper::LogoutCleanup: return "logout, then cleanup";
    case Stopper::Cleanup: return "cleanup";
    case Stopper::BroadcastStop: return "the broadcast's stop";
    }
    return "";
}

void PrintTo(Kind k, std::ostream* os) { *os << kindName(k); }
void PrintTo(Stopper s, std::ostream* os) { *os << stopperName(s); }

bool endsUser(Stopper s) { return s == Stopper::Logout || s == Stopper::LogoutCleanup || s == Stopper::Cleanup; }
bool endsSdk(Stopper s) { return s == Stopper::LogoutCleanup || s == Stopper::Cleanup; }

// A row's name for the test's name: letters and digits only.
std::string testName(const std::string& text) {
    std::string out;
    bool upper = true;
    for (char c : text) {
        if (c == '\'') continue;
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return out;
}

// What a stop may take: it waits for nothing the platform owes (that wait is 10 s). A logout or
// cleanup also tears down what else it owns (a cleanup: every handle, player and thread of the
// SDK), which under a sanitizer on a busy machine alone can take a few hundred ms.
const long long kStopLimitMs = 200;
const long long kTeardownLimitMs = 1000;
// When the platform answers a start that a logout or cleanup cut, unless that returned before.
const long long kLateAnswerMs = 300;

// Runs the logout, the logout and a cleanup, or the cleanup of a row on a thread of its own: the
// start it cut returns at once, and the platform's answer to that start (the hold lifted once the
// start returned) comes while it still runs.
class Teardown {
public:
    Teardown(Stopper stopper, uint32_t user) {
        m_thread = std::thread([this, stopper, user] {
            auto timed = [](const std::function<int()>& call, std::atomic<int>& rc, std::atomic<long long>& ms) {
                const auto t0 = std::chrono::steady_clock::now();
                rc = call();
                ms = msSince(t0);
            };
            if (stopper != Stopper::Cleanup) timed([user] { return NORIX_SDK_Logout(user); }, logoutRc, logoutMs);
            if (endsSdk(stopper)) timed([] { return NORIX_SDK_Cleanup(); }, cleanupRc, cleanupMs);
            done = true;
        });
    }
    ~Teardown() {
        if (m_thread.joinable()) m_thread.join();
    }
    void join() {
        endIfHung(waitUntil([&] { return done.load(); }, 30000), "the logout or cleanup");
        m_thread.join();
    }
    // The longest of its calls.
    long long ms() const { return std::max(logoutMs.load(), cleanupMs.load()); }
    void check(Stopper stopper) const {
        if (stopper != Stopper::Cleanup) {
            EXPECT_EQ(0, logoutRc.load());
            EXPECT_LT(logoutMs.load(), kTeardownLimitMs) << "the logout";
        }
        if (endsSdk(stopper)) {
            EXPECT_EQ(0, cleanupRc.load());
            EXPECT_LT(cleanupMs.load(), kTeardownLimitMs) << "the cleanup";
        }
    }

    std::atomic<int> logoutRc{0}, cleanupRc{0};
    std::atomic<long long> logoutMs{-1}, cleanupMs{-1};
    std::atomic<bool> done{false};

private:
    std::thread m_thread;
};

typedef std::tuple<Kind, Stopper> HeldRow;

class SdkHeldStartRow : public SdkHeldStart, public ::testing::WithParamInterface<HeldRow> {};

// One row: a handle of the kind whose start the testbed holds, stopped by the stopper.
TEST_P(SdkHeldStartRow, AStopEndsWhatTheStartWaitsForAtOnceAndItsStreamEndsOnThePlatform) {
    const Kind kind = std::get<0>(GetParam());
    const Stopper stopper = std::get<1>(GetParam());
    const std::string trace = std::string(kindName(kind)) + ", stopped by " + stopperName(stopper);
    SCOPED_TRACE(trace);
    // The handle's user, and a bystander (another user, so that a logout leaves it) whose live
    // view keeps flowing and, for one stopper, makes the stop from its callback.
    const uint32_t alice = login();
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(0u, alice);
    ASSERT_NE(0u, bob);
    Recorder bystander;
    std::atomic<uint32_t> target{0};
    std::atomic<bool> callbackStopped{false};
    std::atomic<int> callbackRc{-1};
    std::atomic<long long> callbackMs{-1};
    bystander.onRawRecord = [&](uint32_t, size_t) {
        const uint32_t h = target.exchange(0);
        if (h == 0) return;
        const auto t0 = std::chrono::steady_clock::now();
        callbackRc = NORIX_SDK_StopRealPlay(h);
        callbackMs = msSince(t0);
        callbackStopped = true;
    };
    uint32_t bh = 0;
    ASSERT_EQ(0, NORIX_SDK_StartRealPlay(bob, &bh, kOtherCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &bystander))
        << lastError().second;
    bystander.setHandle(bh);
    ASSERT_TRUE(bystander.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }));
    const std::set<std::string> kept = sessionsFrom(0);
    const size_t streamsBefore = userManager->streams().size();

    // The hold: the record's start, or the URL's (the broadcast's second device).
    std::function<void(bool)> hold;
    switch (kind) {
    case Kind::Record:
    case Kind::Download:
        hold = [&](bool on) { userManager->setRecordStartHeld(dayTime("080000"), on); };
        break;
    case Kind::Range:
    case Kind::RangeDownload:
        hold = [&](bool on) { userManager->setRecordStartHeld(dayTime("080002"), on); };
        break;
    case Kind::Live:
    case Kind::Talkback:
    case Kind::Broadcast:
        hold = [&](bool on) { userManager->setStreamStartHeld(kCamera, on); };
        break;
    }
    hold(true);
    std::atomic<uint32_t> written{0};
    const ScopedHook<SdkTestHooks::HandleWritten> writtenHook([&](uint32_t h, uint64_t) {
        uint32_t none = 0;
        written.compare_exchange_strong(none, h);
    });
    Recorder rec;
    std::atomic<bool> startReturned{false};
    std::atomic<int> startRc{1};
    const std::string path = tempPath("held.zrmd");
    NORIX_SDK_BroadcastUrlList list;
    std::memset(&list, 0, sizeof list);
    list.count = 3;
    std::strcpy(list.urls[0], kOtherCamera);
    std::strcpy(list.urls[1], kCamera);
    std::strcpy(list.urls[2], kThirdCamera);
    std::thread starter([&] {
        uint32_t h = 0;
        int rc = -1;
        switch (kind) {
        case Kind::Record:
            rc = NORIX_SDK_StartPlayback(alice, &h, kOneRecordUrl, 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
            break;
        case Kind::Live:
            rc = NORIX_SDK_StartRealPlay(alice, &h, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
            break;
        case Kind::Download:
            rc = NORIX_SDK_StartDownload(alice, &h, kOneRecordUrl, path.c_str(), &Recorder::onRaw, &Recorder::onStatus,
                                         &rec);
            break;
        case Kind::Range:
            rc = NORIX_SDK_StartPlayback(alice, &h, rangeUrl(1, "080000", "080100").c_str(), 0, &Recorder::onRaw,
                                         &Recorder::onStatus, &rec);
            break;
        case Kind::RangeDownload:
            rc = NORIX_SDK_StartDownload(alice, &h, rangeUrl(1, "080000", "080100").c_str(), path.c_str(),
                                         &Recorder::onRaw, &Recorder::onStatus, &rec);
            break;
        case Kind::Talkback:
            rc = NORIX_SDK_StartTalkBack(alice, &h, kCamera, nullptr, &Recorder::onRaw, &Recorder::onStatus, &rec);
            break;
        case Kind::Broadcast:
            rc = NORIX_SDK_StartBroadcastTalkBack(alice, &h, &list, nullptr, &Recorder::onStatus, &rec);
            break;
        }
        startRc = rc;
        startReturned = true;
    });
    // The start (or the range's switch to its second record) waits for its answer.
    const bool held = waitUntil([&] { return userManager->heldStarts() >= 1; }, 20000);
    EXPECT_TRUE(held) << "the platform never got the start it holds";
    const uint32_t h = written.load();
    EXPECT_NE(0u, h);
    rec.setHandle(h);

    int stopRc = -1;
    long long stopMs = -1;
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<Teardown> teardown;
    switch (stopper) {
    case Stopper::Thread:
    case Stopper::BroadcastStop:
        stopMs = returnsWithin("the stop of a handle whose start is held", 30000, [&] { stopRc = NORIX_SDK_StopRealPlay(h); });
        break;
    case Stopper::RawCallback:
        target = h;
        endIfHung(waitUntil([&] { return callbackStopped.load(); }, 30000), "the stop from another handle's raw-data callback");
        stopRc = callbackRc.load();
        stopMs = callbackMs.load();
        break;
    case Stopper::Logout:
    case Stopper::LogoutCleanup:
    case Stopper::Cleanup:
        teardown.reset(new Teardown(stopper, alice));
        break;
    }
    endIfHung(waitUntil([&] { return startReturned.load(); }, 30000), "the start of the stopped handle");
    const long long startMs = msSince(t0);
    // The platform answers the start after the stop that cut it: a logout or cleanup has returned
    // by then, or has run for a while (it waits for that answer, to stop the stream it starts).
    if (teardown) waitUntil([&] { return teardown->done.load(); }, int(kLateAnswerMs));
    hold(false);
    if (teardown) {
        teardown->join();
        teardown->check(stopper);
        stopRc = 0;
        stopMs = teardown->ms();
    }
    rec.stopped();
    starter.join();
    EXPECT_EQ(0, stopRc);
    if (!teardown) EXPECT_LT(stopMs, kStopLimitMs) << "the stop waited for the platform's answer";
    // A start stopped while it runs: 0, its handle gone.
    EXPECT_EQ(0, startRc.load()) << "start";
    EXPECT_LT(startMs, 2000) << "the start went on waiting after the stop";
    if (!endsSdk(stopper)) {
        int state = 0;
        EXPECT_EQ(-202, NORIX_SDK_GetRealPlayStreamState(h, &state));
    }
    // No link of the handle is left (the bystander's is kept unless cleanup ended it).
    const std::set<std::string> keep = endsSdk(stopper) ? std::set<std::string>() : kept;
    EXPECT_TRUE(waitUntil([&] { return openLinksBut(keep) == 0; }, 10000)) << openLinksBut(keep) << " links of the stopped handle open";
    // The bystander's records flow on (its media thread was not kept by the stop).
    if (!endsSdk(stopper)) {
        const size_t before = bystander.rawCount();
        EXPECT_TRUE(bystander.waitFor([&](Recorder& r) { return r.rawTypes.size() >= before + 10; }, 10000))
            << "the bystander's records stopped";
    }
    EXPECT_EQ(0, rec.late());
    // A broadcast stopped at its second device starts no device after it.
    for (const auto& st : userManager->streams())
        EXPECT_NE(std::string(kThirdCamera), st.url) << "a device was started after the stop";
    // The answer that came after the stop, the logout or the cleanup stopped the stream it started
    // on the platform.
    // The held start's stream exists once the platform answered it: the check waits for it.
    const std::string heldUrl = kind == Kind::Record || kind == Kind::Download ? "starttime=" + dayTime("080000")
                                : kind == Kind::Range || kind == Kind::RangeDownload ? "starttime=" + dayTime("080002")
                                                                                    : std::string(kCamera);
    EXPECT_TRUE(userManager->waitForStreams([&](const std::vector<testbed::UserManager::Stream>& streams) {
        for (size_t i = streamsBefore; i < streams.size(); ++i)
            if (streams[i].url == heldUrl || streams[i].url.find(heldUrl) != std::string::npos) return true;
        return false;
    }, 10000)) << "the platform never answered the held start";
    EXPECT_TRUE(streamsStoppedFrom(streamsBefore)) << "a stream the stopped start asked for goes on on the platform";
    std::cout << "  " << kindName(kind) << ", " << stopperName(stopper) << ": stop " << stopMs
              << " ms, start returned " << startRc.load() << " after " << startMs << " ms" << std::endl;
    if (endsSdk(stopper)) {
        bystander.stopped();
        ASSERT_EQ(0, NORIX_SDK_Init());
        return;
    }
    EXPECT_EQ(0, NORIX_SDK_StopRealPlay(bh));
    bystander.stopped();
    EXPECT_EQ(0, bystander.late());
    if (stopper != Stopper::Logout) EXPECT_EQ(0, NORIX_SDK_Logout(alice));
    EXPECT_EQ(0, NORIX_SDK_Logout(bob));
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindAndStopper, SdkHeldStartRow,
    ::testing::Combine(::testing::Values(Kind::Record, Kind::Live, Kind::Download, Kind::Range, Kind::RangeDownload,
                                         Kind::Talkback, Kind::Broadcast),
                       ::testing::Values(Stopper::Thread, Stopper::RawCallback, Stopper::Logout, Stopper::LogoutCleanup,
                                         Stopper::Cleanup)),
    [](const ::testing::TestParamInfo<HeldRow>& info) {
        return testName(std::string(kindName(std::get<0>(info.param))) + " " + stopperName(std::get<1>(info.param)));
    });

// ---- The DVS's information held ------------------------------------------------------------
// A talkback (and a broadcast, at its first device) asks its DVS's basic information for the
// device's audio format before it starts the device: the testbed holds that request. The stop
// ends that wait at once, the start returns as one stopped while it runs, nothing after the stop
// is asked or started, and the microphone is never opened.

// Counts the microphones the talkbacks and broadcasts open while it lives: a microphone opened
// after the stop and closed again with the stopped handle leaves nothing open at the end.
struct CaptureOpens {
    std::atomic<int> opened{0};
    ScopedHook<SdkTestHooks::TalkbackCaptureOpening> hook{[this](uint32_t, uint64_t) { ++opened; }};
};

typedef std::tuple<Kind, Stopper> DvsInfoRow;

class SdkHeldDvsInfo : public SdkHeldStart, public ::testing::WithParamInterface<DvsInfoRow> {};

TEST_P(SdkHeldDvsInfo, AStopEndsTheDvsInformationWaitAtOnce) {
    const Kind kind = std::get<0>(GetParam());
    const Stopper stopper = std::get<1>(GetParam());
    const uint32_t alice = login();
    ASSERT_NE(0u, alice);
    const char* const module = testbed::UserManager::kModule;
    const char* const method = "getDvsBaiscInfo";
    kit.setHold(module, method, true);
    const int asked = kit.requestsReceived(module, method);
    const size_t streamsBefore = userManager->streams().size();
    std::atomic<uint32_t> written{0};
    const ScopedHook<SdkTestHooks::HandleWritten> writtenHook([&](uint32_t h, uint64_t) {
        uint32_t none = 0;
        written.compare_exchange_strong(none, h);
    });
    Recorder rec;
    CaptureOpens microphones;
    std::atomic<bool> startReturned{false};
    std::atomic<int> startRc{1};
    NORIX_SDK_BroadcastUrlList list;
    std::memset(&list, 0, sizeof list);
    list.count = 2;
    std::strcpy(list.urls[0], kCamera);
    std::strcpy(list.urls[1], kOtherCamera);
    std::thread starter([&] {
        uint32_t h = 0;
        startRc = kind == Kind::Talkback
                      ? NORIX_SDK_StartTalkBack(alice, &h, kCamera, nullptr, &Recorder::onRaw, &Recorder::onStatus, &rec)
                      : NORIX_SDK_StartBroadcastTalkBack(alice, &h, &list, nullptr, &Recorder::onStatus, &rec);
        startReturned = true;
    });
    // The handle is written and its request has reached the platform.
    EXPECT_TRUE(waitUntil([&] { return written.load() != 0 && kit.requestsReceived(module, method) > asked; }, 20000))
        << "the DVS's information was never asked for";
    const uint32_t h = written.load();
    rec.setHandle(h);
    int stopRc = -1;
    const long long stopMs = returnsWithin("the stop of a talkback asking for its DVS's information", 60000, [&] {
        switch (stopper) {
        case Stopper::Thread: stopRc = NORIX_SDK_StopTalkBack(h); break;
        case Stopper::BroadcastStop: stopRc = NORIX_SDK_StopBroadcastTalkBack(h); break;
        case Stopper::Logout: stopRc = NORIX_SDK_Logout(alice); break;
        default: stopRc = NORIX_SDK_Cleanup(); break;
        }
    });
    endIfHung(waitUntil([&] { return startReturned.load(); }, 60000), "the start of the stopped talkback");
    starter.join();
    rec.stopped();
    const int askedAfterStop = kit.requestsReceived(module, method);
    kit.setHold(module, method, false);
    EXPECT_EQ(0, stopRc);
    EXPECT_LT(stopMs, endsUser(stopper) ? kTeardownLimitMs : kStopLimitMs) << "the stop waited for the DVS's information";
    EXPECT_EQ(0, startRc.load()) << "a start stopped while it runs returns 0";
    EXPECT_EQ(asked + 1, askedAfterStop) << "a device after the stop asked for its DVS's information";
    EXPECT_EQ(0, microphones.opened.load()) << "the microphone was opened after the stop cut the DVS's information";
    EXPECT_EQ(0, Ostrel::Audio::openCaptureSources()) << "the microphone was left open";
    if (!endsSdk(stopper)) {
        int state = 0;
        EXPECT_EQ(-202, NORIX_SDK_GetTalkbackState(h, &state));
    }
    EXPECT_EQ(0, rec.late());
    EXPECT_EQ(streamsBefore, userManager->streams().size()) << "a device was started after the stop";
    std::cout << "  " << (kind == Kind::Talkback ? "talkback" : "broadcast, its first device") << " asking for its DVS's information, " << stopperName(stopper) << ": "
              << stopMs << " ms" << std::endl;
    if (endsSdk(stopper)) {
        ASSERT_EQ(0, NORIX_SDK_Init());
    } else if (stopper != Stopper::Logout) {
        EXPECT_EQ(0, NORIX_SDK_Logout(alice));
    }
}

INSTANTIATE_TEST_SUITE_P(
    TalkbackAndBroadcast, SdkHeldDvsInfo,
    ::testing::Combine(::testing::Values(Kind::Talkback, Kind::Broadcast),
                       ::testing::Values(Stopper::Thread, Stopper::BroadcastStop, Stopper::Logout, Stopper::Cleanup)),
    [](const ::testing::TestParamInfo<DvsInfoRow>& info) {
        return testName(std::string(std::get<0>(info.param) == Kind::Talkback ? "talkback" : "broadcast") + " " +
                        stopperName(std::get<1>(info.param)));
    });

// A stop made on a thread of its own from a hook of the start: the hook (the start) is held
// until the stop waits for that start, or has returned.
struct StopFromHook {
    std::atomic<bool> returned{false};
    std::atomic<pid_t> tid{0};
    std::atomic<long long> ms{-1};
    std::thread thread;

    // Once: later calls of the hook do nothing.
    void startAndHold(std::function<int()> stop) {
        if (thread.joinable()) return;
        thread = std::thread([this, stop] {
            tid = threadId();
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(0, stop());
            ms = msSince(t0);
            returned = true;
        });
        waitUntil([&] { return returned.load() || (tid.load() != 0 && threadSleeps(tid.load())); }, 10000);
    }
    void join(const char* what) {
        endIfHung(waitUntil([&] { return returned.load(); }, 30000), what);
        thread.join();
    }
};

TEST_F(SdkHeldStart, ATalkbackStoppedBeforeItAsksForItsDvsInformationAsksNothing) {
    // The stop comes as a talkback (or a broadcast's first device) is about to ask its DVS's
    // information: the start asks the platform nothing, opens no microphone, starts no device
    // and returns at once. The same start left alone opens its microphone once.
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    const char* const module = testbed::UserManager::kModule;
    const char* const method = "getDvsBaiscInfo";
    for (const bool broadcast : {false, true}) {
        SCOPED_TRACE(broadcast ? "broadcast" : "talkback");
        Recorder rec;
        CaptureOpens microphones;
        StopFromHook stopper;
        const size_t streamsBefore = userManager->streams().size();
        const int asked = kit.requestsReceived(module, method);
        const ScopedHook<SdkTestHooks::TalkbackFormatAsking> asking(
            [&](uint32_t h, uint64_t) { stopper.startAndHold([h] { return NORIX_SDK_StopTalkBack(h); }); });
        NORIX_SDK_BroadcastUrlList list;
        std::memset(&list, 0, sizeof list);
        list.count = 2;
        std::strcpy(list.urls[0], kCamera);
        std::strcpy(list.urls[1], kOtherCamera);
        uint32_t h = 0;
        const int rc = broadcast ? NORIX_SDK_StartBroadcastTalkBack(user, &h, &list, nullptr, &Recorder::onStatus, &rec)
                                 : NORIX_SDK_StartTalkBack(user, &h, kCamera, nullptr, &Recorder::onRaw,
                                                           &Recorder::onStatus, &rec);
        stopper.join("a stop as the talkback asks its DVS");
        rec.stopped();
        EXPECT_EQ(0, rc);
        EXPECT_LT(stopper.ms.load(), kStopLimitMs);
        EXPECT_EQ(asked, kit.requestsReceived(module, method)) << "the stopped start asked for its DVS's information";
        EXPECT_EQ(streamsBefore, userManager->streams().size()) << "the stopped start started a device";
        EXPECT_EQ(0, microphones.opened.load()) << "the stopped start opened the microphone";
        EXPECT_EQ(0, Ostrel::Audio::openCaptureSources()) << "the microphone was left open";
        EXPECT_EQ(0, rec.late());
    }
    // Not stopped: one microphone for the one format of the talkback's DVS.
    Recorder rec;
    CaptureOpens microphones;
    uint32_t h = 0;
    ASSERT_EQ(0, NORIX_SDK_StartTalkBack(user, &h, kCamera, nullptr, &Recorder::onRaw, &Recorder::onStatus, &rec))
        << lastError().second;
    EXPECT_EQ(1, microphones.opened.load());
    EXPECT_EQ(1, Ostrel::Audio::openCaptureSources());
    EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
    rec.stopped();
    EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
}

TEST_F(SdkHeldStart, AStopThatComesAsTheStreamChannelIsMadeKeepsItsStartFromAsking) {
    // The stop comes after the start looked for one and before its channel can be found by a
    // stop: the channel's start asks the platform nothing and returns at once.
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "live view" : "one record");
        Recorder rec;
        StopFromHook stopper;
        const size_t streamsBefore = userManager->streams().size();
        const ScopedHook<SdkTestHooks::StreamChannelMade> made(
            [&](uint32_t h, uint64_t) { stopper.startAndHold([h] { return NORIX_SDK_StopRealPlay(h); }); });
        uint32_t h = 0;
        const int rc = live ? NORIX_SDK_StartRealPlay(user, &h, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &rec)
                            : NORIX_SDK_StartPlayback(user, &h, kOneRecordUrl, 0, &Recorder::onRaw, &Recorder::onStatus,
                                                      &rec);
        stopper.join("a stop as the stream channel is made");
        rec.stopped();
        EXPECT_EQ(0, rc);
        EXPECT_LT(stopper.ms.load(), 2000) << "the channel's start waited for the platform";
        EXPECT_EQ(streamsBefore, userManager->streams().size()) << "the stopped start asked the platform for a stream";
        EXPECT_EQ(0u, media.openLinks());
        EXPECT_EQ(0, rec.late());
        std::cout << "a stop as the stream channel is made [" << (live ? "live view" : "one record") << "]: "
                  << stopper.ms.load() << " ms" << std::endl;
    }
}

// ---- A handle being freed, a start held beside a circle, circles of three, two users ------------

TEST_F(SdkHeldStart, EveryStopWaitsForAHandleBeingFreedByItsLastThread) {
    // A live view stops itself from its raw-data callback: the callback's thread is the last one
    // out and frees the handle once it returns. That freeing is held while a stop from outside
    // runs (a stop, the user's logout, cleanup): it returns only after the freeing ended.
    const Stopper stoppers[] = {Stopper::Thread, Stopper::Logout, Stopper::Cleanup};
    for (const Stopper stopper : stoppers) {
        SCOPED_TRACE(stopperName(stopper));
        const uint32_t user = login();
        ASSERT_NE(0u, user);
        Recorder rec;
        std::atomic<uint32_t> handle{0};
        std::atomic<bool> freeing{false}, release{false}, freed{false};
        std::atomic<bool> stopReturned{false}, returnedAfterFreeing{false};
        std::atomic<pid_t> stopperTid{0};
        rec.onRawRecord = [&](uint32_t h, size_t n) {
            if (n == 3) NORIX_SDK_StopRealPlay(h);
        };
        const ScopedHook<SdkTestHooks::HandleFreeing> hold([&](uint32_t h, uint64_t) {
            if (h != handle.load() || freeing.exchange(true)) return;
            waitUntil([&] { return release.load(); }, 20000);
            freed = true;
        });
        uint32_t h = 0;
        ASSERT_EQ(0, NORIX_SDK_StartRealPlay(user, &h, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &rec))
            << lastError().second;
        rec.setHandle(h);
        handle = h;
        endIfHung(waitUntil([&] { return freeing.load(); }, 20000), "the freeing of a handle stopped from its callback");
        std::thread stopping([&] {
            stopperTid = threadId();
            switch (stopper) {
            case Stopper::Thread: EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h)); break;
            case Stopper::Logout: EXPECT_EQ(0, NORIX_SDK_Logout(user)); break;
            default: EXPECT_EQ(0, NORIX_SDK_Cleanup()); break;
            }
            returnedAfterFreeing = freed.load();
            stopReturned = true;
        });
        // Released once the stop waits (its thread blocked) or has returned.
        EXPECT_TRUE(waitUntil([&] {
            return stopReturned.load() || (stopperTid.load() != 0 && threadSleeps(stopperTid.load()));
        }, 10000));
        release = true;
        endIfHung(waitUntil([&] { return stopReturned.load(); }, 20000), "a stop beside a held freeing");
        stopping.join();
        rec.stopped();
        EXPECT_TRUE(returnedAfterFreeing.load()) << "the stop returned while the handle was still being freed";
        EXPECT_EQ(0, rec.late());
        if (stopper == Stopper::Cleanup) {
            ASSERT_EQ(0, NORIX_SDK_Init());
        } else if (stopper == Stopper::Thread) {
            EXPECT_EQ(0, NORIX_SDK_Logout(user));
        }
    }
}

TEST_F(SdkHeldStart, AStopThatWouldWaitForAHeldStartClosingACircleReturns) {
    // A live view's raw-data callback (A) stops a download whose start is held until the
    // download's own state-3 callback (B) has stopped the live view; B's stop waits for A's
    // callback. A's stop must not wait for the download's start: that start waits for B, which
    // waits for A.
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    Recorder recA, recB;
    std::atomic<uint32_t> handleA{0}, handleB{0};
    std::atomic<bool> armed{false}, aInside{false}, aReturned{false}, bReturned{false};
    std::atomic<pid_t> bTid{0};
    std::atomic<int> rcA{-1}, rcB{-1}, startRc{1};
    std::atomic<long long> msA{-1};
    recA.onRawRecord = [&](uint32_t, size_t) {
        if (!armed.exchange(false)) return;
        aInside = true;
        // Inside A (before B's stop of A comes) until B's stop waits for this callback (or has
        // returned).
        waitUntil([&] { return bReturned.load() || (bTid.load() != 0 && threadSleeps(bTid.load())); }, 20000);
        const auto t0 = std::chrono::steady_clock::now();
        rcA = NORIX_SDK_StopDownload(handleB.load());
        msA = msSince(t0);
        aReturned = true;
    };
    std::atomic<bool> bCalled{false};
    recB.onState = [&](uint32_t, int state) {
        if (state != 3 || bCalled.exchange(true)) return;
        bTid = threadId();
        rcB = NORIX_SDK_StopRealPlay(handleA.load());
        bReturned = true;
    };
    uint32_t a = 0;
    ASSERT_EQ(0, NORIX_SDK_StartRealPlay(user, &a, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &recA));
    recA.setHandle(a);
    handleA = a;
    ASSERT_TRUE(recA.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }));
    const ScopedHook<SdkTestHooks::HandleWritten> written([&](uint32_t h, uint64_t) { handleB = h; });
    const ScopedHook<SdkTestHooks::HandleStarted> held([&](uint32_t h, uint64_t) {
        if (h == handleB.load()) waitUntil([&] { return bReturned.load(); }, 20000);
    });
    armed = true;
    // B starts once A's callback is inside: B's stop of A then waits for it.
    ASSERT_TRUE(waitUntil([&] { return aInside.load(); }, 20000));
    std::thread starter([&] {
        uint32_t b = 0;
        startRc = NORIX_SDK_StartDownload(user, &b, kOneRecordUrl, tempPath("circle.zrmd").c_str(), &Recorder::onRaw,
                                          &Recorder::onStatus, &recB);
    });
    endIfHung(waitUntil([&] { return aReturned.load() && bReturned.load(); }, 20000),
              "a stop of a held start closing a circle");
    starter.join();
    recA.stopped();
    recB.stopped();
    EXPECT_EQ(0, rcA.load());
    EXPECT_EQ(0, rcB.load());
    EXPECT_EQ(0, startRc.load());
    EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; })) << media.openLinks() << " links open";
    EXPECT_EQ(0, recA.late());
    EXPECT_EQ(0, recB.late());
    std::cout << "a stop of a held start closing a circle: returned in " << msA.load() << " ms" << std::endl;
}

TEST_F(SdkHeldStart, ThreeCallbacksStoppingEachOthersHandlesInACircleAllReturn) {
    // A's raw-data callback stops B, B's stops C, C's stops A, all at once: each waits for the
    // next one's callback, so the last of them to wait would close the circle.
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Recorder recs[3];
        std::atomic<uint32_t> handles[3];
        std::atomic<bool> called[3];
        std::atomic<int> rcs[3];
        std::mutex meetLock;
        std::condition_variable meetChanged;
        int arrived = 0;
        std::atomic<int> returned{0}, met{0};
        for (int i = 0; i < 3; ++i) {
            handles[i] = 0;
            called[i] = false;
            rcs[i] = -1;
        }
        for (int i = 0; i < 3; ++i) {
            recs[i].onRawRecord = [&, i](uint32_t, size_t) {
                const int next = (i + 1) % 3;
                if (handles[0].load() == 0 || handles[1].load() == 0 || handles[2].load() == 0) return;
                if (called[i].exchange(true)) return;
                {
                    std::unique_lock<std::mutex> lk(meetLock);
                    ++arrived;
                    meetChanged.notify_all();
                    if (meetChanged.wait_for(lk, std::chrono::seconds(5), [&] { return arrived == 3; })) ++met;
                }
                rcs[i] = NORIX_SDK_StopRealPlay(handles[next].load());
                ++returned;
            };
        }
        uint32_t hs[3] = {};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(0, NORIX_SDK_StartRealPlay(user, &hs[i], i == 1 ? kOtherCamera : kCamera, 0, &Recorder::onRaw,
                                                 &Recorder::onStatus, &recs[i]));
            recs[i].setHandle(hs[i]);
        }
        for (int i = 0; i < 3; ++i) handles[i] = hs[i];
        endIfHung(waitUntil([&] { return returned.load() == 3; }, 20000), "three stops in a circle");
        EXPECT_EQ(3, met.load()) << "the three callbacks did not run at once";
        for (int i = 0; i < 3; ++i) EXPECT_EQ(0, rcs[i].load());
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; })) << media.openLinks() << " links open";
        for (int i = 0; i < 3; ++i) {
            recs[i].stopped();
            int state = 0;
            EXPECT_EQ(-202, NORIX_SDK_GetRealPlayStreamState(hs[i], &state));
            EXPECT_EQ(0, recs[i].late());
        }
    }
    // Every media thread is free: a view started now gets its media.
    Recorder after;
    uint32_t h = 0;
    ASSERT_EQ(0, NORIX_SDK_StartRealPlay(user, &h, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &after));
    after.setHandle(h);
    EXPECT_TRUE(after.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }));
    EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h));
    after.stopped();
}

TEST_F(SdkHeldStart, ALogoutStopsOnlyItsOwnUsersStartingHandles) {
    // Two users' playbacks, each held after its stream started and before it looks for a stop:
    // the logout of one stops that user's start (and waits for it); the other user's start is
    // left alone, enters the table once released and plays.
    const uint32_t alice = login();
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(0u, alice);
    ASSERT_NE(0u, bob);
    Recorder recA, recB;
    std::atomic<int> held{0};
    std::atomic<bool> aReturned{false}, bReturned{false}, logoutReturned{false};
    std::atomic<pid_t> logoutTid{0};
    std::atomic<int> rcA{1}, rcB{1};
    std::atomic<uint32_t> handleB{0};
    auto logoutWaits = [&] {
        return logoutReturned.load() || (logoutTid.load() != 0 && threadSleeps(logoutTid.load()));
    };
    const ScopedHook<SdkTestHooks::HandleStarted> hold([&](uint32_t, uint64_t) {
        if (held.fetch_add(1) == 0) {
            // Bob's: until Alice's start has ended and her logout returned (or waits).
            waitUntil([&] { return aReturned.load() && logoutWaits(); }, 20000);
        } else {
            // Alice's: until her logout waits for it (or has returned).
            waitUntil(logoutWaits, 20000);
        }
    });
    std::thread b([&] {
        uint32_t h = 0;
        rcB = NORIX_SDK_StartPlayback(bob, &h, kOneRecordUrl, 0, &Recorder::onRaw, &Recorder::onStatus, &recB);
        handleB = h;
        bReturned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return held.load() == 1; }, 20000));
    std::thread a([&] {
        uint32_t h = 0;
        rcA = NORIX_SDK_StartPlayback(alice, &h, kOneRecordUrl, 0, &Recorder::onRaw, &Recorder::onStatus, &recA);
        aReturned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return held.load() == 2; }, 20000));
    int rc = -1;
    const long long ms = returnsWithin("the logout beside two held starts", 30000, [&] {
        logoutTid = threadId();
        rc = NORIX_SDK_Logout(alice);
        logoutReturned = true;
    });
    EXPECT_EQ(0, rc);
    endIfHung(waitUntil([&] { return aReturned.load() && bReturned.load(); }, 20000), "the two held starts");
    a.join();
    b.join();
    recA.stopped();
    EXPECT_EQ(0, rcA.load());
    EXPECT_EQ(0, rcB.load()) << lastError().second;
    recB.setHandle(handleB.load());
    // Bob's handle runs: the logout of another user did not stop it.
    int state = 0;
    EXPECT_EQ(0, NORIX_SDK_GetPlaybackState(handleB.load(), &state)) << "the logout of another user stopped it";
    EXPECT_TRUE(recB.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; })) << "the other user's start plays nothing";
    EXPECT_EQ(0, NORIX_SDK_StopPlayback(handleB.load()));
    recB.stopped();
    EXPECT_EQ(0, recA.late());
    EXPECT_EQ(0, recB.late());
    std::cout << "a logout beside two users' held starts: returned in " << ms << " ms" << std::endl;
}

TEST_F(SdkHeldStart, AStartThatFoundItsUserBeforeALogoutNeverEntersTheTable) {
    // The start found its user; the logout runs to its end before the start goes on. The start
    // is refused as the user's other calls are (-101): nothing is started for a user gone.
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    std::atomic<bool> logoutReturned{false};
    std::atomic<int> logoutRc{-1};
    std::thread logout;
    const size_t streamsBefore = userManager->streams().size();
    {
        const ScopedHook<SdkTestHooks::StartFoundUser> found([&](uint32_t, uint64_t) {
            logout = std::thread([&] {
                logoutRc = NORIX_SDK_Logout(user);
                logoutReturned = true;
            });
            waitUntil([&] { return logoutReturned.load(); }, 20000);
        });
        Recorder rec;
        uint32_t h = 0;
        const int rc = NORIX_SDK_StartRealPlay(user, &h, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
        rec.stopped();
        EXPECT_EQ(-101, rc);
        EXPECT_EQ(-101, lastError().first);
        EXPECT_EQ(0, rec.late());
    }
    logout.join();
    EXPECT_TRUE(logoutReturned.load());
    EXPECT_EQ(0, logoutRc.load());
    EXPECT_EQ(streamsBefore, userManager->streams().size()) << "a stream was started for a user logged out";
    EXPECT_EQ(0u, media.openLinks());
}

}  // namespace
