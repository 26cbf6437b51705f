/*
 * Forwards calls to the ZR_Player functions, first copying each NORIX rectangle or open-stream
 * record into a local of the library's type, and turns decoded-frame records back the other way.
 * The assertions stop the build when a size or a checked offset differs, which the byte copies
 * depend on. The wrappers keep no state and return the library's result unchanged.
 */
#pragma once

// The SDK's calls of the player library where the SDK's public records and the library's own
// differ only in name: the layouts are the same (checked below), so the records pass as they are.

#include <cstddef>
#include <cstring>

#include "ViewerKit/ViewerKit.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {
namespace player {

static_assert(sizeof(NORIX_RECT) == sizeof(ZR_Player_Rect), "rectangles");
static_assert(offsetof(NORIX_RECT, bottom) == offsetof(ZR_Player_Rect, bottom), "rectangles");
static_assert(sizeof(NORIX_SDK_OpenStreamParam) == sizeof(OpenStreamParam), "open parameters");
static_assert(offsetof(NORIX_SDK_OpenStreamParam, bufferSize) == offsetof(OpenStreamParam, bufferSize),
              "open parameters");
static_assert(sizeof(NORIX_SDK_DecodedFrameInfo) == sizeof(DecodedFrameInfo), "decoded frames");
static_assert(offsetof(NORIX_SDK_DecodedFrameInfo, size) == offsetof(DecodedFrameInfo, size), "decoded frames");
static_assert(offsetof(NORIX_SDK_DecodedFrameInfo, format) == offsetof(DecodedFrameInfo, format), "decoded frames");
static_assert(offsetof(NORIX_SDK_DecodedFrameInfo, timeStamp) == offsetof(DecodedFrameInfo, timeStamp),
              "decoded frames");
// Window handles are passed on without a conversion function, so a narrower library type could cut
// them silently.
static_assert(sizeof(NORIX_HWND) == sizeof(ZR_Player_HWND), "windows");

inline ZR_Player_Rect toPlayer(const NORIX_RECT& r) {
    ZR_Player_Rect p;
    p.left = r.left;
    p.top = r.top;
    p.right = r.right;
    p.bottom = r.bottom;
    return p;
}

// Copying bytes avoids reading one struct type through a pointer to the other, which the aliasing
// rules forbid.
inline NORIX_SDK_DecodedFrameInfo fromPlayer(const DecodedFrameInfo& f) {
    NORIX_SDK_DecodedFrameInfo out;
    std::memcpy(&out, &f, sizeof out);
    return out;
}

inline int startPlay(int channel, NORIX_HWND window) { return ZR_Player_StartPlay(channel, window, 0); }

// rect must not be null, as it is dereferenced before the library is called.
inline int startPlayEx(int channel, NORIX_HWND window, const NORIX_RECT* rect, int rectArg) {
    const ZR_Player_Rect r = toPlayer(*rect);
    return ZR_Player_StartPlayEx(channel, window, &r, rectArg);
}

// The library receives the address of a local copy, which is valid only until this call returns.
inline int setPlayRect(int channel, const NORIX_RECT& rect, int rectArg) {
    const ZR_Player_Rect r = toPlayer(rect);
    return ZR_Player_SetPlayRect(channel, &r, rectArg);
}

// size must fit in an int, or the library sees a different, possibly negative, length.
inline int openStream(int channel, const char* record, uint32_t size, const NORIX_SDK_OpenStreamParam& param) {
    OpenStreamParam p;
    std::memcpy(&p, &param, sizeof p);
    return ZR_Player_OpenStream(channel, record, int(size), &p);
}

inline int drawRectangle(int channel, NORIX_HWND window, int* id, const NORIX_RECT& rect, int a, int b, int c, int d) {
    const ZR_Player_Rect r = toPlayer(rect);
    return ZR_Player_DrawRectangle(channel, window, id, &r, a, b, c, d);
}

}  // namespace player
}  // namespace NorixSdk
}  // namespace Ostrel
