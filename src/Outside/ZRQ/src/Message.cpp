/*
 * Builds, reads and encodes the messages that dispatchers exchange, and parses broker addresses. A
 * request gets a fresh serial, and a reply or forwarded copy keeps it, which lets the reply table
 * match an answer to its waiting sender. Headers form an ordered list in which a key may repeat
 * and lookups take the first match. Serialising and parsing go through a protobuf envelope. Long
 * replies are cut into numbered parts from one template, and the receiving side tracks which
 * numbers have arrived.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "RouteKeys.h"
#include "ZRQ/ZRQ.h"
#include "ZRQEnvelope.pb.h"

namespace Ostrel {
namespace ZRQ {

namespace {

std::atomic<uint32_t> g_serial{0};

// fetch_add returns the old value, so the first serial is 1. After 4294967295 the sum wraps to 0,
// which is skipped, and the next caller gets 1. Relaxed order is enough because only the number
// itself must be distinct; no other data is published through it.
uint32_t nextSerial() {
    for (;;) {
        uint32_t s = g_serial.fetch_add(1, std::memory_order_relaxed) + 1;
        if (s != 0) return s;  // 0 means "not sent"
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
ZRQ_Addr::ZRQ_Addr() = default;

ZRQ_Addr::ZRQ_Addr(const std::string& text) {
    std::string rest = text;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        protocol_ = rest.substr(0, scheme);
        rest = rest.substr(scheme + 3);
    } else {
        protocol_ = "nats";
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Searching from the right keeps earlier colons in the host: "[::1]:4222" gives host "[::1]"
    // and port 4222.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return;
    const std::string portText = rest.substr(colon + 1);
    char* end = nullptr;
    // strtoul sets errno on overflow but does not reset it on success, so a stale value would
    // reject a good port.
    errno = 0;
    unsigned long port = std::strtoul(portText.c_str(), &end, 10);
    if (portText.empty() || errno != 0 || *end != '\0' || port == 0 || port > 65535) return;
    host_ = rest.substr(0, colon);
    port_ = static_cast<unsigned short>(port);
}

ZRQ_Addr::ZRQ_Addr(const std::string& protocol, const std::string& host, unsigned short port)
    : protocol_(protocol.empty() ? std::string("nats") : protocol), host_(host), port_(port) {}

std::string ZRQ_Addr::toString() const {
    return (protocol_.empty() ? std::string("nats") : protocol_) + "://" + host_ + ":" + std::to_string(port_);
}

// ---------------------------------------------------------------------------------------------
ZRQ_Message::ZRQ_Message() = default;
ZRQ_Message::ZRQ_Message(const ZRQ_Message&) = default;
ZRQ_Message& ZRQ_Message::operator=(const ZRQ_Message&) = default;
ZRQ_Message::ZRQ_Message(ZRQ_Message&&) noexcept = default;
ZRQ_Message& ZRQ_Message::operator=(ZRQ_Message&&) noexcept = default;
ZRQ_Message::~ZRQ_Message() = default;

ZRQ_Message* ZRQ_Message::buildRequest() {
    ZRQ_Message* m = new ZRQ_Message();
    m->serial_ = nextSerial();
    m->direction_ = ZRQDirection_Request;
    return m;
}

// The reply keeps the request's serial, because deliverReply looks the waiter up by it, and swaps
// source and destination to travel back. A null request gives null; otherwise the caller owns the
// result.
ZRQ_Message* ZRQ_Message::buildResponse(const ZRQ_Message* request, int code, const std::string& text) {
    if (!request) return nullptr;
    ZRQ_Message* m = new ZRQ_Message();
    m->serial_ = request->serial_;
    m->direction_ = ZRQDirection_Reply;
    m->queue_ = request->queue_;
    m->srcCode_ = request->dstCode_;
    m->srcDispatcher_ = request->dstDispatcher_;
    m->dstCode_ = request->srcCode_;
    m->dstDispatcher_ = request->srcDispatcher_;
    std::string v;
    // A failed lookup leaves v as it was, so the conditional is needed: without it a missing
    // header would take the value found for the previous one.
    m->addMetaData(kDstModule, request->getMetaData(kSrcModule, v) ? v : std::string());
    m->addMetaData(kDstMethod, request->getMetaData(kSrcMethod, v) ? v : std::string());
    m->addMetaData(kSrcModule, request->getMetaData(kDstModule, v) ? v : std::string());
    m->addMetaData(kSrcMethod, request->getMetaData(kDstMethod, v) ? v : std::string());
    m->addMetaData(ZRQ_ErrorCodeKey, std::to_string(code));
    if (!text.empty()) m->addMetaData("_sys_ErrorInfo", text);
    return m;
}

// Copies the whole request, including serial, source and body, so that a reply built from the copy
// is addressed to the original requester. An empty module or method keeps the one already in the
// headers. Null and non-request messages give null.
ZRQ_Message* ZRQ_Message::buildForwadRequest(const ZRQ_Message* message, unsigned destDispatcherId,
                                             unsigned destZRQCode, const std::string& destModule,
                                             const std::string& destMethod) {
    if (!message || message->direction_ != ZRQDirection_Request) return nullptr;
    ZRQ_Message* m = new ZRQ_Message(*message);
    m->dstDispatcher_ = destDispatcherId;
    m->dstCode_ = destZRQCode;
    // Replaces rather than appends, since lookups return the first match and a second entry would
    // go unseen.
    if (!destModule.empty()) m->setMetaData(kDstModule, destModule);
    if (!destMethod.empty()) m->setMetaData(kDstMethod, destMethod);
    m->setMetaData("_sys_Forwarded", "1");
    return m;
}

// Appends without looking for the key. With a=1 and a=2 stored, a lookup of a gives 1, setMetaData
// to 3 leaves a=3 and a=2, and removeMetaData drops both.
void ZRQ_Message::addMetaData(const std::string& key, const std::string& value) { meta_.push_back({key, value}); }

void ZRQ_Message::setMetaData(const std::string& key, const std::string& value) {
    for (auto& m : meta_) {
        if (m.key == key) {
            m.value = value;
            return;
        }
    }
    addMetaData(key, value);
}

void ZRQ_Message::removeMetaData(const std::string& key) {
    meta_.erase(std::remove_if(meta_.begin(), meta_.end(), [&](const MetaData& m) { return m.key == key; }), meta_.end());
}

// A missing key yields a default entry; the overloads returning bool tell a missing header from an
// empty one.
MetaData ZRQ_Message::getMetaData(const std::string& key) const {
    for (const auto& m : meta_) {
        if (m.key == key) return m;
    }
    return MetaData();
}

bool ZRQ_Message::getMetaData(const std::string& key, std::string& value) const {
    for (const auto& m : meta_) {
        if (m.key == key) {
            value = m.value;
            return true;
        }
    }
    return false;
}

// The whole text must be a number in int range: "12x" and empty text fail. On failure value is
// untouched, so a caller can preset a fallback, as handleOpenAnswer does with -1.
bool ZRQ_Message::getMetaData(const std::string& key, int& value) const {
    std::string text;
    if (!getMetaData(key, text) || text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

bool ZRQ_Message::getMetaData(const std::string& key, unsigned& value) const {
    std::string text;
    // strtoul accepts a minus sign and wraps the result to a large positive number, so a leading
    // one is refused first.
    if (!getMetaData(key, text) || text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT_MAX) return false;
    value = static_cast<unsigned>(v);
    return true;
}

bool ZRQ_Message::hasMetaData(const std::string& key) const {
    return std::any_of(meta_.begin(), meta_.end(), [&](const MetaData& m) { return m.key == key; });
}

// Repeated calls concatenate their bytes into one body.
void ZRQ_Message::addBody(size_t length, const void* bytes) {
    if (length == 0 || !bytes) return;
    body_.append(static_cast<const char*>(bytes), length);
}

bool ZRQ_Message::serializeTo(std::string& out) const {
    try {
        Wire::Envelope env;
        env.set_serial(serial_);
        env.set_direction(static_cast<uint32_t>(direction_));
        if (!queue_.empty()) env.set_queue(queue_);
        env.set_src_code(srcCode_);
        env.set_src_dispatcher(srcDispatcher_);
        env.set_dst_code(dstCode_);
        env.set_dst_dispatcher(dstDispatcher_);
        for (const auto& m : meta_) {
            Wire::MetaEntry* e = env.add_meta();
            e->set_key(m.key);
            e->set_value(m.value);
        }
        if (!body_.empty()) env.set_body(body_);
        if (partial_) {
            env.set_partial(true);
            env.set_part(part_);
            env.set_last_part(lastPart_);
        }
        out.clear();
        // The partial variant skips protobuf's check that required fields are set.
        return env.SerializePartialToString(&out);
    } catch (...) {
        return false;
    }
}

// Fills a local message and moves it into this one at the end, so a failed parse leaves the
// current contents unchanged.
bool ZRQ_Message::parseFrom(const void* data, size_t length) {
    if (!data && length) return false;
    // ParseFromArray takes its length as an int, so a larger size would be changed by the cast.
    if (length > static_cast<size_t>(INT_MAX)) return false;
    try {
        Wire::Envelope env;
        if (!env.ParseFromArray(data, static_cast<int>(length))) return false;
        // Checked before the cast below, so that no number above the last direction becomes an
        // enum value.
        if (env.direction() > ZRQDirection_Reply) return false;
        // Per message: the parsed strings are moved, not copied, into the message.
        ZRQ_Message m;
        m.serial_ = env.serial();
        m.direction_ = static_cast<ZRQDirection>(env.direction());
        m.queue_ = std::move(*env.mutable_queue());
        m.srcCode_ = env.src_code();
        m.srcDispatcher_ = env.src_dispatcher();
        m.dstCode_ = env.dst_code();
        m.dstDispatcher_ = env.dst_dispatcher();
        m.meta_.reserve(static_cast<size_t>(env.meta_size()));
        for (auto& e : *env.mutable_meta()) m.meta_.push_back({std::move(*e.mutable_key()), std::move(*e.mutable_value())});
        m.body_ = std::move(*env.mutable_body());
        m.partial_ = env.partial();
        m.part_ = env.part();
        m.lastPart_ = env.last_part();
        *this = std::move(m);
        return true;
    } catch (...) {
        return false;
    }
}

// Returns string literals, which the caller must not free.
const char* ZRQ_Message::errorInfo(int code) {
    switch (code) {
        case ZRQCode_OK: return "OK";
        case ZRQCode_BadMessage: return "bad message";
        case ZRQCode_NoHandler: return "no handler for the destination module and method";
        case ZRQCode_Timeout: return "no reply in time";
        case ZRQCode_TooLarge: return "message larger than the broker accepts";
        case ZRQCode_Internal: return "transport error";
        case ZRQCode_NoResponders: return "destination not served";
        default: return "unknown transport code";
    }
}

// Joins filters as "k1=v1;k2=v2". The separator depends on the output so far, not on the position,
// so a skipped first filter leaves no leading semicolon.
std::string ZRQ_Message::buildFilterString(const std::list<FileterMetaInfo>& filters) {
    std::string out;
    for (const auto& f : filters) {
        if (f.key.empty()) continue;
        if (!out.empty()) out += ';';
        out += f.key;
        out += '=';
        out += f.value;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
ZRQ_PartialResponse::ZRQ_PartialResponse(const ZRQ_Message* request)
    : templ_(ZRQ_Message::buildResponse(request, ZRQCode_OK, std::string())) {}

ZRQ_PartialResponse::~ZRQ_PartialResponse() { delete templ_; }

// Each part is a copy of the template, with the same serial and route and the next number. The
// caller owns it; the template stays with this object. Returns null when the constructor was given
// a null request.
ZRQ_Message* ZRQ_PartialResponse::build(bool last) {
    if (!templ_) return nullptr;
    ZRQ_Message* m = new ZRQ_Message(*templ_);
    m->partial_ = true;
    m->part_ = next_++;
    m->lastPart_ = last;
    return m;
}

ZRQ_Message* ZRQ_PartialResponse::buildPartialResponse() { return build(false); }
// Call this after all other parts: its number tells the receiver how many to expect, and higher
// numbers are not counted.
ZRQ_Message* ZRQ_PartialResponse::buildEndResponse() { return build(true); }

// ---------------------------------------------------------------------------------------------
ZRQ_PartialResponseCheckComplete::ZRQ_PartialResponseCheckComplete(uint32_t serial) : serial_(serial) {}

// Keeps part numbers sorted and unique, so a repeated part is not counted twice. A reply that is
// not partial counts as part 0 and as the last, which completes the check at once.
void ZRQ_PartialResponseCheckComplete::addPartialResponse(const ZRQ_Message* reply) {
    if (!reply || reply->getMessageSN() != serial_) return;
    const unsigned part = reply->isPartial() ? reply->getPartNumber() : 0;
    auto at = std::lower_bound(parts_.begin(), parts_.end(), part);
    if (at == parts_.end() || *at != part) parts_.insert(at, part);
    // The first part marked last fixes the count; a peer that marks a second one does not move it.
    if ((!reply->isPartial() || reply->isLastPart()) && lastPart_ < 0) lastPart_ = static_cast<long>(part);
}

bool ZRQ_PartialResponseCheckComplete::checkComplete() const {
    if (lastPart_ < 0) return false;
    // Every number 0..last once: parts_ is sorted and unique, so the parts up to last are
    // exactly 0..last when there are last + 1 of them. Parts past the last do not count.
    const auto end = std::upper_bound(parts_.begin(), parts_.end(), static_cast<unsigned>(lastPart_));
    // With parts 0 and 2 present and 2 marked last, the count is 2 against 3, so it is incomplete;
    // once part 1 arrives, 3 equals 3.
    return static_cast<long>(end - parts_.begin()) == lastPart_ + 1;
}

}  // namespace ZRQ
}  // namespace Ostrel
