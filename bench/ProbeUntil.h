#pragma once

// The probe loop of the benchmarks that watch windows: read what has arrived (damage events,
// an apartment's messages, a connection's X events), ask whether the awaited thing is there,
// and between rounds wait up to a millisecond for more. A measured time is taken when done()
// first holds, so a round is short.

#include <poll.h>
#include <unistd.h>

#include <chrono>

// Runs step() then done() until done() holds or `deadline` has passed; between rounds waits
// up to 1 ms for `fd` to become readable (fd < 0: sleeps 1 ms). False on time-out.
template <class Step, class Done>
bool probeUntil(std::chrono::steady_clock::time_point deadline, int fd, Step step, Done done) {
    for (;;) {
        step();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 1);
        } else {
            usleep(1000);
        }
    }
}
