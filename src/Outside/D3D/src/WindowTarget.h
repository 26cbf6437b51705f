#pragma once

// Where a device's presents go: an offscreen window of this process or an X11 window, through a
// connection of the device's own.

#include <cstdint>
#include <vector>

#include "D3D/Win.h"

struct SwsContext;

namespace D3DLayer {
namespace detail {

class WindowTarget {
public:
    explicit WindowTarget(HWND window);
    ~WindowTarget();
    WindowTarget(const WindowTarget&) = delete;
    WindowTarget& operator=(const WindowTarget&) = delete;

    // Copies the picture (B, G, R, X pixels) scaled to the window's client size; with rects
    // (picture coordinates) only those parts. False when the window is gone or cannot be drawn.
    // The caller serialises calls (the device's lock).
    bool present(const uint8_t* bgrx, int width, int height, int pitch, const RECT* rects,
                 int count);

private:
    // The picture at client size: itself when the sizes match, else scaled into scaled_.
    bool scale(const uint8_t* bgrx, int width, int height, int pitch, int clientWidth,
               int clientHeight, const uint8_t** out, int* outPitch);
    bool presentX(const uint8_t* bgrx, int width, int height, int pitch, const RECT* rects,
                  int count);
    bool presentOffscreen(const uint8_t* bgrx, int width, int height, int pitch,
                          const RECT* rects, int count);

    HWND window_;
    void* display_ = nullptr;  // Display*
    void* gc_ = nullptr;       // GC
    SwsContext* sws_ = nullptr;
    std::vector<uint8_t> scaled_;  // the picture at client size (when the sizes differ)
};

// Window bookkeeping shared with the device code.
void countPresent(HWND window);
// XInitThreads once, and the X error trap installed; false when Xlib refuses threads.
bool initXlib();
// Scales client-size rectangles from picture coordinates; clipped to the client area.
RECT scaleRect(const RECT& r, int width, int height, int clientWidth, int clientHeight);

}  // namespace detail
}  // namespace D3DLayer
