/*
 * Keeps the last error of each thread in a thread-local slot: setting fills it, getting copies it
 * out and leaves it in place, and clearing empties it, so no lock is needed.
 */
#include "Base/LastError.h"

namespace Ostrel {
namespace Base {

namespace {
struct Slot {
    bool set = false;
    ZR_ErrorInfo info;
};
thread_local Slot t_last;
}  // namespace

bool ZR_SetLastError(int code, const char* text) { return ZR_SetLastError(code, text, nullptr); }

bool ZR_SetLastError(int code, const char* text, const char* detail) {
    try {
        t_last.info.code = code;
        t_last.info.text = text ? text : "";
        t_last.info.detail = detail ? detail : "";
        // Set only once all fields are stored, as a copy may throw.
        t_last.set = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool ZR_GetLastError(ZR_ErrorInfo& info) {
    try {
        if (!t_last.set) {
            // Nothing set: the caller's old contents are wiped too.
            info = ZR_ErrorInfo();
            return false;
        }
        info = t_last.info;
        return true;
    } catch (...) {
        return false;
    }
}

void ZR_ClearLastError() {
    t_last.set = false;
    t_last.info = ZR_ErrorInfo();
}

}  // namespace Base
}  // namespace Ostrel
