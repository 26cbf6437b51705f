#pragma once

// What logout and cleanup end of the alarm subscriptions, status listeners and device searches,
// and the result codes of these operations.

#include "UserManager.h"

namespace Ostrel {
namespace NorixSdk {

constexpr int kOpenQueueFailed = -702;  // no client could be made on the broker connection
constexpr int kDvsNotSupported = -801;  // that device type is being searched already

// Logout: the user's searches (each sends its stop request), then its alarm subscription and
// status listener (no message).
void purgeUserSubscriptions(const UserPtr& user);
// Cleanup: every search, subscription and listener, before the users and connections end.
void endAllSubscriptions();

}  // namespace NorixSdk
}  // namespace Ostrel
