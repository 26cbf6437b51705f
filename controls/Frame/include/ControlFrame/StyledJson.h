#pragma once

// The controls' JSON text layout: the classic "styled" layout of jsoncpp's StyledWriter,
// with UTF-8 passed through unchanged.
//
//  - Objects: "{", one member a line as  "key" : value  (keys sorted by byte value), "}";
//    every nesting level indents by 3 blanks; an empty object is "{}".
//  - Arrays: on one line as "[ a, b, c ]" when they hold no non-empty array or object and
//    the line (with "[ ", ", " and " ]") stays below 74 characters and the array has fewer
//    than 25 elements; otherwise one element a line. An empty array is "[]".
//  - Strings: only '"', '\\' and bytes below 0x20 are escaped (\b \f \n \r \t, else \u00XX);
//    bytes of 0x80 and above are written as they are.
//  - Reals with 17 significant digits, ".0" added when the text would read as an integer;
//    NaN is null and the infinities +-1e+9999.
//  - The text ends with a line feed.

#include <string>

#include <json/value.h>

namespace Ostrel {
namespace Controls {

std::string toStyledText(const Json::Value& value);

}  // namespace Controls
}  // namespace Ostrel
