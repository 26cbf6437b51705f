// The player library against a worker that misbehaves on purpose (hostile/hostile_worker.cpp,
// started through NORIX_PLAYWORKER): it forges or keeps moving the link's indices, rewrites the
// whole segment or every place a block size could lie, keeps dying, answers with values no call
// can have, or hands the library its own block as a notice; it stops itself at a stop, attaches
// and stays silent, answers slowly or too late, or sends notices of streams that are over.
// Whatever it does, every call returns within its deadline, StopPlay and unInit within 2 s (3 s
// with a hung worker, whatever the number of channels), the next use gets a healthy worker,
// restarts keep to the back-off, descriptors and shared memory stay flat, and no stream sees
// another's failure.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../Base/WaitFor.h"
#include "Base/ShareMEMBuffer.h"
#include "ViewerKit/ViewerKit.h"
#include "ViewerKit/ViewerKitTesting.h"
#include "testbed/MediaCrypt.h"
#include "testbed/MediaRecord.h"

namespace hostiletest {

// Polls every 2 ms; 30 s: a worker process starts on a loaded machine.
inline constexpr testwait::Waiter waitFor{std::chrono::seconds(30), std::chrono::milliseconds(2)};

template <class F>
int64_t msTaken(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

int entriesIn(const std::string& dir, const std::string& prefix) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) ++n;
    ::closedir(d);
    return n;
}

// Open descriptors of this process (the directory's own one counted in both readings).
int openDescriptors() { return entriesIn("/proc/self/fd", ""); }

// Shared-memory segments the library made in this process and did not remove.
int librarySegments() {
    const std::string sys = Ostrel::Base::ShareMEMBuffer::systemName(("viewerkit-" + std::to_string(::getpid()) + "-").c_str());
    return entriesIn("/dev/shm", sys.substr(1));
}

// A P-frame record of `payload` bytes: the library checks records, not pictures.
std::string record(uint32_t payload, uint8_t type = testbed::record::kPFrame) {
    testbed::MediaRecord r;
    r.frameType = type;
    r.codecId = 1;
    r.payload.assign(payload, '\x11');
    return testbed::encodeRecord(r);
}

// A window id that names no window (an offscreen id no process made): a channel without any
// window starts no worker until it needs one, and these cases need the hostile worker to come up
// with the channel's start. A hostile worker draws nothing.
constexpr uint32_t kNoSuchWindow = 0x80000000u | 0x7ff0u;

// Opens the channel's stream (a stream header, video codec 1, audio 35) with a buffer size of
// 6 MiB: ZR_Player_OpenStream's result.
int openWithBufferSize(int ch) {
    const std::string h = record(64, testbed::record::kStreamHeader);
    OpenStreamParam p{};
    p.videoCodec = 1;
    p.audioCodec = 35;
    p.bufferSize = 0x600000;
    return ZR_Player_OpenStream(ch, h.data(), int(h.size()), &p);
}

// Shared-memory segments of the library in the process `pid` left in /dev/shm.
int segmentsOf(pid_t pid) {
    const std::string sys = Ostrel::Base::ShareMEMBuffer::systemName(("viewerkit-" + std::to_string(pid) + "-").c_str());
    return entriesIn("/dev/shm", sys.substr(1));
}

std::atomic<int> g_playedOut{0};
std::atomic<int> g_workerLost{0};
std::atomic<int> g_decryptCalls{0};
std::atomic<int> g_lostOn[64];            // WORKER_LOST by channel, counted once its time is stored
std::atomic<int64_t> g_lostAtMs[64];      // steady-clock ms of the channel's first WORKER_LOST (0: none)
std::atomic<int> g_playedOutDelayMs{0};   // how long the application takes over a played-out notice
std::atomic<bool> g_playedOutHeld{false};  // while set, the application holds a played-out notice
std::atomic<int> g_restartedOn[64];        // WORKER_RESTARTED by channel

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void onMessage(int channel, int code) {
    if (code == ZR_PLAYER_MESSAGE_PLAYED_OUT) {
        ++g_playedOut;
        if (const int ms = g_playedOutDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        while (g_playedOutHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (code == ZR_PLAYER_MESSAGE_WORKER_RESTARTED && channel >= 0 && channel < 64) ++g_restartedOn[channel];
    if (code == ZR_PLAYER_MESSAGE_WORKER_LOST) {
        ++g_workerLost;
        if (channel >= 0 && channel < 64) {
            // The time before the count: a test that sees the count reads the time of this loss.
            int64_t none = 0;
            g_lostAtMs[channel].compare_exchange_strong(none, nowMs());
            ++g_lostOn[channel];
        }
    }
}

// Forgets every loss told so far, so that a row reads only its own: when it forgot them.
int64_t forgetLosses() {
    for (auto& t : g_lostAtMs) t = 0;
    for (auto& n : g_lostOn) n = 0;
    return nowMs();
}

// The time of the first loss told on `channel`, which must have come since `sinceMs` (the row's
// start, or a later moment the loss cannot come before): a failure when none came since.
int64_t lostAtSince(int channel, int64_t sinceMs) {
    const int64_t at = g_lostAtMs[channel].load();
    EXPECT_GE(at, sinceMs) << "channel " << channel << ": no loss of its own told, "
                           << (at == 0 ? std::string("none at all") : "one " + std::to_string(sinceMs - at) + " ms before");
    return at;
}

int onDecrypt(int, const ZR_Player_EncryptData*, void*) {
    ++g_decryptCalls;
    return 0;
}

class HostileWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NORIX_AUDIO_SINK", "null", 1);
        const char* v = std::getenv("NORIX_PLAYWORKER");
        hadWorker_ = v != nullptr;
        if (v) worker_ = v;
        g_playedOut = 0;
        g_workerLost = 0;
        g_decryptCalls = 0;
        g_playedOutDelayMs = 0;
        g_playedOutHeld = false;
        forgetLosses();
        for (auto& n : g_restartedOn) n = 0;
    }
    void TearDown() override {
        g_playedOutDelayMs = 0;
        ZR_PlayerTest_SetTimeouts(0, 0, 0);
        ZR_PlayerTest_SetStartAllowance(0);
        ZR_PlayerTest_SetLivenessWindow(0);
        ::unsetenv("NORIX_HOSTILE_DELAY_MS");
        EXPECT_EQ(ZR_Player_unInit(), 0);
        if (hadWorker_)
            ::setenv("NORIX_PLAYWORKER", worker_.c_str(), 1);
        else
            ::unsetenv("NORIX_PLAYWORKER");
        ::unsetenv("NORIX_HOSTILE_MODE");
        ::unsetenv("NORIX_HOSTILE_DIR");
        // The workers are gone with unInit: their state folders go too.
        for (const std::string& d : dirs_) {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    }
    // Starts the library with the hostile worker in `mode` and a fresh state folder (so that its
    // first start misbehaves).
    void startHostile(const char* mode) {
        useHostile(mode);
        ASSERT_EQ(ZR_Player_Init(), 0);
    }
    // What startHostile does but the library's start.
    void useHostile(const char* mode) {
        static int counter = 0;
        dir_ = std::string(NORIX_TEST_WORK_DIR) + "/hostile-" + std::to_string(::getpid()) + "-" +
               std::to_string(++counter);
        ::mkdir(dir_.c_str(), 0700);
        dirs_.push_back(dir_);
        ::unlink((dir_ + "/used").c_str());
        ::unlink((dir_ + "/ready").c_str());
        ::setenv("NORIX_PLAYWORKER", NORIX_HOSTILE_WORKER, 1);
        ::setenv("NORIX_HOSTILE_MODE", mode, 1);
        ::setenv("NORIX_HOSTILE_DIR", dir_.c_str(), 1);
    }
    // startHostile, then a channel that plays, once the worker has answered the start's barrier.
    void startPlaying(const char* mode, int& ch) {
        ASSERT_NO_FATAL_FAILURE(startHostile(mode));
        ch = ZR_Player_GetChannelId();
        ASSERT_GE(ch, 0);
        ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onMessage), 0);
        ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
        ASSERT_TRUE(waitFor([&] { return ready(); }));
    }
    bool ready() const {
        struct stat st;
        return ::stat((dir_ + "/ready").c_str(), &st) == 0;
    }

    std::string dir_;
    std::vector<std::string> dirs_;  // every state folder of the test, removed at its end

private:
    bool hadWorker_ = false;
    std::string worker_;
};

TEST_F(HostileWorkerTest, IndicesOrTheSegmentRewrittenByTheWorkerBreakTheLinkAndNeverHangTheLibrary) {
    struct Case {
        const char* mode;
        bool uninitWhileBroken;  // else StopPlay, then the next use on the same channel
    } cases[] = {
        {"tail-past-head", false},  {"tail-past-head", true},  {"head-past-ring", false},
        {"head-past-ring", true},   {"frees-past-ring", false}, {"frees-past-ring", true},
        {"churn-tail", false},      {"rewrite-all", false},     {"rewrite-all", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mode) + (k.uninitWhileBroken ? ", unInit while broken" : ", StopPlay"));
        const int descriptors = openDescriptors();
        const int segments = librarySegments();
        ASSERT_NO_FATAL_FAILURE(startHostile(k.mode));
        const int started = ZR_PlayerTest_WorkersStarted();
        int ch = ZR_Player_GetChannelId();
        ASSERT_GE(ch, 0);
        ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
        ASSERT_TRUE(waitFor([&] { return ready(); }));
        const int hostile = ZR_PlayerTest_WorkerPid();

        // An answered command: the link error within the answer time, never a hang.
        int volume = -1;
        int rc = 0;
        EXPECT_LT(msTaken([&] { rc = ZR_Player_GetVolume(ch, &volume); }), 5000);
        EXPECT_EQ(rc, ZR_PLAYER_E_LINK);
        EXPECT_EQ(volume, -1);
        // The hostile worker was ended, not waited for.
        EXPECT_TRUE(waitFor([&] { return ZR_PlayerTest_WorkerPid() != hostile; }));
        EXPECT_TRUE(waitFor([&] { return ::kill(hostile, 0) != 0; }));

        if (k.uninitWhileBroken) {
            EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_unInit(), 0); }), 2000);
            ASSERT_EQ(ZR_Player_Init(), 0);
            ch = ZR_Player_GetChannelId();
            ASSERT_GE(ch, 0);
        } else {
            EXPECT_LT(msTaken([&] { ZR_Player_StopPlay(ch); }), 2000);
        }
        // The next use starts a healthy worker (the hostile program runs the real one from its
        // second start on) and the channel answers.
        // (Right after a break the restart delay may still run: then StartPlay is the link error.)
        EXPECT_TRUE(waitFor([&] { return ZR_Player_StartPlay(ch, 0, 0) == 0; }));
        EXPECT_TRUE(waitFor([&] { return ZR_Player_GetVolume(ch, &volume) == 0; }));
        EXPECT_GE(volume, 0);
        EXPECT_LE(volume, 100);
        EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started + 2);
        EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_StopPlay(ch), 0); }), 2000);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
        EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_unInit(), 0); }), 2000);
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_EQ(librarySegments(), segments);
    }
}

