// The call guard: counts the threads inside a dispatcher so that uninit can wait for them.

#include <algorithm>
#include <mutex>
#include <vector>

#include "DispatcherImpl.h"

namespace Ostrel {
namespace ZRQ {

namespace {

// Guards held by this thread, across dispatchers. Every message passes through a guard, so the
// list costs no allocation: a fixed thread_local array (trivially destructible, so it is still
// there at process exit for static objects that send through a dispatcher) with an overflow
// list, created only for guards nested deeper than the array.
struct HeldGuards {
    static constexpr int kInline = 16;
    const CallGuard* inline_[kInline];
    int count;
    std::vector<const CallGuard*>* overflow;
};

HeldGuards& heldHere() {
    thread_local HeldGuards held{};
    return held;
}

}  // namespace

int CallGuard::heldByThisThread() const {
    const HeldGuards& held = heldHere();
    const int n = std::min(held.count, HeldGuards::kInline);
    int mine = static_cast<int>(std::count(held.inline_, held.inline_ + n, this));
    if (held.overflow) mine += static_cast<int>(std::count(held.overflow->begin(), held.overflow->end(), this));
    return mine;
}

bool CallGuard::enter() {
    {
        Base::LockGuard lk(mutex);
        if (closing) return false;
        ++active;
    }
    HeldGuards& held = heldHere();
    if (held.count < HeldGuards::kInline) {
        held.inline_[held.count] = this;
    } else {
        if (!held.overflow) held.overflow = new std::vector<const CallGuard*>();
        held.overflow->push_back(this);
    }
    ++held.count;
    return true;
}

void CallGuard::leave() {
    // Guards nest: the one leaving is the innermost, the last one entered.
    HeldGuards& held = heldHere();
    if (held.count > 0) {
        --held.count;
        if (held.count >= HeldGuards::kInline && held.overflow) {
            held.overflow->pop_back();
            if (held.overflow->empty()) {
                delete held.overflow;
                held.overflow = nullptr;
            }
        }
    }
    Base::LockGuard lk(mutex);
    --active;
    // Only uninit waits for the guards to be left, and it sets closing first.
    if (closing) cv.notify_all();
}

}  // namespace ZRQ
}  // namespace Ostrel
