#include "SdkFrame.h"

#include "Base/LastError.h"
#include "ZRQClient/KELError.h"

namespace Ostrel {
namespace NorixSdk {

std::atomic<bool> sdkInitialized{false};

namespace {
std::atomic<uint32_t> g_nextHandle{1};
constexpr uint32_t kHandleLimit = 0x7FFFFFFFu;
}  // namespace

// The message-queue client holds the one result table of the platform; the SDK reads it.
const char* getSdkErrorText(int code) { return Kel::Public::kelErrorText(code); }

int record(int code) {
    Base::ZR_SetLastError(code, getSdkErrorText(code));
    return code;
}

int record(int code, const std::string& text) {
    Base::ZR_SetLastError(code, text.empty() ? getSdkErrorText(code) : text.c_str());
    return code;
}

int recordOffline() {
    Base::ZR_SetLastError(kOffline, "用户掉线");
    return kOffline;
}

uint32_t allocateHandle() {
    uint32_t h = g_nextHandle.load(std::memory_order_relaxed);
    do {
        if (h == 0 || h > kHandleLimit) return 0;
    } while (!g_nextHandle.compare_exchange_weak(h, h + 1, std::memory_order_relaxed));
    return h;
}

}  // namespace NorixSdk
}  // namespace Ostrel
