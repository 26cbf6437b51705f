// The About box as a small X11 dialog: the library's icon (a plain square), the caption
// "关于 <type name>", the line "<type name> 1.0 版" and an OK button. It is modal for the
// calling thread: showAboutDialog returns when the button is pressed, Return, Escape or
// space is typed, or the window manager closes the window.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>

#include "AboutDialog.h"

namespace Ostrel {
namespace Controls {

namespace {

// Sizes and positions are in pixels, with the origin at the window's top left corner. The button
// spans x 250 to 323 and y 80 to 105, so it lies inside the 340 by 120 window; moving it means
// keeping both sums within these limits.
constexpr int kWidth = 340;
constexpr int kHeight = 120;
constexpr int kButtonX = 250, kButtonY = 80, kButtonW = 74, kButtonH = 26;

// Borrows its handles and the info reference: it frees nothing, and showAboutDialog releases the X
// resources after the event loop.
struct Dialog {
    Display* display;
    Window window;
    GC gc;
    XFontSet fontSet;
    const AboutInfo& info;

    // The y value is the text's baseline, not its top. Without a font set the bytes go to the core
    // font one by one, so characters outside ASCII do not come out as UTF-8 text.
    void drawText(int x, int y, const std::string& text) {
        if (fontSet) {
            Xutf8DrawString(display, window, fontSet, gc, x, y, text.data(), static_cast<int>(text.size()));
        } else {
            XDrawString(display, window, gc, x, y, text.data(), static_cast<int>(text.size()));
        }
    }

    // Repaints the whole window from scratch, since X keeps no contents for an exposed window.
    void draw() {
        XClearWindow(display, window);
        XFillRectangle(display, window, gc, 16, 20, 32, 32);
        drawText(64, 40, info.line);
        XDrawRectangle(display, window, gc, kButtonX, kButtonY, kButtonW, kButtonH);
        drawText(kButtonX + 22, kButtonY + 18, info.button);
        XFlush(display);
    }
};

}  // namespace

// Opens a display connection of its own, builds the window and then runs a private event loop on
// the calling thread until one of the closing events clears the open flag. The info is read again
// at each repaint, so it must stay valid for the whole call.
bool showAboutDialog(const AboutInfo& info) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, kWidth, kHeight, 1,
                                        BlackPixel(display, screen), WhitePixel(display, screen));
    // The caption: the UTF-8 title for window managers that read it, the class for finding it.
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    XChangeProperty(display, window, netName, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info.caption.data()), static_cast<int>(info.caption.size()));
    // WM_NAME gets a plain ASCII title, for window managers that do not read _NET_WM_NAME.
    XStoreName(display, window, "About");
    XClassHint hint;
    char resName[] = "about";
    char resClass[] = "NorixAboutBox";
    hint.res_name = resName;
    hint.res_class = resClass;
    XSetClassHint(display, window, &hint);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    // Asks the window manager to send a ClientMessage on close; without this it would normally cut
    // the X connection instead of letting the loop end.
    XSetWMProtocols(display, window, &deleteWindow, 1);
    XSelectInput(display, window, ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);

    char** missing = nullptr;
    int missingCount = 0;
    char* defaultText = nullptr;
    // May yield null when no font fits, which drawText handles. The list of missing charsets must
    // be freed here, while the default text belongs to Xlib.
    XFontSet fontSet = XCreateFontSet(display, "-*-*-medium-r-normal--*-120-*-*-*-*-*-*,fixed", &missing, &missingCount,
                                      &defaultText);
    if (missing) XFreeStringList(missing);
    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, BlackPixel(display, screen));
    // Mapped only after the event mask is set, so that the first Expose, which causes the first
    // drawing, is not lost.
    XMapRaised(display, window);

    Dialog dialog{display, window, gc, fontSet, info};
    bool open = true;
    while (open) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case Expose:
            // The count tells how many Expose events of the same batch still follow; drawing at 0
            // repaints once per batch.
            if (event.xexpose.count == 0) dialog.draw();
            break;
        // The release position alone decides, for whichever mouse button. The far edges are
        // excluded: x 323 is a hit, x 324 is not.
        case ButtonRelease: {
            int x = event.xbutton.x, y = event.xbutton.y;
            if (x >= kButtonX && x < kButtonX + kButtonW && y >= kButtonY && y < kButtonY + kButtonH) open = false;
            break;
        }
        case KeyPress: {
            KeySym key = XLookupKeysym(&event.xkey, 0);
            if (key == XK_Return || key == XK_Escape || key == XK_space || key == XK_KP_Enter) open = false;
            break;
        }
        case ClientMessage:
            if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) open = false;
            break;
        case DestroyNotify:
            open = false;
            break;
        default:
            break;
        }
    }
    // The font set, the context and the window belong to the connection, so they are released
    // before it is closed.
    if (fontSet) XFreeFontSet(display, fontSet);
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return true;
}

}  // namespace Controls
}  // namespace Ostrel