TEST_F(HostileWorkerTest, WorkerThatKeepsDyingIsStartedAgainAfterAGrowingDelay) {
    const int descriptors = openDescriptors();
    const int segments = librarySegments();
    ASSERT_NO_FATAL_FAILURE(startHostile("die"));
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onMessage), 0);
    ZR_Player_StartPlay(ch, 0, 0);  // the first worker may already be gone when it is told
    const int started = ZR_PlayerTest_WorkersStarted();
    const std::string r = record(100);
    // 3 s of input: every call returns at once; without a delay this started a worker per call.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int64_t slowest = 0;
    while (std::chrono::steady_clock::now() < end) {
        int rc = 0;
        slowest = std::max(slowest, msTaken([&] { rc = ZR_Player_InputData(ch, r.data(), int(r.size())); }));
        EXPECT_LE(rc, 0);
        usleep(2000);
    }
    const int restarts = ZR_PlayerTest_WorkersStarted() - started;
    // At once, then 50 ms doubling: starts near 0, 0.05, 0.15, 0.35, 0.75, 1.55 s (and 3.15 s)
    // after the first death.
    EXPECT_GE(restarts, 2);
    EXPECT_LE(restarts, 9);
    EXPECT_LT(slowest, 2000);
    EXPECT_TRUE(waitFor([] { return g_workerLost.load() > 0; }));
    EXPECT_LT(msTaken([&] { ZR_Player_StopPlay(ch); }), 2000);
    EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
    EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_unInit(), 0); }), 2000);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(librarySegments(), segments);
}

TEST_F(HostileWorkerTest, AnswersNoCallCanHaveAreTheLinkError) {
    ASSERT_NO_FATAL_FAILURE(startHostile("bad-answers"));
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    ASSERT_TRUE(waitFor([&] { return ready(); }));
    int volume = -1, b = -1, c = -1, s = -1, h = -1, overlay = -1;
    uint32_t size = 7, freeBytes = 7;
    int64_t played = -1;
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), ZR_PLAYER_E_LINK);
    EXPECT_EQ(ZR_Player_SetVolume(ch, 50), ZR_PLAYER_E_LINK);
    EXPECT_EQ(ZR_Player_GetColor(ch, &b, &c, &s, &h), ZR_PLAYER_E_LINK);
    EXPECT_EQ(ZR_Player_GetBufferSize(ch, &size, &freeBytes), ZR_PLAYER_E_LINK);
    EXPECT_EQ(ZR_Player_DrawText(ch, 0, &overlay, "x", 1, 1, 16, 0xFFFFFF), ZR_PLAYER_E_LINK);
    EXPECT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_PLAYTIME, 0, &played), ZR_PLAYER_E_LINK);
    // Out-parameters stay untouched.
    EXPECT_EQ(volume, -1);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(freeBytes, 7u);
    EXPECT_EQ(overlay, -1);
    EXPECT_EQ(played, -1);
    // The failure reported for an input comes back with the next input as the link error.
    const std::string r = record(100);
    int rc = 0;
    EXPECT_TRUE(waitFor([&] {
        rc = ZR_Player_InputData(ch, r.data(), int(r.size()));
        EXPECT_LE(rc, 0);
        return rc != 0;
    }));
    EXPECT_EQ(rc, ZR_PLAYER_E_LINK);
    EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_StopPlay(ch), ZR_PLAYER_E_LINK); }), 2000);
}

TEST_F(HostileWorkerTest, ABufferSizeTheWorkerRefusesIsReportedByTheNextInputOnce) {
    // The open does not wait for the worker's answer to the buffer size it gives; the refusal
    // comes back with the channel's next input instead, once.
    ASSERT_NO_FATAL_FAILURE(startHostile("refuse-buffer-size"));
    constexpr int kNoChannel = -4;  // the worker's "no such channel"
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    ASSERT_TRUE(waitFor([&] { return ready(); }));
    EXPECT_EQ(openWithBufferSize(ch), 0);
    const std::string r = record(100);
    int rc = 0;
    EXPECT_TRUE(waitFor([&] {
        rc = ZR_Player_InputData(ch, r.data(), int(r.size()));
        return rc != 0;
    }));
    EXPECT_EQ(rc, kNoChannel);
    EXPECT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), 0);
    // An answered command after it is carried out as usual.
    int volume = -1;
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

TEST_F(HostileWorkerTest, NoticeNamingTheLibrarysOwnBlockIsRefused) {
    // own-block names the record in flight as it is; claim-block first writes a block header
    // before it that calls it the worker's, and frees the inside of it.
    for (const char* mode : {"own-block", "claim-block"}) {
        SCOPED_TRACE(mode);
        g_playedOut = 0;
        g_decryptCalls = 0;
        ASSERT_NO_FATAL_FAILURE(startHostile(mode));
        const int ch = ZR_Player_GetChannelId();
        ASSERT_GE(ch, 0);
        ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onMessage), 0);
        ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, &onDecrypt, nullptr), 0);
        ASSERT_EQ(ZR_Player_StartPlay(ch, 0, 0), 0);
        const int records = 10;
        const std::string r = record(2000);
        for (int i = 0; i < records; ++i) EXPECT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), 0);
        // The worker follows each notice with a played-out notice; they reach the callbacks in
        // order, so once all markers are in, every notice has been dealt with.
        ASSERT_TRUE(waitFor([] { return g_playedOut.load() >= records; }));
        EXPECT_EQ(g_decryptCalls.load(), 0);
        // The records in flight were not freed by the library (the worker still holds them).
        EXPECT_GE(ZR_PlayerTest_DataBytesInUse(), int64_t(records) * 2000);
        EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_StopPlay(ch), 0); }), 2000);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
        EXPECT_EQ(ZR_Player_unInit(), 0);
    }
}

TEST_F(HostileWorkerTest, AWorkerRewritingTheSegmentOrItsSizeFieldsNeverCrashesOrHoldsTheLibrary) {
    // While threads of the application feed media and ask the worker, the worker rewrites every
    // word of the segment (rewrite-all) or flips every place of the data area where a block's
    // size could lie (flip-sizes). Every call returns within its time limit.
    for (const char* mode : {"rewrite-all", "flip-sizes"}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(startHostile(mode));
        int ch[2];
        for (int& c : ch) {
            c = ZR_Player_GetChannelId();
            ASSERT_GE(c, 0);
            ASSERT_EQ(ZR_Player_StartPlay(c, kNoSuchWindow, 0), 0);
        }
        ASSERT_TRUE(waitFor([&] { return ready(); }));
        const int started = ZR_PlayerTest_WorkersStarted();
        std::atomic<int64_t> slowest{0};
        std::atomic<int> calls{0};
        std::atomic<int> failed{0};  // calls that did not succeed
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        auto feed = [&](int c) {
            const std::string r = record(3000);
            while (std::chrono::steady_clock::now() < until) {
                int volume = 0;
                const int64_t took = msTaken([&] {
                    if (ZR_Player_InputData(c, r.data(), int(r.size())) != 0) ++failed;
                    if (++calls % 50 == 0 && ZR_Player_GetVolume(c, &volume) != 0) ++failed;
                });
                int64_t seen = slowest.load();
                while (took > seen && !slowest.compare_exchange_weak(seen, took)) {
                }
            }
        };
        std::vector<std::thread> threads;
        for (int c : ch) threads.emplace_back(feed, c);
        for (auto& t : threads) t.join();
        EXPECT_GT(calls.load(), 0);
        EXPECT_LT(slowest.load(), 5000);
        if (std::string(mode) == "flip-sizes") {
            // Size words in the data area are nothing to the link: the worker is kept and every
            // call goes through.
            EXPECT_EQ(failed.load(), 0);
            EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started);
        }
        for (int c : ch) {
            EXPECT_LT(msTaken([&] { ZR_Player_StopPlay(c); }), 2000);
            EXPECT_EQ(ZR_Player_FreeChannelId(c), 0);
        }
        EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_unInit(), 0); }), 2000);
    }
}

TEST_F(HostileWorkerTest, AWorkerThatStopsAtAStopCostsOneDeadlineWhateverTheNumberOfChannels) {
    // The worker stops its own process (SIGSTOP) at the first stop it gets and never answers it.
    // The stop sent to it costs one deadline, and the worker is ended when it made no progress for
    // the liveness window; unInit sends every stop and waits for them together, one deadline.
    constexpr int kChannels = 8;
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "StopPlay, then unInit" : "unInit with every channel playing");
        const int segments = librarySegments();
        ASSERT_NO_FATAL_FAILURE(startHostile("stop-on-stop"));
        // A stopped worker makes no progress: it is ended once the (shortened) liveness window is
        // over, after the stop's own deadline.
        ZR_PlayerTest_SetLivenessWindow(3000);
        int channels[kChannels];
        for (int& ch : channels) {
            ch = ZR_Player_GetChannelId();
            ASSERT_GE(ch, 0);
            ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
        }
        ASSERT_TRUE(waitFor([&] { return ready(); }));
        const int hostile = ZR_PlayerTest_WorkerPid();
        ASSERT_GT(hostile, 0);
        if (stopFirst) {
            int rc = 0;
            // 2 s, with room for a loaded machine (it was 8 s).
            EXPECT_LT(msTaken([&] { rc = ZR_Player_StopPlay(channels[0]); }), 3000);
            EXPECT_EQ(rc, ZR_PLAYER_E_TIMEOUT);
            EXPECT_TRUE(waitFor([&] { return ::kill(hostile, 0) != 0; }));
        }
        // 3 s, with room for a loaded machine (it was 8 s per playing channel).
        EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_unInit(), 0); }), 4000);
        EXPECT_NE(::kill(hostile, 0), 0);
        EXPECT_EQ(librarySegments(), segments);
    }
}

