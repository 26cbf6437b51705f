#pragma once

// The player library: numbered player channels that show media records in the caller's
// windows, played by the worker process (PlayWorker) at the other end of a shared-memory link.
//
// Life cycle. ZR_Player_Init and ZR_Player_unInit are called once per process by the SDK's own
// start and cleanup (serialised by the SDK); Init after unInit starts the library again. Init
// fails (negative) when the worker program cannot be found or run. The worker itself is
// started at the first channel that plays, and again at the next use after it died; each open
// channel is then replayed into the new worker (the picture returns at the next key frame).
// The worker is a peer the library does not trust, never waited on without a time limit: a call
// waits for it for one deadline in all (2 s, a stop too; the first call after the worker started
// may wait up to 5 s for its first answer), and returns ZR_PLAYER_E_TIMEOUT when it passes (a
// stop's channel is stopped all the same). ZR_Player_unInit sends every stop at once and waits
// for them together: it returns within 3 s, whatever the number of channels. A missed deadline
// alone does not end the worker: a slow worker is kept. The worker is ended and replaced at the
// next use when it damages the link (ZR_PLAYER_E_LINK), or when it makes no progress (no record,
// no record read, no block given back) for 8 s while the library waits on it (an answer, a full
// ring, a full data area). An answer holding a value no call can have is ZR_PLAYER_E_LINK.
//
// Channels. ZR_Player_GetChannelId hands out the lowest free channel of 64 (0..63);
// ZR_Player_FreeChannelId gives it back (stopping it first when it still plays). Every other
// function takes a channel handed out and not yet freed.
//
// Results. Every function returns 0 on success and a negative code otherwise: the worker's own
// results (the WorkerResult table of its link, PlayWorker/ProcessMessage.h) are passed through
// under the names of the first group below; the library's own codes are the second group.
// ZR_Player_InputData also returns a failure the worker reported for an earlier record of the
// channel's stream, the play since its last ZR_Player_StartPlay (ZR_PLAYER_E_NO_DECODER: no decoder installed for the stream's codec;
// ZR_PLAYER_E_BUFFER_FULL: the worker's buffer of the channel was full and dropped a record), or
// for the buffer size given to ZR_Player_OpenStream.
//
// Callbacks (message, decoded frame, decryption) run on the library's threads, never with a
// lock of the library held; the records they receive are valid only during the call. After
// ZR_Player_StopPlay, ZR_Player_FreeChannelId, or the registration of a null handler returns,
// no callback of that kind (of any kind for StopPlay/FreeChannelId) runs or will run for the
// channel. A callback must not stop or free its own channel. A channel counts as stopped from
// the moment ZR_Player_StopPlay begins: while the stop waits for a callback that runs, what the
// channel's calls would give it (records, a stream, a key, commands) is refused with
// ZR_PLAYER_E_NOT_PLAYING, and no worker is started for it.
//
// Thread safety: every function may be called from any thread.

#include <stdint.h>

#include "PlayWorker/EncryptNotice.h"

#ifndef VIEWERKIT_API
#define VIEWERKIT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Result codes ------------------------------------------------------------------------------
// The worker's, under their names here (the link's name beside each: the same value).
#define ZR_PLAYER_OK 0                    // WORKER_OK
#define ZR_PLAYER_E_FAIL (-1)             // WORKER_FAILED: refused
#define ZR_PLAYER_E_NO_CHANNEL (-4)       // WORKER_NO_CHANNEL: the worker has no such channel
#define ZR_PLAYER_E_NOT_SUPPORTED (-7)    // WORKER_NOT_SUPPORTED: the worker does not do it
#define ZR_PLAYER_E_NO_DECODER (-8)       // WORKER_NO_DECODER: no decoder installed for the codec
#define ZR_PLAYER_E_IN_USE (-19)          // WORKER_IN_USE: stopped while still in use by the worker
// The library's own.
#define ZR_PLAYER_E_BAD_ARGUMENT (-101)   // null pointer, bad size or value
#define ZR_PLAYER_E_BAD_CHANNEL (-102)    // channel out of range or not handed out
#define ZR_PLAYER_E_NOT_INITIALISED (-103)
#define ZR_PLAYER_E_NO_FREE_CHANNEL (-104)
#define ZR_PLAYER_E_TIMEOUT (-105)        // the worker did not answer in time
#define ZR_PLAYER_E_LINK (-106)           // the command could not be written to the worker
#define ZR_PLAYER_E_DATA_FULL (-107)      // the shared data area has no room for the record
#define ZR_PLAYER_E_NO_WORKER (-108)      // the worker program cannot be found or started
#define ZR_PLAYER_E_NOT_PLAYING (-109)    // the channel was not started with StartPlay(Ex)
#define ZR_PLAYER_E_NO_MEMORY (-110)
#define ZR_PLAYER_E_NOT_AVAILABLE (-111)  // not available in this build
#define ZR_PLAYER_E_BUFFER_FULL (-112)    // the worker's buffer of the channel was full: it dropped
                                          // an earlier record (its notice of input busy)

