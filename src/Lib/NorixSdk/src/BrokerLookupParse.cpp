#include "BrokerLookup.h"

#include <expat.h>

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
// The text is handed to the reader in pieces of this size, with the clock read between them.
constexpr size_t kPiece = 4096;

std::string trimmed(const std::string& text) {
    std::string s = text;
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

// What the reader collects of one reply: the text of the first Result's first ZRQNetAddress and
// first ZRQPort (up to the first child element inside them). Expat keeps its own list of open
// elements on the heap, so the reply's nesting costs this thread no stack; the handlers count
// the depth and stop the reader at the first element past kLookupMaxDepth.
struct ReplyReader {
    XML_Parser parser = nullptr;
    size_t depth = 0;
    bool tooDeep = false;
    bool foreignRoot = false;
    bool rootClosed = false;
    bool inResult = false, resultSeen = false;
    std::string* capture = nullptr;  // the field whose text is being read, at depth 3
    bool hostSeen = false, portSeen = false;
    std::string host, port;

    static void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char**) {
        auto* r = static_cast<ReplyReader*>(user);
        if (++r->depth > kLookupMaxDepth) {
            r->tooDeep = true;
            XML_StopParser(r->parser, XML_FALSE);
            return;
        }
        r->capture = nullptr;  // a child element ends the field's text
        if (r->depth == 1) {
            if (std::strcmp(name, kRoot) != 0) {
                r->foreignRoot = true;
                XML_StopParser(r->parser, XML_FALSE);
            }
        } else if (r->depth == 2) {
            if (!r->resultSeen && std::strcmp(name, "Result") == 0) r->inResult = r->resultSeen = true;
        } else if (r->depth == 3 && r->inResult) {
            if (!r->hostSeen && std::strcmp(name, "ZRQNetAddress") == 0) {
                r->hostSeen = true;
                r->capture = &r->host;
            } else if (!r->portSeen && std::strcmp(name, "ZRQPort") == 0) {
                r->portSeen = true;
                r->capture = &r->port;
            }
        }
    }

    static void XMLCALL onEnd(void* user, const XML_Char*) {
        auto* r = static_cast<ReplyReader*>(user);
        r->capture = nullptr;
        if (r->depth == 2) r->inResult = false;
        if (r->depth == 1) {
            // What follows the element (the rest of a page, say) is not read.
            r->rootClosed = true;
            XML_StopParser(r->parser, XML_FALSE);
        }
        if (r->depth > 0) --r->depth;
    }

    static void XMLCALL onText(void* user, const XML_Char* text, int length) {
        auto* r = static_cast<ReplyReader*>(user);
        if (r->capture && length > 0) r->capture->append(text, size_t(length));
    }
};

// Reads `text` (length bytes) to the end of its root element. False when it is not well formed
// up to there, has another root, nests deeper than kLookupMaxDepth or `deadline` passes.
bool readReply(const char* text, size_t length, std::chrono::steady_clock::time_point deadline, ReplyReader& r) {
    // Byte by byte (Latin-1): every byte is a character, so no byte sequence of the body is
    // refused for its encoding; the fields used are plain ASCII.
    r.parser = XML_ParserCreate("ISO-8859-1");
    if (!r.parser) return false;
    XML_SetUserData(r.parser, &r);
    XML_SetElementHandler(r.parser, &ReplyReader::onStart, &ReplyReader::onEnd);
    XML_SetCharacterDataHandler(r.parser, &ReplyReader::onText);
    bool ok = true;
    size_t at = 0;
    do {
        if (std::chrono::steady_clock::now() >= deadline) {
            Base::logwarn("broker lookup: the time-out ended while the reply was read\r\n");
            ok = false;
            break;
        }
        const size_t n = std::min(kPiece, length - at);
        const bool last = at + n == length;
        if (XML_Parse(r.parser, text + at, int(n), last ? 1 : 0) != XML_STATUS_OK) {
            ok = r.rootClosed && XML_GetErrorCode(r.parser) == XML_ERROR_ABORTED;
            if (r.tooDeep)
                Base::logwarn("broker lookup: the reply nests deeper than %zu elements\r\n", kLookupMaxDepth);
            break;
        }
        at += n;
    } while (at < length);
    XML_ParserFree(r.parser);
    r.parser = nullptr;
    return ok && r.rootClosed && !r.foreignRoot && !r.tooDeep;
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
