#pragma once

// A real X11 window of the Xvfb started for this process (320x240, mapped), the D3D layer over
// it, pixels read back with XGetImage, and a device that presents into the window.

#include <gtest/gtest.h>

#include "D3D/d3d9.h"
#include "D3DTestSupport.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace rendertest {

class XWindowFixture : public ::testing::Test {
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
    // A device presenting into the window, its back buffer width x height (null on failure).
    IDirect3DDevice9Ex* windowDevice(UINT width, UINT height) {
        D3DPRESENT_PARAMETERS pp{};
        pp.BackBufferWidth = width;
        pp.BackBufferHeight = height;
        pp.BackBufferFormat = D3DFMT_X8R8G8B8;
        pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        pp.hDeviceWindow = HWND(window_);
        pp.Windowed = 1;
        IDirect3DDevice9Ex* device = nullptr;
        if (d3d_->CreateDeviceEx(0, D3DDEVTYPE_HAL, HWND(window_), 0, &pp, nullptr, &device) != D3D_OK) return nullptr;
        return device;
    }
    Display* display_ = nullptr;
    Window window_ = 0;
    IDirect3D9Ex* d3d_ = nullptr;
};

}  // namespace rendertest
