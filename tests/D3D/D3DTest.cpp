// The software Direct3D layer: windows, surfaces, StretchRect colours, the textured quad with
// alpha test and blending, presents with scaling and dirty regions, fault knobs, D3DX files and
// bordered text.

#include <unistd.h>

#include <cstdio>

#include <jpeglib.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "D3D/ImageFiles.h"
#include "D3D/Text.h"
#include "D3D/d3d9.h"
#include "D3D/d3dx9.h"
#include "D3DTestSupport.h"

using namespace rendertest;
namespace fs = std::filesystem;

namespace {

// A device for a window with a back buffer of the given size.
IDirect3DDevice9Ex* makeDevice(IDirect3D9Ex* d3d, HWND window, UINT width, UINT height) {
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = width;
    pp.BackBufferHeight = height;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.hDeviceWindow = window;
    pp.Windowed = 1;
    IDirect3DDevice9Ex* device = nullptr;
    if (FAILED(d3d->CreateDeviceEx(0, D3DDEVTYPE_HAL, window, D3DCREATE_MULTITHREADED, &pp, nullptr, &device)))
        return nullptr;
    return device;
}

// Fills a YV12 surface with one colour.
void fillYv12(IDirect3DSurface9* s, uint8_t y, uint8_t u, uint8_t v) {
    D3DLOCKED_RECT locked;
    ASSERT_EQ(s->LockRect(&locked, nullptr, 0), D3D_OK);
    const int h = int(s->height()), pitch = locked.Pitch, ch = (h + 1) / 2;
    auto* p = static_cast<uint8_t*>(locked.pBits);
    std::memset(p, y, size_t(pitch) * h);
    std::memset(p + size_t(pitch) * h, v, size_t(pitch / 2) * ch);
    std::memset(p + size_t(pitch) * h + size_t(pitch / 2) * ch, u, size_t(pitch / 2) * ch);
    ASSERT_EQ(s->UnlockRect(), D3D_OK);
}

uint32_t pixelOf(IDirect3DSurface9* s, int x, int y) {
    return reinterpret_cast<const uint32_t*>(s->bits() + size_t(y) * s->pitch())[x];
}

class D3DTest : public ::testing::Test {
protected:
    void SetUp() override {
        D3DLayer::resetFaultsForTests();
        ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d_), D3D_OK);
    }
    void TearDown() override {
        if (d3d_) d3d_->Release();
        D3DLayer::resetFaultsForTests();
    }
    IDirect3D9Ex* d3d_ = nullptr;
};

TEST(OffscreenWindowTest, LivesFromCreateToDestroy) {
    EXPECT_FALSE(IsWindow(0));
    HWND w = D3DLayer::createOffscreenWindow(64, 48);
    EXPECT_NE(w & D3DLayer::kOffscreenBit, 0u);
    EXPECT_TRUE(IsWindow(w));
    RECT r;
    ASSERT_TRUE(GetClientRect(w, &r));
    EXPECT_EQ(r.right, 64);
    EXPECT_EQ(r.bottom, 48);
    ASSERT_TRUE(D3DLayer::resizeOffscreenWindow(w, 10, 0));
    ASSERT_TRUE(GetClientRect(w, &r));
    EXPECT_EQ(r.right, 10);
    EXPECT_EQ(r.bottom, 0);
    Pixels p = readWindow(w);
    EXPECT_EQ(p.data.size(), 0u);
    EXPECT_TRUE(D3DLayer::destroyOffscreenWindow(w));
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(GetClientRect(w, &r));
    EXPECT_FALSE(D3DLayer::destroyOffscreenWindow(w));
}

TEST(ScreenSizeTest, SetForTestsWins) {
    D3DLayer::setScreenSizeForTests(640, 360);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 640);
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 360);
    EXPECT_EQ(GetSystemMetrics(42), 0);
    D3DLayer::setScreenSizeForTests(0, 0);
    EXPECT_GT(GetSystemMetrics(SM_CXSCREEN), 0);
}

TEST_F(D3DTest, StretchRectConvertsBt601AndScalesTheChosenPart) {
    OffscreenWindow window(32, 32);
    IDirect3DDevice9Ex* device = makeDevice(d3d_, window.id(), 32, 32);
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9* yv12 = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(64, 48, D3DFMT_YV12, D3DPOOL_DEFAULT, &yv12, nullptr), D3D_OK);
    IDirect3DSurface9* target = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(40, 30, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &target, nullptr), D3D_OK);

    struct Case {
        uint8_t y, u, v;
    } cases[] = {{128, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.y));
        fillYv12(yv12, c.y, c.u, c.v);
        ASSERT_EQ(device->StretchRect(yv12, nullptr, target, nullptr, D3DTEXF_LINEAR), D3D_OK);
        EXPECT_TRUE(colourNear(rgbOf(pixelOf(target, 20, 15)), bt601(c.y, c.u, c.v), 2));
    }

    // Left half white, right half black: only the left half, stretched over the whole target.
    D3DLOCKED_RECT locked;
    ASSERT_EQ(yv12->LockRect(&locked, nullptr, 0), D3D_OK);
    for (int row = 0; row < 48; ++row)
        for (int col = 0; col < 64; ++col)
            static_cast<uint8_t*>(locked.pBits)[row * locked.Pitch + col] = col < 32 ? 235 : 16;
    ASSERT_EQ(yv12->UnlockRect(), D3D_OK);
    RECT left{0, 0, 32, 48};
    ASSERT_EQ(device->StretchRect(yv12, &left, target, nullptr, D3DTEXF_LINEAR), D3D_OK);
    for (int x : {0, 20, 39}) EXPECT_TRUE(colourNear(rgbOf(pixelOf(target, x, 10)), Rgb{255, 255, 255}, 2)) << x;

    // Rectangles outside a surface and wrong formats are refused.
    RECT outside{0, 0, 41, 30};
    EXPECT_EQ(device->StretchRect(yv12, nullptr, target, &outside, D3DTEXF_LINEAR), D3DERR_INVALIDCALL);
    RECT empty{5, 5, 5, 9};
    EXPECT_EQ(device->StretchRect(yv12, &empty, target, nullptr, D3DTEXF_LINEAR), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->StretchRect(target, nullptr, yv12, nullptr, D3DTEXF_LINEAR), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->ColorFill(yv12, nullptr, 0), D3DERR_INVALIDCALL);

    RECT part{10, 10, 20, 20};
    ASSERT_EQ(device->ColorFill(target, &part, 0xFF00FF00), D3D_OK);
    EXPECT_EQ(pixelOf(target, 10, 10) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(pixelOf(target, 19, 19) & 0xFFFFFF, 0x00FF00u);
    EXPECT_NE(pixelOf(target, 20, 20) & 0xFFFFFF, 0x00FF00u);
    target->Release();
    yv12->Release();
    device->Release();
}

