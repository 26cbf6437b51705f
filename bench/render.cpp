// bench-libs: GpuPresenter D3D Base testbed X11 Xext
//
// Frames per second of 1080p I420 pictures through GpuPresenterFilter into an offscreen window of
// 1280 x 720 (screen size 1280 x 720, so the present is a plain copy), in play mode 0 (the
// presenter uploads, scales onto the back buffer and presents each frame itself) and play mode 1
// (the presenter uploads and scales into its region of the shared device; the device's render
// thread presents at 25 per second beside it). The baseline is libswscale alone converting and
// scaling the same pictures to 1280 x 720 BGRA with the same filter (bilinear), one thread each.
// Only the filter's receive() is timed: the decoded-frame records are made before, as the
// decoder stage makes them. Prints min and median frames per second of several runs, by the wall
// clock and by the timed thread's CPU time (steadier on a busy machine), and the ratios of the
// medians.
//
// Tiles in X windows: 64 devices, each with a back buffer of the screen's size (1920 x 1080, as
// the presenter makes it), draw a 240 x 135 I420 picture and present it into their own 240 x 135
// window of an Xvfb started here; eight threads of eight tiles each, every tile presenting in
// turn as fast as it can. The baseline does the same work with Xlib alone: per tile an XShm image
// of the window's size, the picture converted into it by libswscale and put with XShmPutImage,
// the image written again only after the server's completion event. Each device asks for its
// window's client size before each picture, as the presenter does. Runs of both alternate;
// reported are presents per second and the X server's CPU per present (from /proc), min and
// median, and the ratios of the medians (RATIO x_tiles_present_rate: presents per second against
// the baseline's puts; RATIO x_tiles_server_cpu: the server's CPU per present against its CPU per
// put).

#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Base/MediaPackage.h"
#include "D3D/Win.h"
#include "GpuPresenter/GpuPresenterFilter.h"
#include "D3D/d3d9.h"
#include "testbed/MediaGen.h"
#include "testbed/XServer.h"

// After the project's headers: Xlib defines macros (None, Status, ...) that clash with names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

using Ostrel::Base::MediaPackage;
using Ostrel::Kel::Decoder::FrameData;
using Ostrel::Kel::Render::GpuPresenterFilter;

