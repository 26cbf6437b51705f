#pragma once

// The clock a pacing thread reads and sleeps on. The real one is the monotonic clock; tests use
// ManualWaitClock, which stands still until the test moves it, so pacing is checked exactly and
// never slowly.
//
// A thread sleeps through sleepUntil() with its own lock held on entry and on return (the lock is
// released while asleep, like std::condition_variable::wait). Every sleep may end early (a
// notify of `wake`, or a spurious wake): the sleeper looks at its state and the time again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "Base/BaseExport.h"
#include "Base/ThreadAnnotations.h"

namespace Ostrel {
namespace Base {

class BASE_API WaitClock {
public:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

    virtual ~WaitClock();
    // Microseconds on this clock.
    virtual int64_t nowUs() = 0;
    // Sleeps until the clock reaches deadlineUs (kNever: until woken), or until `wake` is
    // notified. `lock` locks the mutex that guards the sleeper's state.
    virtual void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            int64_t deadlineUs) = 0;

    // The monotonic clock, shared by every user (never deleted).
    static WaitClock* system();
};

// A clock that moves only when a test says so. Sleepers poll it every 2 ms of real time, so a
// move reaches them without any link from the clock to the sleeper.
class BASE_API ManualWaitClock : public WaitClock {
public:
    explicit ManualWaitClock(int64_t startUs = 1000000) : now_(startUs) {}

    int64_t nowUs() override;
    void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    int64_t deadlineUs) override;

    void advanceUs(int64_t us);
    void advanceMs(int64_t ms) { advanceUs(ms * 1000); }

    // Waits until a sleeper went to sleep, with nothing due at the current time, after this
    // call began: then everything due by now has been done. False after `limit` of real time.
    bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    AnnotatedMutex mutex_;
    std::condition_variable slept_;
    int64_t now_ GUARDED_BY(mutex_);
    uint64_t idleSleeps_ GUARDED_BY(mutex_) = 0;
};

}  // namespace Base
}  // namespace Ostrel
