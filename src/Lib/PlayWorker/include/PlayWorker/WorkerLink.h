#pragma once

// The worker's end of its link to the parent, as the dispatcher uses it: write a record, resolve
// an address the parent gave, allocate and free blocks of the shared data area.
//
// ShareMemManager (ShareMemManager.h) is the real link (a Base ShareMEMBuffer the worker attaches
// to, never creates). The dispatcher talks to the WorkerLink interface only, so that it can also be
// driven in one process (LocalLink.h: tests, the fuzz target) over a data area without a second
// process.
//
// Thread safety: every call may come from any thread.

#include <cstdint>

#include "PlayWorker/ProcessMessage.h"

namespace Ostrel {
namespace PlayWorker {

class WorkerLink {
public:
    virtual ~WorkerLink() = default;
    // One record to the parent: true when written, false when the ring is full.
    virtual bool write(const PROCESS_MESSAGE& message) = 0;
    // The parent's bytes at address, when [address, address + length) lies inside the parent's
    // part of the data area; else null. The parent's books are its own: the caller copies the
    // bytes once and checks the copy, and a release of anything but the start of a block the
    // parent handed out is refused by the parent. length 0 is refused.
    virtual void* fromAddress(uint32_t address, uint32_t length) = 0;
    // A new block of the data area and its 32-bit address; null when the area is full.
    virtual void* allocate(uint32_t size, uint32_t& address) = 0;
    // Frees a block (a pointer fromAddress or allocate gave); anything else is ignored.
    virtual void release(void* block) = 0;
};

}  // namespace PlayWorker
}  // namespace Ostrel
