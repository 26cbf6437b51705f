// The render filter on offscreen windows: frames in, pixels out.

#include <atomic>
#include <climits>
#include <thread>

#include "D3D/d3d9.h"
#include "GpuPresenter/D3DDevice.h"
#include "RenderSupport.h"

using namespace rendertest;

namespace {

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override { D3DLayer::resetFaultsForTests(); }
    void TearDown() override {
        D3DLayer::resetFaultsForTests();
        D3DLayer::setScreenSizeForTests(0, 0);
    }
};

TEST_F(FilterTest, ConsumesEveryPackageAndRefusesForeignOnes) {
    D3DLayer::setScreenSizeForTests(64, 48);
    GpuPresenterFilter filter;
    EXPECT_STREQ(filter.getName(), "GpuPresenterFilter");
    EXPECT_EQ(filter.getInputPin()->getName(), "GpuPresenterFilterInputPin");
    EXPECT_EQ(filter.getOutputPin(), nullptr);
    EXPECT_EQ(filter.getState(), Ostrel::Kel::Decoder::FILTER_STOPPED);
    EXPECT_TRUE(filter.run());
    const auto picture = solidI420(64, 48, 128, 128, 128);

    char foreign[] = "{not-the-pin}";
    EXPECT_EQ(filter.receive(framePackage(picture, 64, 48), foreign), -4);
    EXPECT_EQ(push(filter, nullptr), -4);
    auto* bare = new MediaPackage(0, 0, 0, 4, 0, 0, nullptr);
    bare->addFrameData("abcd");
    EXPECT_EQ(push(filter, bare), -4);  // no custom data 49
    EXPECT_EQ(push(filter, framePackage(picture, 64, 48)), 0);  // no presenter: consumed
    EXPECT_EQ(filter.setColor(127, 127, 127, 127), -1);
    EXPECT_EQ(filter.setZoomRate(0, 0.5f), -1);

    OffscreenWindow window(64, 48);
    filter.setPlayHwnd(window.id());
    ASSERT_NE(filter.presenter(), nullptr);
    ASSERT_TRUE(pushUntilPresented(filter, window.id(), picture, 64, 48));

    // Render disabled: packages are consumed and nothing is drawn.
    EXPECT_EQ(filter.enableRender(false), 0);
    const uint64_t presents = D3DLayer::presentCount(window.id());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(push(filter, framePackage(picture, 64, 48)), 0);
    EXPECT_EQ(D3DLayer::presentCount(window.id()), presents);
    EXPECT_EQ(filter.enableRender(true), 0);

    // stop releases the presenter; after run, frames are consumed without drawing.
    filter.stop();
    EXPECT_EQ(filter.presenter(), nullptr);
    EXPECT_EQ(CD3DDevice::DeviceCount(), 0u);
    EXPECT_TRUE(filter.run());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(push(filter, framePackage(picture, 64, 48)), 0);
    EXPECT_EQ(D3DLayer::presentCount(window.id()), presents);
}

// Record memory that counts the records alive.
class CountingHeap : public Ostrel::Base::IMallcFreeMemObjcPtr {
public:
    void* malloc(unsigned size, unsigned& got) override {
        void* block = std::malloc(size);
        got = block ? size : 0;
        if (block) ++alive;
        return block;
    }
    void free(void* memory) override {
        if (!memory) return;
        --alive;
        std::free(memory);
    }
    std::atomic<int> alive{0};
};

