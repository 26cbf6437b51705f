#pragma once

// A software Direct3D 9 layer: only what the render filter calls. Surfaces and textures are
// memory; StretchRect converts and scales with libswscale (YV12 or X8R8G8B8 to X8R8G8B8, linear,
// BT.601 for YUV); one primitive is drawn: the screen-space textured quad (a triangle fan of two
// triangles with pre-transformed vertices), with alpha test and source-alpha blending as the
// render states say. Present copies the back buffer into the device's window (Win.h), scaled from
// the back-buffer size to the window's client size, and only the dirty rectangles when a region
// is given.
//
// The back buffer composes lazily: once a StretchRect or ColorFill covers all of it, what is then
// stretched, filled or drawn into it is recorded, and Present replays the record straight at the
// window's client size, so a picture is converted and scaled once, from its own planes to the
// pixels shown. Anything that needs the back buffer's memory (locking or reading it, stretching
// from it, writing into a surface a record still reads) first replays the record into that
// memory at back-buffer size; the pixels are the same either way up to scaling. After a Present
// with D3DSWAPEFFECT_DISCARD the back buffer's contents are undefined (the record is dropped).
//
// Threads: every device call takes the device's lock (as a device made multithreaded does), so
// a device may be used from several threads. A surface's memory is only valid between its
// LockRect and UnlockRect. Reference counts are atomic: every object starts with one reference,
// which its creator owns; Release of the last one deletes it. A texture's level surface has its
// own count and stays valid while held, even after the texture went.
//
// Fault knobs for tests (D3DLayer::...) make the layer answer as a driver in trouble would: no
// dynamic textures in the caps, device creation failing, locks failing, a device lost or lost
// and waiting for a reset.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "D3D/D3DExport.h"
#include "D3D/Win.h"

typedef int32_t HRESULT;
typedef uint32_t DWORD;
typedef unsigned UINT;
typedef int BOOL;
typedef uint32_t D3DCOLOR;
typedef void* HANDLE;

#define D3D_SDK_VERSION 32
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)

constexpr HRESULT D3D_OK = 0;
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT D3DERR_INVALIDCALL = static_cast<HRESULT>(0x8876086Cu);
constexpr HRESULT D3DERR_NOTAVAILABLE = static_cast<HRESULT>(0x8876086Au);
constexpr HRESULT D3DERR_DEVICELOST = static_cast<HRESULT>(0x88760868u);
constexpr HRESULT D3DERR_DEVICENOTRESET = static_cast<HRESULT>(0x88760869u);
constexpr HRESULT D3DERR_WASSTILLDRAWING = static_cast<HRESULT>(0x8876021Cu);
constexpr HRESULT D3DERR_OUTOFVIDEOMEMORY = static_cast<HRESULT>(0x8876017Cu);

constexpr uint32_t makeFourCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

enum D3DFORMAT : uint32_t {
    D3DFMT_UNKNOWN = 0,
    D3DFMT_A8R8G8B8 = 21,
    D3DFMT_X8R8G8B8 = 22,
    D3DFMT_YV12 = makeFourCC('Y', 'V', '1', '2'),
};

enum D3DPOOL : uint32_t { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2 };
enum D3DDEVTYPE : uint32_t { D3DDEVTYPE_HAL = 1 };
enum D3DTEXTUREFILTERTYPE : uint32_t { D3DTEXF_NONE = 0, D3DTEXF_POINT = 1, D3DTEXF_LINEAR = 2 };
enum D3DPRIMITIVETYPE : uint32_t { D3DPT_TRIANGLELIST = 4, D3DPT_TRIANGLEFAN = 6 };
enum D3DSWAPEFFECT : uint32_t { D3DSWAPEFFECT_DISCARD = 1 };

enum : DWORD {
    D3DUSAGE_RENDERTARGET = 0x1,
    D3DUSAGE_WRITEONLY = 0x8,
    D3DUSAGE_DYNAMIC = 0x200,

    D3DLOCK_DISCARD = 0x2000,
    D3DLOCK_NOSYSLOCK = 0x800,
    D3DLOCK_DONOTWAIT = 0x4000,

