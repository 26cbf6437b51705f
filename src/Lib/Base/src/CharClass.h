#pragma once

// ASCII character classes for the parsers of the library (times, URIs). Unlike <cctype> they
// do not depend on the locale and take any char, negative ones included.

namespace Ostrel {
namespace Base {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace Base
}  // namespace Ostrel
