// bench-libs: PlayerCore NorixSdk testbed MediaDock ZRQClient ZRQ Protocol Base COM X11 Xtst
//
// Latency of the live-view control against the SDK alone, on an Xvfb with the real worker:
//
//   start to picture   from NORIX_ActiveX_StartRealPlay (called by name through IDispatch,
//                      as a page calls it) to the first picture in the control's pane, beside
//                      NORIX_SDK_StartRealPlay to the first picture in a plain X window (the
//                      baseline, measured first in the same run);
//   click to event     from an XTest click on the pane to NORIX_ActiveX_OnMouseEvent in the
//                      host's sink, beside the same click's ButtonPress read from a plain
//                      window by a client of its own (the baseline).
//
// 20 runs each; median and 99th percentile in ms, and the differences control - baseline. Ends
// with RATIO lines of the medians: control / baseline and control - baseline in ms.
// Needs Xvfb, the PlayWorker program and the FFmpeg plug-in of the build.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "COM/Apartment.h"
#include "COM/BSTR.h"
#include "COM/Pane.h"
#include "ControlFrame/ControlLibraries.h"
#include "PlayerControls.h"
#include "ProbeUntil.h"
#include "SdkBenchPlatform.h"
#include "norix/norix_sdk.h"
#include "testbed/XServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace Ostrel::COM;
using namespace Ostrel::Controls;

constexpr int kRuns = 20;
constexpr int kW = 320, kH = 240;
constexpr unsigned long kBackground = 0x414141;


struct Platform {
    testbed::XServer x;
    SdkBenchPlatform core;  // after the X server: stops before it
    Display* display = nullptr;
    uint32_t container = 0;
    uint32_t user = 0;
    bool ok = false;

    bool start() {
        if (!startPlayerEnvironment(x, 1280, 720, NORIX_BENCH_DECODER_TREE, NORIX_BENCH_PLAYWORKER))
            return fail("Xvfb could not be started");
        std::string error;
        if (!testbed::World::parse(kOneCameraWorld, core.world, &error)) return fail(error);
        if (!core.startServices()) return fail("platform");
        core.startUsers();
        if (const char* failed = core.startSdkAsAlice(&user)) return fail(failed);
        container = createContainerWindow(640, 480, "pane_latency");
        if (!container) return fail("no pane display");
        XInitThreads();
        display = XOpenDisplay(nullptr);
        return ok = display != nullptr;
    }
    bool fail(const std::string& why) {
        std::fprintf(stderr, "pane_latency: %s\n", why.c_str());
        return false;
    }
};

Platform& platform() { return startedOnce<Platform>(); }

// Most sampled pixels show the picture: neither black nor the pane's background.
bool pictureIn(Display* d, Window w) {
    XImage* image = XGetImage(d, w, 0, 0, kW, kH, AllPlanes, ZPixmap);
    if (!image) return false;
    int lit = 0, all = 0;
    for (int y = 4; y < kH - 4; y += 8)
        for (int x = 4; x < kW - 4; x += 8) {
            const unsigned long p = XGetPixel(image, x, y) & 0xFFFFFF;
            lit += p != 0 && p != kBackground;
            ++all;
        }
    XDestroyImage(image);
    return lit > all / 2;
}

// Pumps the apartment (events of the control) until done() or 30 s; false on time-out.
template <class Done>
bool pumpUntil(Done done) {
    Apartment& a = Apartment::current();
    return probeUntil(Clock::now() + std::chrono::seconds(30), a.waitFd(), [&] { a.pump(); }, done);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double median = 0, p99 = 0;
};
Figures figures(std::vector<double> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.median = v[v.size() / 2];
    f.p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
    return f;
}

Figures g_sdkStart, g_paneStart, g_plainClick, g_paneClick;

