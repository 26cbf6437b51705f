/*
 * Puts a drawable, clickable pane into an X window that may belong to another process. Each thread
 * has its own X connection, registered as a source of its Apartment, so pumping the apartment
 * reads X events and passes them by window id to Pane::handleXEvent and on to the pane's handler.
 * A pane consists of a site window placed in the container and a pane window inside it, which
 * moves to the root window for full screen. A Pane must be used and destroyed on the thread that
 * created it, because its connection and map entry belong to that thread. X errors are recorded
 * per thread in t_xError, which is cleared before a request whose failure matters.
 */
#include "COM/Pane.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <unordered_map>

#include "COM/Apartment.h"

namespace Ostrel {
namespace COM {

namespace {

// Xlib calls the error handler on the thread that reads the error from its connection, so a
// thread-local value keeps the threads' errors apart.
thread_local int t_xError = 0;
// Atomic because the setter may run on another thread than the panes that read it.
std::atomic<int> g_doubleClickMs{kDoubleClickMs};

int trapXError(::Display*, XErrorEvent* e) {
    t_xError = e->error_code;
    return 0;
}

// Xlib is told about threads once, before this library's first connection, and X errors
// are recorded instead of ending the process.
bool initXlib() {
    // A function-local static is initialised once even when several threads arrive together. The
    // error handler is process-wide, so it also applies to other Xlib users in the process.
    static const bool ok = [] {
        if (!XInitThreads()) return false;
        XSetErrorHandler(&trapXError);
        return true;
    }();
    return ok;
}

// This thread's connection and its panes by window id.
struct ThreadDisplay {
    ::Display* display = nullptr;
    // Zero when the connection was not registered with the apartment.
    int source = 0;
    bool render = false;
    // Plain pointers: a pane enters itself in create and leaves in its destructor.
    std::unordered_map<Window, Pane*> panes;

    ThreadDisplay() {
        if (!std::getenv("DISPLAY") || !initXlib()) return;
        display = XOpenDisplay(nullptr);
        if (!display) return;
        int eventBase = 0, errorBase = 0;
        render = XRenderQueryExtension(display, &eventBase, &errorBase);
        // Calling current() here completes the thread's Apartment before this object is complete.
        // Thread-locals are destroyed in reverse order, so the apartment still exists when the
        // destructor removes the source.
        source = Apartment::current().addSource(ConnectionNumber(display), [this] { return dispatch(); });
    }
    ~ThreadDisplay() {
        if (!display) return;
        if (source) Apartment::current().removeSource(source);
        XCloseDisplay(display);
    }

