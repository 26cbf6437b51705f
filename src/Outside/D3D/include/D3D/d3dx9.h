#pragma once

// Picture files from surfaces and textures: the D3DX save functions (BMP and JPEG only).

#include "D3D/d3d9.h"

enum D3DXIMAGE_FILEFORMAT : uint32_t {
    D3DXIFF_BMP = 0,
    D3DXIFF_JPG = 1,
};

// Saves the whole surface (YV12 converted to RGB with the BT.601 conversion of StretchRect;
// 32-bit surfaces as they are) as a 24-bit BMP or a JPEG of quality 75. D3D_OK, or
// D3DERR_INVALIDCALL (no path or surface, another file format), or E_FAIL (the file cannot be
// written).
D3D_API HRESULT D3DXSaveSurfaceToFileA(const char* path, D3DXIMAGE_FILEFORMAT format,
                                       IDirect3DSurface9* surface, const void* palette,
                                       const RECT* rect);
// The same for level 0 of a texture.
D3D_API HRESULT D3DXSaveTextureToFileA(const char* path, D3DXIMAGE_FILEFORMAT format,
                                       IDirect3DTexture9* texture, const void* palette);