// A picture received while rendering is off is consumed without being drawn and releases the
// picture held before it: nothing is left to redraw, so zoom and PTZ answer -1 and draw nothing,
// until a picture is drawn again.
TEST_F(FilterTest, APictureReceivedWithRenderingOffReleasesTheHeldOne) {
    D3DLayer::setScreenSizeForTests(64, 48);
    CountingHeap heap;  // outlives the filter
    WindowFilter w(64, 48);
    const HWND window = w.window.id();
    const auto picture = solidI420(64, 48, 128, 128, 128);
    ASSERT_TRUE(waitFor([&] {
        const uint64_t before = D3DLayer::presentCount(window);
        push(w.filter, framePackage(picture, 64, 48, 12, 25, &heap));
        return D3DLayer::presentCount(window) > before;
    }));
    EXPECT_EQ(heap.alive.load(), 1);  // the last picture drawn, kept for redrawing
    EXPECT_EQ(w.filter.setZoomRate(window, 1.0f), 0);

    ASSERT_EQ(w.filter.enableRender(false), 0);
    EXPECT_EQ(push(w.filter, framePackage(picture, 64, 48, 12, 25, &heap)), 0);
    EXPECT_EQ(heap.alive.load(), 0);
    const uint64_t presents = D3DLayer::presentCount(window);
    EXPECT_EQ(w.filter.setZoomRate(window, 0.5f), -1);
    EXPECT_EQ(w.filter.setDigitalPTZOrigin(window, 4, 4), -1);
    EXPECT_EQ(w.filter.resetDigitalPTZ(window), -1);
    EXPECT_EQ(D3DLayer::presentCount(window), presents);

    ASSERT_EQ(w.filter.enableRender(true), 0);
    ASSERT_TRUE(pushUntilPresented(w.filter, window, picture, 64, 48));
    EXPECT_EQ(w.filter.setZoomRate(window, 0.5f), 0);
}

// The forwarders that run without the filter lock (colour, texts, render flag, texture snapshot)
// beside stop(), which drops the presenter: they finish on the presenter they took, never on a
// deleted one (AddressSanitizer reports the use after free otherwise).
TEST_F(FilterTest, ForwardersBesideStopNeverUseADeletedPresenter) {
    D3DLayer::setScreenSizeForTests(64, 48);
    GpuPresenterFilter filter;
    OffscreenWindow window(64, 48);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread forwarders([&] {
        while (!done.load()) {
            int b, c, s, h, id = 0;
            filter.setColor(100, 100, 100, 100);
            filter.getColor(&b, &c, &s, &h);
            if (filter.drawText(window.id(), &id, "x", 1, 1, 12, 0xFFFFFF) == 0) filter.removeOsdInfo(window.id(), id, false);
            filter.enableRender(true);
            filter.setRenderMode(GpuPresenter::RenderMode(0));
            ++calls;
        }
    });
    for (int i = 0; i < 200; ++i) {
        filter.run();
        filter.setPlayHwnd(window.id());
        const int before = calls.load();
        while (calls.load() == before) std::this_thread::yield();
        filter.stop();
    }
    done = true;
    forwarders.join();
    EXPECT_EQ(filter.presenter(), nullptr);
    EXPECT_EQ(CD3DDevice::DeviceCount(), 0u);
}

// The window's device made ahead of the first frame shows nothing until frames come; the first
// picture uses that device, and the filter's stop frees it whether a frame came or not.
TEST_F(FilterTest, AWindowsDeviceMadeAheadGoesWithTheStop) {
    D3DLayer::setScreenSizeForTests(64, 48);
    const auto picture = solidI420(64, 48, 128, 128, 128);
    for (bool withFrames : {false, true}) {
        SCOPED_TRACE(withFrames ? "frames came" : "no frame came");
        GpuPresenterFilter filter;
        EXPECT_TRUE(filter.run());
        OffscreenWindow window(64, 48);
        EXPECT_EQ(filter.prepareDevice(), -1);  // no window yet
        filter.setPlayHwnd(window.id());
        ASSERT_NE(filter.presenter(), nullptr);
        EXPECT_EQ(filter.prepareDevice(), 0);
        EXPECT_EQ(filter.prepareDevice(), 0);  // once: the same device, one reference
        EXPECT_EQ(CD3DDevice::DeviceCount(), 1u);
        EXPECT_FALSE(filter.presenter()->hasBackEnd());  // nothing is drawn before a frame
        EXPECT_EQ(D3DLayer::presentCount(window.id()), 0u);
        int id = 0;
        EXPECT_EQ(filter.drawText(window.id(), &id, "x", 1, 1, 12, 0xFFFFFF), -1);
        if (withFrames) {
            ASSERT_TRUE(pushUntilPresented(filter, window.id(), picture, 64, 48));
            EXPECT_EQ(CD3DDevice::DeviceCount(), 1u);  // the same device, not a second one
        }
        filter.stop();
        EXPECT_EQ(CD3DDevice::DeviceCount(), 0u);
    }
}

