#include "Base/URI.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "CharClass.h"
#include "NameEncoding.h"

namespace Ostrel {
namespace Base {

namespace {

// In bytes; a text of exactly this length is still parsed.
const size_t kMaxText = 65536;

bool unreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Returns -1 for anything but a hex digit; both letter cases are accepted.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool validScheme(const std::string& s) {
    if (s.empty() || !isAlpha(s[0])) return false;
    for (char c : s)
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '.' || c == '-')) return false;
    return true;
}

// An empty host passes, and parseText() then keeps the current one. A colon is allowed, so a port
// stays part of the host text.
bool validHost(const std::string& s) {
    for (char c : s)
        if (!(isAlpha(c) || isDigit(c) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
    return true;
}

// Strict unsigned decimal: digits only, no sign, no spaces, within max.
bool parseUnsigned(const std::string& s, unsigned long long max, unsigned long long& out) {
    // 20 digits are the length of the largest 64-bit value, 18446744073709551615. Leading zeros
    // count towards the length.
    if (s.empty() || s.size() > 20) return false;
    unsigned long long v = 0;
    for (char c : s) {
        if (!isDigit(c)) return false;
        const unsigned d = unsigned(c - '0');
        // Tests v * 10 + d > max without overflowing. For max 4294967295 and v = 429496729, d = 5
        // passes and d = 6 is refused. Every caller's max is far above 9, so max - d cannot wrap.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Splits at the first '=', so "a=b=c" gives the name "a" and the value "b=c". Only the value is
// decoded; an escape in the name fails validName().
bool splitPair(const std::string& item, std::string& name, std::string& value) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    name = item.substr(0, eq);
    if (!URI::validName(name)) return false;
    return URLEncoding::decode(item.substr(eq + 1), value);
}

// Replaces the value of a known name in its old place, else appends, which keeps names unique in a
// list.
bool setIn(URI::List& list, const std::string& name, const URI::Value& value) {
    if (!URI::validName(name)) return false;
    for (auto& entry : list) {
        if (entry.first == name) {
            entry.second = value;
            return true;
        }
    }
    list.emplace_back(name, value);
    return true;
}

// Leaves value untouched when the name is missing.
bool findIn(const URI::List& list, const std::string& name, URI::Value& value) {
    for (const auto& entry : list) {
        if (entry.first == name) {
            value = entry.second;
            return true;
        }
    }
    return false;
}

bool removeIn(URI::List& list, const std::string& name) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == name) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

// Gives 0 for a host that is not a plain decimal number within 32 bits, so "local" and "0" look
// the same here.
uint32_t centerOfHost(const std::string& host) {
    unsigned long long v = 0;
    return parseUnsigned(host, UINT32_MAX, v) ? uint32_t(v) : 0;
}

}  // namespace

// URLEncoding ------------------------------------------------------------------------------

std::string URLEncoding::encode(const std::string& text) {
    return percentEncode(text.data(), text.size(), [](unsigned char c) { return unreserved(char(c)); });
}

// Turns an exception, such as running out of memory, into false.
bool URLEncoding::decode(const std::string& text, std::string& out) {
    try {
        return decodeText(text, out);
    } catch (...) {
        return false;
    }
}

// Builds the result aside and swaps it in at the end, so out is unchanged on failure and may be
// the same string as text. A '+' stays a '+'; it is not read as a space.
bool URLEncoding::decodeText(const std::string& text, std::string& out) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both hex digits must be there: "%4" has size 2 and fails with i = 0, while "%41" has
            // size 3 and passes.
            if (i + 2 >= text.size()) return false;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // "%2F" gives (2 << 4) | 15 = 47, a '/'. The pairs were split before decoding, so an
            // escaped separator is plain data.
            result += char((hi << 4) | lo);
            i += 2;
        } else {
            result += c;
        }
    }
    out.swap(result);
    return true;
}

// URI::Value -------------------------------------------------------------------------------

bool URI::Value::readInt(int& out) const {
    const std::string& s = m_text;
    if (s.empty()) return false;
    const bool negative = s[0] == '-';
    // Takes off one sign at most; a second one fails as a non-digit.
    const std::string digits = (negative || s[0] == '+') ? s.substr(1) : s;
    unsigned long long v = 0;
    // The negative range reaches one further, to -2147483648.
    const unsigned long long limit = negative ? 2147483648ull : 2147483647ull;
    if (!parseUnsigned(digits, limit, v)) return false;
    // Negated as long long, because 2147483648 does not fit an int before the sign is applied.
    out = negative ? int(-static_cast<long long>(v)) : int(v);
    return true;
}

// Takes no sign at all, so "+5" is refused here although readInt() accepts it.
bool URI::Value::readUint32(uint32_t& out) const {
    unsigned long long v = 0;
    if (!parseUnsigned(m_text, UINT32_MAX, v)) return false;
    out = uint32_t(v);
    return true;
}

// A text that is not a valid number gives 0, just as "0" does; the overload with an output tells
// them apart.
int URI::Value::readInt() const {
    int v = 0;
    return readInt(v) ? v : 0;
}

uint32_t URI::Value::readUint32() const {
    uint32_t v = 0;
    return readUint32(v) ? v : 0;
}

uint64_t URI::Value::readUint64() const {
    unsigned long long v = 0;
    return parseUnsigned(m_text, ULLONG_MAX, v) ? uint64_t(v) : 0;
}

// URI --------------------------------------------------------------------------------------

URI::URI() : m_scheme("VDR"), m_host("local") {}

URI::URI(const std::string& scheme, const std::string& host, uint32_t centerId)
    : m_scheme(scheme), m_host(host), m_centerId(centerId) {
    // A non-zero number as host wins over the argument: host "12" with centerId 7 gives 12, while
    // host "local" keeps 7.
    if (const uint32_t c = centerOfHost(host)) m_centerId = c;
}