    int dispatch() {
        int handled = 0;
        // Reads until nothing is pending. Events that Xlib has already moved into its own queue,
        // for instance during an XSync, no longer make the socket readable.
        while (display && XPending(display) > 0) {
            XEvent e;
            XNextEvent(display, &e);
            // Events for windows that are not in the map are dropped, but still counted.
            auto it = panes.find(e.xany.window);
            if (it != panes.end()) it->second->handleXEvent(&e);  // may destroy the pane
            ++handled;
        }
        return handled;
    }
};

ThreadDisplay& threadDisplay() {
    thread_local ThreadDisplay d;
    return d;
}

::Display* dpy(void* d) { return static_cast<::Display*>(d); }

// Whether a window id names a window of the display (errors trapped).
bool isWindow(::Display* d, Window w) {
    if (!w) return false;
    XWindowAttributes a;
    t_xError = 0;
    // This call waits for the server's reply, so an error for a bad id is already recorded when it
    // returns.
    const Status ok = XGetWindowAttributes(d, w, &a);
    return ok && !t_xError;
}

}  // namespace

// Zero or a negative value restores the default.
void setDoubleClickTimeForTests(int ms) { g_doubleClickMs.store(ms > 0 ? ms : kDoubleClickMs); }

bool paneDisplayAvailable() { return threadDisplay().display != nullptr; }

// Returns 0 without a display or for an empty size.
uint32_t createContainerWindow(int width, int height, const std::string& title) {
    ::Display* d = threadDisplay().display;
    if (!d || width <= 0 || height <= 0) return 0;
    const int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, BlackPixel(d, screen), BlackPixel(d, screen));
    if (!w) return 0;
    // The title is set twice: in the older WM_NAME property and as UTF-8 in _NET_WM_NAME, which
    // current window managers prefer.
    XStoreName(d, w, title.c_str());
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    XChangeProperty(d, w, name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XMapWindow(d, w);
    // The window must exist on the server before another connection uses its id.
    XSync(d, False);
    return static_cast<uint32_t>(w);
}

void destroyContainerWindow(uint32_t window) {
    ::Display* d = threadDisplay().display;
    if (!d || !window) return;
    // The server destroys child windows too, including a site inside this container. A later ~Pane
    // then only causes X errors, which are recorded.
    XDestroyWindow(d, window);
    XSync(d, False);
}

// Returns null without a display, for an id that names no window, or when the server refuses a
// window.
std::unique_ptr<Pane> Pane::create(uint32_t container, const PaneRect& bounds, Handler handler) {
    ThreadDisplay& td = threadDisplay();
    ::Display* d = td.display;
    if (!d || !isWindow(d, container)) return nullptr;
    std::unique_ptr<Pane> pane(new Pane());
    pane->m_display = d;
    pane->m_handler = std::move(handler);
    pane->m_bounds = bounds;
    // X rejects windows of zero width or height, so an empty rectangle becomes one pixel.
    const unsigned w = static_cast<unsigned>(std::max(1, bounds.width));
    const unsigned h = static_cast<unsigned>(std::max(1, bounds.height));
    XSetWindowAttributes a;
    // The mask passed for the site holds only CWBackPixmap, so the zero event_mask is not sent;
    // input is selected on the pane window alone.
    a.background_pixmap = None;  // never cleared by the server under the video
    a.event_mask = 0;
    pane->m_site = static_cast<uint32_t>(XCreateWindow(d, container, bounds.x, bounds.y, w, h, 0, CopyFromParent,
                                                       InputOutput, CopyFromParent, CWBackPixmap, &a));
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask;
    pane->m_pane = static_cast<uint32_t>(XCreateWindow(d, pane->m_site, 0, 0, w, h, 0, CopyFromParent, InputOutput,
                                                       CopyFromParent, CWBackPixmap | CWEventMask, &a));
    // The pane is mapped before its site, so both appear in one step when the site is mapped.
    XMapWindow(d, pane->m_pane);
    XMapWindow(d, pane->m_site);
    // The window must exist on the server before its id goes to another process.
    t_xError = 0;
    XSync(d, False);
    // Returning null destroys the half-built pane, and ~Pane removes whatever windows were made.
    if (t_xError || !pane->m_site || !pane->m_pane) return nullptr;
    td.panes[pane->m_pane] = pane.get();
    return pane;
}

Pane::~Pane() {
    ThreadDisplay& td = threadDisplay();
    // Removed first, so that dispatch cannot find a pane that is going away.
    td.panes.erase(m_pane);
    ::Display* d = dpy(m_display);
    if (!d) return;
    dropFrozen();
    // The pane may sit on the root in full screen; destroy it on its own, then the site.
    if (m_pane) XDestroyWindow(d, m_pane);
    if (m_site) XDestroyWindow(d, m_site);
    XSync(d, False);
}

unsigned long Pane::pixel(uint32_t rgb) const {
    ::Display* d = dpy(m_display);
    XColor c;
    // Multiplying by 257 spreads 8 bits over X's 16-bit range: 0xFF becomes 0xFFFF and 0x80
    // becomes 0x8080.
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c)) return c.pixel;
    return BlackPixel(d, DefaultScreen(d));
}