// Writes a YV12 picture whose samples come from f(plane, column, row) (plane 0 luma, 1 U, 2 V;
// chroma positions are in chroma samples).
template <typename F>
void paintYv12(IDirect3DSurface9* s, F f) {
    D3DLOCKED_RECT locked;
    ASSERT_EQ(s->LockRect(&locked, nullptr, 0), D3D_OK);
    const int w = int(s->width()), h = int(s->height()), pitch = locked.Pitch, cpitch = pitch / 2;
    auto* y = static_cast<uint8_t*>(locked.pBits);
    uint8_t* v = y + size_t(pitch) * h;
    uint8_t* u = v + size_t(cpitch) * ((h + 1) / 2);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) y[size_t(r) * pitch + c] = uint8_t(f(0, c, r));
    for (int r = 0; r < (h + 1) / 2; ++r)
        for (int c = 0; c < (w + 1) / 2; ++c) {
            u[size_t(r) * cpitch + c] = uint8_t(f(1, c, r));
            v[size_t(r) * cpitch + c] = uint8_t(f(2, c, r));
        }
    ASSERT_EQ(s->UnlockRect(), D3D_OK);
}

// Shrinking a picture several times over: each part keeps its colour up to the target's edges
// (the cells at a ragged edge take the pixels left over), the chosen part of the source is the
// one shown, and detail finer than a target pixel is averaged, not sampled: stripes one pixel
// wide come out as their mean where a cell holds whole pairs of them, and at a third of their
// contrast at most where it holds three.
TEST_F(D3DTest, StretchRectShrinksByAveragingAndKeepsColoursToTheEdges) {
    OffscreenWindow window(32, 32);
    IDirect3DDevice9Ex* device = makeDevice(d3d_, window.id(), 32, 32);
    ASSERT_NE(device, nullptr);
    // Quadrants of a sw x sh picture, each its own colour (YUV of red, green, blue, grey).
    const int quadrant[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {128, 128, 128}};
    struct Case {
        int sw, sh;   // the picture
        RECT from;    // its part that is shown; right 0: all of it
        int tw, th;   // the target
    } cases[] = {
        {192, 108, {0, 0, 0, 0}, 64, 36},       // 3:1 both ways
        {192, 108, {0, 0, 0, 0}, 24, 13},       // 8:1 and a little more
        {200, 100, {0, 0, 0, 0}, 70, 40},       // 2:1 cells, the rest scaled
        {97, 61, {0, 0, 0, 0}, 30, 20},         // odd sizes: ragged last cells
        {300, 160, {100, 40, 292, 148}, 64, 36}, // a part, shrunk 3:1
        {256, 144, {0, 0, 0, 0}, 64, 36},       // 4:1
        {134, 74, {0, 0, 0, 0}, 33, 37},        // 4:1 across with a ragged last column, 2:1 down
        {512, 288, {0, 0, 0, 0}, 32, 18},       // 16:1
        {1920, 1080, {0, 0, 0, 0}, 640, 360},   // a 1080p picture into a 640x360 window
        {1920, 1080, {0, 0, 0, 0}, 240, 135}    // and into a tile of a 64-view wall
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " + std::to_string(c.tw) + "x" +
                     std::to_string(c.th));
        const RECT from = c.from.right ? c.from : RECT{0, 0, c.sw, c.sh};
        const int midX = (from.left + from.right) / 2, midY = (from.top + from.bottom) / 2;
        IDirect3DSurface9* picture = nullptr;
        ASSERT_EQ(device->CreateOffscreenPlainSurface(UINT(c.sw), UINT(c.sh), D3DFMT_YV12, D3DPOOL_DEFAULT, &picture,
                                                      nullptr), D3D_OK);
        IDirect3DSurface9* target = nullptr;
        ASSERT_EQ(device->CreateOffscreenPlainSurface(UINT(c.tw), UINT(c.th), D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                                      &target, nullptr), D3D_OK);
        // Quadrants around the middle of the shown part; outside it, white.
        paintYv12(picture, [&](int plane, int x, int y) {
            const int px = plane ? 2 * x : x, py = plane ? 2 * y : y;
            if (px < from.left || px >= from.right || py < from.top || py >= from.bottom) return plane ? 128 : 235;
            return quadrant[(py >= midY ? 2 : 0) + (px >= midX ? 1 : 0)][plane];
        });
        ASSERT_EQ(device->StretchRect(picture, c.from.right ? &c.from : nullptr, target, nullptr, D3DTEXF_LINEAR),
                  D3D_OK);
        const int x[2] = {0, c.tw - 1}, y[2] = {0, c.th - 1};
        for (int q = 0; q < 4; ++q) {
            const Rgb want = bt601(quadrant[q][0], quadrant[q][1], quadrant[q][2]);
            const int cx = x[q & 1], cy = y[q >> 1];
            EXPECT_TRUE(colourNear(rgbOf(pixelOf(target, cx, cy)), want, 3)) << "corner " << q;
            const int ix = (q & 1) ? c.tw * 3 / 4 : c.tw / 4, iy = (q >> 1) ? c.th * 3 / 4 : c.th / 4;
            EXPECT_TRUE(colourNear(rgbOf(pixelOf(target, ix, iy)), want, 3)) << "inside " << q;
        }

        // Stripes one pixel wide, across or down: every target pixel is their mean within a little.
        for (bool across : {false, true}) {
            paintYv12(picture, [&](int plane, int px, int py) { return plane ? 128 : ((across ? py : px) % 2 ? 16 : 235); });
            ASSERT_EQ(device->StretchRect(picture, c.from.right ? &c.from : nullptr, target, nullptr, D3DTEXF_LINEAR),
                      D3D_OK);
            const Rgb want = bt601(126, 128, 128);
            int worst = 0;
            for (int ty = 0; ty < c.th; ++ty)
                for (int tx = 0; tx < c.tw; ++tx) worst = std::max(worst, std::abs(rgbOf(pixelOf(target, tx, ty)).g - want.g));
            const int factor = across ? (from.bottom - from.top) / c.th : (from.right - from.left) / c.tw;
            const bool evenCells = factor % 2 == 0;  // cells of an even size hold whole stripe pairs
            EXPECT_LE(worst, evenCells ? 6 : 60) << (across ? "across" : "down");
        }

        // Noise: the box pass on the processor's vector extensions gives the same pixels as its
        // portable code.
        paintYv12(picture, [&](int plane, int px, int py) {
            return int((uint32_t(px) * 2654435761u ^ uint32_t(py) * 40503u ^ uint32_t(plane) * 97u) >> 13 & 0xFF);
        });
        std::vector<uint32_t> portable;
        for (bool portableOnly : {true, false}) {
            D3DLayer::setPortableBoxPassForTests(portableOnly);
            ASSERT_EQ(device->StretchRect(picture, c.from.right ? &c.from : nullptr, target, nullptr, D3DTEXF_LINEAR),
                      D3D_OK);
            std::vector<uint32_t> pixels;
            for (int ty = 0; ty < c.th; ++ty)
                for (int tx = 0; tx < c.tw; ++tx) pixels.push_back(pixelOf(target, tx, ty));
            if (portableOnly)
                portable = pixels;
            else
                EXPECT_TRUE(pixels == portable) << "the vector box pass differs from the portable one";
        }
        D3DLayer::setPortableBoxPassForTests(false);
        target->Release();
        picture->Release();
    }
    device->Release();
}

