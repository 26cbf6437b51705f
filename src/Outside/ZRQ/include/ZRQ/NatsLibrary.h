#pragma once

// The NATS client library's lifetime in this process. libnats starts threads of its own with the
// first connection (timers, callbacks, a collector) and keeps them until it is closed; every
// connection adds threads that end some time after it is destroyed. A host that shuts the
// transport down and may unload it next closes the library once nothing uses it any more.
//
// Every user of libnats in the process holds the library while it has connections: ZRQ's
// dispatchers do it themselves, from their connection to its destruction; code that uses
// libnats directly beside them (a simulated platform in the same process) holds it too, so
// that nobody closes the library under its connections.

#include "ZRQ/ZRQExport.h"

namespace Ostrel {
namespace ZRQ {

class ZRQ_API NatsLibrary {
public:
    static void hold();
    static void release();
    // Closes libnats when nothing holds it, waiting (at most timeoutMs) for its threads and
    // those of the connections destroyed before to end. True when closed now (or never
    // opened); false when it is held, or the wait ran out. The next connection opens it again.
    // Not from a callback of libnats.
    static bool closeWhenUnused(int timeoutMs = 10000);
    // Holders now (for tests).
    static int holders();
};

}  // namespace ZRQ
}  // namespace Ostrel
