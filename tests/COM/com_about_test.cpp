// The About box of a control: a dialog on an X display (a real Xvfb here), closed by a key
// typed into it, with the caption and texts of the control's type name.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "COM/Runtime.h"
#include "RegistryFolder.h"

// Last: Xlib's macros (None, Bool, True) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

using namespace Ostrel::COM;

namespace {

// An Xvfb server for the test's life, on a display number it picks itself (-displayfd), so
// parallel tests and other servers never collide.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (m_pid > 0 && poll(&p, 1, 30000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) m_name = ":" + number;
    }
    ~Xvfb() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

bool isAboutBox(Display* d, Window w) {
    XClassHint hint;
    if (!XGetClassHint(d, w, &hint)) return false;
    bool match = hint.res_class && std::string(hint.res_class) == "NorixAboutBox";
    XFree(hint.res_name);
    XFree(hint.res_class);
    return match;
}

std::string utf8Title(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

TEST(AboutBox, DialogOnTheDisplayClosesOnReturn) {
    Xvfb server;
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    RegistryFolder folder;
    void* library = dlopen(NORIX_TEST_CONTROL, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library, nullptr);
    ASSERT_EQ(reinterpret_cast<DllRegisterServerFunction>(dlsym(library, "DllRegisterServer"))(), S_OK);
    ComPtr<IDispatch> control;
    ASSERT_EQ(createByName("NORIXTESTCTL.NORIXTestCtlCtrl.1", IID_IDispatch, control.outVoid()), S_OK);

    // A watcher on the display waits for the dialog to appear, reads its title and types
    // Return into it.
    Display* watcher = XOpenDisplay(server.name().c_str());
    ASSERT_NE(watcher, nullptr);
    XSelectInput(watcher, DefaultRootWindow(watcher), SubstructureNotifyMask);
    XSync(watcher, False);
    std::string title;
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && !closed) {
            if (!XPending(watcher)) {
                pollfd p{ConnectionNumber(watcher), POLLIN, 0};
                poll(&p, 1, 100);
                continue;
            }
            XEvent event;
            XNextEvent(watcher, &event);
            if (event.type != MapNotify || !isAboutBox(watcher, event.xmap.window)) continue;
            title = utf8Title(watcher, event.xmap.window);
            XEvent key{};
            key.xkey.type = KeyPress;
            key.xkey.display = watcher;
            key.xkey.window = event.xmap.window;
            key.xkey.root = DefaultRootWindow(watcher);
            key.xkey.keycode = XKeysymToKeycode(watcher, XK_Return);
            key.xkey.same_screen = True;
            XSendEvent(watcher, event.xmap.window, True, KeyPressMask, &key);
            XFlush(watcher);
            return;
        }
    });
    setenv("DISPLAY", server.name().c_str(), 1);
    std::u16string name = u"aboutbox";
    const OLECHAR* names[1] = {name.c_str()};
    DISPID id = 0;
    ASSERT_EQ(control->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_EN_US, &id), S_OK);
    EXPECT_EQ(id, DISPID_ABOUTBOX);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    Variant result;
    HRESULT code = control->Invoke(id, GUID_NULL, LOCALE_EN_US, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
    closed = true;
    unsetenv("DISPLAY");
    closer.join();
    XCloseDisplay(watcher);
    EXPECT_EQ(code, S_OK);
    EXPECT_EQ(result.vt, VT_EMPTY);  // AboutBox returns nothing
    EXPECT_EQ(title, "关于 NORIXTestCtl Control");
}

}  // namespace
