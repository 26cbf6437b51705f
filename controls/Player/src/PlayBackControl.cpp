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

IUnknown* createPlayBackControl() { return static_cast<IDispatch*>(new PlayBackControl()); }
IUnknown* createPlayBackPage() { return createPropertyPageObject(playBackPageClass()); }

}  // namespace

const ControlClass& playBackControlClass() {
    static const ControlClass cls = controlClassOf(playBackIds(), &createPlayBackControl);
    return cls;
}

const ControlClass& playBackPageClass() {
    static const ControlClass cls = pageClassOf(playBackIds(), &createPlayBackPage);
    return cls;
}

PlayBackControl::PlayBackControl() : PlayerControl(playBackControlClass()) {}

bool PlayBackControl::showsFrozen() const {
    const int32_t s = playState();
    return m_handle != 0 && (s == 3 || s == 7) && pane() && pane()->hasFrozen();
}

HRESULT PlayBackControl::callMember(const MemberDesc& member, std::vector<Variant>& a, VARIANT* result) {
    std::string out;
    switch (member.dispid) {
    case kPlayStartFilePlayBack:
        // A start sets the play state whatever its result.
        out = errorResult(startStream(&NORIX_SDK_StartPlayback, static_cast<uint32_t>(a[0].lVal),
                                      bstrToUtf8(a[1].bstrVal)));
        setPlayState(1);
        break;
    case kPlayStopFilePlayBack: out = stopStream(); break;
    case kPlayFilePlayBackControl: out = control(a[0].lVal, a[1].llVal); break;
    case kPlaySetVolume: out = setVolume(a[0].lVal); break;
    case kPlayGetVolume: out = getVolume("playbackvolume"); break;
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
    if (cmd == 5) {
        seek.seekType = 1;
        seek.seconds = param;
        // Saturated: a page's value far out of range must not overflow.
        constexpr int64_t kLimit = INT64_MAX / 1000;
        seek.milliseconds = param > kLimit ? INT64_MAX : param < -kLimit ? INT64_MIN : param * 1000;
        input = &seek;
    } else {
        // The SDK reads the value itself from the argument for every other command.
        input = reinterpret_cast<void*>(static_cast<intptr_t>(param));
    }
    const int code = NORIX_SDK_ControlPlaybackState(m_handle, cmd, input, &output);
    if (code != 0) {
        LastErrorCode() = code;
        return errorResult(code);
    }
    switch (cmd) {
    case 3:
    case 7:
        if (pane()) pane()->captureFrozen();
        setPlayState(cmd);
        break;
    case 1:
    case 2:
    case 10:
    case 11:
    case 12: setPlayState(cmd); break;
    case 4:
        // Resume plays again: live pictures, no frozen one painted over them.
        setPlayState(1);
        if (pane()) pane()->dropFrozen();
        break;
    default: break;
    }
    Json::Value info(Json::objectValue);
    info["ctrlcmd"] = cmd;
    info["outparam"] = static_cast<double>(output);
    return successResult(info);
}

std::string PlayBackControl::snap(const std::string& path) {
    if (path.empty()) {
        LastErrorCode() = -103;
        return errorResult(-103);
    }
    if (!m_handle) {
        LastErrorCode() = -202;
        return errorResult(-202);
    }
    const int code = NORIX_SDK_SnapByPlayer(m_handle, path.c_str());
    if (code != 0) LastErrorCode() = code;
    return errorResult(code);
}

}  // namespace Controls
}  // namespace Ostrel
