/*
 * Wraps a pthread mutex, kept behind a private Impl, as a lock whose calls report failure as
 * false.
 */
#include "Base/Mutex.h"

#include <pthread.h>

#include <new>

namespace Ostrel {
namespace Base {

ILockerObjcPtr::~ILockerObjcPtr() {}
bool ILockerObjcPtr::enter() { return false; }
bool ILockerObjcPtr::leave() { return false; }

struct Mutex::Impl {
    pthread_mutex_t mutex;
};

Mutex::Mutex() : m_impl(new Impl) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The owning thread may enter again without deadlock; two enters need two leaves before
    // another thread gets in.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_impl->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&m_impl->mutex);
    delete m_impl;
}

bool Mutex::enter() { return pthread_mutex_lock(&m_impl->mutex) == 0; }
bool Mutex::leave() { return pthread_mutex_unlock(&m_impl->mutex) == 0; }
// Never blocks: false while another thread holds the mutex, but the owner succeeds and owes one
// more leave().
bool Mutex::tryEnter() { return pthread_mutex_trylock(&m_impl->mutex) == 0; }

}  // namespace Base
}  // namespace Ostrel
