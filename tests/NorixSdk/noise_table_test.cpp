// The lifecycle of every handle kind under timing noise (Base/TimingNoise.h): a table of rows
// (handle kind x who stops it x at which moment), each run with random delays at every lock and
// wait of the libraries and with its racing call made after a random delay spread over the span
// in which the other side acts. Each row checks the header's promises: the stop returns within
// 1 s; no callback after the stop returned; no media link, thread or descriptor left; Logout and
// Cleanup return; each key request told at most once; no state after the 12.
//
// Replay one row with one seed (the failure message prints both):
//   NORIX_NOISE_ROW='range/another thread/playing' NORIX_TIMING_NOISE=1234:100:2000
//     build/tests/NorixSdk/NorixSdkNoiseTableTests --gtest_filter='*Replay*'
// (one command line).
// NORIX_NOISE_REPEAT=n runs each row n times (default 1; the player's rows three times as many).
// The whole table with more seeds and a higher chance (README, "Tests"):
//   NORIX_NOISE_SEEDS=50 NORIX_TIMING_NOISE=1:300:5000 build/tests/NorixSdk/NorixSdkNoiseTableTests
//     --gtest_filter='*LongRun*'
// CI runs the shards below: shard i runs the rows whose index is i modulo the number of shards,
// under seed kSeeds[i].

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Audio/AudioSource.h"
#include "Base/KeptThread.h"
#include "Base/TimingNoise.h"
#include "HookHarness.h"
#include "MultiRecordHarness.h"
#include "ViewerKit/ViewerKit.h"
#include "ViewerKit/ViewerKitTesting.h"
#include "testbed/MediaCrypt.h"

namespace {

using namespace sdktest;
using Ostrel::NorixSdk::SdkTestHooks;

enum class Kind { Live, Record, Range, Download, RangeDownload, Talkback, Broadcast, kCount };
enum class Stopper { OwnRaw, OwnStatus, OwnFrame, OwnDecrypt, OtherThread, OtherHandle, SecondStop, Logout, Cleanup, kCount };
enum class Moment { StartHeld, StartRunning, Playing, SeekUnanswered, SeekFromCallback, AtTheEnd, AfterFailedWrite,
                    AfterLinkCut, SeekerAtTheEnd, DvsInfoHeld, AheadHeld, AppLockWait,
                    NothingToPlaySought, kCount };

const char* const kKindNames[] = {"live", "record", "range", "download", "range download", "talkback", "broadcast"};
const char* const kStopperNames[] = {"own raw callback", "own status callback", "own frame callback",
                                     "own decryption callback", "another thread", "another handle's callback",
                                     "two stops at once", "logout", "cleanup"};
const char* const kMomentNames[] = {"start held", "start running", "playing", "seek unanswered",
                                    "seek from a callback", "at the 12", "after a failed write", "after a link cut",
                                    "a seeker at the end", "DVS information held", "record ahead held",
                                    "another callback waits for the application's lock",
                                    "nothing to play, sought after"};

enum class PlayerRow { Registered, Replaced, Removed, KeyDuringStop, Restarted, kCount };
const char* const kPlayerRowNames[] = {"player/callback registered while the request is delivered",
                                       "player/callback replaced while the request is delivered",
                                       "player/callback removed while the request is delivered",
                                       "player/key given while the view stops",
                                       "player/view restarted while its old notices are queued"};

struct Row {
    Kind kind;
    Stopper stopper;
    Moment moment;
    std::string name() const {
        return std::string(kKindNames[int(kind)]) + "/" + kStopperNames[int(stopper)] + "/" + kMomentNames[int(moment)];
    }
};

bool isDownload(Kind k) { return k == Kind::Download || k == Kind::RangeDownload; }
bool isTalk(Kind k) { return k == Kind::Talkback || k == Kind::Broadcast; }
bool ownCallback(Stopper s) { return s <= Stopper::OwnDecrypt; }

// Why a cell of the table means nothing (nullptr: it is a row).
const char* skipReason(const Row& r) {
    if (r.stopper == Stopper::OwnRaw && r.kind == Kind::Broadcast) return "a broadcast gives no raw data";
    if (r.stopper == Stopper::OwnFrame && !(r.kind == Kind::Live || r.kind == Kind::Record || r.kind == Kind::Range))
        return "decoded frames are given for live views and playbacks only";
    if (r.stopper == Stopper::OwnDecrypt && r.kind != Kind::Live)
        return "the testbed encrypts the live streams of these rows";
    if (r.stopper == Stopper::OwnDecrypt && r.moment != Moment::Playing)
        return "a stream asks for its key once, with its first encrypted records (the playing rows)";
    switch (r.moment) {
    case Moment::StartHeld:
        if (r.kind == Kind::Live || isTalk(r.kind)) return "the testbed holds record starts only";
        if (ownCallback(r.stopper)) return "no callback of the handle runs while its start is held";
        return nullptr;
    case Moment::StartRunning:
        if (ownCallback(r.stopper) && r.stopper != Stopper::OwnStatus)
            return "records, frames and key requests follow the start (its state 3 may come during it)";
        return nullptr;
    case Moment::Playing:
        return nullptr;
    case Moment::SeekUnanswered:
    case Moment::SeekFromCallback:
        if (!(r.kind == Kind::Record || r.kind == Kind::Range || r.kind == Kind::RangeDownload))
            return "only playbacks and range downloads seek";
        if (r.stopper == Stopper::OwnDecrypt) return "the decryption callback belongs to live views";
        return nullptr;
    case Moment::AtTheEnd:
        if (r.kind == Kind::Live || isTalk(r.kind)) return "a live stream has no end";
        if (r.stopper == Stopper::OwnDecrypt) return "the decryption callback belongs to live views";
        return nullptr;
    case Moment::AfterFailedWrite:
        if (!isDownload(r.kind)) return "only downloads write";
        return nullptr;
    case Moment::AfterLinkCut:
        return nullptr;
    case Moment::SeekerAtTheEnd:
        if (!(r.kind == Kind::Record || r.kind == Kind::Range || r.kind == Kind::RangeDownload))
            return "a thread seeking through the end is a row of the one-record playback and the ranges";
        if (r.stopper == Stopper::OwnDecrypt) return "the decryption callback belongs to live views";
        return nullptr;
    case Moment::DvsInfoHeld:
        if (!isTalk(r.kind)) return "only talkbacks and broadcasts ask for their DVS's information";
        if (ownCallback(r.stopper)) return "no callback of the handle runs while its start asks";
        return nullptr;
    case Moment::AheadHeld:
        if (!(r.kind == Kind::Range || r.kind == Kind::RangeDownload)) return "only ranges open a record ahead";
        if (r.stopper == Stopper::OwnDecrypt) return "the decryption callback belongs to live views";
        return nullptr;
    case Moment::NothingToPlaySought:
        if (!(r.kind == Kind::Range || r.kind == Kind::RangeDownload)) return "only ranges end with nothing to play";
        if (r.stopper == Stopper::OwnRaw || r.stopper == Stopper::OwnFrame || r.stopper == Stopper::OtherHandle ||
            r.stopper == Stopper::OwnDecrypt)
            return "a range whose every record is refused gives no records, frames or key requests";
        return nullptr;
    case Moment::AppLockWait:
        if (!(r.kind == Kind::Live || r.kind == Kind::Record || r.kind == Kind::Range))
            return "raw data and frames on two threads come for live views and playbacks only";
        if (r.stopper != Stopper::OwnRaw && r.stopper != Stopper::OwnFrame)
            return "the raw-data or frame callback stops, holding the lock the other one waits for";
        return nullptr;
    default:
        return "no such moment";
    }
}

std::vector<Row> allRows() {
    std::vector<Row> rows;
    for (int k = 0; k < int(Kind::kCount); ++k)
        for (int s = 0; s < int(Stopper::kCount); ++s)
            for (int m = 0; m < int(Moment::kCount); ++m) {
                const Row r{Kind(k), Stopper(s), Moment(m)};
                if (Moment(m) != Moment::DvsInfoHeld && Moment(m) != Moment::AppLockWait &&
                    Moment(m) != Moment::NothingToPlaySought && !skipReason(r))
                    rows.push_back(r);
            }
    // Rows added later come last, so that the shards keep the rows they had.
    for (const Moment later : {Moment::DvsInfoHeld, Moment::AppLockWait, Moment::NothingToPlaySought})
        for (int k = 0; k < int(Kind::kCount); ++k)
            for (int s = 0; s < int(Stopper::kCount); ++s) {
                const Row r{Kind(k), Stopper(s), later};
                if (!skipReason(r)) rows.push_back(r);
            }
    return rows;
}

// The seeds of CI's shards, fixed so that a failure in CI replays by its seed.
const uint64_t kSeeds[] = {11,  23,  37,  41,  53,  67,  79,  83,  97,  101, 113, 127, 131, 149, 151, 163,
                           173, 181, 193, 197, 211, 223, 229, 233, 239, 241, 251, 257, 263, 269, 271, 277,
                           281, 283, 293, 307, 311, 313, 317, 331, 337, 347, 349, 353, 359, 367, 373, 379};
constexpr int kShards = int(sizeof(kSeeds) / sizeof(kSeeds[0]));
constexpr unsigned kPermille = 100;
constexpr unsigned kMaxUs = 2000;
// The time bounds of a row, each against the fault it guards (the longest times seen are printed
// after each shard: "longest ...").
// - kSecondUs: "within 1 s" of the header, for a stop, a crossing stop, a stop from outside after
//   a callback's stop, and a seek's return after its handle's stop (NoiseTable::stopBoundUs). The
//   faults it guards sit out a wait of 10 s (a start's or a seek's answer wait): 10 times the
//   bound. A stop's own time grows with the noise (every lock it takes may sleep): under CI's
//   noise on a machine loaded to twice its cores (a build of another tree and further runs of the
//   table beside it) the longest stop seen was 179 ms, a margin of 5.6 against the bound; under
//   the long run's noise (300:5000, 7.5 times the mean delay per lock) it was 674 ms, and the
//   bound is three times as long there (stopBoundUs). Five times that under ThreadSanitizer, whose
//   code runs many times slower (a stop that waits out a 10 s wait fails all the same).
#if defined(__SANITIZE_THREAD__)
constexpr long long kSecondUs = 5000000;
#else
constexpr long long kSecondUs = 1000000;
#endif
// A Logout or Cleanup tears down everything else of its user or of the SDK as well, with a delay
// at every lock of it: it must return, and within five "seconds" (the waits a stop must not sit
// out are 10 s).
// Margin: the waits it guards are 10 s, twice the bound; the longest seen (printed with the shard,
// "logout or cleanup") was 300 ms under CI's noise on a loaded machine and 1.6 s under the long
// run's noise: margins of 16 and 3.
constexpr long long kTeardownUs = 5 * kSecondUs;
// A seek from a callback never waits: it returns within half a "second". A seek that waits would
// wait for its answer (10 s, 20 times the bound) or for the callback's own thread (a deadlock, the
// watchdog's 60 s). The longest seen: 9 ms under CI's noise, 45 ms under the long run's.
constexpr long long kSeekFromCallbackUs = kSecondUs / 2;
// What a row stops comes to an end on its own threads after the stop returned (a link's reader,
// a thread handing back its last callback): the checks of links, threads and descriptors wait for
// it up to this long. A leak never ends, so the wait only decides how soon it is reported; the
// longest seen was 54 ms under CI's noise and 162 ms under the long run's, on the loaded machine.
constexpr int kSettleMs = 10000;
// Threads of a row's own beyond the base allowed at its end: threads a library starts once and
// keeps (a pool grown on first use, a timer). The KeptThreads parked by design are not counted at
// all (runningThreads).
constexpr int kThreadSlack = 6;
// The player's rows race one delivery a few milliseconds long: a higher chance of a delay there.
constexpr unsigned kPlayerPermille = 300;

int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// The process's threads less those parked by design: a KeptThread whose function returned waits,
// parked, for the next one (Base/KeptThread.h), up to 64 of them, and the count parked grows with
// the rows a process ran. A thread a row leaves running is counted; a parked one is not. A thread
// between its function's end and its place among the parked is counted for that moment: the
// check waits for the count (kSettleMs).
int runningThreads() {
    return countEntries("/proc/self/task") - int(Ostrel::Base::KeptThread::parkedCount());
}

// The table's own variables (NORIX_NOISE_SEEDS, NORIX_NOISE_REPEAT): decimal digits only, lo..hi;
// unset gives *value = dflt. Anything else: one line on standard error naming the value and what
// is accepted, and false (the caller fails its test: a run never goes on with a guess).
bool envNumber(const char* name, uint64_t lo, uint64_t hi, uint64_t dflt, uint64_t* value, std::string* refusal) {
    *value = dflt;
    const char* v = std::getenv(name);
    if (!v) return true;
    uint64_t n = 0;
    if (Ostrel::Base::parseDecimal(v, v + std::strlen(v), hi, &n) && n >= lo) {
        *value = n;
        return true;
    }
    *refusal = std::string(name) + "='" + v + "' refused: expected a decimal number " + std::to_string(lo) + "-" +
               std::to_string(hi);
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return false;
}

// NORIX_TIMING_NOISE as read for a replay or a long run (the library read the same value at load):
// false with the library's refusal when refused.
bool environmentNoise(uint64_t* seed, unsigned* permille, unsigned* maxUs, std::string* refusal) {
    Ostrel::Base::TimingNoiseSettings s;
    if (!Ostrel::Base::parseTimingNoise(std::getenv("NORIX_TIMING_NOISE"), &s, refusal)) return false;
    if (s.permille != 0) {
        *seed = s.seed;
        *permille = s.permille;
        *maxUs = s.maxMicroseconds;
    }
    return true;
}

// Every thread's stack, on standard error.
void printStacks() {
    std::fflush(stdout);
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string cmd = "gdb -batch -nx -p " + std::to_string(::getpid()) +
                            " -ex 'thread apply all bt' 1>&2 2>/dev/null || cat /proc/" + std::to_string(::getpid()) +
                            "/task/*/stack 1>&2";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "(no stacks)\n");
    std::fflush(stderr);
}

