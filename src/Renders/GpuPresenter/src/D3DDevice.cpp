/*
 * Shares one reference-counted device object among the users of a window. Display and Clear write
 * into a screen-sized full surface; the render thread copies that surface and the texts into the
 * back buffer, and presents it at the start of its next pass. Nothing can be displayed or
 * presented until GetDirect3DDeivce9 has made the Direct3D device and the full surface.
 * mutexDevice covers the window map and the handover of references, while separate locks cover the
 * device objects, texts, dirty regions and mix textures.
 */
#include "GpuPresenter/D3DDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Base/Time.h"
#include "RenderLog.h"
#include "TextureDrawBorderFont.h"

using Ostrel::Base::AutoLocker;
using Ostrel::Kel::Render::CTextureDrawBorderFont;

namespace {
const char* const kDeviceSource = "Src\\Renders\\GpuPresenter\\D3DDevice";

// Releases the read or write side of a ReadWriteMutex on every way out of a scope.
class ReadGuard {
public:
    explicit ReadGuard(Ostrel::Base::ReadWriteMutex& m) : m_(m) { m_.enterread(); }
    ~ReadGuard() { m_.leave(); }

private:
    Ostrel::Base::ReadWriteMutex& m_;
};
class WriteGuard {
public:
    explicit WriteGuard(Ostrel::Base::ReadWriteMutex& m) : m_(m) { m_.enterwrite(); }
    ~WriteGuard() { m_.leave(); }

private:
    Ostrel::Base::ReadWriteMutex& m_;
};

uint64_t nowMs() { return Ostrel::Base::Time::getCurrentMilliSecond(); }

}  // namespace

IDirect3D9Ex* CD3DDevice::pDirect3DEx = nullptr;
std::map<HWND, CD3DDevice*> CD3DDevice::mapD3dManager;
Ostrel::Base::Mutex CD3DDevice::mutexDevice;

CD3DDevice::CD3DDevice(HWND window, unsigned long clearColour)
    : window_(window), clearColour_(clearColour), fontTimer_("FontTimer") {
    // GetDirect3DDeviceOfMap constructs devices while its caller already holds this mutex, so the
    // same thread locks it twice here.
    AutoLocker guard(mutexDevice);
    if (!pDirect3DEx && FAILED(Direct3DCreate9Ex(D3D_SDK_VERSION, &pDirect3DEx))) {
        pDirect3DEx = nullptr;
        RENDER_LOG("Direct3DCreate9 Create Fail\r\n");
    }
}

CD3DDevice::~CD3DDevice() {
    // The render thread must be joined before the write lock is taken: it reads under deviceLock_
    // and would wait for this destructor while the destructor waited for it.
    StopRender();
    WriteGuard guard(deviceLock_);
    // TimerProc walks the texts, so the timer has to be finished before they are deleted.
    // Everything made on the device goes before the device itself.
    fontTimer_.stopAndWait();
    deleteAllFontTexture();
    DeleteMixSurface();
    if (fullSurface_) fullSurface_->Release();
    if (fullTexture_) fullTexture_->Release();
    if (device_) device_->Release();
}

// The caller must hold mutexDevice and take its reference before letting go of it. A new entry
// starts without a counted reference and without a Direct3D device.
CD3DDevice* CD3DDevice::GetDirect3DDeviceOfMap(HWND window) {
    auto it = mapD3dManager.find(window);
    if (it != mapD3dManager.end()) return it->second;
    CD3DDevice* device = new (std::nothrow) CD3DDevice(window, 0x00424242);
    if (!device) {
        RENDER_LOG("new CD3DDevice obj Fail! file:%s line:%d\r\n", kDeviceSource, __LINE__);
        return nullptr;
    }
    mapD3dManager[window] = device;
    return device;
}

CD3DDevice* CD3DDevice::AllocDevice(HWND window, int adapter) {
    AutoLocker guard(mutexDevice);
    CD3DDevice* device = GetDirect3DDeviceOfMap(window);
    if (!device) return nullptr;
    // The adapter is read when the Direct3D device is created; for a window whose device already
    // exists this changes nothing visible.
    device->SetAdapter(adapter);
    device->AddRef();
    return device;
}

