#include "BrokerLookup.h"

#include <algorithm>
#include <cstdint>

#include "Base/Log.h"
#include "MediaDock/HttpClient.h"
#include "SdkFrame.h"
#include "SdkShared.h"

namespace Ostrel {
namespace NorixSdk {

int queryBrokerAddress(std::string& address, const std::string& host, int port, int timeoutSeconds) {
    address.clear();
    if (port < 1 || port > 65535 || !MediaDock::HttpClient::isSafeHost(host)) return kBadParam;
    if (timeoutSeconds <= 0) return kNetwork;
    const unsigned ms = static_cast<unsigned>(std::min(timeoutSeconds, kMaxTimeoutSeconds)) * 1000u;
    // The lookup's own time-out: the request, the reply and reading it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const std::string url =
        MediaDock::HttpClient::makeUrl(host, static_cast<uint16_t>(port), "/api/general/getgeneral");
    if (url.empty()) return kBadParam;

    MediaDock::HttpClient::Options o;
    o.connectTimeoutMs = ms;
    o.totalTimeoutMs = ms;
    o.maxBodyBytes = kLookupMaxBody;
    o.userAgent = "NORIX SDK";
    // The platform's own web server (often loopback) is asked directly, whatever proxy the
    // process environment names.
    o.noProxy = true;
    // The request of the platform's clients. No compressed reply is offered (the body is read
    // as it comes), and the Host line carries the host alone.
    o.headers = {"Accept: application/xml, */*",
                 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8",
                 "Cache-Control: max-age=0",
                 "Host: " + host,
                 "DNT: 1",
                 "Accept-Language: zh-CN,zh;q=0.8",
                 "Connection: Keep-Alive"};
    std::string body;
    const MediaDock::HttpClient::Result r = MediaDock::HttpClient::getToMemory(url, body, o);
    if (!r.ok()) {
        Base::logwarn("broker lookup at %s:%d failed: %s (%s)\r\n", host.c_str(), port,
                      MediaDock::HttpClient::errorName(r.error), r.text.c_str());
        return kNetwork;
    }
    const int rc = parseBrokerReply(body, address, deadline);
    if (rc != kOk) {
        Base::logwarn("broker lookup at %s:%d: no usable broker address in the reply\r\n", host.c_str(), port);
        return rc;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        Base::logwarn("broker lookup at %s:%d: the reply was read after the time-out\r\n", host.c_str(), port);
        address.clear();
        return kNetwork;
    }
    return kOk;
}

}  // namespace NorixSdk
}  // namespace Ostrel
