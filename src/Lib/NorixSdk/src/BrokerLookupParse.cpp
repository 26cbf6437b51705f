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

int parseBrokerReply(const std::string& body, std::string& address) {
    const size_t at = body.find(kMarker);
    if (at == std::string::npos) return kNetwork;
    // From the marker to the end (or to a NUL in the body): a terminated copy, so the parser
    // can never read past it. Parsed byte by byte (legacy encoding): the address is plain ASCII,
    // and the UTF-8 mode of the parser skips over the terminator of a cut-off sequence.
    const std::string text(body.c_str() + at);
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
