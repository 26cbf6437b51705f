// Pieces of the presenter checked on their own: zoom and PTZ geometry, colour adjustment, text
// templates.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>

#include "ColorAdjust.h"
#include "TextureDrawBorderFont.h"
#include "ZoomGeometry.h"

using namespace Ostrel::Kel::Render;

namespace {

struct GeometryCase {
    const char* name;
    float rate;
    int client[2];
    int picture[2];
    std::vector<std::array<int, 2>> points;  // setDigitalPTZOrigin calls, in order
    RECT source;
    int origin[2];
};

void PrintTo(const GeometryCase& k, std::ostream* os) { *os << k.name; }

// What the presenter does: the origin is taken from the first point when not set.
ZoomState run(const GeometryCase& k) {
    ZoomState s;
    s.rate = k.rate;
    EXPECT_TRUE(computeZoomGeometry(s, k.client[0], k.client[1], k.picture[0], k.picture[1], 1920, 1080, nullptr));
    for (const auto& p : k.points) {
        if (s.originX == -1 || s.originY == -1) {
            s.originX = s.lastX = p[0];
            s.originY = s.lastY = p[1];
        }
        EXPECT_TRUE(computeZoomGeometry(s, k.client[0], k.client[1], k.picture[0], k.picture[1], 1920, 1080, p.data()));
    }
    return s;
}

class GeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTest, SourceRectangleAndOrigin) {
    const GeometryCase& k = GetParam();
    ZoomState s = run(k);
    EXPECT_EQ(s.source.left, k.source.left);
    EXPECT_EQ(s.source.top, k.source.top);
    EXPECT_EQ(s.source.right, k.source.right);
    EXPECT_EQ(s.source.bottom, k.source.bottom);
    EXPECT_EQ(s.originX, k.origin[0]);
    EXPECT_EQ(s.originY, k.origin[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Worked, GeometryTest,
    ::testing::Values(
        // Centre (500, 400): the origin set by a first point in the window, then dragging.
        GeometryCase{"HalfZoomCentred", 0.5f, {1000, 800}, {1920, 1080}, {{500, 400}}, {480, 270, 1440, 810}, {500, 400}},
        // Zoom before any PTZ centres on (-1, -1): shifted to start at (0, 0), same size.
        GeometryCase{"ZoomAloneStartsAtTheCorner", 0.5f, {1000, 800}, {1920, 1080}, {}, {0, 0, 958, 538}, {-1, -1}},
        // A point in the lower-right corner maps onto the whole window.
        GeometryCase{"CornerPointMapsTheWindow", 0.5f, {1000, 800}, {1920, 1080}, {{850, 740}}, {480, 540, 1440, 1080}, {500, 200}},
        // Dragging right moves the origin by trunc(rate x 10) whatever the distance.
        GeometryCase{"DragMovesByRateTimesTen", 0.5f, {1000, 800}, {1920, 1080}, {{500, 400}, {900, 400}, {901, 400}},
                     {460, 270, 1420, 810}, {510, 400}},
        // Whole picture at rate 1.0.
        GeometryCase{"FullRate", 1.0f, {1000, 800}, {1920, 1080}, {{500, 400}}, {0, 0, 1920, 1080}, {500, 400}}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

// After a point in the navigator corner the stored origin counts from the far edges (500, 200
// for a centre of (500, 600)); a later recomputation without a point (a resized window, a new
// zoom rate) must keep that centre, not jump to its mirror image.
TEST(GeometryEdgeTest, RecomputingWithoutAPointKeepsTheCentre) {
    ZoomState s;
    s.rate = 0.5f;
    ASSERT_TRUE(computeZoomGeometry(s, 1000, 800, 1920, 1080, 1920, 1080, nullptr));
    const int corner[2] = {850, 740};
    s.originX = s.lastX = corner[0];
    s.originY = s.lastY = corner[1];
    ASSERT_TRUE(computeZoomGeometry(s, 1000, 800, 1920, 1080, 1920, 1080, corner));
    const RECT shown = s.source;
    EXPECT_FALSE(s.inside);
    ASSERT_TRUE(computeZoomGeometry(s, 1000, 800, 1920, 1080, 1920, 1080, nullptr));
    EXPECT_EQ(s.source.left, shown.left);
    EXPECT_EQ(s.source.top, shown.top);
    EXPECT_EQ(s.source.bottom, shown.bottom);
}

TEST(GeometryEdgeTest, NavigatorBorderAndZeroSizes) {
    ZoomState s;
    s.rate = 0.5f;
    ASSERT_TRUE(computeZoomGeometry(s, 1000, 800, 1920, 1080, 1920, 1080, nullptr));
    EXPECT_EQ(s.border, 1);
    EXPECT_EQ(s.navigator.left, 1344);
    EXPECT_EQ(s.navigator.top, 756);
    EXPECT_EQ(s.navigator.right, 1919);
    EXPECT_EQ(s.navigator.bottom, 1079);
    ZoomState before = s;
    const int point[2] = {10, 10};
    EXPECT_FALSE(computeZoomGeometry(s, 0, 800, 1920, 1080, 1920, 1080, point));
    EXPECT_FALSE(computeZoomGeometry(s, 1000, 800, 0, 1080, 1920, 1080, nullptr));
    EXPECT_EQ(s.originX, before.originX);
    EXPECT_EQ(s.source.right, before.source.right);
    // A tall picture: border = trunc(picture height / client height).
    ASSERT_TRUE(computeZoomGeometry(s, 100, 100, 400, 350, 1920, 1080, nullptr));
    EXPECT_EQ(s.border, 3);
    EXPECT_EQ(s.navigator.right, 1917);
}

// Points from the caller are any int: past the client area they act as the nearest edge, and the
// shown part always lies inside the picture (no overflow on the way: UBSan checks that).
TEST(ZoomGeometryTest, PointsFarOutsideTheClientAreaActAsItsEdges) {
    const int far[][2] = {{INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}, {INT_MIN, INT_MAX},
                          {2000000000, 5}, {5, -2000000000}};
    for (const auto& p : far) {
        SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
        for (int twice = 0; twice < 2; ++twice) {  // a second point starts from the first's state
            ZoomState s;
            s.rate = 0.5f;
            ASSERT_TRUE(computeZoomGeometry(s, 1000, 800, 1920, 1080, 1920, 1080, nullptr));
            ASSERT_TRUE(computeZoomGeometry(s, 1000, 800, 1920, 1080, 1920, 1080, p));
            if (twice) ASSERT_TRUE(computeZoomGeometry(s, 1000, 800, 1920, 1080, 1920, 1080, p));
            const int clamped[2] = {std::min(std::max(p[0], 0), 1000), std::min(std::max(p[1], 0), 800)};
            ZoomState edge;
            edge.rate = 0.5f;
            ASSERT_TRUE(computeZoomGeometry(edge, 1000, 800, 1920, 1080, 1920, 1080, nullptr));
            ASSERT_TRUE(computeZoomGeometry(edge, 1000, 800, 1920, 1080, 1920, 1080, clamped));
            if (twice) ASSERT_TRUE(computeZoomGeometry(edge, 1000, 800, 1920, 1080, 1920, 1080, clamped));
            EXPECT_EQ(s.source.left, edge.source.left);
            EXPECT_EQ(s.source.top, edge.source.top);
            EXPECT_GE(s.source.left, 0);
            EXPECT_GE(s.source.top, 0);
            EXPECT_LE(s.source.right, 1920);
            EXPECT_LE(s.source.bottom, 1080);
            EXPECT_GT(s.source.right, s.source.left);
            EXPECT_GT(s.source.bottom, s.source.top);
        }
    }
}

// ---- colour --------------------------------------------------------------------------------

struct Sample {
    uint8_t y, u, v;
};

Sample adjust(const ColorAdjust& a, Sample in) {
    uint8_t y[4] = {in.y, in.y, in.y, in.y}, u = in.u, v = in.v, oy[4], ou, ov;
    a.copy(y, &u, &v, 2, 2, oy, 2, &ou, &ov, 1);
    return Sample{oy[3], ou, ov};
}

TEST(ColorAdjustTest, GainsFollowTheTangentCurves) {
    ColorAdjust a;
    a.set(0, 0, 0, 0);
    EXPECT_FALSE(a.active());
    Sample s = adjust(a, {150, 90, 200});
    EXPECT_EQ(s.y, 150);
    EXPECT_EQ(s.u, 90);
    EXPECT_EQ(s.v, 200);

    a.set(0, -127, 0, 0);  // contrast gain 0.25; chroma only through the 127/128 of the hue step
    s = adjust(a, {200, 90, 200});
    EXPECT_EQ(s.y, 50);
    EXPECT_EQ(s.u, 90);   // (-38 x 127) >> 7 = -38
    EXPECT_EQ(s.v, 199);  // (72 x 127) >> 7 = 71
    a.set(0, 127, 0, 0);  // contrast gain 4, saturated
    EXPECT_EQ(adjust(a, {60, 128, 128}).y, 240);
    EXPECT_EQ(adjust(a, {64, 128, 128}).y, 255);
    a.set(-100, 0, 0, 0);  // brightness saturates at 0 before the gain
    EXPECT_EQ(adjust(a, {60, 128, 128}).y, 0);

    a.set(0, 0, -127, 0);  // saturation 0: grey
    s = adjust(a, {150, 20, 250});
    EXPECT_EQ(s.u, 128);
    EXPECT_EQ(s.v, 128);
    a.set(0, 0, 127, 0);  // saturation gain 4, saturated to the signed-byte range
    s = adjust(a, {150, 118, 138});
    EXPECT_EQ(s.u, 128 - 40);
    EXPECT_EQ(s.v, 128 + 36);  // (10 x 127) >> 7 = 9, x 4
    EXPECT_EQ(adjust(a, {150, 20, 250}).u, 0);

    a.set(0, 0, 0, 127);  // hue by pi: chroma changes sign
    s = adjust(a, {150, 90, 200});
    EXPECT_EQ(s.u, 165);
    EXPECT_EQ(s.v, 56);
    EXPECT_EQ(s.y, 150);
}

// ---- text templates ------------------------------------------------------------------------

class Values : public IOsdValueSource {
public:
    void osdValue(unsigned type, void* out) override {
        switch (type) {
            case OSD_VIDEO_NAME: *static_cast<std::string*>(out) = "H264"; break;
            case OSD_AUDIO_NAME: *static_cast<std::string*>(out) = "G711A"; break;
            case OSD_STREAM_RATE: *static_cast<int*>(out) = rate; break;
            case OSD_STREAM_FPS: *static_cast<int*>(out) = 25; break;
            case OSD_MEASURED_FPS: *static_cast<int*>(out) = 24; break;
            case OSD_PRESENT_FPS: *static_cast<int*>(out) = 25; break;
        }
    }
    int rate = 2048;
};

std::string formatted(const char* text, Values& values, int presentRate = 0) {
    CTextureDrawBorderFont t(nullptr, "楷体", &values);
    t.setPresentRate(presentRate);
    // Drawing without a device stops at the texture; the text and template are set by then.
    t.draw(text, 0, 0xFFFFFFFF, nullptr);
    return t.format();
}

TEST(OsdTemplateTest, FieldsAreFilledFromLiveValues) {
    Values values;
    EXPECT_EQ(formatted("%FPS:r%/%FPS:v%/%FPS:d% %BR:Kbps% %NAME:v%/%NAME:a%", values, 25),
              "25/25/24 2048Kbps H264/G711A");
    values.rate = 1536;
    EXPECT_EQ(formatted("%BR:Mbps%", values), "1.50Mbps");
    EXPECT_EQ(formatted("[%BR:bps%]", values), "[]");       // unknown sub-key: the field goes
    EXPECT_EQ(formatted("a%WHAT%b", values), "ab");
    EXPECT_EQ(formatted("\\%BR:Kbps%", values), "\\%BR:Kbps%");  // escaped: not a field
    EXPECT_EQ(formatted("plain", values), "plain");
    EXPECT_EQ(formatted("%FPS:r%", values, 0), "25");  // no measured rate: the back end's
    const std::string time = formatted("%TIME:HH:mm%", values);
    ASSERT_EQ(time.size(), 5u);
    EXPECT_EQ(time[2], ':');
    EXPECT_EQ(formatted("%TIME%", values).size(), std::string("2026-01-02 03:04:05").size());

    CTextureDrawBorderFont plain(nullptr, "楷体", &values);
    plain.draw("no fields", 0, 0, nullptr);
    EXPECT_FALSE(plain.isTemplate());
    CTextureDrawBorderFont line(nullptr, "楷体", &values);
    line.draw("%FPS:v%", 0, 0, nullptr);
    EXPECT_TRUE(line.isTemplate());
}

}  // namespace
