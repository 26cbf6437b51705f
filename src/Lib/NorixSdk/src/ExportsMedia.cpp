// The exported media functions: live view, playback of one record, local recording, stream
// state and play control, live-stream information, and the player functions on a running
// play handle. Each runs its checks in its own fixed order, then calls SdkStreamManager.
// Failures record the last error; successes leave it as it was.

#include <cstdint>
#include <cstdio>
#include <string>

#include "SdkFrame.h"
#include "SdkStreamManager.h"
#include "UserManager.h"
#include "ViewerKitBinding.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {
namespace {

// Carries the C media calls to the one SdkStreamManager, which streams() reaches through a
// dereferenced pointer, so each use comes after the initialisation check. A start packs its
// arguments into a StartRequest, finds the user and calls the chosen manager method, which is
// given the caller's handle variable. Later calls need only that handle: stop, state, recording
// and play control go straight to the manager, while the player functions borrow the stream
// through withHandle and act on its player channel. A player's own error code reaches the caller
// as text in the last error.
SdkStreamManager& streams() { return *SdkStreamManager::instance(); }

// Arguments (-103), initialisation (-204), the user (-101), then the start itself.
template <class Start>
int startFrame(bool argumentsGiven, uint32_t user, Start&& start) {
    // The counted reference u is a local of this lambda, so the user object stays alive until
    // start returns, even if another thread logs the user out meanwhile. Missing arguments are
    // reported first: a null url with an unknown user gives -103, not -101.
    return guarded([&] {
        if (!argumentsGiven) return record(kBadParam);
        if (!sdkInitialized.load()) return record(kNotInitialised);
        const UserPtr u = UserManager::instance()->findUser(user);
        if (!u) return record(kBadHandle);
        return start(u);
    });
}

// Gathers the arguments of the live and playback starts into one request. The rectangle travels as
// a pointer, null when the export takes none. In the ByRectangle exports it points at a by-value
// parameter, which is gone once the export returns, so a start method that needs the rectangle
// later has to copy it.
StartRequest makeRequest(const char* url, NORIX_HWND window, NORIX_SDK_RawDataCallback rawData,
                         NORIX_SDK_StreamStatusCallback status, NORIX_SDK_DecodedFrameCallback frame,
                         void* userData, const NORIX_RECT* rect, int rectArg) {
    StartRequest r;
    r.url = url;
    r.window = window;
    r.callbacks.rawData = rawData;
    r.callbacks.status = status;
    r.callbacks.decodedFrame = frame;
    r.callbacks.userData = userData;
    r.rect = rect;
    r.rectArg = rectArg;
    return r;
}

// One pointer type serves startRealPlay and startPlayback, so the two must keep the same
// signature. A change to one alone stops the exports that pass it to startExport from compiling.
typedef int (SdkStreamManager::*StartFn)(uint32_t*, const StartRequest&, const UserPtr&);

// The six start exports: url and handle (-103), initialisation, the user, then the start.
int startExport(StartFn start, uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                NORIX_SDK_RawDataCallback rawData, NORIX_SDK_StreamStatusCallback status,
                NORIX_SDK_DecodedFrameCallback frame, void* userData, const NORIX_RECT* rect, int rectArg) {
    // The request is a temporary that lives until the start method returns, and it is built only
    // after all the checks have passed. The brackets around the member pointer expression are
    // needed because a call binds tighter than the .* operator.
    return startFrame(url && handle, user, [&](const UserPtr& u) {
        return (streams().*start)(handle, makeRequest(url, window, rawData, status, frame, userData, rect, rectArg), u);
    });
}

// Whether a handle's player functions reach a player: a talkback or broadcast is in the same
// table as the play handles but plays nothing through them (its DVS's sound has a player of its
// own device's), so they answer -202 there as for a handle that is not running.
bool playsThroughPlayer(const IStreamCollectionInterface& c) {
    // Every kind except KindTalkback counts as having a player, so a new kind without one has to
    // be excluded here, or the player functions would use its channel.
    return c.collectionKind() != IStreamCollectionInterface::KindTalkback;
}

// A player function: the pointers (-103), initialisation (-204), the handle (-202; also for a
// talkback), then the call on the handle's player channel; a refusal is -1 with "<function>
// error <code>".
template <class Call>
int playerFrame(bool pointersGiven, uint32_t handle, const char* function, Call&& call) {
    // Runs the player call inside withHandle, so the channel is read from the same stream object
    // the call works for. The function argument is used only for the error text and has to be kept
    // in step with the player function that the lambda really calls.
    return guarded([&] {
        if (!pointersGiven) return record(kBadParam);
        if (!sdkInitialized.load()) return record(kNotInitialised);
        return streams().withHandle(handle, [&](IStreamCollectionInterface& c) {
            // The kind is tested before the channel is asked for, so no player function is called
            // for a talkback.
            if (!playsThroughPlayer(c)) return record(kNoObject);
            const int r = call(c, c.playerChannel());
            // Success returns a plain 0 without record, so an earlier last error stays readable
            // after a player call that worked.
            if (r == 0) return 0;
            // The longest name passed in has 29 characters; with " error " and the 11 characters
            // of the lowest int that makes 47, so 96 leaves room. snprintf would cut a longer text
            // instead of overrunning the buffer.
            char text[96];
            std::snprintf(text, sizeof text, "%s error %d", function, r);
            // The caller gets -1 whatever the player answered; the player's code survives only in
            // the text. If ZR_Player_SetVolume returns 5, the last error text is
            // "ZR_Player_SetVolume error 5".
            return record(kFailed, text);
        });
    });
}

}  // namespace
}  // namespace NorixSdk
}  // namespace Ostrel