TEST_F(HostileWorkerTest, AWorkerThatAttachesAndNeverWritesIsEndedAtTheEndOfItsAllowance) {
    // Its segment name goes as soon as it has attached; the first answered command waits past its
    // own deadline (1 s here) to the end of the start-up allowance (3 s), and the worker, which
    // has made no progress for longer than the (shortened) liveness window, is ended then, not
    // before; the next use gets a healthy worker.
    constexpr int kAllowanceMs = 3000;
    ZR_PlayerTest_SetStartAllowance(kAllowanceMs);
    ZR_PlayerTest_SetTimeouts(1000, 0, 0);
    ZR_PlayerTest_SetLivenessWindow(1000);
    const int segments = librarySegments();
    ASSERT_NO_FATAL_FAILURE(startHostile("never-write"));
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    const int64_t started = nowMs();
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);  // starts the worker
    ZR_PlayerTest_SetStartAllowance(0);  // for the healthy worker after it
    ASSERT_TRUE(waitFor([&] { return ready(); }));
    const int hostile = ZR_PlayerTest_WorkerPid();
    EXPECT_TRUE(waitFor([&] { return librarySegments() == segments; }, 5000)) << "the name outlives the attach";
    int volume = -1;
    int rc = 0;
    rc = ZR_Player_GetVolume(ch, &volume);
    const int64_t returned = nowMs() - started;
    // Ended by the allowance's end (the call's wake-up and the worker's end race: either result).
    EXPECT_TRUE(rc == ZR_PLAYER_E_TIMEOUT || rc == ZR_PLAYER_E_LINK) << rc;
    EXPECT_TRUE(waitFor([&] { return ::kill(hostile, 0) != 0; }));
    const int64_t ended = nowMs() - started;
    // Not before the allowance's end, and soon after it (with room for a loaded machine).
    EXPECT_GE(returned, kAllowanceMs);
    EXPECT_LT(ended, kAllowanceMs + 2500);
    ZR_PlayerTest_SetTimeouts(0, 0, 0);
    EXPECT_TRUE(waitFor([&] { return ZR_Player_GetVolume(ch, &volume) == 0; }));
    EXPECT_NE(ZR_PlayerTest_WorkerPid(), hostile);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

// The parent of the next test, run in a process of its own (this program again, with only this
// test): its worker attached and never wrote, and it ends as a crash would, without unInit.
TEST(HostileWorkerParent, DISABLED_EndsWithoutUnInit) {
    if (!std::getenv("NORIX_HOSTILE_PARENT")) GTEST_SKIP() << "run by NoSegmentNameOutlivesAParentThatEndsWithoutUnInit";
    const std::string ready = std::string(std::getenv("NORIX_HOSTILE_DIR")) + "/ready";
    if (ZR_Player_Init() != 0) ::_exit(10);
    const int ch = ZR_Player_GetChannelId();
    if (ch < 0 || ZR_Player_StartPlay(ch, kNoSuchWindow, 0) != 0) ::_exit(11);
    struct stat st;
    if (!waitFor([&] { return ::stat(ready.c_str(), &st) == 0; })) ::_exit(12);
    // The worker has attached: the library is given the time to notice, then the process ends.
    testwait::waitFor([] { return segmentsOf(::getpid()) == 0; }, 5000);
    ::_exit(0);
}

TEST_F(HostileWorkerTest, NoSegmentNameOutlivesAParentThatEndsWithoutUnInit) {
    useHostile("never-write");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("NORIX_HOSTILE_PARENT", "1", 1);
        const char* argv[] = {"/proc/self/exe", "--gtest_filter=HostileWorkerParent.DISABLED_EndsWithoutUnInit",
                              "--gtest_also_run_disabled_tests", nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(segmentsOf(child), 0);
}

TEST_F(HostileWorkerTest, ASlowButSteadyWorkerIsKeptEvenPastACallsDeadlineAndNoCallWaitsPastIt) {
    // Every answer comes `delay` after the worker comes to its command (one at a time). Just
    // inside the deadline every call succeeds, the buffer query too (it waits for its own answer
    // only: the worker runs it behind the records handed over before it). Past
    // the deadline the call returns E_TIMEOUT, but the worker, which answers every 4 s, makes
    // progress well inside the liveness window (the real one, 8 s): it is kept, and a call with
    // room for its answer succeeds.
    struct Case {
        int delayMs;
        int deadlineMs;
    } cases[] = {{1800, 3000}, {4000, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE("answers after " + std::to_string(k.delayMs) + " ms");
        const int deadlineMs = k.deadlineMs ? k.deadlineMs : 2000;
        const bool inside = k.delayMs < deadlineMs;
        ::setenv("NORIX_HOSTILE_DELAY_MS", std::to_string(k.delayMs).c_str(), 1);
        // Its first record is the answer to the start's barrier: room for that on a loaded
        // machine (the allowance is not what this shows).
        ZR_PlayerTest_SetStartAllowance(4 * k.delayMs);
        int ch = -1;
        ASSERT_NO_FATAL_FAILURE(startPlaying("slow", ch));
        ZR_PlayerTest_SetTimeouts(k.deadlineMs, k.deadlineMs, 0);
        const int hostile = ZR_PlayerTest_WorkerPid();
        const int started = ZR_PlayerTest_WorkersStarted();
        int volume = -1;
        int rc = 0;
        if (inside) {
            for (int i = 0; i < 2; ++i) {
                EXPECT_LT(msTaken([&] { rc = ZR_Player_GetVolume(ch, &volume); }), deadlineMs + 500);
                EXPECT_EQ(rc, 0);
            }
            uint32_t size = 7, freeBytes = 7;
            EXPECT_LT(msTaken([&] { rc = ZR_Player_GetBufferSize(ch, &size, &freeBytes); }), deadlineMs + 500);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(size, 0u);  // the worker's echo
        } else {
            EXPECT_LT(msTaken([&] { rc = ZR_Player_GetVolume(ch, &volume); }), deadlineMs + 500);
            EXPECT_EQ(rc, ZR_PLAYER_E_TIMEOUT);
            // Room for its answer: the worker comes to it once the late one is out (4 s), then
            // answers 4 s later. The late answer is not taken for this one's.
            ZR_PlayerTest_SetTimeouts(3 * k.delayMs, 0, 0);
            volume = -1;
            EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
            EXPECT_GE(volume, 0);
        }
        EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
        EXPECT_EQ(::kill(hostile, 0), 0);
        EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started);
        EXPECT_EQ(g_workerLost.load(), 0);
        ZR_PlayerTest_SetTimeouts(0, 0, 0);
        EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_unInit(), 0); }), 3000);
    }
}