    D3DCAPS2_DYNAMICTEXTURES = 0x20000000,
    D3DDEVCAPS_HWTRANSFORMANDLIGHT = 0x10000,

    D3DCREATE_FPU_PRESERVE = 0x2,
    D3DCREATE_MULTITHREADED = 0x4,
    D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20,
    D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40,

    D3DPRESENT_INTERVAL_IMMEDIATE = 0x80000000,

    D3DFVF_XYZRHW = 0x4,
    D3DFVF_DIFFUSE = 0x40,
    D3DFVF_TEX1 = 0x100,
};

enum D3DRENDERSTATETYPE : uint32_t {
    D3DRS_ZENABLE = 7,
    D3DRS_ALPHATESTENABLE = 15,
    D3DRS_SRCBLEND = 19,
    D3DRS_DESTBLEND = 20,
    D3DRS_CULLMODE = 22,
    D3DRS_ALPHAREF = 24,
    D3DRS_ALPHAFUNC = 25,
    D3DRS_ALPHABLENDENABLE = 27,
    D3DRS_LIGHTING = 137,
};
enum : DWORD {
    D3DBLEND_SRCALPHA = 5,
    D3DBLEND_INVSRCALPHA = 6,
    D3DCMP_GREATEREQUAL = 7,
    D3DCMP_ALWAYS = 8,
    D3DCULL_NONE = 1,
};
enum D3DTEXTURESTAGESTATETYPE : uint32_t { D3DTSS_ALPHAOP = 4 };
enum : DWORD { D3DTOP_MODULATE = 4 };

struct D3DCAPS9 {
    D3DDEVTYPE DeviceType;
    UINT AdapterOrdinal;
    DWORD Caps2;
    DWORD DevCaps;
};

struct D3DDISPLAYMODE {
    UINT Width;
    UINT Height;
    UINT RefreshRate;
    D3DFORMAT Format;
};
typedef D3DDISPLAYMODE D3DDISPLAYMODEEX;

struct D3DPRESENT_PARAMETERS {
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    D3DFORMAT BackBufferFormat;
    UINT BackBufferCount;
    DWORD MultiSampleType;
    DWORD MultiSampleQuality;
    D3DSWAPEFFECT SwapEffect;
    HWND hDeviceWindow;
    BOOL Windowed;
    BOOL EnableAutoDepthStencil;
    D3DFORMAT AutoDepthStencilFormat;
    DWORD Flags;
    UINT FullScreen_RefreshRateInHz;
    UINT PresentationInterval;
};

struct D3DLOCKED_RECT {
    int Pitch;
    void* pBits;
};

struct D3DSURFACE_DESC {
    D3DFORMAT Format;
    DWORD Usage;
    D3DPOOL Pool;
    UINT Width;
    UINT Height;
};

// A region: the header followed by nCount rectangles.
struct RGNDATAHEADER {
    DWORD dwSize;
    DWORD iType;
    DWORD nCount;
    DWORD nRgnSize;
    RECT rcBound;
};
struct RGNDATA {
    RGNDATAHEADER rdh;
    char Buffer[1];
};
constexpr DWORD RDH_RECTANGLES = 1;

class IDirect3DDevice9Ex;
class IDirect3DTexture9;
struct D3DDeviceState;

class D3D_API D3DUnknown {
public:
    unsigned long AddRef();
    unsigned long Release();

protected:
    D3DUnknown() = default;
    virtual ~D3DUnknown();
    D3DUnknown(const D3DUnknown&) = delete;
    D3DUnknown& operator=(const D3DUnknown&) = delete;
    // The references held now.
    long references() const { return refs_.load(); }

private:
    std::atomic<long> refs_{1};
};