// A YV12 surface shows its caller's planes without a copy: what StretchRect reads is the
// caller's memory until the surface keeps a copy (keepPlanes, LockRect, bits()); a record that
// already reads the surface is drawn with the picture it was recorded with.
TEST_F(D3DTest, ASurfaceShowsItsCallersPlanesUntilItKeepsACopy) {
    OffscreenWindow window(32, 16);
    IDirect3DDevice9Ex* device = makeDevice(d3d_, window.id(), 32, 16);
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9* picture = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(32, 16, D3DFMT_YV12, D3DPOOL_DEFAULT, &picture, nullptr), D3D_OK);
    IDirect3DSurface9* target = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(32, 16, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &target, nullptr), D3D_OK);
    // The caller's planes, rows wider than the picture: Y 48 a row, U and V 24.
    std::vector<uint8_t> y(48 * 16), u(24 * 8), v(24 * 8);
    auto paint = [&](const uint8_t (&c)[3]) {
        std::fill(y.begin(), y.end(), c[0]);
        std::fill(u.begin(), u.end(), c[1]);
        std::fill(v.begin(), v.end(), c[2]);
    };
    const uint8_t red[3] = {81, 90, 240}, blue[3] = {41, 240, 110}, grey[3] = {128, 128, 128};
    auto shows = [&](const uint8_t (&c)[3]) {
        EXPECT_EQ(device->StretchRect(picture, nullptr, target, nullptr, D3DTEXF_LINEAR), D3D_OK);
        return colourNear(rgbOf(pixelOf(target, 31, 15)), bt601(c[0], c[1], c[2]), 3);
    };

    paint(red);
    ASSERT_EQ(picture->showPlanes(y.data(), 48, u.data(), v.data(), 24), D3D_OK);
    EXPECT_TRUE(picture->showsPlanes(y.data()));
    EXPECT_TRUE(shows(red));
    paint(blue);  // no copy was taken: the surface shows what the planes hold now
    EXPECT_TRUE(shows(blue));
    picture->keepPlanes();
    EXPECT_FALSE(picture->showsPlanes(y.data()));
    paint(grey);
    EXPECT_TRUE(shows(blue));

    // Locking takes the shown planes over first, so a write changes that picture.
    ASSERT_EQ(picture->showPlanes(y.data(), 48, u.data(), v.data(), 24), D3D_OK);
    D3DLOCKED_RECT locked;
    ASSERT_EQ(picture->LockRect(&locked, nullptr, 0), D3D_OK);
    std::memset(locked.pBits, 235, 32);  // the first row white
    ASSERT_EQ(picture->UnlockRect(), D3D_OK);
    paint(red);
    EXPECT_TRUE(shows(grey));
    EXPECT_TRUE(colourNear(rgbOf(pixelOf(target, 5, 0)), bt601(235, 128, 128), 3));

    // A record of the back buffer reads the surface: showing other planes draws it first.
    IDirect3DSurface9* backBuffer = nullptr;
    ASSERT_EQ(device->GetRenderTarget(0, &backBuffer), D3D_OK);
    ASSERT_EQ(device->StretchRect(picture, nullptr, backBuffer, nullptr, D3DTEXF_LINEAR), D3D_OK);
    ASSERT_EQ(picture->showPlanes(y.data(), 48, u.data(), v.data(), 24), D3D_OK);
    ASSERT_EQ(device->Present(nullptr, nullptr, 0, nullptr), D3D_OK);
    EXPECT_TRUE(colourNear(readWindow(window.id()).at(20, 12), bt601(grey[0], grey[1], grey[2]), 3));
    EXPECT_TRUE(shows(red));

    // Refusals: a 32-bit surface, a missing plane, rows shorter than the picture, a lock fault
    // (which leaves the planes shown before).
    EXPECT_EQ(target->showPlanes(y.data(), 48, u.data(), v.data(), 24), D3DERR_INVALIDCALL);
    EXPECT_EQ(picture->showPlanes(y.data(), 48, nullptr, v.data(), 24), D3DERR_INVALIDCALL);
    EXPECT_EQ(picture->showPlanes(y.data(), 31, u.data(), v.data(), 24), D3DERR_INVALIDCALL);
    std::vector<uint8_t> other(y.size());
    D3DLayer::failNextLocksForTests(1);
    EXPECT_EQ(picture->showPlanes(other.data(), 48, u.data(), v.data(), 24), D3DERR_WASSTILLDRAWING);
    EXPECT_TRUE(picture->showsPlanes(y.data()));
    picture->keepPlanes();

    backBuffer->Release();
    target->Release();
    picture->Release();
    device->Release();
}