TEST_F(HostileWorkerTest, AWorkerAnsweringEveryCommandOneSecondLateIsKeptAndEveryCallSucceeds) {
    // Each command is answered a second after it came (each on a thread of its own, as the real
    // worker's pool does). The stream's buffer size is on its way when the calls start: none of
    // them waits for it, each returns its own answer within its 2 s, and the worker is kept.
    ::setenv("NORIX_HOSTILE_DELAY_MS", "1000", 1);
    int ch = -1;
    ASSERT_NO_FATAL_FAILURE(startPlaying("late", ch));
    const int hostile = ZR_PlayerTest_WorkerPid();
    const int started = ZR_PlayerTest_WorkersStarted();
    EXPECT_EQ(openWithBufferSize(ch), 0);
    const std::string r = record(100);
    int volume = -1, b = -1, c = -1, sat = -1, hue = -1;
    struct Call {
        const char* what;
        std::function<int()> run;
    } calls[] = {
        {"GetVolume", [&] { return ZR_Player_GetVolume(ch, &volume); }},
        {"SetVolume", [&] { return ZR_Player_SetVolume(ch, 40); }},
        {"InputData", [&] { return ZR_Player_InputData(ch, r.data(), int(r.size())); }},
        {"SetColor", [&] { return ZR_Player_SetColor(ch, 1, 2, 3, 4); }},
        {"GetColor", [&] { return ZR_Player_GetColor(ch, &b, &c, &sat, &hue); }},
        {"EnableSound", [&] { return ZR_Player_EnableSound(ch, 1); }},
        {"StopPlay", [&] { return ZR_Player_StopPlay(ch); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        int rc = -1;
        EXPECT_LT(msTaken([&] { rc = call.run(); }), 2000);
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started);
    EXPECT_EQ(g_workerLost.load(), 0);
}

TEST_F(HostileWorkerTest, AStopAnsweredAfterFourSecondsCostsNeitherTheWorkerNorAnotherChannel) {
    // The worker answers every command at once but stops, which it answers 4 s later (as a stop
    // does that waits for the graph's other holders). The stop returns at its 2 s deadline with
    // the channel stopped; the worker is kept, the other channel plays on and never hears that
    // a worker was lost, and the stopped channel starts again.
    ::setenv("NORIX_HOSTILE_DELAY_MS", "4000", 1);
    ASSERT_NO_FATAL_FAILURE(startHostile("slow-stop"));
    int ch[2];
    for (int& c : ch) {
        c = ZR_Player_GetChannelId();
        ASSERT_GE(c, 0);
        ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(c, &onMessage), 0);
        ASSERT_EQ(ZR_Player_StartPlay(c, kNoSuchWindow, 0), 0);
    }
    int volume = -1;
    for (int c : ch) ASSERT_EQ(ZR_Player_GetVolume(c, &volume), 0);
    const int hostile = ZR_PlayerTest_WorkerPid();
    const int started = ZR_PlayerTest_WorkersStarted();
    int rc = 0;
    const int64_t stopped = nowMs();
    EXPECT_LT(msTaken([&] { rc = ZR_Player_StopPlay(ch[0]); }), 2500);
    EXPECT_EQ(rc, ZR_PLAYER_E_TIMEOUT);
    // The other channel, until well past the stop's late answer.
    const std::string r = record(100);
    int failed = 0;  // calls on the other channel that did not succeed
    while (nowMs() - stopped < 6000) {
        if (ZR_Player_GetVolume(ch[1], &volume) != 0) ++failed;
        if (ZR_Player_InputData(ch[1], r.data(), int(r.size())) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(g_lostOn[ch[1]].load(), 0);
    EXPECT_EQ(g_workerLost.load(), 0);
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started);
    // The stopped channel plays again; the late answer was taken for nothing of it.
    ASSERT_EQ(ZR_Player_StartPlay(ch[0], kNoSuchWindow, 0), 0);
    EXPECT_EQ(ZR_Player_GetVolume(ch[0], &volume), 0);
}

TEST_F(HostileWorkerTest, UnInitSendsEveryStopFirstAndReturnsWithinOneDeadlineWhateverTheNumberOfChannels) {
    // 64 channels whose stops the worker answers in 1.4 s each (in parallel, as the real worker's
    // pool does): one after another they took 90 s; sent together, one deadline.
    ::setenv("NORIX_HOSTILE_DELAY_MS", "1400", 1);
    ASSERT_NO_FATAL_FAILURE(startHostile("slow-stop"));
    for (int i = 0; i < 64; ++i) {
        const int c = ZR_Player_GetChannelId();
        ASSERT_GE(c, 0);
        ASSERT_EQ(ZR_Player_StartPlay(c, kNoSuchWindow, 0), 0);
    }
    int volume = -1;
    for (int c = 0; c < 64; ++c) ASSERT_EQ(ZR_Player_GetVolume(c, &volume), 0);
    const int hostile = ZR_PlayerTest_WorkerPid();
    ASSERT_EQ(entriesIn(dir_, "stop-"), 0);
    // 3 s, with room for a loaded machine.
    EXPECT_LT(msTaken([&] { EXPECT_EQ(ZR_Player_unInit(), 0); }), 4000);
    EXPECT_NE(::kill(hostile, 0), 0);
    // The worker was stopped channel by channel before it was ended, not just ended.
    EXPECT_EQ(entriesIn(dir_, "stop-"), 64) << "not every channel's stop reached the worker";
}

TEST_F(HostileWorkerTest, AWorkerThatStopsReadingOrKeepsEveryBlockIsReplacedWithinTheWindowWhileOnlyMediaIsFed) {
    // stop-reading takes 20 records and then reads nothing more: the ring fills, and its read
    // index stands still. keep-blocks reads everything but gives no block back: the library's part
    // of the data area runs out. trickle-read reads one record a second once the ring is full,
    // and trickle-blocks gives one block back a second while the area is exhausted: a little
    // movement, well inside the window, but the oldest record waits on and the area stays
    // exhausted. No command waits on any of them: media alone shows that the worker makes no
    // progress, and it is replaced once the (shortened) window is over.
    constexpr int kWindowMs = 1500;
    struct Case {
        const char* mode;
        uint32_t recordBytes;
        int stuckCode;  // what InputData returns while the worker holds up
        int delayMs;    // trickle-: one record read, or one block back, each
    } cases[] = {{"stop-reading", 1000, ZR_PLAYER_E_LINK, 0},
                 {"keep-blocks", 65536, ZR_PLAYER_E_DATA_FULL, 0},
                 {"trickle-read", 1000, ZR_PLAYER_E_LINK, 500},
                 {"trickle-blocks", 65536, ZR_PLAYER_E_DATA_FULL, 500}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        const int64_t rowBegan = forgetLosses();
        ::setenv("NORIX_HOSTILE_DELAY_MS", std::to_string(k.delayMs).c_str(), 1);
        int ch = -1;
        ASSERT_NO_FATAL_FAILURE(startPlaying(k.mode, ch));
        ZR_PlayerTest_SetLivenessWindow(kWindowMs);
        ZR_PlayerTest_SetTimeouts(0, 0, 100);  // a full ring is not waited on for long
        const int hostile = ZR_PlayerTest_WorkerPid();
        ASSERT_GT(hostile, 0);
        const std::string r = record(k.recordBytes);
        int64_t stuckSince = 0;
        bool replaced = false;
        const int64_t began = nowMs();
        while (!replaced && nowMs() - began < 20000) {
            const int rc = ZR_Player_InputData(ch, r.data(), int(r.size()));
            if (rc == k.stuckCode && stuckSince == 0) stuckSince = nowMs();
            replaced = rc == 0 && ZR_PlayerTest_WorkerPid() != hostile;
            if (stuckSince != 0 && !replaced) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(replaced);
        EXPECT_NE(stuckSince, 0) << "the worker never held up the input";
        if (!replaced || stuckSince == 0) {
            EXPECT_EQ(ZR_Player_unInit(), 0);
            continue;
        }
        // Ended once the window was over (with room for a loaded machine), as the loss it told
        // shows; the start of the next one is not counted.
        ASSERT_TRUE(waitFor([&] { return g_lostOn[ch].load() > 0; }));
        const int64_t lostMs = lostAtSince(ch, rowBegan);
        std::printf("[ figures  ] %s: worker replaced %lld ms after the input first held up (window %d ms)\n", k.mode,
                    static_cast<long long>(lostMs - stuckSince), kWindowMs);
        EXPECT_LT(lostMs - stuckSince, kWindowMs + 3000);
        EXPECT_TRUE(waitFor([&] { return ::kill(hostile, 0) != 0; }));
        EXPECT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), 0);
        EXPECT_EQ(ZR_Player_unInit(), 0);
    }
}

TEST_F(HostileWorkerTest, ANoticeFloodNeverCrowdsOutTheLibrarysOwnNotices) {
    // The worker sends played-out notices for its four channels as fast as the ring takes them,
    // and the application takes 2 ms over each: the notices queue up and the worker's overflow
    // is dropped. A fifth channel opens a stream with a buffer size, which reaches the flooding
    // worker. Then the application holds the notice it is given: the queue fills with the live
    // worker's notices and the library drops the rest. A notice of the library's own queued now
    // (as a restart's is) still finds room and reaches the application once it goes on. Then the
    // worker is killed: every channel hears WORKER_LOST within 3 s.
    ::setenv("NORIX_HOSTILE_DELAY_MS", "300", 1);
    ASSERT_NO_FATAL_FAILURE(startHostile("notice-flood"));
    g_playedOutDelayMs = 2;
    int ch[4];
    for (int& c : ch) {
        c = ZR_Player_GetChannelId();
        ASSERT_GE(c, 0);
        ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(c, &onMessage), 0);
        ASSERT_EQ(ZR_Player_StartPlay(c, kNoSuchWindow, 0), 0);
    }
    // 20 notices taken at 2 ms each, the first barriers answered: by then the flood has filled the
    // queue many times over.
    ASSERT_TRUE(waitFor([&] { return ready() && g_playedOut.load() >= 20; }));
    const int hostile = ZR_PlayerTest_WorkerPid();
    ASSERT_GT(hostile, 0);
    const int sized = ZR_Player_GetChannelId();
    ASSERT_GE(sized, 0);
    ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(sized, &onMessage), 0);
    ASSERT_EQ(ZR_Player_StartPlay(sized, kNoSuchWindow, 0), 0);
    ASSERT_EQ(openWithBufferSize(sized), 0);
    // Behind at most the worker's queue of notices, at 2 ms each.
    EXPECT_TRUE(waitFor([&] { return entriesIn(dir_, "buffer-size-" + std::to_string(sized)) == 1; }, 15000))
        << "the buffer size never reached the flooding worker";

    // The application holds the next notice; once the library has dropped more of the live
    // worker's notices, its queue is full and stays full.
    g_playedOutHeld = true;
    const int64_t droppedBefore = ZR_PlayerTest_NoticesDropped();
    ASSERT_TRUE(waitFor([&] { return ZR_PlayerTest_NoticesDropped() > droppedBefore + 100; }, 15000))
        << "the worker's flood never filled the queue";
    ASSERT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
    ZR_PlayerTest_QueueLibraryNotice(ch[0], ZR_PLAYER_MESSAGE_WORKER_RESTARTED);
    g_playedOutDelayMs = 0;
    g_playedOutHeld = false;
    EXPECT_TRUE(waitFor([&] { return g_restartedOn[ch[0]].load() == 1; }, 15000))
        << "the library's own notice, queued while the worker flooded, never came";
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
    g_playedOutDelayMs = 2;
    const int64_t killed = nowMs();
    ASSERT_EQ(::kill(hostile, SIGKILL), 0);
    EXPECT_TRUE(testwait::waitFor(
        [&] {
            for (int c : ch)
                if (g_lostOn[c].load() == 0) return false;
            return true;
        },
        10000));
    for (int c : ch) {
        SCOPED_TRACE("channel " + std::to_string(c));
        EXPECT_EQ(g_lostOn[c].load(), 1);
        if (g_lostOn[c].load() > 0) {
            EXPECT_LT(lostAtSince(c, killed) - killed, 3000);
        }
    }
    g_playedOutDelayMs = 0;
}

namespace {

// CPU time (ms) the threads of this process named `name` have used so far.
int64_t threadCpuMs(const std::string& name) {
    int64_t ticks = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i < 14 && rest >> field; ++i) {
        }
        int64_t utime = 0, stime = 0;
        rest >> utime >> stime;
        ticks += utime + stime;
    }
    ::closedir(d);
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

}  // namespace

TEST_F(HostileWorkerTest, AWorkerWakingTheLibraryInATightLoopCostsItLittle) {
    // The worker bumps the word the library's receive thread sleeps on, with nothing to take, as
    // fast as it can. The receive thread backs off: it stays well under a tenth of a core, and
    // the link still answers.
    int ch = -1;
    ASSERT_NO_FATAL_FAILURE(startPlaying("wake-storm", ch));
    const int64_t cpu0 = threadCpuMs("ShareMEMRecv");
    ASSERT_GE(cpu0, 0);
    const int64_t t0 = nowMs();
    // Measured over two seconds of the storm.
    while (nowMs() - t0 < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t cpu = threadCpuMs("ShareMEMRecv") - cpu0;
    const int64_t elapsed = nowMs() - t0;
    EXPECT_LT(cpu * 1000 / elapsed, 100) << cpu << " ms of CPU in " << elapsed << " ms";
    int volume = -1;
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
}

namespace {

// A message handler that holds the notice thread in a played-out notice while g_gateShut is set
// (10 s at most).
std::atomic<bool> g_gateShut{false};
std::atomic<bool> g_gateInside{false};
void onGatedMessage(int, int code) {
    if (code != ZR_PLAYER_MESSAGE_PLAYED_OUT) return;
    g_gateInside = true;
    for (int i = 0; i < 10000 && g_gateShut.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST_F(HostileWorkerTest, NoticesOfAnEarlierStreamOrOfAChannelNotPlayingAreDropped) {
    // The worker follows the answer to a stop with input failures (-8) of the stopped stream and
    // for every other channel, and the next play command of the channel with a failure and a
    // played-out notice of the stream before. None of them reaches the next stream, nor a channel
    // that never played; the worker's notices of the stream that plays still do. Two filters
    // drop them, each with a case of its own:
    // - as they are received: a volume being set is answered after a failure of the current
    //   stream followed by failures of no stream and of the stream before; the next input reports
    //   the current stream's (a stale one taken in would have replaced it);
    // - as they are delivered: a played-out notice taken in while its stream played, and still
    //   queued (the notice thread held in another channel's callback) when the channel stopped
    //   and started again, never reaches the new stream.
    ASSERT_NO_FATAL_FAILURE(startHostile("late-notices"));
    const int ch = ZR_Player_GetChannelId();
    const int never = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_GE(never, 0);
    ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onMessage), 0);
    const std::string r = record(100);
    int volume = -1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Counted from before the start: a played-out notice of the stream before, which the
        // worker sends at the play command, must not reach this one.
        g_playedOut = 0;
        ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
        // Answered after every notice the worker wrote before it: those have all been read.
        ASSERT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
        EXPECT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), 0);
        // The worker's notices of this stream come through.
        ASSERT_EQ(ZR_Player_SetVolume(ch, 50), 0);
        EXPECT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), ZR_PLAYER_E_NO_DECODER);
        EXPECT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), 0);
        ASSERT_TRUE(waitFor([] { return g_playedOut.load() >= 1; }));
        EXPECT_EQ(g_playedOut.load(), 1);  // the earlier stream's was dropped before it
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    }
    // A channel that never played got failures meant for nobody: its first stream has none.
    ASSERT_EQ(ZR_Player_StartPlay(never, kNoSuchWindow, 0), 0);
    ASSERT_EQ(ZR_Player_GetVolume(never, &volume), 0);
    EXPECT_EQ(ZR_Player_InputData(never, r.data(), int(r.size())), 0);
    EXPECT_EQ(ZR_Player_StopPlay(never), 0);

    // On delivery: the notice thread is held in a callback of `gated` while `ch` gets a played-out
    // notice of its stream, stops and starts again.
    const int gated = ZR_Player_GetChannelId();
    ASSERT_GE(gated, 0);
    ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(gated, &onGatedMessage), 0);
    struct OpenGate {
        ~OpenGate() { g_gateShut = false; }
    } openGate;
    g_gateInside = false;
    g_gateShut = true;
    ASSERT_EQ(ZR_Player_StartPlay(gated, kNoSuchWindow, 0), 0);
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    ASSERT_EQ(ZR_Player_SetVolume(gated, 50), 0);
    ASSERT_TRUE(waitFor([] { return g_gateInside.load(); }));
    g_playedOut = 0;
    // Answered after the notice: it is queued, behind the one being delivered.
    ASSERT_EQ(ZR_Player_SetVolume(ch, 50), 0);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    ASSERT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    g_gateShut = false;
    // A notice of the new stream, queued after the old one: once it is delivered, the old one has
    // been dealt with.
    ASSERT_EQ(ZR_Player_SetVolume(ch, 50), 0);
    ASSERT_TRUE(waitFor([] { return g_playedOut.load() >= 1; }));
    EXPECT_EQ(g_playedOut.load(), 1) << "a notice queued for the stream before reached the new one";
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    EXPECT_EQ(ZR_Player_StopPlay(gated), 0);
}

