#pragma once

// Ending the child processes that the testbed starts (brokers, X servers).

#include <sys/types.h>

namespace testbed {
namespace detail {

// SIGTERM, then SIGKILL after a grace period of 5 s; reaps the child. pid <= 0: nothing.
void stopChild(pid_t pid);

}  // namespace detail
}  // namespace testbed
