/*
 * Fetches bodies from a local test web server through the HTTP client and checks how success and
 * failure are reported. The fixture starts a fresh server and makes a temporary directory before a
 * test body runs. A test publishes a body, sets the faults the server should show, fetches to
 * memory or to a file, then compares error, status and stored bytes. Faults and the request count
 * stay with the server between fetches of one test, so later steps must replace, clear or allow
 * for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "MediaDock/HttpClient.h"
#include "ZipMaker.h"
#include "testbed/WebServer.h"

using Ostrel::MediaDock::HttpClient;
namespace fs = std::filesystem;

namespace {

// The byte at index i mixes i * 131 with i / 7, so lost or shifted pieces show up in a comparison.
// Index 0 gives 0, but index 256 gives 36 (131 * 256 drops out of the low byte, 256 / 7 stays), so
// neighbouring blocks of 256 bytes differ.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        // mkdtemp replaces the X's in place, so the template has to be a writable array; dir takes
        // the finished name afterwards.
        char tmpl[] = "/tmp/httpclient-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        server.stop();
        // TearDown also runs when SetUp failed half way. The error_code overload keeps a failed
        // removal from throwing.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string url(const std::string& path) { return server.url() + path; }

    testbed::WebServer server;
    std::string dir;
};

}  // namespace

TEST_F(HttpClientTest, PlainAndChunkedBodiesArriveWhole) {
    // 307217 bytes fit no split size evenly: pieces of 1000 leave 217 and pieces of 4093 leave
    // 242, so a short last piece is covered too.
    const std::string body = pattern(300 * 1024 + 17);
    server.setContent("/blob", body);
    struct Case {
        bool chunked;
        size_t split;
    } cases[] = {{false, 0}, {true, 0}, {true, 1000}, {false, 4093}};
    for (const auto& c : cases) {
        testbed::WebServer::Faults f;
        f.chunked = c.chunked;
        f.splitBytes = c.split;
        server.setFaults(f);
        std::string got;
        HttpClient::Options o;
        auto r = HttpClient::getToMemory(url("/blob"), got, o);
        ASSERT_TRUE(r.ok()) << r.text << " chunked=" << c.chunked;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.bytes, body.size());
        EXPECT_TRUE(got == body) << "chunked=" << c.chunked << " split=" << c.split;

        // The cases share one path, so an existing file must be replaced. Appending would leave
        // 614434 bytes after the second case.
        const std::string file = dir + "/out.bin";
        r = HttpClient::getToFile(url("/blob"), file, o);
        ASSERT_TRUE(r.ok()) << r.text;
        EXPECT_TRUE(ziptest::readFile(file) == body);
    }
}

TEST_F(HttpClientTest, UnwritableTargetFileIsAFileError) {
    server.setContent("/blob", "x");
    // The directory does not exist, so the file cannot be opened. Zero requests at the end show
    // that the target is opened before anything is sent.
    auto r = HttpClient::getToFile(url("/blob"), dir + "/missing/out.bin", HttpClient::Options());
    EXPECT_EQ(r.error, HttpClient::Error::File);
    EXPECT_FALSE(r.text.empty());
    EXPECT_EQ(server.totalRequests(), 0u);
}

TEST_F(HttpClientTest, StatusOtherThan200FailsAndStoresNothing) {
    server.setContent("/blob", "payload that must not be stored");
    // 302 is reported rather than followed, and 204 fails although HTTP counts it as a success.
    for (int status : {404, 500, 302, 204}) {
        testbed::WebServer::Faults f;
        f.status = status;
        server.setFaults(f);
        const std::string file = dir + "/status.bin";
        auto r = HttpClient::getToFile(url("/blob"), file, HttpClient::Options());
        EXPECT_EQ(r.error, HttpClient::Error::HttpStatus) << status;
        EXPECT_EQ(r.status, status);
        EXPECT_FALSE(r.text.empty());
        // The target already exists when the status arrives and stays behind empty, so callers
        // must go by the result and not by the file being there.
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(fs::file_size(file), 0u) << status;
    }
    // With the last fault still set the server would answer 204 here and hide its own 404 for an
    // unknown path.
    server.clearFaults();
    std::string body;
    auto r = HttpClient::getToMemory(url("/missing"), body, HttpClient::Options());
    EXPECT_EQ(r.error, HttpClient::Error::HttpStatus);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(body.empty());
}

TEST_F(HttpClientTest, StalledServerHitsTheStallTimeOut) {
    server.setContent("/blob", pattern(64 * 1024));
    testbed::WebServer::Faults f;
    f.stallAfterBytes = 1000;
    f.stallMs = 20000;
    server.setFaults(f);
    HttpClient::Options o;
    // Long enough that the first 1000 bytes arrive before it, even on a loaded sanitizer run.
    o.stallTimeoutMs = 1500;
    std::string body;
    auto t0 = std::chrono::steady_clock::now();
    auto r = HttpClient::getToMemory(url("/blob"), body, o);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.error, HttpClient::Error::Stalled) << r.text;
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.bytes, 1000u);
    // The lower bound leaves 100 ms of slack under the 1500 ms limit; the upper one proves that
    // the client gave up by itself, well before the 20 s stall ended.
    EXPECT_GE(ms, 1400);
    EXPECT_LT(ms, 10000);
}

TEST_F(HttpClientTest, DelayedHeadersHitTheTotalTimeOut) {
    server.setContent("/blob", "x");
    testbed::WebServer::Faults f;
    f.delayMs = 20000;
    server.setFaults(f);
    HttpClient::Options o;
    // No header arrives for 20 s, so the limit on the whole transfer must end the call, with an
    // error distinct from Stalled.
    o.totalTimeoutMs = 300;
    std::string body;
    auto r = HttpClient::getToMemory(url("/blob"), body, o);
    EXPECT_EQ(r.error, HttpClient::Error::Timeout) << r.text;
}

TEST_F(HttpClientTest, DroppedLinkIsReportedAsDisconnect) {
    server.setContent("/blob", pattern(100000));
    // Chunked and plain bodies mark their end differently, and a cut after 5000 of 100000 bytes
    // must not pass for a complete body in either form.
    for (bool chunked : {true, false}) {
        testbed::WebServer::Faults f;
        f.chunked = chunked;
        f.dropAfterBytes = 5000;
        server.setFaults(f);
        std::string body;
        auto r = HttpClient::getToMemory(url("/blob"), body, HttpClient::Options());
        EXPECT_EQ(r.error, HttpClient::Error::Disconnected) << r.text << " chunked=" << chunked;
        EXPECT_LT(body.size(), 100000u);
    }
}

TEST_F(HttpClientTest, RefusedConnectionAndBadRequests) {
    // The port is read while the server runs; after the stop nothing listens there and the
    // connection is refused.
    const int port = server.port();
    server.stop();
    std::string body;
    auto r = HttpClient::getToMemory("http://127.0.0.1:" + std::to_string(port) + "/x", body, HttpClient::Options());
    EXPECT_EQ(r.error, HttpClient::Error::Connect) << r.text;
    EXPECT_FALSE(r.connected);

    // Other schemes, a space, an empty URL and a line break that would start a new header are
    // refused as bad requests, not as connection errors.
    for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/x", "http://127.0.0.1/a b", "",
                            "http://127.0.0.1/\r\nX: y"}) {
        r = HttpClient::getToMemory(bad, body, HttpClient::Options());
        EXPECT_EQ(r.error, HttpClient::Error::BadRequest) << bad;
    }
}

TEST_F(HttpClientTest, BodyLimitAndCancel) {
    server.setContent("/blob", pattern(200000));
    HttpClient::Options o;
    o.maxBodyBytes = 1000;
    std::string body;
    auto r = HttpClient::getToMemory(url("/blob"), body, o);
    EXPECT_EQ(r.error, HttpClient::Error::TooLarge) << r.text;

    testbed::WebServer::Faults f;
    f.stallAfterBytes = 10;
    f.stallMs = 20000;
    server.setFaults(f);
    std::atomic<bool> cancel{false};
    HttpClient::Options c;
    c.cancel = &cancel;
    std::thread raiser([&] {
        // The size-limited fetch was request 1, so waiting for 2 means the fetch to be cancelled
        // has reached the server. The flag is then raised while that call sits in the stall.
        server.waitForRequests(2, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel = true;
    });
    r = HttpClient::getToMemory(url("/blob"), body, c);
    raiser.join();
    EXPECT_EQ(r.error, HttpClient::Error::Cancelled);
}

TEST_F(HttpClientTest, SendsTheGivenUserAgentAndHeadersButNoContentCoding) {
    server.setContent("/blob", "ok");
    HttpClient::Options o;
    o.userAgent = "KELSDK";
    // A header with a line break inside is dropped whole: neither X-Bad nor the text after the
    // break may arrive.
    o.headers = {"Accept-Language: en-US", "X-Bad: a\r\nInjected: 1"};
    std::string body;
    auto r = HttpClient::getToMemory(url("/blob"), body, o);
    ASSERT_TRUE(r.ok()) << r.text;
    auto h = server.lastHeaders();
    ASSERT_EQ(h.count("User-Agent"), 1u);
    EXPECT_EQ(h.find("User-Agent")->second, "KELSDK");
    EXPECT_EQ(h.count("Accept-Language"), 1u);
    EXPECT_EQ(h.count("Injected"), 0u);
    EXPECT_EQ(h.count("X-Bad"), 0u);
    EXPECT_EQ(h.count("Accept-Encoding"), 0u);
}

TEST(HttpClientUrl, HostsAreCheckedBeforeTheyReachARequest) {
    struct Case {
        const char* host;
        bool safe;
    } cases[] = {{"127.0.0.1", true},        {"web.example-1.net", true}, {"[::1]", true},
                 {"", false},                {"a b", false},              {"host/path", false},
                 {"host:80", false},         {"user@host", false},        {"host\r\nX: y", false},
                 {"..", false},              {"-host", false},            {"[::1", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(HttpClient::isSafeHost(c.host), c.safe) << c.host;
    }
    // makeUrl answers an empty string for a refused host, port 0, a path without a leading slash
    // or one with a space. The client in turn rejects an empty URL as BadRequest.
    EXPECT_EQ(HttpClient::makeUrl("127.0.0.1", 8080, "/Component/DownLoadDecodeComponent/7"),
              "http://127.0.0.1:8080/Component/DownLoadDecodeComponent/7");
    EXPECT_EQ(HttpClient::makeUrl("evil/x", 80, "/a"), "");
    EXPECT_EQ(HttpClient::makeUrl("127.0.0.1", 0, "/a"), "");
    EXPECT_EQ(HttpClient::makeUrl("127.0.0.1", 80, "a"), "");
    EXPECT_EQ(HttpClient::makeUrl("127.0.0.1", 80, "/a b"), "");
}

TEST_F(HttpClientTest, NoProxyReachesTheServerWhateverProxyTheEnvironmentNames) {
    server.setContent("/direct", "straight to the server");
    const testbed::BogusProxyEnvironment proxy;
    struct Case {
        bool noProxy;
        // The first case must fail: it proves that the environment's proxy does take effect, so
        // the success of the second is owed to noProxy.
        bool reached;
    } cases[] = {{false, false}, {true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noProxy ? "no proxy" : "environment's proxy");
        // The count runs on across both cases, so the difference is compared.
        const unsigned before = server.totalRequests();
        HttpClient::Options o;
        o.noProxy = c.noProxy;
        o.totalTimeoutMs = 10000;
        std::string got;
        const auto r = HttpClient::getToMemory(url("/direct"), got, o);
        EXPECT_EQ(r.ok(), c.reached) << HttpClient::errorName(r.error) << ": " << r.text;
        EXPECT_EQ(server.totalRequests() - before, c.reached ? 1u : 0u);
        if (c.reached) {
            EXPECT_EQ(got, "straight to the server");
        }
    }
}