// The watchdog of one row: past its limit it prints the row, the seed and every thread's stack,
// and ends the process with a failure instead of hanging the run. It guards a hang (a deadlock, a
// stop that never returns), which never ends. The longest rows are those at the 12, which play a
// record to its end at four times real time: 22-23 s, set by the record's length rather than the
// machine's load (the longest seen under CI's noise and under the long run's, on a loaded
// machine), a margin of 2.6; the others take a few seconds. Printed with each shard ("row").
constexpr int kRowLimitMs = 60000;
class RowWatchdog {
public:
    RowWatchdog(std::string what, int limitMs) : m_what(std::move(what)) {
        m_thread = std::thread([this, limitMs] {
            std::unique_lock<std::mutex> lk(m_lock);
            if (m_changed.wait_for(lk, std::chrono::milliseconds(limitMs), [this] { return m_done; })) return;
            fail("did not end within " + std::to_string(limitMs) + " ms");
        });
    }
    // Ends the process with a failure: a step of the row that hangs (its threads can neither be
    // joined nor left behind).
    void must(bool ok, const char* what) {
        if (!ok) fail(what);
    }
    [[noreturn]] void fail(const std::string& why) {
            std::fprintf(stderr, "FAILED: %s: %s: every thread's stack follows\n", m_what.c_str(), why.c_str());
            std::fflush(stderr);
            printStacks();
            std::fprintf(stderr, "FAILED: %s\n", m_what.c_str());
            std::fflush(stderr);
            std::_Exit(1);
    }
    ~RowWatchdog() {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::string m_what;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

// The callbacks of the frames and key requests of the row being run (one row at a time).
struct RowCallbacks {
    std::function<void(uint32_t)> onFrame;
    std::function<void(uint32_t, const std::string& keyId)> onDecrypt;
    Recorder* rec = nullptr;
};
RowCallbacks g_row;

void NORIX_CALLBACK frameCallback(uint32_t h, const NORIX_SDK_DecodedFrameInfo* frame, void* user) {
    Recorder::onFrame(h, frame, user);
    if (g_row.onFrame) g_row.onFrame(h);
}

int NORIX_CALLBACK decryptCallback(uint32_t h, const void* info, void*) {
    if (g_row.onDecrypt) g_row.onDecrypt(h, std::string(static_cast<const char*>(info) + 16, 16));
    return 0;
}

// Failed checks of the running test so far (a row's own failures are the growth over its run).
int failuresSoFar() {
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
    return n;
}

long long nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How many times each row runs: NORIX_NOISE_REPEAT (1-1000), else once (CI runs the table in
// three variants, plain, ASan and TSan, which make the repetitions; a longer run sets more). A
// refused value fails the test and runs each row once.
int repetitions() {
    uint64_t n = 1;
    std::string refusal;
    if (!envNumber("NORIX_NOISE_REPEAT", 1, 1000, 1, &n, &refusal)) ADD_FAILURE() << refusal;
    return int(n);
}

long long usSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Sets a variable of the environment while no thread but the test's own runs (`alone`: the
// threads running before the platform and the SDK started, threads parked by design not
// counted). setenv reallocates the array of variables and frees the old one, which a getenv or
// a spawn's execve on another thread may be walking at that moment (the SDK's start leaves a
// thread loading the decoders' descriptors, whose XML parser reads the environment, and every
// local time conversion reads TZ): the freed array's first word, the allocator's link, is read as
// a variable and the process ends with a segfault.
void setEnvironmentAlone(int alone, const char* name, const std::string& value) {
    const int running = runningThreads();
    EXPECT_LE(running, alone) << name << " set while " << running - alone
                              << " threads of the platform or the SDK run, which may read the environment meanwhile";
    ::setenv(name, value.c_str(), 1);
}

class NoiseTable : public SdkMultiRecord {
protected:
    void SetUp() override {
        // Every variable of the SDK is set before the platform and the SDK start a thread.
        const int alone = runningThreads();
        setEnvironmentAlone(alone, "NORIX_AUDIO_SINK", "null");
        setEnvironmentAlone(alone, "NORIX_DECODER_DIR", NORIX_DECODER_TREE);
        // A file of samples as the microphone of talkbacks.
        const std::string mic = tempPath("mic.raw");
        writeMicrophoneFile(mic, 75 * 640);
        setEnvironmentAlone(alone, "NORIX_AUDIO_SOURCE", "file:" + mic);
        SdkMultiRecord::SetUp();
        if (HasFatalFailure()) return;
        // Talkbacks get G.711 from the device.
        userManager->setPlan("startTalkbackStream", g711TalkbackPlan());
        m_key = std::make_shared<testbed::StreamKey>();
        m_key->key = "0123456789abcdef";
        m_key->keyId = "noise-table-key1";
    }
    void TearDown() override {
        SdkMultiRecord::TearDown();
        ::unsetenv("NORIX_AUDIO_SINK");
        ::unsetenv("NORIX_AUDIO_SOURCE");
    }
    void extendWorld(testbed::World& w) override {
        SdkMultiRecord::extendWorld(w);
        typedef testbed::World::Dvs::TalkbackFormat F;
        for (testbed::World::Dvs& d : w.dvss)
            if (d.id == 1001) d.talkbackFormats = {F{2, 1, 8000, 16}};
    }

    void encryptLive(bool on) {
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::Live;
        if (on) plan.encryption = m_key;
        userManager->setPlan("startLiveStream", plan);
    }

    int startOf(const Row& row, uint32_t user, uint32_t* h, Recorder& rec, bool frames, const std::string& path) {
        const char* const camera = "VDR://local/dvsid=1001/camera=1";
        const std::string range = rangeUrl(1, "080000", "080100");
        auto fcb = frames ? &frameCallback : nullptr;
        switch (row.kind) {
        case Kind::Live:
            return NORIX_SDK_StartRealPlayEx(user, h, camera, 0, &Recorder::onRaw, &Recorder::onStatus, fcb, &rec);
        case Kind::Record:
            return NORIX_SDK_StartPlaybackEx(user, h, kOneRecordUrl, 0, &Recorder::onRaw, &Recorder::onStatus, fcb, &rec);
        case Kind::Range:
            return NORIX_SDK_StartPlaybackEx(user, h, range.c_str(), 0, &Recorder::onRaw, &Recorder::onStatus, fcb, &rec);
        case Kind::Download:
            return NORIX_SDK_StartDownload(user, h, kOneRecordUrl, path.c_str(), &Recorder::onRaw, &Recorder::onStatus,
                                           &rec);
        case Kind::RangeDownload:
            return NORIX_SDK_StartDownload(user, h, range.c_str(), path.c_str(), &Recorder::onRaw, &Recorder::onStatus,
                                           &rec);
        case Kind::Talkback:
            return NORIX_SDK_StartTalkBack(user, h, camera, nullptr, &Recorder::onRaw, &Recorder::onStatus, &rec);
        case Kind::Broadcast: {
            NORIX_SDK_BroadcastUrlList list;
            std::memset(&list, 0, sizeof list);
            list.count = 2;
            std::strcpy(list.urls[0], camera);
            std::strcpy(list.urls[1], "VDR://local/dvsid=1001/camera=2");
            return NORIX_SDK_StartBroadcastTalkBack(user, h, &list, nullptr, &Recorder::onStatus, &rec);
        }
        default:
            return -1;
        }
    }

    static int stopOf(Kind k, uint32_t h) { return isTalk(k) ? NORIX_SDK_StopTalkBack(h) : NORIX_SDK_StopRealPlay(h); }

    // Runs one row once; its failures carry the row and the seed.
    void runRow(const Row& row, uint64_t seed, int repetition);
    void runPlayerRow(PlayerRow row, uint64_t seed, int repetition);

    // Runs rows under a seed: the noise on for the rows, off after them.
    void runRows(const std::vector<Row>& rows, uint64_t seed, unsigned permille, unsigned maxUs) {
        const int repeat = repetitions();
        Ostrel::Base::setTimingNoise(seed, permille, maxUs);
        const uint64_t delaysBefore = Ostrel::Base::timingNoiseDelays();
        for (const Row& row : rows)
            for (int i = 0; i < repeat && !HasFatalFailure(); ++i) {
                m_permille = permille;
                m_maxUs = maxUs;
                runRow(row, seed, i);
            }
        const uint64_t delays = Ostrel::Base::timingNoiseDelays() - delaysBefore;
        Ostrel::Base::setTimingNoise(0, 0, 0);
        // The noise asked for ran (the libraries' lock calls reach the noise points).
        EXPECT_GT(delays, 0u) << "no noise point delayed a thread";
        std::cout << rows.size() << " rows x " << repeat << " under seed " << seed << ": " << delays << " delays"
                  << "; longest stop " << m_longestStopUs / 1000 << " ms (bound " << stopBoundUs() / 1000
                  << "), logout or cleanup " << m_longestTeardownUs / 1000 << " ms (bound " << kTeardownUs / 1000
                  << "), seek from a callback " << m_longestSeekUs / 1000 << " ms (bound "
                  << kSeekFromCallbackUs / 1000 << "), settling " << m_longestSettleMs << " ms (bound " << kSettleMs
                  << "), row " << m_longestRowMs << " ms (bound " << kRowLimitMs << ")" << std::endl;
    }
    static void longest(long long& to, long long v) { to = std::max(to, v); }
    // The bound of a stop under the run's noise (kSecondUs): the header's 1 s under CI's noise or
    // a lighter one. A heavier noise lengthens every stop in proportion to its mean delay per lock
    // (chance x longest sleep): the bound grows with it, to three times at most, so that a stop
    // that sits out a 10 s wait still fails with a margin of three.
    long long stopBoundUs() const {
        const double heavier = double(m_permille) * m_maxUs / (double(kPermille) * kMaxUs);
        return (long long)(double(kSecondUs) * std::min(3.0, std::max(1.0, heavier)));
    }
    long long m_longestStopUs = 0, m_longestTeardownUs = 0, m_longestSeekUs = 0, m_longestSettleMs = 0,
              m_longestRowMs = 0;

    std::shared_ptr<testbed::StreamKey> m_key;
    unsigned m_permille = kPermille, m_maxUs = kMaxUs;
    int m_baseThreads = -1, m_baseFds = -1;
    long long m_requestUs = -1;
};

void NoiseTable::runRow(const Row& row, uint64_t seed, int repetition) {
    const std::string replay = "row '" + row.name() + "' seed " + std::to_string(seed) + " (replay: NORIX_NOISE_ROW='" +
                               row.name() + "' NORIX_TIMING_NOISE=" + std::to_string(seed) + ":" +
                               std::to_string(m_permille) + ":" + std::to_string(m_maxUs) +
                               " NorixSdkNoiseTableTests --gtest_filter='*Replay*')";
    SCOPED_TRACE(replay);
    const int failuresBefore = failuresSoFar();
    RowWatchdog watchdog(replay, kRowLimitMs);
    const auto rowFrom = std::chrono::steady_clock::now();
    std::mt19937_64 rng(seed * 1000003u + std::hash<std::string>()(row.name()) + uint64_t(repetition) * 7919u);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto sleepUs = [](int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };

    const bool frames = row.stopper == Stopper::OwnFrame || row.stopper == Stopper::OwnDecrypt ||
                        row.moment == Moment::AppLockWait ||
                        (row.moment == Moment::SeekFromCallback && row.kind != Kind::RangeDownload);
    // Where a seek from a callback is made: the raw-data, status or frame callback.
    const int seekCallback = row.moment == Moment::SeekFromCallback ? uniform(0, frames ? 2 : 1) : -1;
    encryptLive(row.stopper == Stopper::OwnDecrypt);
    // Seeks unanswered: a range's own, the one that opens each record, are answered.
    const bool rangeKind = row.kind == Kind::Range || row.kind == Kind::RangeDownload;
    userManager->setRecordSeeksAnswered(row.moment == Moment::SeekUnanswered || row.moment == Moment::SeekFromCallback ||
                                                row.moment == Moment::SeekerAtTheEnd
                                            ? (rangeKind ? 1 : 0)
                                            : -1);
    if (row.moment == Moment::StartHeld) userManager->setRecordStartHeld(dayTime("080000"), true);
    const char* const dvsInfo = "getDvsBaiscInfo";
    const int dvsInfoAsked = kit.requestsReceived(testbed::UserManager::kModule, dvsInfo);
    if (row.moment == Moment::DvsInfoHeld) kit.setHold(testbed::UserManager::kModule, dvsInfo, true);
    // The range's second record, opened ahead while the first plays.
    if (row.moment == Moment::AheadHeld) userManager->setRecordStartHeld(dayTime("080002"), true);
    // Every record of the range refused: it tells each (2) and ends with its 12.
    const bool nothingToPlay = row.moment == Moment::NothingToPlaySought;
    const char* const rangeRecords[] = {"080000", "080002", "080004"};
    if (nothingToPlay)
        for (const char* at : rangeRecords) userManager->setRecordRefused(dayTime(at), true);
    // Playbacks run at four times real time so that their end comes within the row.
    const bool atTheEnd = row.moment == Moment::AtTheEnd || row.moment == Moment::SeekerAtTheEnd || nothingToPlay;
    userManager->setRecordPace(atTheEnd ? 4.0 : 1.0);
    std::unique_ptr<FileSizeLimit> limit;

    uint32_t user = login();
    ASSERT_NE(0u, user);
    Recorder rec;
    Recorder other;
    const std::string path = tempPath("noise-" + std::to_string(repetition) + ".zrmd");

    std::atomic<uint32_t> handle{0};
    std::atomic<bool> armed{false}, fired{false}, stopReturned{false};
    std::atomic<long long> stopReturnedAt{-1}, seekReturnedAt{-1};
    std::atomic<long long> stopBeganAt{-1};  // the first stop, Logout or Cleanup began
    std::atomic<long long> stopUs{-1}, stopUs2{-1};
    std::atomic<int> stopRc{12345}, stopRc2{12345};
    std::atomic<int> keyRequests{0};
    std::atomic<long long> seekUs{-1};
    std::atomic<int> seekRc{12345};
    std::atomic<bool> seekMade{false};

    // A stop from one of the handle's own callbacks waits for none of its callbacks on other
    // threads: one that another thread had begun before it may still come after it.
    std::unique_ptr<DeliveriesInFlight<Recorder>> inFlight;
    if (ownCallback(row.stopper)) inFlight.reset(new DeliveriesInFlight<Recorder>({&rec}));

    // The stop made by the row's stopper, on whichever thread it runs.
    auto stopNow = [&](std::atomic<int>& rc, std::atomic<long long>& us) {
        const uint32_t h = handle.load();
        long long notYet = -1;
        stopBeganAt.compare_exchange_strong(notYet, nowUs());
        const auto t0 = std::chrono::steady_clock::now();
        rc = stopOf(row.kind, h);
        us = usSince(t0);
        long long none = -1;
        stopReturnedAt.compare_exchange_strong(none, nowUs());
        stopReturned = true;
    };
    // The application's lock of the lock rows: the stopping callback holds it while it stops,
    // and a callback of the other thread waits for it meanwhile (a timed wait: the fault it
    // guards makes the stop wait for this one, which then gives up at 5 s). The frame callback
    // comes first either way (its frames need the stream thread's records): as the stopper it
    // takes the lock and waits for a raw-data callback to try it; as the waiter it waits for the
    // raw-data callback to take it. Each step waits a bounded time and the row goes on without it.
    const bool appLockRow = row.moment == Moment::AppLockWait;
    TimedAppLock appLock;
    std::atomic<bool> appLockHeld{false}, appLockTried{false}, waiterCame{false};
    std::atomic<pid_t> waiterTid{0};
    auto waitForAppLock = [&] {
        if (!appLockRow || !armed.load()) return;
        if (row.stopper == Stopper::OwnFrame && !appLockHeld.load()) return;
        if (waiterCame.exchange(true)) return;
        waiterTid = threadId();
        waitUntil([&] { return appLockHeld.load(); }, 2000);
        appLockTried = true;
        if (appLock.try_lock_for(std::chrono::seconds(5))) appLock.unlock();
    };
    // A callback of the handle: stops when armed and it is the stopper.
    // Own callbacks let a random number of their calls pass once armed.
    std::atomic<int> pass{row.stopper == Stopper::OwnRaw || row.stopper == Stopper::OwnFrame ? uniform(0, 12) : 0};
    auto ownStop = [&](Stopper which) {
        if (row.stopper != which || !armed.load()) return;
        // The raw-data callback of a lock row stops once the frame callback waits for the lock.
        if (appLockRow && which == Stopper::OwnRaw && !waiterCame.load()) return;
        if (pass.fetch_sub(1) > 0) return;
        if (fired.exchange(true)) return;
        std::unique_lock<TimedAppLock> app(appLock, std::defer_lock);
        if (appLockRow) {
            app.lock();
            appLockHeld = true;
            waitUntil([&] { return appLockTried.load() && threadSleeps(waiterTid.load()); }, 2000);
        }
        stopNow(stopRc, stopUs);
        rec.stopped();
    };
    auto seekFromCallback = [&](int which, uint32_t h) {
        if (seekCallback != which || !armed.load() || seekMade.exchange(true)) return;
        const auto t0 = std::chrono::steady_clock::now();
        seekRc = SdkMultiRecord::seek(h, 1, 1000);
        seekUs = usSince(t0);
    };
    // Another handle's callback stops this one while this one's raw-data callback stops the other:
    // stops that cross (each waits for the other's callbacks, a circle when both wait).
    std::atomic<bool> crossed{false};
    std::atomic<long long> crossUs{-1};
    std::atomic<int> crossRc{12345};
    uint32_t otherHandle = 0;
    rec.onRawRecord = [&](uint32_t h, size_t) {
        seekFromCallback(0, h);
        if (row.stopper == Stopper::OwnFrame) waitForAppLock();
        ownStop(Stopper::OwnRaw);
        if (row.stopper == Stopper::OtherHandle && armed.load() && !crossed.exchange(true)) {
            const auto t0 = std::chrono::steady_clock::now();
            crossRc = NORIX_SDK_StopRealPlay(otherHandle);
            crossUs = usSince(t0);
            other.stopped();
        }
    };
    std::atomic<long long> endAtUs{-1};  // the 12 was told
    rec.onState = [&](uint32_t h, int state) {
        if (state == 12) {
            long long none = -1;
            endAtUs.compare_exchange_strong(none, nowUs());
        }
        seekFromCallback(1, h);
        if (atTheEnd && state != 12) return;
        ownStop(Stopper::OwnStatus);
    };
    g_row.onFrame = [&](uint32_t h) {
        seekFromCallback(2, h);
        if (row.stopper == Stopper::OwnRaw) waitForAppLock();
        ownStop(Stopper::OwnFrame);
    };
    g_row.onDecrypt = [&](uint32_t, const std::string&) {
        ++keyRequests;
        ownStop(Stopper::OwnDecrypt);
    };

    if (row.stopper == Stopper::OtherHandle) {
        other.onRawRecord = [&](uint32_t, size_t) {
            if (!armed.load() || fired.exchange(true)) return;
            stopNow(stopRc, stopUs);
            rec.stopped();
        };
        const int rc = NORIX_SDK_StartRealPlay(user, &otherHandle, "VDR://local/dvsid=1001/camera=2", 0, &Recorder::onRaw,
                                               &Recorder::onStatus, &other);
        ASSERT_EQ(0, rc) << lastError().second;
        other.setHandle(otherHandle);
    }
    if (m_baseThreads < 0) {
        m_baseThreads = runningThreads();
        m_baseFds = countEntries("/proc/self/fd");
    }

    // The seeks of a seeker at the end: when each began and returned.
    std::mutex seekerLock;
    std::vector<std::pair<long long, long long>> seekerCalls;
    // (returned at, code) of the seeks into the record a range ended with (nothing to play).
    std::vector<std::pair<long long, int>> endRecordSeeks;

    // Fires the stopper that is not a callback of the handle: the stop on this thread's helpers,
    // or Logout or Cleanup.
    std::vector<std::thread> helpers;
    std::atomic<long long> endUs{-1};
    std::atomic<int> endRc{12345};
    auto fire = [&] {
        armed = true;
        switch (row.stopper) {
        case Stopper::OtherThread:
            if (!fired.exchange(true)) helpers.emplace_back([&] { stopNow(stopRc, stopUs); rec.stopped(); });
            break;
        case Stopper::SecondStop:
            if (!fired.exchange(true)) {
                helpers.emplace_back([&] { stopNow(stopRc, stopUs); });
                helpers.emplace_back([&] { stopNow(stopRc2, stopUs2); });
            }
            break;
        case Stopper::Logout:
        case Stopper::Cleanup:
            if (!fired.exchange(true))
                helpers.emplace_back([&] {
                    long long notYet = -1;
                    stopBeganAt.compare_exchange_strong(notYet, nowUs());
                    const auto t0 = std::chrono::steady_clock::now();
                    endRc = row.stopper == Stopper::Logout ? NORIX_SDK_Logout(user) : NORIX_SDK_Cleanup();
                    endUs = usSince(t0);
                    stopReturnedAt = nowUs();
                    rec.stopped();
                    stopReturned = true;
                });
            break;
        default:
            break;  // a callback stops once armed
        }
    };

    // The start, on a thread of its own: it may wait for the platform.
    std::atomic<int> startRc{12345};
    std::atomic<bool> startReturned{false};
    const ScopedHook<SdkTestHooks::HandleWritten> written([&](uint32_t h, uint64_t) {
        uint32_t none = 0;
        handle.compare_exchange_strong(none, h);
        rec.setHandle(h);
    });
    if (row.moment == Moment::AfterFailedWrite) limit.reset(new FileSizeLimit(rlim_t(uniform(20, 120)) * 1024));
    std::thread starter([&] {
        uint32_t h = 0;
        startRc = startOf(row, user, &h, rec, frames, path);
        startReturned = true;
    });
    auto started = [&] { return waitUntil([&] { return startReturned.load(); }, 20000); };
    auto records = [&](size_t n) {
        return rec.waitFor([n](Recorder& r) { return r.rawTypes.size() >= n; }, 20000);
    };

    switch (row.moment) {
    case Moment::StartHeld:
        watchdog.must(waitUntil([&] { return userManager->heldStarts() > 0; }, 20000), "the testbed holds no start");
        sleepUs(uniform(0, 30000));
        fire();
        if (row.stopper == Stopper::Logout || row.stopper == Stopper::Cleanup) {
            // The platform answers the start its logout or cleanup cut once the start returned,
            // while the logout or cleanup waits for that answer to stop its stream.
            const int after = uniform(0, 5000);
            helpers.emplace_back([&, after] {
                waitUntil([&] { return startReturned.load(); }, 20000);
                sleepUs(after);
                userManager->setRecordStartHeld(dayTime("080000"), false);
            });
        }
        break;
    case Moment::DvsInfoHeld:
        watchdog.must(waitUntil([&] {
            return handle.load() != 0 && kit.requestsReceived(testbed::UserManager::kModule, dvsInfo) > dvsInfoAsked;
        }, 20000), "the DVS's information was never asked for");
        sleepUs(uniform(0, 30000));
        fire();
        break;
    case Moment::StartRunning:
        watchdog.must(waitUntil([&] { return handle.load() != 0; }, 20000), "the start wrote no handle");
        sleepUs(uniform(0, 40000));
        fire();
        break;
    case Moment::Playing:
        watchdog.must(started(), "the start did not return");
        if (row.stopper == Stopper::OwnDecrypt) {
            // The key request comes with the first encrypted records: registered at a random
            // moment of them.
            sleepUs(uniform(0, 40000));
            armed = true;
            EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(handle.load(), &decryptCallback, nullptr));
            break;
        }
        if (row.stopper == Stopper::OwnFrame) {
            armed = true;
            break;
        }
        records(size_t(uniform(1, 25)));
        fire();
        break;
    case Moment::SeekUnanswered: {
        watchdog.must(started(), "the start did not return");
        watchdog.must(records(3), "fewer than 3 records came");
        helpers.emplace_back([&] {
            const auto t0 = std::chrono::steady_clock::now();
            seekRc = SdkMultiRecord::seek(handle.load(), 1, 1000);
            seekUs = usSince(t0);
            seekReturnedAt = nowUs();
        });
        sleepUs(uniform(0, 300000));
        fire();
        break;
    }
    case Moment::SeekFromCallback:
        watchdog.must(started(), "the start did not return");
        watchdog.must(records(3), "fewer than 3 records came");
        if (row.stopper == Stopper::OwnDecrypt) break;
        armed = true;
        // The seek comes from the chosen callback (a status comes with the seek's own states);
        // then the stop.
        sleepUs(uniform(0, 300000));
        fire();
        break;
    case Moment::NothingToPlaySought:
        watchdog.must(started(), "the start did not return");
        // From the 12 on, another thread seeks every millisecond, alternately into the record the
        // end came from (the last one, refused) and back to the first, until the stop returned.
        helpers.emplace_back([&] {
            if (!rec.waitState(12, 20000)) return;
            for (int i = 0; !stopReturned.load(); ++i) {
                const long long began = nowUs();
                const int rc = SdkMultiRecord::seek(handle.load(), 1, i % 2 == 0 ? 5000 : 0);
                const long long returned = nowUs();
                {
                    std::lock_guard<std::mutex> lk(seekerLock);
                    seekerCalls.emplace_back(began, returned);
                    if (i % 2 == 0) endRecordSeeks.emplace_back(returned, rc);
                }
                sleepUs(1000);
            }
        });
        if (ownCallback(row.stopper)) {
            armed = true;  // the status callback of the 12
            break;
        }
        rec.waitState(12, 30000);
        sleepUs(uniform(0, 100000));
        fire();
        break;
    case Moment::AppLockWait:
        watchdog.must(started(), "the start did not return");
        watchdog.must(rec.waitFor([](Recorder& r) { return r.frames >= 3; }, 20000), "fewer than 3 frames came");
        armed = true;
        break;
    case Moment::AheadHeld: {
        watchdog.must(waitUntil([&] { return userManager->heldStarts() > 0; }, 20000), "the testbed holds no start");
        // The first record plays meanwhile: its records come, within a "second".
        const auto t0 = std::chrono::steady_clock::now();
        watchdog.must(started(), "the start did not return");
        EXPECT_TRUE(records(11)) << "the first record's records did not come while the one ahead is held";
        EXPECT_LT(usSince(t0), stopBoundUs()) << "the first record waited " << usSince(t0) / 1000
                                          << " ms for the held start of the one ahead";
        if (ownCallback(row.stopper)) {
            armed = true;
            break;
        }
        sleepUs(uniform(0, 100000));
        fire();
        if (row.stopper == Stopper::Logout || row.stopper == Stopper::Cleanup) {
            // The platform answers the start of the record ahead once the logout or cleanup
            // began, while that waits for the answer to stop its stream.
            const int after = uniform(0, 5000);
            helpers.emplace_back([&, after] {
                sleepUs(after);
                userManager->setRecordStartHeld(dayTime("080002"), false);
            });
        }
        break;
    }
    case Moment::SeekerAtTheEnd:
        watchdog.must(started(), "the start did not return");
        watchdog.must(records(3), "fewer than 3 records came");
        // Seeks every millisecond (into a range's last record), each waiting for its answer (a
        // range's own seek that opens a record is answered), until the stop returned.
        helpers.emplace_back([&] {
            while (!stopReturned.load()) {
                const long long began = nowUs();
                SdkMultiRecord::seek(handle.load(), 1, 5000);
                const long long returned = nowUs();
                {
                    std::lock_guard<std::mutex> lk(seekerLock);
                    seekerCalls.emplace_back(began, returned);
                }
                sleepUs(1000);
            }
        });
        // Then stopped as at the 12.
        [[fallthrough]];
    case Moment::AtTheEnd:
        watchdog.must(started(), "the start did not return");
        if (ownCallback(row.stopper)) {
            armed = true;  // the status callback of the 12, or a record or frame near it
            break;
        }
        rec.waitState(12, 30000);
        sleepUs(uniform(0, 3000));
        fire();
        break;
    case Moment::AfterFailedWrite:
        watchdog.must(started(), "the start did not return");
        rec.waitFor([](Recorder& r) { return r.states.size() >= 2 || r.rawTypes.size() >= 200; }, 20000);
        sleepUs(uniform(0, 20000));
        fire();
        break;
    case Moment::AfterLinkCut: {
        watchdog.must(started(), "the start did not return");
        records(3);
        const std::string bystander = "VDR://local/dvsid=1001/camera=2";
        for (const auto& s : userManager->streams())
            if (!s.stopped && !(row.stopper == Stopper::OtherHandle && s.url == bystander && s.method == "startLiveStream"))
                media.cut(s.sessionId);
        sleepUs(uniform(0, 100000));
        fire();
        break;
    }
    default:
        break;
    }
    // Own callbacks that never came (a stream that ended or was cut, a start refused): the row
    // stops from here, as an application would. A key request must come.
    if (ownCallback(row.stopper) || row.stopper == Stopper::OtherHandle)
        waitUntil([&] { return stopReturned.load(); },
                  atTheEnd || row.stopper == Stopper::OwnDecrypt ? 20000 : appLockRow ? 10000 : 2000);
    if (row.stopper == Stopper::OwnDecrypt)
        EXPECT_EQ(1, keyRequests.load()) << "the stream's key request was not told to the callback registered for it";
    if (!fired.exchange(true)) {
        armed = true;
        helpers.emplace_back([&] { stopNow(stopRc, stopUs); rec.stopped(); });
    }
    watchdog.must(waitUntil([&] { return stopReturned.load(); }, 30000), "the stop did not return");
    for (std::thread& t : helpers) t.join();
    if (row.moment == Moment::StartHeld) userManager->setRecordStartHeld(dayTime("080000"), false);
    if (row.moment == Moment::DvsInfoHeld) kit.setHold(testbed::UserManager::kModule, dvsInfo, false);
    if (row.moment == Moment::AheadHeld) userManager->setRecordStartHeld(dayTime("080002"), false);
    if (nothingToPlay)
        for (const char* at : rangeRecords) userManager->setRecordRefused(dayTime(at), false);
    watchdog.must(started(), "the start did not return");
    starter.join();
    rec.stopped();
    limit.reset();
    // A stop from outside after a callback stopped its handle (the handle may still be being freed
    // by the callback's thread): it returns once the handle is gone, a talkback's microphone too.
    if (ownCallback(row.stopper) || row.stopper == Stopper::OtherHandle) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, stopOf(row.kind, handle.load()));
        EXPECT_LT(usSince(t0), stopBoundUs()) << "a stop after the callback's stop took " << usSince(t0) / 1000 << " ms";
        if (isTalk(row.kind)) EXPECT_EQ(0, Ostrel::Audio::openCaptureSources()) << "the stop returned before the microphone was closed";
    }

