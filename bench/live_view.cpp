// bench-libs: NorixSdk testbed MediaDock ZRQClient ZRQ Protocol Base ViewerKit X11 Xdamage
//
// Live views of real 1080p25 H.264 through the SDK's exports into small X windows of an Xvfb:
// 1, 16 and 64 views at once, each from the testbed media server through the player library and
// the worker process.
//
// The views are tiles of 240x135 on a 1920x1080 wall of 8x8. Reported per view count: time to
// first picture (from each view's start call to its first picture presented into the window;
// median and maximum over the views; beside them the time the start calls took one after another
// and the time from the first start to the last first picture), pictures presented per second per view over the measuring period
// (4 s, once the backlog the views built while starting has drained: settle_ms)
// (counted by the X server, see PresentCounter.h; records delivered to the raw-data callback are
// printed beside them), the views that presented at least 24 pictures/s, and the worker's CPU
// per presented picture. The baseline, measured first in the same run, is FFmpeg (libavcodec, one
// thread) decoding the same stream alone: frames per CPU second, minimum and median of 3 runs. The
// summary prints the frames per second the views needed (views x 25) against what the worker's
// CPU would give at the baseline's cost per frame, and the ratio of the worker's CPU per frame
// to the baseline's (RATIO worker_cpu_per_picture_64; its baseline is decoded again just before
// the 64 views start and just after they stop, so that both sides see the same load). Beside it,
// RATIO worker_cpu_per_picture_64_vs_64_decoders takes as baseline 64 libavcodec decoders running
// at once at 25 pictures/s each, the way the worker's decoders meet each other's memory traffic.
//
// Needs Xvfb, the PlayWorker program (beside libViewerKit or $NORIX_PLAYWORKER) and the FFmpeg
// plug-in (the build's decoder tree or $NORIX_DECODER_DIR).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Base/MemPool.h"
#include "DirectDecode.h"
#include "PresentCounter.h"
#include "ProbeUntil.h"
#include "ProcessCpu.h"
#include "SdkBenchPlatform.h"
#include "SoakFigures.h"
#include "ViewerKit/ViewerKitTesting.h"
#include "norix/norix_sdk.h"
#include "testbed/MediaGen.h"
#include "testbed/XServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

// The camera of both modes: 2 s of 1080p25 H.264 at 4 Mbit/s, a key frame a second.
bool generateCameraStream(testbed::EncodedStream& stream, std::string* error) {
    testbed::VideoOptions v;
    v.width = 1920;
    v.height = 1080;
    v.frameCount = 50;
    v.gop = 25;
    v.bitRateKbps = 4000;
    return testbed::generateVideo(testbed::MediaCodec::H264, v, stream, error);
}

// A live session that serves the stream.
testbed::SessionPlan livePlan(const testbed::EncodedStream& stream) {
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::Live;
    plan.content = std::make_shared<testbed::StreamContent>(testbed::StreamContent::fromEncoded(stream));
    return plan;
}

// Starts `views` live views of the camera, the i-th by start(i, &handle); their handles (0
// where a start failed), for NORIX_SDK_StopRealPlay.
template <class Start>
std::vector<uint32_t> startViews(int views, Start start) {
    std::vector<uint32_t> handles(static_cast<size_t>(views), 0);
    for (int i = 0; i < views; ++i) start(i, &handles[size_t(i)]);
    return handles;
}

struct Platform {
    testbed::XServer x;
    SdkBenchPlatform core;  // after the X server: stops before it
    testbed::EncodedStream stream;
    Display* display = nullptr;
    uint32_t user = 0;
    bool ok = false;

    bool start() {
        if (!startPlayerEnvironment(x, 1920, 1080, NORIX_BENCH_DECODER_TREE, NORIX_BENCH_PLAYWORKER))
            return fail("Xvfb could not be started");
        std::string error;
        if (!generateCameraStream(stream, &error)) return fail(error);
        if (!testbed::World::parse(kOneCameraWorld, core.world, &error)) return fail(error);
        if (!core.startServices()) return fail("platform");
        const testbed::SessionPlan plan = livePlan(stream);
        core.media.setDefaultPlan(plan);
        core.startUsers();
        core.users->setPlan("startLiveStream", plan);
        if (const char* failed = core.startSdkAsAlice(&user)) return fail(failed);
        XInitThreads();
        display = XOpenDisplay(nullptr);
        return ok = display != nullptr;
    }
    bool fail(const std::string& why) {
        std::fprintf(stderr, "live_view: %s\n", why.c_str());
        return false;
    }
    ~Platform() {
        if (ok) NORIX_SDK_Cleanup();
        if (display) XCloseDisplay(display);
    }
};

Platform& platform() { return startedOnce<Platform>(); }

std::atomic<uint64_t> g_records[64];

void NORIX_CALLBACK onRaw(uint32_t, const char* record, uint32_t, void* user) {
    if (record[3] == 0 || record[3] == 1) g_records[reinterpret_cast<intptr_t>(user)].fetch_add(1);
}

double workerCpuMs() { return benchsupport::processCpuMs(ZR_PlayerTest_WorkerPid()); }

double g_baselineFps = 0;  // median of the baseline runs, frames per CPU second

