/*
 * Fetches a URL over HTTP or HTTPS with libcurl, into a file or a string, and turns the outcome
 * into a Result with an error, a text, the status and the byte count. Both getters fill a Transfer
 * and hand it to perform, which drives a single curl handle in a polling loop so that cancelling
 * and stalls are noticed. Curl calls onHeader and onBody from inside that loop, on the same
 * thread, so the Transfer they share with it needs no lock. Only status 200 counts as success.
 */
#include "MediaDock/HttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

namespace Ostrel {
namespace MediaDock {

namespace {

using Clock = std::chrono::steady_clock;

// Downloads may begin on several threads at once, and curl's global setup has to be complete
// before any handle is created; call_once makes latecomers wait for it.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes: a file descriptor or a string.
struct Transfer {
    int fd = -1;
    std::string* memory = nullptr;
    CURL* easy = nullptr;
    // Zero means no limit.
    uint64_t maxBody = 0;
    uint64_t bytes = 0;
    Clock::time_point lastActivity = Clock::now();
    // Set by the write callback when it refuses the data; it decides the error reported.
    HttpClient::Error abortReason = HttpClient::Error::None;
    std::string abortText;
    // Stays 0 until the first piece of body arrives, then keeps the response code for later
    // pieces.
    long status = 0;
};

// Headers count as activity for the stall check. Curl aborts the transfer unless the full size is
// returned.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->lastActivity = Clock::now();
    return size * count;
}

// Returning 0 for a non-empty piece makes curl end the transfer with a generic write error, so
// each refusal first records its own reason for perform to report.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->lastActivity = Clock::now();
    if (t->status == 0) {
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    }
    if (t->status != 200) {
        // The body of a refused request is not stored.
        t->abortReason = HttpClient::Error::HttpStatus;
        t->abortText = "HTTP status " + std::to_string(t->status);
        return 0;
    }
    // The piece that would cross the limit is refused whole: with maxBody 1000 and 900 bytes
    // stored, a piece of 200 is dropped and the 900 stay; a piece of 100 still fits.
    if (t->maxBody != 0 && t->bytes + n > t->maxBody) {
        t->abortReason = HttpClient::Error::TooLarge;
        t->abortText = "body larger than " + std::to_string(t->maxBody) + " bytes";
        return 0;
    }
    if (t->memory != nullptr) {
        // An exception must not travel through curl's C frames, so it becomes an abort here.
        try {
            t->memory->append(data, n);
        } catch (const std::exception&) {
            t->abortReason = HttpClient::Error::TooLarge;
            t->abortText = "out of memory for the body";
            return 0;
        }
    } else {
        size_t done = 0;
        // write may take fewer bytes than asked, so the loop continues from where it stopped; an
        // interrupted call is simply repeated.
        while (done < n) {
            ssize_t w = ::write(t->fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                t->abortReason = HttpClient::Error::File;
                t->abortText = std::string("cannot write the file: ") + std::strerror(errno);
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    }
    t->bytes += n;
    return n;
}

HttpClient::Result fail(HttpClient::Error e, const std::string& text) {
    HttpClient::Result r;
    r.error = e;
    r.text = text;
    return r;
}

// Checks the alphabet, not the grammar. The colon is required so that plain hex digits or a dotted
// IPv4 address do not pass.
bool isIPv6Text(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    return s.find(':') != std::string::npos;
}

// Runs one request to its end on the calling thread. The Transfer must outlive the call; its
// descriptor remains the caller's to close.
HttpClient::Result perform(const std::string& url, Transfer& t, const HttpClient::Options& o) {
    initCurlOnce();
    // The comparison is case-sensitive, so an upper-case scheme is refused too.
    if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0) {
        return fail(HttpClient::Error::BadRequest, "only http and https URLs are fetched");
    }
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return fail(HttpClient::Error::BadRequest, "the URL contains a space or control character");
        }
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return fail(HttpClient::Error::Other, "curl_easy_init failed");
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        curl_easy_cleanup(easy);
        return fail(HttpClient::Error::Other, "curl_multi_init failed");
    }
    t.easy = easy;
    struct curl_slist* headers = nullptr;
    for (const auto& h : o.headers) {
        if (h.find_first_of("\r\n") != std::string::npos) continue;  // no header injection
        headers = curl_slist_append(headers, h.c_str());
    }
    // Curl writes here until the handle is cleaned up. It starts zeroed so that an empty buffer
    // later means curl left no detail.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; a 302 therefore ends as HttpStatus.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // The asterisk matches every host, which also switches off proxies set in the environment.
    if (o.noProxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (!o.userAgent.empty() && o.userAgent.find_first_of("\r\n") == std::string::npos) {
        curl_easy_setopt(easy, CURLOPT_USERAGENT, o.userAgent.c_str());
    }
    if (o.connectTimeoutMs != 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeoutMs));
    }
    if (o.totalTimeoutMs != 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.totalTimeoutMs));
    }
    if (t.maxBody != 0) {
        // This catches only a length the server announces; a body sent without one is stopped by
        // the count in onBody.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxBody));
    }
    curl_multi_add_handle(multi, easy);

    HttpClient::Result r;
    bool ownAbort = false;  // we stopped the transfer ourselves (stall or cancel)
    CURLcode code = CURLE_OK;
    bool finished = false;
    // Restarted here so that the setup above does not count as idle time.
    t.lastActivity = Clock::now();
    while (!finished) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            r.error = HttpClient::Error::Other;
            r.text = std::string("curl_multi_perform: ") + curl_multi_strerror(mc);
            ownAbort = true;
            break;
        }
        int left = 0;
        // The transfer's result code is delivered only through this message queue.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                code = msg->data.result;
                finished = true;
            }
        }
        // Tested before cancel and stall, so a transfer that has just completed keeps its real
        // result.
        if (finished || running == 0) {
            finished = true;
            break;
        }
        if (o.cancel != nullptr && o.cancel->load()) {
            r.error = HttpClient::Error::Cancelled;
            r.text = "cancelled";
            ownAbort = true;
            break;
        }
        if (o.stallTimeoutMs != 0) {
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.lastActivity);
            if (idle.count() >= static_cast<long long>(o.stallTimeoutMs)) {
                // The connect time stays 0 until a connection exists, which tells a silent server
                // from one that was never reached.
                curl_off_t connectUs = 0;
                curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectUs);
                if (connectUs > 0) {
                    r.error = HttpClient::Error::Stalled;
                    r.text = "no data for " + std::to_string(o.stallTimeoutMs) + " ms";
                } else {
                    r.error = HttpClient::Error::Connect;
                    r.text = "no connection within " + std::to_string(o.stallTimeoutMs) + " ms";
                }
                ownAbort = true;
                break;
            }
        }
        // Returns early on socket activity; the 50 ms cap bounds how late a cancel or stall is
        // noticed.
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }

    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
    curl_off_t connectUs = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectUs);
    r.connected = connectUs > 0 || r.status != 0;
    r.bytes = t.bytes;

    // After our own stop, code is still CURLE_OK and would be misread as a finished transfer, so
    // the error set in the loop stands.
    if (!ownAbort) {
        if (code == CURLE_OK) {
            // The status is checked again because onBody never runs for an empty body, such as a
            // 404 without content.
            if (r.status == 200) {
                r.error = HttpClient::Error::None;
                r.text.clear();
            } else {
                r.error = HttpClient::Error::HttpStatus;
                r.text = "HTTP status " + std::to_string(r.status);
            }
        } else if (t.abortReason != HttpClient::Error::None) {
            // The recorded reason goes first, as curl's code says only that the write callback
            // refused.
            r.error = t.abortReason;
            r.text = t.abortText;
        } else {
            std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
            switch (code) {
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL:
                r.error = HttpClient::Error::BadRequest;
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
                r.error = HttpClient::Error::Connect;
                break;
            case CURLE_OPERATION_TIMEDOUT:
                // One curl code covers both time limits, so the connection state decides which
                // error is meant.
                r.error = r.connected ? HttpClient::Error::Timeout : HttpClient::Error::Connect;
                break;
            case CURLE_FILESIZE_EXCEEDED:
                r.error = HttpClient::Error::TooLarge;
                break;
            case CURLE_PARTIAL_FILE:
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_GOT_NOTHING:
                r.error = HttpClient::Error::Disconnected;
                break;
            default:
                r.error = HttpClient::Error::Other;
                break;
            }
            r.text = detail;
        }
    }

    // The handle leaves the multi handle before either is destroyed. The header list goes last
    // because curl uses it without copying.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return r;
}

}  // namespace

