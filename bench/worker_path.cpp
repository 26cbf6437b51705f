// bench-libs: Base PlayWorkerLink testbed DecoderTree X11 Xdamage
//
// The playback worker's whole path: 1080p H.264 records placed in the shared data area by the
// parent, copied by a real PlayWorker process, buffered, paced (at 16x on records 10 ms apart,
// so the pacing does not bind), decoded by PictureStage with the FFmpeg plug-in and drawn into
// X11 windows of an Xvfb: one of 640x360 and one of 1920x1080, a channel each. Interleaved in
// each round with libavcodec decoding the same bytes alone (one thread), 5 rounds; min and
// median are printed. Then the round trip of an answered command (code 9) beside a 304-byte
// ping-pong over a pipe between two processes.
//
// The worker's rate is pictures presented into the window (counted by the X server, see
// PresentCounter.h) per second of wall time, from the first record placed to the last picture
// presented. Its CPU per presented picture is the worker process's user + system time over the
// run (/proc) divided by the pictures presented; libavcodec's is its thread's CPU time per frame.
// The machine may be shared: the CPU ratio is the steadier figure, and steadier still taken round
// by round (worker_cpu_640_by_round: the median of each round's worker CPU over that round's
// libavcodec CPU, both measured under the same load).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "Base/MediaPackage.h"
#include "DirectDecode.h"
#include "Base/ShareMEMBuffer.h"
#include "PlayWorker/ProcessMessage.h"
#include "PresentCounter.h"
#include "ProcessCpu.h"
#include "testbed/MediaGen.h"
#include "testbed/XServer.h"

using Ostrel::Base::MediaPackage;
using Ostrel::Base::ShareMEMBuffer;
using namespace Ostrel::PlayWorker;
using Clock = std::chrono::steady_clock;