double threadCpuSeconds() { return benchsupport::cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// `runs` decodings of the stream by libavcodec alone, on this thread: frames per CPU second of
// each, appended to `fps`. CPU time of this thread: the machine may be busy with other work.
// Decoding only, as libavcodec's users decode (a copy of every picture into fresh memory is not).
void decodeAlone(const testbed::EncodedStream& stream, int runs, std::vector<double>& fps) {
    for (int run = 0; run < runs; ++run) {
        DirectH264 decoder;
        const double c0 = threadCpuSeconds();
        const int64_t pictures = decoder.decode(stream);
        const double s = threadCpuSeconds() - c0;
        if (pictures > 0) fps.push_back(double(pictures) / s);
    }
}

// libavcodec as the worker meets it at 64 views: 64 decoders at once, each on its own thread
// decoding its copy of the stream at 25 pictures/s for the stream's length, their references
// competing for the same caches and memory bandwidth. CPU milliseconds per picture over all
// 64 threads, appended to `msPerPicture`.
void decode64AtOnce(const testbed::EncodedStream& stream, std::vector<double>& msPerPicture) {
    constexpr int kDecoders = 64;
    std::atomic<int64_t> pictures{0};
    std::atomic<int64_t> cpuNs{0};
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDecoders; ++i)
        threads.emplace_back([&, i] {
            DirectH264 decoder;
            // Staggered across the 40 ms of a picture, as views started one after another are.
            auto due = start + std::chrono::microseconds(40000 * i / kDecoders);
            double cpu = 0;
            int64_t made = 0;
            for (const auto& f : stream.frames) {
                std::this_thread::sleep_until(due);
                due += std::chrono::milliseconds(40);
                const double c0 = threadCpuSeconds();
                made += decoder.decodeFrame(f.data);
                cpu += threadCpuSeconds() - c0;
            }
            pictures.fetch_add(made);
            cpuNs.fetch_add(int64_t(cpu * 1e9));
        });
    for (std::thread& t : threads) t.join();
    if (pictures.load() > 0) msPerPicture.push_back(double(cpuNs.load()) / 1e6 / double(pictures.load()));
}

double medianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_FFmpegDecodeAlone(benchmark::State& state) {
    Platform& p = platform();
    if (!p.ok) {
        state.SkipWithError("platform not up");
        return;
    }
    std::vector<double> fps;
    for (auto _ : state) decodeAlone(p.stream, 3, fps);
    if (fps.empty()) return state.SkipWithError("the stream did not decode");
    g_baselineFps = medianOf(fps);
    state.counters["fps_min"] = *std::min_element(fps.begin(), fps.end());
    state.counters["fps_median"] = g_baselineFps;
}

// A wall of 8x8 tiles of 240x135.
std::vector<Window> makeWall(Display* d, int views) {
    std::vector<Window> windows;
    for (int i = 0; i < views; ++i) {
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), (i % 8) * 240, (i / 8) * 135, 240, 135, 0, 0, 0);
        XMapWindow(d, w);
        windows.push_back(w);
    }
    XSync(d, False);
    return windows;
}

// The headline figures of the 64-view run, and its CPU budget (ms of CPU per second).
double g_viewsAt24fps64 = -1, g_firstPictureMedian64 = -1;
double g_workerCpuPerSecond64 = -1, g_presentedPerSecond64 = -1, g_recordsPerSecond64 = -1;
// libavcodec alone around the 64-view run (3 decodings before its views start, 3 after they
// stop), frames per CPU second: the baseline of worker_cpu_per_picture_64, measured under the
// same load as the views.
std::vector<double> g_baselineAround64;
// 64 libavcodec decoders at once around the 64-view run (decode64AtOnce), ms per picture.
std::vector<double> g_sixtyFourAround64;
std::string g_load64;

