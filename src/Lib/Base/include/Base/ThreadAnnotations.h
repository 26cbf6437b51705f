#pragma once

// Clang's thread-safety analysis: attribute macros and lock types that carry them.
//
// Under clang the project builds with -Wthread-safety as an error, so a member read without its
// lock, a function called without the lock it requires, or a lock taken out of its declared
// order fails the build. Under other compilers the macros expand to nothing.
//
// The standard library's std::mutex carries no annotations here, so code that wants its locks
// checked uses the types below: Base::AnnotatedMutex (a std::mutex), Base::LockGuard (like
// std::lock_guard) and Base::UniqueLock (like std::unique_lock, and the way to wait on a
// std::condition_variable). Base::Mutex (Base/Mutex.h) is recursive, which the analysis cannot
// express, so it stays unannotated.
//
// How to annotate:
//
//   class Table {
//       Base::AnnotatedMutex mutex_;
//       std::map<int, Entry> entries_ GUARDED_BY(mutex_);  // read or written only under mutex_
//       void pruneLocked() REQUIRES(mutex_);               // the caller holds mutex_
//       void add(int key) EXCLUDES(mutex_);                 // takes mutex_ itself
//   };
//
//   void Table::add(int key) {
//       Base::LockGuard lk(mutex_);
//       entries_[key];
//       pruneLocked();
//   }
//
// Waiting on a condition: the predicate runs with the lock held, which the analysis does not
// see inside a lambda, so the lambda says so itself:
//
//   Base::UniqueLock lk(mutex_);
//   cv_.wait(lk.native(), [this]() REQUIRES(mutex_) { return !entries_.empty(); });
//
// A lock order: a mutex taken while another is held declares that it comes after it, and the
// analysis (its beta group, on in our clang builds) checks the order at each nested lock:
//
//   Base::AnnotatedMutex outer_;
//   Base::AnnotatedMutex inner_ ACQUIRED_AFTER(outer_);
//
// Where a function's locking is beyond the analysis (a lock handed between functions), mark it
// NO_THREAD_SAFETY_ANALYSIS and say in a comment why it is right.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NORIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NORIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NORIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NORIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NORIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NORIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NORIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NORIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NORIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NORIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) NORIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NORIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NORIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) NORIX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) NORIX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NORIX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Ostrel {
namespace Base {

// A std::mutex the analysis knows as a lock. Not recursive, not copyable.
class CAPABILITY("mutex") AnnotatedMutex {
public:
    AnnotatedMutex() = default;
    AnnotatedMutex(const AnnotatedMutex&) = delete;
    AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

    // The mutex itself, for UniqueLock; locking it directly bypasses the analysis.
    std::mutex& native() RETURN_CAPABILITY(this) { return m_; }

private:
    std::mutex m_;
};

// Holds the mutex for its scope, like std::lock_guard.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(AnnotatedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    AnnotatedMutex& m_;
};

// Holds the mutex for its scope and may let it go and take it again in between, like
// std::unique_lock. native() is what a std::condition_variable waits on: the wait lets the
// mutex go and has it again when it returns, so the analysis still counts it as held.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(AnnotatedMutex& m) ACQUIRE(m) : lk_(m.native()) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { lk_.lock(); }
    void unlock() RELEASE() { lk_.unlock(); }

    std::unique_lock<std::mutex>& native() { return lk_; }

private:
    std::unique_lock<std::mutex> lk_;
};

}  // namespace Base
}  // namespace Ostrel