    // The stop returned within 1 s, and with 0.
    if (row.stopper == Stopper::Logout || row.stopper == Stopper::Cleanup) {
        EXPECT_EQ(0, endRc.load());
        EXPECT_LT(endUs.load(), kTeardownUs) << kStopperNames[int(row.stopper)] << " took " << endUs.load() / 1000 << " ms";
        longest(m_longestTeardownUs, endUs.load());
    } else {
        EXPECT_EQ(0, stopRc.load());
        EXPECT_LT(stopUs.load(), stopBoundUs()) << "the stop took " << stopUs.load() / 1000 << " ms";
        longest(m_longestStopUs, stopUs.load());
        if (row.stopper == Stopper::SecondStop) {
            EXPECT_EQ(0, stopRc2.load());
            EXPECT_LT(stopUs2.load(), stopBoundUs())
                << "the second stop took " << stopUs2.load() / 1000 << " ms";
        }
    }
    // A seek from a callback never waits; a seek from outside ends with the stop.
    if (row.moment == Moment::SeekFromCallback && seekUs.load() >= 0) {
        EXPECT_LT(seekUs.load(), kSeekFromCallbackUs) << "a seek from a callback waited " << seekUs.load() / 1000 << " ms";
        longest(m_longestSeekUs, seekUs.load());
    }
    if (row.moment == Moment::SeekUnanswered)
        EXPECT_LT(seekReturnedAt.load() - stopReturnedAt.load(), stopBoundUs())
            << "a seek waited " << (seekReturnedAt.load() - stopReturnedAt.load()) / 1000 << " ms past its handle's stop";