void BM_LiveViews(benchmark::State& state) {
    Platform& p = platform();
    static PresentCounter presents;
    if (!p.ok || !presents.open()) {
        state.SkipWithError("platform not up, or no DAMAGE extension");
        return;
    }
    const int views = int(state.range(0));
    for (auto _ : state) {
        if (views == 64) {
            decodeAlone(p.stream, 3, g_baselineAround64);
            decode64AtOnce(p.stream, g_sixtyFourAround64);
        }
        std::vector<Window> windows = makeWall(p.display, views);
        for (int i = 0; i < views; ++i) g_records[i] = 0;
        presents.watch(windows);
        // Each view's first picture counts from its own start call, as a user who opens a tile
        // sees it; presents are read between the starts so that one seen while later views are
        // still being started is timed when it came, not when the loop ended.
        const auto t0 = Clock::now();
        std::vector<Clock::time_point> started(static_cast<size_t>(views));
        const std::vector<uint32_t> handles = startViews(views, [&](int i, uint32_t* handle) {
            started[size_t(i)] = Clock::now();
            NORIX_SDK_StartRealPlay(p.user, handle, kOneCamera, NORIX_HWND(windows[size_t(i)]), &onRaw, nullptr,
                                    reinterpret_cast<void*>(intptr_t(i)));
            presents.poll();
        });
        const double startsMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // First pictures, up to 60 s.
        auto allShown = [&] {
            for (Window w : windows)
                if (presents.count(w) == 0) return false;
            return true;
        };
        probeUntil(t0 + std::chrono::seconds(60), -1, [&] { presents.poll(); }, allShown);
        // The views started together build a backlog while they start; the pacing stage then
        // presents faster than the camera sends until it is drained. The steady state is what is
        // measured: half-second windows until one presents no more than the records that came
        // in it (5% margin), at most 10 s.
        const auto s0 = Clock::now();
        for (;;) {
            uint64_t p0 = 0, r0 = 0, p1 = 0, r1 = 0;
            for (int i = 0; i < views; ++i) {
                p0 += presents.count(windows[size_t(i)]);
                r0 += g_records[i].load();
            }
            const auto w0 = Clock::now();
            while (Clock::now() - w0 < std::chrono::milliseconds(500)) {
                usleep(2000);
                presents.poll();
            }
            for (int i = 0; i < views; ++i) {
                p1 += presents.count(windows[size_t(i)]);
                r1 += g_records[i].load();
            }
            if (double(p1 - p0) <= 1.05 * double(r1 - r0) || Clock::now() - s0 > std::chrono::seconds(10)) break;
        }
        state.counters["settle_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
        // Presents, records and the worker's CPU over 4 s.
        std::vector<uint64_t> before(static_cast<size_t>(views), 0), recordsBefore(static_cast<size_t>(views), 0);
        for (int i = 0; i < views; ++i) {
            before[size_t(i)] = presents.count(windows[size_t(i)]);
            recordsBefore[size_t(i)] = g_records[i];
        }
        const double cpu0 = workerCpuMs();
        const auto m0 = Clock::now();
        while (Clock::now() - m0 < std::chrono::seconds(4)) {
            usleep(2000);
            presents.poll();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - m0).count();
        const double cpuPerSecond = (workerCpuMs() - cpu0) / seconds;
        if (views == 64) g_load64 = benchsupport::loadAverage();
        int held = 0;
        double total = 0, records = 0;
        for (int i = 0; i < views; ++i) {
            const double rate = double(presents.count(windows[size_t(i)]) - before[size_t(i)]) / seconds;
            total += rate;
            held += rate >= 24.0;
            records += double(g_records[i].load() - recordsBefore[size_t(i)]) / seconds;
        }
        std::vector<double> firsts;
        double allShownMs = 0;
        for (int i = 0; i < views; ++i) {
            const Window w = windows[size_t(i)];
            if (presents.count(w) == 0) continue;
            firsts.push_back(std::chrono::duration<double, std::milli>(presents.first(w) - started[size_t(i)]).count());
            allShownMs = std::max(allShownMs, std::chrono::duration<double, std::milli>(presents.first(w) - t0).count());
        }
        for (uint32_t h : handles) NORIX_SDK_StopRealPlay(h);
        presents.unwatchAll();
        for (Window w : windows) XDestroyWindow(p.display, w);
        XSync(p.display, False);
        if (views == 64) {
            decodeAlone(p.stream, 3, g_baselineAround64);
            decode64AtOnce(p.stream, g_sixtyFourAround64);
        }

        std::sort(firsts.begin(), firsts.end());
        const double median = firsts.empty() ? -1 : firsts[firsts.size() / 2];
        state.counters["views_shown"] = double(firsts.size());
        state.counters["first_picture_ms_median"] = median;
        state.counters["first_picture_ms_max"] = firsts.empty() ? -1 : firsts.back();
        state.counters["starts_ms"] = startsMs;             // all start calls, one after another
        state.counters["all_shown_ms"] = allShownMs;        // from the first start to the last first picture
        state.counters["presented_per_s_per_view"] = total / views;
        state.counters["records_per_s_per_view"] = records / views;
        state.counters["views_at_24fps"] = held;
        state.counters["worker_cpu_ms_per_s"] = cpuPerSecond;
        if (views == 64) {
            g_viewsAt24fps64 = held;
            g_firstPictureMedian64 = median;
            g_workerCpuPerSecond64 = cpuPerSecond;
            g_presentedPerSecond64 = total;
            g_recordsPerSecond64 = records;
        }
        if (g_baselineFps > 0 && total > 0) {
            // Worker CPU per presented picture against FFmpeg's own cost per frame (1000 / fps ms);
            // and what the worker's CPU would decode at FFmpeg's cost: when views x 25 is above
            // the machine's cores x fps_ffmpeg_one_core, decoding alone is the limit.
            const double workerMsPerPicture = cpuPerSecond / total;
            state.counters["worker_ms_per_presented"] = workerMsPerPicture;
            state.counters["ratio_to_ffmpeg_alone"] = workerMsPerPicture / (1000.0 / g_baselineFps);
            state.counters["fps_needed"] = views * 25.0;
            state.counters["fps_ffmpeg_one_core"] = g_baselineFps;
            state.counters["fps_ffmpeg_all_cores"] = g_baselineFps * double(sysconf(_SC_NPROCESSORS_ONLN));
        }
    }
}

BENCHMARK(BM_FFmpegDecodeAlone)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveViews)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Soak --------------------------------------------------------------------------------------
//
// bench_live_view --soak_minutes=N [--soak_views=V] [--soak_warmup_minutes=W] runs instead of the
// benchmarks: for N minutes it repeats a cycle of what an application does all day (V live views of
// the 1080p camera with no window and a decoded-frame handler, kept 10 to 20 s, then stopped; a
// playback of a record with the handler for 3 s; a download of that record; a record query; a
// logout and a new login). The heap swings by a large part of itself as views start and stop, so
// the process is sampled at two fixed points of each cycle only: at its end, once everything of the
// cycle has stopped and the threads, descriptors and child processes have stayed the same for a
// second ("idle"), and 8 s after the views started ("up"). Each cycle prints the RSS as it stands
// (no malloc_trim), the heap in use (mallinfo2), RSS minus heap, what malloc holds, its arenas and
// the free bytes they keep (malloc_info), the media pool's blocks (all and free), threads,
// descriptors and child processes. The growth per hour after the warm-up (W minutes, 10 or a
// third of the run when shorter) is the slope of the least-squares line through the samples,
// against the line's level where the warm-up ends. Ends with RATIO soak_rss_growth_pct_per_hour
// and soak_heap_growth_pct_per_hour (idle series) and their _views_up counterparts. With
// --soak_exit_holding=1 it leaves without tearing anything down, so that a heap profiler shows
// what the process holds at the end by allocation site.


struct SoakPlatform {
    SdkBenchPlatform core;
    testbed::EncodedStream stream;
    uint32_t user = 0;
    bool start() {
        // No allocator setting of ours: the process runs with glibc's malloc as it comes, as an
        // application that embeds the SDK does.
        ::setenv("NORIX_AUDIO_SINK", "null", 1);
        ::setenv("NORIX_DECODER_DIR", NORIX_BENCH_DECODER_TREE, 0);
        ::setenv("NORIX_PLAYWORKER", NORIX_BENCH_PLAYWORKER, 0);
        std::string error;
        if (!generateCameraStream(stream, &error) || !testbed::World::parse(oneCameraWorldWithRecord(100), core.world, &error) ||
            !core.startServices()) {
            std::fprintf(stderr, "soak: platform: %s\n", error.c_str());
            return false;
        }
        core.startUsers();
        core.users->setPlan("startLiveStream", livePlan(stream));
        if (const char* failed = core.startSdkAsAlice(&user)) {
            std::fprintf(stderr, "soak: %s failed\n", failed);
            return false;
        }
        return true;
    }
};