namespace {

const testbed::EncodedStream& stream() {
    static testbed::EncodedStream s = make1080p(100, 3);
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::vector<double> gDirectFps, gDirectCpuMs, gWorkerFps[2], gWorkerCpuMs[2], gCommandRtt, gPipeRtt;
// Per round: the worker's CPU per presented picture over libavcodec's per frame in that round. On
// a shared machine the load drifts between rounds; the two sides of one round saw the same load.
std::vector<double> gRoundCpuRatio[2];
double gCommandP99 = 0, gPipeP99 = 0;

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

using benchsupport::processCpuMs;

// The parent's end: the link, a worker process and answers waited for.
struct Parent {
    std::unique_ptr<ShareMEMBuffer> link;
    pid_t worker = -1;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<PROCESS_MESSAGE> inbox;

    bool start(std::string& error) {
        const std::string name = "pw-bench-" + std::to_string(::getpid());
        link.reset(ShareMEMBuffer::createBelow4G(
            name.c_str(), LinkRecordCount, LinkRecordSize, LinkRecordCount, LinkRecordSize, LinkDataSize,
            ShareMEMBuffer::ReceiveCallback([this](void* data, int length) {
                PROCESS_MESSAGE m;
                std::memcpy(&m, data, sizeof m);
                std::lock_guard<std::mutex> guard(lock);
                inbox.push_back(m);
                arrived.notify_all();
            }),
            &error));
        if (!link) return false;
        const std::string base = std::to_string(reinterpret_cast<uintptr_t>(link->baseAddress()));
        worker = ::fork();
        if (worker == 0) {
            ::setenv("NORIX_AUDIO_SINK", "null", 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            if (!std::getenv("NORIX_BENCH_WORKER_STDERR")) ::dup2(devnull, 2);
            ::execl(PLAYWORKER_PROGRAM, PLAYWORKER_PROGRAM, "-n", name.c_str(), "-p", base.c_str(), nullptr);
            std::_Exit(127);
        }
        return worker > 0;
    }
    ~Parent() {
        if (worker > 0) {
            ::kill(worker, SIGKILL);
            ::waitpid(worker, nullptr, 0);
        }
    }
    void send(const PROCESS_MESSAGE& m) {
        while (!link->write(const_cast<PROCESS_MESSAGE*>(&m), int(sizeof m))) std::this_thread::yield();
    }
    PROCESS_MESSAGE ask(PROCESS_MESSAGE m) {
        std::unique_lock<std::mutex> guard(lock);
        inbox.clear();
        guard.unlock();
        send(m);
        guard.lock();
        arrived.wait_for(guard, std::chrono::seconds(30), [&] {
            for (auto& r : inbox)
                if (r.code == m.code) return true;
            return false;
        });
        for (auto& r : inbox)
            if (r.code == m.code) return r;
        m.result = -1000;
        return m;
    }
    void input(int channel, const MediaPackage& p) {
        void* block = nullptr;
        unsigned got = 0;
        while (!(block = link->getMallckFreeObjcPtr()->malloc(p.size(), got))) std::this_thread::yield();
        std::memcpy(block, p.getBuffer(), p.size());
        PROCESS_MESSAGE m{};
        m.channel = channel;
        m.code = PROCESS_COMMAND_INPUTDATA;
        reinterpret_cast<PointerPayload&>(m).address = link->toAddress(block);
        reinterpret_cast<PointerPayload&>(m).length = int32_t(p.size());
        send(m);
    }
};

testbed::XServer* xServer() {
    static testbed::XServer* server = [] {
        auto* s = new testbed::XServer;
        if (s->start(2560, 1440)) ::setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->running() ? server : nullptr;
}

std::unique_ptr<Parent> gParent;
Display* gDisplay = nullptr;
PresentCounter gPresents;
// Channel 1 draws into the 640x360 window, channel 2 into the 1920x1080 one.
const int kSizes[2][2] = {{640, 360}, {1920, 1080}};
Window gWindows[2] = {0, 0};
uint32_t gNextTs[2] = {0, 0};

bool setUpWorker(std::string& error) {
    if (gParent) return true;
    if (!xServer()) {
        error = "no Xvfb";
        return false;
    }
    gDisplay = XOpenDisplay(nullptr);
    if (!gDisplay || !gPresents.open()) {
        error = "no display, or no DAMAGE extension";
        return false;
    }
    for (int c = 0; c < 2; ++c) {
        // Side by side on a 2560x1440 screen: a covered window would show (and count) nothing.
        gWindows[c] = XCreateSimpleWindow(gDisplay, DefaultRootWindow(gDisplay), c == 0 ? 1920 : 0, 0, unsigned(kSizes[c][0]),
                                          unsigned(kSizes[c][1]), 0, 0, 0);
        XMapWindow(gDisplay, gWindows[c]);
    }
    XSync(gDisplay, False);
    gPresents.watch({gWindows[0], gWindows[1]});
    gParent.reset(new Parent);
    if (!gParent->start(error)) return false;
    const auto& s = stream();
    for (int c = 0; c < 2; ++c) {
        const int channel = c + 1;
        PROCESS_MESSAGE play{};
        play.channel = channel;
        play.code = PROCESS_COMMAND_PLAY;
        auto& p = reinterpret_cast<PlayPayload&>(play);
        p.window = uint32_t(gWindows[c]);
        std::strncpy(p.decoderFolder, NORIX_DECODER_TREE, sizeof p.decoderFolder - 1);
        gParent->send(play);
        MediaPackage header(MediaPackage::FrameStreamHeader, 1, 0, uint32_t(s.extradata.size()), 0, 0, nullptr);
        header.addExtraCodecInfo(1, 0xFFFF);
        header.addFrameData(reinterpret_cast<const char*>(s.extradata.data()));
        gParent->input(channel, header);
        for (int i = 0; i < 4; ++i) {  // 16x: the pacing stage does not bind
            PROCESS_MESSAGE fast{};
            fast.channel = channel;
            fast.code = PROCESS_COMMAND_PLAYCTRL;
            reinterpret_cast<PlayCtrlPayload&>(fast).subCode = PLAYCTRL_FAST;
            gParent->ask(fast);
        }
    }
    return true;
}

// One run of the stream through channel c: pictures presented per second and the worker's CPU
// per presented picture. The last picture of a run is presented when the next one comes (the
// render back end presents a frame when the next arrives): a run waits for all but one.
void workerRun(int c) {
    const auto& s = stream();
    const int channel = c + 1;
    gPresents.poll();
    const uint64_t before = gPresents.count(gWindows[c]);
    const double cpu0 = processCpuMs(gParent->worker);
    const auto start = Clock::now();
    for (const auto& f : s.frames) {
        MediaPackage p(f.key ? 0 : 1, 1, 0, uint32_t(f.data.size()), gNextTs[c], 0, nullptr);
        p.addFrameData(reinterpret_cast<const char*>(f.data.data()));
        gParent->input(channel, p);
        gNextTs[c] += 10;
    }
    // The run ends with the last picture presented: all but the pending one, or the last one seen
    // when nothing more came for a second (a picture the render back end skipped).
    const uint64_t want = before + s.frames.size() - 1;
    uint64_t seen = before;
    auto last = start;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (seen < want && Clock::now() < deadline && (seen == before || Clock::now() - last < std::chrono::seconds(1))) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        gPresents.poll();
        const uint64_t now = gPresents.count(gWindows[c]);
        if (now != seen) {
            seen = now;
            last = Clock::now();
        }
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    const double presented = double(seen - before);
    if (presented <= 0) return;
    gWorkerFps[c].push_back(presented / seconds);
    gWorkerCpuMs[c].push_back((processCpuMs(gParent->worker) - cpu0) / presented);
}

void directRun() {
    const auto& s = stream();
    DirectH264 decoder;
    const auto start = Clock::now();
    const double cpu0 = threadCpuMs();
    const int64_t frames = decoder.decode(s);
    const double cpu = threadCpuMs() - cpu0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (frames <= 0) return;
    gDirectFps.push_back(double(frames) / seconds);
    gDirectCpuMs.push_back(cpu / double(frames));
}

// Each round: libavcodec alone, the 640x360 window, the 1920x1080 window.
void BM_DecodeAloneAndWorkerPathInterleaved(benchmark::State& state) {
    std::string error;
    if (stream().frames.empty() || !setUpWorker(error)) return state.SkipWithError(error.c_str());
    workerRun(0);  // warm-up: decoders opened, first pictures drawn
    workerRun(1);
    gWorkerFps[0].clear();
    gWorkerFps[1].clear();
    gWorkerCpuMs[0].clear();
    gWorkerCpuMs[1].clear();
    for (auto _ : state) {
        directRun();
        const size_t before[2] = {gWorkerCpuMs[0].size(), gWorkerCpuMs[1].size()};
        workerRun(0);
        workerRun(1);
        for (int c = 0; c < 2; ++c)
            if (!gDirectCpuMs.empty() && gDirectCpuMs.back() > 0 && gWorkerCpuMs[c].size() > before[c])
                gRoundCpuRatio[c].push_back(gWorkerCpuMs[c].back() / gDirectCpuMs.back());
    }
}

std::vector<double> percentile(std::vector<double> v, double& p99) {
    std::sort(v.begin(), v.end());
    p99 = v.empty() ? 0 : v[std::min(v.size() - 1, size_t(v.size() * 0.99))];
    return v;
}

void BM_Code9RoundTrip(benchmark::State& state) {
    std::string error;
    if (!setUpWorker(error)) return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        std::vector<double> us;
        for (int i = 0; i < 2000; ++i) {
            PROCESS_MESSAGE m{};
            m.channel = 1;
            m.code = PROCESS_COMMAND_GETCOLOR;
            const auto t0 = Clock::now();
            gParent->ask(m);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        double p99 = 0;
        auto sorted = percentile(us, p99);
        gCommandRtt.push_back(sorted[sorted.size() / 2]);
        gCommandP99 = std::max(gCommandP99, p99);
    }
}

void BM_PipePingPong(benchmark::State& state) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return state.SkipWithError("no pipe");
    pid_t child = ::fork();
    if (child == 0) {
        ::close(down[1]);
        ::close(up[0]);
        char record[304];
        for (;;) {
            size_t got = 0;
            while (got < sizeof record) {
                ssize_t n = ::read(down[0], record + got, sizeof record - got);
                if (n <= 0) std::_Exit(0);
                got += size_t(n);
            }
            if (::write(up[1], record, sizeof record) != ssize_t(sizeof record)) std::_Exit(0);
        }
    }
    ::close(down[0]);
    ::close(up[1]);
    char record[304] = {};
    for (auto _ : state) {
        std::vector<double> us;
        for (int i = 0; i < 2000; ++i) {
            const auto t0 = Clock::now();
            if (::write(down[1], record, sizeof record) != ssize_t(sizeof record)) break;
            size_t got = 0;
            while (got < sizeof record) {
                ssize_t n = ::read(up[0], record + got, sizeof record - got);
                if (n <= 0) break;
                got += size_t(n);
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        double p99 = 0;
        auto sorted = percentile(us, p99);
        gPipeRtt.push_back(sorted.empty() ? 0 : sorted[sorted.size() / 2]);
        gPipeP99 = std::max(gPipeP99, p99);
    }
    ::close(down[1]);
    ::close(up[0]);
    ::waitpid(child, nullptr, 0);
}

BENCHMARK(BM_DecodeAloneAndWorkerPathInterleaved)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Code9RoundTrip)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipePingPong)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    XInitThreads();
    stream();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gParent.reset();
    const char* names[2] = {"640", "1080"};
    for (int c = 0; c < 2; ++c)
        if (!gDirectFps.empty() && !gWorkerFps[c].empty())
            std::printf("1080p H.264 (noisy pattern) into a %dx%d window, %zu interleaved rounds: worker path "
                        "min %.1f / median %.1f presented/s, CPU median %.2f ms per presented picture; "
                        "libavcodec alone min %.1f / median %.1f fps, CPU median %.2f ms per frame\n",
                        kSizes[c][0], kSizes[c][1], gWorkerFps[c].size(), minimum(gWorkerFps[c]),
                        median(gWorkerFps[c]), median(gWorkerCpuMs[c]), minimum(gDirectFps), median(gDirectFps),
                        median(gDirectCpuMs));
    if (!gCommandRtt.empty() && !gPipeRtt.empty())
        std::printf("round trip of code 9: median of runs min %.1f / median %.1f us, p99 %.1f us; "
                    "pipe ping-pong: min %.1f / median %.1f us, p99 %.1f us; ratio of medians %.2f\n",
                    minimum(gCommandRtt), median(gCommandRtt), gCommandP99, minimum(gPipeRtt), median(gPipeRtt),
                    gPipeP99, median(gCommandRtt) / median(gPipeRtt));
    for (int c = 0; c < 2; ++c)
        if (!gDirectFps.empty() && !gWorkerFps[c].empty())
            std::printf("RATIO worker_path_%s %.3f\n", names[c], median(gWorkerFps[c]) / median(gDirectFps));
    for (int c = 0; c < 2; ++c)
        if (!gRoundCpuRatio[c].empty())
            std::printf("worker CPU per presented picture over libavcodec's per frame, each round against its own "
                        "(%s window): min %.3f / median %.3f\n",
                        names[c], minimum(gRoundCpuRatio[c]), median(gRoundCpuRatio[c]));
    if (!gDirectCpuMs.empty() && !gWorkerCpuMs[0].empty())
        std::printf("RATIO worker_cpu_640 %.3f\n", median(gWorkerCpuMs[0]) / median(gDirectCpuMs));
    if (!gRoundCpuRatio[0].empty()) std::printf("RATIO worker_cpu_640_by_round %.3f\n", median(gRoundCpuRatio[0]));
    return 0;
}
