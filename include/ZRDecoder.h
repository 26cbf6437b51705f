/* The decoder function library: decoding channels for other programs.
 *
 * Call ZR_Decoder_Init once, open up to 256 channels with ZR_Decoder_CreateChannel (the decoder
 * plug-ins are looked up in the folder "Decoders" beside the library), feed each with compressed
 * frames through ZR_Decoder_InputData and receive decoded frames through the handler registered
 * with ZR_Decoder_RegisterDecodedFrameHandler, on the plug-in's thread.
 *
 * Results: 0 success; -1 refused or no decoder; -3 invalid channel; -5 no free channel;
 * -7 the decoder is full (offer the same frame again later); -8 no plug-in for the codec;
 * -9 no memory; -12 plug-in library not loadable; -13 plug-in without entry point;
 * -14 the plug-in refused.
 */
#ifndef ZR_DECODER_H
#define ZR_DECODER_H

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#define ZR_DECODER_API __attribute__((visibility("default")))

/* One decoded frame's description: format (12 I420, 13 YV12, 50 GPU surface, 30 audio S16,
 * 31 other audio), a value for the plug-in's own use (the FFmpeg plug-in: the audio sample
 * rate), the frame rate, a second such value (the audio channel count), width and height. */
typedef struct ZRFrameType {
    int format;
    int reserved1;
    int frameRate;
    int reserved3;
    int width;
    int height;
} ZRFrameType;

/* Called once per decoded frame on the plug-in's thread; data and info are valid during the call. */
typedef void (*ZR_DecodedFrameHandler)(int channel, char* data, unsigned long length,
                                       ZRFrameType* info, void* user);

ZR_DECODER_API int ZR_Decoder_Init(void);
ZR_DECODER_API int ZR_Decoder_UnInit(void);
ZR_DECODER_API int ZR_Decoder_GetLastError(void);
ZR_DECODER_API int ZR_Decoder_CreateChannel(int* channel, int videoCodec, int audioCodec,
                                            const char* header, int headerLength);
ZR_DECODER_API int ZR_Decoder_DeleteChannel(int channel);
ZR_DECODER_API int ZR_Decoder_InputData(int channel, const char* data, int length, bool flag);
ZR_DECODER_API bool ZR_Decoder_ClearBuffer(int channel);
ZR_DECODER_API int ZR_Decoder_RegisterDecodedFrameHandler(int channel,
                                                          ZR_DecodedFrameHandler handler,
                                                          void* user);

#ifdef __cplusplus
}
#endif

#endif /* ZR_DECODER_H */