void onFrameNotLooked(int, const DecodedFrameInfo*, void*) {}

// Holds the receive thread with a worker's key request of the channel's stream, read and
// checked, until the test lets it go.
std::atomic<bool> g_requestHeld{false};
std::atomic<bool> g_releaseRequest{false};
void holdWorkerKeyRequest(int) {
    g_requestHeld = true;
    waitFor([] { return g_releaseRequest.load(); });
}

TEST_F(HostileWorkerTest, AWorkersKeyRequestOfTheStreamBeforeLeavesTheCurrentStreamsKeyStateAlone) {
    // The worker follows a volume being set with a key request of the channel's stream. The
    // library has read it while that stream played, but queues it only once the channel was
    // stopped and started again, and the new stream's own request (from its decryption in
    // process) is held for want of a decryption callback. The new stream's request stays held
    // and is told at the registration, once.
    ASSERT_NO_FATAL_FAILURE(startHostile("late-notices"));
    ZR_PlayerTest_SetTimeouts(500, 500, 0);
    struct Unhook {
        ~Unhook() {
            g_releaseRequest = true;
            ZR_PlayerTest_SetBeforeWorkerKeyRequestQueued(nullptr);
        }
    } unhook;
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onMessage), 0);
    int volume = -1;
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    ASSERT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    g_requestHeld = false;
    g_releaseRequest = false;
    ZR_PlayerTest_SetBeforeWorkerKeyRequestQueued(&holdWorkerKeyRequest);
    // Its answer waits behind the held request: the call ends at its deadline.
    std::thread setter([&] { ZR_Player_SetVolume(ch, 50); });
    ASSERT_TRUE(waitFor([] { return g_requestHeld.load(); }));
    setter.join();
    ZR_PlayerTest_SetBeforeWorkerKeyRequestQueued(nullptr);
    ZR_Player_StopPlay(ch);  // its answer waits too: the channel is stopped all the same
    // The next stream is decoded in process too: its decryption asks for the key there.
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    ASSERT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &onFrameNotLooked, nullptr), 0);
    const testbed::StreamKey key{"0123456789abcdef", "camera-key-00063"};
    uint32_t sequence = 0;
    const auto input = [&] {
        testbed::MediaRecord r;
        r.frameType = testbed::record::kPFrame;
        r.codecId = 1;
        r.sequence = ++sequence;
        r.payload.assign(200, '\x11');
        testbed::encryptRecord(r, key, sequence);
        const std::string bytes = testbed::encodeRecord(r);
        return ZR_Player_InputData(ch, bytes.data(), int(bytes.size()));
    };
    ASSERT_TRUE(waitFor([&] {
        input();
        return (ZR_PlayerTest_KeyState(ch) & 2) != 0;
    })) << "the request is not held";
    // The earlier stream's request goes on; a volume answered after it shows it was dealt with.
    g_releaseRequest = true;
    ZR_PlayerTest_SetTimeouts(0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return ZR_Player_GetVolume(ch, &volume) == 0; }));
    EXPECT_EQ(ZR_PlayerTest_KeyState(ch), 2 | 4) << "a request of the stream before touched the current one's";
    ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, &onDecrypt, nullptr), 0);
    EXPECT_TRUE(waitFor([] { return g_decryptCalls.load() > 0; })) << "the held request was never told";
    input();
    ASSERT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    EXPECT_EQ(g_decryptCalls.load(), 1);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

TEST_F(HostileWorkerTest, AWorkerThatMovesItsReadPositionBackAfterTakingACommandStillOwesItsAnswer) {
    // The worker takes a volume query, never answers it, and from then on says it has read
    // nothing of the library's ring. The query, once seen taken, stays taken: its answer is owed
    // from then on, and the worker is ended once it is a liveness window old.
    int ch = -1;
    ASSERT_NO_FATAL_FAILURE(startPlaying("rewind-withhold", ch));
    ZR_PlayerTest_SetTimeouts(500, 0, 0);
    ZR_PlayerTest_SetLivenessWindow(1000);
    const int hostile = ZR_PlayerTest_WorkerPid();
    int volume = -1;
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), ZR_PLAYER_E_TIMEOUT);
    struct stat st;
    EXPECT_EQ(::stat((dir_ + "/withheld").c_str(), &st), 0);
    EXPECT_TRUE(waitFor([&] { return g_lostOn[ch].load() > 0; })) << "a worker owing an answer was kept";
    EXPECT_NE(ZR_PlayerTest_WorkerPid(), hostile);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

TEST_F(HostileWorkerTest, AWorkerThatRewindsItsReadPositionBehindATakenCommandAndCreepsOnIsEndedAWindowAfterTakingIt) {
    // The worker answers 300 volume settings, takes the volume query behind them and never
    // answers it; 1 s later (well inside the liveness window of 3 s) it says it is back at the
    // ring's first record and reads one more every 50 ms, as a slow reader that has not reached the
    // query would (its reads keep the records' wait alive, and it would reach the query after some
    // 15 s). The query was seen taken before the rewind and stays taken: the worker is ended a
    // liveness window after it took it.
    const int64_t began = nowMs();  // losses were forgotten in SetUp
    int ch = -1;
    ASSERT_NO_FATAL_FAILURE(startPlaying("rewind-creep", ch));
    ZR_PlayerTest_SetTimeouts(500, 0, 0);
    ZR_PlayerTest_SetLivenessWindow(3000);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(ZR_Player_SetVolume(ch, i % 101), 0);
    const int hostile = ZR_PlayerTest_WorkerPid();
    int volume = -1;
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), ZR_PLAYER_E_TIMEOUT);
    struct stat st;
    ASSERT_EQ(::stat((dir_ + "/withheld").c_str(), &st), 0);
    const int64_t takenMs = nowMs();
    ASSERT_TRUE(waitFor([&] { return g_lostOn[ch].load() > 0; })) << "a worker owing an answer was kept";
    EXPECT_LT(lostAtSince(ch, began) - takenMs, 8000) << "the query was judged taken only once the read position passed it again";
    EXPECT_NE(ZR_PlayerTest_WorkerPid(), hostile);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

