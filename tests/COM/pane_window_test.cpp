// Pane windows on a real X server (an Xvfb this process starts): the window tree a pane makes
// in its container, background and frame pixels, the frozen picture and its bilinear stretch,
// full screen and its exact restore, and input driven through XTest: double clicks as a
// Windows window reports them, Escape reaching a full-screen pane.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "COM/Apartment.h"
#include "COM/Pane.h"
#include "testbed/XServer.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include "XProbe.h"

namespace {

using namespace Ostrel::COM;

// The size given to the X server, which is also the exact size a full-screen pane must reach.
constexpr int kScreenW = 1280, kScreenH = 720;

// Starts one server on first use and shares it among all tests of the process. DISPLAY is set so
// that a later XOpenDisplay(nullptr) reaches it. If the start failed, every call returns null and
// each test skips itself.
testbed::XServer* xServer() {
    static testbed::XServer* server = [] {
        auto* s = new testbed::XServer;
        if (s->start(kScreenW, kScreenH)) ::setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->running() ? server : nullptr;
}

using xprobe::Geometry;

class PaneWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xServer()) GTEST_SKIP() << "Xvfb could not be started";
        XInitThreads();
        d = XOpenDisplay(nullptr);
        ASSERT_NE(nullptr, d);
        ASSERT_TRUE(paneDisplayAvailable());
        container = createContainerWindow(400, 300, "pane test");
        ASSERT_NE(0u, container);
        // Paint requests are only counted, so events holds input alone and tests can compare it
        // exactly. The callback uses the pane member, which is assigned when create returns, so no
        // paint may be delivered before then.
        pane = Pane::create(container, {10, 20, 200, 150}, [this](const PaneEvent& e) {
            if (e.input == PaneInput::Paint) {
                ++paints;
                if (paintBackground) pane->fillBackground();
            } else {
                events.push_back(e);
            }
        });
        ASSERT_TRUE(pane);
        pane->setBackground(0x414141);
        pane->fillBackground();
        XSync(d, False);
    }
    void TearDown() override {
        // This also runs after a skipped or failed SetUp, hence the null checks below. The pane
        // goes before the container that holds its windows, and the override of the double-click
        // time is cleared for the next test.
        setDoubleClickTimeForTests(0);
        pane.reset();
        if (container) destroyContainerWindow(container);
        if (d) XCloseDisplay(d);
    }

    Geometry geometry(Window w) { return xprobe::geometry(d, w); }
    unsigned long pixel(Window w, int x, int y) { return xprobe::pixel(d, w, x, y); }

    bool waitPixel(Window w, int x, int y, unsigned long want) {
        // The pump has to run while waiting, because the pane's paint callback is delivered
        // through it; a plain sleep would never see the pixel change.
        return Apartment::current().pumpUntil([&] { return pixel(w, x, y) == want; }, 10000);
    }

    // Fills a rectangle of the pane from this test's own connection (as another client, the
    // player, draws into it).
    void fill(int x, int y, int w, int h, unsigned long rgb) {
        GC gc = XCreateGC(d, pane->window(), 0, nullptr);
        XSetForeground(d, gc, rgb);
        XFillRectangle(d, pane->window(), gc, x, y, unsigned(w), unsigned(h));
        XFreeGC(d, gc);
        // Waits until the server has carried out the drawing, so that pixels read or captured
        // afterwards through another connection already show it.
        XSync(d, False);
    }

    // Returns once at least n events have arrived, so a test that needs an exact number must check
    // the size as well.
    bool waitEvents(size_t n) {
        return Apartment::current().pumpUntil([&] { return events.size() >= n; }, 10000);
    }

    Display* d = nullptr;
    uint32_t container = 0;
    std::unique_ptr<Pane> pane;
    std::vector<PaneEvent> events;
    int paints = 0;
    bool paintBackground = true;
};

