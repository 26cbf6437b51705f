#include "Base/NamedMutex.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Base/Log.h"
#include "Base/Sha1.h"
#include "NameEncoding.h"

namespace Ostrel {
namespace Base {

namespace {

std::mutex g_dirLock;
std::string g_lockDir;  // empty: default

// One safe file-name component for any name.
std::string encodeName(const std::string& name) {
    std::string out = percentEncodeName(name.data(), name.size());
    if (out.empty() || out[0] == '.') out = "%" + out;  // never "", "." or ".."
    if (out.size() > 200) out = "sha1-" + Sha1::hexOf(name.data(), name.size());
    return out;
}

std::string defaultLockDir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/norix-locks";
    return "/tmp/norix-locks-" + std::to_string(unsigned(getuid()));
}

// The lock directory exists, is a real directory of ours and not open to others.
bool prepareDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
    if (st.st_mode & 0022) return false;  // writable by others: refuse
    return true;
}

}  // namespace

// NamedMutex -------------------------------------------------------------------------------

struct NamedMutex::Impl {
    int fd = -1;
    std::mutex lock;
    std::condition_variable released;
    bool held = false;     // this object holds (or is taking) the file lock
    std::thread::id owner;
    int depth = 0;
};

void NamedMutex::setLockDirectory(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_dirLock);
    g_lockDir = folder;
}

std::string NamedMutex::lockDirectory() {
    std::lock_guard<std::mutex> guard(g_dirLock);
    return g_lockDir.empty() ? defaultLockDir() : g_lockDir;
}

NamedMutex::NamedMutex(const std::string& name) : m_impl(new Impl), m_name(name) {
    std::string dir = lockDirectory();
    bool usable = prepareDir(dir);
    if (!usable) {
        bool explicitDir;
        {
            std::lock_guard<std::mutex> guard(g_dirLock);
            explicitDir = !g_lockDir.empty();
        }
        if (!explicitDir) {
            // $XDG_RUNTIME_DIR may name a folder that does not exist (any more): use /tmp.
            dir = "/tmp/norix-locks-" + std::to_string(unsigned(getuid()));
            usable = prepareDir(dir);
        }
    }
    if (!usable) {
        logerror("NamedMutex: lock directory %s is not usable\r\n", dir.c_str());
        return;
    }
    const std::string path = dir + "/" + encodeName(name) + ".lock";
    m_impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_impl->fd < 0) logerror("NamedMutex: cannot open %s (errno %d)\r\n", path.c_str(), errno);
}

NamedMutex::~NamedMutex() {
    if (m_impl->fd >= 0) {
        if (m_impl->held) ::flock(m_impl->fd, LOCK_UN);
        ::close(m_impl->fd);
    }
    delete m_impl;
}

bool NamedMutex::isOpen() const { return m_impl->fd >= 0; }