    // The end, or failing that the stop, ends every seek's wait: each seek returned within half
    // a "second" of the later of the end and its beginning (of the stop: within a "second").
    if (row.moment == Moment::SeekerAtTheEnd || nothingToPlay) {
        const long long endUs = endAtUs.load() >= 0 ? endAtUs.load() : stopReturnedAt.load();
        const long long limitUs = endAtUs.load() >= 0 ? kSecondUs / 2 : stopBoundUs();
        std::lock_guard<std::mutex> lk(seekerLock);
        for (const auto& c : seekerCalls)
            if (c.second >= endUs)
                EXPECT_LT(c.second - std::max(c.first, endUs), limitUs)
                    << "a seek " << (c.first < endUs ? "the end met" : "after the end") << " returned "
                    << (c.second - std::max(c.first, endUs)) / 1000 << " ms after the later of the two";
    }
    // Seeks into the record a range ended with are refused as after a played end.
    if (nothingToPlay) {
        const int refused = row.kind == Kind::Range ? NORIX_SDK_E_NETWORK : NORIX_SDK_E_NOT_SUPPORTED;
        std::lock_guard<std::mutex> lk(seekerLock);
        for (const auto& e : endRecordSeeks)
            if (e.first < stopBeganAt.load())
                EXPECT_EQ(refused, e.second) << "a seek into the record the range ended with, before the stop";
    }
    if (crossed.load()) {
        EXPECT_EQ(0, crossRc.load());
        EXPECT_LT(crossUs.load(), stopBoundUs()) << "the crossing stop took " << crossUs.load() / 1000 << " ms";
    }
    if (otherHandle != 0 && !crossed.load() && row.stopper != Stopper::Logout && row.stopper != Stopper::Cleanup) {
        EXPECT_EQ(0, NORIX_SDK_StopRealPlay(otherHandle));
        other.stopped();
    }
    // No callback after the stop returned, and none after the 12.
    EXPECT_EQ(0, rec.late()) << "a callback came after the stop returned";
    EXPECT_EQ(0, other.late()) << "a callback of the other handle came after its stop returned";
    {
        const std::vector<int> states = rec.stateNumbers();
        for (size_t i = 0; i + 1 < states.size(); ++i)
            if (states[i] == 12) ADD_FAILURE() << "state " << states[i + 1] << " after the 12";
    }
    EXPECT_LE(keyRequests.load(), 1) << "a key request told more than once";
    // No link, thread or descriptor left: what the row stopped ends within kSettleMs.
    const auto settleFrom = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, kSettleMs)) << media.openLinks() << " media links left";
    if (!waitUntil([&] { return runningThreads() <= m_baseThreads + kThreadSlack; }, kSettleMs))
        ADD_FAILURE() << runningThreads() << " threads running against " << m_baseThreads << " at the first row ("
                      << countEntries("/proc/self/task") << " in all, " << Ostrel::Base::KeptThread::parkedCount()
                      << " of them parked by design)";
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/fd") <= m_baseFds + 6; }, kSettleMs))
        << countEntries("/proc/self/fd") << " descriptors against " << m_baseFds;
    longest(m_longestSettleMs, usSince(settleFrom) / 1000);
    longest(m_longestRowMs, usSince(rowFrom) / 1000);

    g_row.onFrame = nullptr;
    g_row.onDecrypt = nullptr;
    if (row.stopper == Stopper::Cleanup) {
        ASSERT_EQ(0, NORIX_SDK_Init());
    } else if (row.stopper != Stopper::Logout) {
        EXPECT_EQ(0, NORIX_SDK_Logout(user));
    }
    userManager->forgetStoppedStreams();
    if (failuresSoFar() > failuresBefore) {
        // Every thread's stack at the failure, for a check that failed without the watchdog.
        std::cout << "FAILED " << replay << ": every thread's stack follows (standard error)" << std::endl;
        printStacks();
    }
}

