// Real H.264 through the player library and a real worker into X11 windows of an Xvfb, read back
// with XGetImage: live view, commands answered per channel, a worker killed and respawned, a
// paused channel and the worker's idle watchdog, a stalled worker (full data area, full ring,
// time-outs), in-process decoded frames, stopping with callbacks in flight, encrypted streams.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "PlayerSupport.h"

using namespace playertest;

namespace {

long fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// True once every thread of the process is stopped (SIGSTOP takes effect asynchronously).
bool allThreadsStopped(int pid) {
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
        ++seen;
    }
    return !ec && seen > 0;
}

bool stopProcess(int pid) { return ::kill(pid, SIGSTOP) == 0 && waitFor([&] { return allThreadsStopped(pid); }); }

// While it lives, this process leads a process group of its own, and the workers it starts
// meanwhile belong to it. A worker stopped with SIGSTOP is then in a group whose leader is its
// parent, which cannot become orphaned while the test runs. In the group of the runner (ctest in
// the background, say), the runner's parent shell ending while the worker is stopped orphans the
// group, and the kernel sends every member SIGHUP and SIGCONT: the "stalled" worker would go on.
class OwnProcessGroup {
public:
    OwnProcessGroup() : before_(::getpgrp()) { ::setpgid(0, 0); }
    ~OwnProcessGroup() {
        if (::getpgrp() != before_) ::setpgid(0, before_);
    }

private:
    const pid_t before_;
};

std::string workPath(const char* name) {
    return std::string(NORIX_TEST_WORK_DIR) + "/" + name + "-" + std::to_string(::getpid());
}

class PlayerMediaTest : public PlayerTest {};

