#pragma once

// Before a login the SDK asks the platform's web server where the message broker is: one GET
// of /api/general/getgeneral, whose XML reply holds
//   <OperationResultOfGeneralInfo><Result><ZRQNetAddress>host</ZRQNetAddress>
//     <ZRQPort>port</ZRQPort></Result></OperationResultOfGeneralInfo>
// The whole body (at most 64 KiB) is read, then the element is looked for and read.

#include <chrono>
#include <cstddef>
#include <string>

#include "Base/XmlStream.h"

namespace Ostrel {
namespace NorixSdk {

// Largest reply body read.
constexpr size_t kLookupMaxBody = 64 * 1024;
// Deepest element nesting of a reply that is read (the address is at depth 3): the limit of the
// streaming XML reader.
constexpr size_t kLookupMaxDepth = Base::kXmlMaxDepth;

// Reads the broker address out of a reply body, from the marker "<OperationResultOfGeneralInfo"
// to the end of that element, with a streaming reader that needs no stack per level and stops
// at the first element nested deeper than kLookupMaxDepth. 0 with `address` the broker's ZRQ
// address text ("tcp://host:port"); -601 when the element is missing, nests too deeply, is not
// well formed, names no host or a host that is no host name or address, or a port outside
// 1..65535, or when `deadline` passes while it is read. Never reads outside `body`.
int parseBrokerReply(const std::string& body, std::string& address,
                     std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Asks the web server at host:port for the broker, waiting at most timeoutSeconds (reading the
// reply included: an answer read after it counts as none; 0 or less fails at once). 0 with
// `address` set, -103 for a host that is no host name or address or a port outside 1..65535,
// -601 otherwise.
int queryBrokerAddress(std::string& address, const std::string& host, int port, int timeoutSeconds);

}  // namespace NorixSdk
}  // namespace Ostrel
