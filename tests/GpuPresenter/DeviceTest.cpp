// The shared device of a window: reference counts, display regions, the render thread's rate,
// and two play-mode-1 presenters composing one window.

#include <fstream>

#include "GpuPresenter/D3DDevice.h"
#include "RenderSupport.h"

using namespace rendertest;

namespace {

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { D3DLayer::resetFaultsForTests(); }
    void TearDown() override {
        D3DLayer::resetFaultsForTests();
        D3DLayer::setScreenSizeForTests(0, 0);
    }
};

TEST_F(DeviceTest, TwoBackEndsShareOneDeviceFreedWithTheLastReference) {
    OffscreenWindow window(64, 48);
    CD3DDevice* a = CD3DDevice::AllocDevice(window.id(), 0);
    CD3DDevice* b = CD3DDevice::AllocDevice(window.id(), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(CD3DDevice::DeviceCount(), 1u);
    CD3DDevice::FreeDevice(a);
    EXPECT_EQ(CD3DDevice::DeviceCount(), 1u);
    CD3DDevice::FreeDevice(b);
    EXPECT_EQ(CD3DDevice::DeviceCount(), 0u);
    CD3DDevice::FreeDevice(nullptr);
}

TEST_F(DeviceTest, RegionIdsStartAtOneAndRemovedOnesAreReused) {
    OffscreenWindow window(64, 48);
    CD3DDevice* d = CD3DDevice::AllocDevice(window.id(), 0);
    ASSERT_NE(d, nullptr);
    int first = 0, second = 0, third = 0;
    d->AddDisplayRegion(RECT{0, 0, 10, 10}, first);
    d->AddDisplayRegion(RECT{10, 0, 20, 10}, second);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    d->RemoveDisplayRegion(first);
    d->RemoveDisplayRegion(first);  // twice: still one free id
    d->AddDisplayRegion(RECT{0, 10, 10, 20}, third);
    EXPECT_EQ(third, 1);
    d->AddDisplayRegion(RECT{0, 10, 10, 20}, third);
    EXPECT_EQ(third, 3);
    CD3DDevice::FreeDevice(d);
}

TEST_F(DeviceTest, DisplayRefusesTargetsBeyondTheScreenAndDynamicTexturesAreNeeded) {
    D3DLayer::setScreenSizeForTests(64, 48);
    OffscreenWindow window(64, 48);
    CD3DDevice* d = CD3DDevice::AllocDevice(window.id(), 0);
    IDirect3DDevice9Ex* device = d->GetDirect3DDeivce9();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(d->GetDeviceWidth(), 64);
    IDirect3DSurface9* s = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(16, 16, D3DFMT_YV12, D3DPOOL_DEFAULT, &s, nullptr), D3D_OK);
    EXPECT_TRUE(d->Display(s, RECT{0, 0, 16, 16}, RECT{0, 0, 64, 48}, 0));
    EXPECT_FALSE(d->Display(s, RECT{0, 0, 16, 16}, RECT{0, 0, 65, 48}, 0));
    EXPECT_FALSE(d->Display(s, RECT{0, 0, 16, 16}, RECT{-1, 0, 10, 10}, 0));
    EXPECT_TRUE(d->Display(s, RECT{0, 0, 16, 16}, RECT{0, 0, 0, 0}, 0));  // empty: the whole texture
    EXPECT_FALSE(d->Display(nullptr, RECT{0, 0, 16, 16}, RECT{0, 0, 8, 8}, 0));
    s->Release();
    CD3DDevice::FreeDevice(d);

    OffscreenWindow other(64, 48);
    D3DLayer::setNoDynamicTexturesForTests(true);
    CD3DDevice* none = CD3DDevice::AllocDevice(other.id(), 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->GetDirect3DDeivce9(), nullptr);
    CD3DDevice::FreeDevice(none);
}

