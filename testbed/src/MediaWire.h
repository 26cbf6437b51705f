#pragma once

// The few protobuf messages of the media link, encoded and decoded by hand from their field
// numbers, so that the media server does not share the message code of the libraries it tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testbed {
namespace wire {

class Writer {
public:
    void varint(uint32_t field, uint64_t v) {
        key(field, 0);
        raw(v);
    }
    void bytes(uint32_t field, const std::string& s) {
        key(field, 2);
        raw(s.size());
        m_out += s;
    }
    void fixed32(uint32_t field, uint32_t v) {
        key(field, 5);
        for (int i = 0; i < 4; ++i) m_out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    void floatField(uint32_t field, float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        fixed32(field, v);
    }
    const std::string& str() const { return m_out; }

private:
    void key(uint32_t field, uint32_t type) { raw((uint64_t(field) << 3) | type); }
    void raw(uint64_t v) {
        while (v >= 0x80) {
            m_out += static_cast<char>((v & 0x7F) | 0x80);
            v >>= 7;
        }
        m_out += static_cast<char>(v);
    }
    std::string m_out;
};

struct Field {
    uint32_t number = 0;
    int type = 0;  // 0 varint, 1 fixed64, 2 bytes, 5 fixed32
    uint64_t value = 0;
    std::string bytes;
};

// Splits a message into its fields; false when it is malformed.
inline bool parse(const std::string& msg, std::vector<Field>& out) {
    size_t at = 0;
    auto readVarint = [&](uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= msg.size()) return false;
            const uint8_t b = static_cast<uint8_t>(msg[at++]);
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    while (at < msg.size()) {
        uint64_t key;
        if (!readVarint(key)) return false;
        Field f;
        f.number = static_cast<uint32_t>(key >> 3);
        f.type = static_cast<int>(key & 7);
        if (f.number == 0) return false;
        switch (f.type) {
            case 0:
                if (!readVarint(f.value)) return false;
                break;
            case 1:
                if (msg.size() - at < 8) return false;
                for (int i = 0; i < 8; ++i) f.value |= uint64_t(uint8_t(msg[at + i])) << (8 * i);
                at += 8;
                break;
            case 2: {
                uint64_t len;
                if (!readVarint(len) || len > msg.size() - at) return false;
                f.bytes.assign(msg, at, static_cast<size_t>(len));
                at += static_cast<size_t>(len);
                break;
            }
            case 5:
                if (msg.size() - at < 4) return false;
                for (int i = 0; i < 4; ++i) f.value |= uint64_t(uint8_t(msg[at + i])) << (8 * i);
                at += 4;
                break;
            default:
                return false;
        }
        out.push_back(std::move(f));
    }
    return true;
}

// The last occurrence of a field of the wanted wire type, as protobuf reads it.
inline const Field* find(const std::vector<Field>& fields, uint32_t number, int type) {
    const Field* found = nullptr;
    for (const Field& f : fields)
        if (f.number == number && f.type == type) found = &f;
    return found;
}

inline float asFloat(const Field& f) {
    uint32_t v = static_cast<uint32_t>(f.value);
    float x;
    std::memcpy(&x, &v, 4);
    return x;
}

}  // namespace wire
}  // namespace testbed
