/*
 * Drives testbed::WebServer over real loopback sockets with a small hand-written client, so the
 * raw status lines, headers and chunk framing can be checked. get() builds a request, exchange()
 * sends it and collects the reply, and dechunk() strips the framing from the body. Each test
 * starts its own server before asking for its port. Faults are set just before the exchange they
 * should affect and last for one reply, so the order of exchanges matters to the faults as well as
 * to the request counts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testbed/WebServer.h"

namespace {

// One raw HTTP/1.1 exchange over loopback: sends `request`, reads until the peer closes or
// `timeoutMs` passes. Returns everything received.
std::string exchange(int port, const std::string& request, int timeoutMs = 5000) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::string();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Splits milliseconds into seconds and microseconds: 400 gives 0 s and 400000 us. The limit
    // applies to each recv, not to their sum.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            // Zero means the peer closed, negative a timeout or error. Either way the bytes so far
            // are kept, which the drop and stall cases need.
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

std::string get(const std::string& path) {
    // Connection: close asks the server to hang up after replying; without a hang-up, exchange()
    // would wait out its timeout.
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: KELSDK\r\nConnection: close\r\n\r\n";
}

// Decodes a chunked body; false when the framing is broken or the last chunk is missing.
bool dechunk(const std::string& body, std::string& out) {
    size_t p = 0;
    out.clear();
    for (;;) {
        size_t eol = body.find("\r\n", p);
        if (eol == std::string::npos) return false;
        // Chunk sizes are hexadecimal, so "3e8" means 1000 bytes.
        size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
        p = eol + 2;
        if (n == 0) return true;
        // The 2 covers the CRLF after the data. A chunk cut short is rejected before anything of
        // it is appended.
        if (p + n + 2 > body.size()) return false;
        out.append(body, p, n);
        p += n + 2;
    }
}

}  // namespace

TEST(WebServer, ServesComponentsChunkedOrWithLength) {
    testbed::WebServer web;
    ASSERT_TRUE(web.start());
    const std::string zip(10000, 'Z');
    web.setComponent(42, zip);

    std::string reply = exchange(web.port(), get("/Component/DownLoadDecodeComponent/42"));
    ASSERT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply.substr(0, 100);
    EXPECT_NE(reply.find("Transfer-Encoding: chunked"), std::string::npos);
    std::string body;
    ASSERT_TRUE(dechunk(reply.substr(reply.find("\r\n\r\n") + 4), body));
    EXPECT_EQ(body, zip);
    EXPECT_EQ(web.componentRequests(42), 1u);
    auto headers = web.lastHeaders();
    ASSERT_EQ(headers.count("User-Agent"), 1u);
    EXPECT_EQ(headers.find("User-Agent")->second, "KELSDK");

    testbed::WebServer::Faults f;
    f.chunked = false;
    f.times = 1;
    web.setFaults(f);
    reply = exchange(web.port(), get("/Component/DownLoadDecodeComponent/42"));
    EXPECT_NE(reply.find("Content-Length: 10000"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), zip);
    // The fault was for one reply only.
    reply = exchange(web.port(), get("/Component/DownLoadDecodeComponent/42"));
    EXPECT_NE(reply.find("Transfer-Encoding: chunked"), std::string::npos);
    // Chunked, fixed-length, then chunked again: three requests for component 42.
    EXPECT_EQ(web.componentRequests(42), 3u);

    reply = exchange(web.port(), get("/Component/DownLoadDecodeComponent/7"));
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 404"), 0);
}

TEST(WebServer, FaultKnobsSplitStallDropAndStatus) {
    testbed::WebServer web;
    ASSERT_TRUE(web.start());
    const std::string zip(5000, 'Q');
    web.setComponent(1, zip);
    const std::string req = get("/Component/DownLoadDecodeComponent/1");

    testbed::WebServer::Faults split;
    // The 5000-byte component should arrive as five chunks of 1000.
    split.splitBytes = 1000;
    split.times = 1;
    web.setFaults(split);
    std::string reply = exchange(web.port(), req), body;
    ASSERT_TRUE(dechunk(reply.substr(reply.find("\r\n\r\n") + 4), body));
    EXPECT_EQ(body, zip);
    EXPECT_NE(reply.find("\r\n3e8\r\n"), std::string::npos);  // 1000-byte chunks

    testbed::WebServer::Faults status;
    status.status = 500;
    status.times = 1;
    web.setFaults(status);
    reply = exchange(web.port(), req);
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 500"), 0);

    testbed::WebServer::Faults drop;
    // Far less than the 5000-byte component, so the last chunk never arrives and dechunk() must
    // fail.
    drop.dropAfterBytes = 100;
    drop.times = 1;
    web.setFaults(drop);
    reply = exchange(web.port(), req);
    EXPECT_FALSE(dechunk(reply.substr(reply.find("\r\n\r\n") + 4), body));

    testbed::WebServer::Faults stall;
    stall.stallAfterBytes = 100;
    // Much longer than both the client's 400 ms wait and the 8000 ms bound below, so meeting that
    // bound proves stop() cut the stall short.
    stall.stallMs = 30000;
    stall.times = 1;
    web.setFaults(stall);
    auto t0 = std::chrono::steady_clock::now();
    reply = exchange(web.port(), req, 400);  // gives up while the server stalls
    EXPECT_FALSE(dechunk(reply.substr(reply.find("\r\n\r\n") + 4), body));
    // Stopping ends the stall at once.
    web.stop();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 8000);
    EXPECT_FALSE(web.running());
}

TEST(WebServer, FixedContentAndRequestCounting) {
    testbed::WebServer web;
    ASSERT_TRUE(web.start());
    web.setContent("/api/x", "{\"a\":1}", "application/json");
    std::string reply = exchange(web.port(), get("/api/x"));
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0);
    EXPECT_NE(reply.find("{\"a\":1}"), std::string::npos);
    EXPECT_TRUE(web.waitForRequests(1, 1000));
    // Only one request has been made so far, so waiting for a second must fail.
    EXPECT_FALSE(web.waitForRequests(2, 50));
    reply = exchange(web.port(), get("/nothing"));
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 404"), 0);
    // The 404 counts too: one request for /api/x and one for /nothing.
    EXPECT_EQ(web.totalRequests(), 2u);
}