TEST_F(PaneWindow, SitsInItsContainerWithBackgroundAndFrame) {
    // Three windows are nested: the container, the site, which carries the position, and the
    // pane's own window, which fills the site from 0,0.
    const Geometry site = geometry(pane->site());
    EXPECT_EQ(container, site.parent);
    EXPECT_EQ(10, site.x);
    EXPECT_EQ(20, site.y);
    EXPECT_EQ(200u, site.w);
    EXPECT_EQ(150u, site.h);
    const Geometry own = geometry(pane->window());
    EXPECT_EQ(pane->site(), own.parent);
    EXPECT_EQ(0, own.x);
    EXPECT_EQ(200u, own.w);

    EXPECT_EQ(0x414141u, pixel(pane->window(), 100, 75));
    pane->drawFrame(0x00FF00);
    EXPECT_EQ(0x00FF00u, pixel(pane->window(), 0, 0));
    // The last pixel of a 200 by 150 window is 199,149. Together with the background still found
    // at 1,1 this shows a frame exactly one pixel wide inside the window.
    EXPECT_EQ(0x00FF00u, pixel(pane->window(), 199, 149));
    EXPECT_EQ(0x00FF00u, pixel(pane->window(), 199, 0));
    EXPECT_EQ(0x414141u, pixel(pane->window(), 1, 1));
    pane->drawFrame(0x646464);
    EXPECT_EQ(0x646464u, pixel(pane->window(), 0, 75));

    // Moving and resizing the control moves the site; the pane fills it.
    pane->setBounds({30, 40, 120, 90});
    XSync(d, False);
    EXPECT_EQ(30, geometry(pane->site()).x);
    EXPECT_EQ(90u, geometry(pane->site()).h);
    EXPECT_EQ(120u, geometry(pane->window()).w);
    EXPECT_EQ(120, pane->clientRect().width);

    // An expose asks the owner to paint: a cleared pane gets its background back.
    fill(0, 0, 120, 90, 0x000000);
    // Width and height 0 mean up to the window's edges, and True asks the server for an Expose
    // event. That event leads to the Paint callback, which fills the background over the black.
    XClearArea(d, pane->window(), 0, 0, 0, 0, True);
    XFlush(d);
    EXPECT_TRUE(waitPixel(pane->window(), 60, 45, 0x414141));
    EXPECT_GE(paints, 1);

    pane->show(false);
    XWindowAttributes a;
    // Hiding unmaps the site, not just the pane's window inside it.
    XGetWindowAttributes(d, pane->site(), &a);
    EXPECT_EQ(IsUnmapped, a.map_state);
}

TEST_F(PaneWindow, FrozenPictureComesBackStretchedWithABilinearFilter) {
    // Otherwise the expose events caused by resizing would paint the background over the picture
    // under test.
    paintBackground = false;
    fill(0, 0, 100, 75, 0xFF0000);
    fill(100, 0, 100, 75, 0x00FF00);
    fill(0, 75, 100, 75, 0x0000FF);
    fill(100, 75, 100, 75, 0xFFFFFF);
    ASSERT_TRUE(pane->captureFrozen());
    ASSERT_TRUE(pane->hasFrozen());

    // Blackens the window so that the colours read below can only come from the frozen picture.
    fill(0, 0, 200, 150, 0x000000);
    ASSERT_TRUE(pane->paintFrozen());
    EXPECT_EQ(0xFF0000u, pixel(pane->window(), 50, 37));
    EXPECT_EQ(0x00FF00u, pixel(pane->window(), 150, 37));
    EXPECT_EQ(0x0000FFu, pixel(pane->window(), 50, 112));
    EXPECT_EQ(0xFFFFFFu, pixel(pane->window(), 150, 112));

    // Twice the size: the quadrants are twice as large, and their edges blend.
    pane->setBounds({0, 0, 400, 300});
    XSync(d, False);
    ASSERT_TRUE(pane->paintFrozen());
    // The sample points double along with the pane: 50,37 becomes 100,75, still well inside the
    // red quadrant.
    EXPECT_EQ(0xFF0000u, pixel(pane->window(), 100, 75));
    EXPECT_EQ(0x00FF00u, pixel(pane->window(), 300, 75));
    EXPECT_EQ(0x0000FFu, pixel(pane->window(), 100, 225));
    EXPECT_EQ(0xFFFFFFu, pixel(pane->window(), 300, 225));
    bool blended = false;
    // The border between red and green moves from x = 100 to x = 200, and the scan covers six
    // pixels on either side. Only a pixel with a middling amount of both colours counts as
    // blended; y = 75 stays clear of the lower quadrants.
    for (int x = 194; x <= 206; ++x) {
        const unsigned long p = pixel(pane->window(), x, 75);
        const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF;
        blended = blended || (r > 0x10 && r < 0xF0 && g > 0x10 && g < 0xF0);
    }
    EXPECT_TRUE(blended) << "a nearest-neighbour stretch leaves no mixed pixel at the edge";

    pane->dropFrozen();
    EXPECT_FALSE(pane->hasFrozen());
    EXPECT_FALSE(pane->paintFrozen());
}