// ---- Records -----------------------------------------------------------------------------------

// A window: an X11 window id, or the id of an offscreen window of the D3D layer.
typedef uint32_t ZR_Player_HWND;

// A rectangle in window pixels: four int32, left, top, right, bottom.
typedef struct ZR_Player_Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} ZR_Player_Rect;

// What ZR_Player_OpenStream is told about the stream (20 bytes).
typedef struct OpenStreamParam {
    uint8_t isH26x;        // 1 when the video codec is H.263 or H.264 (codec id 0 or 1)
    uint8_t reserved[3];
    int32_t videoCodec;    // MEDIA_CodecID of the video
    int32_t audioCodec;    // MEDIA_CodecID of the audio
    int32_t streamMode;    // 0 live, 1 playback of a record (paced by its time stamps)
    uint32_t bufferSize;   // bytes the worker buffers for the channel
} OpenStreamParam;

// One decoded frame handed to the decoded-frame handler; data is valid during the call.
typedef struct DecodedFrameInfo {
    const uint8_t* data;   // the frame: planar picture (format 12 or 13) or S16 samples (30)
    uint32_t size;         // bytes at data
    int32_t format;        // 12 I420, 13 YV12, 30 audio signed 16-bit interleaved
    int32_t width;         // picture width; for audio the sample rate
    int32_t height;        // picture height; for audio the channel count
    int32_t frameRate;     // frames per second as the stream gives it, 0 unknown
    uint32_t timeStamp;    // the record's time stamp, ms
    uint32_t sequence;     // the record's sequence number
    uint32_t reserved;
} DecodedFrameInfo;

// The encryption notice of an encrypted stream, ZR_Player_EncryptData (280 bytes, declared in
// PlayWorker/EncryptNotice.h, included above): the key the stream needs. The application answers
// with ZR_Player_SetDecryptKey.

#ifdef __cplusplus
static_assert(sizeof(ZR_Player_Rect) == 16, "four int32");
static_assert(sizeof(OpenStreamParam) == 20, "20 bytes");
static_assert(sizeof(DecodedFrameInfo) == 40, "a pointer and eight 32-bit values");
#else
_Static_assert(sizeof(ZR_Player_Rect) == 16, "four int32");
_Static_assert(sizeof(OpenStreamParam) == 20, "20 bytes");
_Static_assert(sizeof(DecodedFrameInfo) == 40, "a pointer and eight 32-bit values");
#endif

// ---- Handlers ----------------------------------------------------------------------------------

// Messages of a channel.
#define ZR_PLAYER_MESSAGE_PLAYED_OUT 2         // the channel has played out all it was given
#define ZR_PLAYER_MESSAGE_DECRYPT_FAILED 3     // the key given does not decrypt the stream
// The worker ended (crashed, killed, or ended by the library because its link could not be
// trusted). Calls on the channel return ZR_PLAYER_E_LINK until a new worker runs; a worker that
// keeps dying is started again after a growing delay (at once, then 50 ms doubling to 5 s).
#define ZR_PLAYER_MESSAGE_WORKER_LOST 4
// A new worker plays the channel from the next record on; what the old one held and had not
// shown yet is gone (a playback goes on from where the caller moves it).
#define ZR_PLAYER_MESSAGE_WORKER_RESTARTED 5
typedef void (*ZR_Player_MessageHandler)(int channel, int code);
typedef void (*ZR_Player_DecodedFrameHandler)(int channel, const DecodedFrameInfo* frame,
                                              void* user);
