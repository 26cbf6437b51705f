#pragma once

// The frame every export of the SDK runs in: the result table's texts, the recording of the
// last error, the process-wide initialisation flag, the handle counter shared by every kind
// of handle, and the guard that keeps exceptions inside the library.

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

// The SDK's result table: every code it returns or records (the texts are the public header's
// table). -1 is a refusal that the table has no row for (a player function, an exception).
constexpr int kOk = NORIX_SDK_OK;
constexpr int kFailed = -1;
constexpr int kBadHandle = NORIX_SDK_E_USER_HANDLE;
constexpr int kBadParam = NORIX_SDK_E_PARAM;
constexpr int kBadUrl = NORIX_SDK_E_URL;
constexpr int kInitFailed = NORIX_SDK_E_INIT_FAILED;
constexpr int kNoObject = NORIX_SDK_E_NO_OBJECT;
constexpr int kTableFull = NORIX_SDK_E_FULL;
constexpr int kNotInitialised = NORIX_SDK_E_NOT_INITIALISED;
constexpr int kNoResource = NORIX_SDK_E_NO_RESOURCE;
constexpr int kBufferTooSmall = NORIX_SDK_E_BUFFER_TOO_SMALL;
constexpr int kFileError = NORIX_SDK_E_FILE;
constexpr int kCreateStreamFailed = NORIX_SDK_E_CREATE_STREAM;
constexpr int kOffline = NORIX_SDK_E_LOGIN;
constexpr int kNetwork = NORIX_SDK_E_NETWORK;
constexpr int kNoReply = NORIX_SDK_E_COMMUNICATION;
constexpr int kBadReply = NORIX_SDK_E_BAD_REPLY;
constexpr int kOpenQueueFailed = NORIX_SDK_E_OPEN_QUEUE;
constexpr int kNotSupported = NORIX_SDK_E_NOT_SUPPORTED;
constexpr int kDvsNotSupported = NORIX_SDK_E_DVS_NOT_SUPPORTED;
constexpr int kIoError = NORIX_SDK_E_IO;
constexpr int kNoMemory = NORIX_SDK_E_NO_MEMORY;
// The text of kNotSupported for NORIX_SDK_Logout and NORIX_SDK_Cleanup from a callback of a play
// or talkback handle: the stops they make would wait for that callback.
constexpr const char* kCalledFromStreamCallback = "not allowed from a callback of a play or talkback handle";
// The text of kNotSupported for a seek of a download that has ended.
constexpr const char* kDownloadOver = "the download has ended: it cannot be sought";
constexpr const char* kStreamOver = "the stream has ended";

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
