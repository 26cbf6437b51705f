#include "Base/BaseSystem.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Base/KeptThread.h"
#include "Base/ThreadPool.h"
#include "Base/Timer.h"

namespace Ostrel {
namespace Base {

namespace {
// Held through a whole init or uninit, so that the threads are started and ended in the order
// of the calls; g_lock guards the count and the handler alone (a timer's callback may read
// them while the last uninit waits for it).
std::mutex g_lifecycle;
std::mutex g_lock;
int g_count = 0;
BaseSystem::CloseHandler g_handler;
void* g_user = nullptr;
}  // namespace

bool BaseSystem::init(const CloseHandler& handler, void* user) {
    std::lock_guard<std::mutex> life(g_lifecycle);
    if (!ThreadPool::instance()) return false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_count;
        g_handler = handler;
        g_user = user;
    }
    // Timers scheduled while the foundation was down are due again.
    TimerManager::resumeThreads();
    KeptThread::resume();
    return true;
}

bool BaseSystem::init() { return init(CloseHandler(), nullptr); }

void BaseSystem::uninit() {
    std::lock_guard<std::mutex> life(g_lifecycle);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_count == 0) return;
        if (--g_count != 0) return;
        g_handler = CloseHandler();
        g_user = nullptr;
    }
    // The last user is gone: no thread of the foundation goes on running (a host may unload
    // the libraries next). Timers stay scheduled, the pool takes jobs; both start threads
    // again when they are next needed. Parked threads end; threads are kept again at the next init.
    TimerManager::suspendThreads();
    if (ThreadPool* pool = ThreadPool::existing()) pool->joinThreads();
    KeptThread::endParked();
}

bool BaseSystem::isInitialized() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_count > 0;
}

void BaseSystem::notifyClose(int event) {
    CloseHandler handler;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        handler = g_handler;
        user = g_user;
    }
    handler(event, user);
}

namespace {

// Whether the user set an allocator setting: its tunable named in GLIBC_TUNABLES, or glibc's
// older environment variable for it.
bool userSets(const char* tunable, const char* variable) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return (tunables && std::strstr(tunables, tunable)) || std::getenv(variable);
}

}  // namespace

void BaseSystem::setProcessMemory() {
    if (!userSets("glibc.malloc.arena_max", "MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kArenaMax);
    if (!userSets("glibc.malloc.mmap_threshold", "MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    // Each raise of the mmap threshold before this call also raised the trim threshold (to twice
    // the new one), which keeps that much free memory at the top of every arena.
    if (!userSets("glibc.malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_")) ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace Base
}  // namespace Ostrel
