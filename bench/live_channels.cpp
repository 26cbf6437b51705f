// bench-libs: MediaDock testbed ZRS ZRQClient Network Base Protocol
//
// Many live channels through one User. The testbed media server streams real H.264 of about
// 4 Mbit/s per channel (1280x720, 25 fps), paced live, to 16, 64 and 128 channels at once; each
// channel's collection checks the record sequence and measures the delivery latency from the
// server's send (a monotonic stamp the server puts in every frame record) to the callback.
// After the run the server stops sending, the channels drain, and records sent minus records
// received gives the loss.
//
// Reported per channel count: records/s, records lost, CPU ms per channel per second (the
// client side: the process's CPU minus the in-process media server's thread; the server's
// own figure beside it), latency median and 99th percentile in ms. The baseline, run first
// as channel count 0, is the same platform logged in with no channel: its CPU per second is
// the fixed cost (heartbeats, pool ticks, queue threads), and the summary prints each count's
// per-channel CPU with that fixed cost taken out, and the channels' share of the process CPU.
// The baseline also splits the idle CPU by thread: threads that the client libraries started
// (after the testbed was up) apart from the testbed's own.
//
// Soak mode (--soak_minutes=M [--soak_channels=N] [--soak_cycle_s=S]) runs no benchmark: it
// sets up N live channels (64), lets them stream S seconds (4), tears them down, and repeats
// for M minutes, printing each minute the resident size, the heap in use, threads and
// descriptors, then the growth per hour after the first two minutes (the warm-up). The
// figures are taken between cycles; the resident size is also given once malloc has returned
// its free pages (malloc_trim), which is what the growth is computed on. With
// --soak_exit_holding=1 it leaves without tearing anything down, so that a heap profiler shows
// what the process holds at the end by allocation site.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "Base/MemPool.h"
#include "MediaDock/StreamTypes.h"
#include "MediaDock/User.h"
#include "SoakFigures.h"
#include "ZRQClient/ZRQClientManager.h"
#include "testbed/MediaGen.h"
#include "testbed/Platform.h"
#include "testbed/Wait.h"

namespace MD = Ostrel::MediaDock;
namespace K = Ostrel::Kel::Public;

