/*
 * Writes a Json::Value as indented text in a fixed layout. toStyledText starts the recursion in
 * writeValue, which sends non-empty objects and arrays to their own writers and everything else to
 * scalarText; those writers call writeValue again for nested values, with a deeper indent. Objects
 * put each member on its own line, while short arrays of simple values stay on one. The output is
 * appended to one string throughout.
 */
#include "ControlFrame/StyledJson.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace Ostrel {
namespace Controls {

namespace {

constexpr unsigned kRightMargin = 74;
constexpr size_t kIndent = 3;

void appendQuoted(std::string& out, const char* text, size_t length) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative
        // values below 0x20. They are copied unchanged.
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

std::string realText(double value) {
    // JSON has no NaN or infinity. NaN becomes null, and an infinity becomes a number too large
    // for a double.
    if (std::isnan(value)) return "null";
    if (std::isinf(value)) return value < 0 ? "-1e+9999" : "1e+9999";
    char buffer[40];
    // Seventeen significant digits are enough to read the same double back, at the price of texts
    // such as 0.10000000000000001 for 0.1.
    std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    std::string text = buffer;
    for (char& c : text) {
        if (c == ',') c = '.';  // a decimal comma of the C locale's neighbours
    }
    // Keeps a whole number recognisable as a real: 5 becomes 5.0, while 1e+20 already has its
    // exponent and stays.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// The text of a value that is not a non-empty container.
std::string scalarText(const Json::Value& value) {
    switch (value.type()) {
    case Json::nullValue: return "null";
    // The largest integer type is used so that 64-bit values are not cut.
    case Json::intValue: return std::to_string(value.asLargestInt());
    case Json::uintValue: return std::to_string(value.asLargestUInt());
    case Json::realValue: return realText(value.asDouble());
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        std::string out;
        if (value.getString(&begin, &end)) appendQuoted(out, begin, static_cast<size_t>(end - begin));
        else out = "\"\"";
        return out;
    }
    case Json::arrayValue: return "[]";
    case Json::objectValue: return "{}";
    }
    return "null";
}

bool isNonEmptyContainer(const Json::Value& value) {
    return (value.isArray() || value.isObject()) && !value.empty();
}

// Declared ahead because the array and object writers and writeValue call each other.
void writeValue(const Json::Value& value, const std::string& indent, std::string& out);

// Whether an array goes one element a line; when it does not, items holds the elements' texts.
bool multiLine(const Json::Value& array, std::vector<std::string>& items) {
    Json::ArrayIndex size = array.size();
    // An element takes at least one character plus a two-character separator, so 25 elements (75)
    // are past the margin without measuring. items stays empty on this return and the next, which
    // writeArray relies on.
    if (size * 3 >= kRightMargin) return true;
    for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (isNonEmptyContainer(array[i])) return true;
    }
    // The array must not be empty, or size - 1 would wrap around; writeValue sends empty arrays to
    // scalarText. For [1,2,3] the length is 4 + 4 + 3 = 11, exactly the text "[ 1, 2, 3 ]". The
    // indent is not counted.
    size_t lineLength = 4 + (size - 1) * 2;  // "[ " + ", " between + " ]"
    for (Json::ArrayIndex i = 0; i < size; ++i) {
        items.push_back(scalarText(array[i]));
        lineLength += items.back().size();
    }
    return lineLength >= kRightMargin;
}

void writeArray(const Json::Value& array, const std::string& indent, std::string& out) {
    std::vector<std::string> items;
    if (!multiLine(array, items)) {
        out += "[ ";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ", ";
            out += items[i];
        }
        out += " ]";
        return;
    }
    std::string inner = indent + std::string(kIndent, ' ');
    out += '[';
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        out += '\n';
        out += inner;
        // Texts are present when only the line length forced several lines; they are reused
        // instead of being made twice. Otherwise the elements may be containers and are written
        // recursively.
        if (!items.empty()) out += items[i];
        else writeValue(array[i], inner, out);
        if (i + 1 < array.size()) out += ',';
    }
    out += '\n';
    out += indent;
    out += ']';
}

void writeObject(const Json::Value& object, const std::string& indent, std::string& out) {
    std::string inner = indent + std::string(kIndent, ' ');
    out += '{';
    // Members iterate in key order (byte-wise, shorter first on a common prefix).
    Json::ValueConstIterator it = object.begin();
    while (it != object.end()) {
        out += '\n';
        out += inner;
        std::string key = it.name();
        appendQuoted(out, key.data(), key.size());
        out += " : ";
        writeValue(*it, inner, out);
        ++it;
        // The iterator has already moved on, so the comma goes only between members and not after
        // the last.
        if (it != object.end()) out += ',';
    }
    out += '\n';
    out += indent;
    out += '}';
}

void writeValue(const Json::Value& value, const std::string& indent, std::string& out) {
    if (value.isObject() && !value.empty()) {
        writeObject(value, indent, out);
    } else if (value.isArray() && !value.empty()) {
        writeArray(value, indent, out);
    } else {
        out += scalarText(value);
    }
}

}  // namespace

std::string toStyledText(const Json::Value& value) {
    std::string out;
    writeValue(value, std::string(), out);
    // The text ends in a newline, after a scalar as well: an object with a = 1 becomes four
    // pieces, "{", "   \"a\" : 1", "}" and the final line end.
    out += '\n';
    return out;
}

}  // namespace Controls
}  // namespace Ostrel
