// Channel functions not yet served by this build: each answers ZR_PLAYER_E_NOT_AVAILABLE.

#include "ViewerKit/ViewerKit.h"

namespace {
// Internal linkage keeps this name out of other translation units; the functions below all return
// it, so the answer changes in one place.
const int kNo = ZR_PLAYER_E_NOT_AVAILABLE;
}

extern "C" {
// The code comes back where a channel id would, so a caller has to check the result before using
// it as an id.
int ZR_Player_GetChannelId(void) { return kNo; }
int ZR_Player_FreeChannelId(int) { return kNo; }
int ZR_Player_StartPlay(int, ZR_Player_HWND, int) { return kNo; }
int ZR_Player_StartPlayEx(int, ZR_Player_HWND, const ZR_Player_Rect*, int) { return kNo; }
int ZR_Player_StopPlay(int) { return kNo; }
// C linkage leaves parameter types out of the symbol name, so a caller built against a different
// signature would still link.
int ZR_Player_OpenStream(int, const char*, int, const OpenStreamParam*) { return kNo; }
int ZR_Player_InputData(int, const char*, int) { return kNo; }
// The handler is neither stored nor called here.
int ZR_Player_RegisterMessageArrivedHandler(int, ZR_Player_MessageHandler) { return kNo; }
int ZR_Player_RegisterDecodedFrameHander(int, ZR_Player_DecodedFrameHandler, void*) { return kNo; }
int ZR_Player_RegisterDecryptCallback(int, ZR_Player_DecryptCallback, void*) { return kNo; }
int ZR_Player_SetDecryptKey(int, const char*, int) { return kNo; }
int ZR_Player_PlayControl(int, int, int64_t, int64_t*) { return kNo; }
int ZR_Player_CleanBuffer(int) { return kNo; }
// Neither uint32_t is written: a caller that set both to 0 still reads 0 and must go by the return
// value.
int ZR_Player_GetBufferSize(int, uint32_t*, uint32_t*) { return kNo; }
int ZR_Player_SetPlayRect(int, const ZR_Player_Rect*, int) { return kNo; }
int ZR_Player_SetColor(int, int, int, int, int) { return kNo; }
int ZR_Player_GetColor(int, int*, int*, int*, int*) { return kNo; }
int ZR_Player_DrawText(int, ZR_Player_HWND, int*, const char*, int, int, int, uint32_t) { return kNo; }
int ZR_Player_DrawRectangle(int, ZR_Player_HWND, int*, const ZR_Player_Rect*, int, int, int, int) {
    return kNo;
}
int ZR_Player_ClearOsd(int, int, int) { return kNo; }
int ZR_Player_SetZoomRate(int, ZR_Player_HWND, float) { return kNo; }
int ZR_Player_GetZoomRate(int, ZR_Player_HWND, float*) { return kNo; }
int ZR_Player_SetDigitalPTZOrigin(int, ZR_Player_HWND, int, int) { return kNo; }
int ZR_Player_GetDigitalPTZOrigin(int, ZR_Player_HWND, int*, int*) { return kNo; }
int ZR_Player_ResetDigitalPTZ(int, ZR_Player_HWND) { return kNo; }
int ZR_Player_EnableSound(int, int) { return kNo; }
int ZR_Player_EnableDrawImage(int, int) { return kNo; }
int ZR_Player_GetVolume(int, int*) { return kNo; }
int ZR_Player_SetVolume(int, int) { return kNo; }
// The path is not read and no file is created.
int ZR_Player_Snap(int, const char*, int) { return kNo; }
}
