#pragma once

// The back end of GpuPresenter::PlayRegion: several presenters share one window, each drawing its
// channel into its display region of the window's shared device; the device's render thread
// presents the composed window at its rate. Colour values are the adjustment offsets themselves
// (-127 .. 127, neutral 0).
//
// Threads: init, the destructor and drawFrame hold the manager's lock; frames of several channels
// reach the shared device from several threads, each copying only into its own region.

#include <mutex>

#include "BackEnd.h"
#include "Base/Mutex.h"
#include "Base/ThreadAnnotations.h"

namespace Ostrel {
namespace Kel {
namespace Render {

class D3DWindowManager : public BackEndBase {
public:
    explicit D3DWindowManager(IOsdValueSource* owner);
    ~D3DWindowManager() override;

    bool setColor(int a, int b, int c, int d) override;
    bool getColor(int* a, int* b, int* c, int* d) override;
    bool init(HWND window, int width, int height) override;
    void release() override;
    int drawFrame(FrameData* frame, const RECT* playRect, bool kept) override;
    void forgetFrame(const char* data) override;
    int setPlayWndRect(const RECT* rect, int zOrder) override;
    bool checkDevice() override { return true; }
    bool snapshot(const char* path, int type) override;
    bool setNavigatorRegion(const RECT*, int) override { return true; }
    bool clearNavigatorRegion() override { return true; }
    void setRenderFps(int fps) override;
    bool enable(bool on) override;
    void getOsdValue(unsigned type, void* out) override;

private:
    int colour_[4] GUARDED_BY(colourLock_) = {0, 0, 0, 0};
    ColorAdjust adjust_ GUARDED_BY(colourLock_);
    Base::AnnotatedMutex colourLock_;
    int regionId_ = -1;
    std::atomic<int> fps_{0};
    RECT playRect_{0, 0, 0, 0};
    bool enabled_ = true;
    Base::Mutex lock_;
};

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