// A surface of memory: YV12 (Y plane, then V, then U, chroma rows of Pitch / 2 bytes) or 32-bit
// (A8R8G8B8 / X8R8G8B8: B, G, R, A bytes), zeroed.
class D3D_API IDirect3DSurface9 : public D3DUnknown {
public:
    HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags);
    HRESULT UnlockRect();
    HRESULT GetDesc(D3DSURFACE_DESC* desc);

    // Layer-side access (no lock state checked): the memory and its layout.
    UINT width() const { return width_; }
    UINT height() const { return height_; }
    D3DFORMAT format() const { return format_; }
    int pitch() const { return pitch_; }
    // A device's back buffer replays what it recorded first; a surface showing planes of its
    // caller's (showPlanes) takes a copy of them first.
    uint8_t* bits();
    const uint8_t* bits() const;

    // YV12 only: the surface shows the caller's 4:2:0 planes (Y of width x height, U and V of
    // (width + 1) / 2 x (height + 1) / 2, each with its pitch) in place of its own memory,
    // without a copy, until keepPlanes() or the next showPlanes(). The caller keeps them valid
    // and unchanged until then. A record that reads the surface is replayed first, as before a
    // write. D3DERR_INVALIDCALL for another format or a missing plane; D3DERR_WASSTILLDRAWING
    // when a lock fault of the test knobs fires (the planes are not taken).
    HRESULT showPlanes(const uint8_t* y, int yPitch, const uint8_t* u, const uint8_t* v, int chromaPitch);
    // Copies the shown planes into the surface's own memory and stops showing them (nothing when
    // none are shown): once it returns, nothing reads the caller's planes any more. LockRect and
    // bits() do the same before they hand out the memory.
    void keepPlanes();
    // True while the surface shows planes whose Y plane starts at y.
    bool showsPlanes(const void* y) const;

    // Made by a device or a texture.
    IDirect3DSurface9(UINT width, UINT height, D3DFORMAT format, DWORD usage, D3DPOOL pool,
                      IDirect3DTexture9* owner);

protected:
    ~IDirect3DSurface9() override;

private:
    friend class IDirect3DDevice9Ex;
    friend struct D3DDeviceState;
    // The memory itself, no replay.
    uint8_t* raw() { return memory(); }
    // Made at first use: a back buffer that only records, or a surface a back end never draws
    // with, costs no memory. A large surface's memory is mapped zero pages that cost nothing
    // until drawn into: a screen-size surface that shows one small region costs about that region.
    uint8_t* memory() const;
    // Replays the record of the device that reads this surface (or composes into it).
    void settle() const;
    // keepPlanes under planesLock_.
    void keepPlanesLocked() const;

    // Planes of the caller's that a YV12 surface shows (showPlanes); y null: its own memory.
    struct Shown {
        const uint8_t* y = nullptr;
        const uint8_t* u = nullptr;
        const uint8_t* v = nullptr;
        int yPitch = 0, chromaPitch = 0;
    };

    UINT width_, height_;
    D3DFORMAT format_;
    DWORD usage_;
    D3DPOOL pool_;
    int pitch_;
    size_t bytes_;
    mutable std::once_flag made_;
    mutable uint8_t* memory_ = nullptr;
    mutable bool mapped_ = false;  // memory_ is a mapping of its own, not from the heap
    std::atomic<bool> locked_{false};
    IDirect3DTexture9* owner_;
    // The device whose record reads this surface, or that composes into it (its back buffer).
    // Set and cleared under that device's lock; read under linkLock_.
    mutable std::mutex linkLock_;
    std::weak_ptr<D3DDeviceState> link_;
    bool backBuffer_ = false;
    // Held while shown planes are set, copied in or read (a device reads them under it, so the
    // caller's memory is not let go during a read).
    mutable std::mutex planesLock_;
    mutable Shown shown_;  // planesLock_
};

// A texture of one level.
class D3D_API IDirect3DTexture9 : public D3DUnknown {
public:
    HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9** surface);
    HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags);
    HRESULT UnlockRect(UINT level);
    HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc);
    IDirect3DSurface9* level0() { return surface_; }

    IDirect3DTexture9(UINT width, UINT height, D3DFORMAT format, DWORD usage, D3DPOOL pool);

protected:
    ~IDirect3DTexture9() override;