TEST_F(HostileWorkerTest, AWorkerThatSaysItReadPastWhatWasWrittenIsJudgedAsHavingReadNothing) {
    // After its answer to a volume query the worker says it has read far past every record the
    // library wrote, and goes quiet; the library writes nothing more, so no write finds the forged
    // position. The watch keeps the peer's word within the records written: the records look
    // unread, none is read in a window, and the worker is ended as stuck (a position taken as
    // told would show nothing waiting, and the worker would be kept for ever).
    const int64_t began = nowMs();  // losses were forgotten in SetUp
    int ch = -1;
    ASSERT_NO_FATAL_FAILURE(startPlaying("tail-past-quiet", ch));
    ZR_PlayerTest_SetLivenessWindow(1000);
    const int hostile = ZR_PlayerTest_WorkerPid();
    int volume = -1;
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    struct stat st;
    ASSERT_TRUE(waitFor([&] { return ::stat((dir_ + "/withheld").c_str(), &st) == 0; }));
    const int64_t forgedMs = nowMs();
    EXPECT_TRUE(waitFor([&] { return g_lostOn[ch].load() > 0; })) << "a worker whose read position lies past the records was kept";
    EXPECT_LT(lostAtSince(ch, began) - forgedMs, 10000);
    EXPECT_TRUE(waitFor([&] { return ::kill(hostile, 0) != 0; }));
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

// A stop made on another thread while a key call holds the channel's command lock: it clears the
// channel and then waits for the lock.
std::thread g_stopper;
std::atomic<bool> g_stopCleared{false};
void noteStopCleared(int) { g_stopCleared = true; }
void stopFromAnotherThread(int channel) {
    g_stopper = std::thread([channel] { ZR_Player_StopPlay(channel); });
    while (!g_stopCleared.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(HostileWorkerTest, AKeyWhoseChannelIsStoppedWhileTheCallHoldsItIsNotSentToTheWorker) {
    // The key call has found the channel playing and kept the key when a stop on another thread
    // clears the channel (the stop's command then waits for the call). The call looks again
    // before it writes: the worker, which leaves a file for each key it gets, gets none.
    ASSERT_NO_FATAL_FAILURE(startHostile("ask-late"));
    struct Unhook {
        ~Unhook() {
            ZR_PlayerTest_SetAfterKeyKept(nullptr);
            ZR_PlayerTest_SetBeforeStopTakesCommandLock(nullptr);
            if (g_stopper.joinable()) g_stopper.join();
        }
    } unhook;
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    int volume = -1;
    ASSERT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    const int hostile = ZR_PlayerTest_WorkerPid();
    g_stopCleared = false;
    ZR_PlayerTest_SetBeforeStopTakesCommandLock(&noteStopCleared);
    ZR_PlayerTest_SetAfterKeyKept(&stopFromAnotherThread);
    const std::string key = "0123456789abcdef";
    EXPECT_EQ(ZR_Player_SetDecryptKey(ch, key.data(), int(key.size())), ZR_PLAYER_E_NOT_PLAYING);
    ZR_PlayerTest_SetAfterKeyKept(nullptr);
    ASSERT_TRUE(g_stopper.joinable());
    g_stopper.join();  // its stop was answered: the worker has dealt with every record before it
    EXPECT_TRUE(g_stopCleared.load());
    struct stat st;
    EXPECT_NE(::stat((dir_ + "/key-" + std::to_string(ch) + "-1").c_str(), &st), 0) << "the key went to the worker of a stopped channel";
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
    EXPECT_EQ(ZR_PlayerTest_KeyState(ch), 0) << "the key of a stopped channel is kept";
}

TEST_F(HostileWorkerTest, AWorkerThatAsksForTheKeyAfterItWasGivenIsSentTheKeyNotASecondQuestion) {
    // The worker asks for the key right after it got it (its request was on its way as the key
    // came): the library sends it the key it kept again, and the application is not asked.
    ASSERT_NO_FATAL_FAILURE(startHostile("ask-late"));
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, &onDecrypt, nullptr), 0);
    int volume = -1;
    ASSERT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    const std::string key = "0123456789abcdef";
    ASSERT_EQ(ZR_Player_SetDecryptKey(ch, key.data(), int(key.size())), 0);
    struct stat st;
    const std::string second = dir_ + "/key-" + std::to_string(ch) + "-2";
    EXPECT_TRUE(waitFor([&] { return ::stat(second.c_str(), &st) == 0; })) << "the worker was not sent the key again";
    // Answered after the request and the key sent for it.
    ASSERT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    EXPECT_EQ(g_decryptCalls.load(), 0) << "the application was asked for a key it gave";
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

// ---- Answers reach the calls that asked for them; waits judged by the progress they need ----

TEST_F(HostileWorkerTest, AWorkerOneSecondLateOnEveryAnswerServesTheFirstCallAfterAStart) {
    // Every command, the start's barrier and the buffer size among them, is answered a second
    // after it came. The first call after a start waits for its own answer only: neither for the
    // barrier nor for the buffer size on its way.
    ::setenv("NORIX_HOSTILE_DELAY_MS", "1000", 1);
    ASSERT_NO_FATAL_FAILURE(startHostile("late"));
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onMessage), 0);
    // The worker starts with the first start: room for its start-up, which is not what this shows.
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    ASSERT_TRUE(waitFor([&] { return ready(); }));
    ASSERT_EQ(ZR_Player_StopPlay(ch), 0);
    const int hostile = ZR_PlayerTest_WorkerPid();
    int volume = -1;
    uint32_t size = 7, freeBytes = 7;
    struct Call {
        const char* what;
        std::function<int()> run;
    } calls[] = {
        {"GetVolume", [&] { return ZR_Player_GetVolume(ch, &volume); }},
        {"GetBufferSize", [&] { return ZR_Player_GetBufferSize(ch, &size, &freeBytes); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
        EXPECT_EQ(openWithBufferSize(ch), 0);
        int rc = -1;
        const int64_t ms = msTaken([&] { rc = call.run(); });
        EXPECT_EQ(rc, 0);
        EXPECT_LT(ms, 2000);
        std::printf("[ figures  ] late 1 s: %s right after a start returned %d at %lld ms\n", call.what, rc,
                    static_cast<long long>(ms));
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    }
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
    EXPECT_EQ(g_workerLost.load(), 0);
}

TEST_F(HostileWorkerTest, ACallMadeBeforeTheWorkersFirstRecordKeepsToItsDeadlineOnceTheWorkerIsHeard) {
    // The worker answers one command a second, in turn: the start's barrier at 1 s, the volume
    // query at 2 s. The query, made before the worker has written anything, may wait for the
    // start-up allowance (10 s here); once the barrier's answer shows the worker up, it keeps to
    // its own deadline (0.5 s, long past) and returns at once.
    ::setenv("NORIX_HOSTILE_DELAY_MS", "1000", 1);
    ASSERT_NO_FATAL_FAILURE(startHostile("slow"));
    ZR_PlayerTest_SetStartAllowance(10000);
    ZR_PlayerTest_SetTimeouts(500, 0, 0);
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
    int volume = -1;
    int rc = 0;
    const int64_t ms = msTaken([&] { rc = ZR_Player_GetVolume(ch, &volume); });
    EXPECT_EQ(rc, ZR_PLAYER_E_TIMEOUT);
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 1800);
}

TEST_F(HostileWorkerTest, ALateAnswerNeverReachesAnotherCallNorAnotherStream) {
    // late-one answers the first volume query 3 s late, with volume 77, across a stop and a new
    // start; swap answers a seek that missed its deadline once the play-time query after it is
    // sent, while that query waits, and then answers the query. Each call gets its own answer
    // (the volume set on the new stream, the play time), and the worker is kept.
    {
        SCOPED_TRACE("an answer 3 s late across a stop and a new start");
        ::setenv("NORIX_HOSTILE_DELAY_MS", "3000", 1);
        int ch = -1;
        ASSERT_NO_FATAL_FAILURE(startPlaying("late-one", ch));
        // Answered: the worker has been heard from, and the calls keep to their own deadlines.
        ASSERT_EQ(ZR_Player_SetVolume(ch, 50), 0);
        const int hostile = ZR_PlayerTest_WorkerPid();
        int volume = -1;
        EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), ZR_PLAYER_E_TIMEOUT);
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        ASSERT_EQ(ZR_Player_StartPlay(ch, kNoSuchWindow, 0), 0);
        ASSERT_EQ(ZR_Player_SetVolume(ch, 40), 0);
        int rc = -1;
        const int64_t ms = msTaken([&] { rc = ZR_Player_GetVolume(ch, &volume); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(volume, 40);
        std::printf("[ figures  ] late-one: the new stream's GetVolume returned %d with volume %d at %lld ms\n", rc,
                    volume, static_cast<long long>(ms));
        // Once the late answer has come (and gone nowhere).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
        EXPECT_EQ(volume, 40);
        EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
        EXPECT_EQ(g_workerLost.load(), 0);
        EXPECT_EQ(ZR_Player_unInit(), 0);
    }
    {
        SCOPED_TRACE("two answers in the other order");
        int ch = -1;
        ASSERT_NO_FATAL_FAILURE(startPlaying("swap", ch));
        ASSERT_EQ(ZR_Player_SetVolume(ch, 50), 0);
        const int hostile = ZR_PlayerTest_WorkerPid();
        ZR_PlayerTest_SetTimeouts(300, 0, 0);
        int64_t out = -1;
        EXPECT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_SEEK, 99000, &out), ZR_PLAYER_E_TIMEOUT);
        ZR_PlayerTest_SetTimeouts(0, 0, 0);
        int rc = -1;
        const int64_t ms = msTaken([&] { rc = ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_PLAYTIME, 0, &out); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, 4321);  // not the seek's 99000
        std::printf("[ figures  ] swap: the play-time query returned %d with %lld ms at %lld ms\n", rc,
                    static_cast<long long>(out), static_cast<long long>(ms));
        EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
        EXPECT_EQ(g_workerLost.load(), 0);
    }
}

TEST_F(HostileWorkerTest, AWorkerThatOwesAnAnswerIsReplacedOnceItIsAWindowOldAndNotSooner) {
    // withhold-one never answers its first volume query but answers every other command at once:
    // later volume queries succeed (across a stop and a new start), and only the missing answer
    // ends the worker, a window after it was asked for. With its other answers each 300 ms late
    // and the next query sent as soon as one returns, a later answer is always owed besides the
    // withheld one: the oldest is judged, and the worker still goes a window after it. mute, from
    // its first volume query on, reads every record and gives every block back but answers
    // nothing: while only media is fed (each record taken), the one answer it owes ends it a
    // window after it was asked for.
    constexpr int kWindowMs = 3000;
    struct Case {
        const char* mode;
        bool mediaOnly;
        int lateMs;  // the other answers' delay (0: at once)
    } cases[] = {{"withhold-one", false, 0}, {"withhold-one", false, 300}, {"mute", true, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mode) + ", other answers " + std::to_string(k.lateMs) + " ms late");
        const int64_t rowBegan = forgetLosses();
        if (k.lateMs) ::setenv("NORIX_HOSTILE_DELAY_MS", std::to_string(k.lateMs).c_str(), 1);
        else ::unsetenv("NORIX_HOSTILE_DELAY_MS");
        int ch = -1;
        ASSERT_NO_FATAL_FAILURE(startPlaying(k.mode, ch));
        ZR_PlayerTest_SetLivenessWindow(kWindowMs);
        // Answered: the worker has been heard from, and the calls keep to their own deadlines.
        ASSERT_EQ(ZR_Player_SetVolume(ch, 50), 0);
        ZR_PlayerTest_SetTimeouts(500, 0, 0);
        const int hostile = ZR_PlayerTest_WorkerPid();
        int volume = -1;
        const int64_t asked = nowMs();
        EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), ZR_PLAYER_E_TIMEOUT);
        ZR_PlayerTest_SetTimeouts(0, 0, 0);
        const std::string r = record(1000);
        int failed = 0;  // calls that did not succeed while the first worker ran
        int calls = 0;
        bool restarted = false;
        while (g_lostOn[ch].load() == 0 && nowMs() - asked < 20000) {
            int rc;
            if (k.mediaOnly) {
                rc = ZR_Player_InputData(ch, r.data(), int(r.size()));
            } else {
                rc = ZR_Player_GetVolume(ch, &volume);
                if (!restarted && !k.lateMs && nowMs() - asked > kWindowMs / 2) {
                    // A new stream of the channel: its volume queries succeed too.
                    restarted = true;
                    if (ZR_Player_StopPlay(ch) != 0) ++failed;
                    if (ZR_Player_StartPlay(ch, kNoSuchWindow, 0) != 0) ++failed;
                }
                // A late worker's next query goes at once: one is always waiting.
                if (!k.lateMs) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // A call that failed with the worker ended (its loss is told a moment later) is no
            // failure of the first worker's.
            if (rc != 0 && ZR_PlayerTest_WorkerPid() == hostile) ++failed;
            ++calls;
        }
        EXPECT_GT(g_lostOn[ch].load(), 0) << "the worker was never replaced";
        EXPECT_EQ(failed, 0);
        if (g_lostOn[ch].load() == 0) {
            EXPECT_EQ(ZR_Player_unInit(), 0);
            continue;
        }
        const int64_t replacedAfter = lostAtSince(ch, rowBegan) - asked;
        std::printf("[ figures  ] %s: %d calls succeeded; worker replaced %lld ms after the owed command "
                    "(window %d ms)\n",
                    k.mode, calls - failed, static_cast<long long>(replacedAfter), kWindowMs);
        EXPECT_GT(calls, 5);
        EXPECT_GE(replacedAfter, kWindowMs - 50);
        EXPECT_LT(replacedAfter, kWindowMs + 3000);
        EXPECT_TRUE(waitFor([&] { return ::kill(hostile, 0) != 0; }));
        ZR_PlayerTest_SetLivenessWindow(0);
        EXPECT_EQ(ZR_Player_unInit(), 0);
    }
}

