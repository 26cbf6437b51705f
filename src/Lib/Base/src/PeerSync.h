#pragma once

// How the two sides of a ShareMEMBuffer wait for and wake each other through words of the segment,
// and how the order they keep through it is declared to ThreadSanitizer (private to Base).
//
// There is no lock in the segment: a word the peer can write is only ever waited on (futexWait,
// bounded) and bumped (futexWake). The kernel reads the word and nothing else, so a value the peer
// writes there can only end a wait early or make it last its bound.

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define NORIX_PEER_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORIX_PEER_ANNOTATIONS 1
#endif
#endif
#ifdef NORIX_PEER_ANNOTATIONS
#include <sanitizer/tsan_interface.h>
#endif

namespace Ostrel {
namespace Base {
namespace shm {

// Sleeps while *word == expected, at most ms milliseconds (a spurious return is possible). False
// when the bound ended the sleep, true when it ended before (woken, or the word was not expected).
bool futexWait(std::atomic<uint32_t>* word, uint32_t expected, int ms);
// Wakes every sleeper on word.
void futexWake(std::atomic<uint32_t>* word);

// The peer process takes part in the order of a segment's memory: a record written to a ring
// happens before the peer reads it, and a block the peer is done with (a free record) is handed
// out again by a later allocation in this process. ThreadSanitizer sees one process only, so that
// edge through the peer is declared to it: each ring write and each free record releases the
// segment, and each record taken and each free record drained acquires it. Nothing is done in
// other builds.
inline void peerRelease(const void* segment) {
#ifdef NORIX_PEER_ANNOTATIONS
    __tsan_release(const_cast<void*>(segment));
#else
    (void)segment;
#endif
}
inline void peerAcquire(const void* segment) {
#ifdef NORIX_PEER_ANNOTATIONS
    __tsan_acquire(const_cast<void*>(segment));
#else
    (void)segment;
#endif
}

}  // namespace shm
}  // namespace Base
}  // namespace Ostrel
