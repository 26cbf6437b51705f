// Presents into an X server that offers no shared-memory images (Xvfb without MIT-SHM): the
// layer copies the pixels through the connection instead, at every client size.

#include <cstring>
#include <utility>

#include "D3D/d3d9.h"
#include "D3DTestSupport.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace rendertest;

namespace {

// This process's only X server: one without the extension.
testbed::XServer* serverWithoutShm() {
    static testbed::XServer* server = [] {
        auto* s = new testbed::XServer;
        s->setExtraArguments({"-extension", "MIT-SHM"});
        if (s->start(1280, 720)) ::setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->running() ? server : nullptr;
}

TEST(NoShmXTest, PresentsCopyThePicturesWhenTheServerSharesNoMemory) {
    if (!serverWithoutShm()) GTEST_SKIP() << "Xvfb could not be started";
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    int major = 0, minor = 0;
    EXPECT_FALSE(XQueryExtension(display, "MIT-SHM", &major, &minor, &minor));
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 240, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    auto pixel = [&](int x, int y) {
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return Rgb{-1, -1, -1};
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return rgbOf(uint32_t(p));
    };

    IDirect3D9Ex* d3d = nullptr;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d), D3D_OK);
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = 1280;
    pp.BackBufferHeight = 720;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.hDeviceWindow = HWND(window);
    pp.Windowed = 1;
    IDirect3DDevice9Ex* device = nullptr;
    ASSERT_EQ(d3d->CreateDeviceEx(0, D3DDEVTYPE_HAL, HWND(window), 0, &pp, nullptr, &device), D3D_OK);
    IDirect3DSurface9* rt = nullptr;
    ASSERT_EQ(device->GetRenderTarget(0, &rt), D3D_OK);
    for (auto size : {std::pair<int, int>{320, 240}, {160, 90}}) {
        SCOPED_TRACE(size.first);
        XResizeWindow(display, window, unsigned(size.first), unsigned(size.second));
        XSync(display, False);
        RECT left{0, 0, 640, 720};
        ASSERT_EQ(device->ColorFill(rt, nullptr, 0xFFFF00FF), D3D_OK);  // covers all: recorded
        ASSERT_EQ(device->ColorFill(rt, &left, 0xFF00FF00), D3D_OK);
        ASSERT_EQ(device->Present(nullptr, nullptr, 0, nullptr), D3D_OK);
        EXPECT_EQ(D3DLayer::lastPresentPath(HWND(window)), D3DLayer::PresentXCopy);
        // Shown once the server has drawn what the present sent.
        const int w = size.first, h = size.second;
        EXPECT_TRUE(waitFor([&] {
            return near(pixel(1, 1), Rgb{0, 255, 0}, 0) && near(pixel(w / 2 - 1, h - 1), Rgb{0, 255, 0}, 0) &&
                   near(pixel(w / 2, 0), Rgb{255, 0, 255}, 0) && near(pixel(w - 1, h - 1), Rgb{255, 0, 255}, 0);
        }));
    }
    rt->Release();
    device->Release();
    d3d->Release();
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

}  // namespace
