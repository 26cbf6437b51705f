/*
 * Puts the timed sleep and the wake-up on a shared word straight onto the Linux futex call.
 */
#include "PeerSync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace Ostrel {
namespace Base {
namespace shm {

bool futexWait(std::atomic<uint32_t>* word, uint32_t expected, int ms) {
    struct timespec rel;
    rel.tv_sec = ms / 1000;
    rel.tv_nsec = long(ms % 1000) * 1000000L;
    // The non-private operation is needed, because the sleeper and the waker may be different
    // processes.
    const long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &rel, nullptr, 0);
    return !(rc != 0 && errno == ETIMEDOUT);
}

void futexWake(std::atomic<uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace shm
}  // namespace Base
}  // namespace Ostrel
