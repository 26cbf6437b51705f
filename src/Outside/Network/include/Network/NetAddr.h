#pragma once

#include <string>

#include "Network/NetworkExport.h"

namespace Ostrel {
namespace Network {

// A host and a TCP/UDP port. The host is a numeric IPv4/IPv6 address or a host name; an
// empty host means "any address" when binding and is refused when connecting.
class NETWORK_API NetAddr {
public:
    NetAddr() : m_port(0) {}
    explicit NetAddr(int port) : m_port(port) {}
    NetAddr(const std::string& host, int port) : m_host(host), m_port(port) {}

    const std::string& getHost() const { return m_host; }
    int getPort() const { return m_port; }
    void setHost(const std::string& host) { m_host = host; }
    void setPort(int port) { m_port = port; }

    // True when neither a host nor a port is set.
    bool isEmpty() const { return m_host.empty() && m_port == 0; }
    // A port in 0..65535.
    bool hasValidPort() const { return m_port >= 0 && m_port <= 65535; }
    // "host:port" ("[host]:port" for an IPv6 address, "*:port" without a host).
    std::string toString() const;

    bool operator==(const NetAddr& o) const { return m_host == o.m_host && m_port == o.m_port; }
    bool operator!=(const NetAddr& o) const { return !(*this == o); }

private:
    std::string m_host;
    int m_port;
};

}  // namespace Network
}  // namespace Ostrel
