/*
 * Counts the users of an SDK so that the real initialisation runs for the first and the real
 * cleanup for the last. With two init calls, the first cleanup only lowers the count from 2 to 1
 * and the second runs the callbacks.
 */
#include "ControlFrame/SdkInitCount.h"

#include "ControlFrame/Result.h"

namespace Ostrel {
namespace Controls {

int SdkInitCount::init(const std::function<int()>& sdkInit) {
    if (m_count > 0) {
        ++m_count;
        return 0;
    }
    LastErrorCode() = 0;
    int code = sdkInit();
    if (code != 0) {
        // The count stays 0 after a failure, so the next init tries the SDK again.
        LastErrorCode() = code;
        return code;
    }
    m_count = 1;
    return 0;
}

int SdkInitCount::cleanup(const std::function<void()>& onLastCleanup, const std::function<int()>& sdkCleanup) {
    if (m_count == 0) return 0;
    if (--m_count > 0) return 0;
    // Runs while the SDK is still initialised, for work that must come before sdkCleanup.
    if (onLastCleanup) onLastCleanup();
    return sdkCleanup();
}

}  // namespace Controls
}  // namespace Ostrel