using namespace Ostrel::NorixSdk;

// ---- Live view -------------------------------------------------------------------------------

extern "C" NORIX_API int NORIX_SDK_StartRealPlay(uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                                                 NORIX_SDK_RawDataCallback rawData,
                                                 NORIX_SDK_StreamStatusCallback status, void* userData) {
    // Differs from the Ex form only in passing no decoded-frame callback. The null rectangle and
    // the 0 say that the caller chose no part of the picture.
    return startExport(&SdkStreamManager::startRealPlay, user, handle, url, window, rawData, status, nullptr, userData,
                       nullptr, 0);
}

extern "C" NORIX_API int NORIX_SDK_StartRealPlayEx(uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                                                   NORIX_SDK_RawDataCallback rawData,
                                                   NORIX_SDK_StreamStatusCallback status,
                                                   NORIX_SDK_DecodedFrameCallback frameCallback, void* userData) {
    return startExport(&SdkStreamManager::startRealPlay, user, handle, url, window, rawData, status, frameCallback, userData,
                       nullptr, 0);
}

extern "C" NORIX_API int NORIX_SDK_StartRealPlayByRectangle(uint32_t user, uint32_t* handle, const char* url,
                                                            NORIX_HWND window, NORIX_RECT rect, int rectArg,
                                                            NORIX_SDK_RawDataCallback rawData,
                                                            NORIX_SDK_StreamStatusCallback status,
                                                            NORIX_SDK_DecodedFrameCallback frameCallback,
                                                            void* userData) {
    // The address of a by-value parameter is never null, so this form always hands over a
    // rectangle, even one whose sides are all 0.
    return startExport(&SdkStreamManager::startRealPlay, user, handle, url, window, rawData, status, frameCallback, userData,
                       &rect, rectArg);
}

// One body for the stop exports, which do not look at the kind of stream: a playback handle given
// to NORIX_SDK_StopRealPlay is stopped just the same. NORIX_SDK_StopDownload comes through here
// too, so a change affects downloads as well.
static int stopAnyStream(uint32_t handle) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        return streams().stopStream(handle);
    });
}