void CD3DDevice::FreeDevice(CD3DDevice* device) {
    if (!device) return;
    // The lock is held from the decrement to the erase, so no caller can look up a device whose
    // count has just reached zero. With two users the count goes 2, 1 and the device stays; the
    // second call brings it to 0 and deletes it.
    AutoLocker guard(mutexDevice);
    device->IncRef();
    if (device->refs_.load() > 0) return;
    device->StopRender();
    auto it = mapD3dManager.find(device->window_);
    // After DeleteDirect3DDeviceOfMap the window may have no entry, or one for a newer device;
    // such an entry is left alone and only this object is deleted.
    if (it == mapD3dManager.end() || it->second != device)
        RENDER_LOG("find mapD3dManager fail! file:%s line:%d\r\n", kDeviceSource, __LINE__);
    else
        mapD3dManager.erase(it);
    delete device;
}

// Only the map entry goes. The object lives on for those who hold references, and the next lookup
// for the window makes a new one.
void CD3DDevice::DeleteDirect3DDeviceOfMap(HWND window) {
    AutoLocker guard(mutexDevice);
    if (mapD3dManager.erase(window) == 0)
        RENDER_LOG("find mapD3dManager fail! file:%s line:%d\r\n", kDeviceSource, __LINE__);
}

size_t CD3DDevice::DeviceCount() {
    AutoLocker guard(mutexDevice);
    return mapD3dManager.size();
}

void CD3DDevice::AddRef() { ++refs_; }
// Lowers the count, despite the name, and does not delete at zero; FreeDevice does that.
void CD3DDevice::IncRef() { --refs_; }

// Makes whatever is still missing, so a call after a failure tries again. The returned pointer
// carries no reference of its own and lasts as long as the caller's reference to this object.
IDirect3DDevice9Ex* CD3DDevice::GetDirect3DDeivce9() {
    WriteGuard guard(deviceLock_);
    if (!pDirect3DEx) return nullptr;
    if (!device_) {
        D3DCAPS9 caps;
        HRESULT hr = pDirect3DEx->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps);
        if (FAILED(hr)) {
            RENDER_LOG("GetDeviceCaps() fail! err:0x%x file:%s line:%d\r\n", unsigned(hr), kDeviceSource, __LINE__);
            return nullptr;
        }
        D3DDISPLAYMODE mode;
        D3DFORMAT format = SUCCEEDED(pDirect3DEx->GetAdapterDisplayMode(0, &mode)) ? mode.Format : D3DFMT_X8R8G8B8;
        screenWidth_ = GetSystemMetrics(SM_CXSCREEN);
        screenHeight_ = GetSystemMetrics(SM_CYSCREEN);
        std::memset(&parameters_, 0, sizeof parameters_);
        // The back buffer takes the screen's size rather than the window's; Present scales it to
        // the client area, so resizing the window needs no new device.
        parameters_.BackBufferWidth = UINT(screenWidth_);
        parameters_.BackBufferHeight = UINT(screenHeight_);
        parameters_.BackBufferFormat = format;
        parameters_.BackBufferCount = 1;
        parameters_.SwapEffect = D3DSWAPEFFECT_DISCARD;
        parameters_.hDeviceWindow = window_;
        parameters_.Windowed = 1;
        parameters_.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
        if (!(caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES)) return nullptr;
        DWORD behaviour = (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                                                                          : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
        // Presenters and the render thread call the device from different threads, which requires
        // the multithreaded flag. The other flag keeps Direct3D from changing the caller's
        // floating-point precision.
        behaviour |= D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE;
        hr = pDirect3DEx->CreateDeviceEx(UINT(adapter_.load()), D3DDEVTYPE_HAL, window_, behaviour, &parameters_, nullptr,
                                         &device_);
        if (FAILED(hr)) {
            device_ = nullptr;
            RENDER_LOG("CreateDevice() fail! err:0x%x file:%s line:%d\r\n", unsigned(hr), kDeviceSource, __LINE__);
            return nullptr;
        }
        // These states serve the text quads: source alpha blending, with pixels of alpha below 8
        // dropped. Culling, lighting and depth have no use for flat quads in screen coordinates.
        device_->SetRenderState(D3DRS_ALPHABLENDENABLE, 1);
        device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
        device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
        device_->SetRenderState(D3DRS_ALPHATESTENABLE, 1);
        device_->SetRenderState(D3DRS_ALPHAREF, 8);
        device_->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATEREQUAL);
        device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
        device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        device_->SetRenderState(D3DRS_LIGHTING, 0);
        device_->SetRenderState(D3DRS_ZENABLE, 0);
    }
    if (!fullTexture_) {
        HRESULT hr = device_->CreateTexture(UINT(screenWidth_), UINT(screenHeight_), 1, D3DUSAGE_RENDERTARGET,
                                            D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &fullTexture_, nullptr);
        if (FAILED(hr)) {
            fullTexture_ = nullptr;
            RENDER_LOG("CreateTexture() fail! err:0x%x file:%s line:%d\r\n", unsigned(hr), kDeviceSource, __LINE__);
            return nullptr;
        }
        hr = fullTexture_->GetSurfaceLevel(0, &fullSurface_);
        if (FAILED(hr)) {
            RENDER_LOG("GetSurfaceLevel() fail! err:0x%x file:%s line:%d\r\n", unsigned(hr), kDeviceSource, __LINE__);
            // The texture is dropped along with the missing surface, so a non-null fullTexture_
            // implies a valid fullSurface_ and the next call makes both again.
            fullTexture_->Release();
            fullTexture_ = nullptr;
            fullSurface_ = nullptr;
            return nullptr;
        }
    }
    return device_;
}

