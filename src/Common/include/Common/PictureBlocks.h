#pragma once

// Memory for decoded pictures, shared by the decoder plug-ins and the decoding stage. A block of
// a picture's size (a 1080p picture is 3 MiB) is touched page by page when it is first written,
// and every 4 KiB page costs a fault: a worker that starts many views at once spent more time in
// those faults than in decoding. Blocks of 2 MiB or more therefore take whole 2 MiB spans, start
// on a 2 MiB boundary and ask the kernel for huge pages (Base/MappedBlocks.h), so such a block
// costs a fault per 2 MiB; the rounding costs up to 2 MiB of memory a block (a 1080p block holds
// 4 MiB) and saves most of a start's page faults.
//
// Pictures are also decoded inside the application (views with a decoded-frame handler): blocks
// of kMappedBlockMin or more are mappings of their own, never malloc's, so that freeing them on
// another thread neither raises glibc's mmap threshold nor leaves memory in its arenas. Smaller
// blocks come from malloc. Blocks are given back with releasePictureBlock.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Base/MappedBlocks.h"

namespace Ostrel {
namespace Kel {
namespace Decoder {

constexpr size_t kPictureBlockHugeSize = Base::kHugePageSize;

namespace detail {
// Kept in the 64 bytes before every block: how to give it back.
struct PictureBlockHead {
    void* raw;    // malloc's block (mapped == 0)
    size_t size;  // the size asked for, when mapped
    size_t mapped;
};
constexpr size_t kPictureBlockHead = 64;
}  // namespace detail

// A block of `size` bytes, 64-byte aligned at least (2 MiB aligned from 2 MiB on); null without
// memory.
inline void* allocatePictureBlock(size_t size) {
    using detail::PictureBlockHead;
    using detail::kPictureBlockHead;
    if (size == 0) size = 1;
    if (size >= Base::kMappedBlockMin) {
        // One page in front of the block holds its head; it stays a small page.
        void* block = Base::mapBlock(size, Base::kMappedPage);
        if (!block) return nullptr;
        auto* head = reinterpret_cast<PictureBlockHead*>(static_cast<char*>(block) - kPictureBlockHead);
        *head = PictureBlockHead{nullptr, size, 1};
        return block;
    }
    void* raw = nullptr;
    if (::posix_memalign(&raw, 64, kPictureBlockHead + size) != 0) return nullptr;
    char* block = static_cast<char*>(raw) + kPictureBlockHead;
    *reinterpret_cast<PictureBlockHead*>(raw) = PictureBlockHead{raw, size, 0};
    return block;
}

inline void releasePictureBlock(void* block) {
    using detail::PictureBlockHead;
    if (!block) return;
    const PictureBlockHead head =
        *reinterpret_cast<const PictureBlockHead*>(static_cast<char*>(block) - detail::kPictureBlockHead);
    if (head.mapped)
        Base::unmapBlock(block, head.size, Base::kMappedPage);
    else
        std::free(head.raw);
}

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