// Its result is returned to the library and not otherwise used, but for
// ZR_PLAYER_DECRYPT_NOT_TOLD: the callback had nobody to tell (the one it stands for was removed
// meanwhile), and the request is held and told at the channel's next registration, as one that
// found no callback registered.
typedef int (*ZR_Player_DecryptCallback)(int channel, const ZR_Player_EncryptData* info,
                                         void* user);
#define ZR_PLAYER_DECRYPT_NOT_TOLD (-2147483647)

// Play-control codes of ZR_Player_PlayControl.
#define ZR_PLAYER_CTRL_PAUSE 1
#define ZR_PLAYER_CTRL_RESUME 2
#define ZR_PLAYER_CTRL_FAST 3
#define ZR_PLAYER_CTRL_SLOW 4
#define ZR_PLAYER_CTRL_NORMAL 5
#define ZR_PLAYER_CTRL_STEP 6
#define ZR_PLAYER_CTRL_SEEK 7          // value: milliseconds from the record's start
#define ZR_PLAYER_CTRL_PLAYTIME 9      // *out: milliseconds played
#define ZR_PLAYER_CTRL_REVERSE 17      // accepted, nothing changes
#define ZR_PLAYER_CTRL_STOP 18         // accepted, nothing changes (StopPlay stops)

// ---- Life cycle --------------------------------------------------------------------------------

// Starts the library: 0, or ZR_PLAYER_E_NO_WORKER when the worker program (PlayWorker beside
// this library, or the file named by $NORIX_PLAYWORKER) cannot be found or run.
VIEWERKIT_API int ZR_Player_Init(void);
// The root of the decoder plug-in tree. 0; ZR_PLAYER_E_BAD_ARGUMENT for a null or empty folder.
VIEWERKIT_API int ZR_Player_SetDecoderLoadPath(const char* folder);
// Stops every channel, ends the worker and stops the library. 0, also when it was not started.
VIEWERKIT_API int ZR_Player_unInit(void);

// ---- Channels ----------------------------------------------------------------------------------

// The lowest free channel (0..63), or ZR_PLAYER_E_NO_FREE_CHANNEL / ZR_PLAYER_E_NOT_INITIALISED.
VIEWERKIT_API int ZR_Player_GetChannelId(void);
VIEWERKIT_API int ZR_Player_FreeChannelId(int channel);

// Starts playing into window (a zero window plays without a picture). reserved is 0. Returns
// once the worker has been told (starting the worker first when none runs), without waiting for
// it to set the channel up; the channel's next answered call waits for that.
VIEWERKIT_API int ZR_Player_StartPlay(int channel, ZR_Player_HWND window, int reserved);
// The same, into the part rect of the window; rectArg is passed to the renderer.
VIEWERKIT_API int ZR_Player_StartPlayEx(int channel, ZR_Player_HWND window,
                                        const ZR_Player_Rect* rect, int rectArg);
// Stops the channel; returns when no callback of the channel runs or will run.
VIEWERKIT_API int ZR_Player_StopPlay(int channel);

// The stream header (a MediaPackage::FrameStreamHeader record) and what the caller knows of the
// stream. It does not wait for the worker: the worker sets the buffer size once the channel is set
// up there, before the records and the buffer query that follow, and a refusal of it comes back
// with ZR_Player_InputData.
VIEWERKIT_API int ZR_Player_OpenStream(int channel, const char* record, int size,
                                       const OpenStreamParam* param);
// One whole media record, copied before the call returns.
VIEWERKIT_API int ZR_Player_InputData(int channel, const char* record, int size);

VIEWERKIT_API int ZR_Player_RegisterMessageArrivedHandler(int channel,
                                                          ZR_Player_MessageHandler handler);