extern "C" NORIX_API int NORIX_SDK_StopRealPlay(uint32_t handle) { return stopAnyStream(handle); }
extern "C" NORIX_API int NORIX_SDK_StopPlayback(uint32_t handle) { return stopAnyStream(handle); }

// Runs the same getStreamState as NORIX_SDK_GetPlaybackState, but a null state answers -204 here
// and -103 there. Callers that compare codes depend on which of the two they use.
extern "C" NORIX_API int NORIX_SDK_GetRealPlayStreamState(uint32_t handle, int* state) {
    return guarded([&] {
        if (!sdkInitialized.load() || !state) return record(kNotInitialised);
        return streams().getStreamState(handle, state);
    });
}

// The path is tested before the flag, so a null path answers -103 even before initialisation.
extern "C" NORIX_API int NORIX_SDK_StartLocalRecord(uint32_t handle, const char* path) {
    return guarded([&] {
        if (!path) return record(kBadParam);
        if (!sdkInitialized.load()) return record(kNotInitialised);
        return streams().startLocalRecord(handle, path);
    });
}

extern "C" NORIX_API int NORIX_SDK_StopLocalRecord(uint32_t handle) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        return streams().stopLocalRecord(handle);
    });
}

extern "C" NORIX_API int NORIX_SDK_GetLiveStreamInfos(uint32_t user, const char* cameraUrl,
                                                      NORIX_SDK_LiveStreamInfoRecord* infos) {
    // Asks by user and camera address, so the caller needs no running play handle for it.
    return startFrame(cameraUrl && infos, user,
                      [&](const UserPtr& u) { return streams().getLiveStreamInfos(cameraUrl, infos, u); });
}

// ---- Playback ----------------------------------------------------------------------------------

extern "C" NORIX_API int NORIX_SDK_StartPlayback(uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                                                 NORIX_SDK_RawDataCallback rawData,
                                                 NORIX_SDK_StreamStatusCallback status, void* userData) {
    return startExport(&SdkStreamManager::startPlayback, user, handle, url, window, rawData, status, nullptr, userData,
                       nullptr, 0);
}

extern "C" NORIX_API int NORIX_SDK_StartPlaybackEx(uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                                                   NORIX_SDK_RawDataCallback rawData,
                                                   NORIX_SDK_StreamStatusCallback status,
                                                   NORIX_SDK_DecodedFrameCallback frameCallback, void* userData) {
    return startExport(&SdkStreamManager::startPlayback, user, handle, url, window, rawData, status, frameCallback, userData,
                       nullptr, 0);
}

extern "C" NORIX_API int NORIX_SDK_StartPlaybackByRectangle(uint32_t user, uint32_t* handle, const char* url,
                                                            NORIX_HWND window, NORIX_RECT rect, int rectArg,
                                                            NORIX_SDK_RawDataCallback rawData,
                                                            NORIX_SDK_StreamStatusCallback status,
                                                            NORIX_SDK_DecodedFrameCallback frameCallback,
                                                            void* userData) {
    return startExport(&SdkStreamManager::startPlayback, user, handle, url, window, rawData, status, frameCallback, userData,
                       &rect, rectArg);
}

// Tests the pointer first, so a null state before initialisation answers -103; the live-view twin
// folds both cases into -204.
extern "C" NORIX_API int NORIX_SDK_GetPlaybackState(uint32_t handle, int* state) {
    return guarded([&] {
        if (!state) return record(kBadParam);
        if (!sdkInitialized.load()) return record(kNotInitialised);
        return streams().getStreamState(handle, state);
    });
}