TEST_F(D3DTest, TexturedQuadKeepsTexelsOfAlphaFromEightAndBlendsThem) {
    OffscreenWindow window(64, 64);
    IDirect3DDevice9Ex* device = makeDevice(d3d_, window.id(), 64, 64);
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9* rt = nullptr;
    ASSERT_EQ(device->GetRenderTarget(0, &rt), D3D_OK);
    ASSERT_EQ(device->ColorFill(rt, nullptr, 0xFF404040), D3D_OK);

    IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 1, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &texture, nullptr), D3D_OK);
    D3DLOCKED_RECT locked;
    ASSERT_EQ(texture->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD), D3D_OK);
    const uint32_t texels[4] = {0x00FF0000u, 0x07FF0000u, 0x80FFFFFFu, 0xFF0000FFu};
    std::memcpy(locked.pBits, texels, sizeof texels);
    ASSERT_EQ(texture->UnlockRect(0), D3D_OK);

    // Each texel becomes 4 x 4 pixels: a quad of 16 x 4 at (8, 8).
    struct V {
        float x, y, z, rhw;
        uint32_t diffuse;
        float u, v;
    } quad[4] = {{8, 8, 0, 1, 0xFFFFFFFF, 0, 0}, {24, 8, 0, 1, 0xFFFFFFFF, 1, 0}, {24, 12, 0, 1, 0xFFFFFFFF, 1, 1},
                 {8, 12, 0, 1, 0xFFFFFFFF, 0, 1}};
    IDirect3DVertexBuffer9* vb = nullptr;
    ASSERT_EQ(device->CreateVertexBuffer(sizeof quad, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY,
                                         D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1, D3DPOOL_DEFAULT, &vb, nullptr),
              D3D_OK);
    void* data = nullptr;
    ASSERT_EQ(vb->Lock(0, 0, &data, D3DLOCK_DISCARD), D3D_OK);
    std::memcpy(data, quad, sizeof quad);
    vb->Unlock();

    device->SetRenderState(D3DRS_ALPHABLENDENABLE, 1);
    device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    device->SetRenderState(D3DRS_ALPHATESTENABLE, 1);
    device->SetRenderState(D3DRS_ALPHAREF, 8);
    device->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATEREQUAL);
    device->SetStreamSource(0, vb, 0, 28);
    device->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
    device->SetTexture(0, texture);
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2), D3DERR_INVALIDCALL);  // outside a scene
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);

    EXPECT_EQ(pixelOf(rt, 9, 9) & 0xFFFFFF, 0x404040u);   // alpha 0: tested away
    EXPECT_EQ(pixelOf(rt, 13, 9) & 0xFFFFFF, 0x404040u);  // alpha 7: below the reference 8
    EXPECT_TRUE(colourNear(rgbOf(pixelOf(rt, 17, 9)), Rgb{160, 160, 160}, 1));  // half white on grey
    EXPECT_EQ(pixelOf(rt, 21, 9) & 0xFFFFFF, 0x0000FFu);  // opaque blue
    EXPECT_EQ(pixelOf(rt, 24, 9) & 0xFFFFFF, 0x404040u);  // right of the quad
    EXPECT_EQ(pixelOf(rt, 9, 12) & 0xFFFFFF, 0x404040u);  // below it
    device->SetTexture(0, nullptr);
    device->SetStreamSource(0, nullptr, 0, 0);
    vb->Release();
    texture->Release();
    rt->Release();
    device->Release();
}