TEST_F(FilterTest, FirstFrameOnlyStartsTheClockAndANewSizeSetsUpAgain) {
    D3DLayer::setScreenSizeForTests(64, 48);
    OffscreenWindow window(64, 48);
    GpuPresenter presenter;
    ASSERT_EQ(presenter.create(window.id()), 0);
    EXPECT_EQ(presenter.create(0x7654321u | D3DLayer::kOffscreenBit), -21);
    auto small = solidI420(32, 16, 128, 128, 128), large = solidI420(48, 32, 128, 128, 128);
    std::unique_ptr<MediaPackage> a(framePackage(small, 32, 16)), b(framePackage(large, 48, 32));
    EXPECT_EQ(presenter.drawImage(frameOf(a.get())), 0);
    EXPECT_FALSE(presenter.hasBackEnd());  // not drawn: the measurement window just started
    EXPECT_EQ(presenter.setColor(127, 127, 127, 127), -22);  // nothing to adjust yet
    ASSERT_TRUE(waitFor([&] { return presenter.drawImage(frameOf(a.get())) == 0 && presenter.hasBackEnd(); }));
    int r = 0;
    ASSERT_TRUE(waitFor([&] { return (r = presenter.drawImage(frameOf(b.get()))) != 0 || !presenter.hasBackEnd(); }));
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(presenter.hasBackEnd());
    ASSERT_TRUE(waitFor([&] { return presenter.drawImage(frameOf(b.get())) == 0 && presenter.hasBackEnd(); }));

    // Render mode 1 takes only GPU surfaces: an I420 frame makes no back end.
    EXPECT_EQ(presenter.setRenderMode(GpuPresenter::RenderGpuSurfaceOnly), 0);
    EXPECT_FALSE(presenter.hasBackEnd());
    ASSERT_TRUE(waitFor([&] { return presenter.drawImage(frameOf(b.get())) == -15; }));
    EXPECT_FALSE(presenter.hasBackEnd());

    // An empty client area: -21 and nothing set up.
    EXPECT_EQ(presenter.setRenderMode(GpuPresenter::RenderAnyFrame), 0);
    ASSERT_TRUE(D3DLayer::resizeOffscreenWindow(window.id(), 0, 48));
    ASSERT_TRUE(waitFor([&] { return presenter.drawImage(frameOf(b.get())) == -21; }));
    EXPECT_EQ(presenter.setZoomRate(0.5f), -21);
    int id = 0;
    EXPECT_EQ(presenter.drawText(&id, "x", 1, 1, 20, 0xFFFFFFFF), -1);  // no back end
}

// A drawn picture is shown from its record's memory: each record lives until its picture was
// presented (when the next one is drawn), and a record that goes while its picture is still to
// be presented (drawing is off when the next one comes) leaves a copy behind.
TEST_F(FilterTest, APictureShownFromItsRecordStaysUntilPresentedOrCopied) {
    D3DLayer::setScreenSizeForTests(64, 32);
    ScribblingHeap heap;  // outlives the filter, which frees the last record
    WindowFilter w(64, 32);
    const auto red = solidI420(64, 32, 81, 90, 240), blue = solidI420(64, 32, 41, 240, 110);
    const Rgb redRgb = bt601(81, 90, 240);
    const HWND window = w.window.id();
    ASSERT_TRUE(waitFor([&] {
        push(w.filter, framePackage(red, 64, 32, 12, 25, &heap));
        return colourNear(w.pixels().at(40, 20), redRgb, 3);
    }));

    ASSERT_EQ(w.filter.enableRender(false), 0);
    push(w.filter, framePackage(blue, 64, 32, 12, 25, &heap));  // not drawn; the last red record goes
    ASSERT_EQ(w.filter.enableRender(true), 0);
    const uint64_t before = D3DLayer::presentCount(window);
    ASSERT_TRUE(waitFor([&] {
        push(w.filter, framePackage(blue, 64, 32, 12, 25, &heap));
        return D3DLayer::presentCount(window) > before;
    }));
    EXPECT_EQ(D3DLayer::presentCount(window), before + 1);
    EXPECT_TRUE(colourNear(w.pixels().at(40, 20), redRgb, 3));  // the pending red picture, from its copy
}