TEST_F(PlayerMediaTest, LiveViewShowsThePictureAndAnswersItsCommands) {
    XWindow window;
    ASSERT_TRUE(window.ok());
    std::unique_ptr<Feeder> feeder;
    const int ch = startShowing(window, feeder);
    ASSERT_GE(ch, 0);
    EXPECT_GT(ZR_PlayerTest_WorkerPid(), 0);

    // Colour, volume and buffer figures come back from the worker.
    EXPECT_EQ(ZR_Player_SetColor(ch, 120, 130, 140, 127), 0);
    int b = 0, c = 0, s = 0, h = 0;
    EXPECT_EQ(ZR_Player_GetColor(ch, &b, &c, &s, &h), 0);
    EXPECT_EQ(b, 120);
    EXPECT_EQ(c, 130);
    EXPECT_EQ(s, 140);
    EXPECT_EQ(h, 127);
    EXPECT_EQ(ZR_Player_SetColor(ch, 127, 127, 127, 127), 0);
    EXPECT_EQ(ZR_Player_SetVolume(ch, 35), 0);
    int volume = -1;
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    EXPECT_EQ(volume, 35);
    uint32_t size = 0, freeBytes = 0;
    EXPECT_EQ(ZR_Player_GetBufferSize(ch, &size, &freeBytes), 0);
    EXPECT_EQ(size, 0x600000u);
    EXPECT_LE(freeBytes, size);

    // Zoom and PTZ origin: the worker applies them, the library answers from its mirror.
    float rate = 0;
    EXPECT_EQ(ZR_Player_GetZoomRate(ch, window.id(), &rate), 0);
    EXPECT_FLOAT_EQ(rate, 1.0f);
    EXPECT_EQ(ZR_Player_SetZoomRate(ch, window.id(), 0.5f), 0);
    EXPECT_EQ(ZR_Player_GetZoomRate(ch, window.id(), &rate), 0);
    EXPECT_FLOAT_EQ(rate, 0.5f);
    EXPECT_LT(ZR_Player_SetZoomRate(ch, window.id(), 4.0f), 0);  // refused by the renderer
    EXPECT_EQ(ZR_Player_GetZoomRate(ch, window.id(), &rate), 0);
    EXPECT_FLOAT_EQ(rate, 0.5f);
    EXPECT_EQ(ZR_Player_SetDigitalPTZOrigin(ch, window.id(), 12, 34), 0);
    int x = 0, y = 0;
    EXPECT_EQ(ZR_Player_GetDigitalPTZOrigin(ch, window.id(), &x, &y), 0);
    EXPECT_EQ(x, 12);
    EXPECT_EQ(y, 34);
    EXPECT_EQ(ZR_Player_ResetDigitalPTZ(ch, window.id()), 0);
    EXPECT_EQ(ZR_Player_GetZoomRate(ch, window.id(), &rate), 0);
    EXPECT_FLOAT_EQ(rate, 1.0f);
    EXPECT_EQ(ZR_Player_GetDigitalPTZOrigin(ch, window.id(), &x, &y), 0);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_TRUE(waitFor([&] { return window.quadrantsShown(); }));

    // Overlays: text gets an id and goes again; rectangles are not drawn by the worker.
    int textId = -1;
    EXPECT_EQ(ZR_Player_DrawText(ch, window.id(), &textId, "camera 1", 10, 10, 20, 0xFFFFFFFFu), 0);
    EXPECT_GE(textId, 0);
    EXPECT_EQ(ZR_Player_ClearOsd(ch, textId, 0), 0);
    int rectId = -1;
    const ZR_Player_Rect r{10, 10, 100, 100};
    EXPECT_EQ(ZR_Player_DrawRectangle(ch, window.id(), &rectId, &r, 1, 2, 3, 4), ZR_PLAYER_E_NOT_SUPPORTED);

    int64_t played = -1;
    EXPECT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_PLAYTIME, 0, &played), 0);
    EXPECT_GE(played, 0);

    const std::string jpeg = workPath("snap") + ".jpg";
    std::remove(jpeg.c_str());
    EXPECT_EQ(ZR_Player_Snap(ch, jpeg.c_str(), 0), 0);
    EXPECT_GT(fileSize(jpeg), 1000);
    std::remove(jpeg.c_str());

    feeder->stop();
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    EXPECT_EQ(ZR_Player_SetColor(ch, 1, 2, 3, 4), ZR_PLAYER_E_NOT_PLAYING);
    // Every block of the data area went back: media records, the header.
    EXPECT_TRUE(waitFor([] { return ZR_PlayerTest_DataBytesInUse() == 0; })) << ZR_PlayerTest_DataBytesInUse();
    EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
}

