#pragma once

// What the suites that check where large blocks live read: the heap malloc has in use, and
// whether a page is mapped at all. Suites outside tests/Base include it as
// "../Base/MappedMemory.h".

#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace testmem {

// Bytes malloc has handed out and not had back: its arenas' and the blocks it mapped itself.
inline size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Whether heapInUse tells anything: the sanitizers' allocators take malloc's place, and mallinfo2
// then reads all zeros whatever is allocated.
inline bool heapReadable() {
    void* volatile probe = std::malloc(4000);
    const bool readable = heapInUse() != 0;
    std::free(probe);
    return readable;
}

// Whether the page at p is mapped in this process.
inline bool pageMapped(const void* p) {
    unsigned char resident = 0;
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(4095));
    return ::mincore(page, 1, &resident) == 0 || errno != ENOMEM;
}

}  // namespace testmem
