// Offscreen windows, X11 window queries, the screen size and presenting into windows.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    std::map<HWND, D3DLayer::PresentPath> paths;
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

// The X server DISPLAY names now (empty when unset).
std::string displayName() {
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

// A connection for window queries, shared by the whole process under its lock. An open that
// failed is tried again once DISPLAY names another server: a process that asked before its
// display was set (or before its X server ran) is not left without window queries for good,
// and a missing server is not dialled again on every query.
struct QueryDisplay {
    std::mutex lock;
    Display* display = nullptr;
    bool tried = false;
    std::string triedName;  // DISPLAY at the failed open
    Display* get() {
        if (display) return display;
        const std::string name = displayName();
        if (tried && name == triedName) return nullptr;
        tried = true;
        triedName = name;
        if (D3DLayer::detail::initXlib()) display = XOpenDisplay(nullptr);
        return display;
    }
};
QueryDisplay& queryDisplay() {
    static QueryDisplay* q = new QueryDisplay;
    return *q;
}

// Connections for window queries, shared by the whole process. A query takes an idle one (or
// opens one, up to kQueryConnections) and gives it back after its round trip: the drawing
// threads of many channels ask for their window's size before every picture, and one connection
// behind one lock made every channel's picture wait for the others' round trips. The lock is
// held only to take or give back a connection, never across a round trip.
constexpr int kQueryConnections = 16;
struct QueryConnections {
    std::mutex lock;
    std::condition_variable returned;
    std::vector<Display*> idle;
    int open = 0;
    // The server could not be reached: no further tries until DISPLAY names another one (a
    // process that asked before its display was set is not left without window queries).
    bool unavailable = false;
    std::string unavailableName;  // DISPLAY at the failed open
};

QueryConnections& queryConnections() {
    static QueryConnections* q = new QueryConnections;  // left to process exit, like the rest
    return *q;
}

// A connection of the set for one query; null when there is no server.
class QueryConnection {
public:
    QueryConnection() {
        QueryConnections& q = queryConnections();
        std::unique_lock<std::mutex> guard(q.lock);
        for (;;) {
            if (q.unavailable) {
                if (displayName() == q.unavailableName) return;
                q.unavailable = false;
            }
            if (!q.idle.empty()) {
                display_ = q.idle.back();
                q.idle.pop_back();
                return;
            }
            if (q.open < kQueryConnections) break;
            q.returned.wait(guard);
        }
        ++q.open;
        guard.unlock();
        Display* d = D3DLayer::detail::initXlib() ? XOpenDisplay(nullptr) : nullptr;
        guard.lock();
        if (!d) {
            --q.open;
            q.unavailable = true;
            q.unavailableName = displayName();
            q.returned.notify_all();
            return;
        }
        display_ = d;
    }
    ~QueryConnection() {
        if (!display_) return;
        QueryConnections& q = queryConnections();
        {
            std::lock_guard<std::mutex> guard(q.lock);
            q.idle.push_back(display_);
        }
        q.returned.notify_one();
    }
    QueryConnection(const QueryConnection&) = delete;
    QueryConnection& operator=(const QueryConnection&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_ = nullptr;
};

bool xWindowGeometry(HWND window, RECT* client, RECT* onScreen) {
    if (window == 0) return false;
    QueryConnection connection;
    Display* d = connection.get();
    if (!d) return false;
    t_xError = 0;
    if (client && !onScreen) {
        // The size alone: one round trip.
        Window root;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(d, Window(window), &root, &x, &y, &width, &height, &border, &depth) || t_xError)
            return false;
        *client = RECT{0, 0, LONG(width), LONG(height)};
        return true;
    }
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
    const int watched = D3DLayer::detail::watchedClientRect(window, rect);
    if (watched >= 0) return watched == 1;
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
    r.paths.erase(window);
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

PresentPath lastPresentPath(HWND window) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.paths.find(window);
    return it == r.paths.end() ? PresentNone : it->second;
}

void setScreenSizeForTests(int width, int height) {
    g_screenWidth = width;
    g_screenHeight = height;
}

namespace detail {

void countPresent(HWND window, PresentPath path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.presents[window];
    r.paths[window] = path;
}

std::mutex& extensionTableLock() {
    static std::mutex* lock = new std::mutex;  // left to process exit, like the registry
    return *lock;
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

namespace {
// The targets that present into X windows, by window, for window queries.
struct Watchers {
    std::mutex lock;
    std::multimap<HWND, WindowTarget*> targets;
};
Watchers& watchers() {
    static Watchers* w = new Watchers;  // left to process exit, like the registry
    return *w;
}
}  // namespace

int watchedClientRect(HWND window, RECT* rect) {
    Watchers& w = watchers();
    std::lock_guard<std::mutex> guard(w.lock);
    const std::string name = displayName();
    for (auto it = w.targets.find(window); it != w.targets.end() && it->first == window; ++it) {
        if (!it->second->watches(name)) continue;
        int width = 0, height = 0;
        if (!it->second->clientSize(&width, &height)) return 0;
        *rect = RECT{0, 0, width, height};
        return 1;
    }
    return -1;
}

bool WindowTarget::clientSize(int* width, int* height) {
    std::lock_guard<std::mutex> guard(eventLock_);
    readEvents();
    *width = clientWidth_;
    *height = clientHeight_;
    return !gone_;
}

WindowTarget::WindowTarget(HWND window) : window_(window) {
    if (isOffscreenWindow(window)) return;
    if (!initXlib()) return;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    display_ = d;
    t_xError = 0;
    // Resizes and the window's end come as events from now on; the size is read once, after the
    // selection, so that no change falls between the two. The answer comes after the errors of
    // the calls before it.
    XSelectInput(d, Window(window), StructureNotifyMask);
    GC gc = XCreateGC(d, Window(window), 0, nullptr);
    XWindowAttributes attributes;
    const bool known = XGetWindowAttributes(d, Window(window), &attributes) && t_xError == 0;
    if (!known) {
        if (gc) XFreeGC(d, gc);
        gc = nullptr;
    } else {
        clientWidth_ = attributes.width;
        clientHeight_ = attributes.height;
        visual_ = attributes.visual;
        depth_ = attributes.depth;
    }
    gc_ = gc;
    // A server on another host may offer the extension and still refuse our segments: the first
    // attach tells (makeImage).
    int major = 0, minor = 0;
    Bool pixmaps = False;
    {
        // The first use of MIT-SHM on the connection enters it in libXext's tables (see
        // extensionTableLock).
        std::lock_guard<std::mutex> tables(extensionTableLock());
        shmOffered_ = XShmQueryVersion(d, &major, &minor, &pixmaps) == True;
        if (shmOffered_) completionEvent_ = XShmGetEventBase(d) + ShmCompletion;
    }
    if (!gc_) return;
    // Window queries of a process whose DISPLAY names another server are not answered here.
    const char* name = DisplayString(d);
    displayName_ = name ? name : "";
    Watchers& w = watchers();
    std::lock_guard<std::mutex> guard(w.lock);
    w.targets.emplace(window, this);
}

WindowTarget::~WindowTarget() {
    if (gc_) {
        Watchers& w = watchers();
        std::lock_guard<std::mutex> guard(w.lock);
        for (auto it = w.targets.find(window_); it != w.targets.end() && it->first == window_; ++it)
            if (it->second == this) {
                w.targets.erase(it);
                break;
            }
    }
    std::lock_guard<std::mutex> guard(eventLock_);
    dropImage();
    if (sws_) sws_freeContext(sws_);
    if (display_) {
        Display* d = static_cast<Display*>(display_);
        if (gc_) XFreeGC(d, static_cast<GC>(gc_));
        // The close takes the connection out of libXext's tables (see extensionTableLock).
        std::lock_guard<std::mutex> tables(extensionTableLock());
        XCloseDisplay(d);
    }
}

void WindowTarget::dropImage() {
    Display* d = static_cast<Display*>(display_);
    auto* image = static_cast<XImage*>(image_);
    auto* info = static_cast<XShmSegmentInfo*>(shmInfo_);
    if (info) {
        t_xError = 0;
        XShmDetach(d, info);
        XSync(d, False);  // every put of the segment is done once the server answers
        shmdt(info->shmaddr);
        delete info;
        putPending_ = false;
    }
    if (image) {
        image->data = nullptr;  // the pixels are the segment or buffer_: XDestroyImage frees neither
        XDestroyImage(image);
    }
    image_ = nullptr;
    shmInfo_ = nullptr;
    imageWidth_ = imageHeight_ = 0;
}

bool WindowTarget::makeImage(int width, int height, void* visualPtr, int depth) {
    dropImage();
    Display* d = static_cast<Display*>(display_);
    auto* visual = static_cast<Visual*>(visualPtr);
    if (shmOffered_) {
        auto* info = new XShmSegmentInfo{};
        XImage* image = XShmCreateImage(d, visual, unsigned(depth), ZPixmap, nullptr, info, unsigned(width),
                                        unsigned(height));
        bool ok = image && image->bits_per_pixel == 32;
        if (ok) {
            info->shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * height + kSlack, IPC_CREAT | 0600);
            ok = info->shmid >= 0;
        }
        if (ok) {
            info->shmaddr = static_cast<char*>(shmat(info->shmid, nullptr, 0));
            // Marked for removal at once: the segment goes when both sides have detached, even
            // if this process dies.
            shmctl(info->shmid, IPC_RMID, nullptr);
            ok = info->shmaddr != reinterpret_cast<char*>(-1);
        }
        if (ok) {
            info->readOnly = True;
            image->data = info->shmaddr;
            t_xError = 0;
            ok = XShmAttach(d, info) && (XSync(d, False), t_xError == 0);
            if (!ok) {
                shmdt(info->shmaddr);
                t_xError = 0;
            }
        }
        if (ok) {
            image_ = image;
            shmInfo_ = info;
            imageWidth_ = width;
            imageHeight_ = height;
            return true;
        }
        // No shared memory with this server (another host, or segments refused): copy from now on.
        if (image) {
            image->data = nullptr;
            XDestroyImage(image);
        }
        delete info;
        shmOffered_ = false;
    }
    buffer_.assign(size_t(width) * height * 4 + kSlack, 0);
    XImage* image = XCreateImage(d, visual, unsigned(depth), ZPixmap, 0, reinterpret_cast<char*>(buffer_.data()),
                                 unsigned(width), unsigned(height), 32, width * 4);
    if (!image) return false;
    image_ = image;
    imageWidth_ = width;
    imageHeight_ = height;
    return true;
}

bool WindowTarget::beginFrame(Canvas& canvas) {
    canvas = Canvas{};
    return isOffscreenWindow(window_) ? beginOffscreen(canvas) : beginX(canvas);
}

bool WindowTarget::endFrame(const Canvas& canvas, const RECT* rects, int count, int width, int height) {
    RECT whole{0, 0, width, height};
    if (!rects || count <= 0) {
        rects = &whole;
        count = 1;
    }
    const bool offscreen = isOffscreenWindow(window_);
    bool ok = offscreen ? endOffscreen(canvas, rects, count, width, height)
                        : endX(canvas, rects, count, width, height);
    if (ok) countPresent(window_, offscreen ? PresentOffscreen : shmInfo_ ? PresentXSharedMemory : PresentXCopy);
    return ok;
}

bool WindowTarget::present(const uint8_t* bgrx, int width, int height, int pitch, const RECT* rects,
                           int count) {
    Canvas canvas;
    if (!beginFrame(canvas)) return false;
    if (canvas.pixels) {
        if (canvas.width == width && canvas.height == height) {
            for (int y = 0; y < height; ++y)
                std::memcpy(canvas.pixels + size_t(y) * canvas.pitch, bgrx + size_t(y) * pitch, size_t(width) * 4);
        } else {
            sws_ = sws_getCachedContext(sws_, width, height, AV_PIX_FMT_BGR0, canvas.width, canvas.height,
                                        AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!sws_) return false;
            const uint8_t* src[4] = {bgrx, nullptr, nullptr, nullptr};
            int srcStride[4] = {pitch, 0, 0, 0};
            uint8_t* dst[4] = {canvas.pixels, nullptr, nullptr, nullptr};
            int dstStride[4] = {canvas.pitch, 0, 0, 0};
            sws_scale(sws_, src, srcStride, 0, height, dst, dstStride);
        }
    }
    return endFrame(canvas, rects, count, width, height);
}

bool WindowTarget::beginOffscreen(Canvas& canvas) {
    std::shared_ptr<OffscreenWindow> w = findOffscreen(window_);
    if (!w) return false;
    int cw, ch;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        cw = w->width;
        ch = w->height;
    }
    canvas.width = cw;
    canvas.height = ch;
    if (cw <= 0 || ch <= 0) return true;  // nothing to show in an empty client area
    const size_t bytes = size_t(cw) * ch * 4 + kSlack;
    if (buffer_.size() != bytes) buffer_.assign(bytes, 0);
    canvas.pixels = buffer_.data();
    canvas.pitch = cw * 4;
    return true;
}

bool WindowTarget::endOffscreen(const Canvas& canvas, const RECT* rects, int count, int width, int height) {
    std::shared_ptr<OffscreenWindow> w = findOffscreen(window_);
    if (!w) return false;
    if (!canvas.pixels) return true;
    const int cw = canvas.width, ch = canvas.height;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (w->width != cw || w->height != ch) return true;  // resized meanwhile: next present
    for (int i = 0; i < count; ++i) {
        RECT s = scaleRect(rects[i], width, height, cw, ch);
        for (int y = s.top; y < s.bottom; ++y)
            std::memcpy(&w->pixels[size_t(y) * cw + s.left], canvas.pixels + size_t(y) * canvas.pitch + s.left * 4,
                        size_t(std::max(0, s.right - s.left)) * 4);
    }
    return true;
}

void WindowTarget::noteError(int code) {
    if (code == 0) return;
    if (code == BadWindow || code == BadDrawable) gone_ = true;
    error_ = code;
}

void WindowTarget::readEvents() {
    Display* d = static_cast<Display*>(display_);
    // Errors read here are the connection's, whichever thread reads them.
    const int saved = t_xError;
    t_xError = 0;
    XEvent event;
    while (XPending(d) > 0) {
        XNextEvent(d, &event);
        if (event.type == ConfigureNotify && event.xconfigure.window == Window(window_)) {
            clientWidth_ = event.xconfigure.width;
            clientHeight_ = event.xconfigure.height;
        } else if (event.type == DestroyNotify && event.xdestroywindow.window == Window(window_)) {
            gone_ = true;
        } else if (event.type == completionEvent_) {
            putPending_ = false;
        }
    }
    noteError(t_xError);
    t_xError = saved;
}

bool WindowTarget::beginX(Canvas& canvas) {
    Display* d = static_cast<Display*>(display_);
    if (!d || !gc_) return false;
    std::unique_lock<std::mutex> guard(eventLock_);
    readEvents();
    if (putPending_ && !gone_ && !error_) {
        // The server is still reading the last picture out of the segment: wait for its
        // completion (or the put's error) to come in. Should neither come for a while, a round
        // trip settles it: both come before the answer.
        const int fd = ConnectionNumber(d);
        for (int i = 0; putPending_ && !error_ && i < 50; ++i) {
            guard.unlock();
            pollfd ready{fd, POLLIN, 0};
            ::poll(&ready, 1, 20);
            guard.lock();
            readEvents();
        }
        if (putPending_ && !error_) {
            t_xError = 0;
            XSync(d, False);
            noteError(t_xError);
            readEvents();
            putPending_ = false;
        }
    }
    if (gone_) return false;
    if (error_) {
        error_ = 0;  // reported by this present
        return false;
    }
    const int cw = clientWidth_, ch = clientHeight_;
    canvas.width = cw;
    canvas.height = ch;
    if (cw <= 0 || ch <= 0) return true;
    if (depth_ != 24 && depth_ != 32) return false;
    if (!image_ || imageWidth_ != cw || imageHeight_ != ch) {
        if (!makeImage(cw, ch, visual_, depth_)) return false;
    }
    auto* image = static_cast<XImage*>(image_);
    canvas.pixels = reinterpret_cast<uint8_t*>(image->data);
    canvas.pitch = image->bytes_per_line;
    return true;
}

bool WindowTarget::endX(const Canvas& canvas, const RECT* rects, int count, int width, int height) {
    Display* d = static_cast<Display*>(display_);
    if (!d || !gc_ || !image_) return false;
    if (!canvas.pixels) return true;
    std::lock_guard<std::mutex> guard(eventLock_);
    auto* image = static_cast<XImage*>(image_);
    auto* info = static_cast<XShmSegmentInfo*>(shmInfo_);
    // Only the last shared put asks for a completion: the server does the puts in order.
    int last = -1;
    for (int i = 0; i < count; ++i) {
        const RECT s = scaleRect(rects[i], width, height, canvas.width, canvas.height);
        if (s.right > s.left && s.bottom > s.top) last = i;
    }
    for (int i = 0; i <= last; ++i) {
        const RECT s = scaleRect(rects[i], width, height, canvas.width, canvas.height);
        if (s.right <= s.left || s.bottom <= s.top) continue;
        if (info)
            XShmPutImage(d, Window(window_), static_cast<GC>(gc_), image, s.left, s.top, s.left, s.top,
                         unsigned(s.right - s.left), unsigned(s.bottom - s.top), i == last ? True : False);
        else
            // XPutImage has sent the pixels, or copied them into the output buffer, when it
            // returns: buffer_ is free again.
            XPutImage(d, Window(window_), static_cast<GC>(gc_), image, s.left, s.top, s.left, s.top,
                      unsigned(s.right - s.left), unsigned(s.bottom - s.top));
    }
    if (info && last >= 0) putPending_ = true;
    XFlush(d);
    return true;
}

}  // namespace detail
}  // namespace D3DLayer
