#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Base/WaitFor.h"
#include "Base/MediaPackage.h"
#include "MessageProtoBufferZRS.pb.h"

namespace zrstest {

using Ostrel::Base::MediaPackage;

// Waits for a condition with a generous deadline, polling every 2 ms; never depends on timing luck.
inline constexpr testwait::Waiter waitFor{std::chrono::seconds(20), std::chrono::milliseconds(2)};

// A record of frame type ft with a payload of n bytes whose content tells its sequence.
inline std::unique_ptr<MediaPackage> makeRecord(uint8_t ft, uint32_t n, uint32_t seq,
                                                uint32_t ts = 0) {
    std::unique_ptr<MediaPackage> p(new MediaPackage(ft, 96, 0, n, ts, seq, nullptr));
    std::vector<char> body(n);
    for (uint32_t i = 0; i < n; ++i) body[i] = static_cast<char>((seq * 31 + i) & 0xff);
    if (n) p->addFrameData(body.data());
    return p;
}

inline std::string recordBytes(uint8_t ft, uint32_t n, uint32_t seq) {
    auto p = makeRecord(ft, n, seq);
    return std::string(p->getBuffer(), p->size());
}

inline bool payloadMatches(const MediaPackage* p) {
    const uint32_t seq = p->getSequence();
    const char* b = p->getFrameBuffer();
    for (uint32_t i = 0; i < p->getFrameSize(); ++i)
        if (b[i] != static_cast<char>((seq * 31 + i) & 0xff)) return false;
    return true;
}

// Decodes a status notice record (command 34, status 3, no type); false when it is not one.
inline bool parseNotice(const std::string& rec, unsigned& code, std::string& text) {
    Ostrel::Base::MediaHeader h;
    if (rec.size() < 24 || !MediaPackage::peekHeader(rec.data(), rec.size(), h)) return false;
    if (h.frameType != 15 || ((h.packageId << 8) | h.codecId) != 34) return false;
    Ostrel::Kel::Protocol::ZrsStatusNotify n;
    if (!n.ParseFromArray(rec.data() + 24 + h.extSize, int(h.frameSize))) return false;
    if (n.status() != 3 || n.has_type()) return false;
    code = n.errorcode();
    text = n.errorinfo();
    return true;
}

}  // namespace zrstest