TEST_F(PlayerMediaTest, AnswersOnTwoChannelsNeverCross) {
    XWindow w1(320, 240, 0, 0), w2(320, 240, 400, 0);
    ASSERT_TRUE(w1.ok() && w2.ok());
    std::unique_ptr<Feeder> feeder1, feeder2;
    const int c1 = startShowing(w1, feeder1);
    const int c2 = startShowing(w2, feeder2);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    std::atomic<int> crossed{0}, failed{0};
    auto hammer = [&](int ch, int base) {
        for (int i = 0; i < 150; ++i) {
            const int v = base + i % 50;
            if (ZR_Player_SetColor(ch, v, v + 1, v + 2, v + 3) != 0 || ZR_Player_SetVolume(ch, v - base) != 0) {
                ++failed;
                continue;
            }
            int b = 0, c = 0, s = 0, h = 0, volume = -1;
            if (ZR_Player_GetColor(ch, &b, &c, &s, &h) != 0 || ZR_Player_GetVolume(ch, &volume) != 0) {
                ++failed;
                continue;
            }
            if (b != v || c != v + 1 || s != v + 2 || h != v + 3 || volume != v - base) ++crossed;
        }
    };
    std::thread t1(hammer, c1, 10), t2(hammer, c2, 150);
    // A third thread asks on the first channel at the same time: its answers are its own too.
    std::thread t3([&] {
        for (int i = 0; i < 100; ++i) {
            uint32_t size = 0, freeBytes = 0;
            if (ZR_Player_GetBufferSize(c1, &size, &freeBytes) != 0) ++failed;
            else if (size != 0x600000u) ++crossed;
        }
    });
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(crossed.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

std::atomic<int> g_burstWorkerLost{0};
void countWorkerLost(int, int code) {
    if (code == ZR_PLAYER_MESSAGE_WORKER_LOST) ++g_burstWorkerLost;
}

TEST_F(PlayerMediaTest, ABurstOfStartsOnAPlayingChannelNeverCostsTheWorker) {
    // 40 StartPlay on a channel that plays: each sends the play command again and a barrier whose
    // answer nobody waits for. The worker answers every one; each stays owed until it comes, none
    // is dropped as owed by nobody, and the worker is kept for 10 s after (longer than the
    // liveness window, the real 8 s), the picture still shown.
    XWindow window;
    ASSERT_TRUE(window.ok());
    std::unique_ptr<Feeder> feeder;
    const int ch = startShowing(window, feeder);
    ASSERT_GE(ch, 0);
    g_burstWorkerLost = 0;
    ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &countWorkerLost), 0);
    const int worker = ZR_PlayerTest_WorkerPid();
    ASSERT_GT(worker, 0);
    const int64_t notOwed = ZR_PlayerTest_AnswersNotOwed();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(ZR_Player_StartPlay(ch, window.id(), 0), 0);
    int volume = -1;
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool kept = true;
    while (kept && std::chrono::steady_clock::now() < until) {
        kept = ZR_PlayerTest_WorkerPid() == worker && g_burstWorkerLost.load() == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(kept) << "the worker was ended";
    EXPECT_EQ(g_burstWorkerLost.load(), 0);
    EXPECT_EQ(ZR_PlayerTest_AnswersNotOwed() - notOwed, 0) << "answers were dropped as owed by nobody";
    EXPECT_EQ(ZR_Player_GetVolume(ch, &volume), 0);
    EXPECT_TRUE(waitFor([&] { return window.quadrantsShown(); }));
    feeder->stop();
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
}

TEST_F(PlayerMediaTest, SixtyFourChannelsStartedAtOnceAllShowTheirPicture) {
    // Every channel of the library, each in a small window of its own, started together and fed
    // faster than real time (a record every 10 ms: 6400 records a second in all). The worker sets
    // the channels up one after the other on its ordered thread while their records queue
    // behind, well past its backlog limit; it must come through that, with every picture shown
    // and without being replaced. Its watchdog ticks every 50 ms here, so that the backlog is
    // looked at often.
    ::setenv("NORIX_PLAYWORKER_TICK_MS", "50", 1);
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the worker's own code runs many times slower, and on two cores 64
    // set-ups take longer than the bound below. A quarter of the channels still queues every
    // channel's records far past the backlog limit while the others are set up; the full number
    // is run by the plain and AddressSanitizer builds.
    constexpr int kChannels = 16;
#else
    constexpr int kChannels = 64;
#endif
    std::vector<std::unique_ptr<XWindow>> windows;
    for (int i = 0; i < kChannels; ++i) {
        windows.emplace_back(new XWindow(80, 60, (i % 8) * 80, (i / 8) * 60));
        ASSERT_TRUE(windows.back()->ok());
    }
    std::vector<int> channels;
    for (int i = 0; i < kChannels; ++i) channels.push_back(openChannel(windows[size_t(i)]->id()));
    ::unsetenv("NORIX_PLAYWORKER_TICK_MS");
    for (int ch : channels) ASSERT_GE(ch, 0);
    const int started = ZR_PlayerTest_WorkersStarted();
    std::vector<std::unique_ptr<Feeder>> feeders;
    for (int ch : channels) feeders.emplace_back(new Feeder(ch, 10));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& f : feeders) f->start();
    std::vector<bool> shown(size_t(kChannels), false);
    int count = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            for (int i = 0; i < kChannels; ++i)
                if (!shown[size_t(i)] && windows[size_t(i)]->quadrantsShown()) {
                    shown[size_t(i)] = true;
                    ++count;
                }
            return count == kChannels;
        },
        60000))
        << count << " of " << kChannels << " windows show their picture";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("all %d pictures after %.1f s\n", count, seconds);
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started) << "the worker was replaced while starting up";
    for (auto& f : feeders) f->stop();
    for (int ch : channels) {
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
    }
}

