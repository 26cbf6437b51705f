// Logout and Cleanup beside each other and beside starts: a cleanup made while a logout waits for
// the answers of the starts it cut returns after that logout and leaves no stream started on the
// platform; a start racing a cleanup leaves none either; and neither waits for a re-login of the
// SDK's own that a silent platform leaves unanswered.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "HookHarness.h"
#include "MultiRecordHarness.h"
#include "testbed/AlarmManager.h"

namespace {

using namespace sdktest;
using Clock = std::chrono::steady_clock;
using Ostrel::NorixSdk::SdkTestHooks;

class SdkLogoutCleanup : public SdkMultiRecord {};

// A call made on a thread of its own: its result, and when it returned.
struct TimedCall {
    std::atomic<int> rc{1};
    std::atomic<bool> done{false};
    Clock::time_point returnedAt;  // written before `done`
    std::thread thread;

    void start(std::function<int()> call) {
        thread = std::thread([this, call] {
            const int r = call();
            returnedAt = Clock::now();
            rc = r;
            done = true;
        });
    }
    void join(const char* what) {
        endIfHung(waitUntil([&] { return done.load(); }, 30000), what);
        thread.join();
    }
    ~TimedCall() {
        if (thread.joinable()) thread.join();
    }
};

long long msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// ---- A cleanup beside a logout that waits for the answers of its cut starts ---------------------

// (starts the logout cuts, ms from the cut to the cleanup's call)
typedef std::tuple<int, int> BesideRow;

class SdkCleanupBesideLogout : public SdkLogoutCleanup, public ::testing::WithParamInterface<BesideRow> {};

TEST_P(SdkCleanupBesideLogout, TheCleanupReturnsAfterTheLogoutAndNoStreamStaysStarted) {
    const int starts = std::get<0>(GetParam());
    const int cleanupAfterMs = std::get<1>(GetParam());
    const uint32_t alice = login();
    ASSERT_NE(0u, alice);
    // The platform starts each stream when asked and answers when the test says.
    userManager->setStartAnswersKept(true);
    const size_t streamsBefore = userManager->streams().size();
    std::vector<std::unique_ptr<Recorder>> recs;
    std::vector<std::unique_ptr<TimedCall>> starters;
    std::vector<std::atomic<uint32_t>> handles(static_cast<size_t>(starts));
    for (int i = 0; i < starts; ++i) {
        recs.emplace_back(new Recorder());
        starters.emplace_back(new TimedCall());
        Recorder* rec = recs.back().get();
        std::atomic<uint32_t>* handle = &handles[size_t(i)];
        *handle = 0;
        starters.back()->start([alice, rec, handle] {
            uint32_t h = 0;
            const int rc = NORIX_SDK_StartRealPlay(alice, &h, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, rec);
            *handle = h;
            return rc;
        });
    }
    // Every start waits for its answer.
    ASSERT_TRUE(waitUntil([&] { return userManager->keptAnswers() == size_t(starts); }, 20000))
        << userManager->keptAnswers() << " of " << starts << " starts reached the platform";

    TimedCall logout, cleanup;
    // The logout, once it has ended its user's streams, is held until the cleanup waits for it
    // (or has returned: then it did not wait).
    std::atomic<long long> cleanupWaitsFor{-1};  // the most logouts the cleanup found to wait for
    std::atomic<bool> cleanupReturnedFirst{false};
    const ScopedHook<SdkTestHooks::CleanupWaitsForLogouts> waits([&](uint32_t, uint64_t logouts) {
        if ((long long)logouts > cleanupWaitsFor.load()) cleanupWaitsFor = (long long)logouts;
    });
    const ScopedHook<SdkTestHooks::LogoutStep> ending([&](uint32_t, uint64_t step) {
        if (step != 1) return;
        waitUntil([&] { return cleanup.done.load() || cleanupWaitsFor.load() >= 1; }, 20000);
        cleanupReturnedFirst = cleanup.done.load();
    });
    const auto logoutCalled = Clock::now();
    logout.start([alice] { return NORIX_SDK_Logout(alice); });
    // The logout cuts the starts: they return at once.
    for (auto& s : starters) s->join("a start the logout cut");
    const auto cut = Clock::now();
    // The answers come at random moments up to 3 s after the cut, in a random order; one of them
    // well after the cleanup was called.
    std::mt19937 rng(std::random_device{}());
    std::vector<int> answerAtMs(static_cast<size_t>(starts));
    for (int& at : answerAtMs) at = std::uniform_int_distribution<int>(0, 3000)(rng);
    answerAtMs[0] = std::uniform_int_distribution<int>(cleanupAfterMs + 500, 3000)(rng);
    std::sort(answerAtMs.begin(), answerAtMs.end());
    Clock::time_point lastAnswerSent;
    std::thread answers([&] {
        for (int at : answerAtMs) {
            std::this_thread::sleep_until(cut + std::chrono::milliseconds(at));
            const size_t kept = userManager->keptAnswers();
            if (kept == 0) {
                ADD_FAILURE() << "an answer the test kept is gone";
                break;
            }
            const size_t pick = std::uniform_int_distribution<size_t>(0, kept - 1)(rng);
            lastAnswerSent = Clock::now();
            EXPECT_TRUE(userManager->sendKeptAnswer(pick));
        }
    });
    std::this_thread::sleep_until(cut + std::chrono::milliseconds(cleanupAfterMs));
    const auto cleanupCalled = Clock::now();
    cleanup.start([] { return NORIX_SDK_Cleanup(); });
    cleanup.join("the cleanup beside a logout");
    logout.join("the logout beside a cleanup");
    answers.join();
    for (int i = 0; i < starts; ++i) {
        recs[size_t(i)]->setHandle(handles[size_t(i)].load());
        recs[size_t(i)]->stopped();
        EXPECT_EQ(0, starters[size_t(i)]->rc.load()) << "a start the logout cut";
    }
    const long long logoutMs = msBetween(logoutCalled, logout.returnedAt);
    const long long cleanupMs = msBetween(cleanupCalled, cleanup.returnedAt);
    EXPECT_EQ(0, logout.rc.load());
    EXPECT_EQ(0, cleanup.rc.load());
    // The logout waited for the answers (which all came within 3 s of the cut), not for the
    // 10 s reply wait, and the cleanup waited for it: it returned only once the last answer had
    // been taken in.
    EXPECT_LT(logoutMs, 8000) << "the logout waited out the starts' reply wait";
    EXPECT_LT(cleanupMs, 8000);
    EXPECT_FALSE(cleanupReturnedFirst.load()) << "the cleanup returned while the logout was still ending";
    EXPECT_EQ(1, cleanupWaitsFor.load()) << "the cleanup did not wait for the logout";
    EXPECT_TRUE(cleanup.returnedAt > lastAnswerSent)
        << "the cleanup returned " << msBetween(cleanup.returnedAt, lastAnswerSent)
        << " ms before the last answer came, while the logout still waited for it";
    // Each answer stopped the stream it started, over a connection still up.
    EXPECT_TRUE(streamsStoppedFrom(streamsBefore)) << "a stream the logout cut stays started on the platform";
    size_t started = 0, stopped = 0;
    const auto all = userManager->streams();
    for (size_t i = streamsBefore; i < all.size(); ++i) {
        ++started;
        stopped += all[i].stopped;
    }
    EXPECT_EQ(size_t(starts), started);
    EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; })) << media.openLinks() << " links open";
    for (auto& r : recs) EXPECT_EQ(0, r->late());
    std::cout << "  " << starts << " cut starts, cleanup " << cleanupAfterMs << " ms after the cut: logout "
              << logoutMs << " ms, cleanup " << cleanupMs << " ms (returned "
              << msBetween(logout.returnedAt, cleanup.returnedAt) << " ms after the logout), last answer "
              << msBetween(cut, lastAnswerSent) << " ms after the cut; " << stopped << " of " << started
              << " streams stopped" << std::endl;
    ASSERT_EQ(0, NORIX_SDK_Init());
}

