// bench-libs: NorixSdk testbed MediaDock ZRQClient ZRQ Protocol Base ViewerKit X11 Xdamage
//
// Live views of real 1080p25 H.264 through the SDK's exports into small X windows of an Xvfb:
// 1, 16 and 64 views at once, each from the testbed media server through the player library and
// the worker process.
//
// The views are tiles of 240x135 on a 1920x1080 wall of 8x8. Reported per view count: time to
// first picture (from the start call to the first picture presented into the window; median and
// maximum over the views), pictures presented per second per view over the measuring period
// (counted by the X server, see PresentCounter.h; records delivered to the raw-data callback are
// printed beside them), the views that presented at least 24 pictures/s, and the worker's CPU
// per presented picture. The baseline, measured first in the same run, is FFmpeg (libavcodec, one
// thread) decoding the same stream alone: frames per CPU second, minimum and median of 3 runs. The
// summary prints the frames per second the views needed (views x 25) against what the worker's
// CPU would give at the baseline's cost per frame, and the ratio of the worker's CPU per frame
// to the baseline's.
//
// Needs Xvfb, the PlayWorker program (beside libViewerKit or $NORIX_PLAYWORKER) and the FFmpeg
// plug-in (the build's decoder tree or $NORIX_DECODER_DIR).

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PresentCounter.h"
#include "SdkBenchPlatform.h"
#include "ViewerKit/ViewerKitTesting.h"
#include "norix/norix_sdk.h"
#include "testbed/MediaGen.h"
#include "testbed/XServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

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
        testbed::VideoOptions v;
        v.width = 1920;
        v.height = 1080;
        v.frameCount = 50;
        v.gop = 25;
        v.bitRateKbps = 4000;
        if (!testbed::generateVideo(testbed::MediaCodec::H264, v, stream, &error)) return fail(error);
        if (!testbed::World::parse(kOneCameraWorld, core.world, &error)) return fail(error);
        if (!core.startServices()) return fail("platform");
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::Live;
        plan.content = std::make_shared<testbed::StreamContent>(testbed::StreamContent::fromEncoded(stream));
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

double workerCpuMs() {
    const int pid = ZR_PlayerTest_WorkerPid();
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < s.size()) {
        const size_t sp = s.find(' ', at);
        f.push_back(s.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    if (f.size() < 13) return 0;
    return (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double g_baselineFps = 0;  // median of the baseline runs, frames per CPU second

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_FFmpegDecodeAlone(benchmark::State& state) {
    Platform& p = platform();
    if (!p.ok) {
        state.SkipWithError("platform not up");
        return;
    }
    std::vector<double> fps;
    for (auto _ : state) {
        for (int run = 0; run < 3; ++run) {
            // CPU time of this thread: the machine may be busy with other work.
            std::vector<std::vector<uint8_t>> pictures;
            const double c0 = threadCpuSeconds();
            testbed::referenceDecodeVideo(p.stream, pictures);
            const double s = threadCpuSeconds() - c0;
            fps.push_back(double(pictures.size()) / s);
        }
    }
    std::sort(fps.begin(), fps.end());
    g_baselineFps = fps[fps.size() / 2];
    state.counters["fps_min"] = fps.front();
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

// The headline figures of the 64-view run.
double g_viewsAt24fps64 = -1, g_firstPictureMedian64 = -1;

void BM_LiveViews(benchmark::State& state) {
    Platform& p = platform();
    static PresentCounter presents;
    if (!p.ok || !presents.open()) {
        state.SkipWithError("platform not up, or no DAMAGE extension");
        return;
    }
    const int views = int(state.range(0));
    for (auto _ : state) {
        std::vector<Window> windows = makeWall(p.display, views);
        std::vector<uint32_t> handles(static_cast<size_t>(views), 0);
        for (int i = 0; i < views; ++i) g_records[i] = 0;
        presents.watch(windows);
        const auto t0 = Clock::now();
        for (int i = 0; i < views; ++i)
            NORIX_SDK_StartRealPlay(p.user, &handles[size_t(i)], kOneCamera,
                                    NORIX_HWND(windows[size_t(i)]), &onRaw, nullptr,
                                    reinterpret_cast<void*>(intptr_t(i)));
        // First pictures, up to 60 s.
        auto allShown = [&] {
            for (Window w : windows)
                if (presents.count(w) == 0) return false;
            return true;
        };
        while (!allShown() && Clock::now() - t0 < std::chrono::seconds(60)) {
            usleep(1000);
            presents.poll();
        }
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
        int held = 0;
        double total = 0, records = 0;
        for (int i = 0; i < views; ++i) {
            const double rate = double(presents.count(windows[size_t(i)]) - before[size_t(i)]) / seconds;
            total += rate;
            held += rate >= 24.0;
            records += double(g_records[i].load() - recordsBefore[size_t(i)]) / seconds;
        }
        std::vector<double> firsts;
        for (Window w : windows)
            if (presents.count(w) > 0)
                firsts.push_back(std::chrono::duration<double, std::milli>(presents.first(w) - t0).count());
        for (uint32_t h : handles) NORIX_SDK_StopRealPlay(h);
        presents.unwatchAll();
        for (Window w : windows) XDestroyWindow(p.display, w);
        XSync(p.display, False);

        std::sort(firsts.begin(), firsts.end());
        const double median = firsts.empty() ? -1 : firsts[firsts.size() / 2];
        state.counters["views_shown"] = double(firsts.size());
        state.counters["first_picture_ms_median"] = median;
        state.counters["first_picture_ms_max"] = firsts.empty() ? -1 : firsts.back();
        state.counters["presented_per_s_per_view"] = total / views;
        state.counters["records_per_s_per_view"] = records / views;
        state.counters["views_at_24fps"] = held;
        state.counters["worker_cpu_ms_per_s"] = cpuPerSecond;
        if (views == 64) {
            g_viewsAt24fps64 = held;
            g_firstPictureMedian64 = median;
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_viewsAt24fps64 >= 0) {
        std::printf("RATIO views_at_24fps_64 %.0f\n", g_viewsAt24fps64);
        std::printf("RATIO first_picture_ms_64_median %.1f\n", g_firstPictureMedian64);
    }
    return 0;
}
