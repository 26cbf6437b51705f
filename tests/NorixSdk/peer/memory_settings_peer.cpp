// A process of its own for the allocator settings an application has when it calls
// NORIX_SDK_Init (they are process-wide). It first raises glibc's dynamic mmap threshold as an
// application may have done (a 2 MiB block mapped and freed), with the argument "mallopt" also
// sets them itself (mmap threshold 1 MiB, trim threshold 4 MiB, at most 2 arenas), then calls
// NORIX_SDK_Init and prints one line of what the allocator does from then on:
//   mapped <0|1> trimmed <0|1> arenas <n>
// trimmed: freeing a 400 KiB block at the top of the main arena gave the memory back (the trim
// threshold is below it); mapped: a 600 KiB block the arena's top cannot serve is a mapping of
// its own (the mmap threshold is at most that); arenas: how many arenas exist once 32 threads
// allocated at once.
// "error: <text>" when something could not be done, "skip: <text>" when the allocator is not
// glibc's (sanitizer builds).

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "norix/norix_sdk.h"

namespace {

// Where the probes' blocks are kept while they are measured, so that the compiler cannot drop
// a malloc and free pair that nothing else reads.
void* volatile g_kept = nullptr;

int arenaCount() {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    if (!out) return -1;
    malloc_info(0, out);
    std::fclose(out);
    const std::string xml(buffer, size);
    std::free(buffer);
    int n = 0;
    for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++n;
    return n;
}

// 32 threads that, all started, each allocate and hold a block until all of them have: each
// needs an arena of its own unless a cap makes them share.
void allocateOnManyThreads() {
    constexpr int kThreads = 32;
    pthread_barrier_t started, allocated;
    pthread_barrier_init(&started, nullptr, kThreads);
    pthread_barrier_init(&allocated, nullptr, kThreads);
    std::vector<void*> blocks(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            pthread_barrier_wait(&started);
            blocks[size_t(i)] = std::malloc(256);
            pthread_barrier_wait(&allocated);
            std::free(blocks[size_t(i)]);
        });
    }
    for (std::thread& t : threads) t.join();
    pthread_barrier_destroy(&started);
    pthread_barrier_destroy(&allocated);
}

}  // namespace

int main(int argc, char** argv) {
    // What an application may have done before: a mapped block freed raises glibc's dynamic
    // mmap threshold to its size (and the trim threshold to twice that).
    g_kept = std::malloc(2 << 20);
    if (!g_kept) return std::printf("error: no memory\n"), 1;
    std::memset(g_kept, 1, 2 << 20);
    std::free(g_kept);
    const struct mallinfo2 probe = mallinfo2();
    if (probe.arena == 0 && probe.hblkhd == 0) return std::printf("skip: this build's allocator keeps no glibc arenas\n"), 0;

    if (argc > 1 && std::strcmp(argv[1], "mallopt") == 0) {
        if (!mallopt(M_MMAP_THRESHOLD, 1 << 20) || !mallopt(M_TRIM_THRESHOLD, 4 << 20) || !mallopt(M_ARENA_MAX, 2))
            return std::printf("error: mallopt refused\n"), 1;
    }

    if (NORIX_SDK_Init() != 0) return std::printf("error: init failed\n"), 1;

    // A 400 KiB block at the top of the main arena, freed: given back at once (the top falls
    // below it) only when the trim threshold is below that. This also leaves the top small, so
    // that the next block cannot come out of it.
    void* top = std::malloc(400 * 1024);
    if (!top) return std::printf("error: no memory\n"), 1;
    std::memset(top, 1, 400 * 1024);
    g_kept = top;
    std::free(g_kept);
    const bool trimmed = mallinfo2().keepcost < 300 * 1024;

    const size_t mappedBefore = mallinfo2().hblkhd;
    g_kept = std::malloc(600 * 1024);
    const bool mapped = mallinfo2().hblkhd >= mappedBefore + 600 * 1024;
    std::free(g_kept);

    allocateOnManyThreads();
    std::printf("mapped %d trimmed %d arenas %d\n", int(mapped), int(trimmed), arenaCount());
    NORIX_SDK_Cleanup();
    return 0;
}
