#include "PlayerControls.h"

#include "COM/BSTR.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Controls {

using namespace COM;

namespace {

IUnknown* createControl() { return static_cast<IDispatch*>(new RealPlayControl()); }
IUnknown* createPage() { return createPropertyPageObject(realPlayPageClass()); }

}  // namespace

const ControlClass& realPlayControlClass() {
    static const ControlClass cls = controlClassOf(realPlayIds(), &createControl);
    return cls;
}

const ControlClass& realPlayPageClass() {
    static const ControlClass cls = pageClassOf(realPlayIds(), &createPage);
    return cls;
}

RealPlayControl::RealPlayControl() : PlayerControl(realPlayControlClass()) {}

HRESULT RealPlayControl::callMember(const MemberDesc& member, std::vector<Variant>& a, VARIANT* result) {
    std::string out;
    switch (member.dispid) {
    case kLiveStartRealPlay: out = start(static_cast<uint32_t>(a[0].lVal), bstrToUtf8(a[1].bstrVal)); break;
    case kLiveStopRealPlay: out = stop(); break;
    case kLiveSnapByPlayer: {
        const int code = NORIX_SDK_SnapByPlayer(m_handle, bstrToUtf8(a[0].bstrVal).c_str());
        if (code != 0) LastErrorCode() = code;
        out = errorResult(code);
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

std::string RealPlayControl::start(uint32_t session, const std::string& url) {
    if (m_handle) {
        stop();
        LastErrorCode() = -212;
    }
    uint32_t handle = 0;
    const int code = NORIX_SDK_StartRealPlay(session, &handle, url.c_str(), paneWindow(), nullptr,
                                             &PaneCookies::onStreamStatus, statusUser());
    if (code != 0) {
        m_handle = 0;
        LastErrorCode() = code;
    } else {
        m_handle = handle;
        setPlayState(1);
    }
    return errorResult(code);
}

std::string RealPlayControl::stop() {
    const int code = NORIX_SDK_StopRealPlay(m_handle);
    if (code != 0) {
        LastErrorCode() = code;
    } else {
        setPlayState(2);
    }
    afterStop();
    return errorResult(code);
}

}  // namespace Controls
}  // namespace Ostrel
