/* The player library's header compiled as C11: records at their sizes and offsets, and every
 * function callable from C. */
#include <stddef.h>
#include <stdio.h>

#include "ViewerKit/ViewerKit.h"

_Static_assert(offsetof(OpenStreamParam, videoCodec) == 4, "");
_Static_assert(offsetof(OpenStreamParam, bufferSize) == 16, "");
_Static_assert(offsetof(DecodedFrameInfo, size) == 8, "");
_Static_assert(offsetof(DecodedFrameInfo, timeStamp) == 28, "");
_Static_assert(offsetof(ZR_Player_EncryptData, keyId) == 16, "");
_Static_assert(offsetof(ZR_Player_EncryptData, keyCheck) == 48, "");
_Static_assert(offsetof(ZR_Player_EncryptData, sequence) == 64, "");
_Static_assert(offsetof(ZR_Player_Rect, bottom) == 12, "");

int main(void) {
    /* Before Init every channel call is refused with a negative code. */
    int bad = 0;
    ZR_Player_Rect rect = {0, 0, 10, 10};
    float rate = 0;
    int a = 0, b = 0, c = 0, d = 0;
    uint32_t size = 0, freeBytes = 0;
    int64_t out = 0;
    bad += ZR_Player_GetChannelId() >= 0;
    bad += ZR_Player_StartPlay(0, 0, 0) >= 0;
    bad += ZR_Player_StartPlayEx(0, 0, &rect, 0) >= 0;
    bad += ZR_Player_SetColor(0, 1, 2, 3, 4) >= 0;
    bad += ZR_Player_GetColor(0, &a, &b, &c, &d) >= 0;
    bad += ZR_Player_GetZoomRate(0, 0, &rate) >= 0;
    bad += ZR_Player_GetBufferSize(0, &size, &freeBytes) >= 0;
    bad += ZR_Player_PlayControl(0, ZR_PLAYER_CTRL_PLAYTIME, 0, &out) >= 0;
    bad += ZR_Player_SetDecoderLoadPath(NULL) >= 0;
    if (bad) {
        fprintf(stderr, "%d calls were not refused\n", bad);
        return 1;
    }
    return 0;
}