class NoiseTableShard : public NoiseTable, public ::testing::WithParamInterface<int> {};

// One shard of the table under one of CI's seeds.
TEST_P(NoiseTableShard, RowsKeepTheirPromises) {
    const std::vector<Row> rows = allRows();
    std::vector<Row> mine;
    for (size_t i = 0; i < rows.size(); ++i)
        if (int(i % kShards) == GetParam()) mine.push_back(rows[i]);
    runRows(mine, kSeeds[GetParam()], kPermille, kMaxUs);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoiseTableShard, ::testing::Range(0, kShards));

// ---- The player's rows ---------------------------------------------------------------------
// An encrypted live view with decoded frames (no window): the decryption callback registered,
// replaced or removed while the stream's key request is delivered, a key given while the view
// stops, the view restarted while notices of its old stream are queued. Each racing call comes
// after a random delay spread over the first encrypted records (the span in which the request is
// raised and delivered).
struct KeyLog {
    std::mutex lock;
    std::vector<uint32_t> handles;  // the handle of each request told
    int told(uint32_t h) {
        std::lock_guard<std::mutex> lk(lock);
        return int(std::count(handles.begin(), handles.end(), h));
    }
};
KeyLog g_keys;

int NORIX_CALLBACK loggedDecrypt(uint32_t h, const void*, void*) {
    std::lock_guard<std::mutex> lk(g_keys.lock);
    g_keys.handles.push_back(h);
    return 0;
}

