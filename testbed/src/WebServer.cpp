/*
 * Runs an HTTP server on the loopback interface in a background thread and answers with stored
 * bodies, optionally delayed, split, stalled or cut off. A request handler records the request,
 * claims the current fault settings, looks up a body and passes it to reply(), which has it
 * streamed. Setters, counters and handlers meet in one Impl under one mutex, while start() and
 * stop() manage the listener thread. A separate class at the end points the process's proxy
 * variables at a closed port for as long as its object lives.
 */
#include "testbed/WebServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace testbed {

namespace {
const char* const kComponentPrefix = "/Component/DownLoadDecodeComponent/";
}

struct WebServer::Impl {
    httplib::Server server;
    std::thread listener;
    std::atomic<bool> stopping{false};
    std::atomic<bool> listenerDone{false};
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<unsigned, std::shared_ptr<const std::string>> components;
    std::map<std::string, std::pair<std::shared_ptr<const std::string>, std::string>> contents;
    Faults faults;
    bool faultsSet = false;
    std::map<unsigned, unsigned> componentCounts;
    unsigned total = 0;
    std::multimap<std::string, std::string> lastHeaders;

    // Sleeps up to `ms`, returning early (false) when the server stops.
    bool pause(unsigned ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (stopping.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !stopping.load();
    }

    // The faults for the request now being answered (normal ones when none are left).
    Faults takeFaults() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!faultsSet) return Faults();
        // The copy is taken before the count drops, so the request that uses up the last one still
        // gets the faults: with times 2, two requests see them and the second switches faultsSet
        // off.
        Faults f = faults;
        if (faults.times > 0 && --faults.times == 0) faultsSet = false;
        return f;
    }

    // Runs before the body lookup, so requests that end in 404 count too. A componentId of -1
    // marks a request outside the component path: it raises the total but no per-component count.
    void noteRequest(const httplib::Request& req, long componentId) {
        std::lock_guard<std::mutex> lock(mutex);
        ++total;
        if (componentId >= 0) ++componentCounts[static_cast<unsigned>(componentId)];
        lastHeaders.clear();
        // This copy compares names case-sensitively, unlike httplib's own header map, so a lookup
        // must spell a header as the client sent it.
        for (const auto& h : req.headers) lastHeaders.emplace(h.first, h.second);
        changed.notify_all();
    }

    void reply(httplib::Response& res, std::shared_ptr<const std::string> body,
               const std::string& contentType, const Faults& f) {
        if (f.delayMs != 0 && !pause(f.delayMs)) {
            res.status = 503;
            return;
        }
        res.status = f.status;
        // httplib keeps copies of the lambda, so the flag sits behind a shared pointer: each copy
        // sees that the one stall has happened.
        auto stalled = std::make_shared<bool>(false);
        // Each call writes one piece from offset on. With a 1000-byte body, splitBytes 300, a
        // stall after 500 and a drop after 700, the pieces are 0-300 and 300-500, then comes the
        // stall, then 500-700, and the call at 700 returns false, which ends the transfer early.
        auto send = [this, body, f, stalled](size_t offset, httplib::DataSink& sink) -> bool {
            if (offset >= body->size()) return true;
            if (f.stallMs != 0 && !*stalled && offset >= f.stallAfterBytes) {
                *stalled = true;
                if (!pause(f.stallMs)) return false;
            }
            // This test has to come before the subtraction below, which would wrap around for an
            // offset past the limit. A negative dropAfterBytes means no drop.
            if (f.dropAfterBytes >= 0 && offset >= static_cast<size_t>(f.dropAfterBytes)) return false;
            size_t n = body->size() - offset;
            if (f.splitBytes != 0) n = std::min(n, f.splitBytes);
            if (f.stallMs != 0 && !*stalled && offset < f.stallAfterBytes) {
                n = std::min(n, f.stallAfterBytes - offset);
            }
            if (f.dropAfterBytes >= 0) n = std::min(n, static_cast<size_t>(f.dropAfterBytes) - offset);
            if (!sink.write(body->data() + offset, n)) return false;
            if (f.splitBytes != 0 && f.splitDelayMs != 0 && offset + n < body->size()) {
                if (!pause(f.splitDelayMs)) return false;
            }
            return true;
        };
        // Chunked replies announce no length, so sink.done() is what marks the body as complete.
        // The other branch announces the full size even when a drop is due, so the client can tell
        // that bytes are lacking.
        if (f.chunked) {
            res.set_chunked_content_provider(
                contentType, [body, send](size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    return send(offset, sink);
                });
        } else {
            res.set_content_provider(
                body->size(), contentType,
                [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
        }
    }
};

WebServer::WebServer() : impl_(new Impl) {
    Impl* d = impl_.get();
    // httplib tries handlers in the order they were added, so this one must precede the catch-all.
    // Nine digits fit a 32-bit long, so stol() stays in range; a longer number does not match and
    // falls to the catch-all.
    d->server.Get(R"(/Component/DownLoadDecodeComponent/(\d{1,9}))",
                  [d](const httplib::Request& req, httplib::Response& res) {
                      long id = std::stol(req.matches[1].str());
                      d->noteRequest(req, id);
                      Faults f = d->takeFaults();
                      std::shared_ptr<const std::string> body;
                      {
                          // The lock covers just the lookup. The shared pointer keeps the body
                          // alive afterwards, even if a setter replaces or removes it while the
                          // reply is being sent.
                          std::lock_guard<std::mutex> lock(d->mutex);
                          auto it = d->components.find(static_cast<unsigned>(id));
                          if (it != d->components.end()) body = it->second;
                      }
                      if (!body) {
                          res.status = 404;
                          res.set_content("no such component", "text/plain");
                          return;
                      }
                      d->reply(res, body, "application/x-zip-compressed", f);
                  });
    d->server.Get(R"(/.*)", [d](const httplib::Request& req, httplib::Response& res) {
        d->noteRequest(req, -1);
        Faults f = d->takeFaults();
        std::shared_ptr<const std::string> body;
        std::string type;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            auto it = d->contents.find(req.path);
            if (it != d->contents.end()) {
                body = it->second.first;
                type = it->second.second;
            }
        }
        if (!body) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        d->reply(res, body, type, f);
    });
}

