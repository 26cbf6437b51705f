#pragma once

// Platform URLs.
//
// Text form:  <scheme>://<host>[/<name>=<value>]...[?<name>=<value>[&<name>=<value>]...]
// for example VDR://12/dvsid=1001/Cameras=2?starttime=20160615080000&Label=3%7C17
//
// The path holds the ordered identifiers, the query the ordered parameters. Names are letters,
// digits, '_', '-' and '.'; values are percent-encoded in the text (UTF-8 underneath). The host
// names the centre: when it is a decimal number, that number is the centre id ("local" means
// this centre, id 0). A text without "<scheme>://" is read as identifiers and parameters only,
// keeping the scheme and host given to the constructor.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

class BASE_API URLEncoding {
public:
    // Percent-encodes every byte but letters, digits and "-._~".
    static std::string encode(const std::string& text);
    // Reverses encode ('+' stays '+'); false on a malformed escape.
    static bool decode(const std::string& text, std::string& out);

private:
    static bool decodeText(const std::string& text, std::string& out);
};

class BASE_API URI {
public:
    class BASE_API Value {
    public:
        Value() = default;
        Value(const std::string& text) : m_text(text), m_present(true) {}
        Value(const char* text) : m_text(text ? text : ""), m_present(true) {}
        Value(int v) : m_text(std::to_string(v)), m_present(true) {}
        Value(unsigned v) : m_text(std::to_string(v)), m_present(true) {}
        Value(long long v) : m_text(std::to_string(v)), m_present(true) {}
        Value(unsigned long long v) : m_text(std::to_string(v)), m_present(true) {}
        Value(unsigned long v) : m_text(std::to_string(v)), m_present(true) {}
        Value(long v) : m_text(std::to_string(v)), m_present(true) {}

        // False for the value of a name the URI does not have.
        bool exists() const { return m_present; }
        const std::string& readString() const { return m_text; }
        // Decimal reads; 0 when the text is not a number in range.
        int readInt() const;
        uint32_t readUint32() const;
        uint64_t readUint64() const;
        // Strict forms: false when the text is not a number in range.
        bool readInt(int& out) const;
        bool readUint32(uint32_t& out) const;

    private:
        std::string m_text;
        bool m_present = false;
    };

    typedef std::vector<std::pair<std::string, Value>> List;

    URI();
    URI(const std::string& scheme, const std::string& host, uint32_t centerId);
    URI(const std::string& scheme, uint32_t centerId);

    // Replaces scheme (when given), host, identifiers and parameters from text. On failure
    // the URI is left unchanged and false is returned.
    bool parse(const std::string& text);
    std::string toString() const;

    // Adds a name, or replaces the value of one already present (keeping its place).
    // False for an empty or malformed name.
    bool addIdentifier(const std::string& name, const Value& value);
    bool addParameter(const std::string& name, const Value& value);
    bool removeIdentifier(const std::string& name);
    bool removeParameter(const std::string& name);
    Value getIdentifier(const std::string& name) const;
    Value getParameter(const std::string& name) const;
    bool getIdentifier(const std::string& name, Value& value) const;
    bool getParameter(const std::string& name, Value& value) const;
    bool hasIdentifier(const std::string& name) const;
    bool hasParameter(const std::string& name) const;
    const List& identifiers() const { return m_identifiers; }
    const List& parameters() const { return m_parameters; }

    const std::string& getScheme() const { return m_scheme; }
    void setScheme(const std::string& scheme) { m_scheme = scheme; }
    Value getHost() const { return Value(m_host); }
    void setHost(const std::string& host);
    uint32_t getCenterId() const { return m_centerId; }
    // Sets the centre id; the host becomes its decimal text.
    void setCenterId(uint32_t centerId);

    // Whether a text is a usable name.
    static bool validName(const std::string& name);

private:
    bool parseText(const std::string& text);

    std::string m_scheme;
    std::string m_host;
    uint32_t m_centerId = 0;
    List m_identifiers;
    List m_parameters;
};

}  // namespace Base
}  // namespace Ostrel
