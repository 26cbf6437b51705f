// bench-libs: GpuPresenter D3D Base testbed
//
// Frames per second of 1080p I420 pictures through GpuPresenterFilter into an offscreen window of
// 1280 x 720 (screen size 1280 x 720, so the present is a plain copy), in play mode 0 (the
// presenter uploads, scales onto the back buffer and presents each frame itself) and play mode 1
// (the presenter uploads and scales into its region of the shared device; the device's render
// thread presents at 25 per second beside it). The baseline is libswscale alone converting and
// scaling the same pictures to 1280 x 720 BGRA with the same filter (bilinear), one thread each.
// Only the filter's receive() is timed: the decoded-frame records are made before, as the
// decoder stage makes them. Prints min and median frames per second of several runs, by the wall
// clock and by the timed thread's CPU time (steadier on a busy machine), and the ratios of the
// medians.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Base/MediaPackage.h"
#include "D3D/Win.h"
#include "GpuPresenter/GpuPresenterFilter.h"
#include "testbed/MediaGen.h"

using Ostrel::Base::MediaPackage;
using Ostrel::Kel::Decoder::FrameData;
using Ostrel::Kel::Render::GpuPresenterFilter;

namespace {

constexpr int kW = 1920, kH = 1080, kOutW = 1280, kOutH = 720, kPictures = 8, kFramesPerRun = 60;

const std::vector<std::vector<uint8_t>>& pictures() {
    static std::vector<std::vector<uint8_t>> p = [] {
        std::vector<std::vector<uint8_t>> out(kPictures);
        for (int i = 0; i < kPictures; ++i) testbed::makePattern(kW, kH, i, out[i]);
        return out;
    }();
    return p;
}

MediaPackage* record(const std::vector<uint8_t>& picture) {
    auto* p = new MediaPackage(MediaPackage::FrameKey, 0, 0, uint32_t(picture.size()), 0, 0, nullptr);
    FrameData frame{};
    frame.info.format = 12;
    frame.info.frameRate = 25;
    frame.info.width = kW;
    frame.info.height = kH;
    p->addCustomData(49, reinterpret_cast<const char*>(&frame), sizeof frame);
    p->addFrameData(reinterpret_cast<const char*>(picture.data()));
    return p;
}

std::mutex gLock;
std::vector<double> gFps[3];     // by the wall clock: swscale alone, play mode 0, play mode 1
std::vector<double> gCpuFps[3];  // by the thread's CPU time

double threadCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of the timed calls of one run.
struct Timer {
    double wall = 0, cpu = 0;
    template <class F>
    void time(F f) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = threadCpuSeconds();
        f();
        cpu += threadCpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};
const char* const kNames[3] = {"libswscale alone", "GpuPresenterFilter, play mode 0", "GpuPresenterFilter, play mode 1"};

void note(int which, int frames, const Timer& t) {
    std::lock_guard<std::mutex> guard(gLock);
    gFps[which].push_back(frames / t.wall);
    gCpuFps[which].push_back(frames / t.cpu);
}

void BM_SwscaleAlone(benchmark::State& state) {
    SwsContext* c = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kOutW, kOutH, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    std::vector<uint8_t> out(size_t(kOutW) * kOutH * 4 + 256);
    for (auto _ : state) {
        Timer t;
        for (int i = 0; i < kFramesPerRun; ++i) {
            const auto& p = pictures()[i % kPictures];
            const uint8_t* planes[4] = {p.data(), p.data() + kW * kH, p.data() + kW * kH * 5 / 4, nullptr};
            int strides[4] = {kW, kW / 2, kW / 2, 0};
            uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
            int dstStrides[4] = {kOutW * 4, 0, 0, 0};
            t.time([&] { sws_scale(c, planes, strides, 0, kH, dst, dstStrides); });
        }
        state.SetIterationTime(t.wall);
        note(0, kFramesPerRun, t);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(c);
}

void BM_Filter(benchmark::State& state) {
    const int mode = int(state.range(0));
    HWND window = D3DLayer::createOffscreenWindow(kOutW, kOutH);
    GpuPresenterFilter filter;
    if (mode == 0)
        filter.setPlayHwnd(window);
    else
        filter.setPlayHwnd(window, RECT{0, 0, kOutW, kOutH}, 0);
    filter.run();
    char* pin = const_cast<char*>(filter.getInputPin()->getId());
    // Set up the presenter and its back end before timing.
    for (int i = 0; i < 3; ++i) filter.receive(record(pictures()[i]), pin);
    for (auto _ : state) {
        Timer t;
        for (int i = 0; i < kFramesPerRun; ++i) {
            MediaPackage* p = record(pictures()[i % kPictures]);
            t.time([&] { filter.receive(p, pin); });
        }
        state.SetIterationTime(t.wall);
        note(1 + mode, kFramesPerRun, t);
    }
    filter.stop();
    D3DLayer::destroyOffscreenWindow(window);
}

BENCHMARK(BM_SwscaleAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseManualTime();
BENCHMARK(BM_Filter)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseManualTime();
BENCHMARK(BM_Filter)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseManualTime();

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    D3DLayer::setScreenSizeForTests(kOutW, kOutH);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pictures();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int k = 0; k < 3; ++k) {
        if (gFps[k].empty()) continue;
        std::printf("1080p I420 -> 1280x720, %s: wall clock min %.1f / median %.1f fps; thread CPU min %.1f / "
                    "median %.1f fps; %zu runs\n",
                    kNames[k], *std::min_element(gFps[k].begin(), gFps[k].end()), median(gFps[k]),
                    *std::min_element(gCpuFps[k].begin(), gCpuFps[k].end()), median(gCpuFps[k]), gFps[k].size());
    }
    const double base = median(gFps[0]), cpuBase = median(gCpuFps[0]);
    for (int k = 1; k < 3; ++k)
        if (base > 0 && cpuBase > 0 && !gFps[k].empty())
            std::printf("ratio %s / libswscale alone (medians): wall clock %.3f, thread CPU %.3f\n", kNames[k],
                        median(gFps[k]) / base, median(gCpuFps[k]) / cpuBase);
    return 0;
}
