#pragma once

// Threads for work that comes and goes with its owner: a login's network workers, schedulers
// and message handlers, made at each login and ended at each logout.
//
// A KeptThread is used as a std::thread is: it runs the function it is given, join() waits for
// the function to return (its captured state destroyed), detach() lets it run on alone. What
// differs is what becomes of the operating-system thread: when the function has returned, the
// thread is not ended but parked, and the next KeptThread runs on it.
//
// Why: glibc gives each new thread one of its arenas (up to eight per core), and a thread made
// anew at every login or stream takes a different one each time. The long-lived objects such a
// thread allocates then end up spread over every arena, each holding free memory around them
// that it cannot give back, and the process grows hour after hour with a flat heap. A kept
// thread keeps its arena, so the same work lands in the same place each time.
//
// Lifetime: parked threads end at the last BaseSystem::uninit (it joins them), so that after
// the SDK's Cleanup no thread of ours runs; the next BaseSystem::init keeps threads again. A
// function that is still running then (a detached one) ends its thread when it returns. At most
// kMaxParked threads wait parked; one more ends instead. A process that never calls
// BaseSystem::init keeps its parked threads until it exits. A child made by fork() starts with
// no parked thread.
//
// Threads: every member may be called from any thread, but one KeptThread object from one thread
// at a time, as with std::thread. join() from the kept thread itself is an error (it would wait
// for itself); compare get_id() with std::this_thread::get_id() and detach() there instead.
//
// The function starts on a thread named "[Kept]", with the signal mask and priority of the thread
// that first made it and whatever thread_local state its earlier functions left (the library's
// last error is cleared between functions): a function that needs its own name or fresh
// thread_local state sets it.

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

class BASE_API KeptThread {
public:
    // Parked threads kept at most; a thread that finds as many parked when its function returns
    // ends instead.
    static constexpr unsigned kMaxParked = 64;

    KeptThread() noexcept = default;
    // Runs f on a parked thread, or on a new one when none is parked. Throws std::system_error
    // when no thread can be made, as std::thread does.
    template <class F, class = typename std::enable_if<
                           !std::is_same<typename std::decay<F>::type, KeptThread>::value>::type>
    explicit KeptThread(F&& f) {
        start(std::function<void()>(std::forward<F>(f)));
    }
    KeptThread(KeptThread&& other) noexcept : m_run(std::move(other.m_run)) {}
    // std::terminate when this one is still joinable, as with std::thread.
    KeptThread& operator=(KeptThread&& other) noexcept;
    // std::terminate when still joinable, as with std::thread.
    ~KeptThread();
    KeptThread(const KeptThread&) = delete;
    KeptThread& operator=(const KeptThread&) = delete;

    bool joinable() const noexcept { return m_run != nullptr; }
    // Waits until the function has returned and its state is destroyed, and, when its thread is
    // not kept (parked threads at their most, or after endParked), until that thread has ended:
    // nothing of it runs once join() returns. std::system_error
    // (invalid_argument) when not joinable, (resource_deadlock_would_occur) from the kept
    // thread itself.
    void join();
    // The function runs on; nobody waits for it. std::system_error when not joinable.
    void detach();
    // The thread that runs the function; std::thread::id() when not joinable.
    std::thread::id get_id() const noexcept;

    // Ends and joins every parked thread; threads still running a function end when it returns.
    // Until resume(), no thread is parked. Called by the last BaseSystem::uninit.
    static void endParked();
    // Threads are parked again. Called by BaseSystem::init.
    static void resume();
    // Threads parked now (for tests).
    static unsigned parkedCount();

    struct Run;

private:
    void start(std::function<void()> f);
    std::shared_ptr<Run> m_run;
};

}  // namespace Base
}  // namespace Ostrel
