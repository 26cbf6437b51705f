#include "Base/BaseSystem.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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

// The trims of releaseFreedMemory: requested by any thread, made by one thread of its own.
// Never destroyed: its thread may still wait on it while the process's statics are destroyed.
struct Releaser {
    std::mutex lock;
    std::condition_variable wake;
    bool requested = false;  // a trim is due
    bool started = false;    // the thread runs
    std::chrono::steady_clock::time_point last;  // when the last trim ended
    std::atomic<unsigned long long> trims{0};
};

Releaser& releaser() {
    static Releaser* r = new Releaser;
    return *r;
}

void releaseLoop(Releaser* r) {
    ::pthread_setname_np(::pthread_self(), "[MemRelease]");
    const std::chrono::milliseconds interval(BaseSystem::kReleaseIntervalMs);
    std::unique_lock<std::mutex> lk(r->lock);
    for (;;) {
        r->wake.wait(lk, [r] { return r->requested; });
        // Requests until the interval has passed share this trim.
        const auto due = r->last + interval;
        while (std::chrono::steady_clock::now() < due) r->wake.wait_until(lk, due);
        r->requested = false;
        lk.unlock();
        ::malloc_trim(0);
        lk.lock();
        r->last = std::chrono::steady_clock::now();
        r->trims.fetch_add(1);
    }
}

}  // namespace

void BaseSystem::setProcessMemory() {
    if (!userSets("glibc.malloc.arena_max", "MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kArenaMax);
    if (!userSets("glibc.malloc.mmap_threshold", "MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    // Each raise of the mmap threshold before this call also raised the trim threshold (to twice
    // the new one), which keeps that much free memory at the top of every arena.
    if (!userSets("glibc.malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_")) ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void BaseSystem::releaseFreedMemory() {
    Releaser& r = releaser();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.requested = true;
        if (r.started) {
            r.wake.notify_one();
            return;
        }
        try {
            std::thread(releaseLoop, &r).detach();
            r.started = true;
            return;
        } catch (...) {
            r.requested = false;
        }
    }
    // No thread to be had: the caller trims.
    ::malloc_trim(0);
    r.trims.fetch_add(1);
}

unsigned long long BaseSystem::freedMemoryReleases() { return releaser().trims.load(); }

}  // namespace Base
}  // namespace Ostrel