std::atomic<uint64_t> g_soakFrames{0};
std::atomic<int> g_soakEnded{0};
void NORIX_CALLBACK onSoakFrame(uint32_t, const NORIX_SDK_DecodedFrameInfo*, void*) { g_soakFrames.fetch_add(1); }
void NORIX_CALLBACK onSoakStatus(uint32_t, int state, const void*, const char*, void*) {
    if (state == 12) g_soakEnded.fetch_add(1);
}

struct SoakCycleSample {
    double minute = 0;
    benchsupport::ProcessFigures f;
    benchsupport::ArenaFigures a;
    double poolMb = 0, poolFreeMb = 0;  // the media pool's blocks (part of the heap), and its free ones
};

void printSoakSample(const char* series, int cycle, const SoakCycleSample& s) {
    std::printf("soak %-4s cycle %4d %6.1f min: rss %7.1f MiB  heap %7.1f MiB  rss-heap %6.1f MiB  malloc holds "
                "%7.1f MiB  arenas %2d free %6.1f MiB  media pool %6.1f MiB (free %6.1f)  threads %4d  fds %4d  children %d  "
                "frames %llu\n",
                series, cycle, s.minute, s.f.rssMb, s.f.heapMb, s.f.rssMb - s.f.heapMb, s.f.arenaMb, s.a.arenas,
                s.a.freeMb, s.poolMb, s.poolFreeMb, s.f.threads, s.f.fds, s.f.children, static_cast<unsigned long long>(g_soakFrames.load()));
    std::fflush(stdout);
}

// The process's figures now, `t0` being the soak's start.
SoakCycleSample takeSoakSample(Clock::time_point t0) {
    SoakCycleSample s;
    s.minute = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
    s.f = benchsupport::processFigures();
    s.a = benchsupport::arenaFigures();
    if (Ostrel::Base::DynamicMemPool* pool = Ostrel::Base::DynamicMemPool::instance()) {
        const Ostrel::Base::DynamicMemPool::Stats stats = pool->stats();
        s.poolMb = double(stats.bytes) / 1048576.0;
        s.poolFreeMb = double(stats.freeBytes) / 1048576.0;
    }
    return s;
}

// Prints a series' growth after the warm-up and its RATIO lines (rss and heap) under `suffix`.
void reportSoakSeries(const char* series, const char* suffix, const std::vector<SoakCycleSample>& samples,
                      double warm) {
    auto pick = [&](auto value) {
        std::vector<benchsupport::SoakSample> out;
        for (const SoakCycleSample& s : samples) out.push_back({s.minute, value(s.f)});
        return out;
    };
    const benchsupport::Growth rss = benchsupport::growthPerHour(pick([](const auto& f) { return f.rssMb; }), warm);
    const benchsupport::Growth heap = benchsupport::growthPerHour(pick([](const auto& f) { return f.heapMb; }), warm);
    const benchsupport::Growth gap =
        benchsupport::growthPerHour(pick([](const auto& f) { return f.rssMb - f.heapMb; }), warm);
    const benchsupport::Growth threads =
        benchsupport::growthPerHour(pick([](const auto& f) { return double(f.threads); }), warm);
    const benchsupport::Growth fds = benchsupport::growthPerHour(pick([](const auto& f) { return double(f.fds); }), warm);
    if (!rss.ok || !heap.ok) {
        std::printf("soak %s: too few samples after a warm-up of %.1f min to measure growth\n", series, warm);
        return;
    }
    std::printf("soak %s: %d samples after %.1f min: rss %.1f MiB %+.2f MiB/h (%+.2f%%/h); heap %.1f MiB %+.2f MiB/h "
                "(%+.2f%%/h); rss-heap %.1f MiB %+.2f MiB/h; threads %+.2f/h; fds %+.2f/h\n",
                series, rss.samples, warm, rss.level, rss.slopePerHour, rss.pctPerHour, heap.level, heap.slopePerHour,
                heap.pctPerHour, gap.level, gap.slopePerHour, threads.slopePerHour, fds.slopePerHour);
    std::printf("RATIO soak_rss_growth_pct_per_hour%s %.2f\n", suffix, rss.pctPerHour);
    std::printf("RATIO soak_heap_growth_pct_per_hour%s %.2f\n", suffix, heap.pctPerHour);
}

