// The C functions of the player library: each forwards to the Player and lets nothing thrown
// escape.

#include "InProcessDecoder.h"
#include "Player.h"
#include "ViewerKit/ViewerKit.h"
#include "ViewerKit/ViewerKitTesting.h"

using Ostrel::ViewerKit::Player;

namespace {
// Runs f on the one Player and returns its result code. An exception must not unwind into a C
// caller, so each one ends here as a result code.
template <class F>
int guarded(F&& f) {
    try {
        // The player is fetched inside the try, so an exception thrown while it is being made is
        // turned into a code as well.
        return f(Player::instance());
    } catch (...) {
        // The exception's type is lost: a failure that has nothing to do with memory is reported
        // with this code too.
        return ZR_PLAYER_E_NO_MEMORY;
    }
}
}  // namespace

extern "C" {

int ZR_Player_Init(void) { return guarded([](Player& p) { return p.init(); }); }
int ZR_Player_SetDecoderLoadPath(const char* folder) {
    return guarded([&](Player& p) { return p.setDecoderLoadPath(folder); });
}
int ZR_Player_unInit(void) { return guarded([](Player& p) { return p.uninit(); }); }

int ZR_Player_GetChannelId(void) { return guarded([](Player& p) { return p.getChannelId(); }); }
int ZR_Player_FreeChannelId(int channel) {
    return guarded([&](Player& p) { return p.freeChannelId(channel); });
}
// The last argument is ignored. This is the same start as ZR_Player_StartPlayEx with a null rect
// and a rectArg of 0.
int ZR_Player_StartPlay(int channel, ZR_Player_HWND window, int) {
    return guarded([&](Player& p) { return p.startPlay(channel, window, nullptr, 0); });
}
int ZR_Player_StartPlayEx(int channel, ZR_Player_HWND window, const ZR_Player_Rect* rect, int rectArg) {
    return guarded([&](Player& p) { return p.startPlay(channel, window, rect, rectArg); });
}
// May come from one of the channel's own callbacks: the wait for running callbacks then ends at a
// count of 1, the caller itself, instead of 0.
int ZR_Player_StopPlay(int channel) { return guarded([&](Player& p) { return p.stopPlay(channel); }); }
int ZR_Player_OpenStream(int channel, const char* record, int size, const OpenStreamParam* param) {
    return guarded([&](Player& p) { return p.openStream(channel, record, size, param); });
}
// A failure can belong to an earlier record: what the worker reported for this stream's input is
// kept in the channel and returned once by the next call. One kept for a previous stream is
// dropped.
int ZR_Player_InputData(int channel, const char* record, int size) {
    return guarded([&](Player& p) { return p.inputData(channel, record, size); });
}
int ZR_Player_RegisterMessageArrivedHandler(int channel, ZR_Player_MessageHandler handler) {
    return guarded([&](Player& p) { return p.registerMessageHandler(channel, handler); });
}
// With a handler and window 0 the channel counts as frames only, and its pictures need no worker.
int ZR_Player_RegisterDecodedFrameHander(int channel, ZR_Player_DecodedFrameHandler handler, void* user) {
    return guarded([&](Player& p) { return p.registerFrameHandler(channel, handler, user); });
}
// Each registration is counted, so a key request that found no callback can tell whether one
// arrived meanwhile and ask again instead of being held.
int ZR_Player_RegisterDecryptCallback(int channel, ZR_Player_DecryptCallback callback, void* user) {
    return guarded([&](Player& p) { return p.registerDecryptCallback(channel, callback, user); });
}
int ZR_Player_SetDecryptKey(int channel, const char* key, int length) {
    return guarded([&](Player& p) { return p.setDecryptKey(channel, key, length); });
}
int ZR_Player_PlayControl(int channel, int code, int64_t value, int64_t* out) {
    return guarded([&](Player& p) { return p.playControl(channel, code, value, out); });
}
int ZR_Player_CleanBuffer(int channel) { return guarded([&](Player& p) { return p.cleanBuffer(channel); }); }
int ZR_Player_GetBufferSize(int channel, uint32_t* size, uint32_t* freeBytes) {
    return guarded([&](Player& p) { return p.getBufferSize(channel, size, freeBytes); });
}
int ZR_Player_SetPlayRect(int channel, const ZR_Player_Rect* rect, int rectArg) {
    return guarded([&](Player& p) { return p.setPlayRect(channel, rect, rectArg); });
}
int ZR_Player_SetColor(int channel, int brightness, int contrast, int saturation, int hue) {
    // The order is fixed: 0 brightness, 1 contrast, 2 saturation, 3 hue. ZR_Player_GetColor uses
    // the same one, and a change must be made in both.
    const int values[4] = {brightness, contrast, saturation, hue};
    return guarded([&](Player& p) { return p.setColor(channel, values); });
}
int ZR_Player_GetColor(int channel, int* brightness, int* contrast, int* saturation, int* hue) {
    // Holds the caller's pointers as they came, null ones included; nothing is checked at this
    // level.
    int* values[4] = {brightness, contrast, saturation, hue};
    return guarded([&](Player& p) { return p.getColor(channel, values); });
}
// The window argument is ignored here and in the drawing, zoom and PTZ calls below: the channel
// number alone selects the target.
int ZR_Player_DrawText(int channel, ZR_Player_HWND, int* overlayId, const char* text, int x, int y, int size,
                       uint32_t colour) {
    return guarded([&](Player& p) { return p.drawText(channel, overlayId, text, x, y, size, colour); });
}
// The four trailing numbers are ignored; only the rect and the overlay id reach the player.
int ZR_Player_DrawRectangle(int channel, ZR_Player_HWND, int* overlayId, const ZR_Player_Rect* rect, int, int,
                            int, int) {
    return guarded([&](Player& p) { return p.drawRectangle(channel, overlayId, rect); });
}
int ZR_Player_ClearOsd(int channel, int overlayId, int flag) {
    return guarded([&](Player& p) { return p.clearOsd(channel, overlayId, flag); });
}
int ZR_Player_SetZoomRate(int channel, ZR_Player_HWND, float rate) {
    return guarded([&](Player& p) { return p.setZoomRate(channel, rate); });
}
int ZR_Player_GetZoomRate(int channel, ZR_Player_HWND, float* rate) {
    return guarded([&](Player& p) { return p.getZoomRate(channel, rate); });
}
int ZR_Player_SetDigitalPTZOrigin(int channel, ZR_Player_HWND, int x, int y) {
    return guarded([&](Player& p) { return p.setPtzOrigin(channel, x, y); });
}
int ZR_Player_GetDigitalPTZOrigin(int channel, ZR_Player_HWND, int* x, int* y) {
    return guarded([&](Player& p) { return p.getPtzOrigin(channel, x, y); });
}
int ZR_Player_ResetDigitalPTZ(int channel, ZR_Player_HWND) {
    return guarded([&](Player& p) { return p.resetPtz(channel); });
}
int ZR_Player_EnableSound(int channel, int on) {
    // Any value other than 0 means on, so 1, 2 and -1 all become true.
    return guarded([&](Player& p) { return p.enableSound(channel, on != 0); });
}
int ZR_Player_EnableDrawImage(int channel, int on) {
    return guarded([&](Player& p) { return p.enableRender(channel, on != 0); });
}
int ZR_Player_GetVolume(int channel, int* volume) {
    return guarded([&](Player& p) { return p.getVolume(channel, volume); });
}
int ZR_Player_SetVolume(int channel, int volume) {
    return guarded([&](Player& p) { return p.setVolume(channel, volume); });
}
int ZR_Player_Snap(int channel, const char* path, int type) {
    return guarded([&](Player& p) { return p.snap(channel, path, type); });
}

void ZR_PlayerTest_SetTimeouts(int answerMs, int stopMs, int writeMs) {
    Player::instance().setTimeoutsForTests(answerMs, stopMs, writeMs);
}

void ZR_PlayerTest_SetStartAllowance(int ms) { Player::instance().setStartAllowanceForTests(ms); }
void ZR_PlayerTest_SetLivenessWindow(int ms) { Player::instance().setLivenessWindowForTests(ms); }
int ZR_PlayerTest_WorkerPid(void) { return int(Player::instance().workerPid()); }
int ZR_PlayerTest_WorkersStarted(void) { return Player::instance().workersStarted(); }
int ZR_PlayerTest_HeartbeatsAnswered(void) { return Player::instance().heartbeatsAnswered(); }
int64_t ZR_PlayerTest_AnswersNotOwed(void) { return Player::instance().answersNotOwed(); }
int64_t ZR_PlayerTest_DataBytesInUse(void) { return Player::instance().dataBytesInUse(); }

// The count rises only when memory is mapped. A buffer of 100 bytes that is released and then
// asked for 200 is replaced, which makes 2; asking for 80 next reuses it and leaves 2.
int ZR_PlayerTest_FrameBuffersMade(int channel) { return Player::instance().frameBuffersMade(channel); }
// Counting does not expire anything: a decoder whose time has run out is included until the next
// look that removes it.
int ZR_PlayerTest_IdleDecoders() { return Player::instance().idleDecoders(); }
// 2 stands for 4 times normal speed and -1 for half. Since 0 and negative values are real speeds,
// "none" needs INT32_MIN.
int ZR_PlayerTest_PacedSpeedExponent(int channel) { return Player::instance().pacedSpeedExponent(channel); }
// Set on the class, not through the player. The limit is read at each look, so it also applies to
// decoders already kept: one kept for 500 ms expires at the next look after a change to 400.
void ZR_PlayerTest_SetIdleDecoderTime(int ms) { Ostrel::ViewerKit::InProcessDecoder::setIdleTimeForTests(ms); }
void ZR_PlayerTest_QueueLibraryNotice(int channel, int code) {
    Player::instance().queueLibraryNoticeForTests(channel, code);
}
int64_t ZR_PlayerTest_NoticesDropped(void) { return int64_t(Player::instance().noticesDropped()); }
void ZR_PlayerTest_SetBetweenStopSendAndWait(void (*hook)(int channel)) {
    Player::instance().setBetweenStopSendAndWaitForTests(hook);
}
void ZR_PlayerTest_SetBeforeStopTakesCommandLock(void (*hook)(int channel)) {
    Player::instance().setBeforeStopTakesCommandLockForTests(hook);
}
void ZR_PlayerTest_SetAfterStopClosesCallbacks(void (*hook)(int channel)) {
    Player::instance().setAfterStopClosesCallbacksForTests(hook);
}

void ZR_PlayerTest_SetBetweenDecryptLookAndHold(void (*hook)(int channel)) {
    Player::instance().setBetweenDecryptLookAndHoldForTests(hook);
}
void ZR_PlayerTest_SetAfterKeyLooksAtPlaying(void (*hook)(int channel)) {
    Player::instance().setAfterKeyLooksAtPlayingForTests(hook);
}
// The hook must not wait for a stop of this channel to finish: that stop needs the command lock,
// which is held until the hook returns.
void ZR_PlayerTest_SetAfterKeyKept(void (*hook)(int channel)) { Player::instance().setAfterKeyKeptForTests(hook); }
// The hook occupies the receive thread, so waiting in it for a call that needs a worker's answer
// holds up that very answer.
void ZR_PlayerTest_SetBeforeWorkerKeyRequestQueued(void (*hook)(int channel)) {
    Player::instance().setBeforeWorkerKeyRequestQueuedForTests(hook);
}
// The bits add up: 5 means that a key is kept (1) and the application was asked for one (4), with
// no request held (2).
int ZR_PlayerTest_KeyState(int channel) { return Player::instance().keyStateForTests(channel); }

}  // extern "C"
