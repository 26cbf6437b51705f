#pragma once

// Windows as the render layer sees them. A window handle (HWND) is either an X11 window id or
// the id of an offscreen window made here (bit 31 set, which no X server hands out as a window
// id). The layer answers whether a window exists, its client size and the screen size, and
// presents pictures into it (d3d9.h).
//
// X11: the layer calls XInitThreads() before its first Xlib call; a program that uses Xlib on
// several threads itself should call it first too. Each device opens its own connection to the
// display named by $DISPLAY; an X error caused by a window that vanished is trapped and the
// window then reads as missing, never as a fatal error. The caller keeps a window valid as long
// as a device draws into it; a window destroyed early only makes presents fail.
//
// Offscreen windows live in this process: made, resized, read and destroyed through the
// functions below. They let everything run headless (tests, servers, benchmarks).
//
// Every function may be called from any thread.

#include <cstdint>
#include <vector>

#include "D3D/D3DExport.h"

#ifndef NORIX_HWND_DEFINED
#define NORIX_HWND_DEFINED
typedef uint32_t HWND;
#endif

#ifndef NORIX_RECT_DEFINED
#define NORIX_RECT_DEFINED
typedef int32_t LONG;
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
#endif

// GetSystemMetrics indexes.
enum : int {
    SM_CXSCREEN = 0,
    SM_CYSCREEN = 1,
    SM_CXVIRTUALSCREEN = 78,
    SM_CYVIRTUALSCREEN = 79,
};

// True when the window exists (an offscreen window not destroyed, or an X window the display
// knows). 0 is never a window.
D3D_API bool IsWindow(HWND window);
// The client rectangle (0, 0, width, height); false when the window does not exist.
D3D_API bool GetClientRect(HWND window, RECT* rect);
// The window's rectangle on the screen; false when the window does not exist.
D3D_API bool GetWindowRect(HWND window, RECT* rect);
// Screen and virtual-screen sizes: the size set for tests when one is set, otherwise the size
// of the default screen of $DISPLAY, otherwise 1920 x 1080. 0 for other indexes.
D3D_API int GetSystemMetrics(int index);

namespace D3DLayer {

constexpr uint32_t kOffscreenBit = 0x80000000u;

// A new offscreen window of the given client size (at least 0 x 0), filled with black. Its
// pixels are 32-bit B, G, R, X in memory, rows top to bottom.
D3D_API HWND createOffscreenWindow(int width, int height);
// Changes the client size (contents become black); false for an unknown window.
D3D_API bool resizeOffscreenWindow(HWND window, int width, int height);
// Destroys the window; later presents into it fail. False for an unknown window.
D3D_API bool destroyOffscreenWindow(HWND window);
// A copy of the window's pixels (width x height, 0xXXRRGGBB each); false for an unknown window.
D3D_API bool readOffscreenWindow(HWND window, std::vector<uint32_t>& pixels, int* width,
                                 int* height);
// Number of presents that reached the window (offscreen or X) since it was first presented to.
D3D_API uint64_t presentCount(HWND window);
// How the last present reached the window: into an offscreen window's memory, into an X window
// by XPutImage (a copy through the connection), or by XShmPutImage from a segment the picture
// was scaled into (the X server offers MIT-SHM and shares memory with this process).
enum PresentPath { PresentNone = 0, PresentOffscreen = 1, PresentXCopy = 2, PresentXSharedMemory = 3 };
D3D_API PresentPath lastPresentPath(HWND window);
D3D_API bool isOffscreenWindow(HWND window);

// Sets the screen size that GetSystemMetrics reports (both the screen and the virtual screen);
// (0, 0) returns to the display's own size. Meant for tests and benchmarks: set it before the
// first device is made.
D3D_API void setScreenSizeForTests(int width, int height);

}  // namespace D3DLayer
