#include "BrokerLookup.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "MediaDock/HttpClient.h"
#include "SdkFrame.h"
#include "ZRQ/ZRQ.h"

namespace Ostrel {
namespace NorixSdk {

namespace {

const char* const kMarker = "<OperationResultOfGeneralInfo";

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

const char* childText(const TiXmlElement* parent, const char* name) {
    const TiXmlElement* e = parent ? parent->FirstChildElement(name) : nullptr;
    return e ? e->GetText() : nullptr;
}

}  // namespace

size_t elementDepth(const std::string& text, size_t limit) {
    size_t depth = 0, deepest = 0;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const size_t lt = text.find('<', i);
        if (lt == std::string::npos) break;
        if (text.compare(lt, 4, "<!--") == 0) {
            const size_t end = text.find("-->", lt + 4);
            if (end == std::string::npos) break;
            i = end + 3;
            continue;
        }
        if (text.compare(lt, 9, "<![CDATA[") == 0) {
            const size_t end = text.find("]]>", lt + 9);
            if (end == std::string::npos) break;
            i = end + 3;
            continue;
        }
        const char next = lt + 1 < n ? text[lt + 1] : '\0';
        // The end of the tag, over quoted attribute values (a '>' inside quotes ends nothing).
        size_t j = lt + 1;
        char quote = 0;
        for (; j < n; ++j) {
            const char c = text[j];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (next == '/') {
            if (depth > 0) --depth;
        } else if (next != '!' && next != '?' && !(j < n && text[j - 1] == '/')) {
            // An opening tag; one cut off at the end of the text counts too.
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return deepest;
        }
        i = j < n ? j + 1 : n;
    }
    return deepest;
}

int parseBrokerReply(const std::string& body, std::string& address) {
    const size_t at = body.find(kMarker);
    if (at == std::string::npos) return kNetwork;
    // From the marker to the end (or to a NUL in the body): a terminated copy, so the parser
    // can never read past it. Parsed byte by byte (legacy encoding): the address is plain ASCII,
    // and the UTF-8 mode of the parser skips over the terminator of a cut-off sequence.
    const std::string text(body.c_str() + at);
    // The XML reader recurses once per nested element: a reply nested deeper than the element
    // can be is refused before it is read, whatever stack the caller's thread has.
    if (elementDepth(text, kLookupMaxDepth) > kLookupMaxDepth) return kNetwork;
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc.Error()) return kNetwork;
    const TiXmlElement* root = doc.RootElement();
    if (!root || std::string(root->Value()) != "OperationResultOfGeneralInfo") return kNetwork;
    const TiXmlElement* result = root->FirstChildElement("Result");
    const std::string host = trimmed(childText(result, "ZRQNetAddress"));
    const std::string portText = trimmed(childText(result, "ZRQPort"));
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