int runSoak(int minutes, int views, double warmupMinutes, bool exitHolding) {
    SoakPlatform p;
    if (!p.start()) return 1;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::minutes(minutes);
    auto take = [t0] { return takeSoakSample(t0); };
    std::vector<SoakCycleSample> idle, up;
    printSoakSample("idle", 0, take());
    const std::string download = "/tmp/bench-live-view-soak-" + std::to_string(::getpid()) + ".zrmd";
    unsigned seed = 12345;
    int cycles = 0, unsettled = 0;
    while (Clock::now() < end) {
        ++cycles;
        const auto viewsStarted = Clock::now();
        const std::vector<uint32_t> handles = startViews(views, [&](int, uint32_t* handle) {
            NORIX_SDK_StartRealPlayEx(p.user, handle, kOneCamera, 0, nullptr, nullptr, &onSoakFrame, nullptr);
        });
        std::this_thread::sleep_until(viewsStarted + std::chrono::seconds(8));
        up.push_back(take());
        printSoakSample("up", cycles, up.back());
        std::this_thread::sleep_until(viewsStarted + std::chrono::seconds(10 + int(rand_r(&seed) % 11)));
        for (uint32_t h : handles) NORIX_SDK_StopRealPlay(h);

        uint32_t play = 0;
        if (NORIX_SDK_StartPlaybackEx(p.user, &play, kOneCameraRecord, 0, nullptr, &onSoakStatus, &onSoakFrame, nullptr) == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            NORIX_SDK_StopPlayback(play);
        }
        const int ended = g_soakEnded.load();
        uint32_t down = 0;
        if (NORIX_SDK_StartDownload(p.user, &down, kOneCameraRecord, download.c_str(), nullptr, &onSoakStatus, nullptr) == 0) {
            const auto limit = Clock::now() + std::chrono::seconds(20);
            while (g_soakEnded.load() == ended && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            NORIX_SDK_StopDownload(down);
        }
        uint32_t query = 0, total = 0;
        if (NORIX_SDK_QueryRecordOpen(p.user, &query, kOneCameraRecord, &total) == 0) {
            static NORIX_SDK_RecordFileInfos page;
            uint8_t finished = 0;
            NORIX_SDK_QueryRecordFindNext(query, &page, &finished);
            NORIX_SDK_QueryRecordClose(query);
        }
        NORIX_SDK_Logout(p.user);
        p.user = 0;
        if (!p.core.login(&p.user, "alice", "secret")) std::fprintf(stderr, "soak: login failed\n");
        // The testbed runs in this process and keeps a report of every link and stream it served;
        // those of the cycle are dropped, so that what grows is the client's.
        p.core.media.forgetClosedLinks();
        p.core.userManager->forgetStoppedStreams();
        p.core.userManager->forgetRequestLog();
        // The cycle's end: everything of it has stopped; the sample waits for the threads, the
        // descriptors and the worker processes to stay put.
        if (!benchsupport::waitSettled()) ++unsettled;
        idle.push_back(take());
        printSoakSample("idle", cycles, idle.back());
    }
    std::remove(download.c_str());
    std::remove((download + ".index").c_str());
    const double warm = warmupMinutes >= 0 ? warmupMinutes : std::min(10.0, minutes / 3.0);
    std::printf("soak: %d cycles of %d views in %d min (%d ends did not settle within 15 s)\n", cycles, views, minutes,
                unsettled);
    if (!idle.empty() && !up.empty()) {
        std::printf("soak idle first/last: rss %.1f -> %.1f MiB, heap %.1f -> %.1f MiB, threads %d -> %d, fds %d -> %d\n",
                    idle.front().f.rssMb, idle.back().f.rssMb, idle.front().f.heapMb, idle.back().f.heapMb,
                    idle.front().f.threads, idle.back().f.threads, idle.front().f.fds, idle.back().f.fds);
    }
    reportSoakSeries("idle", "", idle, warm);
    reportSoakSeries("up", "_views_up", up, warm);
    if (exitHolding) {
        // For a heap profiler: leave with everything still held, so that what the process holds
        // at the end shows as not freed, by allocation site.
        std::fflush(nullptr);
        _exit(0);
    }
    NORIX_SDK_Cleanup();
    return 0;
}


// ---- Full-mix soak -----------------------------------------------------------------------------
//
// bench_live_view --soak_mix=full --soak_minutes=N [--soak_warmup_minutes=W] [--soak_views=V]
//                 [--soak_world=FILE] [--soak_relogin_every=R] [--soak_skip=PARTS]
// runs what a client on a video wall does all day, through the C interface only, against the
// `testbed` program (a child process, so that this process holds the client alone) with the demo
// world (examples/world.json unless FILE is given). Each cycle:
//   - V live views (16 unless given) spread over the world's cameras, with a decoded-frame
//     handler and no window, kept 10 to 20 s and stopped;
//   - a playback of the first record of the first camera with records, with three seeks (to a
//     quarter, a half and three quarters of it), each waited for until a picture from behind it
//     arrives;
//   - a download of that record, compared byte for byte with the first cycle's download;
//   - a record query of every camera;
//   - requests of every DVS (database entry, description, disks, camera channels, state and
//     capabilities);
//   - every third cycle (every R-th; never with 0) a logout and a new login.
// For diagnosis, PARTS (comma-separated: playback, download, queries, dvs) are left out of the
// cycle; a few minutes (--soak_minutes=6 --soak_warmup_minutes=2) show what glibc keeps grow.
// The process is sampled at one fixed point of the cycle, its end, once threads, descriptors and
// child processes have stayed put for a second: the resident size as it stands, the heap in use
// (mallinfo2), what malloc holds (mallinfo2's arena plus mapped blocks) and its arenas and their
// free bytes (malloc_info). Ends with RATIO soak_rss_growth_pct_per_hour,
// soak_heap_growth_pct_per_hour and soak_malloc_holds_growth_pct_per_hour over the samples after
// the warm-up (W minutes; 10, or a third of a shorter run), and the counts of failed calls and of
// downloads that differed from the first. --soak_exit_holding=1 works as in the soak above.
// glibc's arenas (one per thread that allocated, up to 8 per core) fill to their working sets over
// the first half hour or so, and most of an hour's growth measured from minute 10 is that; the
// slope a long run keeps shows after a longer warm-up (--soak_minutes=100 --soak_warmup_minutes=40).

// The testbed program with a world, in a process of its own; stopped when this ends.
struct TestbedProgram {
    pid_t pid = -1;
    int webPort = 0;
    std::string ready;
    bool start(const std::string& world) {
        ready = "/tmp/bench-soak-testbed-" + std::to_string(::getpid()) + ".ready";
        std::remove(ready.c_str());
        const std::string queues = std::string(NORIX_BENCH_SOURCE_DIR) + "/src/Lib/NorixSdk/zrq_queue.xml";
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 1);
            ::execl(NORIX_BENCH_TESTBED, NORIX_BENCH_TESTBED, "--world", world.c_str(), "--queues", queues.c_str(),
                    "--ready", ready.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < limit) {
            std::ifstream in(ready);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("web_port=", 0) == 0) webPort = std::atoi(line.c_str() + 9);
            if (webPort > 0) return true;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~TestbedProgram() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        std::remove(ready.c_str());
    }
};