// Between a stop's send and its wait (ZR_PlayerTest_SetBetweenStopSendAndWait): tells the test
// that the stop is out, and holds the stop there until the test's calls are done (30 s at most).
struct StopGap {
    std::mutex lock;
    std::condition_variable changed;
    bool sent = false;
    bool release = false;
};
StopGap g_stopGap;

void holdStopBeforeItsWait(int) {
    std::unique_lock<std::mutex> lk(g_stopGap.lock);
    g_stopGap.sent = true;
    g_stopGap.changed.notify_all();
    g_stopGap.changed.wait_for(lk, std::chrono::seconds(30), [] { return g_stopGap.release; });
}

TEST_F(HostileWorkerTest, AStopRacingAStartAndAQueryOnItsChannelGetsItsOwnAnswer) {
    // A stop lets the channel's command lock go between sending the stop and waiting for its
    // answer; a start and a volume query on the same channel, from another thread, come in
    // between. Each waits for its own number: the stop's answer reaches the stop (never a
    // time-out), the query's reaches the query, and the worker is kept. With the real worker the
    // calls race the stop as they come, a few hundred rounds. With the stop held between its send
    // and its wait until the start and the query are done, they come in between in every round;
    // slow-stop answers the stop 20 ms late (no graph of the real worker is started while its
    // stop runs). Held, a channel whose calls shared one answer slot would lose the stop's answer
    // to the query in every round, not in a few of the free ones. (A start that overtakes the
    // stop before it is sent is AStopOvertakenByAStartBeforeItTakesTheCommandLockIsNotSent.)
    struct Case {
        const char* mode;  // nullptr: the real worker
        int stopDelayMs;
        bool holdStop;
        int rounds;
    } cases[] = {{nullptr, 0, false, 300}, {"slow-stop", 20, true, 40}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode ? k.mode : "the real worker");
        if (k.mode) {
            ::setenv("NORIX_HOSTILE_DELAY_MS", std::to_string(k.stopDelayMs).c_str(), 1);
            ASSERT_NO_FATAL_FAILURE(startHostile(k.mode));
        } else {
            ASSERT_EQ(ZR_Player_Init(), 0);
        }
        struct Unhook {
            ~Unhook() { ZR_PlayerTest_SetBetweenStopSendAndWait(nullptr); }
        } unhook;
        if (k.holdStop) ZR_PlayerTest_SetBetweenStopSendAndWait(&holdStopBeforeItsWait);
        const int ch = ZR_Player_GetChannelId();
        ASSERT_GE(ch, 0);
        ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onMessage), 0);
        // No window: the worker starts with the first command, and each start reaches it.
        ASSERT_EQ(ZR_Player_StartPlay(ch, 0, 0), 0);
        int volume = -1;
        ASSERT_EQ(ZR_Player_SetVolume(ch, 60), 0);  // the worker runs and has answered
        const int worker = ZR_PlayerTest_WorkerPid();
        const int64_t notOwed = ZR_PlayerTest_AnswersNotOwed();
        int stopFailed = 0, queryFailed = 0, slowest = 0;
        int answeredWhilePlaying = 0;  // rounds whose query ran on the started channel
        std::string failures;          // start/query results of the rounds that failed
        for (int round = 0; round < k.rounds; ++round) {
            if (ZR_Player_StartPlay(ch, 0, 0) != 0) ++queryFailed;
            {
                std::lock_guard<std::mutex> lk(g_stopGap.lock);
                g_stopGap.sent = g_stopGap.release = false;
            }
            std::atomic<int> gate{0};
            int stopRc = 0;
            int64_t stopMs = 0;
            std::thread stopper([&] {
                ++gate;
                while (gate.load() < 2) std::this_thread::yield();
                stopMs = msTaken([&] { stopRc = ZR_Player_StopPlay(ch); });
            });
            ++gate;
            while (gate.load() < 2) std::this_thread::yield();
            if (k.holdStop) {
                std::unique_lock<std::mutex> lk(g_stopGap.lock);
                EXPECT_TRUE(g_stopGap.changed.wait_for(lk, std::chrono::seconds(30), [] { return g_stopGap.sent; }));
            }
            const int startRc = ZR_Player_StartPlay(ch, 0, 0);
            volume = -1;
            const int queryRc = ZR_Player_GetVolume(ch, &volume);
            {
                std::lock_guard<std::mutex> lk(g_stopGap.lock);
                g_stopGap.release = true;
            }
            g_stopGap.changed.notify_all();
            stopper.join();
            slowest = std::max(slowest, int(stopMs));
            if (stopRc != 0) ++stopFailed;
            // Unheld, the start may come before the stop, which then stops it: the query finds
            // the channel stopped. Otherwise it plays, and the query has its own answer.
            if (startRc != 0 || (queryRc != 0 && queryRc != ZR_PLAYER_E_NOT_PLAYING)) {
                ++queryFailed;
                failures += " " + std::to_string(startRc) + "/" + std::to_string(queryRc);
            }
            if (queryRc == 0 && (volume < 0 || volume > 100)) ++queryFailed;
            if (queryRc == 0) ++answeredWhilePlaying;
        }
        std::printf("[ figures  ] %s: %d rounds, %d queries answered on the started channel, %d stops failed, "
                    "slowest stop %d ms\n",
                    k.mode ? k.mode : "real worker", k.rounds, answeredWhilePlaying, stopFailed, slowest);
        EXPECT_EQ(stopFailed, 0) << "a stop's answer was lost to a call that came in between";
        EXPECT_EQ(queryFailed, 0) << failures;
        if (k.holdStop) {
            EXPECT_EQ(answeredWhilePlaying, k.rounds);
        }
        EXPECT_LT(slowest, 1500);
        EXPECT_EQ(ZR_PlayerTest_AnswersNotOwed(), notOwed);
        EXPECT_EQ(ZR_PlayerTest_WorkerPid(), worker);
        EXPECT_EQ(g_lostOn[ch].load(), 0);
        EXPECT_EQ(ZR_Player_unInit(), 0);
        ::unsetenv("NORIX_HOSTILE_DELAY_MS");
    }
}

// Between a stop's clearing of its channel and its command lock
// (ZR_PlayerTest_SetBeforeStopTakesCommandLock): the channel is started again there, as another
// thread's StartPlay may be at that moment.
std::atomic<int> g_startsInStopGap{0};
std::atomic<int> g_startInStopGapRc{-1};

void startBeforeStopTakesItsLock(int channel) {
    ++g_startsInStopGap;
    g_startInStopGapRc = ZR_Player_StartPlay(channel, 0, 0);
}

TEST_F(HostileWorkerTest, AStopOvertakenByAStartBeforeItTakesTheCommandLockIsNotSent) {
    // The stop has cleared the channel; before it takes the command lock, StartPlay begins a new
    // stream and sends its play command. The stop looks again under the lock: it is overtaken,
    // returns 0 and sends nothing, so that the new stream plays on in the worker and a query
    // finds it. Sent, the stop would end the new stream's graph (the real worker then answers
    // the query "no such channel"; slow-stop leaves a mark for each stop it gets).
    struct Case {
        const char* mode;  // nullptr: the real worker
    } cases[] = {{nullptr}, {"slow-stop"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode ? k.mode : "the real worker");
        if (k.mode) {
            ::setenv("NORIX_HOSTILE_DELAY_MS", "0", 1);
            ASSERT_NO_FATAL_FAILURE(startHostile(k.mode));
        } else {
            ASSERT_EQ(ZR_Player_Init(), 0);
        }
        struct Unhook {
            ~Unhook() { ZR_PlayerTest_SetBeforeStopTakesCommandLock(nullptr); }
        } unhook;
        const int ch = ZR_Player_GetChannelId();
        ASSERT_GE(ch, 0);
        ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onMessage), 0);
        // No window: the worker starts with the first command, and each start reaches it.
        ASSERT_EQ(ZR_Player_StartPlay(ch, 0, 0), 0);
        ASSERT_EQ(ZR_Player_SetVolume(ch, 60), 0);  // the worker runs and has answered
        const int worker = ZR_PlayerTest_WorkerPid();
        const std::string stopMark = dir_ + "/stop-" + std::to_string(ch);

        g_startsInStopGap = 0;
        g_startInStopGapRc = -1;
        ZR_PlayerTest_SetBeforeStopTakesCommandLock(&startBeforeStopTakesItsLock);
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        ZR_PlayerTest_SetBeforeStopTakesCommandLock(nullptr);
        EXPECT_EQ(g_startsInStopGap.load(), 1);
        EXPECT_EQ(g_startInStopGapRc.load(), 0);
        int volume = -1;
        EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0) << "the stop ended the stream started before it was sent";
        EXPECT_GE(volume, 0);
        EXPECT_LE(volume, 100);
        struct stat st;
        if (k.mode) {
            EXPECT_NE(::stat(stopMark.c_str(), &st), 0) << "the worker got the overtaken stop";
        }

        // A stop that nothing overtakes reaches the worker.
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), ZR_PLAYER_E_NOT_PLAYING);
        if (k.mode) {
            EXPECT_EQ(::stat(stopMark.c_str(), &st), 0);
        }
        EXPECT_EQ(ZR_PlayerTest_WorkerPid(), worker);
        EXPECT_EQ(g_lostOn[ch].load(), 0);
        EXPECT_EQ(ZR_Player_unInit(), 0);
        ::unsetenv("NORIX_HOSTILE_DELAY_MS");
    }
}

