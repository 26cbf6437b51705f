#pragma once

// Named objects shared between the processes of one user.
//
// NamedMutex is an exclusive lock (flock) on a lock file named after the mutex in the lock
// directory; the kernel releases it when the holding process ends, however it ends. The lock
// directory is $XDG_RUNTIME_DIR/norix-locks when that is set, else /tmp/norix-locks-<uid>,
// created private to the user (setLockDirectory changes it). NamedSemaphore is a POSIX named
// semaphore "/norix-<uid>-<name>", used only when it is the user's own and private.
//
// Names may come from peers: they are mapped to one file or semaphore name by percent-
// encoding every byte but letters, digits, '.', '_' and '-' (long names by their SHA-1), so
// a name can never reach outside its directory.

#include <string>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

class BASE_API NamedMutex {
public:
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();  // releases the lock if this object holds it
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Takes the lock only when nobody holds it: true in one process at a time, and false
    // when it is held in this process already (by this or another NamedMutex object).
    bool tryEnter();
    // Waits for the lock. The thread that holds it through this object may enter again
    // (every enter and successful tryEnter needs its leave).
    bool enter();
    // Releases one level; the lock goes when the last level is released. False when the
    // calling thread does not hold it.
    bool leave();
    // The lock file or the lock directory could not be opened.
    bool isOpen() const;
    const std::string& name() const { return m_name; }

    // Where lock files go (for tests and special set-ups); empty restores the default.
    static void setLockDirectory(const std::string& folder);
    static std::string lockDirectory();

private:
    struct Impl;
    Impl* m_impl;
    std::string m_name;
};

class BASE_API NamedSemaphore {
public:
    // Opens (creating when missing, with count 0, mode 0600) the semaphore of that name. One
    // that exists is used only when it belongs to the effective user and is closed to others;
    // else the object stays closed (isOpen false) and the refusal is logged.
    explicit NamedSemaphore(const std::string& name);
    ~NamedSemaphore();
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Waits at most milliseconds (negative: without limit): non-zero when a post was taken,
    // 0 when the time ran out or the semaphore is not open.
    int wait(int milliseconds);
    // Adds one count; true on success.
    bool post();
    bool isOpen() const;
    const std::string& name() const { return m_name; }

    // Removes the name from the system (open objects stay usable); true when it existed.
    static bool unlink(const std::string& name);

private:
    struct Impl;
    Impl* m_impl;
    std::string m_name;
};

}  // namespace Base
}  // namespace Ostrel
