// The pacing rules shared by the worker's pacing stage and the player library's record pacer,
// driven on a clock the test moves: one table, each case a short script of records handed on,
// waits, speed changes, steps, seeks and starved checks with what each must give.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Base/PacingClock.h"
#include "Base/WaitClock.h"

using namespace Ostrel::Base;

namespace {

enum Op {
    Advance,    // a: ms the clock moves on
    Play,       // a: stamp of a video record that must be due now; it is handed on
    PlayAudio,  // a: stamp of an audio record that must be due now; it is handed on
    Hand,       // a: stamp of a video record handed on without waiting for it (stepping)
    HandAudio,  // a: the same for an audio record
    Wait,       // a: stamp of a record that is not due yet; b: µs from now until it is
    Queue,      // a: stamp of a paced record queued behind the front
    Arrive,     // a record came in
    Fast,
    Slow,
    Normal,
    Resume,
    Restart,    // the owner starts playing
    StepOnce,
    Seek,       // a: position, ms
    Clear,
    PlayTime,   // a: the play time, ms
    Speed,      // a: the speed exponent
    Stepping,   // a: 1 while stepping, 0 otherwise
    Starved,    // a: 0 when a report is due now, -1 when none can be due, else µs until the next
};

struct Step {
    Op op;
    int64_t a = 0;
    int64_t b = 0;
};

struct Case {
    const char* name;
    bool live;
    std::vector<Step> steps;
};

void runCase(const Case& c) {
    ManualWaitClock clock;
    PacingClock pacing(&clock);
    pacing.setLive(c.live);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        int64_t at = -1;
        switch (s.op) {
            case Advance: clock.advanceMs(s.a); break;
            case Play:
            case PlayAudio:
                ASSERT_TRUE(pacing.due(uint32_t(s.a), &at)) << "record " << s.a << " not due, due in " << at - clock.nowUs() << " us";
                pacing.released(uint32_t(s.a), s.op == Play);
                break;
            case Hand:
            case HandAudio: pacing.released(uint32_t(s.a), s.op == Hand); break;
            case Wait:
                ASSERT_FALSE(pacing.due(uint32_t(s.a), &at)) << "record " << s.a << " due now";
                EXPECT_EQ(s.b, at - clock.nowUs()) << "record " << s.a;
                break;
            case Queue: pacing.queued(uint32_t(s.a)); break;
            case Arrive: pacing.arrived(); break;
            case Fast: pacing.faster(); break;
            case Slow: pacing.slower(); break;
            case Normal: pacing.normalSpeed(); break;
            case Resume: pacing.resumed(); break;
            case Restart: pacing.restartStarved(); break;
            case StepOnce: pacing.step(); break;
            case Seek: pacing.seek(uint32_t(s.a)); break;
            case Clear: pacing.clear(); break;
            case PlayTime: EXPECT_EQ(uint32_t(s.a), pacing.playTimeMs()); break;
            case Speed: EXPECT_EQ(int(s.a), pacing.speedExponent()); break;
            case Stepping: EXPECT_EQ(s.a != 0, pacing.stepping()); break;
            case Starved: {
                const bool now = pacing.starved(&at);
                if (s.a == 0) {
                    EXPECT_TRUE(now);
                } else {
                    ASSERT_FALSE(now) << "starved report due now";
                    if (s.a < 0)
                        EXPECT_EQ(WaitClock::kNever, at);
                    else
                        EXPECT_EQ(s.a, at - clock.nowUs());
                }
                break;
            }
        }
    }
}

