// bench-libs: ZRS Network Base
//
// Media records from a source session through a TCP link on loopback to a target session's
// media callback, for 1 KB, 64 KB and 1 MB records, beside a raw Asio TCP transfer of the same
// records on the same loopback. Each case runs several times, interleaved with the other
// side; the summary prints the minimum and the median rate of both sides, their ratios, and
// the CPU time of the whole process per GB moved (on a loaded machine the rate follows the
// CPU each side needs).
//
// What each side does per record:
//  - ZRS: sendMedia copies the caller's record into the source session's media buffer (the
//    caller keeps its buffer, and the send is asynchronous); the link's I/O thread sends
//    whole records from that buffer in pieces of up to 1 MiB; the target reads into its
//    receive framing, cuts the records there and calls the media callback with each one in
//    place (no copy on the receiving side).
//  - raw: one thread writes the caller's records straight from their buffer in blocking
//    gathered writes of up to 1 MiB (no copy: a synchronous writer need not make one, so the
//    baseline is stronger than an asynchronous hand-over would be); a second thread reads
//    into a 1 MiB buffer with blocking reads and cuts the records there by their headers,
//    counting them as the session's callback does. Nagle is off and the send and receive
//    buffers are 1 MiB, as on the session's links; like the session's, the link is made once
//    and kept for every run.
//  - raw + copy: the same reader; the writer does what the session's contract forces (the
//    call returns before the record is sent, and the caller keeps its buffer): each record
//    is copied into an 8 MiB ring, and a sender thread writes the copied bytes in blocking
//    writes of up to 1 MiB. This is the like-for-like baseline; the first one is the bound.

#define ASIO_STANDALONE
#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "RateReporter.h"
#include "ZRS/ZRS_Session.h"

using namespace Ostrel;
using Ostrel::Base::MediaPackage;

namespace {

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds of the whole process (every thread of both ends) per GB moved.
void reportCpu(benchmark::State& state, double cpuSeconds, uint64_t bytes) {
    state.counters["cpu_s_per_GB"] = bytes ? cpuSeconds / (double(bytes) / 1e9) : 0;
}

// Cuts a byte stream into records by their headers, across reads, as the session's receive
// framing does; counts the records.
class RecordCutter {
public:
    // False on a byte that cannot start a record.
    bool feed(const char* data, size_t n) {
        const uint64_t end = pos_ + n;
        while (next_ < end) {
            const uint64_t at = next_ + have_;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(24 - have_, end - at));
            std::memcpy(header_ + have_, data + (at - pos_), take);
            have_ += static_cast<uint32_t>(take);
            if (have_ < 24) break;
            uint32_t whole = 0;
            std::memcpy(&whole, header_ + 20, 4);
            if (static_cast<unsigned char>(header_[0]) != 0xA5 || whole < 24) return false;
            next_ += whole;
            have_ = 0;
            ++records_;
        }
        pos_ = end;
        return true;
    }
    uint64_t records() const { return records_; }

private:
    uint64_t pos_ = 0;   // stream offset of the data fed next
    uint64_t next_ = 0;  // stream offset of the next record
    char header_[24];
    uint32_t have_ = 0;  // header bytes gathered
    uint64_t records_ = 0;
};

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
    const double cpu0 = processCpuSeconds();
    double worst = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        pair().transfer(rec, n);
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    reportCpu(state, processCpuSeconds() - cpu0, state.iterations() * n * size);
    state.counters["worst_ms"] = worst;
    state.SetBytesProcessed(int64_t(state.iterations() * n * size));
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