namespace {

constexpr int kW = 1920, kH = 1080, kOutW = 1280, kOutH = 720, kPictures = 8, kFramesPerRun = 60;

const std::vector<std::vector<uint8_t>>& pictures() {
    static std::vector<std::vector<uint8_t>> p = [] {
        std::vector<std::vector<uint8_t>> out(kPictures);
        for (int i = 0; i < kPictures; ++i) testbed::makePattern(kW, kH, i, out[i]);
        return out;
    }();
    return p;
}

MediaPackage* record(const std::vector<uint8_t>& picture) {
    auto* p = new MediaPackage(MediaPackage::FrameKey, 0, 0, uint32_t(picture.size()), 0, 0, nullptr);
    FrameData frame{};
    frame.info.format = 12;
    frame.info.frameRate = 25;
    frame.info.width = kW;
    frame.info.height = kH;
    p->addCustomData(49, reinterpret_cast<const char*>(&frame), sizeof frame);
    p->addFrameData(reinterpret_cast<const char*>(picture.data()));
    return p;
}

std::mutex gLock;
std::vector<double> gFps[3];     // by the wall clock: swscale alone, play mode 0, play mode 1
std::vector<double> gCpuFps[3];  // by the thread's CPU time

double threadCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of the timed calls of one run.
struct Timer {
    double wall = 0, cpu = 0;
    template <class F>
    void time(F f) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = threadCpuSeconds();
        f();
        cpu += threadCpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};
const char* const kNames[3] = {"libswscale alone", "GpuPresenterFilter, play mode 0", "GpuPresenterFilter, play mode 1"};

void note(int which, int frames, const Timer& t) {
    std::lock_guard<std::mutex> guard(gLock);
    gFps[which].push_back(frames / t.wall);
    gCpuFps[which].push_back(frames / t.cpu);
}

void BM_SwscaleAlone(benchmark::State& state) {
    SwsContext* c = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kOutW, kOutH, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    std::vector<uint8_t> out(size_t(kOutW) * kOutH * 4 + 256);
    for (auto _ : state) {
        Timer t;
        for (int i = 0; i < kFramesPerRun; ++i) {
            const auto& p = pictures()[i % kPictures];
            const uint8_t* planes[4] = {p.data(), p.data() + kW * kH, p.data() + kW * kH * 5 / 4, nullptr};
            int strides[4] = {kW, kW / 2, kW / 2, 0};
            uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
            int dstStrides[4] = {kOutW * 4, 0, 0, 0};
            t.time([&] { sws_scale(c, planes, strides, 0, kH, dst, dstStrides); });
        }
        state.SetIterationTime(t.wall);
        note(0, kFramesPerRun, t);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(c);
}

void BM_Filter(benchmark::State& state) {
    const int mode = int(state.range(0));
    HWND window = D3DLayer::createOffscreenWindow(kOutW, kOutH);
    GpuPresenterFilter filter;
    if (mode == 0)
        filter.setPlayHwnd(window);
    else
        filter.setPlayHwnd(window, RECT{0, 0, kOutW, kOutH}, 0);
    filter.run();
    char* pin = const_cast<char*>(filter.getInputPin()->getId());
    // Set up the presenter and its back end before timing.
    for (int i = 0; i < 3; ++i) filter.receive(record(pictures()[i]), pin);
    for (auto _ : state) {
        Timer t;
        for (int i = 0; i < kFramesPerRun; ++i) {
            MediaPackage* p = record(pictures()[i % kPictures]);
            t.time([&] { filter.receive(p, pin); });
        }
        state.SetIterationTime(t.wall);
        note(1 + mode, kFramesPerRun, t);
    }
    filter.stop();
    D3DLayer::destroyOffscreenWindow(window);
}

BENCHMARK(BM_SwscaleAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseManualTime();
BENCHMARK(BM_Filter)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseManualTime();
BENCHMARK(BM_Filter)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseManualTime();

// ---- tiles in X windows ------------------------------------------------------------------------

constexpr int kTiles = 64, kTileThreads = 8, kTileW = 240, kTileH = 135, kRounds = 150, kTileRuns = 5;
// The I420 picture's planes: luma, then U and V of (w + 1) / 2 x (h + 1) / 2.
constexpr int kChromaW = (kTileW + 1) / 2, kLuma = kTileW * kTileH, kChroma = kChromaW * ((kTileH + 1) / 2);

// The X server and the tiles' windows, made once.
struct XWall {
    testbed::XServer server;
    Display* display = nullptr;
    std::vector<Window> windows;
    std::vector<uint8_t> picture;  // 240 x 135 I420
    bool ok = false;

    XWall() {
        if (!server.start(1920, 1080)) return;
        ::setenv("DISPLAY", server.display().c_str(), 1);
        XInitThreads();
        display = XOpenDisplay(nullptr);
        if (!display) return;
        for (int i = 0; i < kTiles; ++i) {
            const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), (i % 8) * kTileW,
                                                 (i / 8) * kTileH, kTileW, kTileH, 0, 0, 0);
            XMapWindow(display, w);
            windows.push_back(w);
        }
        XSync(display, False);
        testbed::makePattern(kTileW, kTileH, 1, picture);
        ok = true;
    }
    // The server's CPU seconds so far.
    double serverCpu() const {
        std::ifstream in("/proc/" + std::to_string(server.pid()) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(line.substr(close + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
};

XWall& wall() {
    static XWall* w = new XWall;  // left to process exit with its server
    return *w;
}

// Presents per second and the server's CPU microseconds per present, by run.
std::vector<double> gTileRate[2], gTileServerUs[2];  // 0: Xlib alone, 1: devices
const char* const kTileNames[2] = {"Xlib alone", "devices"};

// Runs `work(thread)` on kTileThreads threads at once; notes the rate and the server's CPU.
template <class Work>
void tileRun(int which, Work work) {
    XWall& w = wall();
    const double cpu0 = w.serverCpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kTileThreads; ++t) threads.emplace_back([&, t] { work(t); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double presents = double(kTiles) * kRounds;
    gTileRate[which].push_back(presents / seconds);
    gTileServerUs[which].push_back((w.serverCpu() - cpu0) * 1e6 / presents);
}

// The baseline: per thread a connection, per tile an XShm image; convert, put, and write an
// image again only after its completion.
struct XlibTiles {
    struct Tile {
        Window window;
        XImage* image;
        XShmSegmentInfo info;
        bool pending;
    };
    Display* display = nullptr;
    std::vector<Tile> tiles;
    SwsContext* sws = nullptr;
    int completion = 0;

    bool open(int thread) {
        XWall& w = wall();
        display = XOpenDisplay(nullptr);
        if (!display || !XShmQueryExtension(display)) return false;
        completion = XShmGetEventBase(display) + ShmCompletion;
        sws = sws_getContext(kTileW, kTileH, AV_PIX_FMT_YUV420P, kTileW, kTileH, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                             nullptr, nullptr, nullptr);
        const int screen = DefaultScreen(display);
        tiles.reserve(kTiles / kTileThreads + 1);  // the images point at their tile's segment info
        for (int i = thread; i < kTiles; i += kTileThreads) {
            tiles.push_back(Tile{w.windows[size_t(i)], nullptr, XShmSegmentInfo{}, false});
            Tile& t = tiles.back();
            t.image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                      ZPixmap, nullptr, &t.info, kTileW, kTileH);
            if (!t.image) return false;
            t.info.shmid = shmget(IPC_PRIVATE, size_t(t.image->bytes_per_line) * kTileH + 256, IPC_CREAT | 0600);
            t.info.shmaddr = t.image->data = static_cast<char*>(shmat(t.info.shmid, nullptr, 0));
            shmctl(t.info.shmid, IPC_RMID, nullptr);
            t.info.readOnly = True;
            XShmAttach(display, &t.info);
        }
        XSync(display, False);
        return sws != nullptr;
    }
    void close() {
        if (!display) return;
        XSync(display, False);
        for (Tile& t : tiles) {
            XShmDetach(display, &t.info);
            XSync(display, False);
            shmdt(t.info.shmaddr);
            t.image->data = nullptr;
            XDestroyImage(t.image);
        }
        if (sws) sws_freeContext(sws);
        XCloseDisplay(display);
    }
    void present(Tile& t, const uint8_t* picture) {
        while (t.pending) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == completion)
                for (Tile& other : tiles)
                    if (other.window == reinterpret_cast<XShmCompletionEvent&>(e).drawable) other.pending = false;
        }
        const uint8_t* planes[4] = {picture, picture + kLuma, picture + kLuma + kChroma, nullptr};
        int strides[4] = {kTileW, kChromaW, kChromaW, 0};
        uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(t.image->data), nullptr, nullptr, nullptr};
        int dstStrides[4] = {t.image->bytes_per_line, 0, 0, 0};
        sws_scale(sws, planes, strides, 0, kTileH, dst, dstStrides);
        XShmPutImage(display, t.window, DefaultGC(display, DefaultScreen(display)), t.image, 0, 0, 0, 0, kTileW,
                     kTileH, True);
        XFlush(display);
        t.pending = true;
    }
};

// The devices: made once, kept across runs like a player's.
struct DeviceTile {
    IDirect3DDevice9Ex* device = nullptr;
    IDirect3DSurface9* picture = nullptr;
    IDirect3DSurface9* target = nullptr;
};

std::vector<DeviceTile>& deviceTiles() {
    static std::vector<DeviceTile>* tiles = [] {
        auto* v = new std::vector<DeviceTile>(kTiles);
        IDirect3D9Ex* d3d = nullptr;
        if (FAILED(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d))) return v;
        for (int i = 0; i < kTiles; ++i) {
            DeviceTile& t = (*v)[size_t(i)];
            D3DPRESENT_PARAMETERS pp{};
            pp.BackBufferWidth = 1920;
            pp.BackBufferHeight = 1080;
            pp.BackBufferFormat = D3DFMT_X8R8G8B8;
            pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
            const HWND hwnd = HWND(wall().windows[size_t(i)]);
            pp.hDeviceWindow = hwnd;
            pp.Windowed = 1;
            if (FAILED(d3d->CreateDeviceEx(0, D3DDEVTYPE_HAL, hwnd, D3DCREATE_MULTITHREADED, &pp, nullptr,
                                           &t.device)))
                continue;
            t.device->CreateOffscreenPlainSurface(kTileW, kTileH, D3DFMT_YV12, D3DPOOL_DEFAULT, &t.picture, nullptr);
            t.device->GetRenderTarget(0, &t.target);
            // YV12: Y, then V, then U.
            const uint8_t* p = wall().picture.data();
            t.picture->showPlanes(p, kTileW, p + kLuma, p + kLuma + kChroma, kChromaW);
            t.picture->keepPlanes();
        }
        d3d->Release();
        return v;
    }();
    return *tiles;
}

// One picture as the presenter shows it: the window's client size asked first, then drawn and
// presented.
bool presentTile(DeviceTile& t) {
    RECT client;
    return t.device && GetClientRect(t.device->window(), &client) && SUCCEEDED(t.device->StretchRect(t.picture, nullptr, t.target, nullptr, D3DTEXF_LINEAR)) &&
           SUCCEEDED(t.device->Present(nullptr, nullptr, 0, nullptr));
}

void BM_XTiles(benchmark::State& state) {
    if (!wall().ok) return state.SkipWithError("Xvfb could not be started");
    std::vector<DeviceTile>& devices = deviceTiles();
    for (DeviceTile& t : devices)
        if (!presentTile(t)) return state.SkipWithError("a device could not present");
    // The baseline's connections and images, made before timing as the devices are.
    std::vector<XlibTiles> baseline(kTileThreads);
    struct Closer {
        std::vector<XlibTiles>& tiles;
        ~Closer() {
            for (XlibTiles& t : tiles) t.close();
        }
    } closer{baseline};
    for (int t = 0; t < kTileThreads; ++t)
        if (!baseline[size_t(t)].open(t)) return state.SkipWithError("no shared memory with the X server");
    for (auto _ : state) {
        for (int run = 0; run < kTileRuns; ++run) {
            tileRun(0, [&](int thread) {
                XlibTiles& tiles = baseline[size_t(thread)];
                for (int round = 0; round < kRounds; ++round)
                    for (auto& t : tiles.tiles) tiles.present(t, wall().picture.data());
            });
            tileRun(1, [&](int thread) {
                for (int round = 0; round < kRounds; ++round)
                    for (int i = thread; i < kTiles; i += kTileThreads) presentTile(devices[size_t(i)]);
            });
        }
    }
}

BENCHMARK(BM_XTiles)->Unit(benchmark::kMillisecond)->Iterations(1);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    D3DLayer::setScreenSizeForTests(kOutW, kOutH);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pictures();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int k = 0; k < 3; ++k) {
        if (gFps[k].empty()) continue;
        std::printf("1080p I420 -> 1280x720, %s: wall clock min %.1f / median %.1f fps; thread CPU min %.1f / "
                    "median %.1f fps; %zu runs\n",
                    kNames[k], *std::min_element(gFps[k].begin(), gFps[k].end()), median(gFps[k]),
                    *std::min_element(gCpuFps[k].begin(), gCpuFps[k].end()), median(gCpuFps[k]), gFps[k].size());
    }
    for (int k = 0; k < 2; ++k) {
        if (gTileRate[k].empty()) continue;
        std::printf("%d tiles of %dx%d in X windows, %s: min %.0f / median %.0f presents/s; server CPU min %.1f / "
                    "median %.1f us per present; %zu runs\n",
                    kTiles, kTileW, kTileH, kTileNames[k], *std::min_element(gTileRate[k].begin(), gTileRate[k].end()),
                    median(gTileRate[k]), *std::min_element(gTileServerUs[k].begin(), gTileServerUs[k].end()),
                    median(gTileServerUs[k]), gTileRate[k].size());
    }
    if (!gTileRate[0].empty() && !gTileRate[1].empty() && median(gTileRate[0]) > 0 && median(gTileServerUs[0]) > 0) {
        std::printf("RATIO x_tiles_present_rate %.3f\n", median(gTileRate[1]) / median(gTileRate[0]));
        std::printf("RATIO x_tiles_server_cpu %.3f\n", median(gTileServerUs[1]) / median(gTileServerUs[0]));
    }
    const double base = median(gFps[0]), cpuBase = median(gCpuFps[0]);
    for (int k = 1; k < 3; ++k)
        if (base > 0 && cpuBase > 0 && !gFps[k].empty())
            std::printf("ratio %s / libswscale alone (medians): wall clock %.3f, thread CPU %.3f\n", kNames[k],
                        median(gFps[k]) / base, median(gCpuFps[k]) / cpuBase);
    return 0;
}
