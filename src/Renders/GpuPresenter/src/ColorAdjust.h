#pragma once

// Copy of a decoded picture into a YV12 surface, with brightness, contrast, saturation and hue
// applied when any of them is not neutral.

#include <cstdint>

namespace Ostrel {
namespace Kel {
namespace Render {

class ColorAdjust {
public:
    // Offsets, each clamped to -127 .. 127; all 0 copies the planes unchanged.
    void set(int brightness, int contrast, int saturation, int hue);
    bool active() const { return active_; }

    // Copies a planar 4:2:0 picture (rows of width bytes, chroma of (width + 1) / 2) into the
    // planes of a YV12 surface.
    void copy(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
              uint8_t* dy, int pitch, uint8_t* du, uint8_t* dv, int chromaPitch) const;

private:
    bool active_ = false;
    uint8_t luma_[256] = {};
    int cos127_ = 127, sin127_ = 0;  // hue rotation, scaled by 127
    int saturation64_ = 64;          // saturation gain in 1/64
};

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
