#pragma once

// Pictures presented into X windows, counted by the X server itself: every XShmPutImage or
// XPutImage into a watched window arrives here as a damage event (raw rectangles; the last
// rectangle of a request carries more = False, so each drawing request counts once). The
// worker presents a picture with one put request of its whole client area, so the count is the
// window target's present count as seen from outside the worker process.
//
// One connection of its own; poll() reads what has arrived. Not thread-safe.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

class PresentCounter {
public:
    using Clock = std::chrono::steady_clock;

    PresentCounter() = default;
    ~PresentCounter() { close(); }
    PresentCounter(const PresentCounter&) = delete;
    PresentCounter& operator=(const PresentCounter&) = delete;

    // Opens its connection ($DISPLAY); false without the DAMAGE extension.
    bool open() {
        if (display_) return true;
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        int error = 0;
        if (!XDamageQueryExtension(display_, &eventBase_, &error)) {
            close();
            return false;
        }
        return true;
    }
    void close() {
        if (!display_) return;
        unwatchAll();
        XCloseDisplay(display_);
        display_ = nullptr;
    }

    // Starts counting presents into the windows (whatever was drawn before is not counted).
    void watch(const std::vector<Window>& windows) {
        for (Window w : windows) {
            Entry& e = entries_[w];
            e.damage = XDamageCreate(display_, w, XDamageReportRawRectangles);
            e.count = 0;
            e.first = Clock::time_point{};
        }
        XSync(display_, False);
        drain(false);
    }
    void unwatchAll() {
        for (auto& kv : entries_)
            if (kv.second.damage) XDamageDestroy(display_, kv.second.damage);
        entries_.clear();
        if (display_) XSync(display_, False);
    }
    // Reads the events that have arrived.
    void poll() { drain(true); }

    uint64_t count(Window w) {
        auto it = entries_.find(w);
        return it == entries_.end() ? 0 : it->second.count;
    }
    // When the first counted present was seen (epoch when none yet).
    Clock::time_point first(Window w) {
        auto it = entries_.find(w);
        return it == entries_.end() ? Clock::time_point{} : it->second.first;
    }

private:
    struct Entry {
        Damage damage = 0;
        uint64_t count = 0;
        Clock::time_point first{};
    };
    void drain(bool counting) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != eventBase_ + XDamageNotify) continue;
            const auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&event);
            if (!counting || d->more) continue;
            auto it = entries_.find(d->drawable);
            if (it == entries_.end()) continue;
            if (it->second.count++ == 0) it->second.first = Clock::now();
        }
    }

    Display* display_ = nullptr;
    int eventBase_ = 0;
    std::map<Window, Entry> entries_;
};