// In full screen only the site moves. The new size is stored as the place to return to, so
// exitFullScreen fits the pane to the resized site.
void Pane::setBounds(const PaneRect& bounds) {
    m_bounds = bounds;
    ::Display* d = dpy(m_display);
    const unsigned w = static_cast<unsigned>(std::max(1, bounds.width));
    const unsigned h = static_cast<unsigned>(std::max(1, bounds.height));
    XMoveResizeWindow(d, m_site, bounds.x, bounds.y, w, h);
    if (m_fullScreen) {
        m_savedPlace = {0, 0, static_cast<int>(w), static_cast<int>(h)};
    } else {
        XMoveResizeWindow(d, m_pane, 0, 0, w, h);
    }
    XSync(d, False);
}

void Pane::show(bool visible) {
    ::Display* d = dpy(m_display);
    if (visible) {
        XMapWindow(d, m_site);
        XMapWindow(d, m_pane);
    } else {
        // While the pane is the site's child, unmapping the site hides both.
        XUnmapWindow(d, m_site);
    }
    XSync(d, False);
}

// Only stores the colour; it shows at the next fillBackground.
void Pane::setBackground(uint32_t rgb) { m_background = rgb; }

// Asks the server instead of using m_bounds, which does not hold the full-screen size. A failure
// gives an empty rectangle.
PaneRect Pane::clientRect() const {
    Window root;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    t_xError = 0;
    if (!XGetGeometry(dpy(m_display), m_pane, &root, &x, &y, &w, &h, &border, &depth) || t_xError) return {};
    return {0, 0, static_cast<int>(w), static_cast<int>(h)};
}

void Pane::fillBackground() {
    ::Display* d = dpy(m_display);
    const PaneRect r = clientRect();
    GC gc = XCreateGC(d, m_pane, 0, nullptr);
    XSetForeground(d, gc, pixel(m_background));
    XFillRectangle(d, m_pane, gc, 0, 0, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
    XFreeGC(d, gc);
    XSync(d, False);
}

void Pane::drawFrame(uint32_t rgb) {
    ::Display* d = dpy(m_display);
    const PaneRect r = clientRect();
    if (r.width <= 0 || r.height <= 0) return;
    GC gc = XCreateGC(d, m_pane, 0, nullptr);
    XSetForeground(d, gc, pixel(rgb));
    // Width 0 selects X's thin line, one pixel wide.
    XSetLineAttributes(d, gc, 0, LineSolid, CapButt, JoinMiter);
    // XDrawRectangle covers one pixel more than the given size, hence the minus one: a pane 100
    // wide passes 99 and draws columns 0 to 99.
    XDrawRectangle(d, m_pane, gc, 0, 0, static_cast<unsigned>(r.width - 1), static_cast<unsigned>(r.height - 1));
    XFreeGC(d, gc);
    XSync(d, False);
}

// Copies the pane's current picture into a server-side pixmap for paintFrozen. The old picture is
// dropped first, so a failed capture leaves none.
bool Pane::captureFrozen() {
    dropFrozen();
    ::Display* d = dpy(m_display);
    const PaneRect r = clientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, m_pane, &a)) return false;
    // XCopyArea needs equal depths, so the pixmap takes the pane's depth.
    Pixmap p = XCreatePixmap(d, m_pane, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
                             static_cast<unsigned>(a.depth));
    if (!p) return false;
    GC gc = XCreateGC(d, p, 0, nullptr);
    // Include what child windows and other clients drew: the player's picture is what counts.
    XSetSubwindowMode(d, gc, IncludeInferiors);
    XCopyArea(d, m_pane, p, gc, 0, 0, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height), 0, 0);
    XFreeGC(d, gc);
    t_xError = 0;
    // Pixmap creation and copy are only queued until here; the round trip brings back their
    // errors.
    XSync(d, False);
    if (t_xError) {
        XFreePixmap(d, p);
        return false;
    }
    m_frozen = static_cast<uint32_t>(p);
    m_frozenWidth = r.width;
    m_frozenHeight = r.height;
    return true;
}

