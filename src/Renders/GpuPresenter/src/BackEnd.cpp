/*
 * Holds one reference to a window's shared device and moves decoded pictures into a YV12 surface
 * made on it. A derived back end attaches first, then makes surfaces for a picture size, and
 * uploads only frames of exactly that size. A picture either is copied with colour adjustment or
 * is shown straight from the frame's own memory, in which case the surface must take its own copy
 * before that memory goes. Snapshots pass through a separate RGB target texture.
 */
#include "BackEnd.h"

#include <cstring>

#include "D3D/d3dx9.h"
#include "RenderLog.h"
#include "TextureDrawBorderFont.h"

namespace Ostrel {
namespace Kel {
namespace Render {

// The fields are copied with memcpy because the pointer at offset 44 is not 8-byte aligned. With a
// null surface the result is false although out has already been filled.
bool GpuSurfaceRecord::read(const FrameData* frame, GpuSurfaceRecord& out) {
    if (!frame || !frame->data || frame->length < kSize) return false;
    std::memcpy(&out.width, frame->data + 20, 4);
    std::memcpy(&out.height, frame->data + 24, 4);
    std::memcpy(&out.surface, frame->data + 44, sizeof(void*));
    std::memcpy(&out.kind, frame->data + 56, 4);
    return out.surface != nullptr;
}

bool snapshotFormat(int type, uint32_t* format) {
    if (type == 0) {
        *format = D3DXIFF_JPG;
        return true;
    }
    if (type == 1) {
        *format = D3DXIFF_BMP;
        return true;
    }
    RENDER_LOG("snapshot type %d is neither 0 (JPEG) nor 1 (BMP)\r\n", type);
    return false;
}

// The text is drawn before it joins the shared list, so the render thread does not meet a
// half-made one. Until then a failure deletes it here; afterwards the shared device owns it and
// deleteText is the way to free it.
CTextureDrawBorderFont* BackEndBase::createText(const char* text, int size, unsigned long colour,
                                                const int* position, const char* fontName) {
    if (!device_ || !shared_) return nullptr;
    auto* t = new CTextureDrawBorderFont(device_, fontName, owner_);
    if (t->draw(text, size, colour, position) < 0) {
        delete t;
        return nullptr;
    }
    shared_->PushBackFontTexture(t);
    return t;
}

bool BackEndBase::deleteText(CTextureDrawBorderFont* text) {
    if (!shared_ || !text) return false;
    return shared_->deleteFontTexture(text);
}

void BackEndBase::getOsdValue(unsigned type, void* out) {
    if (owner_ && out) owner_->osdValue(type, out);
}

bool BackEndBase::attach(HWND window) {
    {
        // Lookup and AddRef stay under one lock; otherwise FreeDevice on another thread could
        // delete the device between them.
        Base::AutoLocker guard(CD3DDevice::mutexDevice);
        shared_ = CD3DDevice::GetDirect3DDeviceOfMap(window);
        if (!shared_) return false;
        shared_->SetAdapter(0);
        shared_->AddRef();
    }
    device_ = shared_->GetDirect3DDeivce9();
    if (!device_) {
        detach();
        return false;
    }
    return true;
}

// device_ is a borrowed pointer that may die with the last reference to shared_, so both are
// cleared together.
void BackEndBase::detach() {
    if (shared_) CD3DDevice::FreeDevice(shared_);
    shared_ = nullptr;
    device_ = nullptr;
}

bool BackEndBase::makeSurfaces(int width, int height, const char* source, int line) {
    releaseSurfaces();
    if (FAILED(device_->CreateOffscreenPlainSurface(UINT(width), UINT(height), D3DFMT_YV12, D3DPOOL_DEFAULT, &yv12_,
                                                    nullptr))) {
        yv12_ = nullptr;
        RENDER_LOG("CreateOffscreenPlainSurface() fail! file:%s line:%d\r\n", source, line);
        return false;
    }
    // A missing target texture is only logged: pictures can still be uploaded, while
    // saveThroughTarget returns false.
    if (FAILED(device_->CreateTexture(UINT(width), UINT(height), 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8,
                                      D3DPOOL_DEFAULT, &target_, nullptr))) {
        target_ = nullptr;
        RENDER_LOG("CreateTexture() pAddTargetTextrue fail! file:%s line:%d\r\n", source, line);
    }
    width_ = width;
    height_ = height;
    return true;
}

void BackEndBase::releaseSurfaces() {
    if (target_) target_->Release();
    if (yv12_) {
        // A device's record may still hold the surface: it must not read a frame that goes.
        yv12_->keepPlanes();
        yv12_->Release();
    }
    target_ = nullptr;
    yv12_ = nullptr;
    // upload sets current_ to yv12_ without taking a reference, so it is cleared and not released.
    current_ = nullptr;
}

void BackEndBase::forgetFrameLocked(const char* data) {
    if (yv12_ && yv12_->showsPlanes(data)) yv12_->keepPlanes();
}

bool BackEndBase::upload(const FrameData* frame, const ColorAdjust& colour, DWORD lockFlags, bool kept) {
    const int w = frame->info.width, h = frame->info.height;
    // Chroma sizes round up for odd pictures: 1920 x 1080 needs 2073600 + 2 * 518400 = 3110400
    // bytes, and 5 x 3 needs 15 + 2 * 6 = 27.
    const size_t luma = size_t(w) * h, chroma = size_t((w + 1) / 2) * ((h + 1) / 2);
    if (!frame->data || w != width_ || h != height_ || frame->length < luma + 2 * chroma) return false;
    const bool yv12Order = frame->info.format == Decoder::ZR_FRAME_YV12;
    // Rows of a width that is a multiple of 16 are read by the scaler's vector code without
    // reaching past a plane's end; other widths are copied into the surface, which has room.
    if (kept && !colour.active() && w % 16 == 0) {
        const auto* y = reinterpret_cast<const uint8_t*>(frame->data);
        const uint8_t* first = y + luma;
        const uint8_t* second = first + chroma;
        if (FAILED(yv12_->showPlanes(y, w, yv12Order ? second : first, yv12Order ? first : second, (w + 1) / 2)))
            return false;
        current_ = yv12_;
        return true;
    }
    D3DLOCKED_RECT locked;
    if (FAILED(yv12_->LockRect(&locked, nullptr, lockFlags)) || !locked.pBits) return false;
    auto* dy = static_cast<uint8_t*>(locked.pBits);
    // The surface holds luma, then V, then U, with chroma rows at half the luma pitch. For pitch
    // 1920 and height 1080, V starts at byte 2073600 and U at 2592000.
    const int cpitch = locked.Pitch / 2;
    uint8_t* dv = dy + size_t(locked.Pitch) * h;
    uint8_t* du = dv + size_t(cpitch) * ((h + 1) / 2);
    const auto* y = reinterpret_cast<const uint8_t*>(frame->data);
    const uint8_t* first = y + luma;
    const uint8_t* second = first + chroma;
    colour.copy(y, yv12Order ? second : first, yv12Order ? first : second, w, h, dy, locked.Pitch, du, dv, cpitch);
    yv12_->UnlockRect();
    // Set only after a successful copy, so a failed upload leaves the earlier choice in place.
    current_ = yv12_;
    return true;
}

bool BackEndBase::saveThroughTarget(const char* path, int type, IDirect3DSurface9* surface) {
    uint32_t format;
    if (!snapshotFormat(type, &format) || !target_ || !surface) return false;
    IDirect3DSurface9* level = nullptr;
    if (FAILED(target_->GetSurfaceLevel(0, &level))) {
        RENDER_LOG("pAddTargetTexture->GetSurfaceLevel() Fail!\r\n");
        return false;
    }
    // The stretch also converts the surface to the texture's RGB format, which is what gets
    // written to the file.
    HRESULT hr = device_->StretchRect(surface, nullptr, level, nullptr, D3DTEXF_LINEAR);
    level->Release();
    if (FAILED(hr)) {
        RENDER_LOG("Snap::StretchRect() Fail!\r\n");
        return false;
    }
    if (FAILED(D3DXSaveTextureToFileA(path, D3DXIMAGE_FILEFORMAT(format), target_, nullptr))) {
        RENDER_LOG("D3DXSaveTextureToFile Fail!\r\n");
        return false;
    }
    return true;
}

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
