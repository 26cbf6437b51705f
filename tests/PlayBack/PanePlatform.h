#pragma once

// What the suites of the player controls share: the testbed platform with a recording (real
// nats-server, modules, media server), the SDK playing through the real worker and the
// FFmpeg plug-in into panes on an Xvfb this process starts, a container window, controls
// created on the test's thread with their events collected, and pixel reads of the panes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../BasicInfo/ControlCalls.h"
#include "../NorixSdk/MediaHarness.h"
#include "COM/Apartment.h"
#include "COM/Pane.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"
#include "PlayerControls.h"
#include "testbed/XServer.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include "../COM/XProbe.h"

namespace panetest {

using namespace ctltest;
using Ostrel::Controls::PlayerControl;

constexpr int kScreenW = 1280, kScreenH = 720;
constexpr int kPaneW = 320, kPaneH = 240;
constexpr unsigned long kBackground = 0x414141;

inline testbed::XServer* xServer() {
    static testbed::XServer* server = [] {
        auto* s = new testbed::XServer;
        if (s->start(kScreenW, kScreenH)) ::setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->running() ? server : nullptr;
}

// A recording long enough to pause, look and resume in (20 s at 25 frames a second).
inline std::string longRecordWorld() {
    std::string w = sdktest::kWorld;
    const std::string records =
        R"(  "records": [{"camera": 1, "start": "20160615T080000Z", "stop": "20160615T081000Z", "frames": 500}],
)";
    w.insert(w.find("  \"users\""), records);
    return w;
}

class PanePlatform : public sdktest::SdkMedia {
protected:
    void SetUp() override {
        if (!xServer()) GTEST_SKIP() << "Xvfb could not be started";
        ::setenv("NORIX_PLAYWORKER", NORIX_TEST_PLAYWORKER, 1);
        ::setenv("NORIX_AUDIO_SINK", "null", 1);
        ::setenv("NORIX_DECODER_DIR", NORIX_DECODER_TREE, 1);
        SdkMedia::SetUp();
        if (HasFatalFailure()) return;
        XInitThreads();
        d = XOpenDisplay(nullptr);
        ASSERT_NE(nullptr, d);
        container = Ostrel::COM::createContainerWindow(640, 480, "player test");
        ASSERT_NE(0u, container);
    }

    void TearDown() override {
        for (auto& c : controls) {
            c.sink->disconnect();
            c.object->Release();
            delete c.sink;
        }
        controls.clear();
        SdkMedia::TearDown();
        if (container) Ostrel::COM::destroyContainerWindow(container);
        if (d) XCloseDisplay(d);
        Ostrel::Controls::LastErrorCode() = 0;
    }

    std::string worldJson() const override { return longRecordWorld(); }

    struct Hosted {
        PlayerControl* object;
        Sink* sink;
    };

    // A control of this thread in the container at (10, 10), its events collected.
    Hosted& add(PlayerControl* control, const GUID& events) {
        Sink* sink = new Sink;
        controls.push_back({control, sink});
        sink->connect(control, events);
        EXPECT_EQ(S_OK, control->SetContainer(container, 10, 10, kPaneW, kPaneH));
        return controls.back();
    }
    // Lets a control go before TearDown.
    void release(Hosted& h) {
        h.sink->disconnect();
        h.object->Release();
        delete h.sink;
        for (auto it = controls.begin(); it != controls.end(); ++it) {
            if (it->object == h.object) {
                controls.erase(it);
                break;
            }
        }
    }

    static bool pump(const std::function<bool()>& done, int timeoutMs = 30000) {
        return Ostrel::COM::Apartment::current().pumpUntil(done, timeoutMs);
    }

    // The parsed texts of one event of a sink.
    static std::vector<Json::Value> eventsOf(const Sink& sink, DISPID id) {
        std::vector<Json::Value> out;
        for (const auto& e : sink.events)
            if (e.first == id) out.push_back(parse(e.second)["ResultInfo"]);
        return out;
    }

    unsigned long pixel(Window w, int x, int y) { return xprobe::pixel(d, w, x, y); }

    // Sampled pixels of a window inside its frame that are neither the pane's background nor
    // black: the player's picture.
    size_t pictureSamples(Window w, int width = kPaneW, int height = kPaneH) {
        XSync(d, False);
        XImage* image = XGetImage(d, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (!image) return 0;
        size_t lit = 0;
        for (int y = 4; y < height - 4; y += 8)
            for (int x = 4; x < width - 4; x += 8) {
                const unsigned long p = XGetPixel(image, x, y) & 0xFFFFFF;
                lit += p != kBackground && p != 0;
            }
        XDestroyImage(image);
        return lit;
    }
    static size_t sampleCount(int width = kPaneW, int height = kPaneH) {
        return size_t((width - 8 + 7) / 8) * size_t((height - 8 + 7) / 8);
    }
    // Waits (pumping) until most of the window shows the picture.
    bool pictureShown(Window w, int width = kPaneW, int height = kPaneH) {
        return pump([&] { return pictureSamples(w, width, height) > sampleCount(width, height) / 2; });
    }

    // Paints the window black from this test's connection, as damage would.
    void blacken(Window w, int width, int height) {
        GC gc = XCreateGC(d, w, 0, nullptr);
        XSetForeground(d, gc, 0);
        XFillRectangle(d, w, gc, 0, 0, unsigned(width), unsigned(height));
        XFreeGC(d, gc);
        XSync(d, False);
    }
    // An expose of the whole window, as the server sends when it is uncovered.
    void expose(Window w) {
        XClearArea(d, w, 0, 0, 0, 0, True);
        XFlush(d);
    }

    void click(Window w, unsigned button, int x, int y) { xprobe::click(d, w, button, x, y); }
    void pressEscape() { xprobe::pressKey(d, XK_Escape); }
    using Geometry = xprobe::Geometry;
    Geometry geometry(Window w) { return xprobe::geometry(d, w); }

    // A call on a control and the volume GetVolume reports after it.
    struct VolumeStep {
        const char* method;
        std::vector<Variant> args;
        int volume;
    };
    // Runs the steps in order: each succeeds with a clean last error, then GetVolume succeeds
    // and reports the step's volume under `field`. Call under ASSERT_NO_FATAL_FAILURE.
    void checkVolumeSteps(Hosted& c, const char* field, const std::vector<VolumeStep>& steps) {
        for (const VolumeStep& s : steps) {
            SCOPED_TRACE(std::string(s.method) + " " + (s.args.empty() ? "" : std::to_string(s.args[0].lVal)));
            Ostrel::Controls::LastErrorCode() = 0;
            Json::Value r = json(c.object, s.method, s.args);
            EXPECT_EQ(0, r["ErrorState"].asInt()) << r.toStyledString();
            EXPECT_EQ(0, Ostrel::Controls::LastErrorCode());
            Json::Value v = json(c.object, "NORIX_ActiveX_GetVolume");
            ASSERT_EQ(0, v["ErrorState"].asInt()) << v.toStyledString();
            EXPECT_EQ(s.volume, v["ResultInfo"][field].asInt());
        }
    }

    // Open links of the media server.
    size_t openLinks() {
        size_t n = 0;
        for (const auto& l : media.links()) n += l.open;
        return n;
    }

    Display* d = nullptr;
    uint32_t container = 0;
    std::vector<Hosted> controls;
};

}  // namespace panetest
