#pragma once

// Points where a test may run its own code inside a stream acquisition call, to put a racing
// step exactly into a window that timing alone would hit only by chance. One object per
// process, kept in the foundation's singleton registry, which every module of the process
// shares: a test program that includes this header reaches the library's object. No hook is
// set outside tests; an unset hook costs one atomic load.

#include <atomic>
#include <cstdint>

#include "Base/Singleton.h"

namespace Ostrel {
namespace MediaDock {

class MediaDockTestHooks {
public:
    enum Point {
        // The stream pool's removal of a channel is about to wait for other threads working on
        // the channel (a tick or a reply handler holding it). The object is the channel being
        // removed. Runs under the pool's lock: the hook must not call into the library; it may
        // let the holder it waits for go on.
        PoolRemovalWaits = 0,
        kPoints = 1,
    };
    // Runs on the caller's thread with the object of the point.
    typedef void (*Hook)(const void* object);

    // Level 9: outlives the stream pool (level 10) at process exit.
    static MediaDockTestHooks* instance() { return Base::SingleHolder<MediaDockTestHooks>::instance(9, 1); }

    void run(Point point, const void* object) const {
        const Hook h = m_hooks[point].load(std::memory_order_acquire);
        if (h) h(object);
    }

    // Meant for tests: the hook of a point (null: none).
    void setForTests(Point point, Hook hook) { m_hooks[point].store(hook, std::memory_order_release); }

private:
    friend class Base::SingleHolder<MediaDockTestHooks>;
    MediaDockTestHooks() {}
    ~MediaDockTestHooks() {}

    std::atomic<Hook> m_hooks[kPoints] = {};
};

}  // namespace MediaDock
}  // namespace Ostrel
