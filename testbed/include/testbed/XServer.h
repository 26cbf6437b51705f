#pragma once

// A real X server (Xvfb) child process on a free display number, for tests that draw into X11
// windows without a screen. The server picks its display number itself (-displayfd), so
// parallel test processes never collide; it is killed when this object goes, and when the
// process that started it dies.

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

class TESTBED_API XServer {
public:
    XServer() = default;
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Starts Xvfb with one screen of width x height at 24 bits and waits until it is ready.
    // False when Xvfb is missing or does not come up in time.
    bool start(int width = 1280, int height = 720, int timeoutMs = 20000);
    // Arguments added to the server's command line by the next start, e.g. {"-extension",
    // "MIT-SHM"} for a server without shared-memory images.
    void setExtraArguments(std::vector<std::string> arguments) { extra_ = std::move(arguments); }
    void stop();
    bool running() const { return pid_ > 0; }
    // The server's process id; -1 when not running.
    pid_t pid() const { return pid_; }
    // ":N"; empty before start.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::vector<std::string> extra_;
};

}  // namespace testbed
