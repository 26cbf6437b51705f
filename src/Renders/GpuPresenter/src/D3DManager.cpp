/*
 * Draws one video channel onto the back buffer of its own window, by way of Direct3D 9 surfaces. A
 * frame passes through drawFrame, which ends the idle thread, makes surfaces when they are missing
 * or the size has changed, presents the previous picture and then composes the new one. The new
 * picture stays in the back buffer, marked by presentPending_, until the next drawFrame or a
 * flushPresent shows it. A failed present can set deviceLost_, which checkDevice later clears or
 * turns into a reset request. Colour settings have a separate lock, so changing them doesn't have
 * to wait for a whole frame.
 */
#include "D3DManager.h"

#include <algorithm>
#include <chrono>

#include "D3D/d3dx9.h"
#include "RenderLog.h"

namespace Ostrel {
namespace Kel {
namespace Render {

namespace {
const char* const kManagerSource = "Src\\Renders\\GpuPresenter\\D3DManager";
}

CD3DManager::CD3DManager(IOsdValueSource* owner) : BackEndBase(owner) {}

CD3DManager::~CD3DManager() { release(); }

bool CD3DManager::setColor(int a, int b, int c, int d) {
    Base::LockGuard guard(colourLock_);
    // Callers use a scale whose neutral value is 127, while the offsets are centred on 0: 127
    // becomes 0 and 200 becomes 73. getColor adds the 127 back.
    offsets_[0] = a - 127;
    offsets_[1] = b - 127;
    offsets_[2] = c - 127;
    offsets_[3] = d - 127;
    colour_.set(offsets_[0], offsets_[1], offsets_[2], offsets_[3]);
    return true;
}

bool CD3DManager::getColor(int* a, int* b, int* c, int* d) {
    Base::LockGuard guard(colourLock_);
    if (a) *a = offsets_[0] + 127;
    if (b) *b = offsets_[1] + 127;
    if (c) *c = offsets_[2] + 127;
    if (d) *d = offsets_[3] + 127;
    return true;
}

bool CD3DManager::init(HWND window, int width, int height) {
    Base::AutoLocker guard(lock_);
    if (!attach(window)) return false;
    window_ = window;
    // Both flags must be cleared before the thread starts, because an earlier release leaves them
    // set and the new loop would end at once.
    idleStop_ = false;
    idleEnded_ = false;
    try {
        idle_ = std::thread(&CD3DManager::idleLoop, this);
    } catch (...) {
        // Failing to start the thread is tolerated: init still succeeds, idle_ stays unjoinable
        // and stopIdle returns immediately. Only the texts before the first frame are lost.
        idleEnded_ = true;
    }
    return true;
}

void CD3DManager::stopIdle(bool wait) {
    // Once the thread has been joined this is false, so later frames pass through at almost no
    // cost.
    if (!idle_.joinable()) return;
    {
        Base::LockGuard guard(idleLock_);
        // Set under idleLock_ so that the change can't fall between the idle thread's test of the
        // flag and its going to sleep, which would lose the wake-up.
        idleStop_ = true;
    }
    idleWake_.notify_all();
    if (!wait) {
        // The frame path waits at most 5 ms; a slow idle pass is joined by a later frame.
        Base::UniqueLock guard(idleLock_);
        // On a timeout idle_ stays joinable, and the next call tries again.
        if (!idleWake_.wait_for(guard.native(), std::chrono::milliseconds(5), [&] { return idleEnded_.load(); })) return;
    }
    idle_.join();
}

void CD3DManager::release() {
    // The idle thread reads shared_ and device_ without lock_, so it has to be joined before
    // detach.
    stopIdle(true);
    Base::AutoLocker guard(lock_);
    releaseSurfaces();
    detach();
    presentPending_ = false;
}

void CD3DManager::idleLoop() {
    for (;;) {
        {
            Base::UniqueLock guard(idleLock_);
            // Serves as both the 40 ms pacing and the stop signal; the test after it tells a
            // timeout from a stop.
            idleWake_.wait_for(guard.native(), std::chrono::milliseconds(40), [&] { return idleStop_.load(); });
            if (idleStop_.load()) break;
        }
        CD3DDevice* shared = shared_;
        IDirect3DDevice9Ex* device = device_;
        if (!shared || !device || shared->GetFontTextureSize() == 0) continue;
        if (SUCCEEDED(device->BeginScene())) {
            shared->DrawTextures();
            device->EndScene();
            device->Present(nullptr, nullptr, 0, nullptr);
        }
    }
    {
        Base::LockGuard guard(idleLock_);
        idleEnded_ = true;
    }
    idleWake_.notify_all();
}

// Under lock_.
int CD3DManager::presentPending() {
    // Returns 0 when nothing is waiting or the present succeeded. After a failure the flag stays
    // set, so the same picture is tried again on the next call.
    if (!presentPending_) return 0;
    if (FAILED(device_->Present(nullptr, nullptr, 0, nullptr))) {
        // Separates a lost device, which checkDevice has to handle, from a passing failure, where
        // a 10 ms pause keeps the caller from retrying in a tight loop.
        if (FAILED(device_->TestCooperativeLevel()))
            deviceLost_ = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return -1;
    }
    presentPending_ = false;
    return 0;
}

void CD3DManager::flushPresent() {
    Base::AutoLocker guard(lock_);
    if (device_) presentPending();
}

void CD3DManager::forgetFrame(const char* data) {
    Base::AutoLocker guard(lock_);
    forgetFrameLocked(data);
}

int CD3DManager::drawFrame(FrameData* frame, const RECT* source, bool kept) {
    // Called before taking lock_, so other callers aren't held up during the wait for the idle
    // thread.
    stopIdle(false);
    Base::AutoLocker guard(lock_);
    if (!frame || !device_) return -1;
    const bool gpu = frame->info.format == Decoder::ZR_FRAME_GPU_SURFACE;
    // Frames in system memory need surfaces of exactly their size, so a change of resolution
    // rebuilds them. GPU frames bring their own surface and skip this test.
    if (!gpu && (!yv12_ || frame->info.width != width_ || frame->info.height != height_)) {
        if (frame->info.width <= 0 || frame->info.height <= 0) return -1;
        if (!makeSurfaces(frame->info.width, frame->info.height, kManagerSource, __LINE__)) return 0;
    }
    if (gpu && !target_) {
        GpuSurfaceRecord record;
        if (!GpuSurfaceRecord::read(frame, record)) return -1;
        if (!makeSurfaces(int(record.surface->width()), int(record.surface->height()), kManagerSource, __LINE__)) return 0;
    }
    if (!target_ || !yv12_) return -1;
    // The previous picture is still in the back buffer and must be shown before it is drawn over.
    // If that fails, the new frame is dropped with -1.
    if (presentPending() != 0) return -1;
    IDirect3DSurface9* picture = nullptr;
    if (gpu) {
        GpuSurfaceRecord record;
        if (!GpuSurfaceRecord::read(frame, record)) return -1;
        picture = record.surface;
        current_ = picture;
    } else {
        Base::LockGuard colourGuard(colourLock_);
        // D3DLOCK_DONOTWAIT asks Direct3D to refuse a busy surface rather than block the frame
        // thread.
        if (!upload(frame, colour_, D3DLOCK_NOSYSLOCK | D3DLOCK_DONOTWAIT, kept)) return -1;
        picture = yv12_;
    }
    IDirect3DSurface9* renderTarget = nullptr;
    if (FAILED(device_->GetRenderTarget(0, &renderTarget))) return -1;
    const LONG pw = LONG(picture->width()), ph = LONG(picture->height());
    RECT whole{0, 0, pw, ph};
    RECT from = whole;
    // A zero right or bottom selects the whole picture, as does a rectangle left empty by
    // clamping. On a 352x288 picture, {-10, 0, 400, 300} becomes {0, 0, 352, 288}, while {400, 0,
    // 500, 100} collapses to left = right = 352 and falls back to the whole.
    if (source && source->right != 0 && source->bottom != 0) {
        from = RECT{std::clamp<LONG>(source->left, 0, pw), std::clamp<LONG>(source->top, 0, ph),
                    std::clamp<LONG>(source->right, 0, pw), std::clamp<LONG>(source->bottom, 0, ph)};
        if (from.left >= from.right || from.top >= from.bottom) from = whole;
    }
    device_->StretchRect(picture, &from, renderTarget, nullptr, D3DTEXF_LINEAR);
    if (navigator_.right != 0 && navigator_.bottom != 0 && !gpu) drawNavigator(renderTarget, from);
    // GetRenderTarget added a reference, which is given back here once the navigator no longer
    // needs the surface.
    renderTarget->Release();
    if (shared_->GetFontTextureSize() > 0 && SUCCEEDED(device_->BeginScene())) {
        shared_->DrawTextures();
        device_->EndScene();
    }
    presentPending_ = true;
    return 0;
}

// Under lock_: the whole picture in the lower-right corner, with the shown part framed in red
// on a green ground.
void CD3DManager::drawNavigator(IDirect3DSurface9* renderTarget, const RECT& source) {
    IDirect3DSurface9* level = nullptr;
    if (target_ && SUCCEEDED(target_->GetSurfaceLevel(0, &level))) {
        // Copied before the red frame is painted into yv12_, so snapshot, which saves target_
        // while a navigator is set, gets the picture without it.
        device_->StretchRect(yv12_, nullptr, level, nullptr, D3DTEXF_LINEAR);
        level->Release();
    }
    const int b = border_;
    const LONG sw = LONG(renderTarget->width()), sh = LONG(renderTarget->height());
    RECT ground{std::max<LONG>(0, navigator_.left - 4 * b), std::max<LONG>(0, navigator_.top - 4 * b),
                std::min(sw, navigator_.right + b), std::min(sh, navigator_.bottom + b)};
    // Filled before the small picture is stretched over it, so green remains only around the
    // edges.
    if (ground.left < ground.right && ground.top < ground.bottom) device_->ColorFill(renderTarget, &ground, 0xFF00FF00);
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(yv12_->LockRect(&locked, nullptr, 0))) {
        const int w = width_, h = height_, pitch = locked.Pitch, cpitch = pitch / 2;
        auto* y = static_cast<uint8_t*>(locked.pBits);
        // YV12 stores the V plane before U, each at half pitch and half height rounded up. With
        // pitch 352 and height 288, V starts at byte 101376 and U at 126720.
        uint8_t* v = y + size_t(pitch) * h;
        uint8_t* u = v + size_t(cpitch) * ((h + 1) / 2);
        const int edge = 4 * b;
        for (int row = std::max<int>(0, source.top); row < std::min<int>(h, source.bottom); ++row) {
            // With a border of 2 the edge is 8 picture pixels: for a bottom of 100, rows 92 to 99
            // are filled across, and rows between the bands only at their two ends.
            const bool band = row - source.top < edge || source.bottom - 1 - row < edge;
            for (int col = std::max<int>(0, source.left); col < std::min<int>(w, source.right); ++col) {
                if (!band && col - source.left >= edge && source.right - 1 - col >= edge) continue;
                y[size_t(row) * pitch + col] = 59;
                u[size_t(row / 2) * cpitch + col / 2] = 85;
                v[size_t(row / 2) * cpitch + col / 2] = 255;
            }
        }
        yv12_->UnlockRect();
    }
    RECT into{navigator_.left, navigator_.top, std::min(sw, navigator_.right), std::min(sh, navigator_.bottom)};
    if (into.left < into.right && into.top < into.bottom)
        device_->StretchRect(yv12_, nullptr, renderTarget, &into, D3DTEXF_LINEAR);
}

bool CD3DManager::checkDevice() {
    Base::AutoLocker guard(lock_);
    if (!deviceLost_) return true;
    if (!device_) return false;
    HRESULT hr = device_->TestCooperativeLevel();
    if (SUCCEEDED(hr)) {
        deviceLost_ = false;
        return true;
    }
    // Waiting for a reset: the presenter releases this back end (texts included) and sets up
    // anew with the next frame, on a new device.
    if (hr == D3DERR_DEVICENOTRESET) resetNeeded_ = true;
    return false;
}

bool CD3DManager::snapshot(const char* path, int type) {
    uint32_t format;
    Base::AutoLocker guard(lock_);
    if (!device_ || !path || !snapshotFormat(type, &format)) return false;
    if (navigator_.right != 0 && navigator_.bottom != 0 && target_)
        return SUCCEEDED(D3DXSaveTextureToFileA(path, D3DXIMAGE_FILEFORMAT(format), target_, nullptr));
    if (!current_) return false;
    // Direct saving is tried first; if D3DX can't write this surface, the picture goes through
    // saveThroughTarget.
    if (SUCCEEDED(D3DXSaveSurfaceToFileA(path, D3DXIMAGE_FILEFORMAT(format), current_, nullptr, nullptr)))
        return true;
    return saveThroughTarget(path, type, current_);
}

bool CD3DManager::setNavigatorRegion(const RECT* rect, int border) {
    if (!rect) return false;
    // The border must fit too: on a virtual screen 1920 wide, a border of 2 allows a right edge of
    // at most 1918.
    if (rect->left < 0 || rect->top < 0 || rect->right > GetSystemMetrics(SM_CXVIRTUALSCREEN) - border ||
        rect->bottom > GetSystemMetrics(SM_CYVIRTUALSCREEN) - border)
        return false;
    Base::AutoLocker guard(lock_);
    navigator_ = *rect;
    border_ = border;
    return true;
}

bool CD3DManager::clearNavigatorRegion() {
    Base::AutoLocker guard(lock_);
    // Zero right and bottom are what drawFrame and snapshot take as no navigator, so the other
    // fields can stay.
    navigator_.right = 0;
    navigator_.bottom = 0;
    return true;
}

void CD3DManager::setRenderFps(int fps) {
    if (fps > 0 && shared_) shared_->SetRenderFps(fps);
}

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
