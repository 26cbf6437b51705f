/*
 * Puts a live camera stream behind a COM control. callMember picks the action by dispatch id, runs
 * it through the SDK or a PlayerControl helper, and hands the resulting text back as the call's
 * result. Starting and stopping share one play state, which this code moves only after the SDK
 * reports success. The class descriptions pair the live-view ids with the factories that create
 * the control and its property page.
 */
#include "PlayerControls.h"

#include "COM/BSTR.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Controls {

using namespace COM;

namespace {

IUnknown* createRealPlayControl() { return static_cast<IDispatch*>(new RealPlayControl()); }
IUnknown* createRealPlayPage() { return createPropertyPageObject(realPlayPageClass()); }

}  // namespace

// The description is built on the first call, so static objects in another source file can ask for
// it during their own initialisation, whatever order the files are initialised in.
const ControlClass& realPlayControlClass() {
    static const ControlClass cls = controlClassOf(realPlayIds(), &createRealPlayControl);
    return cls;
}

const ControlClass& realPlayPageClass() {
    static const ControlClass cls = pageClassOf(realPlayIds(), &createRealPlayPage);
    return cls;
}

RealPlayControl::RealPlayControl() : PlayerControl(realPlayControlClass()) {}

HRESULT RealPlayControl::callMember(const MemberDesc& member, std::vector<Variant>& a, VARIANT* result) {
    std::string out;
    switch (member.dispid) {
    case kLiveStartRealPlay: {
        // Only a successful start changes the play state.
        const int code =
            startStream(&NORIX_SDK_StartRealPlay, static_cast<uint32_t>(a[0].lVal), bstrToUtf8(a[1].bstrVal));
        if (code == 0) setPlayState(NORIX_PLAYBACK_PLAY);
        out = errorResult(code);
        break;
    }
    case kLiveStopRealPlay: out = stopStream(); break;
    case kLiveSnapByPlayer: {
        out = outcome(NORIX_SDK_SnapByPlayer(m_handle, bstrToUtf8(a[0].bstrVal).c_str()));
        break;
    }
    case kLiveSetVolume: out = setVolume(a[0].lVal); break;
    case kLiveGetVolume: out = getVolume("realplayvolume"); break;
    case kLiveSetMute: out = setVolume(0); break;
    case kLiveOpenPlayerAudioEnable: out = enableAudio(a[0].lVal); break;
    case kLiveGetRealPlayState: out = state("realplaystate"); break;
    case kLiveDrawWindowBorder: out = drawWindowBorder(a[0].lVal); break;
    case kLiveEnterFullScreen: out = enterFullScreen(); break;
    case kLiveExitFullScreen: out = exitFullScreen(); break;
    case kLiveSetRealPlayIndex:
        m_index = a[0].lVal;
        out = errorResult(0);
        break;
    case kLiveVersion: out = version(); break;
    default: return DISP_E_MEMBERNOTFOUND;
    }
    return textResult(out, result);
}

// afterStop runs whether or not the SDK accepted the stop. The play state moves only on code 0;
// another code is stored through LastErrorCode and also returned in the text.
std::string RealPlayControl::stopStream() {
    const int code = NORIX_SDK_StopRealPlay(m_handle);
    if (code != 0) {
        LastErrorCode() = code;
    } else {
        setPlayState(NORIX_PLAYBACK_STOP);
    }
    afterStop();
    return errorResult(code);
}

}  // namespace Controls
}  // namespace Ostrel