IDirect3DTexture9* CD3DDevice::GetFullWindowTexture9() {
    ReadGuard guard(deviceLock_);
    return fullTexture_;
}

int CD3DDevice::GetDeviceWidth() {
    ReadGuard guard(deviceLock_);
    return screenWidth_;
}

int CD3DDevice::GetDeviceHeight() {
    ReadGuard guard(deviceLock_);
    return screenHeight_;
}

int CD3DDevice::GetFontTextureSize() {
    ReadGuard guard(textureLock_);
    return int(texts_.size());
}

void CD3DDevice::SetAdapter(int adapter) { adapter_ = adapter; }

void CD3DDevice::SetRenderFps(int fps) {
    // Zero and negative rates are ignored and the current one stays. RenderThread reads the value
    // in each pass, so a change takes effect without a restart.
    if (fps > 0) fps_ = fps;
}

bool CD3DDevice::RunRender(bool run) {
    AutoLocker guard(threadLock_);
    if (!stop_.load()) {
        // A thread that ended on a failure is joined and started again.
        if (thread_.joinable() && threadEnded_.load()) thread_.join();
        if (!thread_.joinable()) {
            // Cleared before the thread starts; clearing it afterwards could wipe out the mark of
            // a thread that ended at once.
            threadEnded_ = false;
            try {
                thread_ = std::thread(&CD3DDevice::WorkThread, this);
            } catch (...) {
                return false;
            }
        }
    }
    // The thread is started even when run is false; it then idles unless display regions exist.
    run_ = run;
    return true;
}