TEST_F(D3DTest, PresentScalesToTheClientAndPutsOnlyDirtyRectangles) {
    OffscreenWindow window(100, 50);
    IDirect3DDevice9Ex* device = makeDevice(d3d_, window.id(), 200, 100);
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9* rt = nullptr;
    ASSERT_EQ(device->GetRenderTarget(0, &rt), D3D_OK);
    ASSERT_EQ(device->ColorFill(rt, nullptr, 0xFFFF0000), D3D_OK);
    ASSERT_EQ(device->Present(nullptr, nullptr, 0, nullptr), D3D_OK);
    Pixels p = readWindow(window.id());
    ASSERT_EQ(p.width, 100);
    EXPECT_TRUE(colourNear(p.at(0, 0), Rgb{255, 0, 0}, 0));
    EXPECT_TRUE(colourNear(p.at(99, 49), Rgb{255, 0, 0}, 0));

    ASSERT_EQ(device->ColorFill(rt, nullptr, 0xFF0000FF), D3D_OK);
    std::vector<uint8_t> region(sizeof(RGNDATAHEADER) + 2 * sizeof(RECT));
    RGNDATAHEADER header{32, RDH_RECTANGLES, 2, 2 * sizeof(RECT), RECT{0, 0, 200, 100}};
    const RECT rects[2] = {{0, 0, 100, 50}, {0, 0, 0, 0}};  // an emptied region draws nothing
    std::memcpy(region.data(), &header, sizeof header);
    std::memcpy(region.data() + sizeof header, rects, sizeof rects);
    ASSERT_EQ(device->Present(nullptr, nullptr, 0, reinterpret_cast<RGNDATA*>(region.data())), D3D_OK);
    p = readWindow(window.id());
    EXPECT_TRUE(colourNear(p.at(0, 0), Rgb{0, 0, 255}, 0));
    EXPECT_TRUE(colourNear(p.at(49, 24), Rgb{0, 0, 255}, 0));
    EXPECT_TRUE(colourNear(p.at(50, 24), Rgb{255, 0, 0}, 0));
    EXPECT_TRUE(colourNear(p.at(10, 25), Rgb{255, 0, 0}, 0));
    EXPECT_EQ(D3DLayer::presentCount(window.id()), 2u);

    // A window that went makes presents fail; nothing else happens.
    ASSERT_TRUE(D3DLayer::destroyOffscreenWindow(window.id()));
    EXPECT_TRUE(FAILED(device->Present(nullptr, nullptr, 0, nullptr)));
    rt->Release();
    device->Release();
}

TEST_F(D3DTest, FaultKnobsMakeTheLayerAnswerAsATroubledDriver) {
    OffscreenWindow window(16, 16);
    D3DCAPS9 caps;
    ASSERT_EQ(d3d_->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3D_OK);
    EXPECT_NE(caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES, 0u);
    D3DLayer::setNoDynamicTexturesForTests(true);
    ASSERT_EQ(d3d_->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3D_OK);
    EXPECT_EQ(caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES, 0u);

    D3DLayer::setDeviceCreationFailsForTests(true);
    EXPECT_EQ(makeDevice(d3d_, window.id(), 16, 16), nullptr);
    D3DLayer::resetFaultsForTests();
    EXPECT_EQ(makeDevice(d3d_, 0x12345u | D3DLayer::kOffscreenBit, 16, 16), nullptr);  // no such window

    IDirect3DDevice9Ex* device = makeDevice(d3d_, window.id(), 16, 16);
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9* s = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(8, 8, D3DFMT_YV12, D3DPOOL_DEFAULT, &s, nullptr), D3D_OK);
    D3DLayer::failNextLocksForTests(1);
    D3DLOCKED_RECT locked;
    EXPECT_EQ(s->LockRect(&locked, nullptr, 0), D3DERR_WASSTILLDRAWING);
    EXPECT_EQ(s->LockRect(&locked, nullptr, 0), D3D_OK);
    EXPECT_EQ(s->LockRect(&locked, nullptr, 0), D3DERR_INVALIDCALL);  // already locked
    EXPECT_EQ(s->UnlockRect(), D3D_OK);
    s->Release();

    for (HRESULT state : {D3DERR_DEVICELOST, D3DERR_DEVICENOTRESET}) {
        device->setCooperativeLevelForTests(state);
        EXPECT_EQ(device->TestCooperativeLevel(), state);
        EXPECT_EQ(device->Present(nullptr, nullptr, 0, nullptr), state);
    }
    device->setCooperativeLevelForTests(D3D_OK);
    EXPECT_EQ(device->Present(nullptr, nullptr, 0, nullptr), D3D_OK);
    device->Release();
}