// The host's side of the control's events: the time the last mouse event came.
class Sink final : public RefCounted<IDispatch> {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, const OLECHAR* const*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) override {
        if (id == kPlayerOnMouseEvent) {
            ++mouseEvents;
            lastMouse = Clock::now();
        }
        return S_OK;
    }
    int mouseEvents = 0;
    Clock::time_point lastMouse;
};

// A live-view control in the container, by name as a page calls it.
struct HostedControl {
    IDispatch* control = nullptr;
    ComPtr<IConnectionPoint> point;
    uint32_t cookie = 0;
    Sink* sink = new Sink;

    explicit HostedControl(Platform& p) {
        auto* c = new RealPlayControl();
        control = c;
        c->SetContainer(p.container, 0, 0, kW, kH);
        ComPtr<IConnectionPointContainer> points;
        control->QueryInterface(IID_IConnectionPointContainer, points.outVoid());
        points->FindConnectionPoint(realPlayIds().typeLib.events.guid, point.out());
        point->Advise(sink, &cookie);
    }
    ~HostedControl() {
        point->Unadvise(cookie);
        point.reset();
        control->Release();
        sink->Release();
    }
    Window pane() const { return static_cast<RealPlayControl*>(control)->pane()->window(); }
    HRESULT call(const char* name, std::vector<Variant> args) {
        std::u16string wide = utf8ToUtf16(name);
        const OLECHAR* names[1] = {wide.c_str()};
        DISPID id;
        if (FAILED(control->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_EN_US, &id))) return DISP_E_UNKNOWNNAME;
        std::reverse(args.begin(), args.end());
        DISPPARAMS params = {args.empty() ? nullptr : args.data(), nullptr, uint32_t(args.size()), 0};
        Variant result;
        return control->Invoke(id, GUID_NULL, LOCALE_EN_US, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    }
};

void BM_SdkStartToPicture(benchmark::State& state) {
    Platform& p = platform();
    if (!p.ok) return state.SkipWithError("platform not up");
    std::vector<double> runs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            const Window w = XCreateSimpleWindow(p.display, DefaultRootWindow(p.display), 700, 0, kW, kH, 0, 0, 0);
            XMapWindow(p.display, w);
            XSync(p.display, False);
            uint32_t h = 0;
            const auto t0 = Clock::now();
            NORIX_SDK_StartRealPlay(p.user, &h, kOneCamera, NORIX_HWND(w), nullptr, nullptr, nullptr);
            if (pumpUntil([&] { return pictureIn(p.display, w); })) runs.push_back(ms(Clock::now() - t0));
            NORIX_SDK_StopRealPlay(h);
            XDestroyWindow(p.display, w);
            XSync(p.display, False);
        }
    }
    g_sdkStart = figures(runs);
    state.counters["median_ms"] = g_sdkStart.median;
    state.counters["p99_ms"] = g_sdkStart.p99;
    state.counters["runs"] = double(runs.size());
}

void BM_ControlStartToPicture(benchmark::State& state) {
    Platform& p = platform();
    if (!p.ok) return state.SkipWithError("platform not up");
    std::vector<double> runs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            HostedControl c(p);
            XSync(p.display, False);
            const auto t0 = Clock::now();
            c.call("NORIX_ActiveX_StartRealPlay", {Variant(int32_t(p.user)), Variant(std::string(kOneCamera))});
            if (pumpUntil([&] { return pictureIn(p.display, c.pane()); })) runs.push_back(ms(Clock::now() - t0));
            c.call("NORIX_ActiveX_StopRealPlay", {});
        }
    }
    g_paneStart = figures(runs);
    state.counters["median_ms"] = g_paneStart.median;
    state.counters["p99_ms"] = g_paneStart.p99;
    state.counters["runs"] = double(runs.size());
    state.counters["median_minus_sdk_ms"] = g_paneStart.median - g_sdkStart.median;
    state.counters["p99_minus_sdk_ms"] = g_paneStart.p99 - g_sdkStart.p99;
}

void click(Display* d, Window w, int x, int y) {
    int rx, ry;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
}

