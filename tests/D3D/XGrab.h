#pragma once

// Real X windows of the test process's Xvfb and their pixels, read back with XGetImage.
// Include it after gtest: Xlib defines macros (None, Status, ...) that clash with its names.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "D3DTestSupport.h"

namespace rendertest {

// The top-left width x height of the window in one round trip; empty when it cannot be read.
inline Pixels grabXWindow(Display* display, Window window, int width, int height) {
    Pixels p;
    XImage* image = XGetImage(display, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return p;
    p.width = width;
    p.height = height;
    p.data.resize(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) p.data[size_t(y) * size_t(width) + size_t(x)] = uint32_t(XGetPixel(image, x, y));
    XDestroyImage(image);
    return p;
}

// A mapped X window on a connection of its own, for the length of a scope.
class XWindow {
public:
    // At (x, y) of the screen: windows read back must not overlap.
    XWindow(int width = 640, int height = 480, int x = 0, int y = 0) : width_(width), height_(height) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width), unsigned(height),
                                      0, 0, 0);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~XWindow() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    XWindow(const XWindow&) = delete;
    XWindow& operator=(const XWindow&) = delete;

    bool ok() const { return display_ != nullptr; }
    uint32_t id() const { return uint32_t(window_); }
    // Paints the window black (what it shows until a player draws again).
    void clear() {
        XSetWindowBackground(display_, window_, 0);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }
    Pixels grab() { return grabXWindow(display_, window_, width_, height_); }

protected:
    Display* display_ = nullptr;
    Window window_ = 0;
    int width_;
    int height_;
};

}  // namespace rendertest
