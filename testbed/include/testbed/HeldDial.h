#pragma once

// A listener in front of the media server whose dials are answered late, or never.
//
// Its accept queue is kept full by a connection of its own, so the kernel drops a client's
// connection request instead of completing it: the client's dial stays pending and is tried
// again after the client's retransmission time (1 s, then 3 s, ... on Linux). Nothing is
// accepted until the release; from then on every connection is taken and its bytes relayed to
// and from the target (the media server) unchanged, so that a link made through it is an
// ordinary media link that came up late. Without a release it is a socket that listens and
// never accepts.
//
// stop() (or the destructor) closes the listener and every relayed link and joins the relay's
// threads; a dial still pending is then refused. Every method may be called from any thread.

#include <cstddef>
#include <memory>
#include <string>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

class TESTBED_API HeldDial {
public:
    HeldDial();
    ~HeldDial();
    HeldDial(const HeldDial&) = delete;
    HeldDial& operator=(const HeldDial&) = delete;

    // Listens on a free port of `host`, its queue full, in front of targetHost:targetPort;
    // false when it cannot.
    bool start(const std::string& targetHost, int targetPort, const std::string& host = "127.0.0.1");
    int port() const;
    // Dials are answered from `afterMs` from now on (0: at once); a client whose dial was
    // dropped meanwhile gets through at its next retry.
    void releaseAfter(unsigned afterMs);
    // Connections taken since the release (its own one not counted).
    size_t accepted() const;
    void stop();

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace testbed