bool CD3DDevice::StopRender() {
    AutoLocker guard(threadLock_);
    if (thread_.joinable()) {
        {
            // Setting the flag under wakeLock_ prevents a lost wake-up: the thread cannot check
            // stop_, miss the notification and then sleep its full time.
            std::lock_guard<std::mutex> wake(wakeLock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        // Reset after the join so that RunRender can start a new thread.
        stop_ = false;
    }
    return true;
}

bool CD3DDevice::Display(IDirect3DSurface9* surface, const RECT& source, const RECT& target, int) {
    ReadGuard guard(deviceLock_);
    if (!fullTexture_ || !surface || !device_) return false;
    // A target reaching outside the screen size is refused, not clipped.
    if (target.left < 0 || target.top < 0 || target.right > screenWidth_ || target.bottom > screenHeight_)
        return false;
    // An empty rectangle stands for the whole surface, so {0, 0, 0, 0} as source and target
    // stretches the whole picture over the full surface.
    const bool whole = target.left >= target.right || target.top >= target.bottom;
    const bool wholeSource = source.left >= source.right || source.top >= source.bottom;
    HRESULT hr = device_->StretchRect(surface, wholeSource ? nullptr : &source, fullSurface_,
                                      whole ? nullptr : &target, D3DTEXF_LINEAR);
    if (FAILED(hr)) {
        RENDER_LOG("StretchRect() fail! err:0x%x file:%s line:%d\r\n", unsigned(hr), kDeviceSource, __LINE__);
        return false;
    }
    return true;
}

bool CD3DDevice::DisplayEx() { return false; }

bool CD3DDevice::Clear(const RECT& rect) {
    ReadGuard guard(deviceLock_);
    if (!device_ || !fullSurface_) return false;
    const bool whole = rect.left >= rect.right || rect.top >= rect.bottom;
    HRESULT hr = device_->ColorFill(fullSurface_, whole ? nullptr : &rect, D3DCOLOR(clearColour_));
    if (FAILED(hr)) {
        RENDER_LOG("ColorFill() fail! err:0x%x file:%s line:%d\r\n", unsigned(hr), kDeviceSource, __LINE__);
        return false;
    }
    return true;
}

void CD3DDevice::AddDisplayRegion(RECT rect, int& id) {
    AutoLocker guard(regionLock_);
    // The buffer is laid out as a RGNDATA, a 32-byte header followed by 16-byte rectangles, so
    // that Present can take it as it is.
    if (regionData_.empty()) {
        regionData_.resize(sizeof(RGNDATAHEADER));
        RGNDATAHEADER header{32, RDH_RECTANGLES, 0, 0, RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}};
        std::memcpy(regionData_.data(), &header, sizeof header);
    }
    if (!freeRegionIds_.empty()) {
        // A freed slot is reused before the buffer grows: with ids 1 and 2 in use, removing 1 and
        // adding again yields 1, and the count stays 2.
        id = freeRegionIds_.front();
        freeRegionIds_.pop_front();
    } else {
        RGNDATAHEADER header;
        std::memcpy(&header, regionData_.data(), sizeof header);
        ++header.nCount;
        header.nRgnSize += sizeof(RECT);
        std::memcpy(regionData_.data(), &header, sizeof header);
        regionData_.resize(sizeof(RGNDATAHEADER) + header.nCount * sizeof(RECT));
        id = int(header.nCount);
    }
    // Ids start at 1, so id 3 lies at byte 32 + 2 * 16 = 64.
    std::memcpy(regionData_.data() + sizeof(RGNDATAHEADER) + size_t(id - 1) * sizeof(RECT), &rect, sizeof rect);
}

void CD3DDevice::RemoveDisplayRegion(int id) {
    AutoLocker guard(regionLock_);
    if (regionData_.empty() || id < 1) return;
    RGNDATAHEADER header;
    std::memcpy(&header, regionData_.data(), sizeof header);
    if (DWORD(id) > header.nCount) return;
    // An id freed twice would be in the list twice and later be given to two owners.
    if (std::find(freeRegionIds_.begin(), freeRegionIds_.end(), id) != freeRegionIds_.end()) return;
    freeRegionIds_.push_back(id);
    // The rectangle is emptied in place, because closing the gap would shift the slots of higher
    // ids. The buffer stays non-empty, so RenderThread keeps presenting even after the last region
    // is removed.
    const RECT zero{0, 0, 0, 0};
    std::memcpy(regionData_.data() + sizeof(RGNDATAHEADER) + size_t(id - 1) * sizeof(RECT), &zero, sizeof zero);
}

int CD3DDevice::PushBackFontTexture(CTextureDrawBorderFont* text) {
    WriteGuard guard(textureLock_);
    // The one-second timer starts with the first template text and runs until the device object is
    // destroyed.
    if (!fontTimer_.isStarted() && text->isTemplate())
        fontTimer_.start(Ostrel::Base::Timer::Callback(&CD3DDevice::TimerProc, this), 1000, 1000);
    texts_.push_back(text);
    return 0;
}

bool CD3DDevice::deleteFontTexture(CTextureDrawBorderFont* text) {
    // The write side waits for DrawTextures and TimerProc, which hold the read side while they use
    // the texts.
    WriteGuard guard(textureLock_);
    auto it = std::find(texts_.begin(), texts_.end(), text);
    if (it == texts_.end()) return false;
    texts_.erase(it);
    delete text;
    return true;
}

void CD3DDevice::deleteAllFontTexture() {
    WriteGuard guard(textureLock_);
    for (CTextureDrawBorderFont* t : texts_) delete t;
    texts_.clear();
}

void CD3DDevice::DrawTextures() {
    IDirect3DDevice9Ex* device;
    {
        ReadGuard guard(deviceLock_);
        device = device_;
    }
    if (!device) return;
    ReadGuard guard(textureLock_);
    for (CTextureDrawBorderFont* t : texts_) {
        // The text's own lock keeps its texture and vertex buffer in place while they are being
        // drawn.
        AutoLocker textGuard(t->lock());
        if (!t->texture() || !t->vertexBuffer()) continue;
        // A vertex takes 28 bytes: 16 for the position, 4 for the colour and 8 for the texture
        // coordinates. Two fan triangles over four vertices make the quad.
        device->SetStreamSource(0, t->vertexBuffer(), 0, 28);
        device->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
        device->SetTexture(0, t->texture());
        device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2);
    }
    // Unbinding drops the device's references to the last text's objects, so deleting that text
    // really frees them.
    device->SetTexture(0, nullptr);
    device->SetStreamSource(0, nullptr, 0, 0);
}

