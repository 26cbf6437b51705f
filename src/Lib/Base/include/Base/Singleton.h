#pragma once

// Process-wide singletons, created on first use and destroyed by level when the foundation
// library is unloaded (or at process exit).
//
// A singleton class gives itself an accessor:
//
//     class UserManager {
//     public:
//         static UserManager* instance() { return SingleHolder<UserManager>::instance(10, 0); }
//     private:
//         friend class Ostrel::Base::SingleHolder<UserManager>;
//         UserManager();
//         ~UserManager();
//     };
//
// Every singleton is registered under (level, sub-level, class name) in one registry shared
// by all libraries of the process, so each class has one instance even when several
// libraries instantiate the accessor.
//
// Tear-down order (fixed): levels from the highest down; within a level, sub-levels from the
// highest down; within a sub-level, classes in ascending byte order of their qualified C++
// name as written in the source (for example "Ostrel::Base::LogPrintInfoInternal" before
// "Ostrel::Base::TimerManager"), never the compiler's mangled name. The registry lock is not
// held while a singleton is constructed or destroyed, so a singleton's destructor may still
// use singletons of lower levels (or lower sub-levels). Once tear-down has reached a
// (level, sub-level), instance() of a class at or above it returns null instead of creating
// the object again.

#include <atomic>
#include <cstdint>
#include <new>
#include <typeinfo>

#include "Base/BaseExport.h"
#include "Base/Mutex.h"

namespace Ostrel {
namespace Base {

class BASE_API SingleHolderInstance {
public:
    virtual ~SingleHolderInstance();

    // The registry's lock; the registry is created on first use.
    static void lockInstanceMap();
    static void unlockInstanceMap();
    // The holder registered under the key, or null. The caller holds the registry lock.
    static SingleHolderInstance* findInstanceHolder(unsigned level, unsigned subLevel,
                                                    const char* typeName);
    // Registers this holder under the key (the caller holds the registry lock). When a
    // holder is already registered there, nothing changes and false is returned: the
    // registered one stays the only instance and is destroyed at tear-down.
    bool addInstanceObjectHolder(unsigned level, unsigned subLevel, const char* typeName);
    // False once tear-down has reached (level, subLevel): no new singleton may be made
    // there. The caller holds the registry lock.
    static bool creationAllowed(unsigned level, unsigned subLevel);

    // Destroys every registered singleton in the tear-down order above. Runs by itself when
    // the foundation library is unloaded or the process exits; a program may call it once
    // itself for an explicit shut-down. Later calls do nothing.
    static void destroyAllInstances();
    // True once destroyAllInstances has begun.
    static bool tearingDown();
    // Counts up (from 1) whenever singletons are destroyed: at each destroyInstancesOf that
    // destroys some, and when destroyAllInstances begins. An instance remembered by instance()
    // is good only in the generation it was found in, so that none is handed out after it was
    // destroyed, whichever library remembered it.
    static uint64_t generation();
    // Whether an instance found in `found` may be remembered: tear-down has not begun and no
    // singleton was destroyed since. The caller holds the registry lock.
    static bool rememberable(uint64_t found);
    // Destroys, in the tear-down order, the singletons whose holder code lies in the shared
    // library that contains `address`, and forgets them. A library that can be unloaded while
    // the foundation stays (dlclose) calls it on its way out (a static object's destructor):
    // its holders' code goes with it. Nothing once destroyAllInstances has begun.
    static void destroyInstancesOf(const void* address);

    // The qualified source-level name of a type ("Ostrel::Base::TimerManager"); the
    // pointer stays valid for the life of the process.
    static const char* typeNameOf(const std::type_info& type);

protected:
    // An address in the code of the library that made this holder (null: none known, and
    // destroyInstancesOf leaves it alone).
    virtual const void* holderCode() const { return nullptr; }
};

template <class T>
class SingleHolder : public SingleHolderInstance {
public:
    // The singleton of T registered at (level, subLevel), created with T's default
    // constructor on the first call. Null when it cannot be made (out of memory, or after
    // tear-down has begun at its level).
    //
    // After the first call the object is remembered, with the generation it was found in, so
    // later calls cost four atomic loads and a call, and no lock; a class is expected to use one
    // (level, sub-level) only. What is remembered is forgotten once any singleton is destroyed
    // (generation()): the next call looks the holder up again.
    static T* instance(unsigned level, unsigned subLevel) {
        // Written under the registry lock only (the generation last, released); read without it,
        // the generation first.
        static std::atomic<T*> cached{nullptr};
        static std::atomic<uint64_t> cachedKey{~0ull};
        static std::atomic<uint64_t> cachedGeneration{0};  // none: generations start at 1
        const uint64_t key = (static_cast<uint64_t>(level) << 32) | subLevel;
        if (cachedGeneration.load(std::memory_order_acquire) == generation() &&
            cachedKey.load(std::memory_order_relaxed) == key) {
            if (T* fast = cached.load(std::memory_order_relaxed)) return fast;
        }

        static const char* const name = typeNameOf(typeid(T));
        lockInstanceMap();
        const uint64_t found = generation();
        SingleHolder* holder =
            static_cast<SingleHolder*>(findInstanceHolder(level, subLevel, name));
        if (!holder && creationAllowed(level, subLevel)) {
            holder = new (std::nothrow) SingleHolder();
            if (holder && !holder->addInstanceObjectHolder(level, subLevel, name)) {
                delete holder;
                holder = static_cast<SingleHolder*>(findInstanceHolder(level, subLevel, name));
            }
        }
        unlockInstanceMap();
        if (!holder) return nullptr;
        T* object = holder->get();
        if (object) {
            // Not when a singleton was destroyed since the holder was found (it may have been
            // this one): the object is returned, and the next call looks again.
            lockInstanceMap();
            if (rememberable(found)) {
                cached.store(object, std::memory_order_relaxed);
                cachedKey.store(key, std::memory_order_relaxed);
                cachedGeneration.store(found, std::memory_order_release);
            }
            unlockInstanceMap();
        }
        return object;
    }

    ~SingleHolder() override {
        delete m_instance;
        m_instance = nullptr;
    }

protected:
    const void* holderCode() const override { return reinterpret_cast<const void*>(&SingleHolder::instance); }

private:
    SingleHolder() : m_instance(nullptr) {}

    T* get() {
        AutoLocker guard(&m_lock);
        if (!m_instance) m_instance = new (std::nothrow) T();
        return m_instance;
    }

    Mutex m_lock;
    T* m_instance;
};

}  // namespace Base
}  // namespace Ostrel