// The meaning of param depends on cmd: for a seek it points to a structure, for the other commands
// the pointer value itself is the number. That is why it must not be dereferenced before cmd has
// been tested.
extern "C" NORIX_API int NORIX_SDK_ControlPlaybackState(uint32_t handle, int cmd, void* param, void* out) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        if (cmd == NORIX_PLAYBACK_SEEK) {
            // Null is refused for a seek only, because for the other commands a null param is
            // simply the number 0.
            if (!param) return record(kBadParam);
            const auto* seek = static_cast<const NORIX_SDK_PlaybackSeekParam*>(param);
            // The three seek fields are passed by value, so the caller's structure is not needed
            // after the call returns. The out pointer plays no part in a seek.
            return streams().seekStream(handle, seek->seekType, seek->seconds, seek->milliseconds);
        }
        // The other commands carry a number in place of the pointer.
        const int64_t value = int64_t(int32_t(reinterpret_cast<intptr_t>(param)));
        // The value was narrowed to 32 bits and then widened with its sign: a 64-bit param of
        // 0xFFFFFFFF becomes -1, and 0x100000005 becomes 5. The result pointer is taken as
        // int64_t, so a caller that passes one must provide eight bytes, not the four of an int.
        return streams().controlStream(handle, cmd, value, static_cast<int64_t*>(out));
    });
}

// ---- Player functions ------------------------------------------------------------------------

extern "C" NORIX_API int NORIX_SDK_SetPlayRectangle(uint32_t handle, NORIX_RECT rect, int rectArg) {
    // The first argument is true because there are no pointers to test; the rectangle comes by
    // value and is alive for the whole call.
    return playerFrame(true, handle, "ZR_Player_SetPlayRect",
                       [&](IStreamCollectionInterface&, int ch) { return player::setPlayRect(ch, rect, rectArg); });
}

extern "C" NORIX_API int NORIX_SDK_SetPlayerColor(uint32_t handle, int brightness, int contrast, int saturation,
                                                  int hue) {
    // The four values go to the player unchanged, with no range test here; a refusal by the player
    // comes back as -1 with its code in the text.
    return playerFrame(true, handle, "ZR_Player_SetColor", [&](IStreamCollectionInterface&, int ch) {
        return ZR_Player_SetColor(ch, brightness, contrast, saturation, hue);
    });
}

extern "C" NORIX_API int NORIX_SDK_GetPlayerColor(uint32_t handle, int* brightness, int* contrast, int* saturation,
                                                  int* hue) {
    // All four pointers are required: a caller that wants only the brightness must still pass the
    // other three, or gets -103 before the handle is looked at.
    return playerFrame(brightness && contrast && saturation && hue, handle, "ZR_Player_GetColor",
                       [&](IStreamCollectionInterface&, int ch) {
                           return ZR_Player_GetColor(ch, brightness, contrast, saturation, hue);
                       });
}

extern "C" NORIX_API int NORIX_SDK_AddTextOsdInfo(uint32_t handle, NORIX_HWND window, int* osdId, const char* text,
                                                  int /*reserved*/, int x, int y, int size, uint32_t colour) {
    // The reserved parameter has no name because it is not used, but it keeps its place so that x,
    // y, size and colour stay at the positions callers pass them in.
    return playerFrame(osdId && text, handle, "ZR_Player_DrawText", [&](IStreamCollectionInterface&, int ch) {
        return ZR_Player_DrawText(ch, window, osdId, text, x, y, size, colour);
    });
}

extern "C" NORIX_API int NORIX_SDK_AddRectangleOsdInfo(uint32_t handle, NORIX_HWND window, int* osdId, int left,
                                                       int top, int right, int bottom, int p1, int p2, int p3,
                                                       int p4) {
    return playerFrame(osdId != nullptr, handle, "ZR_Player_DrawRectangle", [&](IStreamCollectionInterface&, int ch) {
        const NORIX_RECT rect{left, top, right, bottom};
        // The last two numbers change places on the way: an export call with p1 to p4 as 1, 2, 3,
        // 4 reaches drawRectangle as 1, 2, 4, 3.
        return player::drawRectangle(ch, window, osdId, rect, p1, p2, p4, p3);
    });
}

extern "C" NORIX_API int NORIX_SDK_RemoveOSDInfo(uint32_t handle, int osdId, int flag) {
    // Takes the OSD number by value, whereas the two Add functions take a pointer to it.
    return playerFrame(true, handle, "ZR_Player_ClearOsd",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_ClearOsd(ch, osdId, flag); });
}

