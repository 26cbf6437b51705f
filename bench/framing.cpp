// bench-libs: Base
// MediaFraming cutting a stream of mixed-size records (as a TCP receiver feeds it, 13140
// bytes at a time) against a plain memcpy of the same bytes in the same pieces. 1 GiB per
// iteration: a 64 MiB stream generated in memory, passed 16 times. Prints the ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Base/MediaFraming.h"
#include "Base/MediaPackage.h"
#include "Base/MemPool.h"

using namespace Ostrel::Base;

namespace {

// A lower bound, not an exact size: records are appended whole, so the last one may run past it.
const size_t kStreamBytes = 64u << 20;
const int kPasses = 16;
const uint32_t kPiece = 13140;

// Built once, on the first call, from a fixed seed, so both benchmarks and every run of the
// program read the same bytes. The extra 1 MiB reserved holds the overshoot of the last record,
// whose payload is under 500000 bytes.
const std::string& stream() {
    static const std::string s = [] {
        std::string out;
        out.reserve(kStreamBytes + (1 << 20));
        std::mt19937 rng(42);
        uint32_t seq = 0;
        while (out.size() < kStreamBytes) {
            // Mostly small audio/P frames, some key frames of tens to hundreds of KB.
            const uint32_t r = rng() % 100;
            // r below 60 gives 200 to 1499 bytes, 60 to 94 gives 2000 to 31999, and 95 up gives
            // 100000 to 499999. The last group is 5% of the records but about 70% of the bytes.
            // Its threshold must match the frame type's below.
            const uint32_t size = r < 60 ? 200 + rng() % 1300 : r < 95 ? 2000 + rng() % 30000
                                                                       : 100000 + rng() % 400000;
            MediaPackage p(uint8_t(r < 95 ? 1 : 0), 1, 0, size, seq * 40, seq, nullptr);
            ++seq;
            std::string payload(size, char(seq));
            p.addFrameData(payload.data());
            out.append(p.getBuffer(), p.size());
        }
        return out;
    }();
    return s;
}

struct Counter {
    uint64_t records = 0;
    uint64_t bytes = 0;
    void onPackage(const MediaPackage* p) {
        ++records;
        bytes += p->getFrameSize();
    }
};

void BM_Framing(benchmark::State& state) {
    const std::string& s = stream();
    // Declared before framing, which is given pointers to both locals: destruction runs in
    // reverse, so they outlive it.
    DynamicMallocFreeMem pool;
    Counter counter;
    MediaFraming framing(MediaFraming::PackageCallback(&Counter::onPackage, &counter), 657000, &pool);
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            // The stream ends on a record boundary, so the next pass can follow on in the same
            // framing object.
            size_t pos = 0;
            while (pos < s.size()) {
                uint32_t len = kPiece;
                char* buf = framing.allocBuffer(len);
                if (!buf) {
                    state.SkipWithError("no buffer");
                    return;
                }
                // A full piece is requested, but only the bytes left are copied and reported: with
                // 5000 left, len becomes 5000.
                if (len > s.size() - pos) len = uint32_t(s.size() - pos);
                std::memcpy(buf, s.data() + pos, len);
                framing.addBufferPos(len);
                pos += len;
            }
        }
        benchmark::DoNotOptimize(counter.records);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPasses * int64_t(s.size()));
    state.counters["records"] = double(counter.records);
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const std::string& s = stream();
    std::vector<char> buffer(657000);
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            size_t pos = 0, at = 0;
            while (pos < s.size()) {
                uint32_t len = kPiece;
                // 657000 is exactly 50 pieces, so the 51st goes back to the start.
                if (at + len > buffer.size()) at = 0;
                if (len > s.size() - pos) len = uint32_t(s.size() - pos);
                std::memcpy(buffer.data() + at, s.data() + pos, len);
                // Keeps the compiler from dropping copies into a buffer that nothing reads.
                benchmark::ClobberMemory();
                at += len;
                pos += len;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPasses * int64_t(s.size()));
}

// The minimum time becomes part of the benchmark's name, which main looks up; change both
// together.
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Framing)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each run's time per iteration by name while still printing the usual console table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.iterations > 0) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    stream();  // generate outside the timed runs
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto f = reporter.times.find("BM_Framing/min_time:2.000");
    const auto m = reporter.times.find("BM_MemcpyBaseline/min_time:2.000");
    // A filter may have left one benchmark out; then the times at hand are listed instead. 150 ms
    // against 100 ms prints 1.50.
    if (f != reporter.times.end() && m != reporter.times.end() && m->second > 0)
        std::printf("framing / memcpy time ratio: %.2f (aim: at most 2)\n", f->second / m->second);
    else
        for (const auto& t : reporter.times) std::printf("%s: %.3f\n", t.first.c_str(), t.second);
    // The aim is only printed: a ratio above 2 does not change the exit status.
    return 0;
}
