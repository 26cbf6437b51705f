// Colour adjustment: the contrast and saturation gains follow a tangent curve (0.25 .. 1 .. 4
// and 0 .. 1 .. 4), held in fixed point with 6 fraction bits; hue rotates the chroma vector
// with sine and cosine scaled by 127, products shifted by 7 as the original 16-bit arithmetic
// does.

#include "ColorAdjust.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Ostrel {
namespace Kel {
namespace Render {

namespace {

const double kPi = 3.14159265358979323846;
// Computed once when the library is loaded.
const double kAtanQuarter = std::atan(0.25);
const double kAtanFour = std::atan(4.0);
// The 254 steps cover settings -127 .. 127. Since atan(0.25) + atan(4) is pi / 2, setting 0 falls
// on pi / 4, where the gain is 1.
const double kContrastStep = (kAtanFour - kAtanQuarter) / 254.0;
const double kSaturationStep = (kAtanFour - kPi / 4) / 127.0;

inline int clampSigned8(int v) { return std::clamp(v, -128, 127); }

}  // namespace

void ColorAdjust::set(int b, int c, int s, int h) {
    b = std::clamp(b, -127, 127);
    c = std::clamp(c, -127, 127);
    s = std::clamp(s, -127, 127);
    h = std::clamp(h, -127, 127);
    active_ = b || c || s || h;
    // Contrast 127 gives gain 4 (cg64 = 256), 0 gives 64 and -127 gives 16. With brightness 10 and
    // contrast 127, luma 100 becomes (110 * 256) >> 6 = 440, limited to 255.
    const double cg = std::tan(kAtanQuarter + (c + 127) * kContrastStep);
    const int cg64 = int(std::lround(64 * cg));
    for (int y = 0; y < 256; ++y) {
        const int sum = std::clamp(y + b, 0, 255);
        luma_[y] = uint8_t(std::min(255, (sum * cg64) >> 6));
    }
    // The two halves have different steps but meet at pi / 4: -127 gives angle 0 and so a grey
    // picture, 127 gives gain 4.
    const double phi = s < 0 ? (s + 127) * (kPi / 4) / 127.0 : kPi / 4 + s * kSaturationStep;
    saturation64_ = int(std::lround(64 * std::tan(phi)));
    // The full hue range is half a turn either way, so 127 and -127 both negate the chroma.
    const double theta = h * kPi / 127.0;
    cos127_ = int(127 * std::cos(theta));
    sin127_ = int(127 * std::sin(theta));
}

void ColorAdjust::copy(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                       uint8_t* dy, int pitch, uint8_t* du, uint8_t* dv, int chromaPitch) const {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    if (!active_) {
        // Source rows are packed while surface rows lie pitch bytes apart, so planes are copied
        // row by row.
        for (int r = 0; r < height; ++r) std::memcpy(dy + size_t(r) * pitch, y + size_t(r) * width, size_t(width));
        for (int r = 0; r < ch; ++r) {
            std::memcpy(du + size_t(r) * chromaPitch, u + size_t(r) * cw, size_t(cw));
            std::memcpy(dv + size_t(r) * chromaPitch, v + size_t(r) * cw, size_t(cw));
        }
        return;
    }
    for (int r = 0; r < height; ++r) {
        const uint8_t* in = y + size_t(r) * width;
        uint8_t* out = dy + size_t(r) * pitch;
        for (int i = 0; i < width; ++i) out[i] = luma_[in[i]];
    }
    for (int r = 0; r < ch; ++r) {
        const uint8_t* iu = u + size_t(r) * cw;
        const uint8_t* iv = v + size_t(r) * cw;
        uint8_t* ou = du + size_t(r) * chromaPitch;
        uint8_t* ov = dv + size_t(r) * chromaPitch;
        for (int i = 0; i < cw; ++i) {
            const int su = int(iu[i]) - 128, sv = int(iv[i]) - 128;
            // Scaling by 127 but shifting by 7 shrinks values slightly: at hue 0, 100 becomes 99.
            // The clamp is needed because rotation can leave the signed byte range: at hue 32, su
            // = 127 and sv = -128 give 178, held at 127.
            const int ru = clampSigned8((su * cos127_ - sv * sin127_) >> 7);
            const int rv = clampSigned8((su * sin127_ + sv * cos127_) >> 7);
            // Clamping again after the gain keeps 128 plus the result within 0 .. 255.
            ou[i] = uint8_t(128 + clampSigned8((ru * saturation64_) >> 6));
            ov[i] = uint8_t(128 + clampSigned8((rv * saturation64_) >> 6));
        }
    }
}

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