TEST_F(PlayerMediaTest, WorkerKilledDuringPlayIsRespawnedAndThePictureComesBack) {
    XWindow window;
    ASSERT_TRUE(window.ok());
    std::unique_ptr<Feeder> feeder;
    const int ch = startShowing(window, feeder);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(ZR_Player_SetVolume(ch, 40), 0);
    const int started = ZR_PlayerTest_WorkersStarted();
    const int pid = ZR_PlayerTest_WorkerPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The next input finds the worker gone and starts another, replaying the channel.
    ASSERT_TRUE(waitFor([&] { return ZR_PlayerTest_WorkersStarted() == started + 1; }));
    window.clear();
    EXPECT_TRUE(waitFor([&] { return window.quadrantsShown(); }));
    EXPECT_NE(ZR_PlayerTest_WorkerPid(), pid);
    EXPECT_GT(ZR_PlayerTest_WorkerPid(), 0);
    // The channel answers again (its graph exists in the new worker).
    int b = 0, c = 0, s = 0, h = 0;
    EXPECT_EQ(ZR_Player_GetColor(ch, &b, &c, &s, &h), 0);
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started + 1);
    feeder->stop();
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

TEST_F(PlayerMediaTest, PausedChannelOutlivesTheWatchdogAndAnIdleWorkerEnds) {
    // A short watchdog tick for the workers started from now on: idle ends after 30 ticks.
    ::setenv("NORIX_PLAYWORKER_TICK_MS", "50", 1);
    XWindow window;
    ASSERT_TRUE(window.ok());
    std::unique_ptr<Feeder> feeder;
    const int ch = startShowing(window, feeder);
    ::unsetenv("NORIX_PLAYWORKER_TICK_MS");
    ASSERT_GE(ch, 0);
    feeder->stop();
    EXPECT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_PAUSE, 0, nullptr), 0);
    const int started = ZR_PlayerTest_WorkersStarted();
    const int pid = ZR_PlayerTest_WorkerPid();
    const int beats = ZR_PlayerTest_HeartbeatsAnswered();
    // Each heartbeat comes after 15 idle ticks and its answer starts the count again: six of them
    // span three times the 30 ticks after which an unanswered worker would have ended.
    ASSERT_TRUE(waitFor([&] { return ZR_PlayerTest_HeartbeatsAnswered() >= beats + 6; }));
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), pid);
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_RESUME, 0, nullptr), 0);
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started);

    // Without a playing channel the worker sends no heartbeat and ends by itself; the next play
    // starts another.
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    ASSERT_TRUE(waitFor([&] { return ZR_PlayerTest_WorkerPid() == -1; }));
    window.clear();
    EXPECT_EQ(ZR_Player_StartPlay(ch, window.id(), 0), 0);
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), started + 1);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

