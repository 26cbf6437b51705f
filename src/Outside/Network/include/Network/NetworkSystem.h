#pragma once

#include <cstdint>
#include <string>

#include "Network/NetworkExport.h"

namespace Ostrel {
namespace Network {

// Process-wide set-up of the network library. Nothing is needed on this platform beyond
// what the sockets do themselves (sends never raise SIGPIPE); init counts its callers.
class NETWORK_API NetworkSystem {
public:
    static bool init();
    static void uninit();
};

class NETWORK_API Host {
public:
    enum SocketType { TCP = 0, UDP = 1 };
    // The first port at or above startPort (wrapping round to 1024 after 65535) that a socket
    // of the given type (0 TCP, 1 UDP) can bind on every address at this moment; 0 when none.
    // startPort 0 lets the kernel choose a free port.
    static uint16_t getAvailablePort(uint16_t startPort, int socketType = TCP);
};

// A random (version 4) 128-bit identifier.
class NETWORK_API Guid {
public:
    Guid();  // all zero
    static Guid createGuid();

    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hexadecimal.
    std::string getStringStream() const;
    const uint8_t* data() const { return m_bytes; }
    bool isNull() const;

    bool operator==(const Guid& o) const;
    bool operator!=(const Guid& o) const { return !(*this == o); }

private:
    uint8_t m_bytes[16];
};

}  // namespace Network
}  // namespace Ostrel