INSTANTIATE_TEST_SUITE_P(OneAndEightStarts, SdkCleanupBesideLogout,
                         ::testing::Combine(::testing::Values(1, 8), ::testing::Values(1, 300)),
                         [](const ::testing::TestParamInfo<BesideRow>& info) {
                             return std::to_string(std::get<0>(info.param)) + "CutStartsCleanup" +
                                    std::to_string(std::get<1>(info.param)) + "msAfterTheCut";
                         });

// ---- A cleanup from a callback that a logout waits for --------------------------------------

// Where the logout waits for the alarm callback that makes the cleanup: in its first purge of the
// user's subscriptions (the user still in the table), or in its second one, once it has taken the
// user out of the table (the subscription was made between the two).
enum class PurgeAt { First, Second };
void PrintTo(PurgeAt p, std::ostream* os) { *os << (p == PurgeAt::First ? "first purge" : "second purge"); }

class SdkCleanupFromACallback : public SdkLogoutCleanup, public ::testing::WithParamInterface<PurgeAt> {};

// The state the alarm callback shares with the test.
struct AlarmCleanup {
    std::atomic<bool> inside{false}, returned{false};
    std::atomic<pid_t> logoutTid{0};
    std::atomic<int> rc{1};
    std::atomic<long long> ms{-1};
    std::atomic<int> calls{0};
    // When the logout is where the row wants it (set before the alarm comes).
    std::function<bool()> logoutThere;