class NoiseTablePlayer : public NoiseTable, public ::testing::WithParamInterface<int> {};

void NoiseTable::runPlayerRow(PlayerRow row, uint64_t seed, int repetition) {
    const std::string name = kPlayerRowNames[int(row)];
    const std::string replay = "row '" + name + "' seed " + std::to_string(seed) + " (replay: NORIX_NOISE_ROW='" +
                               name + "' NORIX_TIMING_NOISE=" + std::to_string(seed) + ":" +
                               std::to_string(kPlayerPermille) + ":" + std::to_string(kMaxUs) +
                               " NorixSdkNoiseTableTests --gtest_filter='*Replay*')";
    SCOPED_TRACE(replay);
    const int failuresBefore = failuresSoFar();
    RowWatchdog watchdog(replay, kRowLimitMs);
    std::mt19937_64 rng(seed * 1000003u + std::hash<std::string>()(name) + uint64_t(repetition) * 7919u);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto sleepUs = [](int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };
    encryptLive(true);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    const char* const camera = "VDR://local/dvsid=1001/camera=1";
    auto startView = [&](Recorder& rec) {
        uint32_t h = 0;
        const int rc = NORIX_SDK_StartRealPlayEx(user, &h, camera, 0, &Recorder::onRaw, &Recorder::onStatus,
                                                 &Recorder::onFrame, &rec);
        EXPECT_EQ(0, rc) << lastError().second;
        rec.setHandle(h);
        return rc == 0 ? h : 0u;
    };
    auto timed = [&](const std::function<void()>& call) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        return usSince(t0);
    };
    // The span in which the view's key request is raised and delivered: measured once, on a view
    // whose callback is registered at its start.
    if (m_requestUs < 0) {
        Recorder probe;
        const uint32_t p = startView(probe);
        watchdog.must(p != 0, "the view did not start");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(p, &loggedDecrypt, nullptr));
        EXPECT_TRUE(waitUntil([&] { return g_keys.told(p) > 0; }, 15000)) << "the key request was never told";
        m_requestUs = usSince(t0);
        EXPECT_EQ(0, NORIX_SDK_StopRealPlay(p));
        probe.stopped();
        std::cout << "a view's key request is told " << m_requestUs / 1000 << " ms after its start" << std::endl;
    }
    // The racing call lands within a few milliseconds of the request's delivery.
    auto aroundRequest = [&] { return uniform(int(std::max<long long>(0, m_requestUs - 5000)), int(m_requestUs + 5000)); };
    const int workersBefore = ZR_PlayerTest_WorkersStarted();
    Recorder rec;
    // The request is raised as the first encrypted records reach the player: the racing call
    // follows the first record by a random delay over the span in which the request is told
    std::atomic<bool> recordsCame{false};
    const size_t racingRecord = 1;
    rec.onRawRecord = [&](uint32_t, size_t n) {
        if (n >= racingRecord) recordsCame = true;
    };
    // (told 15 to 35 ms after the first record on an idle machine, under this noise)
    auto nearRequest = [&] {
        waitUntil([&] { return recordsCame.load(); }, 15000);
        sleepUs(uniform(12000, 32000));
    };
    uint32_t h = startView(rec);
    watchdog.must(h != 0, "the view did not start");
    switch (row) {
    case PlayerRow::Registered:
    case PlayerRow::Replaced: {
        nearRequest();
        EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &loggedDecrypt, nullptr));
        if (row == PlayerRow::Replaced) {
            sleepUs(uniform(0, 5000));
            EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &loggedDecrypt, &rec));
        }
        // Told once: to the callback registered when it was raised, or at its registration.
        EXPECT_TRUE(waitUntil([&] { return g_keys.told(h) > 0; }, 15000)) << "the key request was never told";
        EXPECT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, m_key->key.data(), int(m_key->key.size())));
        EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.frames >= 3; }, 20000)) << "no frame with the key";
        break;
    }
    case PlayerRow::Removed: {
        EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &loggedDecrypt, nullptr));
        nearRequest();
        std::atomic<bool> removed{false};
        std::thread remover([&] {
            EXPECT_LT(timed([&] { EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, nullptr, nullptr)); }),
                      kSecondUs)
                << "the removal waited";
            removed = true;
        });
        const bool returned = waitUntil([&] { return removed.load(); }, 10000);
        if (!returned) watchdog.fail("removing the decryption callback did not return: a deadlock");
        remover.join();
        break;
    }
    case PlayerRow::KeyDuringStop: {
        EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &loggedDecrypt, nullptr));
        EXPECT_TRUE(waitUntil([&] { return g_keys.told(h) > 0; }, 15000)) << "the key request was never told";
        EXPECT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h, m_key->key.data(), int(m_key->key.size())));
        // The player's channel of the view: the one that keeps the key now.
        int channel = -1;
        for (int ch = 0; ch < 256 && channel < 0; ++ch)
            if (ZR_PlayerTest_KeyState(ch) & 1) channel = ch;
        watchdog.must(channel >= 0, "no player channel keeps the view's key");
        // The stop's span on the player's channel (it clears the channel's callbacks, then the
        // channel) lasts microseconds, and a key call through the handle is let in only before
        // the handle's stop begins, milliseconds before it. The key is given over and over on
        // two threads until the stop has ended it, each call coming right after the one before:
        // through the handle, and on the view's player channel (what a key call through the
        // handle that entered before the stop does there). Some call lands in the stop's span.
        const char* const key = m_key->key.data();
        const int keyLength = int(m_key->key.size());
        std::atomic<bool> go{false}, stopReturned{false};
        std::atomic<int> viaHandle{0}, viaChannel{0};
        auto bounded = [&](const std::function<bool()>& give) {
            while (!go.load()) std::this_thread::yield();
            const auto t0 = std::chrono::steady_clock::now();
            while (give() && usSince(t0) < 3 * kSecondUs) {
            }
        };
        std::thread handleGiver([&] {
            bounded([&] {
                const int rc = NORIX_SDK_SetMediaDecryptInfo(h, key, keyLength);
                // Given, refused by the stopped handle, or found the channel stopped.
                const bool notPlaying = rc == -1 && lastError().second.find("-109") != std::string::npos;
                EXPECT_TRUE(rc == 0 || rc == -202 || notPlaying)
                    << "a key given through the handle as it stops: " << rc << " " << lastError().second;
                ++viaHandle;
                return rc == 0 && !stopReturned.load();
            });
        });
        std::thread channelGiver([&] {
            bounded([&] {
                const int rc = ZR_Player_SetDecryptKey(channel, key, keyLength);
                EXPECT_TRUE(rc == ZR_PLAYER_OK || rc == ZR_PLAYER_E_NOT_PLAYING || rc == ZR_PLAYER_E_BAD_CHANNEL)
                    << "a key given on the stopping channel: " << rc;
                ++viaChannel;
                return rc == ZR_PLAYER_OK && !stopReturned.load();
            });
        });
        go = true;
        sleepUs(uniform(0, 2000));
        EXPECT_LT(timed([&] { EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h)); }), kSecondUs);
        stopReturned = true;
        rec.stopped();
        handleGiver.join();
        channelGiver.join();
        // A key given after the stop answers as on a stopped handle, and a stopped channel.
        EXPECT_EQ(-202, NORIX_SDK_SetMediaDecryptInfo(h, key, keyLength)) << "a key given after the stop";
        const int afterRc = ZR_Player_SetDecryptKey(channel, key, keyLength);
        EXPECT_TRUE(afterRc == ZR_PLAYER_E_NOT_PLAYING || afterRc == ZR_PLAYER_E_BAD_CHANNEL)
            << "a key given on the channel after its stop: " << afterRc;
        // A view with decoded frames only decodes in the process: no worker for it, also not
        // for a key that came during its stop.
        EXPECT_EQ(workersBefore, ZR_PlayerTest_WorkersStarted())
            << "a key given during the stop started a worker for the stopped channel (" << viaHandle.load()
            << " keys given through the handle, " << viaChannel.load() << " on the channel)";
        h = 0;
        break;
    }
    case PlayerRow::Restarted: {
        EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, &loggedDecrypt, nullptr));
        nearRequest();
        EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h));
        rec.stopped();
        // The next view takes the channel while notices of the old stream may still be queued.
        Recorder again;
        const uint32_t h2 = startView(again);
        watchdog.must(h2 != 0, "the second view did not start");
        EXPECT_EQ(0, NORIX_SDK_RegisterMediaDecryptNotifyHandler(h2, &loggedDecrypt, nullptr));
        EXPECT_TRUE(waitUntil([&] { return g_keys.told(h2) > 0; }, 15000)) << "the new stream's key request was never told";
        EXPECT_EQ(0, NORIX_SDK_SetMediaDecryptInfo(h2, m_key->key.data(), int(m_key->key.size())));
        EXPECT_TRUE(again.waitFor([](Recorder& r) { return r.frames >= 3; }, 20000)) << "no frame with the key";
        EXPECT_EQ(1, g_keys.told(h2));
        EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h2));
        again.stopped();
        EXPECT_EQ(0, again.late());
        break;
    }
    default:
        break;
    }
    if (h != 0) {
        EXPECT_LT(timed([&] { EXPECT_EQ(0, NORIX_SDK_StopRealPlay(h)); }), kSecondUs);
        rec.stopped();
        EXPECT_LE(g_keys.told(h), 1) << "a key request told more than once";
    }
    EXPECT_EQ(0, rec.late()) << "a callback came after the stop returned";
    EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }, 5000)) << media.openLinks() << " media links left";
    EXPECT_EQ(0, NORIX_SDK_Logout(user));
    encryptLive(false);
    userManager->forgetStoppedStreams();
    if (failuresSoFar() > failuresBefore) {
        std::cout << "FAILED " << replay << ": every thread's stack follows (standard error)" << std::endl;
        printStacks();
    }
}