TEST_F(PlayerMediaTest, StalledWorkerGivesErrorsNotHangs) {
    OwnProcessGroup group;  // before the worker starts
    XWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    std::unique_ptr<Feeder> feeder;
    const int ch = startShowing(window, feeder);
    ASSERT_GE(ch, 0);
    feeder->stop();
    ZR_PlayerTest_SetTimeouts(0, 0, 300);
    const int pid = ZR_PlayerTest_WorkerPid();
    ASSERT_TRUE(stopProcess(pid));
    int b, c, s, h;

    // Big records fill the data area: the record that does not fit is refused at once.
    testbed::MediaRecord big;
    big.frameType = testbed::record::kPFrame;
    big.codecId = 1;
    big.payload.assign(1 << 20, '\0');
    const std::string bigRecord = testbed::encodeRecord(big);
    int rc = 0, sent = 0;
    // (Failures the worker reported for earlier input, a full buffer, come back meanwhile.)
    auto own = [](int r) { return r <= ZR_PLAYER_E_BAD_ARGUMENT && r != ZR_PLAYER_E_BUFFER_FULL; };
    for (; sent < 100 && !own(rc); ++sent) rc = ZR_Player_InputData(ch, bigRecord.data(), int(bigRecord.size()));
    EXPECT_EQ(rc, ZR_PLAYER_E_DATA_FULL) << "after " << sent << " records";
    EXPECT_GT(sent, 20);

    // Going on, the worker drains the data area and answers again.
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(waitFor([&] { return ZR_Player_GetColor(ch, &b, &c, &s, &h) == 0; }));
    EXPECT_TRUE(waitFor([] { return ZR_PlayerTest_DataBytesInUse() < 4096; })) << ZR_PlayerTest_DataBytesInUse();

    // Small records fill the ring: the record that cannot be written fails after the write limit.
    ASSERT_TRUE(stopProcess(pid));
    const std::string small = frameRecord(1);
    rc = 0;
    for (sent = 0; sent < 1000 && !own(rc); ++sent) rc = ZR_Player_InputData(ch, small.data(), int(small.size()));
    EXPECT_EQ(rc, ZR_PLAYER_E_LINK) << "after " << sent << " records";
    EXPECT_LT(sent, 600);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ZR_PlayerTest_SetTimeouts(0, 0, 0);
    EXPECT_TRUE(waitFor([&] { return ZR_Player_GetColor(ch, &b, &c, &s, &h) == 0; }));
    EXPECT_TRUE(waitFor([] { return ZR_PlayerTest_DataBytesInUse() < 4096; })) << ZR_PlayerTest_DataBytesInUse();
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), pid);

    // An answered command times out at its deadline, and a worker that makes no progress for the
    // (shortened) liveness window while the answer is owed is ended; the next use gets another one.
    ASSERT_TRUE(stopProcess(pid));
    ZR_PlayerTest_SetTimeouts(300, 300, 300);
    ZR_PlayerTest_SetLivenessWindow(1000);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ZR_Player_GetColor(ch, &b, &c, &s, &h), ZR_PLAYER_E_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }));
    ZR_PlayerTest_SetTimeouts(0, 0, 0);
    ZR_PlayerTest_SetLivenessWindow(0);
    int volume = -1;
    EXPECT_TRUE(waitFor([&] { return ZR_Player_GetVolume(ch, &volume) == 0; }));
    EXPECT_NE(ZR_PlayerTest_WorkerPid(), pid);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
}

TEST_F(PlayerMediaTest, StreamsOpenWhileTheWorkerIsStalledAndTheirBufferSizesFollow) {
    // An open hands its buffer size to the worker without waiting for the worker: one channel
    // whose graph exists, and one started and opened while the worker is stopped. Both opens
    // return at once; once the worker goes on, each channel's buffer has the size its open gave.
    OwnProcessGroup group;  // before the worker starts
    XWindow w1(160, 120, 0, 0), w2(160, 120, 200, 0);
    ASSERT_TRUE(w1.ok() && w2.ok());
    std::unique_ptr<Feeder> feeder;
    const int first = startShowing(w1, feeder);
    ASSERT_GE(first, 0);
    feeder->stop();
    const int pid = ZR_PlayerTest_WorkerPid();
    ASSERT_TRUE(stopProcess(pid));
    // Waiting for the stopped worker, an open would end with E_TIMEOUT after this long.
    ZR_PlayerTest_SetTimeouts(3000, 0, 0);
    const std::string h = headerRecord();
    OpenStreamParam p = liveParam();
    p.bufferSize = 0x400000;
    EXPECT_EQ(ZR_Player_OpenStream(first, h.data(), int(h.size()), &p), 0);
    const int second = ZR_Player_GetChannelId();
    ASSERT_GE(second, 0);
    ASSERT_EQ(ZR_Player_StartPlay(second, w2.id(), 0), 0);
    p.bufferSize = 0x300000;
    EXPECT_EQ(ZR_Player_OpenStream(second, h.data(), int(h.size()), &p), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ZR_PlayerTest_SetTimeouts(0, 0, 0);
    for (const auto& [ch, expected] : {std::pair<int, uint32_t>{first, 0x400000u}, {second, 0x300000u}}) {
        uint32_t size = 0, freeBytes = 0;
        EXPECT_EQ(ZR_Player_GetBufferSize(ch, &size, &freeBytes), 0);
        EXPECT_EQ(size, expected) << "channel " << ch;
    }
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), pid);
    EXPECT_EQ(ZR_Player_StopPlay(first), 0);
    EXPECT_EQ(ZR_Player_StopPlay(second), 0);
    EXPECT_EQ(ZR_Player_FreeChannelId(second), 0);
}

