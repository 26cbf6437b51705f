#include "BrokerLookup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "Base/Log.h"
#include "MediaDock/HttpClient.h"
#include "SdkFrame.h"
#include "ZRQ/ZRQ.h"

namespace Ostrel {
namespace NorixSdk {

namespace {

const char* const kMarker = "<OperationResultOfGeneralInfo";
const char* const kRoot = "OperationResultOfGeneralInfo";

std::string trimmed(const std::string& text) {
    std::string s = text;
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

// What the reader collects of one reply: the text of the first Result's first ZRQNetAddress and
// first ZRQPort (up to the first child element inside them). The reply is read byte by byte
// (Latin-1): every byte is a character, so no byte sequence of the body is refused for its
// encoding; the fields used are plain ASCII.
class ReplyReader : public Base::XmlStreamReader {
public:
    ReplyReader() : XmlStreamReader("ISO-8859-1", kLookupMaxDepth) {}

    bool foreignRoot = false;
    bool rootClosed = false;
    std::string host, port;

private:
    void onStart(size_t depth, const char* name, const char**) override {
        capture_ = nullptr;  // a child element ends the field's text
        if (depth == 1) {
            if (std::strcmp(name, kRoot) != 0) {
                foreignRoot = true;
                stop();
            }
        } else if (depth == 2) {
            if (!resultSeen_ && std::strcmp(name, "Result") == 0) inResult_ = resultSeen_ = true;
        } else if (depth == 3 && inResult_) {
            if (!hostSeen_ && std::strcmp(name, "ZRQNetAddress") == 0) {
                hostSeen_ = true;
                capture_ = &host;
            } else if (!portSeen_ && std::strcmp(name, "ZRQPort") == 0) {
                portSeen_ = true;
                capture_ = &port;
            }
        }
    }

    void onEnd(size_t depth, const char*) override {
        capture_ = nullptr;
        if (depth == 2) inResult_ = false;
        if (depth == 1) {
            // What follows the element (the rest of a page, say) is not read.
            rootClosed = true;
            stop();
        }
    }

    void onText(const char* text, size_t length) override {
        if (capture_) capture_->append(text, length);
    }

    bool inResult_ = false, resultSeen_ = false;
    std::string* capture_ = nullptr;  // the field whose text is being read, at depth 3
    bool hostSeen_ = false, portSeen_ = false;
};

// Reads `text` (length bytes) to the end of its root element. False when it is not well formed
// up to there, has another root, nests deeper than kLookupMaxDepth or `deadline` passes.
bool readReply(const char* text, size_t length, std::chrono::steady_clock::time_point deadline, ReplyReader& r) {
    switch (r.read(text, length, deadline)) {
    case Base::XmlStreamReader::Stopped:
        return r.rootClosed && !r.foreignRoot;
    case Base::XmlStreamReader::TimedOut:
        Base::logwarn("broker lookup: the time-out ended while the reply was read\r\n");
        return false;
    case Base::XmlStreamReader::TooDeep:
        Base::logwarn("broker lookup: the reply nests deeper than %zu elements\r\n", kLookupMaxDepth);
        return false;
    default:
        return false;
    }
}

}  // namespace

int parseBrokerReply(const std::string& body, std::string& address, std::chrono::steady_clock::time_point deadline) {
    const size_t at = body.find(kMarker);
    if (at == std::string::npos) return kNetwork;
    // From the marker to the end, or to a NUL in the body.
    const char* text = body.c_str() + at;
    ReplyReader reader;
    if (!readReply(text, std::strlen(text), deadline, reader)) return kNetwork;
    const std::string host = trimmed(reader.host);
    const std::string portText = trimmed(reader.port);
    if (host.empty() || portText.empty() || !MediaDock::HttpClient::isSafeHost(host)) return kNetwork;
    if (!std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        portText.size() > 5)
        return kNetwork;
    const long port = std::strtol(portText.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) return kNetwork;
    address = ZRQ::ZRQ_Addr("tcp", host, static_cast<unsigned short>(port)).toString();
    return kOk;
}

}  // namespace NorixSdk
}  // namespace Ostrel