TEST_P(NoiseTablePlayer, RowsKeepTheirPromises) {
    const int repeat = 3 * repetitions();
    const uint64_t seed = kSeeds[GetParam()];
    Ostrel::Base::setTimingNoise(seed, kPlayerPermille, kMaxUs);
    for (int r = 0; r < int(PlayerRow::kCount); ++r)
        for (int i = 0; i < repeat && !HasFatalFailure(); ++i) runPlayerRow(PlayerRow(r), seed, i);
    Ostrel::Base::setTimingNoise(0, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoiseTablePlayer, ::testing::Range(0, 4));

// The table is data: every cell is a row or skipped for a stated reason, and every handle kind,
// stopper and moment has rows.
TEST(NoiseTableRows, EveryKindStopperAndMomentHasRows) {
    const std::vector<Row> rows = allRows();
    for (int k = 0; k < int(Kind::kCount); ++k)
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return int(r.kind) == k; })) << kKindNames[k];
    for (int s = 0; s < int(Stopper::kCount); ++s)
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return int(r.stopper) == s; }))
            << kStopperNames[s];
    for (int m = 0; m < int(Moment::kCount); ++m)
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return int(r.moment) == m; }))
            << kMomentNames[m];
    std::cout << rows.size() << " rows of " << int(Kind::kCount) * int(Stopper::kCount) * int(Moment::kCount)
              << " cells" << std::endl;
}