// The file is created or emptied before the URL is checked, and a failed transfer leaves it behind
// empty or partial; fetchAndInstall relies on its staging guard to remove it.
HttpClient::Result HttpClient::getToFile(const std::string& url, const std::string& path,
                                         const Options& options) {
    try {
        // O_NOFOLLOW makes the open fail if the last path component is a symbolic link; O_CLOEXEC
        // keeps the descriptor out of programs started meanwhile.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            return fail(Error::File, "cannot create " + path + ": " + std::strerror(errno));
        }
        Transfer t;
        t.fd = fd;
        t.maxBody = options.maxBodyBytes;
        Result r = perform(url, t, options);
        // close can report a write error that surfaced late, so it may turn success into failure,
        // but it does not replace an earlier error.
        if (::close(fd) != 0 && r.ok()) {
            r.error = Error::File;
            r.text = "cannot close " + path + ": " + std::strerror(errno);
        }
        return r;
    } catch (const std::exception& e) {
        return fail(Error::Other, e.what());
    }
}

// Old content is dropped first; after a failure, body may hold the part received so far.
HttpClient::Result HttpClient::getToMemory(const std::string& url, std::string& body,
                                           const Options& options) {
    try {
        body.clear();
        Transfer t;
        t.memory = &body;
        t.maxBody = options.maxBodyBytes;
        return perform(url, t, options);
    } catch (const std::exception& e) {
        return fail(Error::Other, e.what());
    }
}