bool NamedMutex::tryEnter() {
    if (m_impl->fd < 0) return false;
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (m_impl->held) return false;  // held in this process through this object already
    int rc;
    do {
        rc = ::flock(m_impl->fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    m_impl->held = true;
    m_impl->owner = std::this_thread::get_id();
    m_impl->depth = 1;
    return true;
}

bool NamedMutex::enter() {
    if (m_impl->fd < 0) return false;
    const std::thread::id self = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> guard(m_impl->lock);
        if (m_impl->held && m_impl->owner == self) {
            ++m_impl->depth;
            return true;
        }
        m_impl->released.wait(guard, [this] { return !m_impl->held; });
        m_impl->held = true;  // reserved for this thread while it waits for the file lock
        m_impl->owner = self;
        m_impl->depth = 0;
    }
    int rc;
    do {
        rc = ::flock(m_impl->fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (rc != 0) {
        m_impl->held = false;
        m_impl->owner = std::thread::id();
        m_impl->released.notify_one();
        return false;
    }
    m_impl->depth = 1;
    return true;
}

bool NamedMutex::leave() {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (!m_impl->held || m_impl->owner != std::this_thread::get_id() || m_impl->depth <= 0)
        return false;
    if (--m_impl->depth > 0) return true;
    ::flock(m_impl->fd, LOCK_UN);
    m_impl->held = false;
    m_impl->owner = std::thread::id();
    m_impl->released.notify_one();
    return true;
}

// NamedSemaphore ---------------------------------------------------------------------------

namespace {
std::string semaphoreName(const std::string& name) {
    std::string encoded = encodeName(name);
    std::string full = "/norix-" + std::to_string(unsigned(getuid())) + "-" + encoded;
    if (full.size() > 250) full = "/norix-" + std::to_string(unsigned(getuid())) + "-sha1-" +
                                  Sha1::hexOf(name.data(), name.size());
    return full;
}
}  // namespace

struct NamedSemaphore::Impl {
    sem_t* sem = SEM_FAILED;
};

namespace {
// Where the C library keeps a named semaphore.
std::string semaphorePath(const std::string& sys) { return "/dev/shm/sem." + sys.substr(1); }

// Empty when the semaphore file may be used: a plain file of the effective user, closed to
// everybody else; else why not.
std::string semaphoreRefusal(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "is not a plain file";
    if (st.st_uid != geteuid())
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & 0077) return "is open to other users";
    return std::string();
}
}  // namespace

NamedSemaphore::NamedSemaphore(const std::string& name) : m_impl(new Impl), m_name(name) {
    const std::string sys = semaphoreName(name);
    const std::string path = semaphorePath(sys);
    for (int attempt = 0; attempt < 3 && m_impl->sem == SEM_FAILED; ++attempt) {
        m_impl->sem = ::sem_open(sys.c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (m_impl->sem != SEM_FAILED || errno != EEXIST) break;
        // It exists: use it only when it is ours and private, or another local user could
        // plant it to block or fake the posts. /dev/shm is sticky, so a file that is ours
        // before the open cannot be swapped for someone else's before the open.
        struct stat before;
        if (::lstat(path.c_str(), &before) != 0) continue;  // removed in between: create it
        std::string refusal = semaphoreRefusal(before);
        if (refusal.empty()) {
            m_impl->sem = ::sem_open(sys.c_str(), 0);
            if (m_impl->sem == SEM_FAILED) continue;
            struct stat after;
            if (::lstat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino ||
                after.st_dev != before.st_dev)
                refusal = "changed while it was opened";
            else
                refusal = semaphoreRefusal(after);
            if (refusal.empty()) break;
            ::sem_close(m_impl->sem);
            m_impl->sem = SEM_FAILED;
        }
        logerror("NamedSemaphore: refused %s: it %s\r\n", sys.c_str(), refusal.c_str());
        return;
    }
    if (m_impl->sem == SEM_FAILED)
        logerror("NamedSemaphore: cannot open %s (errno %d)\r\n", sys.c_str(), errno);
}

NamedSemaphore::~NamedSemaphore() {
    if (m_impl->sem != SEM_FAILED) ::sem_close(m_impl->sem);
    delete m_impl;
}

bool NamedSemaphore::isOpen() const { return m_impl->sem != SEM_FAILED; }

int NamedSemaphore::wait(int milliseconds) {
    if (m_impl->sem == SEM_FAILED) return 0;
    int rc;
    if (milliseconds < 0) {
        do {
            rc = ::sem_wait(m_impl->sem);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 1 : 0;
    }
    struct timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    do {
        rc = ::sem_clockwait(m_impl->sem, CLOCK_MONOTONIC, &deadline);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 1 : 0;
}

bool NamedSemaphore::post() {
    if (m_impl->sem == SEM_FAILED) return false;
    return ::sem_post(m_impl->sem) == 0;
}

bool NamedSemaphore::unlink(const std::string& name) {
    return ::sem_unlink(semaphoreName(name).c_str()) == 0;
}

}  // namespace Base
}  // namespace Ostrel
