// 24-bit BMP and baseline JPEG writers.

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <cstring>
#include <vector>

#include "D3D/ImageFiles.h"

namespace D3DLayer {

namespace {

// Writes an in-memory picture to disk as an uncompressed 24-bit BMP or, through libjpeg, as a
// JPEG. The two writers are independent and take opposite row orders: the BMP one wants B, G, R
// rows with the bottom row first, the JPEG one wants the top row first, in R, G, B or single grey
// bytes. Both take tightly packed rows, check their arguments before opening the file, and count a
// failed close as a failed write. The small helpers store header fields low byte first whatever
// the host's byte order.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The manager must stay the first member: libjpeg hands back only a pointer to it, which
// jpegFailed casts to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which would end the process. It must not return, so it
// jumps back into writeJpeg, whose frame is still live.
void jpegFailed(j_common_ptr info) {
    longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

}  // namespace

int writeBmp24(const char* path, const uint8_t* bottomUpBgr, uint32_t width, uint32_t height) {
    if (!path || !bottomUpBgr || width == 0 || height == 0) return IMAGE_BAD_ARGUMENT;
    // BMP rows end on a 4-byte boundary: a width of 5 gives 15 bytes of pixels, padded to 16.
    const uint64_t row = uint64_t(width) * 3, padded = (row + 3) & ~uint64_t(3);
    const uint64_t imageSize = padded * height;
    // The header's size fields have 32 bits, so a larger file could not be described.
    if (imageSize + 54 > 0xFFFFFFFFull) return IMAGE_BAD_ARGUMENT;
    uint8_t header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, uint32_t(54 + imageSize));
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, width);
    // A positive height tells readers that the bottom row comes first, which is why the caller's
    // rows go out unflipped.
    put32(header + 22, height);
    put16(header + 26, 1);
    put16(header + 28, 24);
    put32(header + 34, uint32_t(imageSize));
    FILE* f = std::fopen(path, "wb");  // truncates an older, larger file
    if (!f) return IMAGE_WRITE_FAILED;
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
    const uint8_t pad[3] = {0, 0, 0};
    for (uint32_t y = 0; ok && y < height; ++y) {
        ok = std::fwrite(bottomUpBgr + y * row, 1, size_t(row), f) == row;
        if (ok && padded != row) ok = std::fwrite(pad, 1, size_t(padded - row), f) == padded - row;
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show up at the close.
    if (std::fclose(f) != 0) ok = false;
    return ok ? IMAGE_OK : IMAGE_WRITE_FAILED;
}

int writeJpeg(const char* path, const uint8_t* topDown, uint32_t width, uint32_t height,
              bool colour, int quality) {
    if (!path || !topDown || width == 0 || height == 0 || width > 65500 || height > 65500)
        return IMAGE_BAD_ARGUMENT;
    FILE* f = std::fopen(path, "wb");
    if (!f) return IMAGE_WRITE_FAILED;
    jpeg_compress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFailed;
    // Nothing with a destructor lives between setjmp and a longjmp out of libjpeg.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::fclose(f);
        return IMAGE_BAD_ARGUMENT;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = width;
    info.image_height = height;
    info.input_components = colour ? 3 : 1;
    info.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const size_t row = size_t(width) * (colour ? 3 : 1);
    bool written = true;
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(topDown + info.next_scanline * row)};
        if (jpeg_write_scanlines(&info, rows, 1) != 1) {
            written = false;
            break;
        }
    }
    // Finishing is valid only after every scanline has been handed over.
    if (written) jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    const bool closed = std::fclose(f) == 0;
    return written && closed ? IMAGE_OK : IMAGE_WRITE_FAILED;
}

}  // namespace D3DLayer
