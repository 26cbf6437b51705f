/*
 * Draws decoded pictures in a window through a Direct3D back end and lays text over them. create()
 * stores the window; the first frame that passes the checks in draw() builds the back end for the
 * play mode, and later frames reuse it until a size change, a device that needs a reset, a render
 * mode change or release() tears it down. Text, zoom, speed and colour calls work on the shared
 * GpuPresenterCore and its back end. Methods that hold the core lock call others that take it
 * again on the same thread, so that lock has to be re-entrant.
 */
#include "GpuPresenter/GpuPresenter.h"

#include <cstring>

#include "Base/Time.h"
#include "D3DManager.h"
#include "GpuPresenter/D3DDevice.h"
#include "D3DWindowManager.h"
#include "GpuPresenterCore.h"
#include "TextureDrawBorderFont.h"

namespace Ostrel {
namespace Kel {
namespace Render {

namespace {
const char* const kFontName = "楷体";
uint64_t nowMs() { return Base::Time::getCurrentMilliSecond(); }
}  // namespace

// The index doubles as the overlay key. Keys 0 to 3 share the overlays map with the ids drawText
// hands out, which start at 100, so the two ranges stay apart.
const OsdDefaultText OsdDefaultTextTable[4] = {
    {"GPU", 1, 1, 20, 0xFFFF0000u, 0},
    {"GPU", 1, 1, 20, 0xFFFFFF00u, 0},
    {"解密失败！", 0, 0, 20, 0xFFFF0000u, 0},
    {"%FPS:r%/%FPS:v%/%FPS:d% %BR:Kbps% %NAME:v%/%NAME:a%", 0, 95, 30, 0xFF00FF00u, 2},
};

// ---- core -----------------------------------------------------------------------------------

GpuPresenterCore::GpuPresenterCore()
    : screenWidth(GetSystemMetrics(SM_CXSCREEN)), screenHeight(GetSystemMetrics(SM_CYSCREEN)) {}

GpuPresenterCore::~GpuPresenterCore() {
    Base::AutoLocker guard(lock);
    releaseLocked();
}

// Texts go first because the back end that made them also deletes them, so it must still exist at
// that point. Clearing created sends the next frame through the whole set-up in draw(). A second
// call finds null pointers and an empty map and changes nothing.
void GpuPresenterCore::releaseLocked() {
    {
        Base::AutoLocker texts(textLock);
        for (auto& kv : overlays)
            if (backEnd && kv.second) backEnd->deleteText(kv.second);
        overlays.clear();
    }
    delete backEnd;
    backEnd = nullptr;
    created = false;
    // A device prepared ahead of a first frame that never came still holds its reference, which is
    // given back here.
    if (readyDevice) CD3DDevice::FreeDevice(readyDevice);
    readyDevice = nullptr;
}

bool GpuPresenterCore::clientSize(int* width, int* height) {
    RECT client;
    // A minimised window has an empty client area. Refusing it keeps zero out of the divisions in
    // toScreen and setPlayWndRect; on false the outputs stay unset.
    if (!GetClientRect(window, &client) || client.right <= 0 || client.bottom <= 0) return false;
    *width = client.right;
    *height = client.bottom;
    return true;
}

// Maps client pixels to screen-size surface pixels. With a 960x540 client area on a 1920x1080
// screen both factors are 2, so (100, 50) becomes (200, 100).
bool GpuPresenterCore::toScreen(int x, int y, int* sx, int* sy) {
    int w, h;
    if (!clientSize(&w, &h)) return false;
    *sx = int(float(x) * (float(screenWidth) / float(w)));
    *sy = int(float(y) * (float(screenHeight) / float(h)));
    return true;
}

// The type decides what out must point to: a std::string for the two names, an int for the rates.
// An unknown type leaves it untouched.
void GpuPresenterCore::osdValue(unsigned type, void* out) {
    switch (type) {
        case OSD_VIDEO_NAME:
        case OSD_AUDIO_NAME: {
            Base::LockGuard guard(valuesLock);
            *static_cast<std::string*>(out) = type == OSD_VIDEO_NAME ? videoName : audioName;
            break;
        }
        case OSD_STREAM_RATE: {
            *static_cast<int*>(out) = int(streamRate.load());
            // A rate not refreshed within a second reads 0 from the next query on.
            if (nowMs() - streamRateTime.load() > 999) streamRate = 0;
            break;
        }
        case OSD_STREAM_FPS:
            *static_cast<int*>(out) = streamFps.load();
            break;
        case OSD_MEASURED_FPS:
        case OSD_PRESENT_FPS:
            *static_cast<int*>(out) = measuredFps.load();
            break;
        default:
            break;
    }
}

// ---- GpuPresenter ----------------------------------------------------------------------------

GpuPresenter::GpuPresenter() : core_(new (std::nothrow) GpuPresenterCore) {}

// The core is allocated with nothrow and may be null, which is why the methods test it before use;
// those with an int result report -9.
GpuPresenter::~GpuPresenter() {
    if (core_) release();
    delete core_;
}

const char* GpuPresenter::getName() { return core_ ? core_->name : nullptr; }

int GpuPresenter::create(HWND window) {
    if (!core_) return -9;
    if (!IsWindow(window)) return -21;
    core_->window = window;
    return 0;
}

// Creates the device before the first frame arrives. Having nothing to do, because a back end or
// ready device exists, no window is set or the mode is not PlayWindow, also counts as success.
int GpuPresenter::prepareDevice() {
    if (!core_) return -9;
    GpuPresenterCore& c = *core_;
    Base::AutoLocker guard(c.lock);
    if (c.playMode != PlayWindow || c.backEnd || c.readyDevice || c.window == 0) return 0;
    CD3DDevice* device = CD3DDevice::AllocDevice(c.window, 0);
    if (!device) return -22;
    if (!device->GetDirect3DDeivce9()) {
        CD3DDevice::FreeDevice(device);
        return -22;
    }
    c.readyDevice = device;
    return 0;
}

int GpuPresenter::release() {
    if (!core_) return -9;
    Base::AutoLocker guard(core_->lock);
    core_->releaseLocked();
    return 0;
}

int GpuPresenter::drawImage(FrameData* frame) { return countAndDraw(frame, false); }

int GpuPresenter::drawKeptImage(FrameData* frame) { return countAndDraw(frame, true); }

// Taking the core lock makes this wait for a draw in progress, so the back end is not told to
// forget a buffer in the middle of drawing it.
void GpuPresenter::forgetFrame(const char* data) {
    if (!core_ || !data) return;
    Base::AutoLocker guard(core_->lock);
    if (core_->backEnd) core_->backEnd->forgetFrame(data);
}

// Counts the frame, refreshes the measured rate, then draws. The counters are plain fields without
// a lock, so the frames must come from one thread.
int GpuPresenter::countAndDraw(FrameData* frame, bool kept) {
    if (!core_) return -9;
    if (!frame) return -1;
    GpuPresenterCore& c = *core_;
    const uint64_t now = nowMs();
    if (c.windowStart == 0) c.windowStart = now;
    ++c.frames;
    const uint64_t elapsed = now - c.windowStart;
    if (elapsed == 0) return 0;
    c.lastElapsed = elapsed;
    // Adding 0.5 rounds to the nearest whole rate: 126 frames in 5000 ms give 25.2, then 25.7,
    // stored as 25.
    c.measuredFps = int(float(c.frames) / float(elapsed) * 1000.0f + 0.5f);
    // Starting a new window after five seconds lets the figure follow a changing rate instead of
    // averaging over the whole run.
    if (elapsed >= 5000) {
        c.windowStart = now;
        c.frames = 0;
    }
    return draw(frame, false, kept);
}

bool GpuPresenter::hasBackEnd() {
    if (!core_) return false;
    Base::AutoLocker guard(core_->lock);
    return core_->backEnd != nullptr;
}

// Draws a picture that was already counted, so it bypasses countAndDraw and leaves the measured
// rate alone. It is presented at once because no further frame may follow to push it out.
int GpuPresenter::redrawImage(FrameData* frame) {
    if (!core_) return -9;
    if (!frame) return -1;
    return draw(frame, true, false);
}

int GpuPresenter::draw(FrameData* frame, bool presentAtOnce, bool kept) {
    GpuPresenterCore& c = *core_;
    Base::AutoLocker guard(c.lock);
    RECT client;
    if (!GetClientRect(c.window, &client) || client.right <= 0 || client.bottom <= 0) return -21;
    const bool gpu = frame->info.format == Decoder::ZR_FRAME_GPU_SURFACE;
    if (!c.created) {
        // Tested only while nothing is created. That is enough because setRenderMode tears
        // everything down, so a new mode meets this check on the next frame.
        if (c.renderMode.load() == RenderGpuSurfaceOnly && !gpu) return -15;
        if (frame->info.width <= 0 || frame->info.height <= 0) return -1;
        c.pictureWidth = frame->info.width;
        c.pictureHeight = frame->info.height;
        c.streamFps = frame->info.frameRate;
        c.planeOrder = frame->info.format == Decoder::ZR_FRAME_YV12 ? 0 : 1;
        if (!c.backEnd) {
            if (c.playMode == PlayWindow)
                c.backEnd = new CD3DManager(&c);
            else if (c.playMode == PlayRegion)
                c.backEnd = new D3DWindowManager(&c);
            // A play mode that matches neither branch leaves backEnd null and fails here like a
            // failed init. The teardown lets the next frame try from the start.
            if (!c.backEnd || !c.backEnd->init(c.window, c.pictureWidth, c.pictureHeight)) {
                c.releaseLocked();
                return -22;
            }
        }
        // Default texts need a back end, so they are placed after init. Removing a key that is not
        // shown just returns an error, which is ignored.
        if (c.fpsFlag)
            drawDefalutText(3);
        else
            removeOsdInfo(3, false);
        if (gpu) {
            GpuSurfaceRecord record;
            if (GpuSurfaceRecord::read(frame, record)) {
                if (record.kind == 2) c.gpuKey = 0;
                else if (record.kind == 1) c.gpuKey = 1;
            }
            // gpuKey stays at -1 until a GPU surface frame with a known kind arrives, so there is
            // no label to place before that.
            if (c.gpuKey >= 0) {
                if (c.gpuFlag)
                    drawDefalutText(c.gpuKey);
                else
                    removeOsdInfo(c.gpuKey, false);
            }
        }
        c.created = true;
        // The back end holds the window's device now.
        if (c.readyDevice) CD3DDevice::FreeDevice(c.readyDevice);
        c.readyDevice = nullptr;
    } else if (frame->info.width != c.pictureWidth || frame->info.height != c.pictureHeight) {
        // The back end was set up for the old size. Going from 1280x720 to 1920x1080, this frame
        // is refused and the next one rebuilds everything; texts added through drawText are lost
        // with the teardown.
        c.releaseLocked();
        return -1;
    }
    if (!c.backEnd->checkDevice()) {
        // A device that asks for a reset is torn down and rebuilt by the next frame. Otherwise the
        // back end is kept and the next frame checks it again.
        if (c.backEnd->resetNeeded()) c.releaseLocked();
        return -22;
    }
    RECT source{0, 0, 0, 0};
    if (c.zoom.rate != 1.0f) source = c.zoom.source;
    // The zoom rectangles depend on the client size, so a resized window needs them worked out
    // again. The source is then read once more, since the copy taken above holds the old geometry.
    if (c.zoom.ptzActive && std::memcmp(&client, &c.zoom.lastClient, sizeof client) != 0) {
        if (computeZoomGeometry(c.zoom, client.right, client.bottom, c.pictureWidth, c.pictureHeight, c.screenWidth,
                                c.screenHeight, nullptr))
            c.backEnd->setNavigatorRegion(&c.zoom.navigator, c.zoom.border);
        c.zoom.lastClient = client;
        if (c.zoom.rate != 1.0f) source = c.zoom.source;
    }
    int result = 0;
    // The second argument differs by mode: the part of the picture to show for PlayWindow, the
    // target region in screen-size pixels for PlayRegion.
    if (c.playMode == PlayWindow)
        result = c.backEnd->drawFrame(frame, &source, kept);
    else if (c.playMode == PlayRegion)
        result = c.backEnd->drawFrame(frame, &c.playRectScreen, kept);
    if (presentAtOnce && result == 0) c.backEnd->flushPresent();
    return result;
}

int GpuPresenter::setColor(int brightness, int contrast, int saturation, int hue) {
    if (!core_) return -9;
    Base::AutoLocker guard(core_->lock);
    if (!core_->backEnd || !core_->created) return -22;
    core_->backEnd->setColor(brightness, contrast, saturation, hue);
    return 0;
}

int GpuPresenter::getColor(int* brightness, int* contrast, int* saturation, int* hue) {
    if (!core_) return -9;
    Base::AutoLocker guard(core_->lock);
    if (!core_->backEnd || !core_->created) return -22;
    core_->backEnd->getColor(brightness, contrast, saturation, hue);
    return 0;
}

int GpuPresenter::setShowMode(int, unsigned long) { return core_ ? 0 : -9; }

// Takes x and y in client pixels and returns the new id through id. It fails with -1 until a first
// frame has built the back end.
int GpuPresenter::drawText(int* id, const char* text, int x, int y, int size, unsigned long colour) {
    if (!core_) return -9;
    GpuPresenterCore& c = *core_;
    Base::AutoLocker guard(c.lock);
    if (!c.backEnd) return -1;
    int sx = 0, sy = 0;
    if (!c.toScreen(x, y, &sx, &sy)) return -21;
    if (x < 0 || y < 0 || sx > c.screenWidth || sy > c.screenHeight || !id || !text) return -16;
    Base::AutoLocker texts(c.textLock);
    int newId = -1;
    // Ids 100 to 200 are handed out in order first. Once the counter has passed 200, the lowest
    // free id is searched for, so at most 101 such texts exist at once and one more gives -3.
    if (c.nextTextId <= 200) {
        newId = c.nextTextId++;
    } else {
        ++c.nextTextId;
        for (int i = 100; i <= 200; ++i)
            if (c.overlays.find(i) == c.overlays.end()) {
                newId = i;
                break;
            }
    }
    if (newId < 0) {
        *id = -1;
        return -3;
    }
    *id = newId;
    const int position[2] = {sx, sy};
    c.overlays[newId] = c.backEnd->createText(text, size, colour, position, kFontName);
    return 0;
}

int GpuPresenter::removeOsdInfo(int id, bool all) {
    if (!core_) return -9;
    GpuPresenterCore& c = *core_;
    Base::AutoLocker texts(c.textLock);
    // Removes only ids from 100 up; the default texts under keys 0 to 3 stay. With none of the
    // others left, numbering can start at 100 again.
    if (all) {
        for (auto it = c.overlays.begin(); it != c.overlays.end();) {
            if (it->first >= 100) {
                if (c.backEnd && it->second) c.backEnd->deleteText(it->second);
                it = c.overlays.erase(it);
            } else {
                ++it;
            }
        }
        c.nextTextId = 100;
        return 0;
    }
    auto it = c.overlays.find(id);
    if (it == c.overlays.end() || id > 200) return -16;
    // Removing the newest id makes it available again at once: with 100 to 104 in use, removing
    // 104 sets the counter back to 104. Removing 102 leaves a gap that is reused only after the
    // counter has passed 200.
    if (id == c.nextTextId - 1) --c.nextTextId;
    if (c.backEnd && it->second) c.backEnd->deleteText(it->second);
    c.overlays.erase(it);
    return 0;
}

bool GpuPresenter::drawDefalutText(int key) {
    if (!core_ || key < 0 || key > 3) return false;
    GpuPresenterCore& c = *core_;
    Base::AutoLocker guard(c.lock);
    if (!c.backEnd) return false;
    const OsdDefaultText& entry = OsdDefaultTextTable[key];
    Base::AutoLocker texts(c.textLock);
    // A key already shown is left as it is, so moving a default text means removing it first, as
    // setPlayWndRect does.
    if (c.overlays.count(key)) return false;
    RECT r = c.playRectWindow;
    int left = r.left, top = r.top, width = r.right - r.left, height = r.bottom - r.top;
    // Without a play rectangle the percentages refer to the whole client area. For key 3 and a
    // 960x540 area, y is 540 * 95 / 100 = 513, which toScreen turns into 1026 on a 1080-line
    // screen.
    if (width <= 0 || height <= 0) {
        left = top = 0;
        if (!c.clientSize(&width, &height)) return false;
    }
    int sx, sy;
    if (!c.toScreen(left + width * entry.x / 100, top + height * entry.y / 100, &sx, &sy)) return false;
    const int position[2] = {sx, sy};
    c.overlays[key] = c.backEnd->createText(entry.text, entry.size, entry.colour, position, kFontName);
    return true;
}

// The rectangles are stored even when no back end exists and -1 is returned; the first PlayRegion
// draw then picks them up.
int GpuPresenter::setPlayWndRect(const RECT& rect, int zOrder) {
    if (!core_) return -9;
    GpuPresenterCore& c = *core_;
    Base::AutoLocker guard(c.lock);
    c.playRectWindow = rect;
    c.playRectScreen = rect;
    c.zOrder = zOrder;
    int w, h;
    if (c.clientSize(&w, &h)) {
        const float sx = float(c.screenWidth) / float(w), sy = float(c.screenHeight) / float(h);
        c.playRectScreen = RECT{int(float(rect.left) * sx), int(float(rect.top) * sy), int(float(rect.right) * sx),
                                int(float(rect.bottom) * sy)};
    }
    // Default texts are placed relative to playRectWindow, so they are removed and drawn again now
    // that it has changed.
    if (c.gpuFlag && c.gpuKey >= 0) {
        removeOsdInfo(c.gpuKey, false);
        drawDefalutText(c.gpuKey);
    }
    if (c.fpsFlag) {
        removeOsdInfo(3, false);
        drawDefalutText(3);
    }
    return c.backEnd ? c.backEnd->setPlayWndRect(&c.playRectScreen, zOrder) : -1;
}

int GpuPresenter::enableRender(bool on) {
    if (!core_) return -9;
    GpuPresenterCore& c = *core_;
    {
        Base::AutoLocker guard(c.lock);
        if (!c.backEnd || !c.backEnd->enable(on)) return -19;
    }
    auto apply = [&](int key) {
        if (on)
            drawDefalutText(key);
        else
            removeOsdInfo(key, false);
    };
    if (c.gpuFlag && c.gpuKey >= 0) apply(c.gpuKey);
    if (c.fpsFlag) apply(3);
    return 0;
}

int GpuPresenter::textureSnap(char* path, int type) {
    if (!core_) return -9;
    Base::AutoLocker guard(core_->lock);
    if (!core_->backEnd) return -19;
    return core_->backEnd->snapshot(path, type) ? 0 : -1;
}

// Does not touch an existing back end, whose kind was chosen at creation. Set the mode before the
// first frame.
void GpuPresenter::setPlayMode(PlayMode mode) {
    if (!core_) return;
    Base::AutoLocker guard(core_->lock);
    core_->playMode = mode;
}

int GpuPresenter::setRenderMode(RenderMode mode) {
    if (!core_) return -9;
    // Setting the same mode again must not tear down a running picture and its texts.
    if (core_->renderMode.load() == mode) return 0;
    core_->renderMode = mode;
    Base::AutoLocker guard(core_->lock);
    core_->releaseLocked();
    return 0;
}

// Only stores the flag. The label follows when the back end is next created, or on setPlayWndRect
// or enableRender.
int GpuPresenter::drawGPUFlag(bool on) {
    if (!core_) return -9;
    core_->gpuFlag = on;
    return 0;
}

int GpuPresenter::drawFpsFlag(bool on) {
    if (!core_) return -9;
    core_->fpsFlag = on;
    return 0;
}

bool GpuPresenter::setStreamRate(unsigned kbps) {
    if (!core_) return false;
    {
        Base::AutoLocker guard(core_->lock);
        if (!core_->backEnd) return false;
    }
    core_->streamRate = kbps;
    // osdValue compares this time with the current one to let a rate that is no longer refreshed
    // fall to 0.
    core_->streamRateTime = nowMs();
    return true;
}

bool GpuPresenter::setStreamName(const std::string& video, const std::string& audio) {
    if (!core_) return false;
    Base::LockGuard guard(core_->valuesLock);
    core_->videoName = video;
    core_->audioName = audio;
    return true;
}

int GpuPresenter::setDigitalPTZOrigin(int x, int y) {
    if (!core_) return -9;
    GpuPresenterCore& c = *core_;
    Base::AutoLocker guard(c.lock);
    int w, h;
    if (!c.clientSize(&w, &h)) return -21;
    // The geometry is computed on a copy, so a failure leaves the zoom state in use unchanged.
    ZoomState next = c.zoom;
    if (next.originX == -1 || next.originY == -1) {
        next.originX = x;
        next.originY = y;
        next.lastX = x;
        next.lastY = y;
    }
    const int point[2] = {x, y};
    if (!computeZoomGeometry(next, w, h, c.pictureWidth, c.pictureHeight, c.screenWidth, c.screenHeight, point))
        return -21;
    c.zoom = next;
    if (!c.backEnd || !c.backEnd->setNavigatorRegion(&c.zoom.navigator, c.zoom.border)) return -1;
    c.zoom.ptzActive = true;
    return 0;
}

int GpuPresenter::getDigitalPTZOrigin(int* x, int* y) {
    if (!core_) return -9;
    Base::AutoLocker guard(core_->lock);
    if (x) *x = core_->zoom.originX;
    if (y) *y = core_->zoom.originY;
    return 0;
}

int GpuPresenter::resetDigitalPTZ() {
    if (!core_) return -9;
    GpuPresenterCore& c = *core_;
    Base::AutoLocker guard(c.lock);
    // The back end goes first: if it refuses, the zoom state stays as it was and still matches
    // what is on screen.
    if (!c.backEnd || !c.backEnd->clearNavigatorRegion()) return -1;
    c.zoom.navigator = RECT{0, 0, 0, 0};
    c.zoom.originX = 0;
    c.zoom.originY = 0;
    c.zoom.fromFarEdges = false;
    c.zoom.rate = 1.0f;
    c.zoom.ptzActive = false;
    return 0;
}

int GpuPresenter::setZoomRate(float rate) {
    if (!core_) return -9;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(rate >= 0.1f && rate <= 1.0f)) return -16;
    GpuPresenterCore& c = *core_;
    Base::AutoLocker guard(c.lock);
    int w, h;
    if (!c.clientSize(&w, &h)) return -21;
    ZoomState next = c.zoom;
    next.rate = rate;
    if (!computeZoomGeometry(next, w, h, c.pictureWidth, c.pictureHeight, c.screenWidth, c.screenHeight, nullptr))
        return -21;
    c.zoom = next;
    return 0;
}

int GpuPresenter::getZoomRate(float* rate) {
    if (!core_) return -9;
    Base::AutoLocker guard(core_->lock);
    if (rate) *rate = core_->zoom.rate;
    return 0;
}

bool GpuPresenter::getZoomSourceRect(RECT* rect) {
    if (!core_ || !rect) return false;
    Base::AutoLocker guard(core_->lock);
    *rect = core_->zoom.source;
    return true;
}

bool GpuPresenter::getNavigatorRect(RECT* rect) {
    if (!core_ || !rect) return false;
    Base::AutoLocker guard(core_->lock);
    *rect = core_->zoom.navigator;
    return true;
}

void GpuPresenter::normal() {
    if (!core_) return;
    Base::AutoLocker guard(core_->lock);
    if (!core_->backEnd || !core_->created) return;
    core_->speed = 1.0f;
    core_->backEnd->setRenderFps(core_->streamFps.load());
}

// Doubles the speed up to 16. At 25 stream frames per second, going from 1 to 2 asks the back end
// for 50. Below 1 the new speed is stored but the render rate is left alone.
void GpuPresenter::fast() {
    if (!core_) return;
    Base::AutoLocker guard(core_->lock);
    if (!core_->backEnd || !core_->created) return;
    float s = core_->speed.load();
    if (s < 16.0f && s >= 1.0f / 16) core_->speed = s = s * 2;
    if (s >= 1.0f) core_->backEnd->setRenderFps(int(float(core_->streamFps.load()) * s));
}

// Mirrors fast() down to 1/16. From 2 to 1 the render rate returns to the stream rate; from 1 to
// 0.5 only the stored speed changes.
void GpuPresenter::slow() {
    if (!core_) return;
    Base::AutoLocker guard(core_->lock);
    if (!core_->backEnd || !core_->created) return;
    float s = core_->speed.load();
    if (s <= 16.0f && s > 1.0f / 16) core_->speed = s = s / 2;
    if (s >= 1.0f) core_->backEnd->setRenderFps(int(float(core_->streamFps.load()) * s));
}

float GpuPresenter::speed() { return core_ ? core_->speed.load() : 1.0f; }

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
