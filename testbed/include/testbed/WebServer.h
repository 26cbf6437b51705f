#pragma once

// The platform's web server on loopback: the broker address under "/api/general/getgeneral",
// decoder components under "/Component/DownLoadDecodeComponent/<id>" and any fixed content a
// test puts under a path,
// with fault knobs (wrong status, delayed, split, stalled or dropped replies).

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

class TESTBED_API WebServer {
public:
    // How the next replies misbehave. Faults apply to `times` replies (component and fixed
    // content alike), then replies are normal again; -1 applies them to every reply.
    struct Faults {
        int status = 200;              // status line of the reply (the body is sent anyway)
        bool chunked = true;           // chunked transfer coding, else a Content-Length body
        std::size_t splitBytes = 0;    // send the body in pieces of this size (0: one piece)
        unsigned splitDelayMs = 0;     // pause between pieces
        unsigned delayMs = 0;          // pause before the reply starts
        unsigned stallMs = 0;          // pause once `stallAfterBytes` of the body were sent
        std::size_t stallAfterBytes = 0;
        long dropAfterBytes = -1;      // close the link once this many body bytes were sent
        int times = -1;
    };

    WebServer();
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on 127.0.0.1 (`port` 0: a free port). True once it accepts connections.
    bool start(int port = 0);
    // Ends stalls and delays at once, stops listening and joins the server's threads.
    void stop();
    bool running() const;

    int port() const;
    std::string host() const { return "127.0.0.1"; }
    // "http://127.0.0.1:PORT"
    std::string url() const;

    // The archive served for component `id` (replaces an earlier one).
    void setComponent(unsigned id, const std::string& zipBytes);
    void removeComponent(unsigned id);
    // Fixed content under `path` ("/x/y"), served with GET.
    void setContent(const std::string& path, const std::string& body,
                    const std::string& contentType = "application/octet-stream");

    // Answers "/api/general/getgeneral" with the broker's address (host, port), as the
    // platform does. A test that wants another reply (no element, a bad port, ...) sets its own
    // content under that path.
    void setBroker(const std::string& host, int port);
    static constexpr const char* kGeneralInfoPath = "/api/general/getgeneral";
    static std::string generalInfoXml(const std::string& host, const std::string& port);

    // A hostile reply under "/api/general/getgeneral": "<OperationResultOfGeneralInfo>"
    // followed by `depth` nested "<a>" elements, never closed, as one body (at most 64 KiB for
    // a depth up to 21,800).
    void setNestedGeneralInfo(unsigned depth);

    void setFaults(const Faults& faults);
    void clearFaults();

    // Requests seen for component `id`, and for every path.
    unsigned componentRequests(unsigned id) const;
    unsigned totalRequests() const;
    // Waits until at least `n` requests arrived in all; false on time-out.
    bool waitForRequests(unsigned n, int timeoutMs) const;
    // The request headers of the last request (names as sent).
    std::multimap<std::string, std::string> lastHeaders() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// While it lives, the process environment names a proxy for every scheme (http_proxy,
// https_proxy, all_proxy and their upper-case forms) at a loopback port where nothing listens,
// and no host is exempted (no_proxy unset): a client that follows the environment cannot reach
// any server. The former values come back on destruction. Made before the threads that might
// read the environment are, or while none of them does.
class TESTBED_API BogusProxyEnvironment {
public:
    BogusProxyEnvironment();
    ~BogusProxyEnvironment();
    BogusProxyEnvironment(const BogusProxyEnvironment&) = delete;
    BogusProxyEnvironment& operator=(const BogusProxyEnvironment&) = delete;
    const std::string& proxyUrl() const { return url_; }

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;  // name -> (was set, value)
    std::string url_;
};

}  // namespace testbed
