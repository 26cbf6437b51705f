/*
 * Process-level helpers: a count of the library's users, a search for a bindable port and random
 * identifiers. The port search binds a throwaway socket to each candidate and closes it again, so
 * the port it returns is not reserved for the caller. Identifiers are filled from the kernel's
 * random source and then stamped with their version and variant bits.
 */
#include "Network/NetworkSystem.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace Ostrel {
namespace Network {

namespace {
std::atomic<int> g_initCount(0);

// True when a socket of the type can bind the port on every address now; for port 0 the
// port the kernel chose is returned through `chosen`.
bool canBind(uint16_t port, int type, uint16_t& chosen) {
    // Close-on-exec keeps a child process started at this moment from inheriting the probe and
    // holding the port.
    int fd = ::socket(AF_INET, (type == Host::UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) {
        socklen_t len = sizeof a;
        // Reading the address back is what turns port 0 into the number the kernel picked.
        ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        if (ok) chosen = ntohs(a.sin_port);
    }
    ::close(fd);
    return ok;
}
}  // namespace

bool NetworkSystem::init() {
    g_initCount.fetch_add(1);
    return true;
}

void NetworkSystem::uninit() {
    int n = g_initCount.load();
    // A failed exchange reloads n and tests it again, so the count does not drop below 0 and a
    // surplus uninit() has no effect.
    while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
    }
}

uint16_t Host::getAvailablePort(uint16_t startPort, int socketType) {
    if (socketType != TCP && socketType != UDP) return 0;
    uint16_t chosen = 0;
    if (startPort == 0) return canBind(0, socketType, chosen) ? chosen : 0;
    // startPort .. 65535, then 1024 .. startPort - 1.
    for (unsigned p = startPort; p <= 65535; ++p)
        if (canBind(static_cast<uint16_t>(p), socketType, chosen)) return chosen;
    // From 50000 this pass covers 1024 to 49999; from 1024 or lower it is empty.
    for (unsigned p = 1024; p < startPort; ++p)
        if (canBind(static_cast<uint16_t>(p), socketType, chosen)) return chosen;
    return 0;
}

Guid::Guid() { std::memset(m_bytes, 0, sizeof m_bytes); }

Guid Guid::createGuid() {
    Guid g;
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked, so the loop requests the rest.
    while (got < sizeof g.m_bytes) {
        ssize_t n = ::getrandom(g.m_bytes + got, sizeof g.m_bytes - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // No kernel randomness: fall back to the library's generator.
            std::random_device rd;
            for (; got < sizeof g.m_bytes; ++got) g.m_bytes[got] = static_cast<uint8_t>(rd());
        }
    }
    // For example 0xB7 becomes 0x47 here, and 0xFF in byte 8 becomes 0xBF.
    g.m_bytes[6] = static_cast<uint8_t>((g.m_bytes[6] & 0x0F) | 0x40);  // version 4
    g.m_bytes[8] = static_cast<uint8_t>((g.m_bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return g;
}

std::string Guid::getStringStream() const {
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
        // dashes fill the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[m_bytes[i] >> 4];
        s += hex[m_bytes[i] & 0x0F];
    }
    return s;
}

bool Guid::isNull() const {
    for (uint8_t b : m_bytes)
        if (b) return false;
    return true;
}

bool Guid::operator==(const Guid& o) const {
    return std::memcmp(m_bytes, o.m_bytes, sizeof m_bytes) == 0;
}

}  // namespace Network
}  // namespace Ostrel
