#pragma once

// The calling thread's last error: each thread sees only what it recorded itself.

#include <string>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

struct ZR_ErrorInfo {
    int code = 0;
    std::string text;
    std::string detail;  // a second text, kept as recorded
};

// Records code and text (null: empty) as this thread's last error; true.
BASE_API bool ZR_SetLastError(int code, const char* text);
BASE_API bool ZR_SetLastError(int code, const char* text, const char* detail);
// Reads this thread's last error; false (and code 0, empty texts) when none was recorded.
BASE_API bool ZR_GetLastError(ZR_ErrorInfo& info);
// Forgets this thread's last error.
BASE_API void ZR_ClearLastError();

}  // namespace Base
}  // namespace Ostrel