    static void NORIX_CALLBACK onAlarm(uint32_t, const char*, NORIX_SDK_AlarmInfo*, void*, void*, void* user) {
        auto* self = static_cast<AlarmCleanup*>(user);
        if (self->calls.fetch_add(1) != 0) return;
        self->inside = true;
        waitUntil(self->logoutThere, 20000);
        const auto t0 = Clock::now();
        self->rc = NORIX_SDK_Cleanup();
        self->ms = msSince(t0);
        self->returned = true;
    }
};

TEST_P(SdkCleanupFromACallback, ACleanupThatALogoutWaitsForReturnsAndEndsTheUsersStreams) {
    // Alice's alarm callback calls Cleanup while another thread's Logout of alice waits for that
    // callback to return. The cleanup does not wait for that logout (which waits for it): it
    // ends alice's streams itself, waits for the answer of the start it cut, and returns; the
    // logout returns once the callback has.
    const PurgeAt at = GetParam();
    testbed::AlarmManager alarms(kit, world, *userManager);
    testbed::AlarmManager::Alarm alarm;
    alarm.type = 3;
    alarm.objectUrl = "VDR://alarm";
    alarm.timeMs = 1465977600123ull;
    const uint32_t alice = login();
    ASSERT_NE(0u, alice);
    // A start of alice waits for its answer.
    userManager->setStartAnswersKept(true);
    const size_t streamsBefore = userManager->streams().size();
    Recorder rec;
    TimedCall start;
    start.start([alice, &rec] {
        uint32_t h = 0;
        return NORIX_SDK_StartRealPlay(alice, &h, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
    });
    ASSERT_TRUE(waitUntil([&] { return userManager->keptAnswers() == 1; }, 20000));
    auto subscribeAndAlarm = [&](AlarmCleanup& state) {
        ASSERT_EQ(0, NORIX_SDK_SubscribeAlarm(alice, &AlarmCleanup::onAlarm, &state));
        ASSERT_TRUE(alarms.pushAlarm("hq", alarm));
        ASSERT_TRUE(waitUntil([&] { return state.inside.load(); }, 20000)) << "the alarm never came";
    };
    AlarmCleanup state;
    if (at == PurgeAt::First) {
        // The logout waits for this callback (the user still in the table).
        state.logoutThere = [&state] {
            const pid_t tid = state.logoutTid.load();
            return tid != 0 && threadSleeps(tid);
        };
    } else {
        // The logout has taken the user out of the table (a subscription, which keeps the first
        // callback while the user is there, is refused) and ends its subscriptions again, which
        // waits for this callback.
        state.logoutThere = [alice, &state] {
            return NORIX_SDK_SubscribeAlarm(alice, &AlarmCleanup::onAlarm, &state) == -101;
        };
    }
    TimedCall logout;
    {
        // Second purge: the subscription and its alarm come after the logout's first purge.
        const ScopedHook<SdkTestHooks::LogoutStep> purged([&](uint32_t, uint64_t step) {
            if (at == PurgeAt::Second && step == 0) subscribeAndAlarm(state);
        });
        if (at == PurgeAt::First) subscribeAndAlarm(state);
        logout.start([&state, alice] {
            state.logoutTid = threadId();
            return NORIX_SDK_Logout(alice);
        });
        // The start, cut by the cleanup, returns; its answer comes half a second later.
        start.join("the start the cleanup cut");
        const auto cut = Clock::now();
        std::this_thread::sleep_until(cut + std::chrono::milliseconds(500));
        EXPECT_TRUE(userManager->sendKeptAnswer(0));
        endIfHung(waitUntil([&] { return state.returned.load(); }, 30000), "a cleanup from a callback a logout waits for");
        logout.join("a logout waiting for the callback that made a cleanup");
    }
    rec.stopped();
    EXPECT_EQ(0, state.rc.load());
    EXPECT_EQ(0, start.rc.load());
    // The first purge ran with alice still in the table: the cleanup took her, and the logout
    // finds no user. In the second the logout had taken her: it ends as it began.
    EXPECT_EQ(at == PurgeAt::First ? -101 : 0, logout.rc.load());
    EXPECT_GE(state.ms.load(), 400) << "the cleanup returned before the answer of the start it cut";
    EXPECT_LT(state.ms.load(), 8000);
    EXPECT_TRUE(streamsStoppedFrom(streamsBefore)) << "the start's stream stays started on the platform";
    EXPECT_EQ(0, rec.late());
    std::cout << "  a cleanup from an alarm callback that a logout waits for in its "
              << (at == PurgeAt::First ? "first" : "second") << " purge: " << state.ms.load() << " ms, logout "
              << logout.rc.load() << std::endl;
    ASSERT_EQ(0, NORIX_SDK_Init());
}

INSTANTIATE_TEST_SUITE_P(FirstAndSecondPurge, SdkCleanupFromACallback, ::testing::Values(PurgeAt::First, PurgeAt::Second),
                         [](const ::testing::TestParamInfo<PurgeAt>& info) {
                             return std::string(info.param == PurgeAt::First ? "FirstPurge" : "SecondPurge");
                         });

// ---- A start racing a cleanup ---------------------------------------------------------------

TEST_F(SdkLogoutCleanup, AStartRacingACleanupLeavesNoStreamStarted) {
    // The start has found its user before the cleanup was called, and goes on at a random
    // moment of the cleanup's first steps (its stops, then the users' and connections' ends:
    // 0 to 0.4 ms after the call). It is stopped (0) or refused as a start whose user was logged
    // out (-101); whatever it asked the platform for is stopped there, no callback of it comes
    // after the cleanup, and its handle is not valid after the next Init.
    std::mt19937 rng(std::random_device{}());
    std::map<int, int> outcomes;
    const int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const uint32_t user = login();
        ASSERT_NE(0u, user);
        const size_t streamsBefore = userManager->streams().size();
        const int delayUs = std::uniform_int_distribution<int>(0, 400)(rng);
        TimedCall cleanup;
        Recorder rec;
        uint32_t h = 0;
        int rc;
        {
            const ScopedHook<SdkTestHooks::StartFoundUser> found([&](uint32_t, uint64_t) {
                cleanup.start([] { return NORIX_SDK_Cleanup(); });
                std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            });
            rc = NORIX_SDK_StartRealPlay(user, &h, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
            cleanup.join("a cleanup racing a start");
        }
        rec.setHandle(h);
        rec.stopped();
        ++outcomes[rc];
        EXPECT_EQ(0, cleanup.rc.load());
        EXPECT_TRUE(rc == 0 || rc == -101) << "the start returned " << rc << " (" << delayUs << " us into the cleanup)";
        EXPECT_TRUE(streamsStoppedFrom(streamsBefore))
            << "the start left its stream started on the platform (" << delayUs << " us into the cleanup, start " << rc
            << ")";
        ASSERT_EQ(0, NORIX_SDK_Init());
        int state = 0;
        if (h != 0) {
            EXPECT_EQ(-202, NORIX_SDK_GetRealPlayStreamState(h, &state)) << "the handle outlived the cleanup";
        }
        EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h));
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; })) << media.openLinks() << " links open";
        EXPECT_EQ(0, rec.late());
        if (HasFailure()) break;
    }
    std::cout << "a start racing a cleanup, " << rounds << " rounds:";
    for (const auto& o : outcomes) std::cout << " " << o.second << " x " << o.first;
    std::cout << std::endl;
}

