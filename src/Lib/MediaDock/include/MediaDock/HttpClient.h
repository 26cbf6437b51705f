#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "MediaDock/MediaDockExport.h"

namespace Ostrel {
namespace MediaDock {

// A small blocking HTTP GET helper on libcurl, shared by the decoder component download and the
// broker lookup. Only "http" and "https" URLs are fetched, redirects are not followed, plain and chunked
// bodies are both accepted, and a reply counts as a success only with status 200. Nothing is
// thrown; every failure comes back as an error kind with a readable text.
class MEDIADOCK_API HttpClient {
public:
    enum class Error {
        None = 0,
        BadRequest,     // the URL or host was refused before anything was sent
        Connect,        // the server could not be reached (resolve, refuse, connect time-out)
        Stalled,        // connected, but no byte arrived for the stall time-out
        Timeout,        // the whole transfer took longer than the total time-out
        Disconnected,   // the link broke before the body was complete
        HttpStatus,     // a reply arrived with another status than 200
        TooLarge,       // the body is larger than the allowed maximum
        File,           // the target file could not be created or written
        Cancelled,      // the caller's cancel flag was raised
        Other           // any other transfer failure
    };

    struct Options {
        unsigned connectTimeoutMs = 10000;  // 0 = libcurl's default
        unsigned stallTimeoutMs = 0;        // no byte for this long fails the transfer; 0 = off
        unsigned totalTimeoutMs = 0;        // whole transfer; 0 = no limit
        uint64_t maxBodyBytes = 0;          // 0 = no limit
        std::string userAgent;              // empty = no User-Agent line
        std::vector<std::string> headers;   // extra "Name: value" lines
        // Connect to the host itself, never through a proxy named by the environment
        // (http_proxy, https_proxy, all_proxy): for loopback and the platform's own servers,
        // which a proxy set up for the outside world must not see.
        bool noProxy = false;
        // Raised by another thread to abort the transfer (checked several times a second).
        const std::atomic<bool>* cancel = nullptr;
    };

    struct Result {
        Error error = Error::Other;
        long status = 0;        // HTTP status of the reply, 0 when none arrived
        uint64_t bytes = 0;     // body bytes received (written)
        bool connected = false; // the TCP connection was made
        std::string text;       // what went wrong, empty on success

        bool ok() const { return error == Error::None; }
    };

    // GET `url` and store the body in `path` (created or truncated; on a non-200 reply it is left
    // empty).
    static Result getToFile(const std::string& url, const std::string& path, const Options& options);

    // GET `url` and return the body in `body`. `path` of makeUrl may carry a query ("?a=b").
    static Result getToMemory(const std::string& url, std::string& body, const Options& options);

    // True when `host` is one host name or address fit to be put into a URL: a DNS name
    // (letters, digits, '-', '.'), an IPv4 address, or an IPv6 address in brackets.
    static bool isSafeHost(const std::string& host);

    // "http://host:port" + path, or an empty text when the host is not safe, the port is 0 or
    // the path does not start with '/'.
    static std::string makeUrl(const std::string& host, uint16_t port, const std::string& path);

    // Short English name of an error kind (for logs).
    static const char* errorName(Error error);
};

}  // namespace MediaDock
}  // namespace Ostrel
