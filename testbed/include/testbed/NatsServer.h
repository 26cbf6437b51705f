#pragma once

// A real nats-server child process on a free loopback port, for tests and the testbed program.
// The server is killed when this object goes, and also when the process that started it dies
// (parent-death signal), so no test ever leaves a broker running.

#include <string>
#include <sys/types.h>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

class TESTBED_API NatsServer {
public:
    // Maximum payload of the broker: raised above the server's default (1 MiB) for large replies.
    static constexpr long kMaxPayload = 8 * 1024 * 1024;

    NatsServer();
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // Starts the server on a free port (or on the port of the previous start, after stop()).
    // Waits until it accepts connections. False when the program is missing or never accepts.
    bool start(int timeoutMs = 10000);
    // Stops the server (SIGTERM, then SIGKILL after a grace period) and reaps it.
    void stop();
    // stop() then start() on the same port.
    bool restart(int timeoutMs = 10000);

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    // "nats://127.0.0.1:PORT"
    std::string url() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;  // temporary folder of the configuration file
};

// A TCP port on 127.0.0.1 that was free a moment ago.
TESTBED_API int freeLoopbackPort();

// A TCP port on 127.0.0.1 that refuses every connection for as long as this object lives: it
// is bound but not listening, so no other program (a broker or server of a test running in
// parallel) can take it meanwhile, as one can take a port that was merely free a moment ago.
class TESTBED_API RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
    // 0 when no port could be bound.
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testbed
