/*
 * Connects an SDK player, a pane window and the page's events. startStream gives the SDK the
 * pane's window, the status callback and the control's cookie; reports come back as posted
 * messages, which onMessage turns into events, while onPaneEvent does the same for mouse and
 * Escape. m_handle, 0 without a stream, steers painting and is required by the state and
 * full-screen methods. SetContainer has to run before a start for the video to have a pane, since
 * paneWindow() is 0 until then. Methods answer with JSON text and record failures through
 * LastErrorCode.
 */
#include "PlayerControl.h"

#include <mutex>
#include <unordered_map>

#include "Base/StringUtil.h"
#include "COM/Apartment.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Controls {

using namespace COM;

namespace {

// The stream state of the status callback while the stream connects (the SDK names none).
constexpr int kStateConnecting = 1;

// The lock guards both the map and the counter: controls add and revoke on their own thread while
// SDK threads look cookies up.
struct CookieTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<PaneStatusSink>> sinks;
    // Starting at 1 keeps a cookie from turning into a null user pointer, which onStreamStatus
    // ignores.
    uintptr_t next = 1;
};

CookieTable& cookies() {
    static auto* t = new CookieTable();  // outlives every control and every SDK thread
    return *t;
}

}  // namespace

uintptr_t PaneCookies::add(std::shared_ptr<PaneStatusSink> sink) {
    CookieTable& t = cookies();
    std::lock_guard<std::mutex> lock(t.lock);
    const uintptr_t cookie = t.next++;
    t.sinks[cookie] = std::move(sink);
    return cookie;
}

void PaneCookies::revoke(uintptr_t cookie) {
    CookieTable& t = cookies();
    std::lock_guard<std::mutex> lock(t.lock);
    // Drops only the table's share of the sink; the control keeps its own and can go on using the
    // play state.
    t.sinks.erase(cookie);
}

void PaneCookies::onStreamStatus(uint32_t, int state, const void*, const char*, void* user) {
    if (!user) return;
    CookieTable& t = cookies();
    // Held while the post is made, so that revoke() waits for a report in progress.
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.sinks.find(reinterpret_cast<uintptr_t>(user));
    // The cookie was revoked, so the control is gone or going and the report is dropped.
    if (it == t.sinks.end()) return;
    PaneStatusSink& sink = *it->second;
    // The failure is stored before the post, so the message cannot run ahead of the state it
    // reports.
    if (state != kStateConnecting && state != NORIX_SDK_STATE_CONNECTED && state != NORIX_SDK_STATE_END_OF_PLAYBACK)
        sink.playState.store(kPlayStateFailed);
    // Going through uint32_t avoids sign extension into the wider parameter. A state of -1 travels
    // as 0xFFFFFFFF, and onMessage casts it back to -1.
    postMessage(sink.target, WM_PANE_STREAM_STATUS, static_cast<uintptr_t>(static_cast<uint32_t>(state)), 0, nullptr);
}

PlayerControl::PlayerControl(const ControlClass& cls)
    : ControlBase(cls), m_sink(std::make_shared<PaneStatusSink>()) {
    // The target is filled in before the sink enters the table, so anyone who finds the sink there
    // finds it complete.
    m_sink->target = messageTarget();
    m_cookie = PaneCookies::add(m_sink);
}

PlayerControl::~PlayerControl() {
    // The stream goes first: when the stop returns no callback of it runs or will run.
    if (m_handle) NORIX_SDK_StopRealPlay(m_handle);
    m_handle = 0;
    PaneCookies::revoke(m_cookie);
    // The pane's callback captures this. reset() clears m_pane before it deletes the pane, so a
    // paint event raised during the deletion finds no pane and does nothing.
    m_pane.reset();
}

HRESULT PlayerControl::QueryInterface(const IID& iid, void** object) {
    // Only the window interface is handled here; everything else, a null object pointer included,
    // goes to ControlBase.
    if (object && iid == IID_IControlWindow) {
        *object = static_cast<IControlWindow*>(this);
        AddRef();
        return S_OK;
    }
    return ControlBase::QueryInterface(iid, object);
}

