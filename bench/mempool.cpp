// bench-libs: Base
// DynamicMemPool Malloc/Free against the C library's malloc/free for media-sized blocks
// (1 KiB .. 1 MiB), on one thread and on four. Each thread keeps a window of 32 blocks in
// flight, as a receiver holding recent frames does: every iteration frees the oldest block
// and allocates a new one of a size drawn around the nominal size, writing its first and last
// cache line.
//
// Two baselines: glibc malloc as it comes, and glibc malloc tuned as a media server runs it
// (mmap and trim thresholds raised, so that large frames are reused from the heap instead of
// being mapped and unmapped each time). Tunables apply only at process start, so the tuned
// baseline runs in a copy of this program started with GLIBC_TUNABLES set; it reports its
// times back on a pipe. The runs are interleaved: each round runs every case once for the pool
// and plain malloc (in random order) and then once in the tuned copy, so that all three see the
// same spells of load on a shared machine. The summary prints the minimum and the median of the
// rounds, the pool's ratio to each baseline (below 1: the pool is faster) and RATIO lines
// (baseline time over pool time: above 1, the pool is faster).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Base/MemPool.h"
#include "RateReporter.h"

using namespace Ostrel::Base;

namespace {

constexpr int kWindow = 32;
constexpr int kRepetitions = 5;
constexpr int kWarmUp = 20000;  // iterations per thread before the timed loop
const char* const kTunedEnv = "NORIX_BENCH_TUNED_BASELINE";
const char* const kTunables =
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456";

struct PoolAlloc {
    static void* alloc(unsigned size) {
        unsigned got = 0;
        return DynamicMemPool::instance()->Malloc(size, got);
    }
    static void release(void* p) { DynamicMemPool::instance()->Free(p); }
};

struct SystemAlloc {
    static void* alloc(unsigned size) { return std::malloc(size); }
    static void release(void* p) { std::free(p); }
};

template <class A>
void BM_Alloc(benchmark::State& state) {
    const unsigned nominal = static_cast<unsigned>(state.range(0));
    std::mt19937 rng(1234 + static_cast<unsigned>(state.thread_index()));
    // Sizes between 3/4 and 5/4 of the nominal size, as frame sizes vary.
    std::vector<unsigned> sizes(1024);
    for (unsigned& s : sizes) s = nominal * 3 / 4 + rng() % (nominal / 2 + 1);
    std::vector<std::pair<void*, unsigned>> window(kWindow, {nullptr, 0});
    std::size_t i = 0;
    auto step = [&] {
        auto& slot = window[i % kWindow];
        if (slot.first) A::release(slot.first);
        const unsigned size = sizes[i % sizes.size()];
        char* p = static_cast<char*>(A::alloc(size));
        if (p) {
            p[0] = static_cast<char>(i);
            std::memset(p + size - 64, 1, 64);
        }
        benchmark::DoNotOptimize(p);
        slot = {p, size};
        ++i;
    };
    // Untimed warm-up, the same for both sides: the first touches of fresh pages are the
    // kernel's cost, not the allocator's.
    for (int w = 0; w < kWarmUp; ++w) step();
    for (auto _ : state) step();
    for (auto& slot : window)
        if (slot.first) A::release(slot.first);
    state.SetItemsProcessed(state.iterations());
}

void sizesArgs(benchmark::internal::Benchmark* b) {
    for (int s : {1 << 10, 4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20}) b->Arg(s);
    b->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.1);
    b->ReportAggregatesOnly(false);
}

BENCHMARK_TEMPLATE(BM_Alloc, SystemAlloc)->Apply(sizesArgs);
BENCHMARK_TEMPLATE(BM_Alloc, PoolAlloc)->Apply(sizesArgs);

struct Spread {
    double min = 0;
    double median = 0;
};

Spread spreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