TEST_F(HostileWorkerTest, AWorkerThatDrainsSteadilyIsKeptHoweverFullItsRingOrItsArea) {
    // trickle-read reads one record each 20 ms (a receive thread waiting on a busy decoder) while
    // the feeder keeps its ring full: each record waits 10 s (500 at 50 a second), longer than
    // the window, yet the worker reads all along. trickle-blocks gives one 64 KiB block back each
    // 5 ms while the area stays exhausted: the feeder takes each at once, and every allocation
    // that waited got its block. Both are kept. The window is shortened to 4 s and each is fed for
    // 30 s (seven windows and more); the rates are those of the real case.
    constexpr int kWindowMs = 4000;
    constexpr int kFeedMs = 30000;
    struct Case {
        const char* mode;
        uint32_t recordBytes;
        int stuckCode;  // what InputData returns while the worker holds up
        int delayMs;    // one record read, or one block back, each
        int writeMs;    // how long a write waits for room in the ring
        int minAccepted;  // records taken in the 30 s, at least (half the worker's rate)
    } cases[] = {{"trickle-read", 1000, ZR_PLAYER_E_LINK, 20, 5, kFeedMs / 20 / 2},
                 {"trickle-blocks", 65536, ZR_PLAYER_E_DATA_FULL, 5, 100, kFeedMs / 5 / 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        forgetLosses();
        ::setenv("NORIX_HOSTILE_DELAY_MS", std::to_string(k.delayMs).c_str(), 1);
        int ch = -1;
        ASSERT_NO_FATAL_FAILURE(startPlaying(k.mode, ch));
        ZR_PlayerTest_SetLivenessWindow(kWindowMs);
        // A full ring is waited on for less than the worker takes per record: the feeder learns
        // that it is full.
        ZR_PlayerTest_SetTimeouts(0, 0, k.writeMs);
        const int hostile = ZR_PlayerTest_WorkerPid();
        ASSERT_GT(hostile, 0);
        const std::string r = record(k.recordBytes);
        int accepted = 0, heldUp = 0, other = 0;
        const int64_t began = nowMs();
        while (nowMs() - began < kFeedMs && ZR_PlayerTest_WorkerPid() == hostile) {
            const int rc = ZR_Player_InputData(ch, r.data(), int(r.size()));
            if (rc == 0) {
                ++accepted;
            } else if (rc == k.stuckCode) {
                ++heldUp;
                // The next try a moment later.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                ++other;
            }
        }
        const int64_t fed = nowMs() - began;
        std::printf("[ figures  ] %s: fed %lld ms, %d records taken, %d held up, %d lost\n", k.mode,
                    static_cast<long long>(fed), accepted, heldUp, g_lostOn[ch].load());
        EXPECT_GE(fed, kFeedMs) << "the worker was replaced";
        EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
        EXPECT_EQ(::kill(hostile, 0), 0);
        EXPECT_EQ(g_lostOn[ch].load(), 0);
        EXPECT_GT(heldUp, 0) << "the ring or the area was never full";
        EXPECT_GE(accepted, k.minAccepted);
        EXPECT_EQ(other, 0);
        EXPECT_EQ(ZR_Player_unInit(), 0);
    }
}

TEST_F(HostileWorkerTest, AnAnswerIsOwedFromWhenTheWorkerTookItsCommandNotFromWhenItWasWritten) {
    // The worker reads one record each 20 ms while the feeder keeps its ring full, and a volume
    // query goes out each 250 ms with a deadline of 200 ms: each query that finds room waits
    // about 10 s behind the records (500 at 50 a second), longer than the window, before the
    // worker takes it. Each query returns by its own deadline, its late answer is dropped as
    // owed to a call that gave up, and trickle-read, which answers each command as it takes it,
    // is kept however many windows the feed lasts, and answers once the feed ends and its ring
    // is drained. trickle-withhold reads the same way but never answers the first query it
    // takes: it is replaced a window after it took it, not sooner, and not a window after the
    // query was written.
    constexpr int kWindowMs = 4000;
    constexpr int kQueryMs = 200;    // a query's deadline
    constexpr int kQueryEachMs = 250;
    constexpr int kWriteMs = 100;    // a write waits this long for room in the full ring
    struct Case {
        const char* mode;
        bool withholds;
        int feedMs;  // at most: a worker that withholds is fed until it is replaced
    } cases[] = {{"trickle-read", false, 5 * kWindowMs}, {"trickle-withhold", true, 40000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        const int64_t rowBegan = forgetLosses();
        ::setenv("NORIX_HOSTILE_DELAY_MS", "20", 1);
        int ch = -1;
        ASSERT_NO_FATAL_FAILURE(startPlaying(k.mode, ch));
        ZR_PlayerTest_SetLivenessWindow(kWindowMs);
        ZR_PlayerTest_SetTimeouts(kQueryMs, 0, kWriteMs);
        const int hostile = ZR_PlayerTest_WorkerPid();
        ASSERT_GT(hostile, 0);
        const int started = ZR_PlayerTest_WorkersStarted();
        const int64_t notOwed = ZR_PlayerTest_AnswersNotOwed();
        const std::string withheldFile = dir_ + "/withheld";

        // The queries, from when the ring is full on (the worker reads its first 20 records at
        // once, then one each 20 ms; the ring holds 500).
        constexpr int kFillRecords = 520;
        std::atomic<bool> ringFull{false}, done{false};
        std::atomic<int64_t> withheldAt{0};  // when the worker took the query it withholds
        int queries = 0, answered = 0, timedOut = 0, notSent = 0, wrong = 0;
        int64_t slowest = 0;
        std::thread querier([&] {
            while (!ringFull.load() && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!done.load() && ZR_PlayerTest_WorkerPid() == hostile) {
                const int64_t at = nowMs();
                int volume = -1;
                int rc = 0;
                slowest = std::max(slowest, msTaken([&] { rc = ZR_Player_GetVolume(ch, &volume); }));
                ++queries;
                if (rc == 0) {
                    ++answered;
                    if (volume < 0 || volume > 100) ++wrong;
                } else if (rc == ZR_PLAYER_E_TIMEOUT) {
                    ++timedOut;  // written, and still waiting behind records at its deadline
                } else if (rc == ZR_PLAYER_E_LINK && ZR_PlayerTest_WorkerPid() == hostile) {
                    ++notSent;  // the ring had no room within the write's wait
                } else if (ZR_PlayerTest_WorkerPid() == hostile) {
                    ++wrong;
                }
                const int64_t next = at + kQueryEachMs;
                while (nowMs() < next && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::thread lookout([&] {
            struct stat st;
            while (!done.load() && withheldAt.load() == 0) {
                if (::stat(withheldFile.c_str(), &st) == 0) withheldAt = nowMs();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const std::string r = record(1000);
        int accepted = 0, heldUp = 0;
        const int64_t began = nowMs();
        while (nowMs() - began < k.feedMs && ZR_PlayerTest_WorkerPid() == hostile && g_lostOn[ch].load() == 0) {
            const int rc = ZR_Player_InputData(ch, r.data(), int(r.size()));
            if (rc == 0) {
                if (++accepted >= kFillRecords) ringFull = true;
            } else {
                ++heldUp;  // the ring stayed full for the write's wait
            }
        }
        const int64_t fed = nowMs() - began;
        done = true;
        querier.join();
        lookout.join();
        // The loss is told on the notice thread a moment after the worker is ended.
        if (k.withholds) {
            EXPECT_TRUE(waitFor([&] { return g_lostOn[ch].load() > 0; }));
        }
        const int64_t lostAfterTake =
            withheldAt.load() && k.withholds ? lostAtSince(ch, rowBegan) - withheldAt.load() : -1;
        std::printf("[ figures  ] %s: fed %lld ms, %d records taken, %d held up; %d queries: %d answered, %d timed "
                    "out, %d found no room, slowest %lld ms; workers started %d; replaced %lld ms after it took "
                    "the withheld query (window %d ms)\n",
                    k.mode, static_cast<long long>(fed), accepted, heldUp, queries, answered, timedOut, notSent,
                    static_cast<long long>(slowest), ZR_PlayerTest_WorkersStarted() - started,
                    static_cast<long long>(lostAfterTake), kWindowMs);
        EXPECT_GT(timedOut, 0) << "no query waited behind the records";
        EXPECT_EQ(wrong, 0);
        // Each query keeps to its own deadline, however long the worker takes to come to it.
        EXPECT_LT(slowest, kQueryMs + kWriteMs + 1500);
        // The late answers were each owed to their query.
        EXPECT_EQ(ZR_PlayerTest_AnswersNotOwed(), notOwed);
        if (!k.withholds) {
            EXPECT_GE(fed, k.feedMs) << "the worker was replaced";
            EXPECT_EQ(g_lostOn[ch].load(), 0);
            EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
            EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started);
            // Once its ring is drained, the same worker answers at once.
            ZR_PlayerTest_SetTimeouts(0, 0, 0);
            int volume = -1;
            EXPECT_TRUE(waitFor([&] { return ZR_Player_GetVolume(ch, &volume) == 0; }));
            EXPECT_GE(volume, 0);
            EXPECT_LE(volume, 100);
            EXPECT_EQ(ZR_PlayerTest_WorkerPid(), hostile);
            EXPECT_EQ(g_lostOn[ch].load(), 0);
        } else {
            ASSERT_GT(withheldAt.load(), 0) << "replaced before it took the query it withholds";
            EXPECT_GE(lostAfterTake, kWindowMs - 100);
            EXPECT_LT(lostAfterTake, kWindowMs + 2000);
            EXPECT_TRUE(waitFor([&] { return ::kill(hostile, 0) != 0; }));
        }
        ZR_PlayerTest_SetLivenessWindow(0);
        ZR_PlayerTest_SetTimeouts(0, 0, 0);
        EXPECT_EQ(ZR_Player_unInit(), 0);
    }
}

TEST_F(HostileWorkerTest, AWorkerThatCannotBeStartedIsTriedAgainWithTheBackOff) {
    // The worker program runs at the library's start and is gone afterwards: every start fails
    // at the spawn. Starts are tried at once, then after 50 ms doubling, as for a worker that
    // dies young; calls in between fail at once with the link error.
    useHostile("die");
    const std::string copy = dir_ + "/worker-copy";
    {
        std::ifstream from(NORIX_HOSTILE_WORKER, std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
    }
    ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
    ::setenv("NORIX_PLAYWORKER", copy.c_str(), 1);
    ASSERT_EQ(ZR_Player_Init(), 0);
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    std::vector<int64_t> tries;  // when a start was tried (the call returned E_NO_WORKER)
    int64_t slowest = 0;
    int other = 0;  // results neither E_NO_WORKER nor E_LINK
    const int64_t began = nowMs();
    while (nowMs() - began < 3300) {
        int rc = 0;
        const int64_t at = nowMs();
        slowest = std::max(slowest, msTaken([&] { rc = ZR_Player_StartPlay(ch, kNoSuchWindow, 0); }));
        if (rc == ZR_PLAYER_E_NO_WORKER)
            tries.push_back(at - began);
        else if (rc != ZR_PLAYER_E_LINK)
            ++other;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string when;
    for (int64_t t : tries) when += std::to_string(t) + " ";
    std::printf("[ figures  ] cannot start: %zu tries in 3.3 s, at ms %s\n", tries.size(),
                tries.size() > 12 ? "(too many to list)" : when.c_str());
    if (tries.size() > 12) when = "(too many to list)";
    // At 0, 0, 0.05, 0.15, 0.35, 0.75, 1.55 and 3.15 s.
    EXPECT_GE(tries.size(), 6u) << when;
    EXPECT_LE(tries.size(), 9u) << when;
    // From the fourth on, each at least 100 ms after the one before (a little less for the
    // clock's grain).
    size_t early = 0;
    for (size_t i = 3; i < tries.size(); ++i) early += tries[i] - tries[i - 1] < 90 ? 1 : 0;
    EXPECT_EQ(early, 0u) << when;
    EXPECT_EQ(other, 0);
    EXPECT_LT(slowest, 1000);
}

}  // namespace hostiletest
