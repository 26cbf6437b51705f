// The exported alarm, DVS status and device-search functions, and what logout and cleanup end
// of them.

#include "AlarmCentre.h"
#include "SdkFrame.h"
#include "SearchDevice.h"
#include "Subscriptions.h"
#include "UserManager.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

// Takes the user object, not its handle, so it does not depend on findUser still knowing the user.
// Only this user's entries are asked to go; those of other users stay.
void purgeUserSubscriptions(const UserPtr& user) {
    SearchDeviceManager::instance().removeUser(user);
    AlarmCentre::instance()->removeUser(user);
}

// Clears both managers whole instead of going user by user, so it needs no list of users. It does
// not test sdkInitialized and can run once that is already false.
void endAllSubscriptions() {
    SearchDeviceManager::instance().clear();
    AlarmCentre::instance()->clear();
}

namespace {

// Family 1: initialisation (-204), the user (-101), then the operation.
template <class Op>
int subscriptionFrame(uint32_t handle, Op&& op) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        const UserPtr user = UserManager::instance()->findUser(handle);
        if (!user) return record(kBadHandle);
        // The result of op is handed back unchanged, without record() here, so an operation that
        // fails has to record its own error.
        return op(user);
    });
}

}  // namespace
}  // namespace NorixSdk
}  // namespace Ostrel

using namespace Ostrel::NorixSdk;

// A null callback is not refused here but passed to AlarmCentre, unlike in
// NORIX_SDK_StartSearchDevice.
extern "C" NORIX_API int NORIX_SDK_SubscribeAlarm(uint32_t handle, NORIX_SDK_AlarmCallback callback, void* userData) {
    return subscriptionFrame(handle,
                             [&](const UserPtr& u) { return AlarmCentre::instance()->subscribeAlarm(u, callback, userData); });
}

// Only the user is given, so a single callback cannot be picked out for removal.
extern "C" NORIX_API int NORIX_SDK_UnsubscribeAlarm(uint32_t handle) {
    return subscriptionFrame(handle, [&](const UserPtr& u) { return AlarmCentre::instance()->unsubscribeAlarm(u); });
}

extern "C" NORIX_API int NORIX_SDK_RegisterDVSStatusNotifyHandler(uint32_t handle, NORIX_SDK_DVSStatusCallback callback,
                                                                  void* userData) {
    return subscriptionFrame(handle, [&](const UserPtr& u) {
        return AlarmCentre::instance()->registerDeviceStatusNotify(u, callback, userData);
    });
}

extern "C" NORIX_API int NORIX_SDK_StartSearchDevice(uint32_t handle, int32_t* searchHandle, const char* deviceType,
                                                     uint32_t timeout, NORIX_SDK_SearchDeviceCallback callback,
                                                     void* userData) {
    // Family 2: the arguments first (-103), then -204, -101.
    if (!searchHandle || !deviceType || !callback) return guarded([] { return record(kBadParam); });
    // By now the three pointers are known to be set. A null callback with an unknown user has
    // therefore already given -103, not -101. Note that startSearch takes the timeout before the
    // device type, the reverse of the export.
    return subscriptionFrame(handle, [&](const UserPtr& u) {
        return SearchDeviceManager::instance().startSearch(searchHandle, u, timeout, deviceType, callback, userData);
    });
}

// The search is found by its own signed handle, with no user lookup.
extern "C" NORIX_API int NORIX_SDK_StopSearchDevice(int32_t searchHandle) {
    // No initialisation check: a search handle can be stopped after the cleanup too.
    return guarded([&] { return SearchDeviceManager::instance().stopSearch(searchHandle); });
}
