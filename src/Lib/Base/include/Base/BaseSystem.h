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
    // handler (an empty one is allowed). True on success. The last uninit ends the threads of
    // those services (the timer manager and its workers, the process pool's threads), waiting
    // for calls and jobs in progress; they start again when next needed (a timer started, a
    // job dispatched, an init).
    static bool init(const CloseHandler& handler, void* user);
    static bool init();
    static void uninit();
    static bool isInitialized();
    // Passes a close request on to the handler of the last init (the host calls this, for
    // example from its signal handling thread).
    static void notifyClose(int event);
    // Sets the C library's allocator up for the playback worker, a process of our own that
    // starts and stops decoders and their threads all day; without this its resident size grows
    // by several percent an hour while the memory in use stays flat. A library inside an
    // application never calls it: these settings are the application's.
    // - blocks of 512 KiB and more are mappings of their own, returned to the system when
    //   freed. By default glibc raises that threshold to the size of the largest mapped block
    //   freed so far and from then on serves picture-sized blocks from the arena of the thread
    //   asking, where they stay once freed;
    // - the trim threshold goes back to glibc's default (128 KiB), which raises of the mmap
    //   threshold before this call moved up;
    // - at most kArenaMax arenas (glibc's default is 8 per core): each arena keeps free memory
    //   of its own, and threads that come and go spread a process's blocks over all of them.
    //   It holds for arenas made from then on.
    // Each setting is left alone when the user names it, in GLIBC_TUNABLES or in glibc's own
    // environment variable for it (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_,
    // MALLOC_TRIM_THRESHOLD_).
    static void setProcessMemory();
    static constexpr int kArenaMax = 8;
    static constexpr int kMmapThreshold = 512 * 1024;
    static constexpr int kTrimThreshold = 128 * 1024;
};

}  // namespace Base
}  // namespace Ostrel