// What one playback, download or view reports through its status handler.
struct MixWatch {
    std::atomic<uint64_t> frames{0};
    std::atomic<int> ended{0};
};
void NORIX_CALLBACK onMixFrame(uint32_t, const NORIX_SDK_DecodedFrameInfo*, void* user) {
    g_soakFrames.fetch_add(1);
    if (user) static_cast<MixWatch*>(user)->frames.fetch_add(1);
}
void NORIX_CALLBACK onMixStatus(uint32_t, int state, const void*, const char*, void* user) {
    if (state == 12 && user) static_cast<MixWatch*>(user)->ended.fetch_add(1);
}

template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether two files hold the same bytes. Read through a buffer on the stack: blocks of 128 KiB
// or more from malloc would change how glibc keeps the process's memory, which the soak measures.
bool sameBytes(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    char bx[16384], by[16384];
    for (;;) {
        x.read(bx, sizeof bx);
        y.read(by, sizeof by);
        const std::streamsize n = x.gcount();
        if (n != y.gcount() || std::memcmp(bx, by, size_t(n)) != 0) return false;
        if (n == 0) return true;
    }
}

struct FullMix {
    uint32_t user = 0, centre = 12;
    int webPort = 0;
    std::vector<uint32_t> dvss;
    std::vector<std::string> cameras;
    std::string record;
    std::string firstDownload;  // the first cycle's download, kept to compare the others with
    int failed = 0, differing = 0, downloads = 0;
    std::unique_ptr<NORIX_SDK_DvsListInfos> dvsPage{new NORIX_SDK_DvsListInfos};
    std::unique_ptr<NORIX_SDK_CameraListInfos> cameraPage{new NORIX_SDK_CameraListInfos};
    std::unique_ptr<NORIX_SDK_RecordFileInfos> records{new NORIX_SDK_RecordFileInfos};
    std::unique_ptr<NORIX_SDK_DvsBasicInfo> basic{new NORIX_SDK_DvsBasicInfo};
    std::unique_ptr<NORIX_SDK_DvsDBInfo> db{new NORIX_SDK_DvsDBInfo};
    std::unique_ptr<NORIX_SDK_DvsDiskInfos> disks{new NORIX_SDK_DvsDiskInfos};
    std::unique_ptr<NORIX_SDK_CameraChannelInfos> channels{new NORIX_SDK_CameraChannelInfos};

    bool call(int result, const char* what) {
        if (result == 0) return true;
        ++failed;
        int code = 0;
        char text[256] = "";
        NORIX_SDK_GetLastError(&code, text, sizeof text);
        std::fprintf(stderr, "soak: %s: %d (%d %s)\n", what, result, code, text);
        return false;
    }
    bool login() {
        NORIX_SDK_LoginInfo info{};
        return call(NORIX_SDK_Login(&user, "127.0.0.1", webPort, "demo", "demo", &info, 10), "NORIX_SDK_Login");
    }
    // The DVSs and cameras of the centre, once.
    bool listWorld() {
        NORIX_SDK_KelInfo kel{};
        if (!call(NORIX_SDK_QueryKelInfo(user, 0, &kel), "NORIX_SDK_QueryKelInfo")) return false;
        centre = kel.zrqId;
        uint32_t total = 0;
        for (uint32_t page = 0, seen = 0; page == 0 || seen < total; ++page, seen += dvsPage->count) {
            if (!call(NORIX_SDK_GetDvsList(user, centre, page, &total, dvsPage.get()), "NORIX_SDK_GetDvsList") ||
                dvsPage->count == 0)
                break;
            for (uint32_t i = 0; i < dvsPage->count; ++i) dvss.push_back(dvsPage->infos[i].dvsId);
        }
        for (uint32_t page = 0, seen = 0; page == 0 || seen < total; ++page, seen += cameraPage->count) {
            if (!call(NORIX_SDK_GetDvsCameraList(user, centre, page, &total, cameraPage.get()), "NORIX_SDK_GetDvsCameraList") ||
                cameraPage->count == 0)
                break;
            for (uint32_t i = 0; i < cameraPage->count; ++i)
                cameras.push_back("VDR://" + std::to_string(centre) + "/dvsid=" + std::to_string(cameraPage->infos[i].dvsId) +
                                  "/Cameras=" + std::to_string(cameraPage->infos[i].index));
        }
        return !dvss.empty() && !cameras.empty();
    }
    // A record query of every camera; the first record found becomes the one played and downloaded.
    void queryRecords() {
        for (const std::string& camera : cameras) {
            const std::string condition = camera + "?starttime=20000101T000000Z&stoptime=20991231T235959Z";
            uint32_t query = 0, total = 0;
            uint8_t finished = 0;
            if (!call(NORIX_SDK_QueryRecordOpen(user, &query, condition.c_str(), &total), "NORIX_SDK_QueryRecordOpen"))
                continue;
            if (call(NORIX_SDK_QueryRecordFindNext(query, records.get(), &finished), "NORIX_SDK_QueryRecordFindNext") &&
                record.empty() && records->count > 0)
                record = records->files[0].url;
            NORIX_SDK_QueryRecordClose(query);
        }
    }
    void askDvss() {
        for (uint32_t dvs : dvss) {
            call(NORIX_SDK_GetDvsDBInfo(user, centre, dvs, db.get()), "NORIX_SDK_GetDvsDBInfo");
            call(NORIX_SDK_GetDvsBasicInfo(user, centre, dvs, basic.get()), "NORIX_SDK_GetDvsBasicInfo");
            call(NORIX_SDK_GetDvsDiskInfo(user, centre, dvs, disks.get()), "NORIX_SDK_GetDvsDiskInfo");
            call(NORIX_SDK_GetCameraChannelInfos(user, centre, dvs, 0, channels.get()), "NORIX_SDK_GetCameraChannelInfos");
            int online = 0, count = 0;
            call(NORIX_SDK_GetDvsState(user, centre, dvs, &online), "NORIX_SDK_GetDvsState");
            NORIX_SDK_DvsCapability capabilities[NORIX_SDK_CAPABILITY_MAX];
            call(NORIX_SDK_GetDvsCapability(user, centre, dvs, capabilities, &count), "NORIX_SDK_GetDvsCapability");
        }
    }
    // The record played with three seeks, each waited for until a picture from behind it came.
    void playWithSeeks() {
        MixWatch watch;
        uint32_t play = 0;
        if (!call(NORIX_SDK_StartPlaybackEx(user, &play, record.c_str(), 0, nullptr, &onMixStatus, &onMixFrame, &watch),
                  "NORIX_SDK_StartPlaybackEx"))
            return;
        if (!waitFor([&] { return watch.frames.load() > 0; }, std::chrono::seconds(20))) ++failed;
        int64_t duration = 0;
        call(NORIX_SDK_ControlPlaybackState(play, 6, nullptr, &duration), "NORIX_SDK_ControlPlaybackState (duration)");
        for (int quarter = 1; quarter <= 3 && duration > 0; ++quarter) {
            NORIX_SDK_PlaybackSeekParam seek{};
            seek.seekType = 1;
            seek.milliseconds = duration * 1000 * quarter / 4;
            const uint64_t before = watch.frames.load();
            if (!call(NORIX_SDK_ControlPlaybackState(play, NORIX_PLAYBACK_SEEK, &seek, nullptr),
                      "NORIX_SDK_ControlPlaybackState (seek)"))
                continue;
            if (!waitFor([&] { return watch.frames.load() > before + 2; }, std::chrono::seconds(20))) ++failed;
        }
        call(NORIX_SDK_StopPlayback(play), "NORIX_SDK_StopPlayback");
    }
    // The record downloaded whole, compared with the first download.
    void download(const std::string& path) {
        MixWatch watch;
        uint32_t down = 0;
        if (!call(NORIX_SDK_StartDownload(user, &down, record.c_str(), path.c_str(), nullptr, &onMixStatus, &watch),
                  "NORIX_SDK_StartDownload"))
            return;
        if (!waitFor([&] { return watch.ended.load() > 0; }, std::chrono::seconds(60))) ++failed;
        call(NORIX_SDK_StopDownload(down), "NORIX_SDK_StopDownload");
        ++downloads;
        if (firstDownload.empty()) {
            firstDownload = path + ".first";
            std::rename(path.c_str(), firstDownload.c_str());
        } else if (!sameBytes(path, firstDownload)) {
            ++differing;
        }
    }
};

