#include "Base/WaitClock.h"

namespace Ostrel {
namespace Base {

WaitClock::~WaitClock() = default;

namespace {

class SystemClock final : public WaitClock {
public:
    int64_t nowUs() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    int64_t deadlineUs) override {
        if (deadlineUs == kNever) {
            wake.wait(lock);
            return;
        }
        const int64_t left = deadlineUs - nowUs();
        if (left <= 0) return;
        wake.wait_for(lock, std::chrono::microseconds(left));
    }
};

}  // namespace

WaitClock* WaitClock::system() {
    static SystemClock* clock = new SystemClock();
    return clock;
}

int64_t ManualWaitClock::nowUs() {
    LockGuard lock(mutex_);
    return now_;
}

void ManualWaitClock::sleepUntil(std::unique_lock<std::mutex>& lock,
                                  std::condition_variable& wake, int64_t deadlineUs) {
    {
        // Counted while the sleeper still holds its own lock: whatever it looked at before
        // deciding to sleep happened before this count.
        LockGuard g(mutex_);
        if (deadlineUs <= now_) return;  // due already: look again at once
        ++idleSleeps_;
    }
    slept_.notify_all();
    wake.wait_for(lock, std::chrono::milliseconds(2));
}

void ManualWaitClock::advanceUs(int64_t us) {
    LockGuard lock(mutex_);
    now_ += us;
}

bool ManualWaitClock::waitIdle(std::chrono::milliseconds limit) {
    UniqueLock lock(mutex_);
    // Two more sleeps: the first may have begun before this call and be counted late.
    const uint64_t target = idleSleeps_ + 2;
    return slept_.wait_for(lock.native(), limit, [&]() REQUIRES(mutex_) { return idleSleeps_ >= target; });
}

}  // namespace Base
}  // namespace Ostrel