TEST_F(DeviceTest, RenderThreadPresentsAtItsRate) {
    D3DLayer::setScreenSizeForTests(160, 120);
    OffscreenWindow window(160, 120);
    CD3DDevice* d = CD3DDevice::AllocDevice(window.id(), 0);
    ASSERT_NE(d->GetDirect3DDeivce9(), nullptr);
    d->SetRenderFps(0);  // refused: stays 25
    EXPECT_EQ(d->GetRenderFps(), 25);
    ASSERT_TRUE(d->RunRender(true));
    ASSERT_TRUE(waitFor([&] { return d->LastPresent().passes >= 2; }));
    // The rate over 75 passes, between the times at which the render thread began the first and
    // the last of them: what the test thread sees of the clock (it may be held up between
    // reading the count and the clock) plays no part. Passes are paced from their due times, so
    // a pass begun late moves one end of the span by at most three periods, well inside the
    // window; a thread that presents faster or slower than its period falls outside it.
    const CD3DDevice::PresentMark first = d->LastPresent();
    ASSERT_TRUE(waitFor([&] { return d->LastPresent().passes >= first.passes + 75; }, std::chrono::seconds(60)));
    const CD3DDevice::PresentMark last = d->LastPresent();
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    ASSERT_GT(seconds, 0.0);
    const double rate = double(last.passes - first.passes) / seconds;
#if !defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer every pass runs many times slower: there the thread's start, passes
    // and stop are checked for races, not its timing.
    EXPECT_GE(rate, 23.0);
    EXPECT_LE(rate, 27.0);
#else
    EXPECT_GT(rate, 0.0);
#endif
    EXPECT_TRUE(d->StopRender());
    const uint64_t stopped = d->LastPresent().passes;
    EXPECT_EQ(d->LastPresent().passes, stopped);
    CD3DDevice::FreeDevice(d);
}

// Two channels in rectangles of one window; the rest of the window is never drawn.
TEST_F(DeviceTest, TwoRegionPresentersComposeOneWindow) {
    D3DLayer::setScreenSizeForTests(400, 200);
    OffscreenWindow window(400, 200);
    GpuPresenterFilter left, right;
    left.setPlayHwnd(window.id(), RECT{0, 0, 150, 200}, 0);
    right.setPlayHwnd(window.id(), RECT{200, 0, 350, 200}, 1);
    left.run();
    right.run();
    const auto red = quadrantsI420(64, 48), blue = solidI420(64, 48, 41, 240, 110);
    ASSERT_TRUE(waitFor([&] {
        push(left, framePackage(red, 64, 48));
        push(right, framePackage(blue, 64, 48));
        Pixels p = readWindow(window.id());
        return near(p.at(10, 10), quadrantRgb(0), 3) && near(p.at(300, 100), bt601(41, 240, 110), 3) &&
               near(p.at(140, 190), quadrantRgb(3), 3);
    }));
    Pixels p = readWindow(window.id());
    for (int y : {0, 100, 199}) {
        EXPECT_EQ(p.data[size_t(y) * 400 + 175] & 0xFFFFFF, 0u) << y;  // between the rectangles
        EXPECT_EQ(p.data[size_t(y) * 400 + 375] & 0xFFFFFF, 0u) << y;  // right of both
    }
    EXPECT_EQ(CD3DDevice::DeviceCount(), 1u);

    // Hidden: the region is emptied and enable(false) again is refused.
    GpuPresenter* hidden = right.presenter();
    ASSERT_EQ(right.enableRender(false), 0);
    EXPECT_EQ(hidden->enableRender(false), -19);
    ASSERT_EQ(right.enableRender(true), 0);

    // Colour values are the offsets themselves in play mode 1.
    int b = 9, c = 9, s = 9, h = 9;
    ASSERT_EQ(left.getColor(&b, &c, &s, &h), 0);
    EXPECT_EQ(b + c + s + h, 0);

    left.stop();
    EXPECT_EQ(CD3DDevice::DeviceCount(), 1u);
    right.stop();
    EXPECT_EQ(CD3DDevice::DeviceCount(), 0u);
}

TEST_F(DeviceTest, RegionBeyondTheScreenIsRefused) {
    D3DLayer::setScreenSizeForTests(100, 100);
    OffscreenWindow window(100, 100);
    GpuPresenter presenter;
    presenter.setPlayMode(GpuPresenter::PlayRegion);
    ASSERT_EQ(presenter.create(window.id()), 0);
    EXPECT_EQ(presenter.setPlayWndRect(RECT{50, 50, 150, 100}, 0), -1);  // no back end yet
    auto picture = solidI420(16, 16, 128, 128, 128);
    std::unique_ptr<MediaPackage> p(framePackage(picture, 16, 16));
    FrameData* f = frameOf(p.get());
    ASSERT_TRUE(waitFor([&] { return presenter.drawImage(f) == -1 && presenter.hasBackEnd(); }));
}

}  // namespace
