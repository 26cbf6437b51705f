/*
 * Feeds one channel's pictures to a device shared by the window, leaving composition and
 * presenting to that device. drawFrame uploads a frame, or takes the GPU surface it carries, and
 * hands it to Display with the rectangle to fill. The channel's place in the window is a display
 * region identified by regionId_, where -1 means none; drawFrame, setPlayWndRect, enable and
 * release keep that id and the remembered playRect_ in step.
 */
#include "D3DWindowManager.h"

#include "RenderLog.h"

namespace Ostrel {
namespace Kel {
namespace Render {

namespace {
const char* const kWindowManagerSource = "Src\\Renders\\GpuPresenter\\D3DWindowManager";
}

D3DWindowManager::D3DWindowManager(IOsdValueSource* owner) : BackEndBase(owner) {}

D3DWindowManager::~D3DWindowManager() { release(); }

bool D3DWindowManager::setColor(int a, int b, int c, int d) {
    Base::LockGuard guard(colourLock_);
    // Stored without a shift, unlike CD3DManager, so getColor returns exactly what was set.
    colour_[0] = a;
    colour_[1] = b;
    colour_[2] = c;
    colour_[3] = d;
    adjust_.set(a, b, c, d);
    return true;
}

bool D3DWindowManager::getColor(int* a, int* b, int* c, int* d) {
    Base::LockGuard guard(colourLock_);
    if (a) *a = colour_[0];
    if (b) *b = colour_[1];
    if (c) *c = colour_[2];
    if (d) *d = colour_[3];
    return true;
}

bool D3DWindowManager::init(HWND window, int, int) {
    Base::AutoLocker guard(lock_);
    if (!attach(window)) return false;
    shared_->RunRender(false);
    return true;
}

void D3DWindowManager::release() {
    Base::AutoLocker guard(lock_);
    // The region has to go while shared_ is still attached; resetting the id then keeps a second
    // release from removing it twice.
    if (shared_ && regionId_ != -1) shared_->RemoveDisplayRegion(regionId_);
    regionId_ = -1;
    releaseSurfaces();
    detach();
}

void D3DWindowManager::forgetFrame(const char* data) {
    Base::AutoLocker guard(lock_);
    forgetFrameLocked(data);
}

int D3DWindowManager::drawFrame(FrameData* frame, const RECT* playRect, bool kept) {
    Base::AutoLocker guard(lock_);
    if (!frame || !shared_ || !device_) return -1;
    const bool gpu = frame->info.format == Decoder::ZR_FRAME_GPU_SURFACE;
    GpuSurfaceRecord record;
    if (gpu && !GpuSurfaceRecord::read(frame, record)) return -1;
    if (!yv12_) {
        const int w = gpu ? int(record.surface->width()) : frame->info.width;
        const int h = gpu ? int(record.surface->height()) : frame->info.height;
        if (w <= 0 || h <= 0 || !makeSurfaces(w, h, kWindowManagerSource, __LINE__)) return -1;
    }
    IDirect3DSurface9* picture;
    RECT source{0, 0, width_, height_};
    if (gpu) {
        picture = record.surface;
        current_ = picture;
        // The area shown comes from the record's width and height, whereas the surfaces above are
        // sized from the GPU surface itself.
        source = RECT{0, 0, record.width, record.height};
    } else {
        Base::LockGuard colourGuard(colourLock_);
        if (!upload(frame, adjust_, D3DLOCK_DISCARD | D3DLOCK_DONOTWAIT, kept)) return -1;
        picture = yv12_;
    }
    // The first frame with a rectangle registers the region if setPlayWndRect hasn't done so. A
    // disabled channel gets none.
    if (regionId_ == -1 && enabled_ && playRect) {
        playRect_ = *playRect;
        shared_->AddDisplayRegion(playRect_, regionId_);
    }
    return shared_->Display(picture, source, playRect ? *playRect : RECT{0, 0, 0, 0}, 0) ? 0 : -1;
}

int D3DWindowManager::setPlayWndRect(const RECT* rect, int) {
    Base::AutoLocker guard(lock_);
    if (!shared_ || !enabled_ || !rect) return -19;
    // The old region is removed before the new one is added, so a moved channel doesn't keep both.
    if (regionId_ != -1) shared_->RemoveDisplayRegion(regionId_);
    shared_->AddDisplayRegion(*rect, regionId_);
    playRect_ = *rect;
    return 0;
}

bool D3DWindowManager::snapshot(const char* path, int type) {
    Base::AutoLocker guard(lock_);
    if (!device_ || !path) return false;
    return saveThroughTarget(path, type, current_);
}

void D3DWindowManager::setRenderFps(int fps) {
    if (!shared_) return;
    // Kept even when zero or negative, though only positive rates reach the device. getOsdValue
    // reads it without lock_, so it is atomic.
    fps_ = fps;
    if (fps > 0) shared_->SetRenderFps(fps);
}

bool D3DWindowManager::enable(bool on) {
    Base::AutoLocker guard(lock_);
    // Returns false when the state is already as asked, which also prevents adding a second
    // region.
    if (on == enabled_) return false;
    if (shared_) {
        if (on)
            shared_->AddDisplayRegion(playRect_, regionId_);
        else if (regionId_ != -1) {
            shared_->RemoveDisplayRegion(regionId_);
            regionId_ = -1;
        }
    }
    enabled_ = on;
    return true;
}

void D3DWindowManager::getOsdValue(unsigned type, void* out) {
    // For this type out must point to an int; a null out or another type goes to the base class.
    if (type == OSD_PRESENT_FPS && out) {
        *static_cast<int*>(out) = fps_.load();
        return;
    }
    BackEndBase::getOsdValue(type, out);
}

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
