#pragma once

// Digital zoom and PTZ geometry: how the zoom rate, the PTZ origin and the pointer positions
// become the shown part of the picture (picture pixels) and the navigator's rectangle in the
// lower-right 30 % of the screen-size surface.

#include "D3D/Win.h"

namespace Ostrel {
namespace Kel {
namespace Render {

struct ZoomState {
    float rate = 1.0f;
    int originX = -1, originY = -1;  // -1: not set
    int lastX = 0, lastY = 0;
    bool inside = false;  // the origin was last moved by dragging (counts from the right/bottom)
    // The origin counts from the right and bottom edges: after dragging, and after a point in
    // the navigator corner (whose origin is stored in that form too). A recomputation without a
    // point keeps the same centre either way.
    bool fromFarEdges = false;
    int viewWidth = 0, viewHeight = 0;
    RECT source{0, 0, 0, 0};
    RECT navigator{0, 0, 0, 0};
    int border = 1;
    bool ptzActive = false;
    RECT lastClient{0, 0, 0, 0};
};

// Recomputes `state` for a client area, picture and screen size, with an optional pointer
// position (null: none). False, with `state` unchanged, when any size is zero or negative.
bool computeZoomGeometry(ZoomState& state, int clientWidth, int clientHeight, int pictureWidth,
                         int pictureHeight, int screenWidth, int screenHeight, const int* point);

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