// Collects the time of every run by allocator and case ("/1024/real_time/threads:1").
class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(bool quiet) : m_quiet(quiet) {}
    bool ReportContext(const Context& context) override {
        return m_quiet ? true : ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        if (!m_quiet) ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const std::string name = r.benchmark_name();
            std::string key = name.substr(name.find('>') + 1);
            for (const char* noise : {"min_time:0.100/", "real_time/"}) {
                const size_t at = key.find(noise);
                if (at != std::string::npos) key.erase(at, std::strlen(noise));
            }
            const std::string kind = name.find("PoolAlloc") != std::string::npos ? "pool" : "malloc";
            times[kind][key].push_back(r.GetAdjustedRealTime());
            if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
        }
    }
    std::map<std::string, std::map<std::string, std::vector<double>>> times;
    std::vector<std::string> order;

private:
    bool m_quiet;
};

// Runs the malloc cases once in a copy of this program with the tunables set; adds its times by
// case (the copy prints one "case time" line per run).
void tunedBaseline(int argc, char** argv, std::map<std::string, std::vector<double>>& result) {
    std::string command = "env GLIBC_TUNABLES=" + std::string(kTunables) + " " + kTunedEnv +
                          "=1 /proc/" + std::to_string(getpid()) + "/exe";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0) continue;
        command += " '" + std::string(argv[i]) + "'";
    }
    command += " --benchmark_filter=SystemAlloc";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return;
    char key[256];
    double t = 0;
    while (std::fscanf(pipe, "%255s %lf", key, &t) == 2) result[key].push_back(t);
    pclose(pipe);
}

}  // namespace

int main(int argc, char** argv) {
    const bool tunedChild = std::getenv(kTunedEnv) != nullptr;
    // The arguments as given, for the tuned copy; this process interleaves pool and malloc.
    std::vector<char*> given(argv, argv + argc);
    std::vector<char*> args = interleavedArguments(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    Collector collector(tunedChild);
    std::map<std::string, std::vector<double>> tuned;
    for (int round = 0; round < (tunedChild ? 1 : kRepetitions); ++round) {
        benchmark::RunSpecifiedBenchmarks(&collector);
        if (!tunedChild) tunedBaseline(static_cast<int>(given.size()), given.data(), tuned);
    }
    benchmark::Shutdown();
    if (tunedChild) {
        for (const auto& entry : collector.times["malloc"])
            for (double t : entry.second) std::printf("%s %.6f\n", entry.first.c_str(), t);
        return 0;
    }
    std::printf("\nMalloc+Free pairs, ns: min / median of %d runs. Ratios are pool time over "
                "baseline time by median (min); below 1: the pool is faster.\n"
                "Tuned malloc: GLIBC_TUNABLES=%s\n\n",
                kRepetitions, kTunables);
    std::printf("  %-18s %17s %17s %17s %16s %16s\n", "case", "pool", "malloc", "tuned malloc",
                "pool/malloc", "pool/tuned");
    for (const std::string& key : collector.order) {
        const Spread pool = spreadOf(collector.times["pool"][key]);
        const Spread plain = spreadOf(collector.times["malloc"][key]);
        auto t = tuned.find(key);
        const Spread tunedSpread = t == tuned.end() ? Spread() : spreadOf(t->second);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("  %-18s %8.1f /%7.1f %8.1f /%7.1f %8.1f /%7.1f %7.2f (%5.2f) %7.2f (%5.2f)\n",
                    key.c_str(), pool.min, pool.median, plain.min, plain.median, tunedSpread.min,
                    tunedSpread.median, ratio(pool.median, plain.median),
                    ratio(pool.min, plain.min), ratio(pool.median, tunedSpread.median),
                    ratio(pool.min, tunedSpread.min));
    }
    std::printf("\n");
    for (const std::string& key : collector.order) {
        const Spread pool = spreadOf(collector.times["pool"][key]);
        const Spread plain = spreadOf(collector.times["malloc"][key]);
        auto t = tuned.find(key);
        const Spread tunedSpread = t == tuned.end() ? Spread() : spreadOf(t->second);
        std::string name = key;
        std::replace(name.begin(), name.end(), '/', '_');
        std::replace(name.begin(), name.end(), ':', '_');
        if (pool.median > 0) {
            std::printf("RATIO mempool_vs_malloc%s %.3f\n", name.c_str(), plain.median / pool.median);
            std::printf("RATIO mempool_vs_tuned_malloc%s %.3f\n", name.c_str(), tunedSpread.median / pool.median);
        }
    }
    return 0;
}
