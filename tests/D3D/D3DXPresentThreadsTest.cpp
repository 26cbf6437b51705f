// Presents into a real X11 window of an Xvfb started for this process while another thread, or
// another client holding the server, stands in the way.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "D3D/d3d9.h"
#include "D3DTestSupport.h"
#include "XWindowFixture.h"

using namespace rendertest;

namespace {

class XPresentTest : public XWindowFixture {};

// A present waits for no answer of the server's: while another client holds the server, a
// present still returns. The next present must not draw into the shared image while the server
// has not read the picture before out of it: it waits until the server is let go. Then the last
// picture shows.
TEST_F(XPresentTest, APresentWaitsForNoAnswerAndTheNextWaitsForTheServerToReadTheLast) {
    const HWND hwnd = HWND(window_);
    IDirect3DDevice9Ex* device = windowDevice(320, 240);
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9* rt = nullptr;
    ASSERT_EQ(device->GetRenderTarget(0, &rt), D3D_OK);
    auto present = [&](D3DCOLOR colour) {
        if (FAILED(device->ColorFill(rt, nullptr, colour))) return E_FAIL;
        return device->Present(nullptr, nullptr, 0, nullptr);
    };
    // The shared image is made by the first present (that one waits for the server's answer).
    ASSERT_EQ(present(0xFF00FF00), D3D_OK);
    ASSERT_TRUE(waitFor([&] { return near(pixel(5, 5), Rgb{0, 255, 0}, 0); }));
    const uint64_t presents = D3DLayer::presentCount(hwnd);

    XGrabServer(display_);
    XSync(display_, False);
    std::atomic<int> returned{0};
    std::atomic<long> secondTid{0};
    std::atomic<HRESULT> firstResult{E_FAIL}, secondResult{E_FAIL};
    std::thread first([&] {
        firstResult = present(0xFFFF0000);
        returned = 1;
    });
    const bool firstReturned = waitFor([&] { return returned.load() == 1; });
    std::thread second;
    if (firstReturned) {
        second = std::thread([&] {
            secondTid = long(syscall(SYS_gettid));
            secondResult = present(0xFF0000FF);
            returned = 2;
        });
        // Blocked (waiting for the server), or, wrongly, done.
        EXPECT_TRUE(waitFor([&] { return returned.load() == 2 || (secondTid != 0 && threadState(secondTid) == 'S'); }));
        EXPECT_EQ(returned.load(), 1) << "the second present drew while the server had not read the first picture";
        // Still held: the window shows what it showed before the grab.
        EXPECT_TRUE(near(pixel(5, 5), Rgb{0, 255, 0}, 0));
    }
    XUngrabServer(display_);
    XSync(display_, False);
    first.join();
    if (second.joinable()) second.join();
    EXPECT_TRUE(firstReturned) << "a present waited for the server";
    EXPECT_EQ(firstResult.load(), D3D_OK);
    if (firstReturned) {
        EXPECT_EQ(secondResult.load(), D3D_OK);
        EXPECT_TRUE(waitFor([&] { return near(pixel(5, 5), Rgb{0, 0, 255}, 0) && near(pixel(319, 239), Rgb{0, 0, 255}, 0); }));
        EXPECT_EQ(D3DLayer::presentCount(hwnd), presents + 2);
    }
    rt->Release();
    device->Release();
}

// The client size of a window a device presents into is known without asking the server: while
// another client holds the server, GetClientRect still answers. Resizes and the window's end
// show in the answers once the server has made them.
TEST_F(XPresentTest, TheClientSizeOfAPresentedWindowNeedsNoRoundTrip) {
    const HWND hwnd = HWND(window_);
    IDirect3DDevice9Ex* device = windowDevice(320, 240);
    ASSERT_NE(device, nullptr);

    XGrabServer(display_);
    XSync(display_, False);
    std::atomic<bool> answered{false};
    RECT held{};
    std::thread query([&] {
        GetClientRect(hwnd, &held);
        answered = true;
    });
    const bool answeredWhileHeld = waitFor([&] { return answered.load(); });
    XUngrabServer(display_);
    XSync(display_, False);
    query.join();
    EXPECT_TRUE(answeredWhileHeld) << "the query waited for the server";
    EXPECT_EQ(held.right, 320);
    EXPECT_EQ(held.bottom, 240);

    for (auto size : {std::pair<int, int>{200, 100}, {480, 360}}) {
        XResizeWindow(display_, window_, unsigned(size.first), unsigned(size.second));
        XSync(display_, False);
        RECT r{};
        ASSERT_TRUE(GetClientRect(hwnd, &r));
        EXPECT_EQ(r.right, size.first);
        EXPECT_EQ(r.bottom, size.second);
    }
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
    RECT r{};
    EXPECT_FALSE(GetClientRect(hwnd, &r));
    EXPECT_TRUE(FAILED(device->Present(nullptr, nullptr, 0, nullptr)));
    device->Release();
}

}  // namespace
