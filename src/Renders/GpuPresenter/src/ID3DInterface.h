#pragma once

// The drawing back end of a presenter: CD3DManager (GpuPresenter::PlayWindow, a device per window)
// or D3DWindowManager (GpuPresenter::PlayRegion, a region of a shared device).

#include <string>

#include "D3D/d3d9.h"
#include "PictureStage/PictureStage.h"

namespace Ostrel {
namespace Kel {
namespace Render {

using Decoder::FrameData;
class CTextureDrawBorderFont;

// Values that text templates read (getOsdValue types).
enum OsdValue : unsigned {
    OSD_VIDEO_NAME = 0,   // std::string*
    OSD_AUDIO_NAME = 1,   // std::string*
    OSD_STREAM_RATE = 2,  // int*, kilobits per second
    OSD_STREAM_FPS = 3,   // int*
    OSD_MEASURED_FPS = 4, // int*
    OSD_PRESENT_FPS = 5,  // int*
};

// Where the back ends read the presenter's live values.
class IOsdValueSource {
public:
    virtual ~IOsdValueSource() {}
    virtual void osdValue(unsigned type, void* out) = 0;
};

class ID3DInterface {
public:
    virtual ~ID3DInterface() {}
    virtual CTextureDrawBorderFont* createText(const char* text, int size, unsigned long colour,
                                               const int* position, const char* fontName) = 0;
    virtual bool deleteText(CTextureDrawBorderFont* text) = 0;
    virtual bool setColor(int a, int b, int c, int d) = 0;
    virtual bool getColor(int* a, int* b, int* c, int* d) = 0;
    virtual bool init(HWND window, int width, int height) = 0;
    virtual void release() = 0;
    // kept: the frame's memory stays valid and unchanged until forgetFrame (it may be shown
    // without a copy).
    virtual int drawFrame(FrameData* frame, const RECT* rect, bool kept) = 0;
    // The frame whose bytes start at `data` goes: a surface showing it takes a copy.
    virtual void forgetFrame(const char* data) = 0;
    virtual int setPlayWndRect(const RECT* rect, int zOrder) = 0;
    virtual bool checkDevice() = 0;
    // After checkDevice() false: the device waits for a reset, so the presenter must release this
    // back end and set up again with the next frame.
    virtual bool resetNeeded() { return false; }
    virtual bool snapshot(const char* path, int type) = 0;
    virtual bool setNavigatorRegion(const RECT* rect, int border) = 0;
    virtual bool clearNavigatorRegion() = 0;
    virtual void setRenderFps(int fps) = 0;
    virtual bool enable(bool on) = 0;
    virtual void getOsdValue(unsigned type, void* out) = 0;
    // Presents a drawn frame at once instead of with the next frame (redraws of a held frame).
    virtual void flushPresent() {}
};

// The surface record of a GPU-surface frame (format 50), as the plug-in hands it out: the
// source width and height at bytes 20 and 24, the surface at byte 44, the kind of decoder (1 or
// 2) at byte 56. Read with memcpy: the pointer is not aligned.
struct GpuSurfaceRecord {
    int width = 0;
    int height = 0;
    IDirect3DSurface9* surface = nullptr;
    int kind = 0;
    static constexpr unsigned kSize = 60;
    static bool read(const FrameData* frame, GpuSurfaceRecord& out);
};

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