namespace {

const int kMaxChannels = 128;
const int kRunSeconds = 4;     // measured iterations of one second each
const int kWarmupMs = 500;     // after every channel has its first frame

bool waitFor(const std::function<bool()>& cond, int timeoutMs) { return testbed::pollUntil(cond, timeoutMs, 2); }

uint64_t monotonicUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// The threads of this process by id.
std::set<int> threadIds() {
    std::set<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

std::string threadName(int tid) {
    std::string name;
    std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm") >> name;
    return name;
}

// CPU time of one thread of this process in ms (the kernel's per-thread CPU clock of a thread
// id), -1 when the thread has gone.
double threadCpuMs(int tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return -1;
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

std::map<int, double> threadCpu() {
    std::map<int, double> out;
    for (int tid : threadIds()) {
        const double ms = threadCpuMs(tid);
        if (ms >= 0) out[tid] = ms;
    }
    return out;
}

// The media pool's blocks, in use or cached for reuse (part of the heap in use).
double mediaPoolMb() {
    Ostrel::Base::DynamicMemPool* pool = Ostrel::Base::DynamicMemPool::instance();
    return pool ? double(pool->stats().bytes) / 1048576.0 : 0;
}

std::string cameraUrl(int i) { return "VDR://local/dvsid=1/camera=" + std::to_string(i + 1); }

// One channel's collection: counts records, checks the sequence, keeps the latencies of the
// measured window.
class Probe : public MD::StreamCollection {
public:
    void streamHandler(const MD::StreamChannel*, const Ostrel::Base::MediaPackage* p) override {
        const uint64_t now = monotonicUs();
        std::lock_guard<std::mutex> lk(m);
        ++records;
        const uint32_t seq = p->getSequence();
        if (haveSeq && seq != lastSeq + 1) gaps += seq > lastSeq ? seq - lastSeq - 1 : 1;
        haveSeq = true;
        lastSeq = seq;
        if (p->getFrameType() == Ostrel::Base::MediaPackage::FrameStreamHeader) return;
        ++frames;
        uint16_t length = 0;
        const char* v = p->getExtension(Ostrel::Base::MediaPackage::ExtTime, length);
        if (!v || length != 8) {
            ++unstamped;
            return;
        }
        uint64_t sent = 0;
        for (int i = 7; i >= 0; --i) sent = sent << 8 | uint8_t(v[i]);
        if (measuring && now >= sent) latencyUs.push_back(static_cast<uint32_t>(now - sent));
    }
    void statusHandler(const MD::StreamChannel*, const MD::StreamState& s) override {
        if (s.streamState() == MD::StreamState::StreamState_Connected) connected = true;
    }

    std::mutex m;
    uint64_t records = 0;
    uint64_t frames = 0;
    uint64_t gaps = 0;
    uint64_t unstamped = 0;
    bool haveSeq = false;
    uint32_t lastSeq = 0;
    bool measuring = false;
    std::vector<uint32_t> latencyUs;
    std::atomic<bool> connected{false};

    uint64_t recordCount() {
        std::lock_guard<std::mutex> lk(m);
        return records;
    }
};

// The simulated platform: 128 cameras, one user, the media server streaming ~4 Mbit/s live.
struct Platform : testbed::Platform {
    K::ZRQClientManager manager;
    MD::User user;
    std::string dir;
    double contentKbps = 0;
    std::string error;
    bool ready = false;
    // Threads running before the client libraries started: the testbed's (and this program's).
    std::set<int> testbedThreads;

    Platform() {
        setenv("NORIX_ZRQ_QUIET", "1", 0);
        char tmpl[] = "/tmp/bench-live-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "no temporary folder";
            return;
        }
        dir = tmpl;
        std::ofstream(dir + "/zrq_queue.xml") << testbed::queueFileXml({{"_sys_rpc", "k"}}, {});
        std::string cams;
        for (int i = 0; i < kMaxChannels; ++i)
            cams += std::string(i ? "," : "") + "{\"id\": " + std::to_string(i + 1) + ", \"url\": \"" + cameraUrl(i) + "\"}";
        if (!testbed::World::parse("{\"cameras\": [" + cams + "], \"users\": [{\"name\": \"bench\", \"password\": \"bench\"}]}",
                                   world, &error))
            return;
        // 4 s of 1280x720 at 25 fps, a key frame every second, rate-controlled to 4 Mbit/s, with
        // sensor-like noise so the encoder has something to spend the bits on.
        testbed::VideoOptions o;
        o.width = 1280;
        o.height = 720;
        o.frameRate = 25;
        o.frameCount = 100;
        o.gop = 25;
        o.bitRateKbps = 4000;
        o.noise = 12;
        testbed::EncodedStream video;
        if (!testbed::generateVideo(testbed::MediaCodec::H264, o, video, &error)) return;
        auto content = std::make_shared<testbed::StreamContent>(testbed::StreamContent::fromEncoded(video));
        uint64_t bytes = 0;
        for (const testbed::MediaFrame& f : content->frames) bytes += f.data.size();
        contentKbps = content->durationMs() ? bytes * 8.0 / content->durationMs() : 0;

        if (!startBroker({{"_sys_rpc", "k"}}) || !startKit() || !startMedia()) {
            error = "nats-server or the testbed services did not start";
            return;
        }
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::Live;
        plan.loop = true;
        plan.pace = 1.0;
        plan.stampSendTime = true;
        plan.content = content;
        startUsers();
        userManager->setPlan("startLiveStream", plan);
        testbedThreads = threadIds();
        if (manager.initialize(K::Client_Type_Client, Ostrel::ZRQ::ZRQ_Addr(broker.url()),
                               K::ZRQClientManager::StatusCallback(), 0,
                               Ostrel::ZRQ::ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), dir + "/zrq_queue.xml", 0)
                .code != 0) {
            error = "the message-queue client did not connect";
            return;
        }
        if (user.init(&manager, MD::User::AppInfo(), MD::User::StatusCallback(), 0,
                      Ostrel::Network::IOWorker::ThreadNum(1, 2, 4))
                .code != 0) {
            error = "the user did not initialise";
            return;
        }
        ready = user.login(MD::User::LoginMode_Once, "bench", "bench", 5000).code == 0;
        if (!ready) error = "the login failed";
    }
    ~Platform() {
        user.logout();
        manager.unInitialize();
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Made on first use and torn down in main, before the libraries' singletons go.
Platform* g_platform = nullptr;
Platform& platform() {
    if (!g_platform) g_platform = new Platform();
    return *g_platform;
}

double percentile(std::vector<uint32_t>& v, double q) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * double(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k] / 1000.0;
}

// N live channels through the platform's user: started, connected, streaming.
struct ChannelSet {
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<std::unique_ptr<MD::StreamChannel>> channels;

    // Empty on success, else what went wrong (what was started is stopped again).
    std::string start(Platform& p, int n) {
        for (int i = 0; i < n; ++i) {
            probes.emplace_back(new Probe);
            channels.emplace_back(p.user.createStreamChannel(cameraUrl(i), MD::StreamChannel::StreamType_Live,
                                                             probes.back().get(), MD::StreamTransferType_Default));
            if (!channels.back() || channels.back()->start(MD::StreamChannel::StreamMode_Async).code != 0)
                return fail(p, "a live channel did not start");
        }
        for (int i = 0; i < n; ++i) {
            if (!waitFor([&] { return probes[size_t(i)]->connected.load(); }, 15000) ||
                channels[size_t(i)]->getStream(0).code != 0)
                return fail(p, "a live channel did not connect");
        }
        for (auto& pr : probes)
            if (!waitFor([&] { return pr->recordCount() >= 2; }, 15000)) return fail(p, "a live channel got no media");
        return std::string();
    }

    // Stops every channel and waits until the media server has seen every link close.
    void stop(Platform& p) {
        for (auto& c : channels)
            if (c) c->stop();
        channels.clear();  // before the probes they call into
        p.media.waitFor(
            [](const std::vector<testbed::LinkReport>& all) {
                for (const auto& l : all)
                    if (l.open) return false;
                return true;
            },
            10000);
        probes.clear();
    }

private:
    std::string fail(Platform& p, const char* what) {
        stop(p);
        return what;
    }
};

// CPU between two per-thread snapshots, split into the client's threads and the testbed's, in
// ms per second, with the busiest threads of each. The client's are those started after the
// testbed was up, and the foundation's own timer and pool threads, which the libraries start
// when they are loaded (the testbed does not use them).
bool foundationThread(const std::string& name) { return name == "TimerManager" || name.rfind("[Pooled]", 0) == 0; }

struct CpuSplit {
    double client = 0, testbed = 0;
    std::string clientTop, testbedTop;
};

CpuSplit splitCpu(const Platform& p, const std::map<int, double>& before, const std::map<int, double>& after,
                  double seconds) {
    CpuSplit out;
    std::map<std::string, double> clientBy, testbedBy;
    for (const auto& a : after) {
        auto b = before.find(a.first);
        const double used = (a.second - (b == before.end() ? 0.0 : b->second)) / seconds;
        const std::string name = threadName(a.first);
        const bool ofTestbed = p.testbedThreads.count(a.first) != 0 && !foundationThread(name);
        (ofTestbed ? testbedBy : clientBy)[name] += used;
        (ofTestbed ? out.testbed : out.client) += used;
    }
    auto top = [](const std::map<std::string, double>& by) {
        std::vector<std::pair<double, std::string>> v;
        for (const auto& e : by) v.push_back({e.second, e.first});
        std::sort(v.rbegin(), v.rend());
        std::string text;
        for (size_t i = 0; i < v.size() && i < 6; ++i) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s%s %.2f", i ? ", " : "", v[i].second.c_str(), v[i].first);
            text += buf;
        }
        return text;
    };
    out.clientTop = top(clientBy);
    out.testbedTop = top(testbedBy);
    return out;
}

CpuSplit g_idleSplit;

void BM_LiveChannels(benchmark::State& state) {
    Platform& p = platform();
    if (!p.ready) {
        state.SkipWithError(("the testbed platform did not start: " + p.error).c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    if (n == 0) {
        // The baseline: the logged-in platform with no channel.
        const std::map<int, double> threads0 = threadCpu();
        const double cpu0 = processCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = processCpuMs() - cpu0;
        g_idleSplit = splitCpu(p, threads0, threadCpu(), seconds);
        state.counters["channels"] = 0;
        state.counters["idle_cpu_ms_per_s"] = cpu / seconds;
        state.counters["idle_client_ms_per_s"] = g_idleSplit.client;
        return;
    }
    const size_t firstStream = p.userManager->streams().size();
    ChannelSet set;
    const std::string failure = set.start(p, n);
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    std::vector<std::unique_ptr<Probe>>& probes = set.probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWarmupMs));

    auto totalRecords = [&] {
        uint64_t t = 0;
        for (auto& pr : probes) t += pr->recordCount();
        return t;
    };
    for (auto& pr : probes) {
        std::lock_guard<std::mutex> lk(pr->m);
        pr->measuring = true;
        pr->latencyUs.reserve(size_t(kRunSeconds + 2) * 30);
    }
    const uint64_t records0 = totalRecords();
    const double cpu0 = processCpuMs();
    const double server0 = p.media.threadCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double serverCpu = p.media.threadCpuMs() - server0;
    const double cpu = processCpuMs() - cpu0;
    const uint64_t records = totalRecords() - records0;
    std::vector<uint32_t> lat;
    uint64_t unstamped = 0;
    for (auto& pr : probes) {
        std::lock_guard<std::mutex> lk(pr->m);
        pr->measuring = false;
        lat.insert(lat.end(), pr->latencyUs.begin(), pr->latencyUs.end());
        unstamped += pr->unstamped;
    }

    // Stop sending, let everything in flight arrive, then compare sent with received per link.
    std::map<std::string, Probe*> bySession;
    {
        const auto streams = p.userManager->streams();
        // The streams of this run, in order of start; a channel is matched to its session by URL.
        std::map<std::string, Probe*> byUrl;
        for (int i = 0; i < n; ++i) byUrl[cameraUrl(i)] = probes[size_t(i)].get();
        for (size_t i = firstStream; i < streams.size(); ++i) {
            auto it = byUrl.find(streams[i].url);
            if (it != byUrl.end()) bySession[streams[i].sessionId] = it->second;
        }
    }
    for (const auto& s : bySession) p.media.stall(s.first, true);
    uint64_t sent = 0, received = 0;
    bool drained = waitFor(
        [&] {
            sent = received = 0;
            std::map<std::string, uint64_t> sentBy;
            for (const testbed::LinkReport& l : p.media.links())
                if (bySession.count(l.sessionId)) sentBy[l.sessionId] += l.mediaRecordsSent;
            bool all = true;
            for (const auto& s : bySession) {
                const uint64_t got = s.second->recordCount();
                sent += sentBy[s.first];
                received += got;
                all = all && got >= sentBy[s.first];
            }
            return all;
        },
        5000);
    uint64_t gaps = 0;
    for (auto& pr : probes) {
        std::lock_guard<std::mutex> lk(pr->m);
        gaps += pr->gaps;
    }
    set.stop(p);

    const double lost = sent > received ? double(sent - received) : 0.0;
    state.counters["channels"] = n;
    state.counters["records_per_s"] = records / seconds;
    state.counters["mbit_per_ch"] = p.contentKbps / 1000.0;
    state.counters["records_lost"] = lost;
    state.counters["seq_gaps"] = double(gaps);
    state.counters["cpu_ms_per_ch_s"] = (cpu - serverCpu) / n / seconds;
    state.counters["cpu_ms_per_s"] = (cpu - serverCpu) / seconds;
    state.counters["srv_cpu_ms_per_ch_s"] = serverCpu / n / seconds;
    state.counters["lat_p50_ms"] = percentile(lat, 0.50);
    state.counters["lat_p99_ms"] = percentile(lat, 0.99);
    if (bySession.size() != size_t(n)) state.SkipWithError("the stream sessions did not match the channels (one per channel, no restart)");
    else if (!drained) state.SkipWithError("the channels did not drain within 5 s");
    else if (unstamped) state.SkipWithError("frames arrived without the server's send stamp");
}

BENCHMARK(BM_LiveChannels)->Arg(0)->Arg(16)->Arg(64)->Arg(128)->Iterations(kRunSeconds)->UseRealTime()->Unit(
    benchmark::kMillisecond);

struct Figures {
    double channels, recordsPerS, lost, gaps, cpu, cpuTotal, srvCpu, p50, p99, idle;
};

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            auto get = [&](const char* k) {
                auto it = r.counters.find(k);
                return it == r.counters.end() ? 0.0 : it->second.value;
            };
            figures.push_back(Figures{get("channels"), get("records_per_s"), get("records_lost"), get("seq_gaps"),
                                      get("cpu_ms_per_ch_s"), get("cpu_ms_per_s"), get("srv_cpu_ms_per_ch_s"),
                                      get("lat_p50_ms"), get("lat_p99_ms"), get("idle_cpu_ms_per_s")});
        }
    }
    std::vector<Figures> figures;
};

