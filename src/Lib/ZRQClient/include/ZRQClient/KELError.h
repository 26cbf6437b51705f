#pragma once

#include <string>

#include "ZRQClient/ZRQClientExport.h"

namespace Ostrel {
namespace Kel {
namespace Public {

// The default text of a result code: the row of the result table, or "未知错误" for a code that
// is not in the table. The returned pointer is a static, NUL-terminated UTF-8 text.
ZRQCLIENT_API const char* kelErrorText(int code);

// A result code with its text. 0 is success, negative codes are failures. A producer that gives
// no text gets the table's default text of the code; a non-empty text is kept unchanged.
struct ZRQCLIENT_API KELError {
    int code = 0;
    std::string text;

    KELError();
    explicit KELError(int c, const std::string& t = std::string());

    bool ok() const { return code == 0; }

    // The default-text lookup (same as kelErrorText).
    static const char* defaultText(int c) { return kelErrorText(c); }
};

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
