#include "SdkBridge.h"

#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Controls {

int registerSdkStatusHandler(uint32_t, DvsStatusHandler, void*) {
    // The SDK of this build offers no DVS status notices yet.
    return -9;
}

}  // namespace Controls
}  // namespace Ostrel
