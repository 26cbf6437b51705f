#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "Base/MediaPackage.h"

namespace zrstest {

// A plain blocking TCP client on loopback, for driving the library's listeners from a test.
class RawClient {
public:
    RawClient() = default;
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // recvBufferBytes above 0 sets the kernel's receive buffer before connecting (a peer that
    // will not read takes little).
    bool connect(int port, int recvBufferBytes = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (recvBufferBytes > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBufferBytes, sizeof recvBufferBytes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Reads exactly n bytes; false on EOF, error or time-out.
    bool readExact(char* out, size_t n, int timeoutMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t got = 0;
        while (got < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return false;
            ssize_t r = ::recv(fd_, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // The next whole record, or an empty string on EOF / time-out.
    std::string readRecord(int timeoutMs = 20000) {
        char head[24];
        if (!readExact(head, 24, timeoutMs)) return std::string();
        Ostrel::Base::MediaHeader h;
        if (!Ostrel::Base::MediaPackage::peekHeader(head, 24, h)) return std::string();
        std::string rec(head, 24);
        rec.resize(h.recordSize);
        if (h.recordSize > 24 && !readExact(&rec[24], h.recordSize - 24, timeoutMs))
            return std::string();
        return rec;
    }
    // True once the peer has closed the link (all pending bytes are read and dropped).
    bool waitClosed(int timeoutMs = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) < 0) return false;
            if (p.revents) {
                ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
                if (r <= 0) return true;
            }
        }
        return false;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace zrstest
