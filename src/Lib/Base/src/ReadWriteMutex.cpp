/*
 * Wraps a pthread read-write lock that favours writers and reports the success of each call as a
 * bool; one leave() ends either kind of hold.
 */
#include "Base/ReadWriteMutex.h"

#include <pthread.h>

namespace Ostrel {
namespace Base {

struct ReadWriteMutex::Impl {
    pthread_rwlock_t lock;
};

ReadWriteMutex::ReadWriteMutex() : m_impl(new Impl) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // A waiting writer holds back new readers, so a thread that already reads must not call
    // enterread() again: with a writer queued in between, both would wait forever.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_impl->lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}

ReadWriteMutex::~ReadWriteMutex() {
    pthread_rwlock_destroy(&m_impl->lock);
    delete m_impl;
}

bool ReadWriteMutex::enterread() { return pthread_rwlock_rdlock(&m_impl->lock) == 0; }
bool ReadWriteMutex::enterwrite() { return pthread_rwlock_wrlock(&m_impl->lock) == 0; }
bool ReadWriteMutex::tryenterread() { return pthread_rwlock_tryrdlock(&m_impl->lock) == 0; }
bool ReadWriteMutex::tryenterwrite() { return pthread_rwlock_trywrlock(&m_impl->lock) == 0; }
bool ReadWriteMutex::leave() { return pthread_rwlock_unlock(&m_impl->lock) == 0; }

}  // namespace Base
}  // namespace Ostrel
