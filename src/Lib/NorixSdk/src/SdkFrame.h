#pragma once

// The frame every export of the SDK runs in: the result table's texts, the recording of the
// last error, the process-wide initialisation flag, the handle counter shared by every kind
// of handle, and the guard that keeps exceptions inside the library.

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

namespace Ostrel {
namespace NorixSdk {

enum SdkCode : int {
    kOk = 0,
    kBadHandle = -101,
    kBadParam = -103,
    kInitFailed = -201,
    kTableFull = -203,
    kNotInitialised = -204,
    kBufferTooSmall = -209,
    kFileError = -302,
    kOffline = -501,
    kNetwork = -601,
    kNoReply = -603,
    kBadReply = -604,
    kNoMemory = -1001,
};

// The text of a result code: the result table's row, or "未知错误".
const char* getSdkErrorText(int code);

// Records (code, table text) as the calling thread's last error and returns code.
int record(int code);
// Records (code, text) and returns code; an empty text records the table's text.
int record(int code, const std::string& text);
// The online check's failure: (-501, "用户掉线").
int recordOffline();

// Set by NORIX_SDK_Init, cleared by NORIX_SDK_Cleanup.
extern std::atomic<bool> sdkInitialized;

// A fresh handle for any kind of object (user, query, search, play, talkback): positive,
// below 2^31, never given out twice in a process; 0 once the range is used up.
uint32_t allocateHandle();

// Runs an export's body; an exception escaping it is recorded (-1001 for memory, -1 else)
// and returned as that code.
template <class Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        try {
            return record(kNoMemory);
        } catch (...) {
            return kNoMemory;
        }
    } catch (...) {
        try {
            return record(-1);
        } catch (...) {
            return -1;
        }
    }
}

}  // namespace NorixSdk
}  // namespace Ostrel
