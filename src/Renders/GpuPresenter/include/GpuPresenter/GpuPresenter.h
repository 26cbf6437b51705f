#pragma once

// The presenter of one channel: draws decoded frames into a play window, with text overlays,
// digital zoom and PTZ, colour control and snapshots of what it shows.
//
// Play modes:
// - PlayWindow (0): the presenter owns the whole window and a device of its own for it; it draws
//   and presents each frame itself.
// - PlayRegion (1): the presenter draws into a rectangle of a device that every presenter of the
//   window shares; the device's render thread presents the window at its rate (25 per second
//   unless changed).
//
// Colour (setColor / getColor: brightness, contrast, saturation, hue):
// - PlayWindow: values 0 .. 254, neutral at 127 (127, 127, 127, 127 leaves the picture as it is);
// - PlayRegion: values -127 .. 127, neutral at 0.
// Both fail with -22 before the first frame (there is nothing to adjust yet).
//
// Result codes: 0 success; -1 no back end (drawText, setPlayWndRect) or a picture of a new size
// (the presenter sets up again with the next frame); -3 no text id left; -9 no core; -15
// RenderGpuSurfaceOnly and a frame that is not a GPU surface; -16 a bad argument (text position,
// unknown text id, zoom rate outside 0.1 .. 1.0); -19 no back end for enableRender / textureSnap,
// or it refused; -21 the play window does not exist or its client area is empty; -22 the back end
// cannot be made or cannot draw now.
//
// Threads: drawImage runs on the thread that delivers frames; the other calls come from command
// threads. drawImage, release, setRenderMode and the zoom and PTZ calls hold the presenter's lock;
// the text overlays have a lock of their own, taken inside it and never the other way round.

#include <string>

#include "D3D/Win.h"
#include "GpuPresenter/GpuPresenterExport.h"
#include "PictureStage/PictureStage.h"

namespace Ostrel {
namespace Kel {
namespace Render {

using Decoder::FrameData;

class GpuPresenterCore;

class GPUPRESENTER_API IVideoRender {
public:
    virtual ~IVideoRender() {}
    virtual const char* getName() = 0;
    virtual int create(HWND window) = 0;
    virtual int release() = 0;
    virtual int drawImage(FrameData* frame) = 0;
    virtual int setColor(int brightness, int contrast, int saturation, int hue) = 0;
    virtual int getColor(int* brightness, int* contrast, int* saturation, int* hue) = 0;
    virtual int setShowMode(int mode, unsigned long value) = 0;
    virtual int drawText(int* id, const char* text, int x, int y, int size, unsigned long colour) = 0;
    virtual int removeOsdInfo(int id, bool all) = 0;
};

class GPUPRESENTER_API GpuPresenter : public IVideoRender {
public:
    enum PlayMode : int { PlayWindow = 0, PlayRegion = 1 };
    enum RenderMode : int { RenderAnyFrame = 0, RenderGpuSurfaceOnly = 1 };

    GpuPresenter();
    ~GpuPresenter() override;
    GpuPresenter(const GpuPresenter&) = delete;
    GpuPresenter& operator=(const GpuPresenter&) = delete;

    const char* getName() override;
    // -21 when the window does not exist; stores it otherwise.
    int create(HWND window) override;
    // Removes every text overlay and deletes the drawing back end (device and window resources go).
    int release() override;
    // In PlayWindow mode: makes the window's device (and its connection to the window) now, so that
    // the first frame finds it made; nothing is drawn or shown until a frame comes. 0, -9 without
    // a core, -22 when the device cannot be made (the first frame tries again).
    int prepareDevice();
    // Draws one frame (ZR_FRAME_I420, ZR_FRAME_YV12, ZR_FRAME_GPU_SURFACE). The first frame, and
    // any frame in the same millisecond as the start of the frame-rate window, only starts the
    // measurement and is not drawn. In PlayWindow mode a drawn frame reaches the window when the
    // next one is drawn (its present is pending until then).
    int drawImage(FrameData* frame) override;
    // As drawImage, for a caller that keeps the frame's memory valid and unchanged until it calls
    // forgetFrame with frame->data (or this presenter is released): the picture may then be
    // shown from that memory without a copy.
    int drawKeptImage(FrameData* frame);
    // The frame whose bytes start at `data` is about to be freed: a picture still shown from it
    // is copied first. Nothing when it is not shown.
    void forgetFrame(const char* data);
    int setColor(int brightness, int contrast, int saturation, int hue) override;
    int getColor(int* brightness, int* contrast, int* saturation, int* hue) override;
    int setShowMode(int mode, unsigned long value) override;
    // A text at (x, y) in window pixels, of `size` points and colour 0xAARRGGBB; its id (100 ..
    // 200) is written through `id` (-1 with result -3 when none is left).
    int drawText(int* id, const char* text, int x, int y, int size, unsigned long colour) override;
    // One text by id, or with `all` every text of id 100 or more.
    int removeOsdInfo(int id, bool all) override;
    // PlayRegion mode: the rectangle of the window (window pixels) that this presenter draws into.
    virtual int setPlayWndRect(const RECT& rect, int zOrder);
    virtual int enableRender(bool on);
    // Saves what the presenter shows (type 0 JPEG, 1 BMP; other types -1).
    virtual int textureSnap(char* path, int type);

    // Draws the frame again at once and presents it without waiting for a next frame (zoom or
    // PTZ changes while the stream is paused). The frame-rate measurement does not count it.
    int redrawImage(FrameData* frame);

    void setPlayMode(PlayMode mode);
    int setRenderMode(RenderMode mode);
    int drawGPUFlag(bool on);
    int drawFpsFlag(bool on);
    bool drawDefalutText(int key);
    bool setStreamRate(unsigned kilobitsPerSecond);
    bool setStreamName(const std::string& video, const std::string& audio);

    int setDigitalPTZOrigin(int x, int y);
    int getDigitalPTZOrigin(int* x, int* y);
    int resetDigitalPTZ();
    int setZoomRate(float rate);
    int getZoomRate(float* rate);
    // The part of the picture shown while zoomed, in picture pixels (left, top, right, bottom),
    // and the navigator's rectangle in screen-size coordinates (all zero when none).
    bool getZoomSourceRect(RECT* rect);
    bool getNavigatorRect(RECT* rect);

    void normal();
    void fast();
    void slow();
    float speed();
    bool hasCore() const { return core_ != nullptr; }
    // Whether a drawing back end exists (set up by the first drawn frame).
    bool hasBackEnd();

private:
    int draw(FrameData* frame, bool presentAtOnce, bool kept);
    int countAndDraw(FrameData* frame, bool kept);
    GpuPresenterCore* core_;
};

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
