#pragma once

// Start and stop of the foundation for the process. Calls nest: every init needs its uninit.

#include "Base/BaseExport.h"
#include "Base/Function.h"

namespace Ostrel {
namespace Base {

class BASE_API BaseSystem {
public:
    // Called with (event, user value) when the process is asked to close.
    typedef Function2<void, int, void*> CloseHandler;
    enum CloseEvent { CloseRequested = 0 };

    // Starts the foundation's process-wide services (the thread pool) and keeps the close
    // handler (an empty one is allowed). True on success.
    static bool init(const CloseHandler& handler, void* user);
    static bool init();
    static void uninit();
    static bool isInitialized();
    // Passes a close request on to the handler of the last init (the host calls this, for
    // example from its signal handling thread).
    static void notifyClose(int event);
};

}  // namespace Base
}  // namespace Ostrel
