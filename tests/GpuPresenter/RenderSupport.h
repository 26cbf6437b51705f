#pragma once

// Decoded-frame records and a small harness around one GpuPresenterFilter for the render tests.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Base/MediaPackage.h"
#include "Base/MemPool.h"
#include "D3DTestSupport.h"
#include "GpuPresenter/GpuPresenterFilter.h"
#include "testbed/MediaGen.h"

namespace rendertest {

using Ostrel::Base::MediaPackage;
using Ostrel::Kel::Decoder::FrameData;
using Ostrel::Kel::Render::GpuPresenter;
using Ostrel::Kel::Render::GpuPresenterFilter;

// A flat I420 picture.
inline std::vector<uint8_t> solidI420(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    const size_t luma = size_t(width) * height, chroma = size_t((width + 1) / 2) * ((height + 1) / 2);
    std::vector<uint8_t> picture(luma + 2 * chroma, y);
    std::memset(picture.data() + luma, u, chroma);
    std::memset(picture.data() + luma + chroma, v, chroma);
    return picture;
}

inline std::vector<uint8_t> quadrantsI420(int width, int height) {
    std::vector<uint8_t> picture;
    testbed::makeQuadrants(width, height, picture);
    return picture;
}

// A decoded-frame record: the picture as payload, its FrameData as custom data 49.
inline MediaPackage* framePackage(const std::vector<uint8_t>& picture, int width, int height, int format = 12,
                                  int frameRate = 25, Ostrel::Base::IMallcFreeMemObjcPtr* allocator = nullptr) {
    auto* p = new MediaPackage(MediaPackage::FrameKey, 0, 0, uint32_t(picture.size()), 0, 0, allocator);
    FrameData frame{};
    frame.info.format = format;
    frame.info.frameRate = frameRate;
    frame.info.width = width;
    frame.info.height = height;
    p->addCustomData(Ostrel::Kel::Decoder::kFrameDataCustomId, reinterpret_cast<const char*>(&frame), sizeof frame);
    p->addFrameData(reinterpret_cast<const char*>(picture.data()));
    return p;
}

// Record memory that is scribbled over when it is freed (every byte 0: Y, U and V of 0 show a
// vivid green), so that a picture read after its record went shows on the screen.
class ScribblingHeap : public Ostrel::Base::IMallcFreeMemObjcPtr {
public:
    void* malloc(unsigned size, unsigned& got) override {
        auto* block = static_cast<char*>(std::malloc(size_t(size) + kHead));
        got = block ? size : 0;
        if (!block) return nullptr;
        std::memcpy(block, &size, sizeof size);
        return block + kHead;
    }
    void free(void* memory) override {
        if (!memory) return;
        char* block = static_cast<char*>(memory) - kHead;
        unsigned size = 0;
        std::memcpy(&size, block, sizeof size);
        std::memset(memory, 0, size);
        std::free(block);
    }

private:
    static constexpr size_t kHead = 64;
};

// The record's FrameData, copied out (custom data is only 4-byte aligned) and pointed at the
// payload. Valid until the next call on this thread.
inline FrameData* frameOf(MediaPackage* p) {
    thread_local FrameData frame;
    uint16_t size = 0;
    std::memcpy(&frame, p->getCustomData(Ostrel::Kel::Decoder::kFrameDataCustomId, size), sizeof frame);
    frame.data = p->getFrameBuffer();
    frame.length = p->getFrameSize();
    return &frame;
}

inline int push(GpuPresenterFilter& filter, MediaPackage* package) {
    return filter.receive(package, const_cast<char*>(filter.getInputPin()->getId()));
}

// Pushes the picture until the window has been presented to `count` more times (a drawn frame
// reaches a play-mode-0 window when the next one is drawn, and the first frame only starts the
// frame-rate window).
inline bool pushUntilPresented(GpuPresenterFilter& filter, HWND window, const std::vector<uint8_t>& picture,
                               int width, int height, uint64_t count = 1) {
    const uint64_t target = D3DLayer::presentCount(window) + count;
    return waitFor([&] {
        push(filter, framePackage(picture, width, height));
        return D3DLayer::presentCount(window) >= target;
    });
}

// A filter drawing into an offscreen window in play mode 0.
struct WindowFilter {
    OffscreenWindow window;
    GpuPresenterFilter filter;
    WindowFilter(int width, int height) : window(width, height) {
        filter.setPlayHwnd(window.id());
        filter.run();
    }
    GpuPresenter* presenter() { return filter.presenter(); }
    Pixels pixels() { return readWindow(window.id()); }
};

}  // namespace rendertest