// One row (NORIX_NOISE_ROW, a part of its name) under the environment's noise.
TEST_F(NoiseTable, Replay) {
    const char* want = std::getenv("NORIX_NOISE_ROW");
    if (!want) GTEST_SKIP() << "set NORIX_NOISE_ROW";
    if (!*want) {
        std::fprintf(stderr, "NORIX_NOISE_ROW='' refused: expected a row's name or a part of it\n");
        GTEST_FAIL() << "NORIX_NOISE_ROW is empty";
    }
    uint64_t seed = 1;
    unsigned permille = kPermille, maxUs = kMaxUs;
    std::string refusal;
    if (!environmentNoise(&seed, &permille, &maxUs, &refusal)) GTEST_FAIL() << refusal;
    std::vector<Row> rows;
    for (const Row& r : allRows())
        if (r.name().find(want) != std::string::npos) rows.push_back(r);
    std::vector<PlayerRow> playerRows;
    for (int r = 0; r < int(PlayerRow::kCount); ++r)
        if (std::string(kPlayerRowNames[r]).find(want) != std::string::npos) playerRows.push_back(PlayerRow(r));
    ASSERT_FALSE(rows.empty() && playerRows.empty()) << "no row named " << want;
    if (!rows.empty()) runRows(rows, seed, permille, maxUs);
    Ostrel::Base::setTimingNoise(seed, permille, maxUs);
    for (PlayerRow r : playerRows)
        for (int i = 0; i < 2; ++i) runPlayerRow(r, seed, i);
}

// The whole table under NORIX_NOISE_SEEDS seeds from the environment's seed on.
TEST_F(NoiseTable, LongRun) {
    uint64_t n = 0;
    std::string refusal;
    if (!envNumber("NORIX_NOISE_SEEDS", 1, 100000, 0, &n, &refusal)) GTEST_FAIL() << refusal;
    if (n == 0) GTEST_SKIP() << "set NORIX_NOISE_SEEDS";
    uint64_t seed = 1;
    unsigned permille = 300, maxUs = 5000;
    if (!environmentNoise(&seed, &permille, &maxUs, &refusal)) GTEST_FAIL() << refusal;
    for (uint64_t i = 0; i < n && !HasFatalFailure(); ++i) {
        runRows(allRows(), seed + uint64_t(i), permille, maxUs);
        Ostrel::Base::setTimingNoise(seed + uint64_t(i), permille, maxUs);
        for (int r = 0; r < int(PlayerRow::kCount); ++r) runPlayerRow(PlayerRow(r), seed + uint64_t(i), 0);
        Ostrel::Base::setTimingNoise(0, 0, 0);
    }
}

}  // namespace