// A plain Asio loopback link for the baselines: a reader thread that cuts the records (see
// the top of the file) and counts the bytes, and the writing socket.
class RawLink {
public:
    RawLink() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), out_(cio_) {
        // The receiving end's buffer, as the session sets it: the accepted link inherits it.
        acceptor_.set_option(asio::socket_base::receive_buffer_size(1 << 20));
        const unsigned short port = acceptor_.local_endpoint().port();
        reader_ = std::thread([this] {
            asio::ip::tcp::socket s(io_);
            acceptor_.accept(s);
            std::vector<char> buf(1 << 20);
            RecordCutter cutter;
            asio::error_code ec;
            while (!stop_.load()) {
                size_t r = s.read_some(asio::buffer(buf), ec);
                if (ec) break;
                if (!cutter.feed(buf.data(), r)) broken_ = true;
                got_.fetch_add(r, std::memory_order_relaxed);
            }
        });
        out_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        out_.set_option(asio::ip::tcp::no_delay(true));
        out_.set_option(asio::socket_base::send_buffer_size(1 << 20));
    }
    ~RawLink() {
        stop_ = true;
        out_.close();
        reader_.join();
    }
    asio::ip::tcp::socket& out() { return out_; }
    uint64_t received() const { return got_.load(); }
    void waitFor(uint64_t bytes) {
        while (got_.load() < bytes) std::this_thread::yield();
    }
    bool broken() const { return broken_.load(); }

private:
    asio::io_context io_, cio_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket out_;
    std::atomic<uint64_t> got_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};
    std::thread reader_;
};

// The one raw link of the process, kept from run to run as the session pair keeps its link.
RawLink& rawLink() {
    static RawLink* link = new RawLink;
    return *link;
}

// Runs a baseline: sendAll(record, n) hands n records to the link; the iteration ends when the
// reader has them all.
template <class SendAll>
void runRaw(benchmark::State& state, RawLink& link, SendAll sendAll) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint64_t n = recordsFor(size);
    MediaPackage rec(1, 1, 0, size - MediaPackage::HeaderSize, 0, 0, nullptr);
    uint64_t sent = link.received();  // the link is idle between runs
    const double cpu0 = processCpuSeconds();
    double worst = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        sendAll(rec, n);
        sent += n * size;
        link.waitFor(sent);
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    reportCpu(state, processCpuSeconds() - cpu0, state.iterations() * n * size);
    state.counters["worst_ms"] = worst;
    if (link.broken()) state.SkipWithError("the raw reader found a broken record stream");
    state.SetBytesProcessed(int64_t(state.iterations() * n * size));
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

// The baseline: the caller's records written straight from their buffer, in blocking gathered
// writes of up to 1 MiB (see the top of the file).
void BM_RawAsioTcp(benchmark::State& state) {
    RawLink& link = rawLink();
    runRaw(state, link, [&](const MediaPackage& rec, uint64_t n) {
        const uint64_t perWrite = std::max<uint64_t>(1, std::min<uint64_t>(1024, (1u << 20) / rec.size()));
        std::vector<asio::const_buffer> gather(perWrite, asio::buffer(rec.getBuffer(), rec.size()));
        for (uint64_t i = 0; i < n; i += perWrite) {
            const uint64_t k = std::min<uint64_t>(perWrite, n - i);
            asio::write(link.out(), std::vector<asio::const_buffer>(gather.begin(), gather.begin() + k));
        }
    });
}

// The second baseline does what the session's contract asks: the call returns before the
// record is sent and the caller keeps its buffer, so the record is copied into an 8 MiB ring
// (the size of the session's media buffer) and a sender thread writes what has been copied,
// up to 1 MiB per blocking write. The caller waits 100 us when the ring is full, as the
// session's caller does; the sender sleeps on a condition only when the ring is empty.
void BM_RawAsioTcpCopy(benchmark::State& state) {
    RawLink& link = rawLink();
    const uint64_t cap = 8u << 20;  // a multiple of every record size: no record wraps
    std::vector<char> ring(cap);
    std::atomic<uint64_t> head{0}, tail{0};
    std::atomic<bool> sleeping{false}, stop{false};
    std::mutex m;
    std::condition_variable cv;
    std::thread sender([&] {
        uint64_t t = 0;
        while (!stop.load()) {
            const uint64_t h = head.load();
            if (h == t) {
                std::unique_lock<std::mutex> g(m);
                sleeping = true;
                cv.wait(g, [&] { return head.load() != t || stop.load(); });
                sleeping = false;
                continue;
            }
            const uint64_t at = t % cap;
            const uint64_t len = std::min<uint64_t>({h - t, cap - at, 1u << 20});
            asio::write(link.out(), asio::buffer(ring.data() + at, len));
            t += len;
            tail.store(t);
        }
    });
    runRaw(state, link, [&](const MediaPackage& rec, uint64_t n) {
        uint64_t h = head.load();
        for (uint64_t i = 0; i < n; ++i) {
            while (h + rec.size() - tail.load() > cap) std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::memcpy(ring.data() + h % cap, rec.getBuffer(), rec.size());
            h += rec.size();
            head.store(h);
            if (sleeping.load()) {
                std::lock_guard<std::mutex> g(m);
                cv.notify_one();
            }
        }
    });
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
        cv.notify_one();
    }
    sender.join();
}