// Whether the comma-separated list `skip` names `part`.
bool skips(const std::string& skip, const char* part) {
    return ("," + skip + ",").find("," + std::string(part) + ",") != std::string::npos;
}

int runFullMixSoak(int minutes, int views, double warmupMinutes, const std::string& world, int reloginEvery,
                   const std::string& skip, bool exitHolding) {
    ::setenv("NORIX_AUDIO_SINK", "null", 1);
    ::setenv("NORIX_DECODER_DIR", NORIX_BENCH_DECODER_TREE, 0);
    ::setenv("NORIX_PLAYWORKER", NORIX_BENCH_PLAYWORKER, 0);
    TestbedProgram testbed;
    if (!testbed.start(world)) {
        std::fprintf(stderr, "soak: the testbed program did not start with %s\n", world.c_str());
        return 1;
    }
    FullMix mix;
    mix.webPort = testbed.webPort;
    if (NORIX_SDK_Init() != 0 || !mix.login() || !mix.listWorld()) return 1;
    mix.queryRecords();
    if (mix.record.empty()) {
        std::fprintf(stderr, "soak: no camera of %s has a record\n", world.c_str());
        return 1;
    }
    std::printf("soak: full mix against %s: %zu DVSs, %zu cameras, record %s\n", world.c_str(), mix.dvss.size(),
                mix.cameras.size(), mix.record.c_str());
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::minutes(minutes);
    auto take = [t0] { return takeSoakSample(t0); };
    std::vector<SoakCycleSample> idle;
    printSoakSample("idle", 0, take());
    const std::string download = "/tmp/bench-full-mix-soak-" + std::to_string(::getpid()) + ".zrmd";
    unsigned seed = 12345;
    int cycles = 0, unsettled = 0;
    while (Clock::now() < end) {
        ++cycles;
        const auto viewsStarted = Clock::now();
        const std::vector<uint32_t> handles = startViews(views, [&](int i, uint32_t* handle) {
            const std::string& camera = mix.cameras[size_t(i) % mix.cameras.size()];
            mix.call(NORIX_SDK_StartRealPlayEx(mix.user, handle, camera.c_str(), 0, nullptr, nullptr, &onMixFrame, nullptr),
                     "NORIX_SDK_StartRealPlayEx");
        });
        std::this_thread::sleep_until(viewsStarted + std::chrono::seconds(10 + int(rand_r(&seed) % 11)));
        for (uint32_t h : handles)
            if (h) mix.call(NORIX_SDK_StopRealPlay(h), "NORIX_SDK_StopRealPlay");
        if (!skips(skip, "playback")) mix.playWithSeeks();
        if (!skips(skip, "download")) mix.download(download);
        if (!skips(skip, "queries")) mix.queryRecords();
        if (!skips(skip, "dvs")) mix.askDvss();
        if (reloginEvery > 0 && cycles % reloginEvery == 0) {
            mix.call(NORIX_SDK_Logout(mix.user), "NORIX_SDK_Logout");
            mix.user = 0;
            mix.login();
        }
        if (!benchsupport::waitSettled()) ++unsettled;
        idle.push_back(take());
        printSoakSample("idle", cycles, idle.back());
    }
    for (const std::string& file : {download, download + ".index", mix.firstDownload})
        std::remove(file.c_str());
    const double warm = warmupMinutes >= 0 ? warmupMinutes : std::min(10.0, minutes / 3.0);
    std::printf("soak: %d cycles of %d views, a playback with 3 seeks, a download, %zu record queries and requests of "
                "%zu DVSs in %d min; %d failed calls, %d of %d downloads differed from the first; %d ends did not "
                "settle within 15 s%s%s\n",
                cycles, views, mix.cameras.size(), mix.dvss.size(), minutes, mix.failed, mix.differing, mix.downloads,
                unsettled, skip.empty() ? "" : "; left out: ", skip.c_str());
    if (!idle.empty()) {
        std::printf("soak first/last: rss %.1f -> %.1f MiB, heap %.1f -> %.1f MiB, malloc holds %.1f -> %.1f MiB in "
                    "%d -> %d arenas, threads %d -> %d, fds %d -> %d\n",
                    idle.front().f.rssMb, idle.back().f.rssMb, idle.front().f.heapMb, idle.back().f.heapMb,
                    idle.front().f.arenaMb, idle.back().f.arenaMb, idle.front().a.arenas, idle.back().a.arenas,
                    idle.front().f.threads, idle.back().f.threads, idle.front().f.fds, idle.back().f.fds);
    }
    reportSoakSeries("idle", "", idle, warm);
    {
        std::vector<benchsupport::SoakSample> arena;
        for (const SoakCycleSample& s : idle) arena.push_back({s.minute, s.f.arenaMb});
        const benchsupport::Growth g = benchsupport::growthPerHour(arena, warm);
        if (g.ok) std::printf("RATIO soak_malloc_holds_growth_pct_per_hour %.2f\n", g.pctPerHour);
    }
    if (exitHolding) {
        std::fflush(nullptr);
        _exit(0);  // the testbed program ends with its parent
    }
    if (mix.user) NORIX_SDK_Logout(mix.user);
    NORIX_SDK_Cleanup();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int soakMinutes = 0, soakViews = 16;
    double soakWarmup = -1;
    bool exitHolding = false, fullMix = false;
    int reloginEvery = 3;
    std::string skip;
    std::string world = std::string(NORIX_BENCH_SOURCE_DIR) + "/examples/world.json";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--soak_minutes=", 0) == 0) soakMinutes = std::atoi(arg.c_str() + 15);
        if (arg.rfind("--soak_views=", 0) == 0) soakViews = std::atoi(arg.c_str() + 13);
        if (arg.rfind("--soak_warmup_minutes=", 0) == 0) soakWarmup = std::atof(arg.c_str() + 22);
        if (arg == "--soak_exit_holding=1") exitHolding = true;
        if (arg == "--soak_mix=full") fullMix = true;
        if (arg.rfind("--soak_world=", 0) == 0) world = arg.substr(13);
        if (arg.rfind("--soak_relogin_every=", 0) == 0) reloginEvery = std::atoi(arg.c_str() + 21);
        if (arg.rfind("--soak_skip=", 0) == 0) skip = arg.substr(12);
    }
    if (soakMinutes > 0 && fullMix) return runFullMixSoak(soakMinutes, soakViews > 0 ? soakViews : 16, soakWarmup, world, reloginEvery, skip,
                              exitHolding);
    if (soakMinutes > 0) return runSoak(soakMinutes, soakViews > 0 ? soakViews : 16, soakWarmup, exitHolding);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double baseline64 = g_baselineAround64.empty() ? g_baselineFps : medianOf(g_baselineAround64);
    if (g_viewsAt24fps64 >= 0 && baseline64 > 0 && g_presentedPerSecond64 > 0) {
        // Whether decoding is the limit: the cores' CPU time against what libavcodec alone would
        // spend on 64 x 25 pictures, and what the worker spent per picture it presented.
        const double cores = double(sysconf(_SC_NPROCESSORS_ONLN));
        const double decodeMs = 1000.0 / baseline64, perPicture = g_workerCpuPerSecond64 / g_presentedPerSecond64;
        std::printf("CPU budget at 64 views: %.0f cores give %.0f ms of CPU per s; libavcodec alone needs %.2f ms x 64 x "
                    "25 = %.0f ms per s (%.0f%% of the cores); the worker used %.0f ms per s for %.0f of %d pictures/s, "
                    "%.2f ms per presented picture (%.2fx libavcodec), so 64 x 25 would need %.0f ms per s "
                    "(load average %s)\n",
                    cores, cores * 1000, decodeMs, decodeMs * 64 * 25, decodeMs * 64 * 25 / (cores * 10),
                    g_workerCpuPerSecond64, g_presentedPerSecond64, 64 * 25, perPicture, perPicture / decodeMs,
                    perPicture * 64 * 25, g_load64.c_str());
        // A worker short of CPU still decodes every picture it receives but presents fewer: its
        // CPU per received (decoded) picture shows what a picture costs when the rate is not held.
        if (g_recordsPerSecond64 > 0)
            std::printf("the worker decoded the %.0f pictures/s it received at %.2f ms each (%.2fx libavcodec)\n",
                        g_recordsPerSecond64, g_workerCpuPerSecond64 / g_recordsPerSecond64,
                        g_workerCpuPerSecond64 / g_recordsPerSecond64 / decodeMs);
        std::printf("RATIO worker_cpu_per_picture_64 %.3f\n", perPicture / decodeMs);
        // The same work done by libavcodec alone at the same concurrency: what our passes add on
        // top of decoding 64 streams at once, with decoding's own cost under that load included
        // on both sides.
        if (!g_sixtyFourAround64.empty()) {
            const double atOnce = medianOf(g_sixtyFourAround64);
            std::printf("libavcodec, 64 decoders at once at 25 pictures/s each: %.2f ms per picture (%.2fx one decoder "
                        "alone)\n",
                        atOnce, atOnce / decodeMs);
            std::printf("RATIO worker_cpu_per_picture_64_vs_64_decoders %.3f\n", perPicture / atOnce);
        }
    }
    if (g_viewsAt24fps64 >= 0) {
        std::printf("RATIO views_at_24fps_64 %.0f\n", g_viewsAt24fps64);
        std::printf("RATIO first_picture_ms_64_median %.1f\n", g_firstPictureMedian64);
    }
    return 0;
}