TEST(PacingClock, Rules) {
    const uint32_t wrap = 0xFFFFFFF0u;  // 16 ms before the stamps wrap around
    const Case cases[] = {
        {"first record anchors, the next is due by its stamp", false,
         {{Play, 1000}, {Wait, 1040, 40000}, {Advance, 39}, {Wait, 1040, 1000}, {Advance, 1}, {Play, 1040}}},
        {"2x and 4x", false, {{Fast}, {Speed, 1}, {Play, 0}, {Wait, 40, 20000}, {Fast}, {Speed, 2}, {Wait, 40, 10000}}},
        {"16x is the top, 2500 us for 40 ms", false,
         {{Fast}, {Fast}, {Fast}, {Fast}, {Fast}, {Speed, 4}, {Play, 0}, {Wait, 40, 2500}}},
        {"1/16x is the bottom", false,
         {{Slow}, {Slow}, {Slow}, {Slow}, {Slow}, {Speed, -4}, {Play, 0}, {Wait, 40, 640000}, {Normal}, {Speed, 0}}},
        {"a speed change re-anchors on the last record handed on", false,
         {{Play, 0}, {Advance, 20}, {Fast}, {Fast}, {Wait, 40, 10000}}},
        {"a steady stream keeps its anchor past 10 s", false,
         {{Play, 0}, {Advance, 10000}, {Play, 10000}, {Wait, 10040, 40000}}},
        {"gaps under 10 s each are waited for, however far from the anchor", false,
         {{Play, 0}, {Wait, 6000, 6000000}, {Advance, 6000}, {Play, 6000}, {Wait, 12000, 6000000}}},
        {"a jump forward by more than 10 s is due at once and keeps its spacing", false,
         {{Play, 0}, {Play, 60000}, {Wait, 60040, 40000}}},
        {"a jump back by more than 10 s is due at once", false, {{Play, 20000}, {Play, 9000}, {Wait, 9040, 40000}}},
        {"a jump of exactly 10 s is waited for", false, {{Play, 0}, {Wait, 10000, 10000000}}},
        {"stamps wrapping around 2^32 are 40 ms apart", false, {{Play, wrap}, {Wait, wrap + 40, 40000}}},
        {"file: late by 1 s is caught up", false, {{Play, 0}, {Advance, 1040}, {Play, 40}, {Play, 80}}},
        {"file: late by more than 1 s re-anchors", false, {{Play, 0}, {Advance, 1041}, {Play, 40}, {Wait, 80, 40000}}},
        {"live: late by 300 ms is caught up", true, {{Play, 0}, {Advance, 340}, {Play, 40}, {Play, 80}}},
        {"live: late by more than 300 ms re-anchors", true, {{Play, 0}, {Advance, 341}, {Play, 40}, {Wait, 80, 40000}}},
        {"live: more than 1 s queued behind the front re-anchors on it", true,
         {{Play, 0}, {Queue, 1041}, {Play, 40}, {Wait, 80, 40000}}},
        {"live: 1 s queued behind the front is paced", true, {{Play, 0}, {Queue, 1040}, {Wait, 40, 40000}}},
        {"file: the queue behind the front does not count", false, {{Play, 0}, {Queue, 5000}, {Wait, 40, 40000}}},
        {"a resume re-anchors on the last record: no burst after a pause", false,
         {{Play, 0}, {Advance, 5000}, {Resume}, {Wait, 40, 40000}}},
        {"clear forgets the anchor and the last record", false,
         {{Play, 0}, {Clear}, {Resume}, {Advance, 5}, {Play, 5000}, {Wait, 5040, 40000}}},
        {"play time: the base is the first paced record, audio counts until video is seen", false,
         {{PlayTime, 0}, {HandAudio, 1000}, {PlayTime, 0}, {HandAudio, 1500}, {PlayTime, 500}, {Hand, 2000},
          {PlayTime, 1000}, {HandAudio, 2500}, {PlayTime, 1000}}},
        {"play time never goes below 0", false, {{Play, 1000}, {Play, 900}, {PlayTime, 0}}},
        {"seek: the next paced record's play time is the position", false,
         {{Play, 0}, {Advance, 40}, {Play, 40}, {Seek, 5000}, {PlayTime, 5000}, {Play, 700000}, {PlayTime, 5000},
          {Wait, 700040, 40000}, {Advance, 40}, {Play, 700040}, {PlayTime, 5040}}},
        {"steps: one video record each; audio takes none", false,
         {{Stepping, 0}, {StepOnce}, {StepOnce}, {Stepping, 1}, {HandAudio, 0}, {Stepping, 1}, {Hand, 40},
          {Stepping, 1}, {Hand, 80}, {Stepping, 0}, {Resume}, {Wait, 120, 40000}}},
        {"a resume ends stepping", false, {{StepOnce}, {Resume}, {Stepping, 0}}},
        {"starved: never before the first record", false, {{Starved, -1}, {Advance, 5000}, {Starved, -1}}},
        {"starved: a second after the last arrival, then once a second", false,
         {{Arrive}, {Advance, 999}, {Starved, 1000}, {Advance, 1}, {Starved, 0}, {Starved, 1000000}, {Advance, 1000},
          {Starved, 0}}},
        {"starved: an arrival, a start or a resume counts again", false,
         {{Arrive}, {Advance, 900}, {Arrive}, {Advance, 900}, {Starved, 100000}, {Restart}, {Starved, 1000000},
          {Advance, 900}, {Resume}, {Starved, 1000000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runCase(c);
    }
}

}  // namespace
