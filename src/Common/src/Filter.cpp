/*
 * Builds random GUID strings and connects filters through pins that do no processing themselves.
 * An input pin hands packages and end of stream to its target filter, while an output pin passes
 * requests to its source filter. Packages and requests travel with the pin's id.
 */
#include "Common/Filter.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "Base/MediaPackage.h"

namespace Ostrel {
namespace Kel {
namespace Decoder {

std::string createGuidString() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        // getrandom may deliver fewer bytes than asked, so each pass fills only the rest.
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string();
        }
        got += static_cast<size_t>(n);
    }
    // A version 4 (random) GUID.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // Sets the top two bits to binary 10, the GUID variant: 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    uint32_t d1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    unsigned d2 = unsigned(b[4]) << 8 | b[5];
    unsigned d3 = unsigned(b[6]) << 8 | b[7];
    char text[64];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2,
                  d3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

InputPin::InputPin(const char* id, const std::string& name, int type, ITargetFilter* owner) {
    if (!owner) {
        std::printf("Filter cannot be empty\n");
        return;
    }
    id_ = id ? id : "";
    name_ = name;
    type_ = type;
    owner_ = owner;
}

InputPin::~InputPin() = default;

int InputPin::receive(MediaPackage* package) {
    if (!owner_) {
        // Without an owner the pin consumes the package, so the caller must not touch it after
        // FILTER_REFUSED.
        delete package;
        return FILTER_REFUSED;
    }
    return owner_->receive(package, const_cast<char*>(id_.c_str()));
}

void InputPin::endOfStream() {
    if (owner_) owner_->endOfStream();
}

void InputPin::flush() {
    if (owner_) owner_->endOfStream();
}

OutputPin::OutputPin(const char* id, const std::string& name, ISourceFilter* owner) {
    if (!owner) {
        std::printf("Filter cannot be empty\n");
        return;
    }
    id_ = id ? id : "";
    name_ = name;
    owner_ = owner;
}

OutputPin::~OutputPin() = default;

void OutputPin::request() {
    // The filter receives the pin's own id buffer, not a copy, and must not modify it.
    if (owner_) owner_->request(const_cast<char*>(id_.c_str()));
}

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
