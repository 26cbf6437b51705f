// Window queries (IsWindow, GetClientRect, GetWindowRect) made from many threads at once, as the
// drawing threads of many channels make them, against real X windows of an Xvfb started for this
// process.

#include <dirent.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "D3D/d3d9.h"
#include "D3DTestSupport.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include <X11/Xlib.h>

using namespace rendertest;

namespace {

// The sockets this process has open (its X connections among them).
int openSockets() {
    int sockets = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        struct stat st {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ++sockets;
    }
    closedir(dir);
    return sockets;
}

// Each thread resizes its own window on the test's connection and reads the size back through
// the layer at once: it must see the size the server has, not one left from before. The layer's
// query connections are few and reused: two rounds of 24 threads open at most 16 in all.
TEST(XWindowQueryThreads, EachThreadSeesItsWindowsSizeOnAFewReusedConnections) {
    if (!xServer()) GTEST_SKIP() << "Xvfb could not be started";
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    constexpr int kThreads = 24;
    std::vector<Window> windows;
    for (int i = 0; i < kThreads; ++i) {
        windows.push_back(XCreateSimpleWindow(display, DefaultRootWindow(display), (i % 12) * 100, (i / 12) * 100,
                                              80, 60, 0, 0, 0));
        XMapWindow(display, windows.back());
    }
    XSync(display, False);
    RECT r{};
    ASSERT_TRUE(GetClientRect(HWND(windows[0]), &r));  // one query connection is open
    const int socketsBefore = openSockets();
    ASSERT_GT(socketsBefore, 0);

    // Each round: every thread queries, then waits (alive) until the sockets are counted.
    int socketsWhileAlive = -1;
    auto round = [&](int base) {
        std::vector<int> wrong(kThreads, 0), failed(kThreads, 0);
        std::mutex lock;
        std::condition_variable changed;
        int done = 0;
        bool counted = false;
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                const HWND hwnd = HWND(windows[size_t(i)]);
                if (!IsWindow(hwnd)) ++failed[size_t(i)];
                for (int k = 0; k < 20; ++k) {
                    const int w = base + i * 3 + k, h = base / 2 + i + 2 * k;
                    XResizeWindow(display, windows[size_t(i)], unsigned(w), unsigned(h));
                    XSync(display, False);
                    RECT client{}, onScreen{};
                    if (!GetClientRect(hwnd, &client) || !GetWindowRect(hwnd, &onScreen)) {
                        ++failed[size_t(i)];
                        continue;
                    }
                    if (client.left != 0 || client.top != 0 || client.right != w || client.bottom != h)
                        ++wrong[size_t(i)];
                    if (onScreen.right - onScreen.left != w || onScreen.bottom - onScreen.top != h ||
                        onScreen.left != (i % 12) * 100 || onScreen.top != (i / 12) * 100)
                        ++wrong[size_t(i)];
                }
                std::unique_lock<std::mutex> guard(lock);
                ++done;
                changed.notify_all();
                changed.wait(guard, [&] { return counted; });
            });
        }
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return done == kThreads; });
            socketsWhileAlive = openSockets();
            counted = true;
        }
        changed.notify_all();
        for (auto& t : threads) t.join();
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(failed[size_t(i)], 0) << "thread " << i;
            EXPECT_EQ(wrong[size_t(i)], 0) << "thread " << i;
        }
    };
    // 16 at most over both rounds, one of them open before (how many of them open depends on how
    // many queries happened to overlap).
    for (int base : {40, 50}) {
        round(base);
        EXPECT_LE(socketsWhileAlive - socketsBefore, 15);
    }
    EXPECT_LE(openSockets() - socketsBefore, 15);

    // A window gone is missing, asked from another thread too.
    const Window gone = windows.back();
    windows.pop_back();
    XDestroyWindow(display, gone);
    XSync(display, False);
    bool missing = false;
    std::thread([&] {
        RECT rect{};
        missing = !IsWindow(HWND(gone)) && !GetClientRect(HWND(gone), &rect);
    }).join();
    EXPECT_TRUE(missing);

    for (Window w : windows) XDestroyWindow(display, w);
    XCloseDisplay(display);
}

}  // namespace