void CD3DDevice::TimerProc(unsigned long) {
    ReadGuard guard(textureLock_);
    const uint64_t start = windowStart_.load();
    if (start != 0) elapsed_ = int64_t(nowMs() - start);
    const int64_t elapsed = elapsed_.load();
    if (elapsed > 0) {
        // 125 passes in 5000 ms give 25.5, cut to 25. A result of 0 leaves the previous rate
        // showing.
        const int rate = int(float(passes_.load()) / float(elapsed) * 1000.0f + 0.5f);
        if (rate > 0) measuredFps_ = rate;
    }
    for (CTextureDrawBorderFont* t : texts_) {
        t->setPresentRate(measuredFps_.load());
        t->redraw();
    }
}

IDirect3DTexture9* CD3DDevice::GetMixSurfaceOfZOrder(int zOrder) {
    AutoLocker guard(mixLock_);
    auto it = mixTextures_.find(zOrder);
    // Textures are cached by z order and owned by this object; callers get no reference, and
    // DeleteMixSurface releases them all.
    if (it != mixTextures_.end()) return it->second;
    IDirect3DDevice9Ex* device;
    UINT width, height;
    {
        ReadGuard deviceGuard(deviceLock_);
        device = device_;
        width = UINT(screenWidth_);
        height = UINT(screenHeight_);
    }
    if (!device) return nullptr;
    IDirect3DTexture9* texture = nullptr;
    if (FAILED(device->CreateTexture(width, height, 1, D3DUSAGE_RENDERTARGET,
                                     D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &texture, nullptr))) {
        RENDER_LOG("Direct3D CreateOffscreenPlainSurface Fail! file:%s line:%d\r\n", kDeviceSource, __LINE__);
        return nullptr;
    }
    IDirect3DSurface9* surface = nullptr;
    if (FAILED(texture->GetSurfaceLevel(0, &surface))) {
        RENDER_LOG("Direct3D GetSurfaceLevel Fail! file:%s line:%d\r\n", kDeviceSource, __LINE__);
        texture->Release();
        return nullptr;
    }
    // A fresh render target has undefined contents, so it is filled before it is handed out.
    if (FAILED(device->ColorFill(surface, nullptr, 0x0000FF00))) {
        RENDER_LOG("Direct3D ColorFill Fail! file:%s line:%d\r\n", kDeviceSource, __LINE__);
        surface->Release();
        texture->Release();
        return nullptr;
    }
    surface->Release();
    mixTextures_[zOrder] = texture;
    return texture;
}

void CD3DDevice::DeleteMixSurface() {
    AutoLocker guard(mixLock_);
    for (auto& kv : mixTextures_) kv.second->Release();
    mixTextures_.clear();
}

// An elapsed value of 5000 or more makes the render thread start a new measuring window on its
// next pass, unless TimerProc replaces the value first.
void CD3DDevice::SetRenderInfo(unsigned frames, int64_t elapsed) {
    passes_ = frames;
    elapsed_ = elapsed;
}

CD3DDevice::PresentMark CD3DDevice::LastPresent() const {
    // The lock makes the pass count and its time belong to the same present.
    std::lock_guard<std::mutex> guard(markLock_);
    return lastPresent_;
}

void CD3DDevice::WorkThread(CD3DDevice* device) { device->RenderThread(); }

