// D3DX saves: a surface converted to 24-bit RGB, then written as BMP or JPEG.

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "D3D/ImageFiles.h"
#include "D3D/d3dx9.h"

namespace {

// The surface as packed B, G, R rows top to bottom (YV12 through swscale's BT.601 conversion,
// as StretchRect shows it).
bool toBgr(IDirect3DSurface9* s, std::vector<uint8_t>& bgr) {
    const int w = int(s->width()), h = int(s->height());
    // libswscale's vector code may write past the end of a row: convert with padded rows, then
    // pack them.
    const int stride = (w * 3 + 63) & ~63;
    // For w = 100 a row is 300 bytes and the stride 320, the next multiple of 64. The extra 256
    // bytes give the last row the same room to overrun.
    std::vector<uint8_t> padded(size_t(stride) * h + 256);
    const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    AVPixelFormat format;
    if (s->format() == D3DFMT_YV12) {
        const int pitch = s->pitch(), cpitch = pitch / 2;
        planes[0] = s->bits();
        // YV12 stores V before U, while swscale expects Y, U, V, so the plane pointers are filled
        // in swapped order. An odd height rounds the chroma rows up: 5 picture rows have 3 chroma
        // rows.
        planes[2] = planes[0] + size_t(pitch) * h;                 // V
        planes[1] = planes[2] + size_t(cpitch) * ((h + 1) / 2);    // U
        strides[0] = pitch;
        strides[1] = strides[2] = cpitch;
        format = AV_PIX_FMT_YUV420P;
    } else {
        planes[0] = s->bits();
        strides[0] = s->pitch();
        // The 32-bit pixels lie in memory as B, G, R, A; the conversion to BGR24 drops the alpha.
        format = AV_PIX_FMT_BGRA;
    }
    SwsContext* c = sws_getContext(w, h, format, w, h, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!c) return false;
    uint8_t* out[4] = {padded.data(), nullptr, nullptr, nullptr};
    int outStrides[4] = {stride, 0, 0, 0};
    sws_scale(c, planes, strides, 0, h, out, outStrides);
    sws_freeContext(c);
    bgr.resize(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) std::memcpy(&bgr[size_t(y) * w * 3], &padded[size_t(y) * stride], size_t(w) * 3);
    return true;
}

}  // namespace

// Converts the surface once to packed top-down B, G, R, then rearranges that into what the chosen
// writer expects. Only whole surfaces are saved, so a non-null rect is refused, and the palette
// argument is ignored.
HRESULT D3DXSaveSurfaceToFileA(const char* path, D3DXIMAGE_FILEFORMAT format,
                               IDirect3DSurface9* surface, const void*, const RECT* rect) {
    if (!path || !surface || rect || (format != D3DXIFF_BMP && format != D3DXIFF_JPG))
        return D3DERR_INVALIDCALL;
    std::vector<uint8_t> bgr;
    if (!toBgr(surface, bgr)) return E_OUTOFMEMORY;
    const uint32_t w = surface->width(), h = surface->height();
    const size_t row = size_t(w) * 3;
    std::vector<uint8_t> out(bgr.size());
    int result;
    if (format == D3DXIFF_BMP) {
        // The BMP writer wants the bottom row first: with h = 3, output row 0 takes source row 2.
        // The channel order already fits.
        for (uint32_t y = 0; y < h; ++y)
            std::copy_n(bgr.data() + (h - 1 - y) * row, row, out.data() + y * row);
        result = D3DLayer::writeBmp24(path, out.data(), w, h);
    } else {
        // The JPEG writer takes rows top down, so only the red and blue bytes change places.
        for (size_t i = 0; i < bgr.size(); i += 3) {
            out[i] = bgr[i + 2];
            out[i + 1] = bgr[i + 1];
            out[i + 2] = bgr[i];
        }
        result = D3DLayer::writeJpeg(path, out.data(), w, h, true, 75);
    }
    // Every writer failure, a bad argument included, reaches the caller as E_FAIL.
    return result == D3DLayer::IMAGE_OK ? D3D_OK : E_FAIL;
}

// Saves the top mip level only; the path, the format and the surface are checked by the call it
// forwards to.
HRESULT D3DXSaveTextureToFileA(const char* path, D3DXIMAGE_FILEFORMAT format,
                               IDirect3DTexture9* texture, const void* palette) {
    if (!texture) return D3DERR_INVALIDCALL;
    return D3DXSaveSurfaceToFileA(path, format, texture->level0(), palette, nullptr);
}
