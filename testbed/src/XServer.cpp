/*
 * Runs an Xvfb child process and learns its display number from a pipe. start() launches the
 * server with the pipe's write end named by -displayfd, then reads digits until a newline or the
 * deadline, and only then sets display_. stop() ends the child and clears pid_ and display_, and
 * both a failed start and the destructor go through it.
 */
#include "testbed/XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace testbed {

XServer::~XServer() { stop(); }

bool XServer::start(int width, int height, int timeoutMs) {
    if (pid_ > 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> arguments{"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                       "-noreset"};
    arguments.insert(arguments.end(), extra_.begin(), extra_.end());
    pid_t pid = detail::startChild(arguments, true, fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    ::close(fds[1]);
    // Stored before the wait so that stop() can end the child on a timeout. The parent's write end
    // is closed by now, so a server that exits makes the read return 0 instead of using up the
    // timeout.
    pid_ = pid;
    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ready = false;
    while (!ready) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above ends the
        // loop.
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char c;
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0) break;  // the server ended without a display
        if (c == '\n')
            ready = !number.empty();
        else if (c >= '0' && c <= '9')
            number += c;
    }
    ::close(fds[0]);
    if (!ready) {
        stop();
        return false;
    }
    display_ = ":" + number;
    return true;
}

void XServer::stop() {
    detail::stopChild(pid_);
    pid_ = -1;
    display_.clear();
}

}  // namespace testbed
