#pragma once

// Looks at X11 windows and drives input as a user would, from a test's own connection to the
// X server: window tree and geometry, single pixels, clicks and keys through XTest. Include it
// after gtest (Xlib's macros clash with gtest's names).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace xprobe {

struct Geometry {
    Window parent = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
};

inline Geometry geometry(Display* d, Window w) {
    Geometry g;
    Window root, *children = nullptr;
    unsigned n = 0, border, depth;
    XQueryTree(d, w, &root, &g.parent, &children, &n);
    if (children) XFree(children);
    XGetGeometry(d, w, &root, &g.x, &g.y, &g.w, &g.h, &border, &depth);
    return g;
}

// The pixel's 0xRRGGBB (0xFFFFFFFF when it cannot be read), after the server did everything
// asked of it so far.
inline unsigned long pixel(Display* d, Window w, int x, int y) {
    XSync(d, False);
    XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
}

// The window's point (x, y) on the root window.
inline void rootPoint(Display* d, Window w, int x, int y, int& rx, int& ry) {
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
}

// A press and release of button at the window's point; delayMs before the press (server time).
inline void click(Display* d, Window w, unsigned button, int x, int y, unsigned long delayMs = 0) {
    int rx, ry;
    rootPoint(d, w, x, y, rx, ry);
    XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, 0);
    XTestFakeButtonEvent(d, button, True, delayMs);
    XTestFakeButtonEvent(d, button, False, 0);
    XFlush(d);
}

inline void pressKey(Display* d, KeySym key) {
    const KeyCode code = XKeysymToKeycode(d, key);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    XFlush(d);
}

}  // namespace xprobe
