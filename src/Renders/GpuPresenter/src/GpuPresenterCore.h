#pragma once

// The state behind a GpuPresenter: window, picture size, frame-rate measurement, zoom and PTZ,
// stream values and text overlays, and the drawing back end it drives.
//
// Locks: `lock` (the core lock) guards the back end's life, the created flag, the picture size
// and the zoom state; `textLock` guards the overlay map and the next text id and may be taken
// inside the core lock, never the other way round; `valuesLock` guards the stream names and is
// a leaf (text templates read it from the device's timer).

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "Base/Mutex.h"
#include "Base/ThreadAnnotations.h"
#include "GpuPresenter/GpuPresenter.h"
#include "ID3DInterface.h"
#include "ZoomGeometry.h"

class CD3DDevice;

namespace Ostrel {
namespace Kel {
namespace Render {

struct OsdDefaultText {
    const char* text;
    int x;  // percent of the play rectangle
    int y;
    int size;  // points
    uint32_t colour;
    int reserved;
};
// Keys 0 and 1: the GPU label of the two decoder kinds; 2: the decryption-failure notice;
// 3: the frame-rate line.
extern const OsdDefaultText OsdDefaultTextTable[4];

class GpuPresenterCore : public IOsdValueSource {
public:
    GpuPresenterCore();
    ~GpuPresenterCore() override;

    void osdValue(unsigned type, void* out) override;

    // Under `lock`: removes every overlay, deletes the back end, clears the created flag.
    void releaseLocked();
    // Window size scaled to the screen-size surfaces; false when the client area is empty.
    bool clientSize(int* width, int* height);
    bool toScreen(int x, int y, int* sx, int* sy);

    const char* name = "GpuPresenter";
    HWND window = 0;
    RECT playRectScreen{0, 0, 0, 0};
    RECT playRectWindow{0, 0, 0, 0};
    int zOrder = 0;
    int pictureWidth = 800;
    int pictureHeight = 800;
    int screenWidth;
    int screenHeight;
    bool created = false;
    Base::Mutex lock;
    std::atomic<int> streamFps{0};
    std::atomic<float> speed{1.0f};
    ID3DInterface* backEnd = nullptr;
    // A reference to the window's device made ahead of the first frame (prepareDevice); given up
    // once the back end holds its own, or on release.
    CD3DDevice* readyDevice = nullptr;
    int planeOrder = 1;
    std::map<int, CTextureDrawBorderFont*> overlays;
    Base::Mutex textLock;
    std::atomic<bool> gpuFlag{false};
    std::atomic<bool> fpsFlag{false};
    int nextTextId = 100;
    GpuPresenter::PlayMode playMode = GpuPresenter::PlayWindow;
    std::atomic<int> renderMode{GpuPresenter::RenderAnyFrame};
    ZoomState zoom;
    std::atomic<int> gpuKey{-1};
    std::atomic<unsigned> streamRate{0};
    std::atomic<uint64_t> streamRateTime{0};
    Base::AnnotatedMutex valuesLock;
    std::string videoName GUARDED_BY(valuesLock);
    std::string audioName GUARDED_BY(valuesLock);
    // Frame-rate measurement (the frame thread).
    unsigned frames = 0;
    uint64_t windowStart = 0;
    uint64_t lastElapsed = 0;
    std::atomic<int> measuredFps{0};
};

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
