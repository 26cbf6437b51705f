#pragma once

// What the two player controls share: a pane window that the SDK's player draws into, the
// mouse, Escape and stream-status events, border, full screen, volume and version.
//
// Threads: everything runs on the control's apartment thread except the SDK's status
// callback. That callback never sees the control: its user value is a cookie, looked up
// under a lock in a table that the control leaves (revokes) when it goes. Through the cookie
// the callback reaches only the pane's play state (atomic) and the control's message target,
// to which it posts WM_PANE_STREAM_STATUS; the event fires when the control's thread pumps.
// A control that goes stops its stream first, so its player stops drawing into a window
// that is about to vanish and no report for it stays in flight.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "COM/Pane.h"
#include "ControlFrame/Control.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Controls {

// A control's play state is the playback command that set it last (NORIX_PLAYBACK_*: a live
// view plays with PLAY and stops with STOP), or kPlayStateFailed once its stream reported
// anything but connecting, connected or the end of playback.
constexpr int32_t kPlayStateFailed = 255;

// What a status report may reach: shared between the control and the cookie table.
struct PaneStatusSink {
    std::atomic<int32_t> playState{NORIX_PLAYBACK_STOP};
    int target = 0;
};

// The cookies of live panes. Cookies count up from 1 and are never reused in a process.
class PaneCookies {
public:
    static uintptr_t add(std::shared_ptr<PaneStatusSink> sink);
    // After it returns no report reaches the sink through this cookie.
    static void revoke(uintptr_t cookie);
    // The SDK's stream-status callback (user = a cookie): states other than connecting (1),
    // NORIX_SDK_STATE_CONNECTED and NORIX_SDK_STATE_END_OF_PLAYBACK set the play state to
    // kPlayStateFailed; every state is posted to the control.
    static void onStreamStatus(uint32_t handle, int state, const void* param, const char* text, void* user);
};

// Event types of the mouse event.
enum PaneEventType : int {
    kLeftButtonDown = 256,
    kLeftButtonUp = 257,
    kLeftDoubleClick = 258,
    kRightButtonDown = 259,
    kRightButtonUp = 260,
    kRightDoubleClick = 261,
    kEscapeKey = 512,
    kStreamStatus = 1024,
};

constexpr uint32_t kPaneBackground = 0x414141;   // RGB(65, 65, 65)
constexpr uint32_t kFrameOn = 0x00FF00;          // RGB(0, 255, 0)
constexpr uint32_t kFrameOff = 0x646464;         // RGB(100, 100, 100)
constexpr unsigned long kEscapeKeysym = 0xFF1B;

class PlayerControl : public ControlBase, public COM::IControlWindow {
public:
    explicit PlayerControl(const ControlClass& cls);

    COM::HRESULT QueryInterface(const COM::IID& iid, void** object) override;
    uint32_t AddRef() override { return ControlBase::AddRef(); }
    uint32_t Release() override { return ControlBase::Release(); }

    COM::HRESULT SetContainer(uint32_t container, int x, int y, int width, int height) override;
    COM::HRESULT SetBounds(int x, int y, int width, int height) override;
    COM::HRESULT GetWindow(uint32_t* window) override;

    // For tests: the pane (null before SetContainer), the play handle, the play state.
    COM::Pane* pane() const { return m_pane.get(); }
    uint32_t playHandle() const { return m_handle; }
    int32_t playState() const { return m_sink->playState.load(); }
    // The user value the SDK's status callback gets (the control's cookie).
    void* statusUser() const { return reinterpret_cast<void*>(m_cookie); }

protected:
    ~PlayerControl() override;
    void onMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    // The pane window (0 without a pane).
    uint32_t paneWindow() const { return m_pane ? m_pane->window() : 0; }
    void setPlayState(int32_t state) { m_sink->playState.store(state); }
    // Whether the pane shows a frozen picture on paint (the playback pane while paused or
    // stepping).
    virtual bool showsFrozen() const { return false; }

    // The shared methods.
    std::string setVolume(int volume);
    std::string getVolume(const char* key);
    std::string enableAudio(int enable);
    std::string state(const char* key);
    std::string enterFullScreen();
    std::string exitFullScreen();
    std::string drawWindowBorder(int isDraw);
    static std::string version();
    // After a stop: no handle, the background painted, the frame on.
    void afterStop();
    // Starts a stream into the pane with the SDK's start function: an open stream is stopped
    // first (stopStream, LastErrorCode kCodeHandleNotFreed); a failure leaves no handle and its code in
    // LastErrorCode. Returns the start's code.
    typedef int (*StartFunction)(uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                                 NORIX_SDK_RawDataCallback rawData, NORIX_SDK_StreamStatusCallback status,
                                 void* userData);
    int startStream(StartFunction start, uint32_t session, const std::string& url);
    virtual std::string stopStream() = 0;

    uint32_t m_handle = 0;

private:
    void onPaneEvent(const COM::PaneEvent& event);
    void paint();
    void drawFrame();
    void fireMouse(int type, int x, int y);
    void fire(COM::DISPID id, const std::string& text);

    std::shared_ptr<PaneStatusSink> m_sink;
    uintptr_t m_cookie = 0;
    std::unique_ptr<COM::Pane> m_pane;
    bool m_border = false;
};

}  // namespace Controls
}  // namespace Ostrel