HRESULT PlayerControl::SetContainer(uint32_t container, int x, int y, int width, int height) {
    if (m_pane) return E_FAIL;  // created once, with the control's window
    PaneRect bounds{x, y, width, height};
    // On failure m_pane stays empty, so a later call may try again.
    m_pane = Pane::create(container, bounds, [this](const PaneEvent& e) { onPaneEvent(e); });
    if (!m_pane) return E_FAIL;
    m_pane->setBackground(kPaneBackground);
    m_pane->show(true);
    paint();
    return S_OK;
}

HRESULT PlayerControl::SetBounds(int x, int y, int width, int height) {
    if (!m_pane) return E_FAIL;
    m_pane->setBounds({x, y, width, height});
    return S_OK;
}

HRESULT PlayerControl::GetWindow(uint32_t* window) {
    if (!window) return E_POINTER;
    *window = paneWindow();
    // Before SetContainer this succeeds too, with window 0.
    return S_OK;
}

// Events fire with a reference held: a page may let the control go inside its handler.
void PlayerControl::fire(DISPID id, const std::string& text) {
    AddRef();
    fireEvent(id, text);
    Release();
}

void PlayerControl::onMessage(uint32_t message, uintptr_t wParam, intptr_t) {
    if (message != WM_PANE_STREAM_STATUS) return;
    Json::Value info(Json::objectValue);
    info["evttype"] = kStreamStatus;
    info["status"] = static_cast<int>(static_cast<uint32_t>(wParam));
    fire(kPlayerOnStreamStatusNotify, successResult(info));
}

void PlayerControl::onPaneEvent(const PaneEvent& e) {
    switch (e.input) {
    case PaneInput::Paint: paint(); return;
    case PaneInput::LeftDown: fireMouse(kLeftButtonDown, e.x, e.y); return;
    case PaneInput::LeftUp: fireMouse(kLeftButtonUp, e.x, e.y); return;
    case PaneInput::LeftDoubleClick: fireMouse(kLeftDoubleClick, e.x, e.y); return;
    case PaneInput::RightDown: fireMouse(kRightButtonDown, e.x, e.y); return;
    case PaneInput::RightUp: fireMouse(kRightButtonUp, e.x, e.y); return;
    case PaneInput::RightDoubleClick: fireMouse(kRightDoubleClick, e.x, e.y); return;
    case PaneInput::KeyDown: {
        if (e.keysym != kEscapeKeysym) return;
        Json::Value info(Json::objectValue);
        info["evttype"] = kEscapeKey;
        info["presskey"] = "ESC";
        // A reference beyond the one fire() takes: the code after the event still uses m_pane, and
        // fire() releases its own reference before returning. Without this one, a handler that
        // lets the control go would leave this dangling.
        AddRef();
        fire(kPlayerOnMouseEvent, successResult(info));
        // Escape also leaves full screen (unless the page did so in its handler), with or
        // without a stream: a full-screen window must never be left without a way out.
        if (m_pane && m_pane->fullScreen() && m_pane->exitFullScreen()) paint();
        Release();
        return;
    }
    }
}

void PlayerControl::fireMouse(int type, int x, int y) {
    Json::Value info(Json::objectValue);
    info["evttype"] = type;
    info["evtposX"] = x;
    info["evtposY"] = y;
    fire(kPlayerOnMouseEvent, successResult(info));
}

// The pane's paint: without a stream its background and frame; with one, the frozen picture
// stretched over the pane while it is paused or stepping, else nothing (the video covers it).
void PlayerControl::paint() {
    if (!m_pane) return;
    // Also reached from SetContainer, so a new pane shows its background and frame before any
    // stream exists.
    if (!m_handle) {
        m_pane->fillBackground();
        drawFrame();
    } else if (showsFrozen()) {
        m_pane->paintFrozen();
    }
}

