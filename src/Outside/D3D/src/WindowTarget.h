#pragma once

// Where a device's presents go: an offscreen window of this process or an X11 window, through a
// connection of the device's own. A present is prepared as a canvas of the window's client size
// that the device draws into (for an X server that offers MIT-SHM, the canvas is the shared
// segment of an XShm image, so the server reads the pixels where they were scaled to), then put
// into the window. Canvases are kept from one present to the next and made again only when the
// client size changes.
//
// An X present waits for no answer of the server's: the client size comes from the window's
// ConfigureNotify events (the connection selects StructureNotifyMask on it; the size is read once
// when the target is made), and a shared image put into the window is written again only once
// the server has sent its ShmCompletion event. Events, completions and errors are read without
// blocking at the start of the next present; a resize, a destroyed window or a failed put shows
// there. Only when the previous put has not completed by then does the present wait for it.
//
// While a target lives, GetClientRect on its window is answered from the same events (read then,
// without blocking) instead of a round trip of its own: a presenter asks before every picture.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "D3D/Win.h"

struct SwsContext;

namespace D3DLayer {
namespace detail {

// Spare bytes after the last row of every pixel buffer: libswscale's vector code may write a
// little past the end of a row.
constexpr size_t kSlack = 256;

struct Canvas {
    uint8_t* pixels = nullptr;  // B, G, R, X; null when the client area is empty
    int pitch = 0;
    int width = 0;
    int height = 0;
};

class WindowTarget {
public:
    explicit WindowTarget(HWND window);
    ~WindowTarget();
    WindowTarget(const WindowTarget&) = delete;
    WindowTarget& operator=(const WindowTarget&) = delete;

    // A canvas of the client size; false when the window is gone or cannot be drawn. An empty
    // client area gives a canvas without pixels (and endFrame puts nothing).
    bool beginFrame(Canvas& canvas);
    // Puts the canvas into the window: with rects (coordinates of a width x height picture, scaled
    // outward to the client size) only those parts. False when the window is gone.
    bool endFrame(const Canvas& canvas, const RECT* rects, int count, int width, int height);
    // Copies a picture (B, G, R, X pixels) scaled to the client size, or only the parts in rects.
    // The caller serialises calls (the device's lock).
    bool present(const uint8_t* bgrx, int width, int height, int pitch, const RECT* rects,
                 int count);
    // The client size as the events that have come in tell; false once the window is gone. Any
    // thread.
    bool clientSize(int* width, int* height);
    // True when the target's connection goes to the server of that display name.
    bool watches(const std::string& display) const { return display == displayName_; }

private:
    bool beginX(Canvas& canvas);
    bool beginOffscreen(Canvas& canvas);
    bool endX(const Canvas& canvas, const RECT* rects, int count, int width, int height);
    bool endOffscreen(const Canvas& canvas, const RECT* rects, int count, int width, int height);
    // The X image of the client size: a shared segment when the server takes one, else over
    // buffer_. False when no image can be made.
    bool makeImage(int width, int height, void* visual, int depth);
    void dropImage();
    // Under eventLock_: reads the events and errors that have come in, without blocking: the
    // client size, the window's end, the completion of the last shared put, an error of a call
    // of ours (kept in error_ for the next present).
    void readEvents();
    // Under eventLock_: notes the X error of this thread's last calls on the connection.
    void noteError(int code);

    HWND window_;
    void* display_ = nullptr;  // Display*
    void* gc_ = nullptr;       // GC
    bool shmOffered_ = false;  // the server has MIT-SHM and it has not failed here
    void* image_ = nullptr;    // XImage*
    void* shmInfo_ = nullptr;  // XShmSegmentInfo* when image_ is shared
    int imageWidth_ = 0, imageHeight_ = 0;
    // The window as the server last told: its client size, visual and depth (events keep the
    // size), and whether it is gone (destroyed, or a call on it failed with BadWindow or
    // BadDrawable).
    // The connection is read by presents and by window queries of other threads: reads, and the
    // state below, under eventLock_ (never held while a picture is drawn).
    std::mutex eventLock_;
    std::string displayName_;  // the server the target's connection goes to
    int error_ = 0;            // an error read and not yet reported by a present
    int clientWidth_ = 0, clientHeight_ = 0;
    void* visual_ = nullptr;  // Visual*
    int depth_ = 0;
    bool gone_ = false;
    int completionEvent_ = -1;  // the ShmCompletion event's type on this connection
    bool putPending_ = false;   // a shared put whose completion has not come in yet
    SwsContext* sws_ = nullptr;
    std::vector<uint8_t> buffer_;  // the canvas when it is not a shared segment
};

// Window bookkeeping shared with the device code.
void countPresent(HWND window, PresentPath path);
// XInitThreads once, and the X error trap installed; false when Xlib refuses threads.
bool initXlib();
// Held while a connection first uses MIT-SHM and while it closes. libXext keeps one table, for
// the whole process, of the connections that use the generic event extension: a connection joins
// it with its first call of another libXext extension (our MIT-SHM query), and the close of the
// last connection in it frees it without a lock (XInitThreads does not cover that), so that a
// connection joining it on another thread meanwhile writes into freed memory. The devices of
// different windows open and close their connections on different threads (the worker makes one
// channel's device while it ends another channel): under this lock a joining and a close never
// overlap. Nothing else is done under it.
std::mutex& extensionTableLock();
// Scales client-size rectangles from picture coordinates; clipped to the client area.
RECT scaleRect(const RECT& r, int width, int height, int clientWidth, int clientHeight);
// The client rectangle of an X window that a live target presents into, from that target's
// events: 1 with *rect set, 0 when the window is gone, -1 when no target watches the window.
int watchedClientRect(HWND window, RECT* rect);

}  // namespace detail
}  // namespace D3DLayer
