// The exported talkback and broadcast functions. Each runs its checks in its own fixed order,
// then calls the stream manager, whose table holds talkbacks beside the play handles. Failures record the last error; successes
// of the starts leave it as it was.

#include <cstdint>
#include <string>

#include "ExportFrame.h"
#include "SdkStreamManager.h"
#include "Talkback.h"
#include "norix/norix_sdk.h"

using namespace Ostrel::NorixSdk;

namespace {

SdkStreamManager& streams() { return *SdkStreamManager::instance(); }

// Initialisation (-204), then the stop: 0 for every handle.
int stopTalk(uint32_t handle) {
    // Serves both stop functions, because talkbacks and broadcasts are held in the same stream
    // table.
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        return streams().stopStream(handle);
    });
}

}  // namespace

extern "C" NORIX_API int NORIX_SDK_StartTalkBack(uint32_t user, uint32_t* handle, const char* url,
                                                 const NORIX_GUID* captureDevice, NORIX_SDK_RawDataCallback rawData,
                                                 NORIX_SDK_StreamStatusCallback status, void* userData) {
    // Only url and handle are required. captureDevice goes on unchecked, and rawData and status
    // may be null: the base collection tests each before calling it.
    return argumentsFirst(url && handle, user, [&](const UserPtr& u) {
        // decodedFrame is not set here. For other kinds of stream, having neither a window nor
        // that callback makes the base startStream do without a player; KindTalkback is exempt
        // from that rule.
        StreamCallbacks callbacks;
        callbacks.rawData = rawData;
        callbacks.status = status;
        callbacks.userData = userData;
        return streams().startTalkback(handle, url, captureDevice, callbacks, u);
    });
}

extern "C" NORIX_API int NORIX_SDK_StartBroadcastTalkBack(uint32_t user, uint32_t* handle,
                                                          const NORIX_SDK_BroadcastUrlList* urls,
                                                          const NORIX_GUID* captureDevice,
                                                          NORIX_SDK_StreamStatusCallback callback, void* userData) {
    // urls is tested first, so count is read only through a valid pointer. An empty list is
    // refused: count must lie from 1 to NORIX_SDK_BROADCAST_MAX, both included.
    const bool given = urls && handle && urls->count >= 1 && urls->count <= NORIX_SDK_BROADCAST_MAX;
    return argumentsFirst(given, user, [&](const UserPtr& u) {
        // Dereferencing urls relies on the check above having refused null.
        return streams().startBroadcast(handle, *urls, captureDevice, callback, userData, u);
    });
}

// Does the same as the broadcast stop below, so either one accepts a handle from either start.
extern "C" NORIX_API int NORIX_SDK_StopTalkBack(uint32_t handle) { return stopTalk(handle); }
extern "C" NORIX_API int NORIX_SDK_StopBroadcastTalkBack(uint32_t handle) { return stopTalk(handle); }

extern "C" NORIX_API int NORIX_SDK_GetTalkbackState(uint32_t handle, int* state) {
    return guarded([&] {
        // The pointer is tested before initialisation, the reverse of stopTalk: a null state
        // before the SDK is initialised gives -103, not -204.
        if (!state) return record(kBadParam);
        if (!sdkInitialized.load()) return record(kNotInitialised);
        return streams().getStreamState(handle, state);
    });
}

extern "C" NORIX_API int NORIX_SDK_GetBroadcastTalkbackState(uint32_t handle, NORIX_SDK_BroadcastTalkbackState* state) {
    return guarded([&] {
        // Keeps the order of NORIX_SDK_GetTalkbackState, so both state queries answer the same
        // mistake with the same code.
        if (!state) return record(kBadParam);
        if (!sdkInitialized.load()) return record(kNotInitialised);
        return streams().broadcastState(handle, state);
    });
}
