/*
 * Works out which picture rectangle a zoomed window shows and where the navigator lies. A point
 * first moves the origin, the origin then gives the centre of the view, and the view is scaled to
 * picture pixels and shifted inside the picture. All work is done on a copy that replaces the
 * caller's state at the end.
 */
#include "ZoomGeometry.h"

#include <algorithm>

namespace Ostrel {
namespace Kel {
namespace Render {

bool computeZoomGeometry(ZoomState& state, int W, int H, int picW, int picH, int SW, int SH, const int* point) {
    if (W <= 0 || H <= 0 || picW <= 0 || picH <= 0 || SW <= 0 || SH <= 0) return false;
    ZoomState s = state;
    if (point) {
        // A point comes from the caller (through the worker's link): outside the client area it
        // stands for the nearest edge, so that nothing below overflows.
        const int x = std::min(std::max(point[0], 0), W), y = std::min(std::max(point[1], 0), H);
        const int cw = int(W - 0.3 * W), ch = int(H - 0.3 * H);
        if (x > cw && y > ch) {
            // The lower-right navigator corner stands for the whole window.
            s.inside = false;
            // With W = 1000, cw is 700, so x = 850 gives 500, the middle of the window.
            s.originX = int((x - cw) / 0.3);
            s.originY = int((y - ch) / 0.3);
        } else {
            // A drag moves the origin by a fixed step per call, whatever the distance: 5 pixels at
            // rate 0.5.
            const int step = int(s.rate * 10);
            if (x < s.lastX) s.originX -= step;
            else if (x > s.lastX) s.originX += step;
            if (y < s.lastY) s.originY -= step;
            else if (y > s.lastY) s.originY += step;
            // These are still the view sizes of the previous call; the new ones are set further
            // down.
            const int hw = s.viewWidth / 2, hh = s.viewHeight / 2;
            s.originX = std::min(std::max(s.originX, hw), W - hw);
            s.originY = std::min(std::max(s.originY, hh), H - hh);
            s.lastX = x;
            s.lastY = y;
            s.inside = true;
        }
    }
    int cx, cy;
    if (s.inside || (!point && s.fromFarEdges)) {
        cx = W - s.originX;
        cy = H - s.originY;
    } else {
        cx = s.originX;
        cy = s.originY;
        if (point) {
            // Stored from the far edge, so a later call without a point finds the same centre: 300
            // of 1000 is kept as 700.
            s.originX = W - cx;
            s.originY = H - cy;
        }
    }
    if (point) s.fromFarEdges = true;
    s.viewWidth = int(float(W) * s.rate);
    s.viewHeight = int(float(H) * s.rate);
    const float sx = float(picW) / float(W), sy = float(picH) / float(H);
    const int hw = s.viewWidth / 2, hh = s.viewHeight / 2;
    auto even = [](int v) { return (v % 2 != 0) ? v + 1 : v; };
    RECT r{even(int(float(cx - hw) * sx)), even(int(float(cy - hh) * sy)), even(int(float(cx + hw) * sx)),
           even(int(float(cy + hh) * sy))};
    // Shifting both edges keeps the size: -20 to 480 becomes 0 to 500.
    if (r.left < 0) {
        r.right -= r.left;
        r.left = 0;
    }
    if (r.top < 0) {
        r.bottom -= r.top;
        r.top = 0;
    }
    if (r.right > picW) {
        r.left += picW - r.right;
        r.right = picW;
    }
    if (r.bottom > picH) {
        r.top += picH - r.bottom;
        r.bottom = picH;
    }
    s.source = r;
    s.border = std::max(1, int(sy));
    s.navigator = RECT{int(SW - 0.3 * SW), int(SH - 0.3 * SH), SW - s.border, SH - s.border};
    state = s;
    return true;
}

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
