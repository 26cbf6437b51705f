#include "PeerSync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace Ostrel {
namespace Base {
namespace shm {

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int ms) {
    struct timespec rel;
    rel.tv_sec = ms / 1000;
    rel.tv_nsec = long(ms % 1000) * 1000000L;
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &rel, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace shm
}  // namespace Base
}  // namespace Ostrel