// Colour adjustment as the screen shows it: each row is a setting, a frame colour and the Y, U, V
// that the adjustment must turn it into (worked out from the formulas by hand).
struct ColourCase {
    const char* name;
    int mode;  // play mode
    int b, c, s, h;
    uint8_t in[3];
    uint8_t out[3];
};

void PrintTo(const ColourCase& k, std::ostream* os) { *os << k.name; }

class ColourTest : public FilterTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourTest, AdjustsThePicture) {
    const ColourCase& k = GetParam();
    D3DLayer::setScreenSizeForTests(64, 64);
    OffscreenWindow window(64, 64);
    GpuPresenterFilter filter;
    if (k.mode == 0)
        filter.setPlayHwnd(window.id());
    else
        filter.setPlayHwnd(window.id(), RECT{0, 0, 64, 64}, 0);
    filter.run();
    const auto picture = solidI420(64, 64, k.in[0], k.in[1], k.in[2]);
    // Set up, then adjust, then let adjusted frames reach the window.
    ASSERT_TRUE(waitFor([&] {
        push(filter, framePackage(picture, 64, 64));
        return filter.presenter()->hasBackEnd() && filter.setColor(k.b, k.c, k.s, k.h) == 0;
    }));
    int got[4];
    ASSERT_EQ(filter.getColor(&got[0], &got[1], &got[2], &got[3]), 0);
    EXPECT_EQ(got[0], k.b);
    EXPECT_EQ(got[1], k.c);
    EXPECT_EQ(got[2], k.s);
    EXPECT_EQ(got[3], k.h);
    const Rgb want = bt601(k.out[0], k.out[1], k.out[2]);
    ASSERT_TRUE(waitFor([&] {
        push(filter, framePackage(picture, 64, 64));
        Pixels p = readWindow(window.id());
        return !p.data.empty() && near(p.at(32, 32), want, 3);
    })) << "window shows " << ::testing::PrintToString(readWindow(window.id()).data[32 * 64 + 32]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ColourTest,
    ::testing::Values(ColourCase{"NeutralMode0", 0, 127, 127, 127, 127, {150, 90, 200}, {150, 90, 200}},
                      ColourCase{"ContrastZeroQuartersLuma", 0, 127, 0, 127, 127, {200, 90, 200}, {50, 90, 199}},
                      ColourCase{"SaturationZeroIsGrey", 0, 127, 127, 0, 127, {150, 90, 200}, {150, 128, 128}},
                      ColourCase{"Hue254FlipsChroma", 0, 127, 127, 127, 254, {150, 90, 200}, {150, 165, 56}},
                      ColourCase{"BrightnessAddsToLuma", 0, 177, 127, 127, 127, {100, 128, 128}, {150, 128, 128}},
                      ColourCase{"NeutralMode1", 1, 0, 0, 0, 0, {150, 90, 200}, {150, 90, 200}},
                      ColourCase{"ContrastLowestMode1", 1, 0, -127, 0, 0, {200, 128, 128}, {50, 128, 128}}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

// Zoom and PTZ on the window: which quadrant fills it, and the navigator in the lower-right 30 %.
TEST_F(FilterTest, ZoomAndPtzShowTheChosenQuadrantWithTheNavigator) {
    D3DLayer::setScreenSizeForTests(1000, 800);
    WindowFilter w(1000, 800);
    const int pw = 320, ph = 240;
    const auto picture = quadrantsI420(pw, ph);
    ASSERT_TRUE(pushUntilPresented(w.filter, w.window.id(), picture, pw, ph));
    Pixels p = w.pixels();
    EXPECT_TRUE(colourNear(p.at(100, 100), quadrantRgb(0), 3));
    EXPECT_TRUE(colourNear(p.at(900, 100), quadrantRgb(1), 3));
    EXPECT_TRUE(colourNear(p.at(100, 700), quadrantRgb(2), 3));
    EXPECT_TRUE(colourNear(p.at(900, 700), quadrantRgb(3), 3));

    EXPECT_EQ(w.filter.setZoomRate(0, 0.05f), -16);
    EXPECT_EQ(w.filter.setZoomRate(0, 1.5f), -16);
    // Zoom alone: the top-left part, shown at once (the held frame is drawn again).
    const uint64_t before = D3DLayer::presentCount(w.window.id());
    ASSERT_EQ(w.filter.setZoomRate(0, 0.5f), 0);
    EXPECT_GT(D3DLayer::presentCount(w.window.id()), before);
    RECT source;
    ASSERT_TRUE(w.presenter()->getZoomSourceRect(&source));
    EXPECT_EQ(source.left, 0);
    EXPECT_EQ(source.top, 0);
    EXPECT_EQ(source.right, 160);
    EXPECT_EQ(source.bottom, 120);
    p = w.pixels();
    EXPECT_TRUE(colourNear(p.at(500, 400), quadrantRgb(0), 3));
    EXPECT_TRUE(colourNear(p.at(990, 790), quadrantRgb(0), 3));

    // A point in the navigator corner: the lower-right quadrant fills the window.
    ASSERT_EQ(w.filter.setDigitalPTZOrigin(0, 925, 740), 0);
    ASSERT_TRUE(w.presenter()->getZoomSourceRect(&source));
    EXPECT_EQ(source.left, 160);
    EXPECT_EQ(source.top, 120);
    EXPECT_EQ(source.right, 320);
    EXPECT_EQ(source.bottom, 240);
    int ox, oy;
    ASSERT_EQ(w.filter.getDigitalPTZOrigin(0, &ox, &oy), 0);
    EXPECT_EQ(ox, 250);
    EXPECT_EQ(oy, 200);
    RECT nav;
    ASSERT_TRUE(w.presenter()->getNavigatorRect(&nav));
    EXPECT_EQ(nav.left, 700);
    EXPECT_EQ(nav.top, 560);
    EXPECT_EQ(nav.right, 999);
    EXPECT_EQ(nav.bottom, 799);
    p = w.pixels();
    EXPECT_TRUE(colourNear(p.at(100, 100), quadrantRgb(3), 3));
    EXPECT_TRUE(colourNear(p.at(650, 500), quadrantRgb(3), 3));
    // The navigator: green ground, the whole picture, the shown part framed in red.
    EXPECT_TRUE(colourNear(p.at(698, 600), Rgb{0, 255, 0}, 0));
    EXPECT_TRUE(colourNear(p.at(760, 600), quadrantRgb(0), 8));  // top-left quadrant, outside the frame
    EXPECT_TRUE(colourNear(p.at(920, 681), bt601(59, 85, 255), 12));  // the frame's top band (picture rows 120-123)
    EXPECT_TRUE(colourNear(p.at(920, 730), quadrantRgb(3), 8));  // inside the frame

    // Reset: the whole picture again, origin (0, 0) and not "unset".
    ASSERT_EQ(w.filter.resetDigitalPTZ(0), 0);
    ASSERT_EQ(w.filter.getDigitalPTZOrigin(0, &ox, &oy), 0);
    EXPECT_EQ(ox, 0);
    EXPECT_EQ(oy, 0);
    float rate = 0;
    ASSERT_EQ(w.filter.getZoomRate(0, &rate), 0);
    EXPECT_EQ(rate, 1.0f);
    p = w.pixels();
    EXPECT_TRUE(colourNear(p.at(100, 100), quadrantRgb(0), 3));
    EXPECT_TRUE(colourNear(p.at(900, 700), quadrantRgb(3), 3));
}

TEST_F(FilterTest, TextIdsRunFrom100To200AndFreedOnesAreReused) {
    D3DLayer::setScreenSizeForTests(320, 240);
    WindowFilter w(320, 240);
    const auto picture = solidI420(64, 48, 128, 128, 128);
    ASSERT_TRUE(pushUntilPresented(w.filter, w.window.id(), picture, 64, 48));
    int id = 0;
    EXPECT_EQ(w.filter.drawText(0, &id, "x", -1, 0, 10, 0xFFFFFFFF), -16);
    EXPECT_EQ(w.filter.drawText(0, &id, "x", 321, 0, 10, 0xFFFFFFFF), -16);
    EXPECT_EQ(w.filter.drawText(0, nullptr, "x", 1, 1, 10, 0xFFFFFFFF), -16);
    EXPECT_EQ(w.filter.drawText(0, &id, nullptr, 1, 1, 10, 0xFFFFFFFF), -16);
    for (int i = 100; i <= 200; ++i) {
        ASSERT_EQ(w.filter.drawText(0, &id, "t", 1, 1, 10, 0xFFFFFFFF), 0);
        ASSERT_EQ(id, i);
    }
    EXPECT_EQ(w.filter.drawText(0, &id, "t", 1, 1, 10, 0xFFFFFFFF), -3);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(w.filter.removeOsdInfo(0, 150, false), 0);
    EXPECT_EQ(w.filter.removeOsdInfo(0, 150, false), -16);
    ASSERT_EQ(w.filter.drawText(0, &id, "t", 1, 1, 10, 0xFFFFFFFF), 0);
    EXPECT_EQ(id, 150);
    // Removing all keeps the default texts; ids start again at 100.
    EXPECT_TRUE(w.filter.drawDefalutText(2));
    EXPECT_FALSE(w.filter.drawDefalutText(2));
    EXPECT_EQ(w.filter.removeOsdInfo(0, 0, true), 0);
    EXPECT_EQ(w.filter.removeOsdInfo(0, 2, false), 0);  // still there until now
    ASSERT_EQ(w.filter.drawText(0, &id, "t", 1, 1, 10, 0xFFFFFFFF), 0);
    EXPECT_EQ(id, 100);
}

// A text size from the caller past what the screen can show is drawn at the largest size that
// fits, never overflowing the point-to-pixel conversion (UBSan checks that).
TEST_F(FilterTest, HugeTextSizesAreDrawnAtTheLargestSizeThatFits) {
    D3DLayer::setScreenSizeForTests(64, 48);
    GpuPresenterFilter filter;
    OffscreenWindow window(64, 48);
    filter.setPlayHwnd(window.id());
    ASSERT_NE(filter.presenter(), nullptr);
    ASSERT_TRUE(pushUntilPresented(filter, window.id(), solidI420(64, 48, 16, 128, 128), 64, 48));
    for (int size : {INT_MAX, 100000000, 22369622}) {
        SCOPED_TRACE(size);
        int id = -1;
        EXPECT_EQ(filter.drawText(window.id(), &id, "W", 0, 0, size, 0xFFFFFF), 0);
        EXPECT_GE(id, 100);
        EXPECT_EQ(filter.removeOsdInfo(window.id(), id, false), 0);
    }
}

TEST_F(FilterTest, BorderedTextShowsFillInsideADarkRim) {
    D3DLayer::setScreenSizeForTests(320, 240);
    WindowFilter w(320, 240);
    const auto picture = solidI420(64, 48, 128, 128, 128);  // mid grey
    ASSERT_TRUE(pushUntilPresented(w.filter, w.window.id(), picture, 64, 48));
    int id = 0;
    ASSERT_EQ(w.filter.drawText(0, &id, "HH", 20, 20, 40, 0xFFFFFFFF), 0);
    ASSERT_TRUE(pushUntilPresented(w.filter, w.window.id(), picture, 64, 48, 2));
    Pixels p = w.pixels();
    const Rgb grey = bt601(128, 128, 128);
    int white = 0, dark = 0, rows = 0, rimFirst = 0;
    for (int y = 20; y < 100; ++y) {
        int first = -1;
        for (int x = 20; x < 160; ++x) {
            const Rgb c = p.at(x, y);
            const bool isWhite = near(c, Rgb{255, 255, 255}, 20), isDark = c.r < 50 && c.g < 50 && c.b < 50;
            white += isWhite;
            dark += isDark;
            if (first < 0 && !near(c, grey, 30)) first = isDark ? 0 : 1;
        }
        if (first >= 0) {
            ++rows;
            rimFirst += first == 0;
        }
    }
    EXPECT_GT(white, 100);
    EXPECT_GT(dark, 50);
    ASSERT_GT(rows, 10);
    EXPECT_GE(rimFirst * 10, rows * 8);
    EXPECT_TRUE(colourNear(p.at(300, 220), grey, 2));  // the picture elsewhere

    // The text goes with removeOsdInfo.
    ASSERT_EQ(w.filter.removeOsdInfo(0, id, false), 0);
    ASSERT_TRUE(pushUntilPresented(w.filter, w.window.id(), picture, 64, 48, 2));
    p = w.pixels();
    for (int x = 20; x < 160; x += 7) EXPECT_TRUE(colourNear(p.at(x, 45), grey, 2)) << x;
}

// GPU-surface frames (format 50): the record carries a surface of this layer, as a hardware
// decoder plug-in hands it out; render mode 1 takes only such frames; the GPU label is drawn.
TEST_F(FilterTest, GpuSurfaceFramesAreDrawnFromTheirSurface) {
    D3DLayer::setScreenSizeForTests(64, 48);
    OffscreenWindow decoderWindow(8, 8);
    IDirect3D9Ex* d3d = nullptr;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d), D3D_OK);
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.Windowed = 1;
    IDirect3DDevice9Ex* decoderDevice = nullptr;
    ASSERT_EQ(d3d->CreateDeviceEx(0, D3DDEVTYPE_HAL, decoderWindow.id(), 0, &pp, nullptr, &decoderDevice), D3D_OK);
    IDirect3DSurface9* surface = nullptr;
    ASSERT_EQ(decoderDevice->CreateOffscreenPlainSurface(32, 24, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &surface, nullptr),
              D3D_OK);
    ASSERT_EQ(decoderDevice->ColorFill(surface, nullptr, 0xFF2040C0), D3D_OK);

    std::vector<uint8_t> record(64, 0);
    const int32_t width = 32, height = 24, kind = 2;
    std::memcpy(&record[20], &width, 4);
    std::memcpy(&record[24], &height, 4);
    std::memcpy(&record[44], &surface, sizeof surface);
    std::memcpy(&record[56], &kind, 4);

    WindowFilter w(64, 48);
    ASSERT_EQ(w.filter.setRenderMode(GpuPresenter::RenderGpuSurfaceOnly), 0);
    ASSERT_EQ(w.filter.drawGPUFlag(true), 0);
    // Until the first frame the back end's idle thread presents the label alone: wait for the
    // picture itself.
    ASSERT_TRUE(waitFor([&] {
        push(w.filter, framePackage(record, 32, 24, 50));
        Pixels shown = w.pixels();
        return near(shown.at(40, 40), Rgb{0x20, 0x40, 0xC0}, 2);
    }));
    Pixels p = w.pixels();
    // The GPU label (key 0, red) sits in the top-left corner.
    int red = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x) red += near(p.at(x, y), Rgb{255, 0, 0}, 40);
    EXPECT_GT(red, 5);
    ASSERT_EQ(w.filter.textureSnap(nullptr, 1), -1);

