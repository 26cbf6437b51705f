/*
 * Formats an address as host:port; a host with a colon gets brackets, as in [::1]:80.
 */
#include "Network/NetAddr.h"

namespace Ostrel {
namespace Network {

std::string NetAddr::toString() const {
    std::string host = m_host.empty() ? std::string("*") : m_host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(m_port);
}

}  // namespace Network
}  // namespace Ostrel
