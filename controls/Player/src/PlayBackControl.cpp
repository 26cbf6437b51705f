/*
 * Implements the playback control on top of PlayerControl: it turns member calls into SDK playback
 * calls and their outcomes into JSON text. callMember picks the method by dispatch id and passes
 * its text to textResult. The play state set by start and control, together with the stream
 * handle, decides whether a paint shows the frozen picture that control captured on pause or step.
 * The class descriptions at the top supply the factory functions and the base constructor's
 * argument.
 */
#include "PlayerControls.h"

#include <cstdint>

#include "COM/BSTR.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Controls {

using namespace COM;

namespace {

// The seek type of NORIX_SDK_PlaybackSeekParam: by time.
constexpr int32_t kSeekByTime = 1;

// The control inherits from several interfaces; going through IDispatch states which one's
// IUnknown is handed out.
IUnknown* createPlayBackControl() { return static_cast<IDispatch*>(new PlayBackControl()); }
IUnknown* createPlayBackPage() { return createPropertyPageObject(playBackPageClass()); }

}  // namespace

const ControlClass& playBackControlClass() {
    // Built on first call, so it is ready for registration objects in other source files that ask
    // for it during static initialisation.
    static const ControlClass cls = controlClassOf(playBackIds(), &createPlayBackControl);
    return cls;
}

const ControlClass& playBackPageClass() {
    static const ControlClass cls = pageClassOf(playBackIds(), &createPlayBackPage);
    return cls;
}

PlayBackControl::PlayBackControl() : PlayerControl(playBackControlClass()) {}

bool PlayBackControl::showsFrozen() const {
    // The state alone is not enough: after a stop it may still read paused, but the handle is 0
    // and the background must be painted.
    const int32_t s = playState();
    return m_handle != 0 && (s == NORIX_PLAYBACK_PAUSE || s == NORIX_PLAYBACK_STEP) && pane() && pane()->hasFrozen();
}

HRESULT PlayBackControl::callMember(const MemberDesc& member, std::vector<Variant>& a, VARIANT* result) {
    std::string out;
    // Arguments are read by position and by a fixed union field, without a check here. The caller
    // must supply as many as the member needs, already in the matching types.
    switch (member.dispid) {
    case kPlayStartFilePlayBack:
        // A start sets the play state whatever its result.
        out = errorResult(startStream(&NORIX_SDK_StartPlayback, static_cast<uint32_t>(a[0].lVal),
                                      bstrToUtf8(a[1].bstrVal)));
        setPlayState(NORIX_PLAYBACK_PLAY);
        break;
    case kPlayStopFilePlayBack: out = stopStream(); break;
    case kPlayFilePlayBackControl: out = control(a[0].lVal, a[1].llVal); break;
    case kPlaySetVolume: out = setVolume(a[0].lVal); break;
    case kPlayGetVolume: out = getVolume("playbackvolume"); break;
    // Muting is volume 0; the previous volume is not kept.
    case kPlaySetMute: out = setVolume(0); break;
    case kPlaySetPlayBackAudio: out = enableAudio(a[0].lVal); break;
    case kPlayGetPlayBackState: out = state("playbackstate"); break;
    case kPlaySnapByPlayBack: out = snap(bstrToUtf8(a[0].bstrVal)); break;
    case kPlayEnterFullScreen: out = enterFullScreen(); break;
    case kPlayExitFullScreen: out = exitFullScreen(); break;
    case kPlayDrawWindowBorder: out = drawWindowBorder(a[0].lVal); break;
    case kPlayVersion: out = version(); break;
    default: return DISP_E_MEMBERNOTFOUND;
    }
    return textResult(out, result);
}

std::string PlayBackControl::stopStream() {
    // The handle is given up in afterStop even if the SDK reports an error, and that error is
    // still returned to the page.
    const int code = NORIX_SDK_StopPlayback(m_handle);
    if (code != 0) LastErrorCode() = code;
    if (pane()) pane()->dropFrozen();
    afterStop();
    return errorResult(code);
}

std::string PlayBackControl::control(int cmd, int64_t param) {
    int64_t output = 0;
    NORIX_SDK_PlaybackSeekParam seek{};
    void* input;
    if (cmd == NORIX_PLAYBACK_SEEK) {
        seek.seekType = kSeekByTime;
        seek.seconds = param;
        // Saturated: a page's value far out of range must not overflow.
        constexpr int64_t kLimit = INT64_MAX / 1000;
        // Below the limit the value is simply scaled: 90 seconds give 90000 milliseconds. Beyond
        // it, in either direction, the nearest end of the 64-bit range is used.
        seek.milliseconds = param > kLimit ? INT64_MAX : param < -kLimit ? INT64_MIN : param * 1000;
        // seek is a local, so the pointer is good only for the duration of the SDK call.
        input = &seek;
    } else {
        // The SDK reads the value itself from the argument for every other command.
        input = reinterpret_cast<void*>(static_cast<intptr_t>(param));
    }
    const int code = NORIX_SDK_ControlPlaybackState(m_handle, cmd, input, &output);
    // A refused command changes neither the play state nor the frozen picture.
    if (code != 0) return fail(code);
    switch (cmd) {
    case NORIX_PLAYBACK_PAUSE:
    case NORIX_PLAYBACK_STEP:
        // Every pause and every step asks for a fresh capture, so that later paints can show the
        // picture playback stopped at.
        if (pane()) pane()->captureFrozen();
        setPlayState(cmd);
        break;
    case NORIX_PLAYBACK_PLAY:
    case NORIX_PLAYBACK_STOP:
    case NORIX_PLAYBACK_FASTER:
    case NORIX_PLAYBACK_SLOWER:
    // The command itself becomes the play state, so after a speed change the reported state is
    // that command and not PLAY.
    case NORIX_PLAYBACK_NORMAL_SPEED: setPlayState(cmd); break;
    case NORIX_PLAYBACK_RESUME:
        // Resume plays again: live pictures, no frozen one painted over them.
        setPlayState(NORIX_PLAYBACK_PLAY);
        if (pane()) pane()->dropFrozen();
        break;
    // Other commands, seeking among them, leave the play state as it was.
    default: break;
    }
    Json::Value info(Json::objectValue);
    info["ctrlcmd"] = cmd;
    // Stored as a real, so the text shows 5 as 5.0; it is 0.0 when the SDK writes nothing to
    // output.
    info["outparam"] = static_cast<double>(output);
    return successResult(info);
}

std::string PlayBackControl::snap(const std::string& path) {
    // The path is checked first, so an empty path without a stream reports kCodeBadParam and not
    // kCodeNoObject.
    if (path.empty()) return fail(kCodeBadParam);
    if (!m_handle) return fail(kCodeNoObject);
    return outcome(NORIX_SDK_SnapByPlayer(m_handle, path.c_str()));
}

}  // namespace Controls
}  // namespace Ostrel
