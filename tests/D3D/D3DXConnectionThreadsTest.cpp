// Devices made and released on threads of their own, each with its own connection to the Xvfb
// started for this process, as the worker makes the device of one channel's window while it ends
// another channel.
//
// libXext keeps one table, for the whole process, of the connections that use the generic event
// extension: a connection joins it the first time another extension of libXext (MIT-SHM) is used
// on it, and the table is freed when the last connection in it closes. A device made while the
// last other one is released must not have that table freed under its connection's joining
// (which then writes into freed memory: the heap is corrupted).
//
// libXext's calls into Xlib and into itself go through the dynamic linker, which finds this
// program's definitions first (it exports them, with default visibility). The ones below hold one
// connection's joining at the point where libXext has the table in hand, watch the closing
// thread's XCloseDisplay, and note a table freed under the hold. A table freed then is kept
// instead, so that the joining writes into live memory and the test goes on to report.

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "D3D/d3d9.h"
#include "D3DTestSupport.h"
#include "XWindowFixture.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/ge.h>

using namespace rendertest;

namespace {

std::atomic<bool> g_holdNextJoin{false};  // the next joining of the table is held
std::atomic<long> g_holder{0};            // the thread whose joining is held now
std::atomic<int> g_holds{0};
std::atomic<bool> g_holdEnded{false};  // what the held joining waited for came
std::function<bool()> g_holdUntil;     // set before a hold is armed
std::atomic<int> g_freedUnderHold{0};
// The thread whose closes are watched, and where its XCloseDisplay is.
std::atomic<long> g_closer{0};
std::atomic<bool> g_closeEntered{false};
std::atomic<bool> g_closeReturned{false};

long threadId() { return long(syscall(SYS_gettid)); }

template <class Fn>
Fn realFunction(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) XExtCodes* XInitExtension(Display* display, _Xconst char* name) {
    static const auto real = realFunction<XExtCodes* (*)(Display*, _Xconst char*)>("XInitExtension");
    // libXext asks for the generic event extension of a connection it is adding to its table,
    // with the table already in hand.
    if (name && std::strcmp(name, GE_NAME) == 0 && g_holdNextJoin.exchange(false)) {
        ++g_holds;
        g_holder = threadId();
        g_holdEnded = waitFor(g_holdUntil);
        g_holder = 0;
    }
    return real(display, name);
}

extern "C" __attribute__((visibility("default"))) int XCloseDisplay(Display* display) {
    static const auto real = realFunction<int (*)(Display*)>("XCloseDisplay");
    const bool watched = g_closer.load() == threadId();
    if (watched) g_closeEntered = true;
    const int r = real(display);
    if (watched) g_closeReturned = true;
    return r;
}

// libXext's table (XExtensionInfo); its header needs the protocol headers, and nothing here looks
// inside.
struct _XExtensionInfo;

extern "C" __attribute__((visibility("default"))) void XextDestroyExtension(_XExtensionInfo* info) {
    static const auto real = realFunction<void (*)(_XExtensionInfo*)>("XextDestroyExtension");
    if (g_holder.load() != 0) {
        ++g_freedUnderHold;
        return;  // kept: the held joining writes into it
    }
    real(info);
}

namespace {

class XConnectionTest : public XWindowFixture {};

// The channel that ends has the only other connection in the table. Its device is released on a
// thread of its own while the new device's connection is held in the middle of joining the table.
// The hold lasts until the release's XCloseDisplay has returned, or until the release is blocked
// before it (waiting for the joining to end). XCloseDisplay itself waits for the server before it
// lets the extensions forget the connection, so a release blocked inside it proves nothing.
TEST_F(XConnectionTest, ADeviceReleasedWhileAnotherIsMadeLeavesTheSharedExtensionTableAlone) {
    IDirect3DDevice9Ex* ending = windowDevice(320, 240);
    ASSERT_NE(ending, nullptr);
    std::atomic<bool> released{false};
    g_holdUntil = [&] {
        const long closer = g_closer.load();
        return released.load() || g_closeReturned.load() ||
               (closer != 0 && !g_closeEntered.load() && threadState(closer) == 'S');
    };
    std::thread release([&] {
        // Starts once the new connection is held; nothing else runs on this thread meanwhile.
        if (!waitFor([] { return g_holder.load() != 0; })) return;
        g_closer = threadId();
        ending->Release();
        released = true;
    });
    g_holdNextJoin = true;
    IDirect3DDevice9Ex* made = windowDevice(320, 240);
    g_holdNextJoin = false;
    release.join();
    g_holdUntil = nullptr;
    g_closer = 0;
    if (!released) ending->Release();  // never held: the release thread gave up
    ASSERT_EQ(g_holds.load(), 1) << "the new device's connection did not join the table (a server without MIT-SHM?)";
    EXPECT_TRUE(g_holdEnded.load()) << "the release neither returned nor blocked";
    EXPECT_TRUE(released.load());
    EXPECT_TRUE(g_closeReturned.load()) << "the released device closed no connection";
    EXPECT_EQ(g_freedUnderHold.load(), 0)
        << "the table of the generic event extension was freed while another connection was joining it";
    ASSERT_NE(made, nullptr);
    // The new device presents: its connection is whole.
    IDirect3DSurface9* rt = nullptr;
    ASSERT_EQ(made->GetRenderTarget(0, &rt), D3D_OK);
    ASSERT_EQ(made->ColorFill(rt, nullptr, 0xFF0000FF), D3D_OK);
    EXPECT_EQ(made->Present(nullptr, nullptr, 0, nullptr), D3D_OK);
    EXPECT_TRUE(waitFor([&] { return near(pixel(5, 5), Rgb{0, 0, 255}, 0); }));
    rt->Release();
    made->Release();
}

}  // namespace
