// The player library's life cycle and channel table: Init finds and runs the worker program or
// fails, channels are handed out lowest first, and calls on channels that do not play are refused
// without starting a worker.

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "PlayerSupport.h"

using namespace playertest;

namespace {

// Restores NORIX_PLAYWORKER when a test changed it.
struct WorkerVariable {
    WorkerVariable() {
        const char* v = std::getenv("NORIX_PLAYWORKER");
        had = v != nullptr;
        if (had) value = v;
    }
    ~WorkerVariable() {
        if (had) ::setenv("NORIX_PLAYWORKER", value.c_str(), 1);
        else ::unsetenv("NORIX_PLAYWORKER");
    }
    bool had = false;
    std::string value;
};

TEST(PlayerLifeTest, InitFailsWhenTheWorkerCannotBeFoundOrRunThenSucceeds) {
    WorkerVariable restore;
    const std::string dir = std::string(NORIX_TEST_WORK_DIR) + "/life-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    const std::string text = dir + "/not-a-program";
    std::ofstream(text) << "hello\n";
    const std::string script = dir + "/no-exec";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";  // mode 0644: not executable
    struct Case {
        const char* title;
        std::string path;
    } cases[] = {
        {"missing", dir + "/nothing-here"},
        {"a folder", dir},
        {"a file that is no program", text},
        {"not executable", script},
        {"a program that fails", "/bin/false"},
    };
    if (::chmod(text.c_str(), 0755) != 0) FAIL();
    for (const Case& c : cases) {
        ::setenv("NORIX_PLAYWORKER", c.path.c_str(), 1);
        EXPECT_EQ(ZR_Player_Init(), ZR_PLAYER_E_NO_WORKER) << c.title;
        EXPECT_EQ(ZR_Player_GetChannelId(), ZR_PLAYER_E_NOT_INITIALISED) << c.title;
    }
    // Found beside the library: the build puts the worker there.
    ::unsetenv("NORIX_PLAYWORKER");
    ASSERT_EQ(ZR_Player_Init(), 0);
    EXPECT_EQ(ZR_Player_Init(), 0);  // once started, a second Init changes nothing
    EXPECT_EQ(ZR_Player_GetChannelId(), 0);
    EXPECT_EQ(ZR_Player_unInit(), 0);
    EXPECT_EQ(ZR_Player_unInit(), 0);
    EXPECT_EQ(ZR_Player_GetChannelId(), ZR_PLAYER_E_NOT_INITIALISED);
    std::remove(text.c_str());
    std::remove(script.c_str());
    ::rmdir(dir.c_str());
}

#if defined(__SANITIZE_THREAD__)
#define NORIX_VFORK_IS_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORIX_VFORK_IS_FORK 1
#endif
#endif

// Starting the worker copies nothing of the application: a fork write-protected every page of the
// application until the child's exec (and copied its page tables, hundreds of milliseconds with a
// large heap), so each thread then faulted once per page on its next write. Init starts the
// worker program once (a trial run) and waits for it; afterwards this thread writes every page
// of a buffer it had written before, which costs no page fault when nothing was write-protected.
TEST(PlayerLifeTest, StartingTheWorkerLeavesTheApplicationsPagesWritable) {
#ifdef NORIX_VFORK_IS_FORK
    GTEST_SKIP() << "ThreadSanitizer turns vfork into fork";
#else
    constexpr size_t kPages = 16384;  // 64 MiB of small pages
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t bytes = kPages * page;
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ::madvise(mapped, bytes, MADV_NOHUGEPAGE);  // one fault per page, not per 2 MiB
    auto* buffer = static_cast<volatile char*>(mapped);
    auto writeEveryPage = [&](char value) {
        for (size_t i = 0; i < bytes; i += page) buffer[i] = value;
    };
    auto minorFaults = [] {
        struct rusage u {};
        ::getrusage(RUSAGE_THREAD, &u);
        return long(u.ru_minflt);
    };
    writeEveryPage(1);  // resident and written
    const long before = minorFaults();
    writeEveryPage(2);
    const long untouched = minorFaults() - before;
    ASSERT_EQ(ZR_Player_Init(), 0);  // runs the worker program to its end
    const long started = minorFaults();
    writeEveryPage(3);
    const long afterStart = minorFaults() - started;
    EXPECT_EQ(ZR_Player_unInit(), 0);
    ::munmap(mapped, bytes);
    EXPECT_LT(untouched, long(kPages / 16));
    EXPECT_LT(afterStart, long(kPages / 16)) << "pages written after the worker's start faulted again";
#endif
}

TEST(PlayerLifeTest, ChannelsAreHandedOutLowestFirstAndCallsOnIdleChannelsStartNoWorker) {
    ASSERT_EQ(ZR_Player_Init(), 0);
    const int startedBefore = ZR_PlayerTest_WorkersStarted();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(ZR_Player_GetChannelId(), i);
    EXPECT_EQ(ZR_Player_GetChannelId(), ZR_PLAYER_E_NO_FREE_CHANNEL);
    EXPECT_EQ(ZR_Player_FreeChannelId(10), 0);
    EXPECT_EQ(ZR_Player_FreeChannelId(3), 0);
    EXPECT_EQ(ZR_Player_FreeChannelId(3), ZR_PLAYER_E_BAD_CHANNEL);
    EXPECT_EQ(ZR_Player_GetChannelId(), 3);
    EXPECT_EQ(ZR_Player_GetChannelId(), 10);

    // Channels out of range, not handed out, or not playing.
    EXPECT_EQ(ZR_Player_FreeChannelId(20), 0);
    const int badChannels[] = {-1, 64, 1000, 20};
    for (int ch : badChannels) {
        EXPECT_EQ(ZR_Player_StartPlay(ch, 0, 0), ZR_PLAYER_E_BAD_CHANNEL) << ch;
        EXPECT_EQ(ZR_Player_StopPlay(ch), ZR_PLAYER_E_BAD_CHANNEL) << ch;
        EXPECT_EQ(ZR_Player_SetColor(ch, 1, 2, 3, 4), ZR_PLAYER_E_BAD_CHANNEL) << ch;
        EXPECT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, nullptr), ZR_PLAYER_E_BAD_CHANNEL) << ch;
        EXPECT_EQ(ZR_Player_InputData(ch, "x", 1), ZR_PLAYER_E_BAD_ARGUMENT) << ch;  // not a record
    }
    const std::string r = frameRecord(0);
    EXPECT_EQ(ZR_Player_InputData(5, r.data(), int(r.size())), ZR_PLAYER_E_NOT_PLAYING);
    EXPECT_EQ(ZR_Player_SetColor(5, 1, 2, 3, 4), ZR_PLAYER_E_NOT_PLAYING);
    float rate = 0;
    EXPECT_EQ(ZR_Player_GetZoomRate(5, 0, &rate), ZR_PLAYER_E_NOT_PLAYING);
    EXPECT_EQ(ZR_Player_StopPlay(5), 0);  // stopping a channel that does not play is harmless
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), startedBefore);
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), -1);
    EXPECT_EQ(ZR_Player_unInit(), 0);
    // unInit freed every channel: the table starts over.
    ASSERT_EQ(ZR_Player_Init(), 0);
    EXPECT_EQ(ZR_Player_GetChannelId(), 0);
    EXPECT_EQ(ZR_Player_unInit(), 0);
}

