#pragma once

// The player library: numbered player channels that show media records in the caller's
// windows, played by the worker process at the other end of a shared-memory link.
//
// Here: the library's life cycle. Every function returns 0 on success. Init and unInit are
// called once per process by the SDK's own start and cleanup (serialised by the SDK); Init after
// unInit starts the library again.

#ifndef VIEWERKIT_API
#define VIEWERKIT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Starts the library. 0, or a negative code when it cannot start.
VIEWERKIT_API int ZR_Player_Init(void);
// The root of the decoder plug-in tree that the worker loads plug-ins from. 0; -1 for a null
// or empty folder.
VIEWERKIT_API int ZR_Player_SetDecoderLoadPath(const char* folder);
// Stops the library. 0, also when it was not started.
VIEWERKIT_API int ZR_Player_unInit(void);

#ifdef __cplusplus
}
#endif
