/*
 * Keeps a process-wide started flag and decoder folder under one mutex; no function here checks
 * the flag, so the calls succeed in any order.
 */
#include "ViewerKit/ViewerKit.h"

#include <mutex>
#include <string>

namespace {
std::mutex g_lock;
bool g_started = false;
std::string g_decoderFolder;
}  // namespace

extern "C" int ZR_Player_Init(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_started = true;
    return 0;
}

extern "C" int ZR_Player_SetDecoderLoadPath(const char* folder) {
    if (!folder || !*folder) return ZR_PLAYER_E_BAD_ARGUMENT;
    try {
        std::lock_guard<std::mutex> lk(g_lock);
        // The copy may throw when allocation fails, and no exception may cross the C boundary.
        g_decoderFolder = folder;
    } catch (...) {
        return ZR_PLAYER_E_NO_MEMORY;
    }
    return 0;
}

extern "C" int ZR_Player_unInit(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_started = false;
    return 0;
}
