#pragma once

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

struct ThreadInternal;

// Base of every worker thread. A derived class supplies threadProc, a loop that runs
// while looping() is true:
//
//     void threadProc() override {
//         while (looping()) { ...work, waiting at most a short while at a time... }
//     }
//
// createThread starts the thread and returns once the new thread has entered (the start
// handshake); destroyThread asks the loop to end and waits until the thread has left.
//
// A derived class whose threadProc uses its own members must call destroyThread in its own
// destructor: by the time ~Thread runs, the derived part is already gone.
//
// Priorities use the library's scale: 1 is the most urgent, 64 is normal, 127 the least
// urgent (policy 1 forces the most urgent class). They are applied as best effort through
// the thread's nice value; a change the system refuses is ignored.
class BASE_API Thread {
public:
    // name: shown to the operating system (cut to 15 bytes there); null gives "Nonamed".
    // stackSize: bytes, 0 for the platform default.
    explicit Thread(const char* name, int priority = 64, int policy = 0, int stackSize = 0);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread; true once it has entered its body. False when it is already
    // running or could not be started (then it stays stopped).
    bool createThread();
    // Clears looping and waits until the body has returned. False when not running.
    // Called from the thread itself it only clears looping and returns true at once.
    bool destroyThread();
    // Clears looping without waiting; always true.
    bool cancelThread();
    // True from createThread until someone asks the body to end.
    bool looping() const;
    // True while the thread is inside its body.
    bool isRunning() const;
    // The operating-system id of the thread (-1 before it entered).
    int threadId() const;
    const char* name() const;
    int priority() const;
    int policy() const;

    static void sleep(int milliseconds);
    // The operating-system id of the calling thread.
    static int getCurrentThreadID();

    // The platform priority class of a library priority number:
    // 15 time-critical, 2 highest, 1 above normal, 0 normal, -1 below normal,
    // -2 lowest, -15 idle. Policy 1 always gives 15.
    static int platformPriority(int priority, int policy);
    // The nice offset used for a platform priority class (added to the process's own
    // nice value when the thread starts).
    static int niceOffset(int platformPriority);

    // The thread body; runs on the new thread.
    virtual void threadProc() = 0;

private:
    static void* entry(void* arg);
    ThreadInternal* m_internal;
};

}  // namespace Base
}  // namespace Ostrel