void BM_PlainClickToButtonPress(benchmark::State& state) {
    Platform& p = platform();
    if (!p.ok) return state.SkipWithError("platform not up");
    // A client of its own, as the pane's connection is one.
    Display* own = XOpenDisplay(nullptr);
    const Window w = XCreateSimpleWindow(own, DefaultRootWindow(own), 700, 300, kW, kH, 0, 0, 0);
    XSelectInput(own, w, ButtonPressMask);
    XMapWindow(own, w);
    XSync(own, False);
    std::vector<double> runs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            const auto t0 = Clock::now();
            // Clicks far apart in place never pair up.
            click(p.display, w, 20 + (i % 2) * 200, 100);
            bool seen = false;
            auto readEvents = [&] {
                while (XPending(own) > 0) {
                    XEvent e;
                    XNextEvent(own, &e);
                    seen = seen || e.type == ButtonPress;
                }
            };
            if (probeUntil(t0 + std::chrono::seconds(10), ConnectionNumber(own), readEvents, [&] { return seen; }))
                runs.push_back(ms(Clock::now() - t0));
        }
    }
    XDestroyWindow(own, w);
    XCloseDisplay(own);
    g_plainClick = figures(runs);
    state.counters["median_ms"] = g_plainClick.median;
    state.counters["p99_ms"] = g_plainClick.p99;
}

void BM_PaneClickToEvent(benchmark::State& state) {
    Platform& p = platform();
    if (!p.ok) return state.SkipWithError("platform not up");
    HostedControl c(p);
    std::vector<double> runs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            const int before = c.sink->mouseEvents;
            const auto t0 = Clock::now();
            click(p.display, c.pane(), 20 + (i % 2) * 200, 100);
            if (pumpUntil([&] { return c.sink->mouseEvents > before; })) runs.push_back(ms(c.sink->lastMouse - t0));
            pumpUntil([&] { return c.sink->mouseEvents >= before + 2; });  // the release
        }
    }
    g_paneClick = figures(runs);
    state.counters["median_ms"] = g_paneClick.median;
    state.counters["p99_ms"] = g_paneClick.p99;
    state.counters["median_minus_plain_ms"] = g_paneClick.median - g_plainClick.median;
    state.counters["p99_minus_plain_ms"] = g_paneClick.p99 - g_plainClick.p99;
}

BENCHMARK(BM_SdkStartToPicture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControlStartToPicture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainClickToButtonPress)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaneClickToEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nstart to picture, ms: SDK alone median %.1f p99 %.1f | control median %.1f p99 %.1f | "
                "difference median %+.1f p99 %+.1f\n",
                g_sdkStart.median, g_sdkStart.p99, g_paneStart.median, g_paneStart.p99,
                g_paneStart.median - g_sdkStart.median, g_paneStart.p99 - g_sdkStart.p99);
    std::printf("click to event, ms: plain window median %.2f p99 %.2f | control median %.2f p99 %.2f | "
                "difference median %+.2f p99 %+.2f\n",
                g_plainClick.median, g_plainClick.p99, g_paneClick.median, g_paneClick.p99,
                g_paneClick.median - g_plainClick.median, g_paneClick.p99 - g_plainClick.p99);
    // Ratios of the medians, control against baseline, and the control's added ms; only for pairs
    // that both ran (a filter may leave one out) and gave a figure.
    auto ratios = [](const char* name, const Figures& control, const Figures& baseline) {
        if (control.median <= 0 || baseline.median <= 0) return;
        std::printf("RATIO %s_over_baseline_median %.3f\n", name, control.median / baseline.median);
        std::printf("RATIO %s_minus_baseline_median_ms %.2f\n", name, control.median - baseline.median);
    };
    ratios("pane_start_to_picture", g_paneStart, g_sdkStart);
    ratios("pane_click_to_event", g_paneClick, g_plainClick);
    Platform& p = platform();
    if (p.ok) NORIX_SDK_Cleanup();
    return 0;
}
