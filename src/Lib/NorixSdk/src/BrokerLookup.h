#pragma once

// Before a login the SDK asks the platform's web server where the message broker is: one GET
// of /api/general/getgeneral, whose XML reply holds
//   <OperationResultOfGeneralInfo><Result><ZRQNetAddress>host</ZRQNetAddress>
//     <ZRQPort>port</ZRQPort></Result></OperationResultOfGeneralInfo>
// The whole body (at most 64 KiB) is read, then the element is looked for and parsed.

#include <chrono>
#include <cstddef>
#include <string>

namespace Ostrel {
namespace NorixSdk {

// Largest reply body read.
constexpr size_t kLookupMaxBody = 64 * 1024;
// Deepest element nesting of a reply that is read (the address is at depth 3).
constexpr size_t kLookupMaxDepth = 16;

// How deeply the elements of an XML text nest, counted up to just past `limit` (comments,
// CDATA, declarations and self-closing tags do not count; end tags close one level each).
// Scans the text once, without recursion.
size_t elementDepth(const std::string& text, size_t limit);

// Reads the broker address out of a reply body. 0 with `address` the broker's ZRQ address text
// ("tcp://host:port"); -601 when the element is missing, nests deeper than kLookupMaxDepth,
// does not parse, names no host or a host that is no host name or address, or a port outside
// 1..65535. Never reads outside `body`.
int parseBrokerReply(const std::string& body, std::string& address);

// Asks the web server at host:port for the broker, until `deadline` at most (reading the reply
// included: an answer read after it counts as none; a deadline already past fails at once).
// 0 with `address` set, -103 for a host that is no host name or address or a port outside
// 1..65535, -601 otherwise.
int queryBrokerAddress(std::string& address, const std::string& host, int port,
                       std::chrono::steady_clock::time_point deadline);

}  // namespace NorixSdk
}  // namespace Ostrel
