#pragma once

// What the two drawing back ends share: the window's shared device, the text overlays made on
// it, the presenter's live values and the upload of a decoded picture into a YV12 surface.

#include "ColorAdjust.h"
#include "GpuPresenter/D3DDevice.h"
#include "ID3DInterface.h"

namespace Ostrel {
namespace Kel {
namespace Render {

class BackEndBase : public ID3DInterface {
public:
    explicit BackEndBase(IOsdValueSource* owner) : owner_(owner) {}

    CTextureDrawBorderFont* createText(const char* text, int size, unsigned long colour, const int* position,
                                       const char* fontName) override;
    bool deleteText(CTextureDrawBorderFont* text) override;
    void getOsdValue(unsigned type, void* out) override;

    CD3DDevice* sharedDevice() const { return shared_; }

protected:
    // One reference to the window's shared device and its Direct3D device; false when none.
    bool attach(HWND window);
    void detach();
    // Makes the YV12 surface and the target texture for a picture size.
    bool makeSurfaces(int width, int height, const char* source, int line);
    void releaseSurfaces();
    // Uploads an I420 (12) or YV12 (13) frame with the colour adjustment; false when the surface
    // cannot be locked or the frame is too short. A kept frame (its memory stays valid until
    // forgetFrame) without adjustment is shown from its own memory instead of copied.
    bool upload(const FrameData* frame, const ColorAdjust& colour, DWORD lockFlags, bool kept);
    // Under the back end's lock: the YV12 surface copies a picture it shows from `data`.
    void forgetFrameLocked(const char* data);
    // Saves `surface` through the target texture (type 0 JPEG, 1 BMP).
    bool saveThroughTarget(const char* path, int type, IDirect3DSurface9* surface);

    IOsdValueSource* owner_;
    IDirect3DDevice9Ex* device_ = nullptr;
    CD3DDevice* shared_ = nullptr;
    IDirect3DSurface9* yv12_ = nullptr;
    IDirect3DSurface9* current_ = nullptr;
    IDirect3DTexture9* target_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// D3DX file format for a snapshot type: 0 JPEG, 1 BMP; false (logged) for any other type.
bool snapshotFormat(int type, uint32_t* format);

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
