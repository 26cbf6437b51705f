/*
 * Listens on a port where connection attempts hang until a set time, then relays each new
 * connection to a target address. While held, a connection of its own fills the accept queue;
 * after releaseAfter() has run out, the acceptor thread drops that one and starts a relay thread
 * for every client it can connect to the target. A wake pipe ends all threads, and stop() joins
 * them before it closes the descriptors they use. Call start() first, since port() is 0 until it
 * has bound the listener.
 */
#include "testbed/HeldDial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testbed {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool addressOf(const std::string& host, int port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

int dial(const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of it; false when the peer is gone.
bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

class HeldDial::Impl {
public:
    ~Impl() { stop(); }

    // On failure, descriptors opened so far stay in the members, and stop() or the destructor
    // closes them.
    bool start(const std::string& targetHost, int targetPort, const std::string& host) {
        if (!addressOf(targetHost, targetPort, m_target)) return false;
        sockaddr_in at;
        if (!addressOf(host, 0, at)) return false;
        if (::pipe2(m_wake, O_CLOEXEC) != 0) return false;
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = sizeof at;
        // A queue of one connection (Linux takes backlog + 1), which the filler takes: the
        // kernel then drops every connection request that comes while nothing is accepted.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(m_listener, 0) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return false;
        // The bind asked for port 0, so the kernel chose a free one; getsockname has put it into
        // the address, which the filler dials next.
        m_port = ntohs(at.sin_port);
        m_filler = dial(at);
        if (m_filler < 0) return false;
        m_acceptor = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop() {
        if (m_wake[1] >= 0) {
            const char c = 0;
            (void)!::write(m_wake[1], &c, 1);  // stays readable: every thread sees it
        }
        // The acceptor is joined first because it alone adds relays; after that the list is final.
        // A second stop() finds nothing to join and descriptors of -1, so it does nothing.
        if (m_acceptor.joinable()) m_acceptor.join();
        std::vector<std::thread> relays;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            relays.swap(m_relays);
        }
        for (std::thread& t : relays) t.join();
        for (int* fd : {&m_listener, &m_filler, &m_wake[0], &m_wake[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    // Stores a deadline on the steady clock, so changes of the system time do not move it. With 0
    // the hold ends at the acceptor's next check.
    void releaseAfter(unsigned ms) { m_releaseAt.store(nowMs() + int64_t(ms)); }

    int m_port = 0;
    std::atomic<size_t> m_accepted{0};

private:
    bool stopping() const {
        pollfd p{m_wake[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    void acceptLoop() {
        // Held: nothing is accepted; the filler keeps the queue full.
        while (!stopping()) {
            const int64_t at = m_releaseAt.load();
            if (at >= 0 && nowMs() >= at) break;
            // Waits on the wake pipe for at most 10 ms, so a stop is seen at once and a new
            // release time soon after it is set.
            pollfd p{m_wake[0], POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        if (stopping()) return;
        // Released: the filler's connection goes, and every one after it is relayed.
        const int own = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // The filler connected first, so it is the first in the queue; closing it here keeps it
        // out of the relays and the count.
        if (own >= 0) ::close(own);
        for (;;) {
            pollfd p[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // A client whose target cannot be reached is closed and not counted in m_accepted.
            const int server = dial(m_target);
            if (server < 0) {
                ::close(client);
                continue;
            }
            ++m_accepted;
            std::lock_guard<std::mutex> lk(m_lock);
            m_relays.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    // Copies each side's bytes to the other until one side closes or the listener stops.
    void relay(int a, int b) {
        char buf[65536];
        for (;;) {
            pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) continue;
            if (p[2].revents) break;
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                // Hang-ups and errors also set revents; recv then returns 0 or less, which ends
                // the relay in both directions.
                if (!p[i].revents) continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                open = n > 0 && writeAll(i == 0 ? b : a, buf, size_t(n));
            }
            if (!open) break;
        }
        ::close(a);
        ::close(b);
    }

    sockaddr_in m_target{};
    int m_listener = -1;
    int m_filler = -1;
    int m_wake[2] = {-1, -1};
    // Stays at -1, meaning hold without limit, until releaseAfter() is called.
    std::atomic<int64_t> m_releaseAt{-1};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_relays;  // under m_lock
};

HeldDial::HeldDial() : m_impl(new Impl) {}
HeldDial::~HeldDial() = default;

bool HeldDial::start(const std::string& targetHost, int targetPort, const std::string& host) {
    return m_impl->start(targetHost, targetPort, host);
}
int HeldDial::port() const { return m_impl->m_port; }
void HeldDial::releaseAfter(unsigned afterMs) { m_impl->releaseAfter(afterMs); }
size_t HeldDial::accepted() const { return m_impl->m_accepted.load(); }
void HeldDial::stop() { m_impl->stop(); }

}  // namespace testbed