// -7 means two things on the link: the worker's notice that the channel's buffer was full (and a
// record dropped), and its answer that it does not do a command. Each is reported as what it is.
TEST_F(PlayerMediaTest, FullWorkerBufferAndUnsupportedCommandAreToldApart) {
    XWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    std::unique_ptr<Feeder> feeder;
    const int ch = startShowing(window, feeder);
    ASSERT_GE(ch, 0);
    feeder->stop();
    // Paused, the worker's buffer passes nothing on: records of 1 MiB fill its 6 MiB.
    ASSERT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_PAUSE, 0, nullptr), 0);
    testbed::MediaRecord big;
    big.frameType = testbed::record::kPFrame;
    big.codecId = 1;
    big.payload.assign(1 << 20, '\0');
    const std::string bigRecord = testbed::encodeRecord(big);
    int rc = 0, sent = 0;
    // One record a poll; the data area may be full for a moment while the worker copies.
    EXPECT_TRUE(waitFor([&] {
        rc = ZR_Player_InputData(ch, bigRecord.data(), int(bigRecord.size()));
        ++sent;
        return rc != 0 && rc != ZR_PLAYER_E_DATA_FULL;
    })) << "after " << sent << " records";
    EXPECT_EQ(rc, ZR_PLAYER_E_BUFFER_FULL) << "after " << sent << " records";
    EXPECT_GT(sent, 5);
    // The answer -7 of the same worker to a command it does not do is still "not supported".
    int rectId = -1;
    const ZR_Player_Rect r{10, 10, 100, 100};
    EXPECT_EQ(ZR_Player_DrawRectangle(ch, window.id(), &rectId, &r, 1, 2, 3, 4), ZR_PLAYER_E_NOT_SUPPORTED);
    // Resumed, the worker takes the 6 MiB of records queued ahead of any later command; the stop
    // comes once they are taken, so that its answer is not timed against their decoding (which
    // a sanitizer on a loaded machine can stretch past the stop's deadline).
    EXPECT_EQ(ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_RESUME, 0, nullptr), 0);
    EXPECT_TRUE(waitFor([] { return ZR_PlayerTest_DataBytesInUse() == 0; }, 30000)) << ZR_PlayerTest_DataBytesInUse();
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
}

TEST_F(PlayerMediaTest, MissingDecoderIsReportedByTheNextInput) {
    const std::string empty = workPath("no-decoders");
    ::mkdir(empty.c_str(), 0700);
    ASSERT_EQ(ZR_Player_SetDecoderLoadPath(empty.c_str()), 0);
    XWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    const int ch = startChannel(window.id());
    ASSERT_GE(ch, 0);
    const std::string h = headerRecord();
    // The worker looks for the decoder on its own thread: the header's input already reports
    // the missing decoder when the worker's notice came first, and is taken otherwise.
    const int first = ZR_Player_InputData(ch, h.data(), int(h.size()));
    EXPECT_TRUE(first == 0 || first == -8) << first;
    Feeder feeder(ch);
    feeder.start();
    EXPECT_TRUE(waitFor([&] { return feeder.noDecoder() > 0; }));
    feeder.stop();
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    ::rmdir(empty.c_str());
}

