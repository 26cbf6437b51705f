// fuzz-libs: NorixSdkCore
// Reads arbitrary bytes as the web server's reply to the SDK's broker lookup. Whatever the body
// holds, the reader gives -601 or an address it checked: a host fit for a URL and a port in
// 1..65535; it never reads outside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BrokerLookup.h"
#include "MediaDock/HttpClient.h"
#include "ZRQ/ZRQ.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The body in a buffer of its own size, so that any over-read shows.
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string address = "untouched";
    const int rc = Ostrel::NorixSdk::parseBrokerReply(body, address);
    if (rc == 0) {
        const Ostrel::ZRQ::ZRQ_Addr parsed(address);
        if (parsed.protocol() != "tcp" || parsed.port() == 0 ||
            !Ostrel::MediaDock::HttpClient::isSafeHost(parsed.host()))
            std::abort();
    } else if (rc != -601 || address != "untouched") {
        std::abort();
    }
    return 0;
}
