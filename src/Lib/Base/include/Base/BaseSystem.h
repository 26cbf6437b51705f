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
    // Makes the C library hand out blocks of 512 KiB and more as mappings of their own, returned
    // to the system when freed. By default glibc raises that threshold to the size of the largest
    // mapped block freed so far, and from then on serves picture-sized blocks from the arena of
    // the thread asking; a process that starts and stops decoders (and their threads) all day
    // then keeps ever more half-used arena memory: resident size grew by a third an hour while
    // the memory in use stayed flat. Left alone when GLIBC_TUNABLES sets the threshold; the trim
    // threshold goes back to its default, which earlier raises of the mmap threshold moved up.
    static void mapLargeBlocks();
};

}  // namespace Base
}  // namespace Ostrel
