#pragma once

// The SDK exports whose C types differ from the control's own view of them.

#include <cstdint>

#include "DvsStatusRegistry.h"

namespace Ostrel {
namespace Controls {

// Registers (or with a null handler removes) the DVS status handler of a session.
int registerSdkStatusHandler(uint32_t session, DvsStatusHandler handler, void* user);

}  // namespace Controls
}  // namespace Ostrel