// A quad of one opaque texel over the back-buffer rectangle (x0, y0)-(x1, y1).
struct QuadFixture {
    IDirect3DTexture9* texture = nullptr;
    IDirect3DVertexBuffer9* vb = nullptr;
    void make(IDirect3DDevice9Ex* device, uint32_t texel, float x0, float y0, float x1, float y1) {
        ASSERT_EQ(device->CreateTexture(1, 1, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &texture, nullptr),
                  D3D_OK);
        setTexel(texel);
        struct V {
            float x, y, z, rhw;
            uint32_t diffuse;
            float u, v;
        } quad[4] = {{x0, y0, 0, 1, 0xFFFFFFFF, 0, 0}, {x1, y0, 0, 1, 0xFFFFFFFF, 1, 0},
                     {x1, y1, 0, 1, 0xFFFFFFFF, 1, 1}, {x0, y1, 0, 1, 0xFFFFFFFF, 0, 1}};
        ASSERT_EQ(device->CreateVertexBuffer(sizeof quad, D3DUSAGE_DYNAMIC, D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1,
                                             D3DPOOL_DEFAULT, &vb, nullptr),
                  D3D_OK);
        void* data = nullptr;
        ASSERT_EQ(vb->Lock(0, 0, &data, 0), D3D_OK);
        std::memcpy(data, quad, sizeof quad);
        vb->Unlock();
    }
    void setTexel(uint32_t texel) {
        D3DLOCKED_RECT locked;
        ASSERT_EQ(texture->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD), D3D_OK);
        std::memcpy(locked.pBits, &texel, 4);
        ASSERT_EQ(texture->UnlockRect(0), D3D_OK);
    }
    void draw(IDirect3DDevice9Ex* device) {
        device->SetStreamSource(0, vb, 0, 28);
        device->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
        device->SetTexture(0, texture);
        ASSERT_EQ(device->BeginScene(), D3D_OK);
        ASSERT_EQ(device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2), D3D_OK);
        ASSERT_EQ(device->EndScene(), D3D_OK);
        device->SetTexture(0, nullptr);
        device->SetStreamSource(0, nullptr, 0, 0);
    }
    ~QuadFixture() {
        if (vb) vb->Release();
        if (texture) texture->Release();
    }
};

// The back buffer records a picture stretched over all of it and what is drawn on top, and
// Present draws the record at the client size. Whatever touches the record's inputs or the back
// buffer's memory in between must see (and keep) the pixels as they were drawn.
TEST_F(D3DTest, RecordedBackBufferShowsEveryStepAsItWasDrawn) {
    const Rgb grey = bt601(128, 128, 128), red = bt601(81, 90, 240);
    enum Meddle { Nothing, RewriteThePicture, ReadTheBackBuffer, RedrawTheTexture };
    for (Meddle meddle : {Nothing, RewriteThePicture, ReadTheBackBuffer, RedrawTheTexture}) {
        SCOPED_TRACE(int(meddle));
        OffscreenWindow window(100, 50);
        D3DPRESENT_PARAMETERS pp{};
        pp.BackBufferWidth = 400;
        pp.BackBufferHeight = 200;
        pp.BackBufferFormat = D3DFMT_X8R8G8B8;
        pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        pp.hDeviceWindow = window.id();
        pp.Windowed = 1;
        IDirect3DDevice9Ex* device = nullptr;
        ASSERT_EQ(d3d_->CreateDeviceEx(0, D3DDEVTYPE_HAL, window.id(), 0, &pp, nullptr, &device), D3D_OK);
        IDirect3DSurface9* picture = nullptr;
        ASSERT_EQ(device->CreateOffscreenPlainSurface(64, 48, D3DFMT_YV12, D3DPOOL_DEFAULT, &picture, nullptr), D3D_OK);
        fillYv12(picture, 128, 128, 128);
        IDirect3DSurface9* rt = nullptr;
        ASSERT_EQ(device->GetRenderTarget(0, &rt), D3D_OK);
        QuadFixture quad;
        quad.make(device, 0xFF0000FFu, 0, 100, 200, 200);  // lower left quarter, blue

        ASSERT_EQ(device->StretchRect(picture, nullptr, rt, nullptr, D3DTEXF_LINEAR), D3D_OK);
        RECT upperRight{200, 0, 400, 100};
        ASSERT_EQ(device->StretchRect(picture, nullptr, rt, &upperRight, D3DTEXF_LINEAR), D3D_OK);
        quad.draw(device);
        switch (meddle) {
            case Nothing:
                break;
            case RewriteThePicture:
                fillYv12(picture, 81, 90, 240);
                break;
            case ReadTheBackBuffer:
                EXPECT_TRUE(colourNear(rgbOf(pixelOf(rt, 10, 10)), grey, 2));
                EXPECT_EQ(pixelOf(rt, 10, 150) & 0xFFFFFF, 0x0000FFu);
                break;
            case RedrawTheTexture:
                quad.setTexel(0xFFFF0000u);
                break;
        }
        // Drawn after the meddling: the picture as it is now, in the lower right quarter.
        RECT lowerRight{200, 100, 400, 200};
        ASSERT_EQ(device->StretchRect(picture, nullptr, rt, &lowerRight, D3DTEXF_LINEAR), D3D_OK);
        ASSERT_EQ(device->Present(nullptr, nullptr, 0, nullptr), D3D_OK);
        EXPECT_EQ(D3DLayer::lastPresentPath(window.id()), D3DLayer::PresentOffscreen);
        Pixels p = readWindow(window.id());
        ASSERT_EQ(p.width, 100);
        const Rgb now = meddle == RewriteThePicture ? red : grey;
        EXPECT_TRUE(colourNear(p.at(10, 10), grey, 2));    // upper left: the first picture
        EXPECT_TRUE(colourNear(p.at(75, 10), grey, 2));    // upper right: the same picture again
        EXPECT_TRUE(colourNear(p.at(25, 40), Rgb{0, 0, 255}, 0));  // the quad as it was drawn
        EXPECT_TRUE(colourNear(p.at(75, 40), now, 2));     // lower right: drawn last
        rt->Release();
        picture->Release();
        device->Release();
    }
}

