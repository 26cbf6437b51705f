#pragma once

// Apartments and posted messages: the stand-in for a thread's window message queue.
//
// Every thread that creates objects has one apartment, made on first use. A message target
// (the stand-in for a window) is an integer id that belongs to the apartment of the thread
// that created it: positive, below 2^31 and never reused within the process.
//
//  - postMessage may be called from any thread. It never blocks on the receiving thread:
//    it appends to the apartment's queue under a short lock. It fails (false) when the
//    target does not exist or was destroyed, or when the queue holds kMaxQueuedMessages;
//    the payload is then freed at once with the given function.
//  - A delivered message runs its target's handler on the apartment's thread when that
//    thread pumps; the handler then owns the payload (lParam). A message whose target is
//    destroyed before it runs is dropped and its payload freed.
//  - destroyTarget: after it returns the target's handler does not run and will not run.
//    Called on another thread while the handler runs, it waits for the handler to return;
//    a handler may destroy its own target. (So a handler must not wait for a thread that is
//    destroying a target of the same apartment.)
//  - When the thread ends, its apartment goes: its targets are destroyed and pending payloads
//    freed.
//  - A handler that throws is caught; the exception is dropped.
//  - Sources: other work of the thread beside posted messages (the X connection of its
//    panes). A source's descriptor is watched by waitFd() with the queue, and every pump()
//    runs the source, readable or not (a connection may hold events it has read already).

#include <cstdint>
#include <functional>
#include <memory>

#include "COM/COMExport.h"

namespace Ostrel {
namespace COM {

typedef void (*PayloadFree)(intptr_t lParam);
typedef std::function<void(uint32_t message, uintptr_t wParam, intptr_t lParam)> MessageHandler;

constexpr size_t kMaxQueuedMessages = 10000;

class COM_API Apartment {
public:
    // The calling thread's apartment.
    static Apartment& current();

    ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    // A new target in this apartment (call on its thread).
    int createTarget(MessageHandler handler);
    // A file descriptor that polls readable while messages wait or a source's descriptor is
    // readable (for a host's poll loop).
    int waitFd() const;
    // Adds a source (call on the apartment's thread); its id, or 0 when fd cannot be watched.
    // run() is called on this thread by every pump and returns how much work it did.
    int addSource(int fd, std::function<int()> run);
    void removeSource(int id);
    // Runs the sources, then the messages waiting now (not those they post); returns how many
    // messages ran.
    int pump();
    // Pumps until done() returns true or timeoutMs passes (checked after every message and
    // at the start); true when done() returned true.
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs);
    // Waits up to timeoutMs for a message, then pumps; returns how many ran.
    int waitAndPump(int timeoutMs);

    struct Core;

private:
    Apartment();
    std::shared_ptr<Core> m_core;
};

COM_API bool postMessage(int target, uint32_t message, uintptr_t wParam, intptr_t lParam,
                         PayloadFree freePayload);
// True while the target exists.
COM_API bool isTarget(int target);
COM_API void destroyTarget(int target);

}  // namespace COM
}  // namespace Ostrel