// Decoded frames of the in-process decoder, as the handler sees them.
struct FrameLog {
    std::mutex lock;
    std::vector<uint32_t> stamps;
    std::vector<uint8_t> firstPicture;
    int width = 0, height = 0, format = 0;
    uint32_t size = 0;
    std::atomic<int> count{0};
    std::atomic<int> inside{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    std::atomic<int> holdMs{0};
};

void onFrame(int channel, const DecodedFrameInfo* frame, void* user) {
    auto* log = static_cast<FrameLog*>(user);
    ++log->inside;
    if (log->stopped.load()) ++log->afterStop;
    {
        std::lock_guard<std::mutex> lk(log->lock);
        if (log->stamps.empty()) {
            log->firstPicture.assign(frame->data, frame->data + frame->size);
            log->width = frame->width;
            log->height = frame->height;
            log->format = frame->format;
            log->size = frame->size;
        }
        log->stamps.push_back(frame->timeStamp);
    }
    if (log->holdMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(log->holdMs.load()));
    ++log->count;
    --log->inside;
}

TEST_F(PlayerMediaTest, FrameHandlerReceivesTheDecodedPicturesInOrder) {
    std::vector<std::vector<uint8_t>> reference;
    std::string error;
    ASSERT_TRUE(testbed::referenceDecodeVideo(media().video, reference, &error)) << error;
    XWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    FrameLog log;
    const int ch = openChannel(window.id());
    ASSERT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &onFrame, &log), 0);
    for (uint32_t i = 0; i < 30; ++i) {
        const std::string r = frameRecord(i);
        ASSERT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), 0);
    }
    ASSERT_TRUE(waitFor([&] { return log.count.load() >= 20; })) << log.count.load();
    {
        std::lock_guard<std::mutex> lk(log.lock);
        EXPECT_EQ(log.format, 12);
        EXPECT_EQ(log.width, 320);
        EXPECT_EQ(log.height, 240);
        EXPECT_EQ(log.size, 320u * 240u * 3u / 2u);
        ASSERT_FALSE(reference.empty());
        EXPECT_TRUE(log.firstPicture == reference[0]) << "the first picture differs from libavcodec's";
        for (size_t i = 0; i < log.stamps.size(); ++i) EXPECT_EQ(log.stamps[i], uint32_t(i) * 40) << i;
    }
    // The worker shows the same stream meanwhile.
    Feeder feeder(ch);
    feeder.start();
    EXPECT_TRUE(waitFor([&] { return window.quadrantsShown(); }));
    feeder.stop();
    // A null handler: when it returns, no frame callback runs or will run.
    log.holdMs = 5;
    ASSERT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, nullptr, nullptr), 0);
    log.stopped = true;
    EXPECT_EQ(log.inside.load(), 0);
    const std::string r = frameRecord(0);
    EXPECT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), 0);
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    EXPECT_EQ(log.afterStop.load(), 0);
}

TEST_F(PlayerMediaTest, StopPlayReturnsWhenNoCallbackRunsOrWill) {
    XWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    for (int round = 0; round < 3; ++round) {
        FrameLog log;
        log.holdMs = 3;  // callbacks that take a while, so that StopPlay meets one in flight
        const int ch = openChannel(window.id());
        ASSERT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &onFrame, &log), 0);
        Feeder feeder(ch, 2);
        feeder.start();
        ASSERT_TRUE(waitFor([&] { return log.count.load() >= 5 && log.inside.load() > 0; }));
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        log.stopped = true;
        EXPECT_EQ(log.inside.load(), 0) << round;
        feeder.stop();  // its input after the stop is refused (the channel does not play)
        EXPECT_EQ(log.afterStop.load(), 0) << round;
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
    }
}