void CD3DDevice::RenderThread() {
    using Clock = std::chrono::steady_clock;
    bool first = true;
    Clock::time_point passStart;
    std::vector<uint8_t> region;
    auto pause = [&](std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(wakeLock_);
        // Waiting on the condition instead of sleeping lets StopRender end the pause at once.
        wake_.wait_for(lock, d, [&] { return stop_.load(); });
    };
    while (!stop_.load()) {
        IDirect3DDevice9Ex* device = nullptr;
        IDirect3DSurface9* full = nullptr;
        {
            ReadGuard guard(deviceLock_);
            // The pointers may be used after the lock is dropped because the destructor joins this
            // thread before releasing them.
            device = device_;
            full = fullSurface_;
        }
        bool haveRegions;
        {
            AutoLocker guard(regionLock_);
            haveRegions = !regionData_.empty();
            // Working on a copy lets regions be added or removed while Present reads the list.
            region = regionData_;
        }
        if (!device || !full || !(run_.load() || haveRegions) || FAILED(device->TestCooperativeLevel())) {
            pause(std::chrono::milliseconds(10));
            continue;
        }
        // Passes are due one period after the previous one was due, not after it started: a
        // pass woken late does not slow the rate down (a few late passes are caught up). A
        // thread far behind starts afresh instead of presenting a burst.
        const auto period = std::chrono::milliseconds(1000 / std::max(1, fps_.load()));
        if (!first) {
            const auto due = passStart + period;
            {
                std::unique_lock<std::mutex> lock(wakeLock_);
                wake_.wait_until(lock, due, [&] { return stop_.load(); });
            }
            if (stop_.load()) break;
            // At 25 per second the period is 40 ms. A pass due at 1000 but woken at 1030 keeps
            // 1000, so the next is due at 1040; one woken at 1130, past 1000 + 120, counts from
            // 1130.
            passStart = Clock::now() > due + 3 * period ? Clock::now() : due;
        } else {
            passStart = Clock::now();
        }
        const auto began = Clock::now();
        first = false;
        if (windowStart_.load() == 0) windowStart_ = nowMs();
        ++passes_;
        // elapsed_ is refreshed by TimerProc, so the window restarts only after the timer or
        // SetRenderInfo has brought it to 5000.
        if (elapsed_.load() >= 5000) {
            windowStart_ = nowMs();
            passes_ = 0;
            elapsed_ = 0;
        }
        const RGNDATA* dirty = region.empty() ? nullptr : reinterpret_cast<const RGNDATA*>(region.data());
        // This shows what the previous pass composed, so a picture reaches the window one pass
        // after it was copied.
        if (FAILED(device->Present(nullptr, nullptr, 0, dirty))) {
            pause(std::chrono::milliseconds(1));
            // After a failed present the old schedule is dropped and the next attempt does not
            // wait for a due time.
            first = true;
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(markLock_);
            ++lastPresent_.passes;
            // The time was taken before Present was called, so it excludes the time spent inside
            // it.
            lastPresent_.at = began;
        }
        IDirect3DSurface9* target = nullptr;
        HRESULT hr = device->GetRenderTarget(0, &target);
        if (FAILED(hr)) {
            RENDER_LOG("GetRenderTarget() Fail! err:0x%x file:%s line:%d\r\n", unsigned(hr), kDeviceSource, __LINE__);
            break;
        }
        // The back buffer's contents are undefined after a present with the discard swap effect,
        // so the whole picture is copied again in every pass.
        hr = device->StretchRect(full, nullptr, target, nullptr, D3DTEXF_LINEAR);
        if (FAILED(hr)) {
            RENDER_LOG("StretchRect() Fail! err:0x%x file:%s line:%d\r\n", unsigned(hr), kDeviceSource, __LINE__);
            target->Release();
            pause(std::chrono::milliseconds(10));
            continue;
        }
        // Texts go onto the back buffer and not into the full surface, so a moved or deleted text
        // leaves no trace in the next pass.
        if (GetFontTextureSize() > 0 && SUCCEEDED(device->BeginScene())) {
            DrawTextures();
            device->EndScene();
        }
        // GetRenderTarget added a reference; the failure branch above releases it too.
        target->Release();
    }
    // Tells RunRender that a thread which is still joinable has finished and must be joined before
    // another starts.
    threadEnded_ = true;
}
