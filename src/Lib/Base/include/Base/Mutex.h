#pragma once

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

// Lock interface. The base versions do nothing and return false.
class BASE_API ILockerObjcPtr {
public:
    virtual ~ILockerObjcPtr();
    virtual bool enter();
    virtual bool leave();
};

// Recursive mutex: the owning thread may enter again; every enter needs its leave.
// Not copyable. Also satisfies the standard Lockable requirements (lock, unlock,
// try_lock), so it works with std::lock_guard, std::unique_lock and
// std::condition_variable_any.
class BASE_API Mutex : public ILockerObjcPtr {
public:
    Mutex();
    ~Mutex() override;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool enter() override;
    bool leave() override;
    // Takes the lock only when it is free (or already held by this thread).
    bool tryEnter();

    void lock() { enter(); }
    void unlock() { leave(); }
    bool try_lock() { return tryEnter(); }

private:
    struct Impl;
    Impl* m_impl;
};

// Scope lock: enters the given lock on construction and leaves it on destruction.
// A null pointer makes both steps do nothing.
class AutoLocker {
public:
    explicit AutoLocker(ILockerObjcPtr* locker) : m_locker(locker) {
        if (m_locker) m_locker->enter();
    }
    explicit AutoLocker(ILockerObjcPtr& locker) : AutoLocker(&locker) {}
    ~AutoLocker() {
        if (m_locker) m_locker->leave();
    }
    AutoLocker(const AutoLocker&) = delete;
    AutoLocker& operator=(const AutoLocker&) = delete;

private:
    ILockerObjcPtr* m_locker;
};

}  // namespace Base
}  // namespace Ostrel