TEST(PlayerLifeTest, RecordsAndArgumentsAreCheckedBeforeAnythingIsSent) {
    ASSERT_EQ(ZR_Player_Init(), 0);
    EXPECT_EQ(ZR_Player_SetDecoderLoadPath(nullptr), ZR_PLAYER_E_BAD_ARGUMENT);
    EXPECT_EQ(ZR_Player_SetDecoderLoadPath(""), ZR_PLAYER_E_BAD_ARGUMENT);
    EXPECT_EQ(ZR_Player_SetDecoderLoadPath(std::string(300, 'a').c_str()), ZR_PLAYER_E_BAD_ARGUMENT);
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    std::string r = frameRecord(0);
    std::string cut = r.substr(0, r.size() - 1);
    std::string longer = r + "x";
    std::string badMagic = r;
    badMagic[0] = 0;
    const OpenStreamParam p = liveParam();
    OpenStreamParam badMode = p;
    badMode.streamMode = 7;
    const std::string h = headerRecord();
    struct Case {
        const char* title;
        int result;
        int expected;
    } cases[] = {
        {"null record", ZR_Player_InputData(ch, nullptr, 10), ZR_PLAYER_E_BAD_ARGUMENT},
        {"negative size", ZR_Player_InputData(ch, r.data(), -1), ZR_PLAYER_E_BAD_ARGUMENT},
        {"cut record", ZR_Player_InputData(ch, cut.data(), int(cut.size())), ZR_PLAYER_E_BAD_ARGUMENT},
        {"size beyond the record", ZR_Player_InputData(ch, longer.data(), int(longer.size())), ZR_PLAYER_E_BAD_ARGUMENT},
        {"bad magic", ZR_Player_InputData(ch, badMagic.data(), int(badMagic.size())), ZR_PLAYER_E_BAD_ARGUMENT},
        {"open with a frame", ZR_Player_OpenStream(ch, r.data(), int(r.size()), &p), ZR_PLAYER_E_BAD_ARGUMENT},
        {"open without param", ZR_Player_OpenStream(ch, h.data(), int(h.size()), nullptr), ZR_PLAYER_E_BAD_ARGUMENT},
        {"open with a bad mode", ZR_Player_OpenStream(ch, h.data(), int(h.size()), &badMode), ZR_PLAYER_E_BAD_ARGUMENT},
        {"open before play", ZR_Player_OpenStream(ch, h.data(), int(h.size()), &p), ZR_PLAYER_E_NOT_PLAYING},
        {"key without bytes", ZR_Player_SetDecryptKey(ch, nullptr, 16), ZR_PLAYER_E_BAD_ARGUMENT},
        {"negative key length", ZR_Player_SetDecryptKey(ch, "0123456789abcdef", -1), ZR_PLAYER_E_BAD_ARGUMENT},
        {"unknown play control", ZR_Player_PlayControl(ch, 8, 0, nullptr), ZR_PLAYER_E_BAD_ARGUMENT},
        {"play time without out", ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_PLAYTIME, 0, nullptr), ZR_PLAYER_E_BAD_ARGUMENT},
        {"negative seek", ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_SEEK, -5, nullptr), ZR_PLAYER_E_BAD_ARGUMENT},
        {"seek past 32 bits", ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_SEEK, int64_t(1) << 33, nullptr), ZR_PLAYER_E_BAD_ARGUMENT},
        {"reverse", ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_REVERSE, 0, nullptr), 0},
        {"stop control", ZR_Player_PlayControl(ch, ZR_PLAYER_CTRL_STOP, 0, nullptr), 0},
        {"snap without path", ZR_Player_Snap(ch, nullptr, 0), ZR_PLAYER_E_BAD_ARGUMENT},
        {"snap path too long", ZR_Player_Snap(ch, std::string(260, 'p').c_str(), 0), ZR_PLAYER_E_BAD_ARGUMENT},
        {"volume above 100", ZR_Player_SetVolume(ch, 101), ZR_PLAYER_E_BAD_ARGUMENT},
        {"zoom rate 0", ZR_Player_SetZoomRate(ch, 0, 0.0f), ZR_PLAYER_E_BAD_ARGUMENT},
        {"zoom without out", ZR_Player_GetZoomRate(ch, 0, nullptr), ZR_PLAYER_E_BAD_ARGUMENT},
        {"origin without out", ZR_Player_GetDigitalPTZOrigin(ch, 0, nullptr, nullptr), ZR_PLAYER_E_BAD_ARGUMENT},
        {"buffer size without out", ZR_Player_GetBufferSize(ch, nullptr, nullptr), ZR_PLAYER_E_BAD_ARGUMENT},
        {"text without id", ZR_Player_DrawText(ch, 0, nullptr, "t", 0, 0, 10, 0), ZR_PLAYER_E_BAD_ARGUMENT},
        {"rectangle without rect", ZR_Player_DrawRectangle(ch, 0, nullptr, nullptr, 0, 0, 0, 0), ZR_PLAYER_E_BAD_ARGUMENT},
        {"play rect without rect", ZR_Player_SetPlayRect(ch, nullptr, 0), ZR_PLAYER_E_BAD_ARGUMENT},
        {"clean an idle channel", ZR_Player_CleanBuffer(ch), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.title;
    EXPECT_EQ(ZR_Player_unInit(), 0);
}

}  // namespace
