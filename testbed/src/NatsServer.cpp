/*
 * Runs a nats-server process on loopback and reports it as started only once that very process has
 * greeted a client. NatsServer::start() looks up the program, chooses a port, writes a
 * configuration into a temporary directory, forks through detail::startChild() and then polls
 * answersAs() until the expected server name turns up. Directory, port and pid live in the object:
 * stop() clears just the pid, so a later start() returns on the same port and under the same name.
 * The free-port helpers stand apart from the broker's life and share bindLoopback().
 */
#include "testbed/NatsServer.h"

#include "ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace testbed {

namespace {

// True when the broker listening on the port is the one named `name`: its greeting (the INFO
// line every nats-server sends first) carries that server name. Another program, or another
// test's broker that took the port meanwhile, is not ours.
bool answersAs(int port, const std::string& name) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        timeval tv{};
        tv.tv_usec = 200 * 1000;  // a silent listener is left after this long
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string greeting;
        char buf[1024];
        // The greeting may arrive in pieces, so reading goes on to its line end. The size test
        // stops a peer that keeps sending without ever ending its line.
        while (greeting.size() < 16384 && greeting.find("\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            greeting.append(buf, static_cast<size_t>(n));
        }
        // The name is searched together with its closing quote, so a longer name that merely
        // begins the same does not match.
        ok = greeting.compare(0, 5, "INFO ") == 0 &&
             greeting.find("\"server_name\":\"" + name + "\"") != std::string::npos;
    }
    ::close(fd);
    return ok;
}

// The environment variable wins if it names an executable; unset, empty or unusable, it is passed
// over and the fixed paths are tried in order. An empty result means that none was found.
std::string findServer() {
    if (const char* env = std::getenv("NORIX_NATS_SERVER")) {
        if (*env && ::access(env, X_OK) == 0) return env;
    }
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return std::string();
}

}  // namespace

namespace {

// A socket bound to a free port on 127.0.0.1 (not listening); -1 when none could be had.
int bindLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose; getsockname() below reads the choice back into addr, which
    // bind() leaves as it was.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// Returns 0 on failure. The port is released before the caller gets it, so another program may
// take it first; start() meets that by trying again with a new one.
int freeLoopbackPort() {
    int port = 0;
    const int fd = bindLoopback(port);
    if (fd < 0) return 0;
    ::close(fd);
    return port;
}

// The socket stays bound but never listens, so the port remains occupied and connections to it are
// refused while this object lives.
RefusingLoopbackPort::RefusingLoopbackPort() { fd_ = bindLoopback(port_); }

RefusingLoopbackPort::~RefusingLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
}

NatsServer::NatsServer() = default;

NatsServer::~NatsServer() {
    stop();
    if (!dir_.empty()) {
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

bool NatsServer::start(int timeoutMs) {
    if (pid_ > 0) return true;
    const std::string server = findServer();
    if (server.empty()) {
        std::fprintf(stderr, "testbed: nats-server not found (install it with scripts/setup.sh)\n");
        return false;
    }
    if (dir_.empty()) {
        char tmpl[] = "/tmp/norix-nats-XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        dir_ = tmpl;
    }
    // A port kept from an earlier start must not change, or clients holding url() would lose the
    // broker. Only a call that begins with port 0 picks a new one for each attempt.
    const bool fixedPort = port_ != 0;
    // The name tells this broker from whatever else may listen on its port: the port was free
    // a moment before the server binds it, and between a stop and a restart.
    const std::string name = "testbed-" + std::to_string(::getpid()) + "-" +
                             std::filesystem::path(dir_).filename().string();
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!fixedPort) port_ = freeLoopbackPort();
        if (port_ == 0) return false;
        const std::string conf = dir_ + "/nats.conf";
        {
            // The enclosing block closes the stream, so the file is complete on disk before the
            // child opens it.
            std::ofstream out(conf, std::ios::trunc);
            out << "listen: \"127.0.0.1:" << port_ << "\"\n"
                << "server_name: \"" << name << "\"\n"
                << "max_payload: " << kMaxPayload << "\n";
            if (!out) return false;
        }
        const bool verbose = std::getenv("NORIX_NATS_VERBOSE") != nullptr;
        pid_t pid = detail::startChild({server, "-c", conf}, !verbose);
        if (pid < 0) return false;
        pid_ = pid;
        // Each attempt has its own deadline. Running into it ends the whole call; only a child
        // that exits early leads to another attempt.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: the port was taken
                // The child is reaped now and its pid may be reused, so the code after the loop
                // must not signal it.
                pid_ = -1;
                break;
            }
            if (answersAs(port_, name)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pid_ > 0) {  // never accepted within the deadline
            stop();
            return false;
        }
        if (fixedPort) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void NatsServer::stop() {
    detail::stopChild(pid_);
    pid_ = -1;
}

namespace detail {

// argv points into the strings of args, which therefore must live until execv(). The parent gets
// the pid, or -1 when fork() fails; a failed exec shows up only later, as exit status 127.
pid_t startChild(std::vector<std::string> args, bool quiet, int keepFd) {
    // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl(). One that died before it has
    // already been replaced, which this comparison notices.
    if (::getppid() != parent) ::_exit(127);
    // Clearing the descriptor flags removes close-on-exec, so keepFd stays open in the new
    // program.
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    if (quiet) {
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

void stopChild(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An error such as ECHILD means there is no child left to wait for, so it ends the loop as
        // well; an interrupted call is repeated.
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace detail

bool NatsServer::restart(int timeoutMs) {
    stop();
    return start(timeoutMs);
}

}  // namespace testbed
