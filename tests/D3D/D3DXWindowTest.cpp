// Presents into real X11 windows of an Xvfb started for this process, read back with XGetImage.

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "D3D/d3d9.h"
#include "D3DTestSupport.h"
#include "XWindowFixture.h"

using namespace rendertest;

namespace {

class XWindowTest : public XWindowFixture {};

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
    // The present hands the picture to the server without waiting: it shows once the server has
    // drawn it.
    EXPECT_TRUE(waitFor([&] {
        return near(pixel(10, 10), Rgb{0, 255, 0}, 0) && near(pixel(150, 230), Rgb{0, 255, 0}, 0) &&
               near(pixel(170, 10), Rgb{255, 0, 255}, 0) && near(pixel(319, 239), Rgb{255, 0, 255}, 0);
    }));

    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(GetClientRect(hwnd, &r));
    EXPECT_TRUE(FAILED(device->Present(nullptr, nullptr, 0, nullptr)));
    rt->Release();
    device->Release();
}

// A picture recorded into the back buffer and presented through the server's shared memory: the
// segment follows the window's size, and the pixels are the picture's at every size.
TEST_F(XWindowTest, PresentsThroughSharedMemoryAtEveryClientSize) {
    const HWND hwnd = HWND(window_);
    IDirect3DDevice9Ex* device = windowDevice(1280, 720);
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9* picture = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(64, 32, D3DFMT_YV12, D3DPOOL_DEFAULT, &picture, nullptr), D3D_OK);
    D3DLOCKED_RECT locked;
    ASSERT_EQ(picture->LockRect(&locked, nullptr, 0), D3D_OK);
    auto* y = static_cast<uint8_t*>(locked.pBits);
    for (int row = 0; row < 32; ++row)
        for (int col = 0; col < 64; ++col) y[row * locked.Pitch + col] = col < 32 ? 235 : 16;
    std::memset(y + 32 * locked.Pitch, 128, size_t(locked.Pitch) * 16);  // V and U: grey
    ASSERT_EQ(picture->UnlockRect(), D3D_OK);
    IDirect3DSurface9* rt = nullptr;
    ASSERT_EQ(device->GetRenderTarget(0, &rt), D3D_OK);
    uint64_t presents = D3DLayer::presentCount(hwnd);
    for (auto size : {std::pair<int, int>{320, 240}, {200, 100}, {480, 360}}) {
        SCOPED_TRACE(size.first);
        XResizeWindow(display_, window_, unsigned(size.first), unsigned(size.second));
        XSync(display_, False);
        ASSERT_EQ(device->StretchRect(picture, nullptr, rt, nullptr, D3DTEXF_LINEAR), D3D_OK);
        ASSERT_EQ(device->Present(nullptr, nullptr, 0, nullptr), D3D_OK);
        EXPECT_EQ(D3DLayer::lastPresentPath(hwnd), D3DLayer::PresentXSharedMemory);
        // Drawn at the new size by the first present after the resize (the picture fills the
        // window: left half white, right half black).
        const int w = size.first, h = size.second;
        EXPECT_TRUE(waitFor([&] {
            return near(pixel(2, 2), Rgb{255, 255, 255}, 2) && near(pixel(w / 4, h - 1), Rgb{255, 255, 255}, 2) &&
                   near(pixel(3 * w / 4, 0), Rgb{0, 0, 0}, 2) && near(pixel(w - 1, h - 1), Rgb{0, 0, 0}, 2);
        }));
        EXPECT_EQ(D3DLayer::presentCount(hwnd), presents + 1);
        ++presents;
    }
    rt->Release();
    picture->Release();
    device->Release();
}

// Window queries asked before the display was named (a process that sets DISPLAY late, or
// another test of this program that asked first) work once it is named.
TEST(XQueryTest, QueriesWorkOnceTheDisplayIsNamedAfterAFailedOne) {
    D3DLayer::setScreenSizeForTests(0, 0);
    const char* named = std::getenv("DISPLAY");
    const std::string saved = named ? named : "";
    ::unsetenv("DISPLAY");
    GetSystemMetrics(SM_CXSCREEN);  // no display: the query connection cannot open here
    if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
    if (!xServer()) GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", xServer()->display().c_str(), 1);

    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    EXPECT_TRUE(IsWindow(HWND(window)));
    RECT r{};
    EXPECT_TRUE(GetClientRect(HWND(window), &r));
    EXPECT_EQ(r.right, 200);
    EXPECT_EQ(r.bottom, 100);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 720);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

}  // namespace
