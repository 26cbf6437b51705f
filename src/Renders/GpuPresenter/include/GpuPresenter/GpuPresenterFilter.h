#pragma once

// The render stage of a playback graph: a target filter whose input pin
// ("GpuPresenterFilterInputPin") takes decoded frames (records carrying FrameData as custom
// data 49) and draws them through a GpuPresenter into the play window. It also writes snapshot
// files of decoded frames and forwards the display commands (colour, texts, zoom, PTZ, flags,
// stream rate and names) to its presenter.
//
// Life cycle: no presenter until setPlayHwnd; stop() releases the presenter (device and window
// resources go), so frames after a later run() are consumed without drawing until setPlayHwnd is
// called again. The filter keeps the last frame drawn so that zoom and PTZ changes can show it
// again at once.
//
// Threads: receive() runs on the upstream stage's thread and holds the filter lock while the
// presenter draws. Command calls may come from any thread: receive, zoom, PTZ, the two flags,
// the default text, the stream name and rate and stop take the filter lock; colour, text,
// render-enable and the snapshot wait rely on the presenter's own locks (and hold a reference to
// it, so that a stop() beside them never deletes it under them). snap(path, type) blocks its
// caller until the next frame is written or the wait limit (1000 ms) passes; called on the thread
// that delivers frames it always times out; such requests are served one at a time.
// snap(frame, path, type) shares nothing between calls: snapshots on several threads at once each
// write their own frame to their own file and return their own result.
//
// Snapshot files: JPEG (quality 75, RGB) or 24-bit BMP (rows padded to 4 bytes, an older file of
// the same name replaced), converted from the frame with
//   B = Y + 1.779 (U - 128), G = Y - 0.3455 (U - 128) - 0.7169 (V - 128), R = Y + 1.4075 (V - 128).
//
// Result codes: 0 success; -1 no presenter, snapshot wait timed out, empty BMP / JPEG arguments or
// a JPEG library error; -4 (FILTER_REFUSED) foreign pin, no package or no custom data
// kFrameDataCustomId; -9 no memory for a snapshot or a presenter without core; -16 zoom rate
// outside 0.1 .. 1.0; -24 a snapshot file that cannot be created or written; other codes are the
// presenter's (GpuPresenter.h).

#include <memory>
#include <string>

#include "Common/Filter.h"
#include "GpuPresenter/GpuPresenter.h"

namespace Ostrel {
namespace Kel {
namespace Render {

// A rectangle as x, y, width, height.
struct ZR_RECT {
    int x;
    int y;
    int width;
    int height;
};

class GPUPRESENTER_API GpuPresenterFilter : public Decoder::FilterBase,
                                          public Decoder::ITargetFilter {
public:
    GpuPresenterFilter();
    ~GpuPresenterFilter() override;
    GpuPresenterFilter(const GpuPresenterFilter&) = delete;
    GpuPresenterFilter& operator=(const GpuPresenterFilter&) = delete;

    // IFilter (identity and state: FilterBase)
    bool run() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void clean() override;
    // ITargetFilter: takes the package in every case (FILTER_OK, or FILTER_REFUSED also for a
    // record without custom data kFrameDataCustomId).
    int receive(Base::MediaPackage* package, char* pinId) override;
    void endOfStream() override;
    void flush() override;
    void normal();

    Decoder::IInputPin* getInputPin();
    Decoder::IOutputPin* getOutputPin();

    // PlayWindow mode: a presenter with a device of its own for the whole window (first call only).
    void setPlayHwnd(HWND window);
    // PlayRegion mode: a rectangle (window pixels) of the window's shared device; every call moves
    // it.
    void setPlayHwnd(HWND window, const RECT& rect, int zOrder);
    int addPlayWnd(HWND window);
    int removePlayWnd(HWND window);

    int setRenderMode(GpuPresenter::RenderMode mode);
    int setColor(int brightness, int contrast, int saturation, int hue);
    int getColor(int* brightness, int* contrast, int* saturation, int* hue);
    int setShowMode(int mode, unsigned long value);
    int drawText(HWND window, int* id, const char* text, int x, int y, int size, unsigned long colour);
    int removeOsdInfo(HWND window, int id, bool all);
    int enableRender(bool on);
    // Has the presenter of a play window (PlayWindow mode) make the window's device before the
    // first picture (GpuPresenter::prepareDevice); -1 without a presenter.
    int prepareDevice();

    int setZoomRate(HWND window, float rate);
    int getZoomRate(HWND window, float* rate);
    int setDigitalPTZOrigin(HWND window, int x, int y);
    int resetDigitalPTZ(HWND window);
    int getDigitalPTZOrigin(HWND window, int* x, int* y);
    int digitalZoom(HWND window, const ZR_RECT& rect);
    void fast();
    void slow();

    int drawGPUFlag(bool on);
    int drawFpsFlag(bool on);
    bool drawDefalutText(int key);
    bool setStreamName(const std::string& video, const std::string& audio);
    bool setStreamRate(unsigned kilobitsPerSecond);

    // Waits for the next frame and writes it to `path` (type 0 JPEG, 1 BMP): 0 when it was
    // written within the wait limit, -1 otherwise (the request stays pending and the next frame is
    // still written; the path is copied, so the caller's text may go at once).
    int snap(const char* path, int type);
    // Writes this frame to `path` at once.
    int snap(Decoder::FrameData* frame, const char* path, int type);
    int snap(Decoder::FrameData* frame);
    // Writes the last picture this filter received with rendering on (it keeps it until the next
    // one comes) to `path` at once, as snap(frame, path, type) does; -1 with *none set when there
    // is none (none yet, or a picture came while rendering was off and released it).
    int snapCurrent(const char* path, int type, bool* none = nullptr);
    // Saves what the presenter shows (GpuPresenter::textureSnap).
    int textureSnap(const char* path, int type);
    int savePic();

    // BMP from bottom-up B, G, R pixels; 0, -1 (empty arguments) or -24 (file).
    static int RGBToBmpFile(const char* path, unsigned char* bgr, unsigned long bytes,
                            unsigned long width, unsigned long height);
    // JPEG from top-down R, G, B pixels (or grey when colour is false); 0, -1 or -24.
    static int RGBToJpegFile(const char* path, unsigned char* rgb, unsigned long width,
                             unsigned long height, bool colour, int quality);
    // Swaps the first and third byte of every 3-byte pixel; -1 for a null buffer.
    static int BGRFromRGB(unsigned char* pixels, unsigned width, unsigned height);

    // Maps a rectangle in window pixels onto picture pixels (width rounded up to a multiple of 8,
    // height to an even number).
    bool checkImageSize(ZR_RECT* rect, Decoder::FrameData* frame);
    // Copies the part of an I420 / YV12 frame chosen by digitalZoom into a new I420 buffer
    // (malloc'ed; the caller frees target->data) described by `target` (ZR_FRAME_I420).
    bool scaleImage(Decoder::FrameData* source, Decoder::FrameData* target);

    // The presenter, for inspection; null before setPlayHwnd and after stop(). Valid until the
    // next stop() or the filter's destruction.
    GpuPresenter* presenter();

    // How long snap(path, type) waits for a frame (1000 ms by default). Meant for tests.
    static void setSnapshotWaitForTests(unsigned milliseconds);

private:
    struct Impl;
    // The presenter with a reference held: it stays usable while a stop() beside the caller
    // drops the filter's own. Null before setPlayHwnd and after stop().
    std::shared_ptr<GpuPresenter> heldPresenter();
    int redrawHeld();
    Impl* impl_;
};

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
