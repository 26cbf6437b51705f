#pragma once

// Pixels of a real X window of the test process's Xvfb, read back with XGetImage. Include it
// after gtest: Xlib defines macros (None, Status, ...) that clash with its names.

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

}  // namespace rendertest