WebServer::~WebServer() { stop(); }

bool WebServer::start(int port) {
    Impl* d = impl_.get();
    if (d->listener.joinable()) return true;
    d->stopping = false;
    int bound = 0;
    if (port == 0) {
        bound = d->server.bind_to_any_port("127.0.0.1");
    } else if (d->server.bind_to_port("127.0.0.1", port)) {
        bound = port;
    }
    if (bound <= 0) return false;
    d->port = bound;
    d->listenerDone = false;
    d->listener = std::thread([d] {
        d->server.listen_after_bind();
        d->listenerDone = true;
    });
    // The accept loop marks itself running as its first step (or ends at once on a bad socket).
    while (!d->server.is_running() && !d->listenerDone.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!d->server.is_running()) {
        // A finished thread stays joinable, so without this join the next start() would take it
        // for a running server.
        d->listener.join();
        return false;
    }
    return true;
}

void WebServer::stop() {
    Impl* d = impl_.get();
    if (!d->listener.joinable()) return;
    // stopping is set first so that handlers waiting in pause() give up within about 10 ms instead
    // of holding up the join. A second call finds nothing to join and returns.
    d->stopping = true;
    d->server.stop();
    d->listener.join();
}

bool WebServer::running() const { return impl_->listener.joinable() && impl_->server.is_running(); }

int WebServer::port() const { return impl_->port; }

std::string WebServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void WebServer::setComponent(unsigned id, const std::string& zipBytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->components[id] = std::make_shared<const std::string>(zipBytes);
}

void WebServer::removeComponent(unsigned id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->components.erase(id);
}

void WebServer::setContent(const std::string& path, const std::string& body, const std::string& contentType) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->contents[path] = {std::make_shared<const std::string>(body), contentType};
}

std::string WebServer::generalInfoXml(const std::string& host, const std::string& port) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<OperationResultOfGeneralInfo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<IsSuccess>true</IsSuccess><Result><ZRQNetAddress>" +
           host + "</ZRQNetAddress><ZRQPort>" + port +
           "</ZRQPort><WebVersion>1.0</WebVersion></Result></OperationResultOfGeneralInfo>";
}

void WebServer::setBroker(const std::string& host, int port) {
    setContent(kGeneralInfoPath, generalInfoXml(host, std::to_string(port)), "application/xml");
}

// The tags are opened and never closed, so the body is deeply nested and not well-formed XML. It
// replaces what setBroker() stored, as both use the same path.
void WebServer::setNestedGeneralInfo(unsigned depth) {
    std::string body = "<OperationResultOfGeneralInfo>";
    body.reserve(body.size() + size_t(depth) * 3);
    for (unsigned i = 0; i < depth; ++i) body += "<a>";
    setContent(kGeneralInfoPath, body, "application/xml");
}

void WebServer::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults = faults;
    impl_->faultsSet = faults.times != 0;
}

void WebServer::clearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults = Faults();
    impl_->faultsSet = false;
}

unsigned WebServer::componentRequests(unsigned id) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->componentCounts.find(id);
    return it == impl_->componentCounts.end() ? 0 : it->second;
}

unsigned WebServer::totalRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->total;
}

// n is compared with the total since construction, which nothing resets, so a caller waiting for
// one more request passes totalRequests() + 1. True means that the request arrived, not that its
// reply was sent.
bool WebServer::waitForRequests(unsigned n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return impl_->total >= n; });
}

std::multimap<std::string, std::string> WebServer::lastHeaders() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lastHeaders;
}

BogusProxyEnvironment::BogusProxyEnvironment() {
    // A port the kernel just gave out and that nobody listens on any more: connections to it
    // are refused at once.
    int port = 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // Port 0 in the zeroed address asks the kernel to pick a free port, and getsockname()
        // reads back which. If a call fails, port stays 1.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
    }
    url_ = "http://127.0.0.1:" + std::to_string(port);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(name);
        // The value is copied before setenv() can invalidate the getenv() pointer. The flag keeps
        // an unset variable apart from an empty one, so the destructor can restore either state.
        saved_[name] = std::make_pair(v != nullptr, v ? std::string(v) : std::string());
        // The no_proxy variables list hosts to reach directly, so leaving them set could let
        // requests bypass the bogus proxy.
        if (std::string(name).find("no_") == 0 || std::string(name).find("NO_") == 0)
            ::unsetenv(name);
        else
            ::setenv(name, url_.c_str(), 1);
    }
}

BogusProxyEnvironment::~BogusProxyEnvironment() {
    for (const auto& e : saved_) {
        if (e.second.first)
            ::setenv(e.first.c_str(), e.second.second.c_str(), 1);
        else
            ::unsetenv(e.first.c_str());
    }
}

}  // namespace testbed