constexpr int kRuns = 5;
BENCHMARK(BM_ZrsSessionToSession)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->MinTime(0.5)->Repetitions(kRuns);
BENCHMARK(BM_RawAsioTcp)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->MinTime(0.5)->Repetitions(kRuns);
BENCHMARK(BM_RawAsioTcpCopy)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->MinTime(0.5)->Repetitions(kRuns);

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
            const std::string side = name.substr(0, a), arg = name.substr(a + 1, b - a - 1);
            rates[side][arg].push_back(double(it->second));
            auto cpu = r.counters.find("cpu_s_per_GB");
            if (cpu != r.counters.end()) cpu_[side][arg].push_back(double(cpu->second));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::map<std::string, std::vector<double>>> rates;
    std::map<std::string, std::map<std::string, std::vector<double>>> cpu_;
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
    const std::pair<const char*, const char*> baselines[] = {
        {"BM_RawAsioTcp", "raw Asio TCP, writing from the caller's buffer"},
        {"BM_RawAsioTcpCopy", "raw Asio TCP, copying each record for a sender thread"}};
    for (const auto& base : baselines) {
        std::printf("\nagainst %s\n", base.second);
        std::printf("%-8s %12s %12s %12s %12s %10s %10s %10s %10s\n", "record", "ZRS min",
                    "ZRS median", "raw min", "raw median", "ratio min", "ratio med", "ZRS cpu",
                    "raw cpu");
        std::printf("%-8s %12s %12s %12s %12s %10s %10s %10s %10s\n", "", "MB/s", "MB/s", "MB/s",
                    "MB/s", "", "", "s/GB med", "s/GB med");
        for (const char* arg : {"1024", "65536", "1048576"}) {
            const auto z = minMedian(reporter.rates["BM_ZrsSessionToSession"][arg]);
            const auto r = minMedian(reporter.rates[base.first][arg]);
            if (z.second <= 0 || r.second <= 0) continue;
            const auto zc = minMedian(reporter.cpu_["BM_ZrsSessionToSession"][arg]);
            const auto rc = minMedian(reporter.cpu_[base.first][arg]);
            std::printf("%-8s %12.1f %12.1f %12.1f %12.1f %10.2f %10.2f %10.3f %10.3f\n", arg,
                        z.first / 1e6, z.second / 1e6, r.first / 1e6, r.second / 1e6,
                        z.first / r.first, z.second / r.second, zc.second, rc.second);
        }
    }
    std::printf("\n");
    for (const auto& base : baselines) {
        for (const char* arg : {"1024", "65536", "1048576"}) {
            const auto z = minMedian(reporter.rates["BM_ZrsSessionToSession"][arg]);
            const auto r = minMedian(reporter.rates[base.first][arg]);
            if (z.second <= 0 || r.second <= 0) continue;
            std::printf("RATIO zrs_vs_%s_%s %.3f\n",
                        std::string(base.first) == "BM_RawAsioTcp" ? "raw_tcp" : "raw_tcp_copy", arg,
                        z.second / r.second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
