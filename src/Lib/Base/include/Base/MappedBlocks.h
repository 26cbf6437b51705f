#pragma once

// Large blocks in mappings of their own, given back to the system when they are freed.
//
// glibc maps a large malloc block on its own, and when such a block is freed it raises its mmap
// threshold to the block's size: from then on blocks of that size come from the heap, where a
// block freed on another thread (a picture, a receive buffer) leaves free memory the arena keeps.
// A library inside an application must not change the application's malloc settings to stop
// that, so its large blocks never go through malloc: they are mapped here and unmapped when
// freed. Blocks of 2 MiB or more take whole 2 MiB spans on a 2 MiB boundary and ask the kernel
// for huge pages, so their first writes fault once per 2 MiB rather than once per 4 KiB page;
// where the kernel gives none, the advice does nothing.
//
// Header only, so that decoder plug-ins, which link no library of ours, use the same code.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace Ostrel {
namespace Base {

// Blocks from this size on are mapped by their users rather than taken from malloc (glibc's
// own mmap threshold starts here).
constexpr size_t kMappedBlockMin = size_t(128) << 10;
constexpr size_t kMappedPage = 4096;
constexpr size_t kHugePageSize = size_t(2) << 20;

// The bytes a block of `size` bytes maps: whole pages, or whole 2 MiB spans from 2 MiB on.
inline size_t mappedLength(size_t size) {
    const size_t unit = size >= kHugePageSize ? kHugePageSize : kMappedPage;
    if (size == 0) size = 1;
    if (size > SIZE_MAX - 2 * unit) return 0;
    return (size + unit - 1) / unit * unit;
}

// A block of mappedLength(size) bytes, zero filled, page aligned (2 MiB aligned from 2 MiB on),
// with `front` more bytes (a multiple of kMappedPage) mapped just before it for the caller's own
// header. Null without memory.
inline void* mapBlock(size_t size, size_t front = 0) {
    const size_t length = mappedLength(size);
    if (length == 0 || front % kMappedPage != 0) return nullptr;
    const bool huge = length >= kHugePageSize;
    const size_t slack = huge ? kHugePageSize : 0;
    if (length > SIZE_MAX - front - slack) return nullptr;
    const size_t total = front + length + slack;
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    uintptr_t block = start + front;
    if (huge) {
        block = (block + kHugePageSize - 1) & ~uintptr_t(kHugePageSize - 1);
        // The over-mapped ends go back at once.
        if (block - front > start) ::munmap(base, block - front - start);
        const uintptr_t end = block + length;
        if (end < start + total) ::munmap(reinterpret_cast<void*>(end), start + total - end);
        // Advice only: a kernel that refuses it leaves small pages.
        ::madvise(reinterpret_cast<void*>(block), length, MADV_HUGEPAGE);
    }
    return reinterpret_cast<void*>(block);
}

// Gives back a block of mapBlock(size, front).
inline void unmapBlock(void* block, size_t size, size_t front = 0) {
    if (!block) return;
    ::munmap(static_cast<char*>(block) - front, front + mappedLength(size));
}

// A buffer owned like a unique_ptr<char[]>: a mapping of its own from kMappedBlockMin bytes on,
// from malloc below that.
class MappedBuffer {
public:
    MappedBuffer() = default;
    // `size` bytes; empty (get() null) without memory.
    explicit MappedBuffer(size_t size) : m_size(size) {
        m_data = static_cast<char*>(size >= kMappedBlockMin ? mapBlock(size) : std::malloc(size ? size : 1));
        if (!m_data) m_size = 0;
    }
    MappedBuffer(MappedBuffer&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
    MappedBuffer& operator=(MappedBuffer&& other) noexcept {
        if (this != &other) {
            release();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    ~MappedBuffer() { release(); }

    char* get() const { return m_data; }
    size_t size() const { return m_size; }
    explicit operator bool() const { return m_data != nullptr; }
    void reset() { release(); }

private:
    void release() {
        if (m_data && m_size >= kMappedBlockMin)
            unmapBlock(m_data, m_size);
        else
            std::free(m_data);
        m_data = nullptr;
        m_size = 0;
    }
    char* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace Base
}  // namespace Ostrel
