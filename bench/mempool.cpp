// bench-libs: Base
// DynamicMemPool Malloc/Free against the C library's malloc/free for media-sized blocks
// (1 KiB .. 1 MiB), on one thread and on four. Each thread keeps a window of 32 blocks in
// flight, as a receiver holding recent frames does: every iteration frees the oldest block
// and allocates a new one of a size drawn around the nominal size, writing its first and last
// cache line. Prints the pool/malloc time ratio per size and thread count (below 1 means the
// pool is faster).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Base/MemPool.h"

using namespace Ostrel::Base;

namespace {

constexpr int kWindow = 32;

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
    for (auto _ : state) {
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
    }
    for (auto& slot : window)
        if (slot.first) A::release(slot.first);
    state.SetItemsProcessed(state.iterations());
}

void sizesArgs(benchmark::internal::Benchmark* b) {
    for (int s : {1 << 10, 4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20}) b->Arg(s);
}

BENCHMARK_TEMPLATE(BM_Alloc, SystemAlloc)->Apply(sizesArgs)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Alloc, PoolAlloc)->Apply(sizesArgs)->Threads(1)->Threads(4)->UseRealTime();

// Prints the usual console table, then the ratio of each pool run to the matching malloc
// run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string name = r.benchmark_name();
            const bool pool = name.find("PoolAlloc") != std::string::npos;
            const std::string key = name.substr(name.find('>') + 1);
            if (pool)
                m_pool.emplace_back(key, r.GetAdjustedRealTime());
            else
                m_system[key] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nDynamicMemPool / malloc time per Malloc+Free (below 1: pool faster)\n");
        for (const auto& entry : m_pool) {
            auto s = m_system.find(entry.first);
            if (s == m_system.end() || s->second <= 0) continue;
            std::printf("  %-28s ratio %.2f\n", entry.first.c_str(), entry.second / s->second);
        }
    }

private:
    std::vector<std::pair<std::string, double>> m_pool;  // in run order
    std::map<std::string, double> m_system;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
