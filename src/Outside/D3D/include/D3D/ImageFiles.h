#pragma once

// Writers of 24-bit BMP and baseline JPEG files, shared by the D3DX saves and the render
// filter's snapshots.

#include <cstdint>

#include "D3D/D3DExport.h"

namespace D3DLayer {

// Results of the writers.
enum ImageFileResult : int {
    IMAGE_OK = 0,
    IMAGE_BAD_ARGUMENT = -1,  // null buffer or path, zero width or height, or a codec error
    IMAGE_WRITE_FAILED = -2,  // the file cannot be created or written
};

// A 24-bit BMP: the 14- and 40-byte headers, then `bottomUpBgr` (width x height pixels of B, G,
// R bytes, bottom row first, rows packed) written with each row padded to a multiple of 4 bytes
// as the format demands. An existing file is replaced (truncated), never left with stale bytes.
D3D_API int writeBmp24(const char* path, const uint8_t* bottomUpBgr, uint32_t width,
                       uint32_t height);
// A baseline JPEG of the given quality: `topDown` holds R, G, B bytes per pixel (colour) or one
// grey byte per pixel, rows packed, top row first.
D3D_API int writeJpeg(const char* path, const uint8_t* topDown, uint32_t width, uint32_t height,
                      bool colour, int quality);

}  // namespace D3DLayer