void Pane::dropFrozen() {
    if (!m_frozen) return;
    XFreePixmap(dpy(m_display), m_frozen);
    m_frozen = 0;
    m_frozenWidth = m_frozenHeight = 0;
}

// Draws the captured picture scaled to the pane's present size, which may have changed since the
// capture. Returns false when there is nothing to draw or no area to draw on.
bool Pane::paintFrozen() {
    if (!m_frozen) return false;
    ::Display* d = dpy(m_display);
    const PaneRect r = clientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, m_pane, &a)) return false;
    XRenderPictFormat* format = threadDisplay().render ? XRenderFindVisualFormat(d, a.visual) : nullptr;
    if (!format) {
        // No render extension: an unscaled copy is the best the server offers.
        GC gc = XCreateGC(d, m_pane, 0, nullptr);
        XCopyArea(d, m_frozen, m_pane, gc, 0, 0, static_cast<unsigned>(std::min(r.width, m_frozenWidth)),
                  static_cast<unsigned>(std::min(r.height, m_frozenHeight)), 0, 0);
        XFreeGC(d, gc);
        XSync(d, False);
        return true;
    }
    XRenderPictureAttributes pa;
    // One format serves both pictures because the pixmap was made with the pane's depth. The value
    // mask is 0, so `pa` is not read.
    Picture src = XRenderCreatePicture(d, m_frozen, format, 0, &pa);
    Picture dst = XRenderCreatePicture(d, m_pane, format, 0, &pa);
    // The transform maps destination to source coordinates.
    XTransform t = {{{XDoubleToFixed(double(m_frozenWidth) / r.width), 0, 0},
                     {0, XDoubleToFixed(double(m_frozenHeight) / r.height), 0},
                     {0, 0, XDoubleToFixed(1.0)}}};
    // A picture 640 wide in a pane 1280 wide gives a factor of 0.5, so column 1000 of the pane
    // reads column 500 of the picture.
    XRenderSetPictureTransform(d, src, &t);
    XRenderSetPictureFilter(d, src, FilterBilinear, nullptr, 0);
    XRenderComposite(d, PictOpSrc, src, None, dst, 0, 0, 0, 0, 0, 0, static_cast<unsigned>(r.width),
                     static_cast<unsigned>(r.height));
    XRenderFreePicture(d, src);
    XRenderFreePicture(d, dst);
    XSync(d, False);
    return true;
}