// Accepts a host name, an IPv4 address or a bracketed IPv6 address. Characters such as '/', '@' or
// ':' outside brackets are refused, since they would change how the finished URL is split.
bool HttpClient::isSafeHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == '[') {
        return host.size() > 2 && host.back() == ']' && isIPv6Text(host.substr(1, host.size() - 2));
    }
    if (host.front() == '.' || host.front() == '-' || host.find("..") != std::string::npos) {
        return false;
    }
    for (char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    }
    return true;
}

// An empty string signals refused input, which fetchAndInstall reports as -104. Spaces in the path
// are refused, not escaped, so the caller must encode them.
std::string HttpClient::makeUrl(const std::string& host, uint16_t port, const std::string& path) {
    if (!isSafeHost(host) || port == 0 || path.empty() || path.front() != '/') return std::string();
    for (char c : path) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return std::string();
        }
    }
    return "http://" + host + ":" + std::to_string(port) + path;
}

const char* HttpClient::errorName(Error error) {
    switch (error) {
    case Error::None: return "none";
    case Error::BadRequest: return "bad request";
    case Error::Connect: return "connect failed";
    case Error::Stalled: return "stalled";
    case Error::Timeout: return "timed out";
    case Error::Disconnected: return "disconnected";
    case Error::HttpStatus: return "HTTP status";
    case Error::TooLarge: return "too large";
    case Error::File: return "file error";
    case Error::Cancelled: return "cancelled";
    case Error::Other: return "failed";
    }
    // Reached only by a value outside the enumerators.
    return "failed";
}

}  // namespace MediaDock
}  // namespace Ostrel
