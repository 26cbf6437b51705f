// bench-libs: ZRS Network Base
//
// Media records from a source session through a TCP link on loopback to a target session's
// media callback, for 1 KB, 64 KB and 1 MB records, beside a raw Asio TCP transfer of the same
// bytes on the same loopback. The raw side batches as the session does: records that follow
// each other go out in gathered writes of up to 1 MiB (the session sends whole records from
// its buffer in pieces of up to 1 MiB). Each case runs several times; the summary prints the
// minimum and the median rate of both sides and their ratios.

#define ASIO_STANDALONE
#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "RateReporter.h"
#include "ZRS/ZRS_Session.h"

using namespace Ostrel;
using Ostrel::Base::MediaPackage;

namespace {

// Total bytes per iteration: enough for a steady rate, few enough for a quick run.
uint64_t recordsFor(uint32_t size) {
    const uint64_t total = 64ull * 1024 * 1024;
    return std::max<uint64_t>(8, total / size);
}

// A source manager and a target manager joined by one TCP link.
class ZrsPair {
public:
    ZrsPair() {
        const std::string url = "VDR://1/dvsid=1/Cameras=1";
        source_.init(ZRS::ZRS_Session::SourceManager, 0, "bench-src", 8 * 1024 * 1024,
                     Network::IOWorker::ThreadNum(2));
        target_.init(ZRS::ZRS_Session::TargetManager, 0, "bench-tgt", 1048576,
                     Network::IOWorker::ThreadNum(2));
        ZRS::SessionInfo s;
        s.url = url;
        s.mode = ZRS::ZRSConnectionMode_Listen;
        s.sessionId = "bench-link";
        s.streamType = 2;  // a kind whose reader never drops data
        source_.creatSession(srcSession_, s);
        ZRS::SessionInfo t = s;
        t.mode = ZRS::ZRSConnectionMode_Connect;
        t.address = "127.0.0.1";
        t.port = source_.listenPort();
        target_.creatSession(tgtSession_, t);
        tgtSession_->setStreamCallback(ZRS::ZRSStreamCallback(
            [this](ZRS::ZRS_Session*, const MediaPackage* p) {
                received_.fetch_add(1, std::memory_order_relaxed);
                bytes_.fetch_add(p->size(), std::memory_order_relaxed);
            }));
        // Wait until the link is up: a probe record must come through.
        MediaPackage probe(0, 1, 0, 16, 0, 0, nullptr);
        for (int i = 0; i < 2000 && received_.load() == 0; ++i) {
            srcSession_->sendMedia(&probe);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ok_ = received_.load() > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ZrsPair() {
        target_.destorySession(tgtSession_);
        source_.destorySession(srcSession_);
    }
    bool ok() const { return ok_; }

    // Sends n records of the given size and waits until the target has them all.
    void transfer(const MediaPackage& rec, uint64_t n) {
        const uint64_t start = received_.load();
        for (uint64_t i = 0; i < n; ++i) {
            // A full media buffer refuses the record: the sender waits for the link, asleep as
            // the raw side's blocking write is (the buffer holds megabytes, so a short sleep
            // never lets the link run dry, and a spinning sender would take a core from the
            // threads that move the data on a busy machine).
            while (!srcSession_->sendMedia(&rec)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        while (received_.load() - start < n) std::this_thread::yield();
    }

private:
    ZRS::ZRS_SessionManager source_, target_;
    Base::shared_ptr<ZRS::ZRS_Session> srcSession_, tgtSession_;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> bytes_{0};
    bool ok_ = false;
};

ZrsPair& pair() {
    static ZrsPair p;
    return p;
}

void BM_ZrsSessionToSession(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    if (!pair().ok()) {
        state.SkipWithError("the session link did not come up");
        return;
    }
    MediaPackage rec(1, 1, 0, size - MediaPackage::HeaderSize, 0, 0, nullptr);
    const uint64_t n = recordsFor(size);
    for (auto _ : state) pair().transfer(rec, n);
    state.SetBytesProcessed(int64_t(state.iterations() * n * size));
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

// The baseline: the same bytes, in records of the same size, over a plain Asio loopback
// connection read by a second thread; up to 1 MiB of records per gathered write.
void BM_RawAsioTcp(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint64_t n = recordsFor(size);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    std::atomic<uint64_t> got{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        asio::ip::tcp::socket s(io);
        acceptor.accept(s);
        std::vector<char> buf(1 << 20);
        asio::error_code ec;
        while (!stop.load()) {
            size_t r = s.read_some(asio::buffer(buf), ec);
            if (ec) break;
            got.fetch_add(r, std::memory_order_relaxed);
        }
    });
    asio::io_context cio;
    asio::ip::tcp::socket out(cio);
    out.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    out.set_option(asio::ip::tcp::no_delay(true));
    out.set_option(asio::socket_base::send_buffer_size(1 << 20));
    std::vector<char> rec(size, 'x');
    const uint64_t perWrite = std::max<uint64_t>(1, std::min<uint64_t>(1024, (1u << 20) / size));
    std::vector<asio::const_buffer> gather(perWrite, asio::buffer(rec));
    uint64_t sent = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < n; i += perWrite) {
            const uint64_t k = std::min<uint64_t>(perWrite, n - i);
            asio::write(out, std::vector<asio::const_buffer>(gather.begin(), gather.begin() + k));
        }
        sent += n * size;
        while (got.load() < sent) std::this_thread::yield();
    }
    stop = true;
    out.close();
    reader.join();
    state.SetBytesProcessed(int64_t(state.iterations() * n * size));
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

constexpr int kRuns = 5;
BENCHMARK(BM_ZrsSessionToSession)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->MinTime(0.5)->Repetitions(kRuns);
BENCHMARK(BM_RawAsioTcp)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->MinTime(0.5)->Repetitions(kRuns);

// Keeps the byte rate of every run (not the aggregates) to print the summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            // "BM_Name/size/..." -> (BM_Name, size)
            const std::string name = r.benchmark_name();
            const size_t a = name.find('/');
            const size_t b = name.find('/', a + 1);
            if (a == std::string::npos) continue;
            rates[name.substr(0, a)][name.substr(a + 1, b - a - 1)].push_back(double(it->second));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::map<std::string, std::vector<double>>> rates;
};

// Minimum and median of a set of rates.
std::pair<double, double> minMedian(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return {v.front(), v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = interleavedArguments(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-8s %12s %12s %12s %12s %10s %10s\n", "record", "ZRS min", "ZRS median",
                "raw min", "raw median", "ratio min", "ratio med");
    std::printf("%-8s %12s %12s %12s %12s\n", "", "MB/s", "MB/s", "MB/s", "MB/s");
    for (const char* arg : {"1024", "65536", "1048576"}) {
        const auto z = minMedian(reporter.rates["BM_ZrsSessionToSession"][arg]);
        const auto r = minMedian(reporter.rates["BM_RawAsioTcp"][arg]);
        if (z.second <= 0 || r.second <= 0) continue;
        std::printf("%-8s %12.1f %12.1f %12.1f %12.1f %10.2f %10.2f\n", arg, z.first / 1e6,
                    z.second / 1e6, r.first / 1e6, r.second / 1e6, z.first / r.first,
                    z.second / r.second);
    }
    benchmark::Shutdown();
    return 0;
}
