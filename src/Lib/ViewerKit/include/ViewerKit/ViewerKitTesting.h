#pragma once

// Hooks of the player library meant for tests only (never called in production).

#include <stdint.h>

#include "ViewerKit/ViewerKit.h"

#ifdef __cplusplus
extern "C" {
#endif

// Time limits in ms: a call's deadline for the worker's answers (default 2000), a stop's (2000,
// also the one deadline of every stop at unInit), a write to a full ring (2000). 0 restores a
// default.
VIEWERKIT_API void ZR_PlayerTest_SetTimeouts(int answerMs, int stopMs, int writeMs);
// How long a new worker may take before its first record (default 5000 ms); 0 restores it.
VIEWERKIT_API void ZR_PlayerTest_SetStartAllowance(int ms);
// The liveness window: a worker that makes no progress for it while something waits on it is
// ended (default 8000 ms); 0 restores it.
VIEWERKIT_API void ZR_PlayerTest_SetLivenessWindow(int ms);
// The running worker's process id, -1 when none runs.
VIEWERKIT_API int ZR_PlayerTest_WorkerPid(void);
// How many worker processes the library has started since it was loaded.
VIEWERKIT_API int ZR_PlayerTest_WorkersStarted(void);
// How many worker heartbeats were answered (each keeps the worker's idle watchdog from ending it).
VIEWERKIT_API int ZR_PlayerTest_HeartbeatsAnswered(void);
// How many answers of workers were dropped because they named no command owed an answer, since
// the library was loaded.
VIEWERKIT_API int64_t ZR_PlayerTest_AnswersNotOwed(void);
// Bytes in use in the shared data area (both sides), -1 without a worker.
VIEWERKIT_API int64_t ZR_PlayerTest_DataBytesInUse(void);
// How many picture buffers the channel's frame memory has made since the library was loaded (it
// keeps them across plays), -1 for a channel out of range.
VIEWERKIT_API int ZR_PlayerTest_FrameBuffersMade(int channel);
// How many decoders of stopped channels are kept set up for the next stream of their codecs.
VIEWERKIT_API int ZR_PlayerTest_IdleDecoders(void);
// The play speed of the channel's in-process pacing (a played file whose pictures go to its frame
// handler only) as a power of two, -4..4 (1/16..16); INT32_MIN when the channel has none.
VIEWERKIT_API int ZR_PlayerTest_PacedSpeedExponent(int channel);
// How long a decoder of a stopped channel is kept for the next stream (ms; 0: the default, 30 s).
VIEWERKIT_API void ZR_PlayerTest_SetIdleDecoderTime(int ms);
// Queues a message of the library's own (as a worker's loss or restart does) for the channel's
// current stream; and how many of the worker's notices the library has dropped so far (a flood
// that found its queue full, or those of a lost worker).
VIEWERKIT_API void ZR_PlayerTest_QueueLibraryNotice(int channel, int code);
VIEWERKIT_API int64_t ZR_PlayerTest_NoticesDropped(void);
// Called by ZR_Player_StopPlay on its own thread once the stop is written to the worker and the
// channel's command lock is let go, before it waits for the stop's answer (null: nothing is
// called); the channel's other calls may run meanwhile.
VIEWERKIT_API void ZR_PlayerTest_SetBetweenStopSendAndWait(void (*hook)(int channel));
// Called by ZR_Player_StopPlay on its own thread once it has cleared the channel (it plays no more)
// and before it takes the channel's command lock to send the stop (null: nothing is called); the
// channel's other calls (a new start) may run meanwhile.
VIEWERKIT_API void ZR_PlayerTest_SetBeforeStopTakesCommandLock(void (*hook)(int channel));
// Called by ZR_Player_StopPlay on its own thread once it has closed the channel's callbacks, before
// it waits for those still running and clears the channel (null: nothing is called); no lock of
// the library is held. Until the stop clears it, the channel still plays with its callbacks closed.
VIEWERKIT_API void ZR_PlayerTest_SetAfterStopClosesCallbacks(void (*hook)(int channel));
// Called by the notice thread when a key request of the channel found no decryption callback,
// before it holds the request for the next registration (null: nothing is called); no lock of
// the library is held: a registration may be made from it.
VIEWERKIT_API void ZR_PlayerTest_SetBetweenDecryptLookAndHold(void (*hook)(int channel));
// Called by ZR_Player_SetDecryptKey on its own thread once it found the channel playing, before
// it keeps or sends the key (null: nothing is called); a stop of the channel may be made from it.
VIEWERKIT_API void ZR_PlayerTest_SetAfterKeyLooksAtPlaying(void (*hook)(int channel));
// Called by ZR_Player_SetDecryptKey on its own thread once it found the channel still playing
// under the channel's command lock and kept the key, before it hands the key to the paths that
// decode the stream (null: nothing is called). The command lock is held: a stop made on another
// thread meanwhile clears the channel and then waits for it.
VIEWERKIT_API void ZR_PlayerTest_SetAfterKeyKept(void (*hook)(int channel));
// Called on the library's receive thread when a worker's key request for the channel's current
// stream was read and checked, before it is queued (null: nothing is called); the channel's calls
// may run meanwhile, but the worker's answers wait.
VIEWERKIT_API void ZR_PlayerTest_SetBeforeWorkerKeyRequestQueued(void (*hook)(int channel));
// What the library holds of the channel's encrypted stream: 1 a key is kept, 2 a key request is
// held for the next registration, 4 the application was asked for a key (bits; 0: nothing, also
// for a channel out of range).
VIEWERKIT_API int ZR_PlayerTest_KeyState(int channel);

#ifdef __cplusplus
}
#endif