    // A record too short to hold a surface is refused by the back end, never read past.
    std::vector<uint8_t> shortRecord(30, 0);
    EXPECT_EQ(push(w.filter, framePackage(shortRecord, 32, 24, 50)), 0);
    w.filter.stop();
    surface->Release();
    decoderDevice->Release();
    d3d->Release();
}

TEST_F(FilterTest, FrameRateLineIsATemplateTextRedrawnByTheTimer) {
    D3DLayer::setScreenSizeForTests(320, 240);
    WindowFilter w(320, 240);
    ASSERT_EQ(w.filter.drawFpsFlag(true), 0);
    EXPECT_FALSE(w.filter.setStreamRate(1000));  // no back end yet
    const auto picture = solidI420(64, 48, 128, 128, 128);
    ASSERT_TRUE(pushUntilPresented(w.filter, w.window.id(), picture, 64, 48));
    EXPECT_TRUE(w.filter.setStreamName("H264", "G711A"));
    EXPECT_TRUE(w.filter.setStreamRate(2048));
    EXPECT_FALSE(w.filter.drawDefalutText(3));  // drawn at set-up already
    CD3DDevice* shared = CD3DDevice::AllocDevice(w.window.id(), 0);
    EXPECT_EQ(shared->GetFontTextureSize(), 1);
    CD3DDevice::FreeDevice(shared);
    // The line sits at 95 % of the height: green pixels appear near the bottom.
    ASSERT_TRUE(waitFor([&] {
        push(w.filter, framePackage(picture, 64, 48));
        Pixels p = w.pixels();
        int green = 0;
        for (int y = 225; y < 240; ++y)
            for (int x = 0; x < 200; ++x) green += near(p.at(x, y), Rgb{0, 255, 0}, 40);
        return green > 20;
    }));
    // fast() doubles the presentation rate from the stream's 25.
    w.filter.fast();
    EXPECT_EQ(w.presenter()->speed(), 2.0f);
    w.filter.slow();
    w.filter.slow();
    EXPECT_EQ(w.presenter()->speed(), 0.5f);
}

