// bench-libs: PictureStage FilterFramework Base testbed DecoderTree
//
// Frames per second of 1080p H.264 through PictureStage with the FFmpeg plug-in (decoding,
// packing into I420 straight into the decoded-frame record, the video pin), beside libavcodec
// decoding the same bytes directly, one decoding thread each. The two sides alternate run by run
// (6 runs each, the order flipped every round); min and median are printed, and the ratio of the
// medians.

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

// Frames per second of each run, per stream: the two sides alternate run by run.
std::vector<double> gDirectFps[2], gStageFps[2];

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

// Each iteration: libavcodec alone decodes the stream once and PictureStage does, the order
// flipped every iteration so that neither side always runs first.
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
    int64_t fed = 0;
    auto direct = [&] {
        const auto start = std::chrono::steady_clock::now();
        const int64_t frames = decoder.decode(s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        gDirectFps[noisy].push_back(double(frames) / seconds);
    };
    auto staged = [&] {
        const int64_t before = sink.count();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : s.frames) {
            auto* p = new MediaPackage(f.key ? 0 : 1, 1, 0, uint32_t(f.data.size()), f.timeStampMs, 0, nullptr);
            p->addFrameData(reinterpret_cast<const char*>(f.data.data()));
            stage.getInputPin()->receive(p);
            ++fed;
        }
        sink.waitFor(fed);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        gStageFps[noisy].push_back(double(sink.count() - before) / seconds);
    };
    staged();  // warm-up: the decoder's first pictures
    gStageFps[noisy].clear();
    int64_t round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            direct();
            staged();
        } else {
            staged();
            direct();
        }
    }
    state.SetItemsProcessed(sink.count());
    stage.stop();
    stage.closeDecoder();
}

BENCHMARK(BM_DecodeInterleaved)->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    for (int k = 0; k < 2; ++k)
        if (!gDirectFps[k].empty() && !gStageFps[k].empty())
            std::printf("1080p H.264, %s, %zu interleaved runs: PictureStage min %.1f / median %.1f fps, "
                        "libavcodec alone min %.1f / median %.1f fps, ratio of medians %.3f\n",
                        names[k], gStageFps[k].size(), minimum(gStageFps[k]), median(gStageFps[k]),
                        minimum(gDirectFps[k]), median(gDirectFps[k]), median(gStageFps[k]) / median(gDirectFps[k]));
    for (int k = 0; k < 2; ++k)
        if (!gDirectFps[k].empty() && !gStageFps[k].empty())
            std::printf("RATIO decode_picture_stage_%s %.3f\n", keys[k], median(gStageFps[k]) / median(gDirectFps[k]));
    return 0;
}