// A frame handler that stops its own channel: the library must not wait for itself.
struct SelfStop {
    std::atomic<int> channel{-1};
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
};
void stopFromHandler(int channel, const DecodedFrameInfo*, void* user) {
    auto* s = static_cast<SelfStop*>(user);
    if (s->done.exchange(true)) return;
    s->result = ZR_Player_StopPlay(channel);
}

TEST_F(PlayerMediaTest, FrameHandlerMayStopItsOwnChannel) {
    SelfStop self;
    const int ch = openChannel(0);
    ASSERT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &stopFromHandler, &self), 0);
    for (uint32_t i = 0; i < 10; ++i) {
        const std::string r = frameRecord(i);
        ZR_Player_InputData(ch, r.data(), int(r.size()));
    }
    ASSERT_TRUE(waitFor([&] { return self.result.load() != 1; }));
    EXPECT_EQ(self.result.load(), 0);
    const std::string r = frameRecord(10);
    EXPECT_EQ(ZR_Player_InputData(ch, r.data(), int(r.size())), ZR_PLAYER_E_NOT_PLAYING);
}

// The decryption notice and the channel's messages, as the handlers see them.
struct CryptLog {
    std::mutex lock;
    std::vector<ZR_Player_EncryptData> notices;
    std::vector<int> messages;
};
CryptLog* g_crypt = nullptr;

int onDecrypt(int channel, const ZR_Player_EncryptData* info, void* user) {
    auto* log = static_cast<CryptLog*>(user);
    std::lock_guard<std::mutex> lk(log->lock);
    log->notices.push_back(*info);
    return 0;
}
void onMessage(int channel, int code) {
    std::lock_guard<std::mutex> lk(g_crypt->lock);
    g_crypt->messages.push_back(code);
}

TEST_F(PlayerMediaTest, EncryptedStreamAsksForTheKeyAndPlaysWithTheRightOne) {
    testbed::StreamKey key{"0123456789abcdef", "camera-key-00042"};
    struct Case {
        const char* title;
        std::string given;
        bool plays;
    } cases[] = {{"right key", key.key, true}, {"wrong key", "fedcba9876543210", false}};
    for (const Case& k : cases) {
        CryptLog log;
        g_crypt = &log;
        XWindow window(320, 240);
        ASSERT_TRUE(window.ok());
        const int ch = openChannel(window.id());
        ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, &onDecrypt, &log), 0);
        ASSERT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onMessage), 0);
        Feeder feeder(ch, 20, &key);
        feeder.start();
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lk(log.lock);
            return !log.notices.empty();
        })) << k.title;
        {
            std::lock_guard<std::mutex> lk(log.lock);
            const ZR_Player_EncryptData& n = log.notices.front();
            EXPECT_EQ(n.size, 280u);
            EXPECT_EQ(n.algorithm, 1u);
            EXPECT_EQ(n.keyLength, 16u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.keyId), 16), key.keyId);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.keyCheck), 8), testbed::keyCheck(key.key));
        }
        EXPECT_EQ(ZR_Player_SetDecryptKey(ch, k.given.data(), int(k.given.size())), 0);
        if (k.plays) {
            EXPECT_TRUE(waitFor([&] { return window.quadrantsShown(); })) << k.title;
        } else {
            EXPECT_TRUE(waitFor([&] {
                std::lock_guard<std::mutex> lk(log.lock);
                return std::find(log.messages.begin(), log.messages.end(), ZR_PLAYER_MESSAGE_DECRYPT_FAILED) !=
                       log.messages.end();
            })) << k.title;
            EXPECT_FALSE(window.quadrantsShown());
        }
        feeder.stop();
        EXPECT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, nullptr), 0);
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
        // The notices' blocks and the key's block went back.
        EXPECT_TRUE(waitFor([] { return ZR_PlayerTest_DataBytesInUse() <= 0; })) << k.title;
        g_crypt = nullptr;
    }
}

}  // namespace
