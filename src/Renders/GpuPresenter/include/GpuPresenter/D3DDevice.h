#pragma once

// The device of one window, shared by every presenter that draws into it.
//
// A process-wide map holds one CD3DDevice per window with a reference count (AllocDevice /
// FreeDevice under mutexDevice); the last FreeDevice stops the render thread and deletes it. The
// device keeps a screen-size full-window texture into which display regions are copied
// (Display), a list of text textures drawn on top of the picture, and, once RunRender is called,
// a render thread that presents the full-window texture at the presentation rate (25 per second
// unless changed), only the display regions' areas reaching the window.
//
// Locks, in the order they nest: mutexDevice (map and counts); the device lock (read-write: the
// Direct3D device and the full-window texture; creation writes, Display reads); the texture lock
// (read-write: the text list; drawing and the "FontTimer" read, adding and deleting write); each
// text's own lock; the region lock (display regions); the thread lock (starting and stopping the
// render thread). The render thread and the "FontTimer" run beside the presenters' threads.
//
// Who tears down what: FreeDevice of the last reference joins the render thread; the destructor
// stops the "FontTimer", waits for a call in progress and deletes the remaining texts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/Mutex.h"
#include "Base/ReadWriteMutex.h"
#include "Base/Timer.h"
#include "D3D/d3d9.h"
#include "GpuPresenter/GpuPresenterExport.h"

namespace Ostrel {
namespace Kel {
namespace Render {
class CTextureDrawBorderFont;
}
}  // namespace Kel
}  // namespace Ostrel

class GPUPRESENTER_API CD3DDevice {
public:
    typedef Ostrel::Kel::Render::CTextureDrawBorderFont CTextureDrawBorderFont;

    static IDirect3D9Ex* pDirect3DEx;
    static std::map<HWND, CD3DDevice*> mapD3dManager;
    static Ostrel::Base::Mutex mutexDevice;

    CD3DDevice(HWND window, unsigned long clearColour);
    ~CD3DDevice();
    CD3DDevice(const CD3DDevice&) = delete;
    CD3DDevice& operator=(const CD3DDevice&) = delete;

    // The window's device, made (clear colour 0x00424242) when there is none. The caller holds
    // mutexDevice.
    static CD3DDevice* GetDirect3DDeviceOfMap(HWND window);
    // One reference to the window's device (made when needed); null when it cannot be made.
    static CD3DDevice* AllocDevice(HWND window, int adapter);
    // Drops one reference; the last one stops the render thread and deletes the device.
    static void FreeDevice(CD3DDevice* device);
    static void DeleteDirect3DDeviceOfMap(HWND window);
    // Number of windows with a device (for inspection).
    static size_t DeviceCount();

    void AddRef();
    // Drops one reference (the name is historical: it decrements).
    void IncRef();
    long RefCount() const { return refs_.load(); }

    // The Direct3D device, made on first demand with a screen-size back buffer; null when the
    // system cannot make one (no dynamic textures, creation refused, no full-window texture).
    IDirect3DDevice9Ex* GetDirect3DDeivce9();
    IDirect3DTexture9* GetFullWindowTexture9();
    int GetDeviceWidth();
    int GetDeviceHeight();
    int GetFontTextureSize();
    HWND GetWindow() const { return window_; }

    void SetAdapter(int adapter);
    // Presentation rate in frames per second; values <= 0 leave it unchanged.
    void SetRenderFps(int fps);
    int GetRenderFps() const { return fps_.load(); }
    // Starts the render thread when none runs (again after one that ended on a failure); `run`
    // makes it present even without display regions.
    bool RunRender(bool run);
    bool StopRender();
    // Passes of the render thread that presented, and the monotonic time at which the last of
    // them began, read together (for inspection): a rate taken from two marks counts passes
    // against the time the render thread itself saw between them.
    struct PresentMark {
        uint64_t passes = 0;
        std::chrono::steady_clock::time_point at;
    };
    PresentMark LastPresent() const;

    // Copies the source rectangle of a surface onto the target rectangle of the full-window
    // texture (an empty target: the whole texture). False for a target outside the screen size.
    bool Display(IDirect3DSurface9* surface, const RECT& source, const RECT& target, int zOrder);
    bool DisplayEx();
    bool Clear(const RECT& rect);
    // Display regions: the areas that the render thread's presents update. Ids start at 1 and a
    // removed id is reused.
    void AddDisplayRegion(RECT rect, int& id);
    void RemoveDisplayRegion(int id);

    int PushBackFontTexture(CTextureDrawBorderFont* text);
    bool deleteFontTexture(CTextureDrawBorderFont* text);
    void deleteAllFontTexture();
    // Draws every text texture onto the render target (between BeginScene and EndScene).
    void DrawTextures();
    void TimerProc(unsigned long parameter);

    IDirect3DTexture9* GetMixSurfaceOfZOrder(int zOrder);
    void DeleteMixSurface();
    void SetRenderInfo(unsigned frames, int64_t elapsed);

    static void WorkThread(CD3DDevice* device);
    void RenderThread();

private:
    HWND window_;
    unsigned long clearColour_;
    IDirect3DDevice9Ex* device_ = nullptr;
    IDirect3DTexture9* fullTexture_ = nullptr;
    IDirect3DSurface9* fullSurface_ = nullptr;
    D3DPRESENT_PARAMETERS parameters_{};

    Ostrel::Base::ReadWriteMutex deviceLock_;
    std::atomic<long> refs_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> fps_{25};

    Ostrel::Base::ReadWriteMutex textureLock_;
    std::list<CTextureDrawBorderFont*> texts_;
    std::map<int, IDirect3DTexture9*> mixTextures_;
    Ostrel::Base::Mutex mixLock_;
    int screenHeight_ = 0;
    int screenWidth_ = 0;

    std::vector<uint8_t> regionData_;  // RGNDATAHEADER then the rectangles; empty: none yet
    std::list<int> freeRegionIds_;
    Ostrel::Base::Mutex regionLock_;

    std::atomic<bool> run_{false};
    Ostrel::Base::Timer fontTimer_;
    std::atomic<int> adapter_{0};

    std::atomic<uint64_t> passes_{0};
    std::atomic<uint64_t> windowStart_{0};
    std::atomic<int64_t> elapsed_{0};
    std::atomic<int> measuredFps_{0};
    mutable std::mutex markLock_;
    PresentMark lastPresent_;  // under markLock_

    Ostrel::Base::Mutex threadLock_;
    std::thread thread_;
    std::atomic<bool> threadEnded_{false};
    std::mutex wakeLock_;
    std::condition_variable wake_;
};
