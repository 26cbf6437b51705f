// Presents into real X11 windows of an Xvfb started for this process, read back with XGetImage.

#include "D3D/d3d9.h"
#include "D3DTestSupport.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace rendertest;

namespace {

class XWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xServer()) GTEST_SKIP() << "Xvfb could not be started";
        XInitThreads();
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 320, 240, 0, 0, 0);
        XMapWindow(display_, window_);
        XSync(display_, False);
        ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d_), D3D_OK);
    }
    void TearDown() override {
        if (d3d_) d3d_->Release();
        if (display_) {
            if (window_) XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
    }
    Rgb pixel(int x, int y) {
        XImage* image = XGetImage(display_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return Rgb{-1, -1, -1};
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return rgbOf(uint32_t(p));
    }
    Display* display_ = nullptr;
    Window window_ = 0;
    IDirect3D9Ex* d3d_ = nullptr;
};

TEST_F(XWindowTest, PresentScalesIntoTheWindowAndAVanishedWindowIsMissing) {
    const HWND hwnd = HWND(window_);
    EXPECT_FALSE(D3DLayer::isOffscreenWindow(hwnd));
    EXPECT_TRUE(IsWindow(hwnd));
    RECT r;
    ASSERT_TRUE(GetClientRect(hwnd, &r));
    EXPECT_EQ(r.right, 320);
    EXPECT_EQ(r.bottom, 240);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 720);

    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = 640;
    pp.BackBufferHeight = 480;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.hDeviceWindow = hwnd;
    pp.Windowed = 1;
    IDirect3DDevice9Ex* device = nullptr;
    ASSERT_EQ(d3d_->CreateDeviceEx(0, D3DDEVTYPE_HAL, hwnd, 0, &pp, nullptr, &device), D3D_OK);
    IDirect3DSurface9* rt = nullptr;
    ASSERT_EQ(device->GetRenderTarget(0, &rt), D3D_OK);
    RECT left{0, 0, 320, 480}, right{320, 0, 640, 480};
    ASSERT_EQ(device->ColorFill(rt, &left, 0xFF00FF00), D3D_OK);
    ASSERT_EQ(device->ColorFill(rt, &right, 0xFFFF00FF), D3D_OK);
    ASSERT_EQ(device->Present(nullptr, nullptr, 0, nullptr), D3D_OK);
    EXPECT_TRUE(colourNear(pixel(10, 10), Rgb{0, 255, 0}, 0));
    EXPECT_TRUE(colourNear(pixel(150, 230), Rgb{0, 255, 0}, 0));
    EXPECT_TRUE(colourNear(pixel(170, 10), Rgb{255, 0, 255}, 0));
    EXPECT_TRUE(colourNear(pixel(319, 239), Rgb{255, 0, 255}, 0));

    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(GetClientRect(hwnd, &r));
    EXPECT_TRUE(FAILED(device->Present(nullptr, nullptr, 0, nullptr)));
    rt->Release();
    device->Release();
}

}  // namespace
