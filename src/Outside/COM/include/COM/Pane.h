#pragma once

// Pane windows: the window stand-in of controls that show video. A pane is a real X11 window;
// its id is the window handle that the SDK and the player draw into.
//
// Layout: a control gets a container window from its host; the pane creates a site window
// (the control's own window) as a child of the container at the control's bounds, and the
// pane itself as a child of the site filling it. Full screen moves the pane to the root
// window (override-redirect, the screen's size, input focus so that Escape reaches it) and
// hides the site; leaving full screen puts parent, position and size back exactly.
//
// Threads: panes belong to the thread that created them. Each thread has its own connection
// to the X display (DISPLAY), watched by the thread's apartment: every pump reads the
// connection and hands input and paint requests to the panes' handlers on that thread.
//
// Input: X11 has no double click. A second press of the same button within 400 ms and
// kDoubleClickDistance pixels of the first is reported as a double click in place of the
// press (the order a Windows window sees: down, up, double click, up); a third press is a
// press again. Times are the X server's event times.
//
// Every change is synchronous (XSync): another client (the player, a test) that looks at
// the window afterwards sees it done.
//
// Painting: the window's background is None, so the server never clears it under the video;
// a Paint event asks the handler to paint (fill, frame, or the frozen picture).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "COM/COMExport.h"

namespace Ostrel {
namespace COM {

struct PaneRect {
    int x = 0, y = 0, width = 0, height = 0;
};

enum class PaneInput {
    LeftDown,
    LeftUp,
    LeftDoubleClick,
    RightDown,
    RightUp,
    RightDoubleClick,
    KeyDown,
    Paint,  // the window was exposed (the last of a series of expose events)
};

struct PaneEvent {
    PaneInput input;
    int x = 0, y = 0;        // pointer in the pane's client coordinates (mouse input)
    unsigned long keysym = 0;  // the X key symbol (KeyDown)
};

constexpr int kDoubleClickMs = 400;
constexpr int kDoubleClickDistance = 4;
// Tests set a shorter double-click time (ms); a value <= 0 restores kDoubleClickMs.
COM_API void setDoubleClickTimeForTests(int ms);

// Colours are 0xRRGGBB.
class COM_API Pane {
public:
    typedef std::function<void(const PaneEvent&)> Handler;

    // Creates site and pane, mapped, on this thread's display connection. Null without a
    // display, or when container is not a window of it.
    static std::unique_ptr<Pane> create(uint32_t container, const PaneRect& bounds, Handler handler);
    ~Pane();
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    uint32_t window() const { return m_pane; }
    uint32_t site() const { return m_site; }

    // Moves the site to bounds (in the container) and makes the pane fill it. In full screen
    // the new bounds apply when full screen ends.
    void setBounds(const PaneRect& bounds);
    void show(bool visible);
    void setBackground(uint32_t rgb);
    // Fills the pane with its background colour.
    void fillBackground();
    // A one-pixel frame around the pane's client area.
    void drawFrame(uint32_t rgb);
    // The pane's size now (x, y: 0).
    PaneRect clientRect() const;

    // Copies the window's current picture; false when it cannot (nothing kept then).
    bool captureFrozen();
    void dropFrozen();
    bool hasFrozen() const { return m_frozen != 0; }
    // Stretches the frozen picture over the whole pane with a bilinear filter; false without
    // one.
    bool paintFrozen();

    // Full screen on / off; false when already in that mode.
    bool enterFullScreen();
    bool exitFullScreen();
    bool fullScreen() const { return m_fullScreen; }

    // Sends what was drawn to the server and waits until it has been done.
    void flush();

    // Internal: one X event of this pane.
    void handleXEvent(const void* event);

private:
    Pane() = default;
    unsigned long pixel(uint32_t rgb) const;

    void* m_display = nullptr;  // the thread's Display*
    uint32_t m_site = 0;
    uint32_t m_pane = 0;
    Handler m_handler;
    uint32_t m_background = 0;
    PaneRect m_bounds;
    // Frozen picture: a pixmap of the pane's size at capture.
    uint32_t m_frozen = 0;
    int m_frozenWidth = 0, m_frozenHeight = 0;
    // Full screen: the place to go back to.
    bool m_fullScreen = false;
    PaneRect m_savedPlace;
    // Double-click synthesis.
    int m_lastButton = 0;
    unsigned long m_lastPressTime = 0;
    int m_lastX = 0, m_lastY = 0;
};

// A top-level window for a host to put controls in, mapped, on this thread's display
// connection; 0 without a display. destroyContainerWindow takes it down.
COM_API uint32_t createContainerWindow(int width, int height, const std::string& title);
COM_API void destroyContainerWindow(uint32_t window);
// Whether this thread can reach an X display (DISPLAY set and the server answering).
COM_API bool paneDisplayAvailable();

}  // namespace COM
}  // namespace Ostrel
