#pragma once

// Memory for decoded pictures, shared by the decoder plug-ins and the decoding stage. A block of
// a picture's size (a 1080p picture is 3 MiB) is touched page by page when it is first written,
// and every 4 KiB page costs a fault: a worker that starts many views at once spent more time in
// those faults than in decoding. Blocks of 2 MiB or more are therefore rounded up to whole 2 MiB
// spans, start on a 2 MiB boundary and ask the kernel for huge pages, so such a block costs a
// fault per 2 MiB; the rounding costs up to 2 MiB of memory a block (a 1080p block holds 4 MiB)
// and saves most of a start's page faults. Where the kernel gives no huge pages (switched off,
// or none free), the advice does nothing and the block is ordinary memory. Blocks are given back
// with releasePictureBlock.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace Ostrel {
namespace Kel {
namespace Decoder {

constexpr size_t kPictureBlockHugeSize = size_t(2) << 20;

// A block of `size` bytes, 64-byte aligned at least; null without memory.
inline void* allocatePictureBlock(size_t size) {
    if (size == 0) size = 1;
    const size_t alignment = size >= kPictureBlockHugeSize ? kPictureBlockHugeSize : 64;
    if (alignment == kPictureBlockHugeSize) {
        if (size > SIZE_MAX - kPictureBlockHugeSize) return nullptr;
        size = (size + kPictureBlockHugeSize - 1) / kPictureBlockHugeSize * kPictureBlockHugeSize;
    }
    void* block = nullptr;
    if (::posix_memalign(&block, alignment, size) != 0) return nullptr;
    // Advice only: a kernel that refuses it leaves small pages.
    if (alignment == kPictureBlockHugeSize) ::madvise(block, size, MADV_HUGEPAGE);
    return block;
}

inline void releasePictureBlock(void* block) { std::free(block); }

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