URI::URI(const std::string& scheme, uint32_t centerId)
    : m_scheme(scheme), m_host(std::to_string(centerId)), m_centerId(centerId) {}

// Leaves out '/', '?', '&', '=' and '%', which is why toString() can write names without encoding
// them.
bool URI::validName(const std::string& name) {
    if (name.empty() || name.size() > 256) return false;
    for (char c : name)
        if (!(isAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// A host that is not a number resets the id to 0, unlike in the constructor, where the given id
// stays.
void URI::setHost(const std::string& host) {
    m_host = host;
    m_centerId = centerOfHost(host);
}

void URI::setCenterId(uint32_t centerId) {
    m_centerId = centerId;
    m_host = std::to_string(centerId);
}

bool URI::parse(const std::string& text) {
    try {
        return parseText(text);
    } catch (...) {
        return false;  // out of memory: the URI stays as it was
    }
}

// Scheme and host keep their current values when the text has none, but both lists are always
// replaced on success, even by empty ones.
bool URI::parseText(const std::string& text) {
    if (text.size() > kMaxText) return false;
    if (text.find('#') != std::string::npos) return false;
    // Read as unsigned, so bytes from 0x80 up pass this test instead of counting as negative.
    for (unsigned char c : text)
        if (c < 0x21 || c == 0x7F) return false;  // no spaces or control bytes in a URL

    std::string scheme = m_scheme;
    std::string host = m_host;
    std::string rest = text;
    // Looked for in the whole text: an unescaped "://" in a value of a text without a scheme makes
    // the part before it the scheme, and validScheme() then refuses it.
    const size_t sep = text.find("://");
    if (sep != std::string::npos) {
        scheme = text.substr(0, sep);
        if (!validScheme(scheme)) return false;
        rest = text.substr(sep + 3);
        const size_t hostEnd = rest.find_first_of("/?");
        const std::string h = rest.substr(0, hostEnd);
        if (!validHost(h)) return false;
        if (!h.empty()) host = h;
        // substr() throws when it is given npos as its start, hence the separate case.
        rest = hostEnd == std::string::npos ? std::string() : rest.substr(hostEnd);
    }

    const size_t q = rest.find('?');
    // Without a '?' q is npos and the path takes all of rest. Further '?' characters belong to the
    // query.
    const std::string path = rest.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : rest.substr(q + 1);

    List identifiers;
    List parameters;
    size_t pos = 0;
    // For "/a=1/b=2" the items are "", "a=1" and "b=2". Empty ones are skipped, so leading,
    // doubled and trailing slashes do no harm. The last round sets pos to size + 1, which ends the
    // loop.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        const std::string item = path.substr(pos, next - pos);
        if (!item.empty()) {
            std::string name, value;
            if (!splitPair(item, name, value)) return false;
            // When a name is repeated the last value wins, in the place of the first.
            setIn(identifiers, name, Value(value));
        }
        pos = next + 1;
    }
    pos = 0;
    while (pos <= query.size()) {
        size_t next = query.find('&', pos);
        if (next == std::string::npos) next = query.size();
        const std::string item = query.substr(pos, next - pos);
        if (!item.empty()) {
            std::string name, value;
            if (!splitPair(item, name, value)) return false;
            setIn(parameters, name, Value(value));
        }
        pos = next + 1;
    }

    // Nothing below refuses the text any more, so the members are changed only from here on.
    m_scheme = scheme;
    // With an unchanged host the id is left alone, so one set apart from a non-numeric host
    // survives parsing.
    if (host != m_host) {
        m_host = host;
        m_centerId = centerOfHost(host);
    }
    m_identifiers.swap(identifiers);
    m_parameters.swap(parameters);
    return true;
}

std::string URI::toString() const {
    std::string out = m_scheme + "://" + m_host;
    for (const auto& entry : m_identifiers)
        out += "/" + entry.first + "=" + URLEncoding::encode(entry.second.readString());
    // The first parameter gets '?', later ones '&'; without parameters neither is written.
    char sep = '?';
    for (const auto& entry : m_parameters) {
        out += sep;
        out += entry.first + "=" + URLEncoding::encode(entry.second.readString());
        sep = '&';
    }
    return out;
}

// Returns false for a name that validName() refuses, or when copying throws.
bool URI::addIdentifier(const std::string& name, const Value& value) {
    try {
        return setIn(m_identifiers, name, Value(value.readString()));
    } catch (...) {
        return false;
    }
}
bool URI::addParameter(const std::string& name, const Value& value) {
    try {
        return setIn(m_parameters, name, Value(value.readString()));
    } catch (...) {
        return false;
    }
}
// Returns false when the name is not in the list.
bool URI::removeIdentifier(const std::string& name) { return removeIn(m_identifiers, name); }
bool URI::removeParameter(const std::string& name) { return removeIn(m_parameters, name); }

// Returns a default Value for a missing name; the overload with an output reports whether the name
// was found.
URI::Value URI::getIdentifier(const std::string& name) const {
    Value v;
    findIn(m_identifiers, name, v);
    return v;
}
URI::Value URI::getParameter(const std::string& name) const {
    Value v;
    findIn(m_parameters, name, v);
    return v;
}
bool URI::getIdentifier(const std::string& name, Value& value) const {
    return findIn(m_identifiers, name, value);
}
bool URI::getParameter(const std::string& name, Value& value) const {
    return findIn(m_parameters, name, value);
}
bool URI::hasIdentifier(const std::string& name) const {
    Value v;
    return findIn(m_identifiers, name, v);
}
bool URI::hasParameter(const std::string& name) const {
    Value v;
    return findIn(m_parameters, name, v);
}

}  // namespace Base
}  // namespace Ostrel
