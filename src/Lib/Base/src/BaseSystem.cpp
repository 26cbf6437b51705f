#include "Base/BaseSystem.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Base/ThreadPool.h"

namespace Ostrel {
namespace Base {

namespace {
std::mutex g_lock;
int g_count = 0;
BaseSystem::CloseHandler g_handler;
void* g_user = nullptr;
}  // namespace

bool BaseSystem::init(const CloseHandler& handler, void* user) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!ThreadPool::instance()) return false;
    ++g_count;
    g_handler = handler;
    g_user = user;
    return true;
}

bool BaseSystem::init() { return init(CloseHandler(), nullptr); }

void BaseSystem::uninit() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_count == 0) return;
    if (--g_count == 0) {
        g_handler = CloseHandler();
        g_user = nullptr;
    }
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
