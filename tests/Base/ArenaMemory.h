#pragma once

// Free memory that malloc keeps in its arenas, made on purpose for the suites that check it is
// given back: threads that each allocate blocks below the mmap threshold, write them, free them
// and keep one small block above them, so that free() itself cannot return them (only the top
// of an arena goes back on free). Suites outside tests/Base include it as "../Base/ArenaMemory.h".

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace testmem {

// The resident size of this process in bytes (0 when /proc cannot tell).
inline size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

class KeptArenaMemory {
public:
    // `threads` threads, all started, each make `perThread` bytes in 32 KiB blocks; once every
    // thread has made its blocks each takes a small block (above all of them, also where
    // threads share an arena), and once all have, each frees the rest.
    KeptArenaMemory(int threads, size_t perThread) {
        pins_.resize(size_t(threads), nullptr);
        pthread_barrier_t started, made, pinned;
        pthread_barrier_init(&started, nullptr, unsigned(threads));
        pthread_barrier_init(&made, nullptr, unsigned(threads));
        pthread_barrier_init(&pinned, nullptr, unsigned(threads));
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                constexpr size_t kBlock = 32 * 1024;
                std::vector<void*> blocks;
                blocks.reserve(perThread / kBlock);
                pthread_barrier_wait(&started);
                for (size_t bytes = 0; bytes + kBlock <= perThread; bytes += kBlock) {
                    void* b = std::malloc(kBlock);
                    if (!b) break;
                    std::memset(b, 0x5a, kBlock);
                    blocks.push_back(b);
                }
                pthread_barrier_wait(&made);
                pins_[size_t(i)] = std::malloc(64);
                pthread_barrier_wait(&pinned);
                for (void* b : blocks) std::free(b);
            });
        }
        for (std::thread& t : workers) t.join();
        pthread_barrier_destroy(&started);
        pthread_barrier_destroy(&made);
        pthread_barrier_destroy(&pinned);
    }
    ~KeptArenaMemory() {
        for (void* p : pins_) std::free(p);
    }
    KeptArenaMemory(const KeptArenaMemory&) = delete;
    KeptArenaMemory& operator=(const KeptArenaMemory&) = delete;

private:
    std::vector<void*> pins_;
};

}  // namespace testmem
