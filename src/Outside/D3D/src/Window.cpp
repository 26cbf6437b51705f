// Offscreen windows, X11 window queries, the screen size and presenting into windows.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "WindowTarget.h"

namespace {

struct OffscreenWindow {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

struct Registry {
    std::mutex lock;
    std::map<HWND, std::shared_ptr<OffscreenWindow>> offscreen;
    std::map<HWND, std::shared_ptr<std::mutex>> pixelLocks;
    std::map<HWND, uint64_t> presents;
    uint32_t nextId = D3DLayer::kOffscreenBit | 1;
};

Registry& registry() {
    static Registry* r = new Registry;  // left to process exit: devices may present late
    return *r;
}

std::atomic<int> g_screenWidth{0}, g_screenHeight{0};

// The X error of the last Xlib call on this thread that failed (0: none).
thread_local int t_xError = 0;
int trapXError(Display*, XErrorEvent* event) {
    t_xError = event->error_code ? event->error_code : 1;
    return 0;
}

// A connection for window queries, shared by the whole process under its lock.
struct QueryDisplay {
    std::mutex lock;
    Display* display = nullptr;
    bool tried = false;
    Display* get() {
        if (!tried) {
            tried = true;
            if (D3DLayer::detail::initXlib()) display = XOpenDisplay(nullptr);
        }
        return display;
    }
};
QueryDisplay& queryDisplay() {
    static QueryDisplay* q = new QueryDisplay;
    return *q;
}

bool xWindowGeometry(HWND window, RECT* client, RECT* onScreen) {
    QueryDisplay& q = queryDisplay();
    std::lock_guard<std::mutex> guard(q.lock);
    Display* d = q.get();
    if (!d || window == 0) return false;
    t_xError = 0;
    XWindowAttributes attributes;
    Status ok = XGetWindowAttributes(d, Window(window), &attributes);
    if (!ok || t_xError) return false;
    if (client) *client = RECT{0, 0, attributes.width, attributes.height};
    if (onScreen) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d, Window(window), attributes.root, 0, 0, &x, &y, &child);
        XSync(d, False);
        if (t_xError) return false;
        *onScreen = RECT{x, y, x + attributes.width, y + attributes.height};
    }
    return true;
}

std::shared_ptr<OffscreenWindow> findOffscreen(HWND window) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.offscreen.find(window);
    return it == r.offscreen.end() ? nullptr : it->second;
}

// Pixels of one offscreen window change under the registry lock; copies are small next to a
// frame, so one lock serves all windows.
void fill(OffscreenWindow& w, int width, int height) {
    w.width = std::max(0, width);
    w.height = std::max(0, height);
    w.pixels.assign(size_t(w.width) * size_t(w.height), 0);
}

}  // namespace

bool IsWindow(HWND window) {
    if (window == 0) return false;
    if (D3DLayer::isOffscreenWindow(window)) return findOffscreen(window) != nullptr;
    return xWindowGeometry(window, nullptr, nullptr);
}

bool GetClientRect(HWND window, RECT* rect) {
    if (!rect || window == 0) return false;
    if (D3DLayer::isOffscreenWindow(window)) {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.offscreen.find(window);
        if (it == r.offscreen.end()) return false;
        *rect = RECT{0, 0, it->second->width, it->second->height};
        return true;
    }
    return xWindowGeometry(window, rect, nullptr);
}

bool GetWindowRect(HWND window, RECT* rect) {
    if (!rect || window == 0) return false;
    if (D3DLayer::isOffscreenWindow(window)) return GetClientRect(window, rect);
    return xWindowGeometry(window, nullptr, rect);
}

int GetSystemMetrics(int index) {
    if (index != SM_CXSCREEN && index != SM_CYSCREEN && index != SM_CXVIRTUALSCREEN &&
        index != SM_CYVIRTUALSCREEN)
        return 0;
    const bool wide = index == SM_CXSCREEN || index == SM_CXVIRTUALSCREEN;
    int w = g_screenWidth.load(), h = g_screenHeight.load();
    if (w > 0 && h > 0) return wide ? w : h;
    {
        QueryDisplay& q = queryDisplay();
        std::lock_guard<std::mutex> guard(q.lock);
        if (Display* d = q.get()) {
            int screen = DefaultScreen(d);
            return wide ? DisplayWidth(d, screen) : DisplayHeight(d, screen);
        }
    }
    return wide ? 1920 : 1080;
}

namespace D3DLayer {

bool isOffscreenWindow(HWND window) { return (window & kOffscreenBit) != 0; }

HWND createOffscreenWindow(int width, int height) {
    auto w = std::make_shared<OffscreenWindow>();
    fill(*w, width, height);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    HWND id = r.nextId++;
    if (r.nextId == 0) r.nextId = kOffscreenBit | 1;  // 2^31 windows later: wrap, skipping 0
    r.offscreen[id] = w;
    return id;
}

bool resizeOffscreenWindow(HWND window, int width, int height) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.offscreen.find(window);
    if (it == r.offscreen.end()) return false;
    fill(*it->second, width, height);
    return true;
}

bool destroyOffscreenWindow(HWND window) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.presents.erase(window);
    return r.offscreen.erase(window) == 1;
}

bool readOffscreenWindow(HWND window, std::vector<uint32_t>& pixels, int* width, int* height) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.offscreen.find(window);
    if (it == r.offscreen.end()) return false;
    pixels = it->second->pixels;
    if (width) *width = it->second->width;
    if (height) *height = it->second->height;
    return true;
}

uint64_t presentCount(HWND window) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.presents.find(window);
    return it == r.presents.end() ? 0 : it->second;
}

void setScreenSizeForTests(int width, int height) {
    g_screenWidth = width;
    g_screenHeight = height;
}