// Resident memory of this process, in bytes.
size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

// A wall of tiles, each with a device whose back buffer and render-target texture are of the
// screen's size (1920 x 1080: 8 MiB each) while it shows a tile-size picture: drawn into a
// tile-size region of the texture, stretched onto the back buffer and presented into a window
// of the tile's size. Resident memory grows by about what is drawn, not by 8 MiB a surface;
// the pixels are the picture's everywhere they are read, and a back buffer held past its
// device still shows what was drawn.
TEST_F(D3DTest, ScreenSizeSurfacesCostWhatIsDrawnIntoThem) {
    constexpr int kTiles = 64, kW = 240, kH = 135, kScreenW = 1920, kScreenH = 1080;
    const Rgb red = bt601(81, 90, 240);
    struct Tile {
        std::unique_ptr<OffscreenWindow> window;
        IDirect3DDevice9Ex* device = nullptr;
        IDirect3DTexture9* texture = nullptr;
        IDirect3DSurface9* picture = nullptr;
    };
    std::vector<Tile> tiles(kTiles);
    const size_t before = residentBytes();
    for (int i = 0; i < kTiles; ++i) {
        Tile& t = tiles[size_t(i)];
        t.window = std::make_unique<OffscreenWindow>(kW, kH);
        t.device = makeDevice(d3d_, t.window->id(), kScreenW, kScreenH);
        ASSERT_NE(t.device, nullptr);
        ASSERT_EQ(t.device->CreateTexture(kScreenW, kScreenH, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8,
                                          D3DPOOL_DEFAULT, &t.texture, nullptr),
                  D3D_OK);
        ASSERT_EQ(t.device->CreateOffscreenPlainSurface(kW, kH, D3DFMT_YV12, D3DPOOL_DEFAULT, &t.picture, nullptr),
                  D3D_OK);
        fillYv12(t.picture, 81, 90, 240);
        // The tile's place on the wall, in the texture.
        const RECT region{(i % 8) * kW, (i / 8) * kH, (i % 8 + 1) * kW, (i / 8 + 1) * kH};
        ASSERT_EQ(t.device->StretchRect(t.picture, nullptr, t.texture->level0(), &region, D3DTEXF_LINEAR), D3D_OK);
        IDirect3DSurface9* rt = nullptr;
        ASSERT_EQ(t.device->GetRenderTarget(0, &rt), D3D_OK);
        ASSERT_EQ(t.device->StretchRect(t.picture, nullptr, rt, nullptr, D3DTEXF_LINEAR), D3D_OK);
        rt->Release();
        ASSERT_EQ(t.device->Present(nullptr, nullptr, 0, nullptr), D3D_OK);
    }
    const size_t grown = residentBytes() - before;
    const size_t surfaceBytes = size_t(kScreenW) * kScreenH * 4;
    EXPECT_LT(grown, kTiles * surfaceBytes / 4) << "grew by " << (grown >> 20) << " MiB for " << kTiles
                                                 << " tiles";
    for (int i = 0; i < kTiles; i += 9) {
        SCOPED_TRACE(i);
        Tile& t = tiles[size_t(i)];
        Pixels p = readWindow(t.window->id());
        ASSERT_EQ(p.width, kW);
        EXPECT_TRUE(colourNear(p.at(0, 0), red, 2));
        EXPECT_TRUE(colourNear(p.at(kW - 1, kH - 1), red, 2));
        const int x = (i % 8) * kW, y = (i / 8) * kH;
        IDirect3DSurface9* level = t.texture->level0();
        EXPECT_TRUE(colourNear(rgbOf(pixelOf(level, x, y)), red, 2));
        EXPECT_TRUE(colourNear(rgbOf(pixelOf(level, x + kW - 1, y + kH - 1)), red, 2));
        EXPECT_EQ(pixelOf(level, (x + kW) % kScreenW, (y + kH) % kScreenH), 0u);  // never drawn: zero
    }
    // Drawn and not presented: what a back buffer held past its device must show.
    IDirect3DSurface9* kept = nullptr;
    ASSERT_EQ(tiles[0].device->GetRenderTarget(0, &kept), D3D_OK);
    ASSERT_EQ(tiles[0].device->StretchRect(tiles[0].picture, nullptr, kept, nullptr, D3DTEXF_LINEAR), D3D_OK);
    for (Tile& t : tiles) {
        t.picture->Release();
        t.texture->Release();
        t.device->Release();
    }
    EXPECT_TRUE(colourNear(rgbOf(pixelOf(kept, 0, 0)), red, 2));
    EXPECT_TRUE(colourNear(rgbOf(pixelOf(kept, kScreenW - 1, kScreenH - 1)), red, 2));
    kept->Release();
}

// ---- files ---------------------------------------------------------------------------------

