#pragma once

// The thread that starts and watches the worker processes.
//
// A worker is started with PR_SET_PDEATHSIG, which fires when the *thread* that forked it ends,
// not the process: so every fork (a vfork, which copies nothing of the application) happens on
// this one long-lived thread, which lives from the library's start to its stop. The same thread reaps the workers it started (and only those: other
// children of the process are left alone) and reports each exit through the exit handler, on this
// thread.
//
// While children run, the thread also calls the tick handler every reap period (about 10 ms).
//
// Thread safety: every call may come from any thread except the exit and tick handlers', which
// must not call spawn, runToEnd, terminate or stop.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Base/ThreadAnnotations.h"

namespace Ostrel {
namespace ViewerKit {

class Spawner {
public:
    typedef std::function<void(pid_t pid, int status)> ExitHandler;

    typedef std::function<void()> TickHandler;

    explicit Spawner(ExitHandler onExit, TickHandler onTick = TickHandler());
    ~Spawner();  // stop()
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    bool start();
    // Ends the thread. Children still running are killed (SIGKILL) and reaped first.
    void stop();

    // Starts argv[0] with argv (the file must be executable; no shell, no search path). The pid,
    // or -1 with error when it cannot be started (the exec failed: not found, not executable,
    // not a program).
    pid_t spawn(const std::vector<std::string>& argv, std::string* error);
    // Starts argv and waits up to timeoutMs for it to end: its exit status (waitpid form), or -1
    // when it could not be started or did not end in time (then it is killed).
    int runToEnd(const std::vector<std::string>& argv, int timeoutMs, std::string* error);
    // SIGTERM, then SIGKILL after graceMs when still running; waits until the child is reaped.
    void terminate(pid_t pid, int graceMs);

private:
    void loop();
    void runOnThread(const std::function<void()>& task);
    pid_t forkExec(const std::vector<std::string>& argv, std::string* error);  // on the thread
    void reap();                                                              // on the thread

    ExitHandler onExit_;
    TickHandler onTick_;
    Base::AnnotatedMutex lock_;
    std::condition_variable wake_;
    std::condition_variable reaped_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(lock_);
    std::vector<pid_t> children_ GUARDED_BY(lock_);  // started here and not reaped yet
    // Reaped lately, with the status (runToEnd).
    std::vector<std::pair<pid_t, int>> finished_ GUARDED_BY(lock_);
    bool stopping_ GUARDED_BY(lock_) = false;
    bool running_ GUARDED_BY(lock_) = false;
    std::thread thread_;
};

}  // namespace ViewerKit
}  // namespace Ostrel