TEST_F(PaneWindow, FullScreenCoversTheScreenAndRestoresExactly) {
    // Uses bounds other than those from SetUp, so a restore that merely fell back to the creation
    // bounds would be noticed.
    pane->setBounds({25, 35, 160, 120});
    XSync(d, False);
    const Geometry before = geometry(pane->window());
    const Geometry siteBefore = geometry(pane->site());

    ASSERT_TRUE(pane->enterFullScreen());
    EXPECT_TRUE(pane->fullScreen());
    EXPECT_FALSE(pane->enterFullScreen());  // a second call changes nothing
    const Geometry full = geometry(pane->window());
    // In full screen the pane's window is moved out of its site to the root window, and the
    // emptied site is unmapped. Leaving has to undo both.
    EXPECT_EQ(DefaultRootWindow(d), full.parent);
    EXPECT_EQ(0, full.x);
    EXPECT_EQ(0, full.y);
    EXPECT_EQ(unsigned(kScreenW), full.w);
    EXPECT_EQ(unsigned(kScreenH), full.h);
    XWindowAttributes a;
    XGetWindowAttributes(d, pane->window(), &a);
    // With this flag the window manager does not place or decorate the window; it must be cleared
    // again on the way back.
    EXPECT_TRUE(a.override_redirect);
    EXPECT_EQ(IsViewable, a.map_state);
    XGetWindowAttributes(d, pane->site(), &a);
    EXPECT_EQ(IsUnmapped, a.map_state);
    Window focus;
    int revert;
    // Key presses go to the window with the focus, so without this a full-screen pane would get no
    // Escape.
    XGetInputFocus(d, &focus, &revert);
    EXPECT_EQ(pane->window(), focus);

    ASSERT_TRUE(pane->exitFullScreen());
    EXPECT_FALSE(pane->exitFullScreen());
    const Geometry after = geometry(pane->window());
    EXPECT_EQ(pane->site(), after.parent);
    EXPECT_EQ(before.x, after.x);
    EXPECT_EQ(before.y, after.y);
    EXPECT_EQ(before.w, after.w);
    EXPECT_EQ(before.h, after.h);
    const Geometry siteAfter = geometry(pane->site());
    EXPECT_EQ(siteBefore.parent, siteAfter.parent);
    EXPECT_EQ(siteBefore.x, siteAfter.x);
    EXPECT_EQ(siteBefore.w, siteAfter.w);
    XGetWindowAttributes(d, pane->window(), &a);
    EXPECT_FALSE(a.override_redirect);
    EXPECT_EQ(IsViewable, a.map_state);
}

struct Click {
    unsigned button;
    int x, y;
    unsigned long delayMs;  // before the press, in the server's time
};

