#pragma once

// Shared pieces of the render tests: expected colours, window pixels, an X server per test
// process, and waits on conditions.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../Base/WaitFor.h"
#include "D3D/Win.h"
#include "testbed/MediaGen.h"
#include "testbed/XServer.h"

namespace rendertest {

struct Rgb {
    int r, g, b;
};

// What StretchRect shows for a YUV sample: BT.601, studio range.
inline Rgb bt601(int y, int u, int v) {
    const double c = 1.164 * (y - 16);
    auto clamp = [](double x) { return std::clamp(int(x + 0.5), 0, 255); };
    return Rgb{clamp(c + 1.596 * (v - 128)), clamp(c - 0.391 * (u - 128) - 0.813 * (v - 128)),
               clamp(c + 2.018 * (u - 128))};
}

inline Rgb rgbOf(uint32_t pixel) { return Rgb{int(pixel >> 16 & 0xFF), int(pixel >> 8 & 0xFF), int(pixel & 0xFF)}; }

inline bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline ::testing::AssertionResult colourNear(const Rgb& got, const Rgb& want, int tolerance) {
    if (near(got, want, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b << ") want (" << want.r
                                         << ", " << want.g << ", " << want.b << ") +-" << tolerance;
}

struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> data;
    Rgb at(int x, int y) const { return rgbOf(data[size_t(y) * width + x]); }
};

// The colour a quadrant of the testbed's test picture shows.
inline Rgb quadrantRgb(int q) {
    uint8_t y, u, v;
    testbed::quadrantColour(q, y, u, v);
    return bt601(y, u, v);
}

// The four quadrants of the test picture at (left, top), (right, top), (left, bottom) and
// (right, bottom) of the picture read, each within `tolerance`.
inline bool quadrantsNear(const Pixels& p, int left, int right, int top, int bottom, int tolerance) {
    return !p.data.empty() && near(p.at(left, top), quadrantRgb(0), tolerance) &&
           near(p.at(right, top), quadrantRgb(1), tolerance) && near(p.at(left, bottom), quadrantRgb(2), tolerance) &&
           near(p.at(right, bottom), quadrantRgb(3), tolerance);
}

inline Pixels readWindow(HWND window) {
    Pixels p;
    D3DLayer::readOffscreenWindow(window, p.data, &p.width, &p.height);
    return p;
}

// An offscreen window for the length of a scope.
class OffscreenWindow {
public:
    OffscreenWindow(int width, int height) : id_(D3DLayer::createOffscreenWindow(width, height)) {}
    ~OffscreenWindow() { D3DLayer::destroyOffscreenWindow(id_); }
    HWND id() const { return id_; }

private:
    HWND id_;
};

// A whole file's bytes, and a little-endian 32-bit field of them.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// Waits until pred() holds, polling every millisecond; generous limit for loaded machines.
inline constexpr testwait::Waiter waitFor{std::chrono::seconds(20)};

// The scheduling state of one of this process's threads ('R', 'S', ...), from /proc.
inline char threadState(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// One Xvfb for the test process, its display made the process's $DISPLAY before any X call.
inline testbed::XServer* xServer() {
    static testbed::XServer* server = [] {
        auto* s = new testbed::XServer;
        if (!s->start(1280, 720)) return s;
        ::setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->running() ? server : nullptr;
}

}  // namespace rendertest