// Moves the pane window itself to the root, so whatever draws into it by window id carries on.
// Returns false if already in full screen.
bool Pane::enterFullScreen() {
    if (m_fullScreen) return false;
    ::Display* d = dpy(m_display);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    int x, y;
    unsigned w, h, border, depth;
    if (!XGetGeometry(d, m_pane, &root, &x, &y, &w, &h, &border, &depth)) return false;
    if (XQueryTree(d, m_pane, &root, &parent, &children, &count) && children) XFree(children);
    // The position is relative to the site, which is what the reparenting in exitFullScreen
    // expects.
    m_savedPlace = {x, y, static_cast<int>(w), static_cast<int>(h)};
    m_fullScreen = true;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes a;
    // Set before the window moves to the root, so that the window manager neither frames nor
    // places it.
    a.override_redirect = True;
    XChangeWindowAttributes(d, m_pane, CWOverrideRedirect, &a);
    XReparentWindow(d, m_pane, RootWindow(d, screen), 0, 0);
    XUnmapWindow(d, m_site);
    XMoveResizeWindow(d, m_pane, 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                      static_cast<unsigned>(DisplayHeight(d, screen)));
    XMapRaised(d, m_pane);
    XSync(d, False);
    // Escape must reach the pane: the keyboard focus goes to it once it is viewable.
    t_xError = 0;
    // X refuses focus to a window that is not viewable. Such an error is only recorded, and the
    // call still returns true.
    XSetInputFocus(d, m_pane, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    return true;
}

bool Pane::exitFullScreen() {
    if (!m_fullScreen) return false;
    m_fullScreen = false;
    ::Display* d = dpy(m_display);
    // The site is mapped again first, so the pane is visible as soon as it is back inside.
    XMapWindow(d, m_site);
    XSetWindowAttributes a;
    a.override_redirect = False;
    XChangeWindowAttributes(d, m_pane, CWOverrideRedirect, &a);
    // m_savedPlace may be newer than the one stored on entry, since setBounds updates it in full
    // screen.
    XReparentWindow(d, m_pane, m_site, m_savedPlace.x, m_savedPlace.y);
    XMoveResizeWindow(d, m_pane, m_savedPlace.x, m_savedPlace.y, static_cast<unsigned>(m_savedPlace.width),
                      static_cast<unsigned>(m_savedPlace.height));
    XMapWindow(d, m_pane);
    XSync(d, False);
    return true;
}

// Waits until the server has processed the requests, not just until they are sent. Events read
// meanwhile stay queued for dispatch.
void Pane::flush() { XSync(dpy(m_display), False); }

// Turns one X event into a PaneEvent and calls the handler last. Events of no interest return
// early.
void Pane::handleXEvent(const void* event) {
    const XEvent& e = *static_cast<const XEvent*>(event);
    PaneEvent out{PaneInput::Paint};
    switch (e.type) {
    case Expose:
        // The count tells how many Expose events of the same series follow; acting on the last
        // gives one Paint per series.
        if (e.xexpose.count != 0) return;
        out.input = PaneInput::Paint;
        break;
    case ButtonPress: {
        const int button = static_cast<int>(e.xbutton.button);
        // Only the left and right buttons are reported; the middle button and the wheel, which X
        // sends as buttons, are ignored.
        if (button != Button1 && button != Button3) return;
        out.x = e.xbutton.x;
        out.y = e.xbutton.y;
        const bool left = button == Button1;
        // The second press must use the same button, in time and near the first. With a limit of
        // 300 ms, presses at 1000 and 1250 on one spot make a double click, reported as down, up,
        // double click, up.
        const bool twice = m_lastButton == button && m_lastPressTime != 0 &&
                           e.xbutton.time - m_lastPressTime <= static_cast<unsigned long>(g_doubleClickMs.load()) &&
                           std::abs(out.x - m_lastX) <= kDoubleClickDistance &&
                           std::abs(out.y - m_lastY) <= kDoubleClickDistance;
        if (twice) {
            out.input = left ? PaneInput::LeftDoubleClick : PaneInput::RightDoubleClick;
            // Forgetting the press makes a quick third one a plain press, not another double
            // click.
            m_lastButton = 0;
            m_lastPressTime = 0;
        } else {
            out.input = left ? PaneInput::LeftDown : PaneInput::RightDown;
            m_lastButton = button;
            m_lastPressTime = e.xbutton.time;
            m_lastX = out.x;
            m_lastY = out.y;
        }
        // A clicked pane takes the keyboard, as a clicked dialog does.
        XSetInputFocus(dpy(m_display), m_pane, RevertToParent, e.xbutton.time);
        break;
    }
    case ButtonRelease: {
        const int button = static_cast<int>(e.xbutton.button);
        if (button != Button1 && button != Button3) return;
        out.input = button == Button1 ? PaneInput::LeftUp : PaneInput::RightUp;
        out.x = e.xbutton.x;
        out.y = e.xbutton.y;
        break;
    }
    case KeyPress: {
        XKeyEvent key = e.xkey;
        out.input = PaneInput::KeyDown;
        // Index 0 gives the unshifted symbol, so Shift+A is reported like A.
        out.keysym = XLookupKeysym(&key, 0);
        break;
    }
    // Takes the structure notifications selected in create and the NoExpose events that XCopyArea
    // can send.
    default:
        return;
    }
    if (m_handler) {
        // Destroying the pane destroys m_handler, so a local copy runs, and no member is used
        // after the call.
        Handler handler = m_handler;  // the pane may go inside the handler
        handler(out);
    }
}

}  // namespace COM
}  // namespace Ostrel
