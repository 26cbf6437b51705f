#pragma once

// The clock and the tick period of the recording refresh (RecordManager). One object per
// process, kept in the foundation's singleton registry, which every module of the process
// shares: a test program that includes this header reaches the library's object and moves
// the clock instead of waiting 100 s for a re-announcement.

#include <atomic>
#include <cstdint>

#include "Base/Singleton.h"
#include "Base/Time.h"

namespace Ostrel {
namespace NorixSdk {

class RecordTiming {
public:
    typedef uint64_t (*Clock)();
    static constexpr unsigned kDefaultPeriodMs = 2000;

    // Level 9: outlives RecordManager (level 10) at process exit.
    static RecordTiming* instance() { return Base::SingleHolder<RecordTiming>::instance(9, 0); }

    // Milliseconds of the monotonic clock, or of the test's clock.
    uint64_t nowMs() const {
        const Clock c = m_clock.load(std::memory_order_acquire);
        return c ? c() : Base::Time::getCurrentMilliSecond();
    }
    unsigned periodMs() const { return m_periodMs.load(std::memory_order_relaxed); }
    // Refresh passes finished so far.
    uint64_t passes() const { return m_passes.load(std::memory_order_acquire); }
    void countPass() { m_passes.fetch_add(1, std::memory_order_acq_rel); }

    // Meant for tests: a clock to read instead of the monotonic one (null: the monotonic one),
    // and the period of refresh timers started afterwards (0: the default).
    void setClockForTests(Clock clock) { m_clock.store(clock, std::memory_order_release); }
    void setPeriodForTests(unsigned periodMs) {
        m_periodMs.store(periodMs ? periodMs : kDefaultPeriodMs, std::memory_order_relaxed);
    }

private:
    friend class Base::SingleHolder<RecordTiming>;
    RecordTiming() {}
    ~RecordTiming() {}

    std::atomic<Clock> m_clock{nullptr};
    std::atomic<unsigned> m_periodMs{kDefaultPeriodMs};
    std::atomic<uint64_t> m_passes{0};
};

}  // namespace NorixSdk
}  // namespace Ostrel
