#pragma once

// Free memory that malloc keeps in its arenas, made on purpose for the suites that check it is
// given back: threads that each allocate blocks below the mmap threshold and write them, then
// free all but the last, so that free() itself cannot return them (only the top of an arena
// goes back on free). Suites outside tests/Base include it as "../Base/ArenaMemory.h".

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
    // `threads` threads, all started at once, each make `perThread` bytes in 32 KiB blocks
    // (written, so resident). All stay in use until freeBlocks().
    KeptArenaMemory(int threads, size_t perThread) {
        constexpr size_t kBlock = 32 * 1024;
        blocks_.resize(size_t(threads));
        pthread_barrier_t started;
        pthread_barrier_init(&started, nullptr, unsigned(threads));
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                std::vector<void*>& blocks = blocks_[size_t(i)];
                blocks.reserve(perThread / kBlock);
                pthread_barrier_wait(&started);
                for (size_t bytes = 0; bytes + kBlock <= perThread; bytes += kBlock) {
                    void* b = std::malloc(kBlock);
                    if (!b) break;
                    std::memset(b, 0x5a, kBlock);
                    blocks.push_back(b);
                }
            });
        }
        for (std::thread& t : workers) t.join();
        pthread_barrier_destroy(&started);
    }
    // Frees every thread's blocks but its last: the highest block of an arena is some thread's
    // last (threads sharing an arena took theirs in turn from its top), so what is freed lies
    // below a block in use and stays in the arena.
    void freeBlocks() {
        for (std::vector<void*>& blocks : blocks_) {
            for (size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
            if (!blocks.empty()) blocks.erase(blocks.begin(), blocks.end() - 1);
        }
    }
    ~KeptArenaMemory() {
        for (std::vector<void*>& blocks : blocks_)
            for (void* b : blocks) std::free(b);
    }
    KeptArenaMemory(const KeptArenaMemory&) = delete;
    KeptArenaMemory& operator=(const KeptArenaMemory&) = delete;

private:
    std::vector<std::vector<void*>> blocks_;
};

}  // namespace testmem