fs::path tempPath(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("norix-d3d-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / name;
}

TEST(ImageFilesTest, BmpRowsArePaddedAndAnOlderFileIsReplaced) {
    const fs::path path = tempPath("odd.bmp");
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(10000, 'x');  // larger than the new file
    }
    // 3 x 2 pixels: rows of 9 bytes padded to 12.
    const uint8_t bgr[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    ASSERT_EQ(D3DLayer::writeBmp24(path.c_str(), bgr, 3, 2), D3DLayer::IMAGE_OK);
    const std::string file = readFile(path);
    ASSERT_EQ(file.size(), 54u + 24u);
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(le32(file, 2), 78u);
    EXPECT_EQ(le32(file, 10), 54u);
    EXPECT_EQ(le32(file, 14), 40u);
    EXPECT_EQ(le32(file, 18), 3u);
    EXPECT_EQ(le32(file, 22), 2u);
    EXPECT_EQ(le32(file, 26) & 0xFFFF, 1u);
    EXPECT_EQ(le32(file, 26) >> 16, 24u);
    EXPECT_EQ(le32(file, 34), 24u);
    EXPECT_EQ(file.substr(54, 9), std::string(reinterpret_cast<const char*>(bgr), 9));
    EXPECT_EQ(file.substr(63, 3), std::string(3, '\0'));
    EXPECT_EQ(file.substr(66, 9), std::string(reinterpret_cast<const char*>(bgr + 9), 9));

    EXPECT_EQ(D3DLayer::writeBmp24(path.c_str(), nullptr, 3, 2), D3DLayer::IMAGE_BAD_ARGUMENT);
    EXPECT_EQ(D3DLayer::writeBmp24(path.c_str(), bgr, 0, 2), D3DLayer::IMAGE_BAD_ARGUMENT);
    EXPECT_EQ(D3DLayer::writeBmp24("/nonexistent-dir/x.bmp", bgr, 3, 2), D3DLayer::IMAGE_WRITE_FAILED);
    fs::remove_all(path.parent_path());
}

TEST_F(D3DTest, D3DXSavesASurfaceAsBmpAndJpeg) {
    OffscreenWindow window(16, 16);
    IDirect3DDevice9Ex* device = makeDevice(d3d_, window.id(), 16, 16);
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9* s = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(34, 6, D3DFMT_YV12, D3DPOOL_DEFAULT, &s, nullptr), D3D_OK);
    fillYv12(s, 128, 128, 128);
    const fs::path bmp = tempPath("surface.bmp"), jpg = tempPath("surface.jpg");
    ASSERT_EQ(D3DXSaveSurfaceToFileA(bmp.c_str(), D3DXIFF_BMP, s, nullptr, nullptr), D3D_OK);
    const std::string file = readFile(bmp);
    const size_t row = (34 * 3 + 3) / 4 * 4;
    ASSERT_EQ(file.size(), 54 + row * 6);
    const Rgb grey = bt601(128, 128, 128);
    EXPECT_TRUE(colourNear(Rgb{uint8_t(file[56]), uint8_t(file[55]), uint8_t(file[54])}, grey, 1));

    ASSERT_EQ(D3DXSaveSurfaceToFileA(jpg.c_str(), D3DXIFF_JPG, s, nullptr, nullptr), D3D_OK);
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    FILE* f = std::fopen(jpg.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    jpeg_stdio_src(&info, f);
    ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
    EXPECT_EQ(info.image_width, 34u);
    EXPECT_EQ(info.image_height, 6u);
    EXPECT_EQ(info.num_components, 3);
    jpeg_destroy_decompress(&info);
    std::fclose(f);

    EXPECT_EQ(D3DXSaveSurfaceToFileA(jpg.c_str(), D3DXIMAGE_FILEFORMAT(7), s, nullptr, nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(D3DXSaveSurfaceToFileA("/nonexistent-dir/x.bmp", D3DXIFF_BMP, s, nullptr, nullptr), E_FAIL);
    s->Release();
    device->Release();
    fs::remove_all(bmp.parent_path());
}

// ---- text ----------------------------------------------------------------------------------

TEST(BorderedTextTest, LettersAreFilledInsideADarkRim) {
    int cx = 0, cy = 0;
    ASSERT_TRUE(D3DLayer::measureText("楷体", 40, "解密H", &cx, &cy));
    EXPECT_GT(cx, 40);
    EXPECT_GT(cy, 30);
    int shorter = 0;
    ASSERT_TRUE(D3DLayer::measureText("楷体", 40, "H", &shorter, &cy));
    EXPECT_LT(shorter, cx);

    const int side = 128;
    std::vector<uint32_t> bitmap(side * side, 0);
    const uint32_t colour = 0xFFFFFF00;  // yellow
    ASSERT_TRUE(D3DLayer::drawBorderedText(bitmap.data(), side, side, side * 4, "楷体", 40, colour, "H"));
    int fill = 0, dark = 0, rimFirst = 0, rows = 0;
    for (int y = 0; y < side; ++y) {
        int firstOpaque = -1;
        for (int x = 0; x < side; ++x) {
            const uint32_t p = bitmap[size_t(y) * side + x];
            if ((p >> 24) < 200) continue;
            const Rgb c = rgbOf(p);
            if (near(c, Rgb{255, 255, 0}, 10)) ++fill;
            if (c.r < 40 && c.g < 40 && c.b < 40) ++dark;
            if (firstOpaque < 0) firstOpaque = int(near(c, Rgb{255, 255, 0}, 10) ? 1 : (c.r < 100 ? 0 : 2));
        }
        if (firstOpaque >= 0) {
            ++rows;
            if (firstOpaque == 0) ++rimFirst;
        }
    }
    EXPECT_GT(fill, 100);
    EXPECT_GT(dark, 50);
    // Scanning each row from the left, the letter starts with its dark rim, not its fill.
    ASSERT_GT(rows, 10);
    EXPECT_GE(rimFirst * 10, rows * 9);
}

// ---- X11 -----------------------------------------------------------------------------------

}  // namespace
