#pragma once

// The frames of checks that the exports run before their operation (see SdkFrame.h for the
// last error and the initialisation flag). Shared by every file of exports.

#include <cstdint>

#include "SdkFrame.h"
#include "UserManager.h"

namespace Ostrel {
namespace NorixSdk {

// User first: initialisation (-204), the user (-101), then the operation, which gets the
// user's counted reference and keeps it for the call.
template <class Op>
int userFirst(uint32_t handle, Op&& op) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        const UserPtr user = UserManager::instance()->findUser(handle);
        if (!user) return record(kBadHandle);
        return op(user);
    });
}

// Arguments first: the arguments (-103), initialisation (-204), the user (-101).
template <class Op>
int argumentsFirst(bool argumentsGiven, uint32_t handle, Op&& op) {
    if (!argumentsGiven) return guarded([] { return record(kBadParam); });
    return userFirst(handle, op);
}

}  // namespace NorixSdk
}  // namespace Ostrel