namespace detail {

void countPresent(HWND window) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.presents[window];
}

bool initXlib() {
    static const bool ok = [] {
        if (!XInitThreads()) return false;
        XSetErrorHandler(&trapXError);
        return true;
    }();
    return ok;
}

RECT scaleRect(const RECT& r, int width, int height, int clientWidth, int clientHeight) {
    auto sx = [&](long v) { return int(std::clamp<long>(v * clientWidth / std::max(1, width), 0, clientWidth)); };
    auto sy = [&](long v) { return int(std::clamp<long>(v * clientHeight / std::max(1, height), 0, clientHeight)); };
    // Outward rounding, so a dirty rectangle never loses its last scaled row or column.
    RECT out{sx(r.left), sy(r.top), sx(r.right), sy(r.bottom)};
    if (long(out.right) * width < long(r.right) * clientWidth && out.right < clientWidth) ++out.right;
    if (long(out.bottom) * height < long(r.bottom) * clientHeight && out.bottom < clientHeight) ++out.bottom;
    return out;
}

WindowTarget::WindowTarget(HWND window) : window_(window) {
    if (isOffscreenWindow(window)) return;
    if (!initXlib()) return;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    display_ = d;
    t_xError = 0;
    GC gc = XCreateGC(d, Window(window), 0, nullptr);
    XSync(d, False);
    if (t_xError) {
        if (gc) XFreeGC(d, gc);
        gc = nullptr;
    }
    gc_ = gc;
}

WindowTarget::~WindowTarget() {
    if (sws_) sws_freeContext(sws_);
    if (display_) {
        Display* d = static_cast<Display*>(display_);
        if (gc_) XFreeGC(d, static_cast<GC>(gc_));
        XCloseDisplay(d);
    }
}

bool WindowTarget::scale(const uint8_t* bgrx, int width, int height, int pitch, int cw, int ch,
                         const uint8_t** out, int* outPitch) {
    if (cw == width && ch == height) {
        *out = bgrx;
        *outPitch = pitch;
        return true;
    }
    sws_ = sws_getCachedContext(sws_, width, height, AV_PIX_FMT_BGR0, cw, ch, AV_PIX_FMT_BGR0,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    scaled_.resize(size_t(cw) * size_t(ch) * 4 + 256);  // spare bytes: libswscale may write past a row
    const uint8_t* src[4] = {bgrx, nullptr, nullptr, nullptr};
    int srcStride[4] = {pitch, 0, 0, 0};
    uint8_t* dst[4] = {scaled_.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {cw * 4, 0, 0, 0};
    sws_scale(sws_, src, srcStride, 0, height, dst, dstStride);
    *out = scaled_.data();
    *outPitch = cw * 4;
    return true;
}

bool WindowTarget::present(const uint8_t* bgrx, int width, int height, int pitch,
                           const RECT* rects, int count) {
    RECT whole{0, 0, width, height};
    if (!rects || count <= 0) {
        rects = &whole;
        count = 1;
    }
    bool ok = isOffscreenWindow(window_) ? presentOffscreen(bgrx, width, height, pitch, rects, count)
                                          : presentX(bgrx, width, height, pitch, rects, count);
    if (ok) countPresent(window_);
    return ok;
}

bool WindowTarget::presentOffscreen(const uint8_t* bgrx, int width, int height, int pitch,
                                    const RECT* rects, int count) {
    std::shared_ptr<OffscreenWindow> w = findOffscreen(window_);
    if (!w) return false;
    int cw, ch;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        cw = w->width;
        ch = w->height;
    }
    if (cw <= 0 || ch <= 0) return true;  // nothing to show in an empty client area
    const uint8_t* src;
    int srcPitch;
    if (!scale(bgrx, width, height, pitch, cw, ch, &src, &srcPitch)) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (w->width != cw || w->height != ch) return true;  // resized meanwhile: next present
    for (int i = 0; i < count; ++i) {
        RECT s = scaleRect(rects[i], width, height, cw, ch);
        for (int y = s.top; y < s.bottom; ++y)
            std::memcpy(&w->pixels[size_t(y) * cw + s.left], src + size_t(y) * srcPitch + s.left * 4,
                        size_t(std::max(0, s.right - s.left)) * 4);
    }
    return true;
}

bool WindowTarget::presentX(const uint8_t* bgrx, int width, int height, int pitch,
                            const RECT* rects, int count) {
    Display* d = static_cast<Display*>(display_);
    if (!d || !gc_) return false;
    t_xError = 0;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, Window(window_), &attributes) || t_xError) return false;
    const int cw = attributes.width, ch = attributes.height;
    if (cw <= 0 || ch <= 0) return true;
    if (attributes.depth != 24 && attributes.depth != 32) return false;
    const uint8_t* src;
    int srcPitch;
    if (!scale(bgrx, width, height, pitch, cw, ch, &src, &srcPitch)) return false;
    // The image borrows our pixels; it is taken apart by hand so XDestroyImage frees nothing.
    XImage* image = XCreateImage(d, attributes.visual, attributes.depth, ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(src)), cw, ch, 32,
                                 srcPitch);
    if (!image) return false;
    for (int i = 0; i < count; ++i) {
        RECT s = scaleRect(rects[i], width, height, cw, ch);
        if (s.right > s.left && s.bottom > s.top)
            XPutImage(d, Window(window_), static_cast<GC>(gc_), image, s.left, s.top, s.left, s.top,
                      unsigned(s.right - s.left), unsigned(s.bottom - s.top));
    }
    XSync(d, False);
    image->data = nullptr;
    XDestroyImage(image);
    return t_xError == 0;
}

}  // namespace detail
}  // namespace D3DLayer
