// bench-libs: PictureStage FilterFramework Base testbed DecoderTree
//
// CPU time per picture of 1080p H.264 through PictureStage with the FFmpeg plug-in (decoding,
// packing into I420 straight into the decoded-frame record, the video pin), beside libavcodec
// decoding the same bytes directly on one thread. Both sides do the same work: libavcodec alone
// also leaves each picture as packed I420 (copied out of its frame into memory kept from picture
// to picture, the fastest way to have the pictures in that form), and a second baseline that only
// decodes is printed beside it. The figure is CPU time, not wall time: the stage's decoding and
// packing run on two threads, which on an idle machine hides the packing in wall time and on a
// busy one makes wall time follow the other work; CPU time counts every thread of the process
// while the stage runs (feeding, decoding, packing, the pin) and the decoding thread alone for
// libavcodec. The sides alternate run by run (60 runs each, the order rotated every round); min
// and median are printed with the ratio of the medians and the load average of the machine, and
// the RATIO lines give the median of the ratios of the runs of one round.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/MediaPackage.h"
#include "DirectDecode.h"
#include "ProcessCpu.h"
#include "Common/Filter.h"
#include "PictureStage/PictureStage.h"
#include "testbed/InertFilter.h"
#include "testbed/MediaGen.h"

using namespace Ostrel::Kel::Decoder;
using Ostrel::Base::MediaPackage;

namespace {

// Two streams: the plain pattern (trivial to decode, so the fixed per-picture cost of the
// pipeline weighs most) and the pattern with sensor-like noise (closer to camera pictures).
const testbed::EncodedStream& stream(bool noisy) {
    static testbed::EncodedStream plain = make1080p(50, 0);
    static testbed::EncodedStream noise = make1080p(50, 3);
    return noisy ? noise : plain;
}

// Pictures per CPU second of each run, per stream: the sides alternate run by run. gDirectFps
// decodes and packs (the same work as the stage), gDecodeOnlyFps decodes only.
std::vector<double> gDirectFps[2], gDecodeOnlyFps[2], gStageFps[2];

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

class CountingSink : public ITargetFilter, public testbed::InertFilter {
public:
    CountingSink() : InertFilter("Bench"), pin_(createGuidString().c_str(), "BenchSink", 0, this) {}
    InputPin* pin() { return &pin_; }
    void endOfStream() override {}
    void flush() override {}
    int receive(MediaPackage* package, char*) override {
        delete package;
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
        return 0;
    }
    void waitFor(int64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
    }
    int64_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    InputPin pin_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t count_ = 0;
};

// Each iteration: libavcodec alone decodes (and packs) the stream once, decodes it once more
// without packing, and PictureStage decodes it; the order is rotated every iteration so that no
// side always runs first.
void BM_DecodeInterleaved(benchmark::State& state) {
    const bool noisy = state.range(0) != 0;
    const auto& s = stream(noisy);
    if (s.frames.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    PictureStage::SetDecoderLoadPath(NORIX_DECODER_TREE);
    PictureStage stage;
    CountingSink sink;
    stage.getOutputVideoPin()->connect(sink.pin());
    sink.pin()->setConnectedPin(stage.getOutputVideoPin());
    MediaPackage header(MediaPackage::FrameStreamHeader, 1, 0, uint32_t(s.extradata.size()), 0, 0, nullptr);
    header.addFrameData(reinterpret_cast<const char*>(s.extradata.data()));
    if (stage.setDecoder(1, 0xFFFF, &header) != 0) {
        state.SkipWithError("no decoder");
        return;
    }
    stage.run();
    DirectH264 decoder;
    std::vector<uint8_t> packed;
    int64_t fed = 0;
    auto direct = [&](bool pack, std::vector<double>& fps) {
        const double c0 = benchsupport::cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const int64_t frames = decoder.decode(s, pack ? &packed : nullptr);
        fps.push_back(double(frames) / (benchsupport::cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0));
    };
    auto staged = [&] {
        const int64_t before = sink.count();
        const double c0 = benchsupport::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        for (const auto& f : s.frames) {
            auto* p = new MediaPackage(f.key ? 0 : 1, 1, 0, uint32_t(f.data.size()), f.timeStampMs, 0, nullptr);
            p->addFrameData(reinterpret_cast<const char*>(f.data.data()));
            stage.getInputPin()->receive(p);
            ++fed;
        }
        sink.waitFor(fed);
        gStageFps[noisy].push_back(double(sink.count() - before) / (benchsupport::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0));
    };
    staged();  // warm-up: the decoder's first pictures
    direct(true, gDirectFps[noisy]);
    gStageFps[noisy].clear();
    gDirectFps[noisy].clear();
    int64_t round = 0;
    for (auto _ : state) {
        for (int step = 0; step < 3; ++step) {
            switch ((round + step) % 3) {
            case 0: direct(true, gDirectFps[noisy]); break;
            case 1: direct(false, gDecodeOnlyFps[noisy]); break;
            default: staged(); break;
            }
        }
        ++round;
    }
    state.SetItemsProcessed(sink.count());
    stage.stop();
    stage.closeDecoder();
}

BENCHMARK(BM_DecodeInterleaved)->Arg(0)->Arg(1)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    stream(false);
    stream(true);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int k = 0; k < 2; ++k) {
        size_t bytes = 0;
        for (const auto& f : stream(k != 0).frames) bytes += f.data.size();
        std::printf("stream %d: %.1f Mbit/s at 25 fps\n", k, bytes * 8.0 * 25 / 50 / 1e6);
    }
    const char* names[2] = {"plain pattern", "pattern with noise"};
    const char* keys[2] = {"plain", "noise"};
    const std::string load = benchsupport::loadAverage();
    for (int k = 0; k < 2; ++k)
        if (!gDirectFps[k].empty() && !gStageFps[k].empty())
            std::printf("1080p H.264, %s, %zu interleaved runs, pictures per CPU second: PictureStage min %.1f / "
                        "median %.1f, libavcodec alone decoding and packing min %.1f / median %.1f, decoding only "
                        "min %.1f / median %.1f; ratios of medians %.3f and %.3f (load average %s)\n",
                        names[k], gStageFps[k].size(), minimum(gStageFps[k]), median(gStageFps[k]),
                        minimum(gDirectFps[k]), median(gDirectFps[k]), minimum(gDecodeOnlyFps[k]),
                        median(gDecodeOnlyFps[k]), median(gStageFps[k]) / median(gDirectFps[k]),
                        median(gStageFps[k]) / median(gDecodeOnlyFps[k]), load.c_str());
    // The headline ratios pair the runs of one round (run next to each other, under the same
    // load) and take the median of the rounds' ratios: a load that changes from round to round
    // moves both sides of a pair together.
    auto pairedMedian = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> r;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
        return median(r);
    };
    for (int k = 0; k < 2; ++k)
        if (!gDirectFps[k].empty() && !gStageFps[k].empty()) {
            std::printf("RATIO decode_picture_stage_%s %.3f\n", keys[k], pairedMedian(gStageFps[k], gDirectFps[k]));
            std::printf("RATIO decode_picture_stage_%s_vs_decode_only %.3f\n", keys[k],
                        pairedMedian(gStageFps[k], gDecodeOnlyFps[k]));
        }
    return 0;
}