// The digital-zoom crop: a rectangle in window pixels becomes a new I420 picture of that part.
TEST_F(FilterTest, ScaleImageCropsTheZoomRectangle) {
    WindowFilter w(128, 96);  // picture 256 x 192: twice the window
    const auto picture = quadrantsI420(256, 192);
    std::unique_ptr<MediaPackage> p(framePackage(picture, 256, 192));
    FrameData* source = frameOf(p.get());
    ASSERT_EQ(w.filter.digitalZoom(w.window.id(), Ostrel::Kel::Render::ZR_RECT{64, 48, 60, 47}), 0);
    FrameData target{};
    ASSERT_TRUE(w.filter.scaleImage(source, &target));
    // (64, 48) x 2 = (128, 96); 120 x 94 rounded up to 120 (a multiple of 8) x 94 (even).
    EXPECT_EQ(target.info.format, 12);
    EXPECT_EQ(target.info.width, 120);
    EXPECT_EQ(target.info.height, 94);
    ASSERT_EQ(target.length, 120u * 94u * 3 / 2);
    uint8_t y, u, v;
    testbed::quadrantColour(3, y, u, v);
    const auto* bytes = reinterpret_cast<const uint8_t*>(target.data);
    EXPECT_EQ(bytes[0], y);
    EXPECT_EQ(bytes[120 * 94 - 1], y);
    EXPECT_EQ(bytes[120 * 94], u);
    EXPECT_EQ(bytes[120 * 94 + 60 * 47], v);
    std::free(target.data);

    // A rectangle beyond the picture is kept inside it; a YUV frame it cannot read is refused.
    ASSERT_EQ(w.filter.digitalZoom(w.window.id(), Ostrel::Kel::Render::ZR_RECT{120, 90, 64, 64}), 0);
    ASSERT_TRUE(w.filter.scaleImage(source, &target));
    EXPECT_EQ(target.info.width, 16);
    EXPECT_EQ(target.info.height, 12);
    std::free(target.data);
    source->length = 100;
    EXPECT_FALSE(w.filter.scaleImage(source, &target));
}

}  // namespace