void PlayerControl::drawFrame() {
    // A border that is switched off is still drawn, in the grey of kFrameOff, which paints over
    // the green one.
    if (m_pane) m_pane->drawFrame(m_border ? kFrameOn : kFrameOff);
}

void PlayerControl::afterStop() {
    // Cleared first, so that any paint from here on takes the branch without a stream.
    m_handle = 0;
    if (m_pane) m_pane->fillBackground();
    // Sets m_border as well, so a page that had turned the border off finds it on after a stop.
    drawWindowBorder(1);
}

int PlayerControl::startStream(StartFunction start, uint32_t session, const std::string& url) {
    if (m_handle) {
        stopStream();
        // Written after stopStream, which may record a code of its own. A failing start below
        // replaces it again.
        LastErrorCode() = kCodeHandleNotFreed;
    }
    // The SDK writes to a local, so nothing a failed start leaves there can end up in m_handle.
    // Status reports may arrive before the start returns, since they do not need the handle.
    uint32_t handle = 0;
    const int code = start(session, &handle, url.c_str(), paneWindow(), nullptr, &PaneCookies::onStreamStatus,
                           statusUser());
    m_handle = code == 0 ? handle : 0;
    if (code != 0) LastErrorCode() = code;
    return code;
}

std::string PlayerControl::setVolume(int volume) {
    // A missing stream is not checked here: the SDK gets handle 0 and its own code is reported.
    return outcome(NORIX_SDK_SetPlayerVolume(m_handle, volume));
}

std::string PlayerControl::getVolume(const char* key) {
    int volume = 0;
    const int code = NORIX_SDK_GetPlayerVolume(m_handle, &volume);
    if (code != 0) return fail(code);
    Json::Value info(Json::objectValue);
    info[key] = volume;
    return successResult(info);
}

std::string PlayerControl::enableAudio(int enable) {
    const int code = NORIX_SDK_EnablePlayerAudio(m_handle, enable);
    if (code != 0) return fail(code);
    // Only the low byte counts, so 1 and -1 give volume 100 and 0 gives silence. The text of
    // setVolume is dropped and the answer is that of the audio switch, but a volume failure still
    // reaches LastErrorCode.
    setVolume((enable & 0xFF) != 0 ? 100 : 0);
    return errorResult(code);
}

std::string PlayerControl::state(const char* key) {
    if (!m_handle) return fail(kCodeNoObject);
    Json::Value info(Json::objectValue);
    // An atomic read, as an SDK thread may be storing kPlayStateFailed at the same moment.
    info[key] = m_sink->playState.load();
    return successResult(info);
}

std::string PlayerControl::enterFullScreen() {
    if (!m_handle) return fail(kCodeNoObject);
    // Repainting is needed only if the pane really changed. The answer is success either way, as
    // long as there is a stream.
    if (m_pane && m_pane->enterFullScreen()) {
        paint();
        drawWindowBorder(1);
    }
    return errorResult(0);
}

std::string PlayerControl::exitFullScreen() {
    if (!m_handle) return fail(kCodeNoObject);
    if (m_pane && m_pane->exitFullScreen()) paint();
    return errorResult(0);
}

std::string PlayerControl::drawWindowBorder(int isDraw) {
    // Tests the low byte alone: -1 (0xFF) turns the border on, 256 (0x100) turns it off.
    m_border = (isDraw & 0xFF) != 0;
    drawFrame();
    return errorResult(0);
}

std::string PlayerControl::version() {
    char text[200] = {0};
    // The parts join to "2.3.2.9221", far below the buffer's 200 bytes.
    Base::snprintf_x(text, sizeof(text), "%d.%d.%d.%s", 2, 3, 2, "9221");
    Json::Value info(Json::objectValue);
    info["Version"] = text;
    return successResult(info);
}

}  // namespace Controls
}  // namespace Ostrel
