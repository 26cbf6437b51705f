#pragma once

// What logout and cleanup end of the alarm subscriptions, status listeners and device searches,
// and the result codes of these operations.

#include "SdkFrame.h"
#include "UserManager.h"

namespace Ostrel {
namespace NorixSdk {

// kOpenQueueFailed: no client could be made on the broker connection; kDvsNotSupported: that
// device type is being searched already.

// Logout: the user's searches (each sends its stop request), then its alarm subscription and
// status listener (no message).
void purgeUserSubscriptions(const UserPtr& user);
// Cleanup: every search, subscription and listener, before the users and connections end.
void endAllSubscriptions();

}  // namespace NorixSdk
}  // namespace Ostrel
