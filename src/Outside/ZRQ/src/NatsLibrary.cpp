#include "ZRQ/NatsLibrary.h"

#include <nats/nats.h>

#include <mutex>

#include "Base/Log.h"

namespace Ostrel {
namespace ZRQ {

namespace {
// Held while the library is closed, so that a connection starting meanwhile (its hold comes
// first) opens the library again only once the close is over.
std::mutex g_lock;
int g_holders = 0;
}  // namespace

void NatsLibrary::hold() {
    std::lock_guard<std::mutex> lk(g_lock);
    ++g_holders;
}

void NatsLibrary::release() {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_holders > 0) --g_holders;
}

int NatsLibrary::holders() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_holders;
}

bool NatsLibrary::closeWhenUnused(int timeoutMs) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_holders > 0) return false;
    const natsStatus s = nats_CloseAndWait(timeoutMs > 0 ? timeoutMs : 1);
    if (s == NATS_OK || s == NATS_NOT_INITIALIZED) return true;  // closed now, or never opened
    Base::logerror("ZRQ: closing the NATS library: %s\n", natsStatus_GetText(s));
    return false;
}

}  // namespace ZRQ
}  // namespace Ostrel