// Takes "--name=value" out of the arguments; false when it is not there.
bool takeFlag(int& argc, char** argv, const char* name, double& value) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
        value = std::atof(argv[i] + prefix.size());
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return true;
    }
    return false;
}

// Sets up and tears down `channels` live channels for `minutes`, printing the process each
// minute; returns the exit status.
int soak(double minutes, int channels, double cycleSeconds) {
    Platform& p = platform();
    if (!p.ready) {
        std::fprintf(stderr, "the testbed platform did not start: %s\n", p.error.c_str());
        return 1;
    }
    std::printf("soak: %d live channels set up, streamed %.0f s and torn down, for %.0f minutes\n", channels,
                cycleSeconds, minutes);
    std::printf("%6s %7s %9s %9s %9s %9s %9s %9s %7s %5s %9s %9s\n", "minute", "cycles", "rss_MB", "trim_MB",
                "peak_MB", "heap_MB", "arena_MB", "pool_MB", "threads", "fds", "tb_links", "tb_streams");
    // Figures are taken between cycles, with every channel torn down, so that one minute's
    // compares with the next.
    std::vector<benchsupport::SoakSample> rss, heap;  // rss: trimmed
    const auto begin = std::chrono::steady_clock::now();
    auto elapsedMin = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / 60.0;
    };
    int cycles = 0, failures = 0, minute = 0;
    auto print = [&](int m) {
        const benchsupport::ProcessFigures f = benchsupport::processFigures();
        const double trimmed = benchsupport::trimmedRssMb();
        rss.push_back({elapsedMin(), trimmed});
        heap.push_back({elapsedMin(), f.heapMb});
        std::printf("%6d %7d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %7d %5d %9zu %9zu\n", m, cycles, f.rssMb, trimmed,
                    f.hwmMb, f.heapMb, f.arenaMb, mediaPoolMb(), f.threads, f.fds, p.media.links().size(),
                    p.userManager->streams().size());
        std::fflush(stdout);
    };
    print(0);
    while (elapsedMin() < minutes) {
        ChannelSet set;
        const std::string failure = set.start(p, channels);
        if (!failure.empty()) {
            ++failures;
            std::fprintf(stderr, "cycle %d: %s\n", cycles, failure.c_str());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(cycleSeconds * 1000)));
            set.stop(p);
        }
        // The testbed keeps a report of every link and stream it served; those are dropped, so
        // that what grows is the client's.
        p.media.forgetClosedLinks();
        p.userManager->forgetStoppedStreams();
        ++cycles;
        if (elapsedMin() >= minute + 1) print(++minute);
    }
    // Growth after the warm-up (the first two minutes): the least-squares slope of the samples
    // from minute 2 on, against the line's level at minute 2.
    const benchsupport::Growth rssGrowth = benchsupport::growthPerHour(rss, 2.0);
    const benchsupport::Growth heapGrowth = benchsupport::growthPerHour(heap, 2.0);
    if (rssGrowth.ok && heapGrowth.ok) {
        std::printf("after warm-up (minute 2 to %zu): rss once trimmed %.1f -> %.1f MB, %+.2f%% per hour; heap in use %.1f -> %.1f MB, "
                    "%+.2f%% per hour\n",
                    rss.size() - 1, rssGrowth.level, rss.back().value, rssGrowth.pctPerHour, heapGrowth.level,
                    heap.back().value, heapGrowth.pctPerHour);
    }
    std::printf("%d cycles, %d failed\n", cycles, failures);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    double soakMinutes = 0, soakChannels = 64, soakCycle = 4;
    if (takeFlag(argc, argv, "soak_minutes", soakMinutes)) {
        takeFlag(argc, argv, "soak_channels", soakChannels);
        takeFlag(argc, argv, "soak_cycle_s", soakCycle);
        double keep = 0;
        takeFlag(argc, argv, "soak_exit_holding", keep);
        const int rc = soak(soakMinutes, static_cast<int>(soakChannels), soakCycle);
        if (keep != 0) {
            // For a heap profiler: leave with everything still held, so that what the process
            // holds at the end shows as not freed, by allocation site.
            std::fflush(nullptr);
            _exit(rc);
        }
        delete g_platform;
        g_platform = nullptr;
        return rc;
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double kbps = g_platform ? g_platform->contentKbps : 0;
    delete g_platform;
    g_platform = nullptr;

    std::printf("\nLive H.264 at %.2f Mbit/s per channel (1280x720, 25 fps), paced live by the testbed media "
                "server.\nThe server runs in this process: client CPU = process CPU minus the server thread's "
                "CPU (shown apart as srv).\n",
                kbps / 1000.0);
    const Figures* base = nullptr;
    for (const Figures& f : reporter.figures)
        if (f.channels == 0) base = &f;
    if (base) {
        std::printf("baseline, no channel: %.2f ms CPU per second (the fixed cost of the logged-in platform)\n", base->idle);
        std::printf("  of which the client's threads %.2f ms/s [%s]\n  and the testbed's %.2f ms/s [%s]\n",
                    g_idleSplit.client, g_idleSplit.clientTop.c_str(), g_idleSplit.testbed,
                    g_idleSplit.testbedTop.c_str());
    }
    for (const Figures& f : reporter.figures) {
        if (f.channels == 0) continue;
        std::printf("%4.0f channels: %5.0f records/s, lost %.0f (sequence gaps %.0f), client CPU %.3f ms/ch/s "
                    "(srv %.3f), latency p50 %.2f ms p99 %.2f ms",
                    f.channels, f.recordsPerS, f.lost, f.gaps, f.cpu, f.srvCpu, f.p50, f.p99);
        if (base && f.cpuTotal > 0)
            std::printf("; net of baseline %.3f ms/ch/s, channels' share of client CPU %.0f%%",
                        std::max(0.0, f.cpuTotal - base->idle) / f.channels,
                        100.0 * std::max(0.0, f.cpuTotal - base->idle) / f.cpuTotal);
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
