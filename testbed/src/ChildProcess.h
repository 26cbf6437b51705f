#pragma once

// Ending the child processes that the testbed starts (brokers, X servers).

#include <sys/types.h>

#include <string>
#include <vector>

namespace testbed {
namespace detail {

// Starts args[0] (a path) with the arguments, killed when this process dies; standard input and
// output go to /dev/null unless `quiet` is false. `keepFd` (>= 0) stays open in the child across
// exec. The child's pid, or -1.
pid_t startChild(std::vector<std::string> args, bool quiet, int keepFd = -1);

// SIGTERM, then SIGKILL after a grace period of 5 s; reaps the child. pid <= 0: nothing.
void stopChild(pid_t pid);

}  // namespace detail
}  // namespace testbed