VIEWERKIT_API int ZR_Player_RegisterDecodedFrameHander(int channel,
                                                       ZR_Player_DecodedFrameHandler handler,
                                                       void* user);
VIEWERKIT_API int ZR_Player_RegisterDecryptCallback(int channel,
                                                    ZR_Player_DecryptCallback callback,
                                                    void* user);
// The stream key (16 bytes for AES-128-CTR), for every path that decodes the channel's stream;
// kept until the stream stops (for a worker started later), then wiped; never logged. A key of
// another length (0 too; key may then be null) cannot be used: it is a wrong key, told once as
// ZR_PLAYER_MESSAGE_DECRYPT_FAILED, the key given before is forgotten, nothing is asked again
// and encrypted records are dropped until a usable key comes; the call returns 0 for it as for
// a 16-byte key. ZR_PLAYER_E_BAD_ARGUMENT: length < 0, or key null with length > 0;
// ZR_PLAYER_E_NOT_PLAYING: the channel is not playing, or stopped during the call (nothing was
// kept, started or sent then).
VIEWERKIT_API int ZR_Player_SetDecryptKey(int channel, const char* key, int length);

// code: ZR_PLAYER_CTRL_*; out receives the play time for ZR_PLAYER_CTRL_PLAYTIME. Negative: refused.
VIEWERKIT_API int ZR_Player_PlayControl(int channel, int code, int64_t value, int64_t* out);
// Drops what the channel holds, records not yet handed to the worker included.
VIEWERKIT_API int ZR_Player_CleanBuffer(int channel);
// The worker's buffer of the channel: its size and the free bytes in it, counting every record
// handed over before the call (waits until the worker has taken them in).
VIEWERKIT_API int ZR_Player_GetBufferSize(int channel, uint32_t* size, uint32_t* freeBytes);
VIEWERKIT_API int ZR_Player_SetPlayRect(int channel, const ZR_Player_Rect* rect, int rectArg);

// Picture adjustment: brightness, contrast, saturation, hue.
VIEWERKIT_API int ZR_Player_SetColor(int channel, int brightness, int contrast, int saturation,
                                     int hue);
VIEWERKIT_API int ZR_Player_GetColor(int channel, int* brightness, int* contrast,
                                     int* saturation, int* hue);

// Text over the picture (a longer text than 267 bytes is cut at a character boundary);
// *overlayId receives the overlay's id.
VIEWERKIT_API int ZR_Player_DrawText(int channel, ZR_Player_HWND window, int* overlayId,
                                     const char* text, int x, int y, int size, uint32_t colour);
// Not supported by the worker: ZR_PLAYER_E_NOT_SUPPORTED.
VIEWERKIT_API int ZR_Player_DrawRectangle(int channel, ZR_Player_HWND window, int* overlayId,
                                          const ZR_Player_Rect* rect, int p1, int p2, int p3,
                                          int p4);
VIEWERKIT_API int ZR_Player_ClearOsd(int channel, int overlayId, int flag);

// Digital zoom and its origin.
VIEWERKIT_API int ZR_Player_SetZoomRate(int channel, ZR_Player_HWND window, float rate);
VIEWERKIT_API int ZR_Player_GetZoomRate(int channel, ZR_Player_HWND window, float* rate);
VIEWERKIT_API int ZR_Player_SetDigitalPTZOrigin(int channel, ZR_Player_HWND window, int x, int y);
VIEWERKIT_API int ZR_Player_GetDigitalPTZOrigin(int channel, ZR_Player_HWND window, int* x,
                                                int* y);
VIEWERKIT_API int ZR_Player_ResetDigitalPTZ(int channel, ZR_Player_HWND window);

VIEWERKIT_API int ZR_Player_EnableSound(int channel, int on);
VIEWERKIT_API int ZR_Player_EnableDrawImage(int channel, int on);
VIEWERKIT_API int ZR_Player_GetVolume(int channel, int* volume);
VIEWERKIT_API int ZR_Player_SetVolume(int channel, int volume);
// A snapshot of the current picture into path (type 0: JPEG).
VIEWERKIT_API int ZR_Player_Snap(int channel, const char* path, int type);

#ifdef __cplusplus
}
#endif