private:
    IDirect3DSurface9* surface_;
};

class D3D_API IDirect3DVertexBuffer9 : public D3DUnknown {
public:
    HRESULT Lock(UINT offset, UINT size, void** data, DWORD flags);
    HRESULT Unlock();
    const uint8_t* bytes() const { return bytes_.data(); }
    UINT size() const { return UINT(bytes_.size()); }

    IDirect3DVertexBuffer9(UINT length, DWORD usage, DWORD fvf);

protected:
    ~IDirect3DVertexBuffer9() override;

private:
    std::vector<uint8_t> bytes_;
    DWORD fvf_;
};

class D3D_API IDirect3DDevice9Ex : public D3DUnknown {
public:
    HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                        IDirect3DSurface9** surface, HANDLE* shared);
    HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                          D3DPOOL pool, IDirect3DTexture9** texture, HANDLE* shared);
    HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                               IDirect3DVertexBuffer9** buffer, HANDLE* shared);
    // Fills the rectangle (null: all) of a 32-bit surface with the colour (A, R, G, B).
    HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR colour);
    // Copies the source rectangle (null: all) of a YV12 or 32-bit surface onto the destination
    // rectangle (null: all) of a 32-bit surface, scaled. Rectangles must lie inside their
    // surfaces and not be empty.
    HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                        IDirect3DSurface9* target, const RECT* targetRect,
                        D3DTEXTUREFILTERTYPE filter);
    HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value);
    HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD* value);
    HRESULT SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value);
    HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride);
    HRESULT SetFVF(DWORD fvf);
    HRESULT SetTexture(DWORD stage, IDirect3DTexture9* texture);
    // Draws a screen-space quad: D3DPT_TRIANGLEFAN with 2 triangles of XYZRHW | DIFFUSE | TEX1
    // vertices, textured from stage 0, into the render target.
    HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count);
    HRESULT BeginScene();
    HRESULT EndScene();
    // The back buffer, with a reference for the caller.
    HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9** surface);
    // Copies the back buffer into the window (the device's one when window is 0), scaled to the
    // client size; with a region only its rectangles (back-buffer coordinates). Source and
    // target rectangles must be null.
    HRESULT Present(const RECT* source, const RECT* target, HWND window, const RGNDATA* dirty);
    HRESULT TestCooperativeLevel();

    // Layer-side: the state TestCooperativeLevel and Present answer from now on (D3D_OK,
    // D3DERR_DEVICELOST or D3DERR_DEVICENOTRESET). Meant for tests.
    void setCooperativeLevelForTests(HRESULT state);
    HWND window() const;

    IDirect3DDevice9Ex(HWND window, const D3DPRESENT_PARAMETERS& parameters);

protected:
    ~IDirect3DDevice9Ex() override;

private:
    std::shared_ptr<D3DDeviceState> state_;
};

class D3D_API IDirect3D9Ex : public D3DUnknown {
public:
    UINT GetAdapterCount() { return 1; }
    HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps);
    HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode);
    HRESULT CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND window, DWORD behaviour,
                           D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullscreenMode,
                           IDirect3DDevice9Ex** device);

    IDirect3D9Ex() = default;

protected:
    ~IDirect3D9Ex() override;
};

D3D_API HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** object);

namespace D3DLayer {

// Fault knobs, process-wide. Meant for tests.
// The caps lack D3DCAPS2_DYNAMICTEXTURES.
D3D_API void setNoDynamicTexturesForTests(bool on);
// CreateDeviceEx fails with D3DERR_NOTAVAILABLE.
D3D_API void setDeviceCreationFailsForTests(bool on);
// The next `count` LockRect calls on surfaces or textures fail with D3DERR_WASSTILLDRAWING.
D3D_API void failNextLocksForTests(int count);
// StretchRect's box pass uses only its portable code, not the processor's vector extensions
// (the results are the same bytes; tests compare the two).
D3D_API void setPortableBoxPassForTests(bool on);
// All knobs off.
D3D_API void resetFaultsForTests();

}  // namespace D3DLayer