extern "C" NORIX_API int NORIX_SDK_SetZoomRate(uint32_t handle, NORIX_HWND window, float rate) {
    return playerFrame(true, handle, "ZR_Player_SetZoomRate",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_SetZoomRate(ch, window, rate); });
}

extern "C" NORIX_API int NORIX_SDK_GetZoomRate(uint32_t handle, NORIX_HWND window, float* rate) {
    return playerFrame(rate != nullptr, handle, "ZR_Player_GetZoomRate",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_GetZoomRate(ch, window, rate); });
}

extern "C" NORIX_API int NORIX_SDK_GetDigitalPTZOrigin(uint32_t handle, NORIX_HWND window, int* x, int* y) {
    return playerFrame(x && y, handle, "ZR_Player_GetDigitalPTZOrigin",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_GetDigitalPTZOrigin(ch, window, x, y); });
}

extern "C" NORIX_API int NORIX_SDK_SetDigitalPTZOrigin(uint32_t handle, NORIX_HWND window, int x, int y) {
    return playerFrame(true, handle, "ZR_Player_SetDigitalPTZOrigin",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_SetDigitalPTZOrigin(ch, window, x, y); });
}

extern "C" NORIX_API int NORIX_SDK_ResetDigitalPTZ(uint32_t handle, NORIX_HWND window) {
    return playerFrame(true, handle, "ZR_Player_ResetDigitalPTZ",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_ResetDigitalPTZ(ch, window); });
}

extern "C" NORIX_API int NORIX_SDK_EnablePlayerAudio(uint32_t handle, int enable) {
    // The int goes to the player as given and is not reduced to 0 or 1.
    return playerFrame(true, handle, "ZR_Player_EnableSound",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_EnableSound(ch, enable); });
}

extern "C" NORIX_API int NORIX_SDK_EnablePlayerRender(uint32_t handle, int enable) {
    return playerFrame(true, handle, "ZR_Player_EnableDrawImage",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_EnableDrawImage(ch, enable); });
}

extern "C" NORIX_API int NORIX_SDK_GetPlayerVolume(uint32_t handle, int* volume) {
    return playerFrame(volume != nullptr, handle, "ZR_Player_GetVolume",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_GetVolume(ch, volume); });
}

extern "C" NORIX_API int NORIX_SDK_SetPlayerVolume(uint32_t handle, int volume) {
    return playerFrame(true, handle, "ZR_Player_SetVolume",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_SetVolume(ch, volume); });
}

extern "C" NORIX_API int NORIX_SDK_SnapByPlayer(uint32_t handle, const char* path) {
    return playerFrame(path != nullptr, handle, "ZR_Player_Snap",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_Snap(ch, path, 0); });
}

extern "C" NORIX_API int NORIX_SDK_SetMediaDecryptInfo(uint32_t handle, const char* key, int length) {
    // A null key passes only with length 0: null with 0 and a key with 16 are accepted, while null
    // with 16 or a key with -1 answers -103.
    return playerFrame(length >= 0 && (key || length == 0), handle, "ZR_Player_SetDecryptKey",
                       [&](IStreamCollectionInterface&, int ch) { return ZR_Player_SetDecryptKey(ch, key, length); });
}

extern "C" NORIX_API int NORIX_SDK_RegisterMediaDecryptNotifyHandler(uint32_t handle,
                                                                     NORIX_SDK_MediaDecryptCallback callback,
                                                                     void* userData) {
    // Does not use playerFrame because the callback is registered on the stream object, not on a
    // player channel. The talkback test is therefore repeated here, and the code from
    // registerDecryptCallback goes back as it is, without the "error" text.
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        return streams().withHandle(handle, [&](IStreamCollectionInterface& c) {
            if (!playsThroughPlayer(c)) return record(kNoObject);
            return c.registerDecryptCallback(callback, userData);
        });
    });
}
