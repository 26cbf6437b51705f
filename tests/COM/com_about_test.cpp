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

// An Xvfb server on a free display number for the test's life.
class Xvfb {
public:
    Xvfb() {
        for (int n = 57; n < 120 && m_pid <= 0; ++n) {
            if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
            std::string display = ":" + std::to_string(n);
            const char* argv[] = {"Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr};
            pid_t pid;
            if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                int status;
                if (waitpid(pid, &status, WNOHANG) == pid) break;  // lost the number to another server
                if (Display* d = XOpenDisplay(display.c_str())) {
                    XCloseDisplay(d);
                    m_pid = pid;
                    m_name = display;
                    break;
                }
                poll(nullptr, 0, 20);  // the server is starting: look again shortly
            }
            if (m_pid <= 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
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
