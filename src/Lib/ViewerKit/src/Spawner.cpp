#include "Spawner.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace Ostrel {
namespace ViewerKit {

namespace {
// How often the thread looks for ended children while it has any.
const std::chrono::milliseconds kReapPeriod(10);

// The kernel's layout of a signal action (rt_sigaction), which the child sets without the C
// library: a sanitizer's wrapper of sigaction would change its own tables, which the child shares.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};
constexpr int kKernelSignals = 64;

// The child of the vfork in forkExec: it shares the parent's memory and borrows the spawning
// thread's stack until execve, so it makes system calls only, changes nothing of the parent's and
// never returns. `mask` is the spawning thread's signal mask from before the vfork.
[[noreturn]] void startChild(char* const* argv, int reportFd, pid_t parent, const sigset_t* mask) {
    // The application's handlers back to the default action: one run here would work on the
    // parent's memory. Ignored signals stay ignored, as across a fork and an exec.
    for (int sig = 1; sig <= kKernelSignals; ++sig) {
        KernelSigaction current{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof(uint64_t)) != 0) continue;
        if (current.handler == SIG_DFL || current.handler == SIG_IGN) continue;
        KernelSigaction byDefault{};
        byDefault.handler = SIG_DFL;
        ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof(uint64_t));
    }
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, nullptr, sizeof(uint64_t));
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (pid_t(::syscall(SYS_getppid)) != parent) ::syscall(SYS_exit_group, 127);  // the spawning thread is gone
    // Descriptors of the parent (sockets, files) do not leak into the worker.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::syscall(SYS_execve, argv[0], argv, environ);
    // Failed: the error goes to the parent through the report pipe (execve closes it otherwise).
    const int e = errno;
    ::syscall(SYS_write, reportFd, &e, sizeof e);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}
}  // namespace

Spawner::Spawner(ExitHandler onExit, TickHandler onTick) : onExit_(std::move(onExit)), onTick_(std::move(onTick)) {}

Spawner::~Spawner() { stop(); }

bool Spawner::start() {
    Base::LockGuard lk(lock_);
    if (running_) return true;
    stopping_ = false;
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (...) {
        return false;
    }
    running_ = true;
    return true;
}

void Spawner::stop() {
    {
        Base::LockGuard lk(lock_);
        if (!running_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    Base::LockGuard lk(lock_);
    running_ = false;
    tasks_.clear();
}

void Spawner::runOnThread(const std::function<void()>& task) {
    Base::UniqueLock lk(lock_);
    if (!running_ || stopping_) return;
    bool done = false;
    tasks_.push_back([&] {
        task();
        Base::LockGuard g(lock_);
        done = true;
        reaped_.notify_all();
    });
    wake_.notify_all();
    reaped_.wait(lk.native(), [&]() REQUIRES(lock_) { return done || !running_; });
}

void Spawner::loop() {
    Base::UniqueLock lk(lock_);
    for (;;) {
        while (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lk.unlock();
            task();
            lk.lock();
        }
        if (stopping_) break;
        if (children_.empty())
            wake_.wait(lk.native(), [this]() REQUIRES(lock_) { return stopping_ || !tasks_.empty() || !children_.empty(); });
        else
            wake_.wait_for(lk.native(), kReapPeriod, [this]() REQUIRES(lock_) { return stopping_ || !tasks_.empty(); });
        lk.unlock();
        reap();
        if (onTick_) onTick_();
        lk.lock();
    }
    // Nothing outlives the thread that started it: PR_SET_PDEATHSIG would kill the workers now
    // anyway; they are killed and reaped here so that no zombie is left.
    std::vector<pid_t> left = children_;
    lk.unlock();
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (onExit_) onExit_(pid, status);
    }
    lk.lock();
    children_.clear();
    running_ = false;
    reaped_.notify_all();
}

void Spawner::reap() {
    std::vector<pid_t> mine;
    {
        Base::LockGuard lk(lock_);
        mine = children_;
    }
    for (pid_t pid : mine) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r != pid) continue;
        {
            Base::LockGuard lk(lock_);
            children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
            finished_.emplace_back(pid, status);
            if (finished_.size() > 64) finished_.erase(finished_.begin());
        }
        if (onExit_) onExit_(pid, status);
        reaped_.notify_all();
    }
}

pid_t Spawner::forkExec(const std::vector<std::string>& argv, std::string* error) {
    if (argv.empty()) return -1;
    // Everything the child needs is made before the fork: after it, the child (sharing this
    // process's memory until its exec) makes system calls only (startChild).
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    const pid_t parent = ::getpid();
    // vfork, not fork: a fork copies the page tables of the whole application and write-protects
    // every page of it until the child's exec, so with a large heap the start took hundreds of
    // milliseconds and every thread of the application then faulted on its next write to each of
    // its pages. The child borrows this thread's memory and stack instead, and this thread waits
    // until the child has called execve or ended. No signal handler of the application may run in
    // the child meanwhile: every signal is blocked across the vfork, and the child resets the
    // handlers before it unblocks them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) startChild(args.data(), report[1], parent, &old);
    const int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = forkErrno;
    ::close(report[1]);
    if (pid < 0) {
        if (error) *error = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        return -1;
    }
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (error) *error = argv[0] + ": " + std::strerror(childErrno);
        return -1;
    }
    Base::LockGuard lk(lock_);
    children_.push_back(pid);
    return pid;
}

pid_t Spawner::spawn(const std::vector<std::string>& argv, std::string* error) {
    pid_t pid = -1;
    std::string why = "the library is stopping";
    runOnThread([&] { pid = forkExec(argv, &why); });
    if (pid < 0 && error) *error = why;
    return pid;
}

int Spawner::runToEnd(const std::vector<std::string>& argv, int timeoutMs, std::string* error) {
    const pid_t pid = spawn(argv, error);
    if (pid < 0) return -1;
    auto find = [&]() REQUIRES(lock_) {
        return std::find_if(finished_.begin(), finished_.end(),
                            [&](const std::pair<pid_t, int>& f) { return f.first == pid; });
    };
    {
        Base::UniqueLock lk(lock_);
        if (reaped_.wait_for(lk.native(), std::chrono::milliseconds(timeoutMs),
                             [&]() REQUIRES(lock_) { return find() != finished_.end() || !running_; }) &&
            find() != finished_.end()) {
            auto it = find();
            const int status = it->second;
            finished_.erase(it);
            return status;
        }
    }
    if (error) *error = argv[0] + " did not end in time";
    terminate(pid, 0);
    return -1;
}

void Spawner::terminate(pid_t pid, int graceMs) {
    if (pid <= 0) return;
    Base::UniqueLock lk(lock_);
    auto reapedYet = [&]() REQUIRES(lock_) {
        return std::find(children_.begin(), children_.end(), pid) == children_.end() || !running_;
    };
    if (reapedYet()) return;
    ::kill(pid, graceMs > 0 ? SIGTERM : SIGKILL);
    if (graceMs > 0 && !reaped_.wait_for(lk.native(), std::chrono::milliseconds(graceMs), reapedYet))
        ::kill(pid, SIGKILL);
    wake_.notify_all();
    reaped_.wait(lk.native(), reapedYet);
}

}  // namespace ViewerKit
}  // namespace Ostrel