// One click sequence and the input events it must give. Each click yields a press and a release,
// so want has twice as many entries as clicks.
struct ClickCase {
    const char* name;
    int doubleClickMs;  // 0: the real 400 ms
    std::vector<Click> clicks;
    std::vector<PaneInput> want;
};

TEST_F(PaneWindow, ClicksArriveInTheOrderAWindowsWindowSeesThem) {
    using I = PaneInput;
    // A double click replaces the second press, not the release. One pixel of movement is still
    // tolerated, 20 pixels are not, and a change of button starts anew. After a double click the
    // third press counts as a first one. The slow case waits 80 ms against a limit of 20.
    const std::vector<ClickCase> cases = {
        {"left double", 0, {{1, 50, 40, 0}, {1, 50, 40, 0}}, {I::LeftDown, I::LeftUp, I::LeftDoubleClick, I::LeftUp}},
        {"right double", 0, {{3, 60, 30, 0}, {3, 61, 31, 0}},
         {I::RightDown, I::RightUp, I::RightDoubleClick, I::RightUp}},
        {"too far apart", 0, {{1, 20, 20, 0}, {1, 40, 20, 0}}, {I::LeftDown, I::LeftUp, I::LeftDown, I::LeftUp}},
        {"another button", 0, {{1, 20, 20, 0}, {3, 20, 20, 0}}, {I::LeftDown, I::LeftUp, I::RightDown, I::RightUp}},
        {"triple", 0, {{1, 70, 70, 0}, {1, 70, 70, 0}, {1, 70, 70, 0}},
         {I::LeftDown, I::LeftUp, I::LeftDoubleClick, I::LeftUp, I::LeftDown, I::LeftUp}},
        {"too slow", 20, {{1, 30, 30, 0}, {1, 30, 30, 80}}, {I::LeftDown, I::LeftUp, I::LeftDown, I::LeftUp}},
    };
    for (const ClickCase& c : cases) {
        SCOPED_TRACE(c.name);
        setDoubleClickTimeForTests(c.doubleClickMs);
        events.clear();
        for (const Click& k : c.clicks) xprobe::click(d, pane->window(), k.button, k.x, k.y, k.delayMs);
        ASSERT_TRUE(waitEvents(c.want.size())) << events.size();
        ASSERT_EQ(c.want.size(), events.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(int(c.want[i]), int(events[i].input)) << i;
            // Events i and i + 1 of an even i belong to the same click, so i / 2 finds it: events
            // 2 and 3 are checked against click 1.
            EXPECT_EQ(c.clicks[i / 2].x, events[i].x) << i;
            EXPECT_EQ(c.clicks[i / 2].y, events[i].y) << i;
        }
        // A click far from every case's clicks, so that nothing pairs across cases.
        setDoubleClickTimeForTests(0);
        xprobe::click(d, pane->window(), 1, 199, 149);
        // Waits for both the press and the release of the extra click. If one arrived after the
        // next events.clear(), it would be counted in the next case.
        ASSERT_TRUE(waitEvents(c.want.size() + 2));
    }
}

TEST_F(PaneWindow, EscapeReachesAFullScreenPane) {
    ASSERT_TRUE(pane->enterFullScreen());
    // The key is sent to the server without naming a window, so this depends on enterFullScreen
    // having taken the focus.
    xprobe::pressKey(d, XK_Escape);
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(int(PaneInput::KeyDown), int(events[0].input));
    EXPECT_EQ(static_cast<unsigned long>(XK_Escape), events[0].keysym);
}

TEST_F(PaneWindow, NoPaneWithoutAContainerWindow) {
    EXPECT_FALSE(Pane::create(0, {0, 0, 10, 10}, nullptr));
    // This id belongs to no window. Xlib's default error handler ends the process on a bad window,
    // so the failure has to come back as an empty pointer instead.
    EXPECT_FALSE(Pane::create(0x7FFFFF0, {0, 0, 10, 10}, nullptr));
}

}  // namespace
