// bench-libs: Base PlayWorkerLink testbed DecoderTree X11
//
// The playback worker's whole path: 1080p25 H.264 records placed in the shared data area by the
// parent, copied by a real PlayWorker process, buffered, paced (at 16x, so the pacing does not
// bind), decoded by PictureStage with the FFmpeg plug-in and drawn into an X11 window of an Xvfb.
// Frames per second beside libavcodec decoding the same bytes alone (one thread) in the same run;
// then the round trip of an answered command (code 9) beside a 304-byte ping-pong over a pipe
// between two processes. Each figure is measured several times: min and median are printed.
//
// The worker's frame rate is the stream time the pacing stage has released (code 3, sub-code 9)
// over wall time, from the first record placed until the last frame's time stamp is released;
// the decoder's few queued frames are not waited for (under 2% of the frames measured).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::vector<double> gDirectFps, gWorkerFps, gCommandRtt, gPipeRtt;
double gCommandP99 = 0, gPipeP99 = 0;

void BM_FFmpegDirect(benchmark::State& state) {
    const auto& s = stream();
    if (s.frames.empty()) return state.SkipWithError("no stream");
    DirectH264 decoder;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int64_t frames = decoder.decode(s);
        gDirectFps.push_back(frames / std::chrono::duration<double>(Clock::now() - start).count());
    }
}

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
            ::dup2(devnull, 2);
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
    void input(const MediaPackage& p) {
        void* block = nullptr;
        unsigned got = 0;
        while (!(block = link->getMallckFreeObjcPtr()->malloc(p.size(), got))) std::this_thread::yield();
        std::memcpy(block, p.getBuffer(), p.size());
        PROCESS_MESSAGE m{};
        m.channel = 1;
        m.code = PROCESS_COMMAND_INPUTDATA;
        reinterpret_cast<PointerPayload&>(m).address = link->toAddress(block);
        send(m);
    }
    uint32_t playTime() {
        PROCESS_MESSAGE m{};
        m.channel = 1;
        m.code = PROCESS_COMMAND_PLAYCTRL;
        reinterpret_cast<PlayCtrlPayload&>(m).subCode = PLAYCTRL_GETPLAYTIME;
        PROCESS_MESSAGE back = ask(m);
        return uint32_t(reinterpret_cast<PlayCtrlPayload&>(back).value);
    }
};

testbed::XServer* xServer() {
    static testbed::XServer* server = [] {
        auto* s = new testbed::XServer;
        if (s->start(1920, 1080)) ::setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->running() ? server : nullptr;
}

std::unique_ptr<Parent> gParent;
Display* gDisplay = nullptr;

bool setUpWorker(std::string& error) {
    if (gParent) return true;
    if (!xServer()) {
        error = "no Xvfb";
        return false;
    }
    gDisplay = XOpenDisplay(nullptr);
    if (!gDisplay) {
        error = "no display";
        return false;
    }
    Window window = XCreateSimpleWindow(gDisplay, DefaultRootWindow(gDisplay), 0, 0, 1280, 720, 0, 0, 0);
    XMapWindow(gDisplay, window);
    XSync(gDisplay, False);
    gParent.reset(new Parent);
    if (!gParent->start(error)) return false;
    PROCESS_MESSAGE play{};
    play.channel = 1;
    play.code = PROCESS_COMMAND_PLAY;
    auto& p = reinterpret_cast<PlayPayload&>(play);
    p.window = uint32_t(window);
    std::strncpy(p.decoderFolder, NORIX_DECODER_TREE, sizeof p.decoderFolder - 1);
    gParent->send(play);
    const auto& s = stream();
    MediaPackage header(MediaPackage::FrameStreamHeader, 1, 0, uint32_t(s.extradata.size()), 0, 0, nullptr);
    header.addExtraCodecInfo(1, 0xFFFF);
    header.addFrameData(reinterpret_cast<const char*>(s.extradata.data()));
    gParent->input(header);
    for (int i = 0; i < 4; ++i) {  // 16x: the pacing stage does not bind
        PROCESS_MESSAGE fast{};
        fast.channel = 1;
        fast.code = PROCESS_COMMAND_PLAYCTRL;
        reinterpret_cast<PlayCtrlPayload&>(fast).subCode = PLAYCTRL_FAST;
        gParent->ask(fast);
    }
    return true;
}

uint32_t gNextTs = 0;

void BM_WorkerPath(benchmark::State& state) {
    std::string error;
    if (stream().frames.empty() || !setUpWorker(error)) return state.SkipWithError(error.c_str());
    const auto& s = stream();
    for (auto _ : state) {
        const uint32_t first = gNextTs;
        const auto start = Clock::now();
        uint32_t last = first;
        for (const auto& f : s.frames) {
            MediaPackage p(f.key ? 0 : 1, 1, 0, uint32_t(f.data.size()), gNextTs, 0, nullptr);
            p.addFrameData(reinterpret_cast<const char*>(f.data.data()));
            gParent->input(p);
            last = gNextTs;
            gNextTs += 40;
        }
        // Play time counts from the first record ever released.
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (gParent->playTime() < last && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        gWorkerFps.push_back(double(s.frames.size()) / seconds);
        (void)first;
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

BENCHMARK(BM_FFmpegDirect)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerPath)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();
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
    if (!gDirectFps.empty() && !gWorkerFps.empty())
        std::printf("1080p25 H.264 (noisy pattern), %zu runs: worker path min %.1f / median %.1f fps; "
                    "libavcodec alone min %.1f / median %.1f fps; ratio of medians %.3f\n",
                    gWorkerFps.size(), minimum(gWorkerFps), median(gWorkerFps), minimum(gDirectFps),
                    median(gDirectFps), median(gWorkerFps) / median(gDirectFps));
    if (!gCommandRtt.empty() && !gPipeRtt.empty())
        std::printf("round trip of code 9: median of runs min %.1f / median %.1f us, p99 %.1f us; "
                    "pipe ping-pong: min %.1f / median %.1f us, p99 %.1f us; ratio of medians %.2f\n",
                    minimum(gCommandRtt), median(gCommandRtt), gCommandP99, minimum(gPipeRtt), median(gPipeRtt),
                    gPipeP99, median(gCommandRtt) / median(gPipeRtt));
    return 0;
}
