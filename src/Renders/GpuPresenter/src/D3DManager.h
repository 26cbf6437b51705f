#pragma once

// The back end of GpuPresenter::PlayWindow: the presenter owns the window and its device. Each
// frame is uploaded into a YV12 surface with the colour adjustment, the chosen part stretched onto
// the back buffer, the PTZ navigator and the texts drawn on top, and presented when the next frame
// comes (at once for redraws). Until the first frame an idle thread presents the texts every 40 ms.
//
// Threads: drawFrame (the frame thread), init, release, snapshot and checkDevice hold the
// manager's lock; the idle thread runs beside them until the first frame and only draws texts.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BackEnd.h"
#include "Base/Mutex.h"
#include "Base/ThreadAnnotations.h"

namespace Ostrel {
namespace Kel {
namespace Render {

class CD3DManager : public BackEndBase {
public:
    explicit CD3DManager(IOsdValueSource* owner);
    ~CD3DManager() override;

    bool setColor(int a, int b, int c, int d) override;
    bool getColor(int* a, int* b, int* c, int* d) override;
    bool init(HWND window, int width, int height) override;
    void release() override;
    int drawFrame(FrameData* frame, const RECT* source, bool kept) override;
    void forgetFrame(const char* data) override;
    int setPlayWndRect(const RECT*, int) override { return -1; }
    bool checkDevice() override;
    bool resetNeeded() override { return resetNeeded_.load(); }
    bool snapshot(const char* path, int type) override;
    bool setNavigatorRegion(const RECT* rect, int border) override;
    bool clearNavigatorRegion() override;
    void setRenderFps(int fps) override;
    bool enable(bool) override { return true; }
    void flushPresent() override;

private:
    void idleLoop();
    void stopIdle(bool wait);
    int presentPending();
    void drawNavigator(IDirect3DSurface9* renderTarget, const RECT& source);

    int offsets_[4] GUARDED_BY(colourLock_) = {0, 0, 0, 0};
    ColorAdjust colour_ GUARDED_BY(colourLock_);
    Base::AnnotatedMutex colourLock_;
    RECT navigator_{0, 0, 0, 0};
    int border_ = 0;
    HWND window_ = 0;
    std::thread idle_;
    std::atomic<bool> idleStop_{false};
    std::atomic<bool> idleEnded_{false};
    Base::AnnotatedMutex idleLock_;
    std::condition_variable idleWake_;
    bool presentPending_ = false;
    bool deviceLost_ = false;
    std::atomic<bool> resetNeeded_{false};
    Base::Mutex lock_;
};

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