// ---- A re-login of the SDK's own when the platform goes silent --------------------------------

// (the call, whether bob shares alice's connection)
enum class Ender { Cleanup, Logout };
typedef std::tuple<Ender, bool> SilentRow;

void PrintTo(Ender e, std::ostream* os) { *os << (e == Ender::Cleanup ? "cleanup" : "logout"); }

class SdkSilentPlatform : public SdkLogoutCleanup, public ::testing::WithParamInterface<SilentRow> {};

TEST_P(SdkSilentPlatform, NeitherLogoutNorCleanupWaitsForAReloginOfItsOwn) {
    // Alice's session is lost (the platform answers none of its heartbeats) and the SDK logs
    // her in again by itself: that request waits, unanswered, for its 3 s. Nothing else is
    // pending. Her logout, or a cleanup, cuts it and returns at once; bob (when there) shares
    // her broker connection and stays online.
    const Ender ender = std::get<0>(GetParam());
    const bool withBob = std::get<1>(GetParam());
    userManager->setHeartbeatPeriod(300);
    const uint32_t alice = login();
    ASSERT_NE(0u, alice);
    const uint32_t bob = withBob ? login("bob", "pw-bob") : 0;
    if (withBob) {
        ASSERT_NE(0u, bob);
    }
    const int loginsBefore = kit.requestsReceived(testbed::UserManager::kModule, "loginKel");
    kit.setHold(testbed::UserManager::kModule, "loginKel", true);
    userManager->setUserOffline("alice", true);
    ASSERT_TRUE(waitUntil([&] {
        return kit.requestsReceived(testbed::UserManager::kModule, "loginKel") > loginsBefore;
    }, 20000)) << "the SDK never logged alice in again";
    int rc = -1;
    const long long ms = returnsWithin("a logout or cleanup beside a re-login", 30000, [&] {
        rc = ender == Ender::Cleanup ? NORIX_SDK_Cleanup() : NORIX_SDK_Logout(alice);
    });
    kit.setHold(testbed::UserManager::kModule, "loginKel", false);
    userManager->setUserOffline("alice", false);
    EXPECT_EQ(0, rc);
    // Both far below the re-login's 3 s. A logout ends one user; a cleanup also joins every
    // thread the SDK started, which under ThreadSanitizer on a busy machine alone took 201 ms
    // once (28-40 ms on an idle one).
    EXPECT_LT(ms, ender == Ender::Cleanup ? 1000 : 200) << "it waited for the re-login's answer";
    std::cout << "  " << (ender == Ender::Cleanup ? "cleanup" : "logout") << (withBob ? ", bob beside" : ", alone")
              << ": " << ms << " ms" << std::endl;
    if (ender == Ender::Cleanup) {
        ASSERT_EQ(0, NORIX_SDK_Init());
    } else if (withBob) {
        // Bob's session, on the connection alice's logout left open, still serves.
        int online = 0;
        EXPECT_EQ(0, NORIX_SDK_GetDvsState(bob, 12, 1001, &online)) << lastError().second;
        EXPECT_EQ(0, NORIX_SDK_Logout(bob));
    }
}

INSTANTIATE_TEST_SUITE_P(CleanupAndLogout, SdkSilentPlatform,
                         ::testing::Combine(::testing::Values(Ender::Cleanup, Ender::Logout),
                                            ::testing::Values(false, true)),
                         [](const ::testing::TestParamInfo<SilentRow>& info) {
                             return std::string(std::get<0>(info.param) == Ender::Cleanup ? "Cleanup" : "Logout") +
                                    (std::get<1>(info.param) ? "BesideAnotherUser" : "Alone");
                         });

}  // namespace
