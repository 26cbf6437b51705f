// The gate between a media session's callbacks and its channel: a stop waits until no other
// thread is inside, also when the stop comes from a thread that is inside itself (a collection
// that stops its channel from one of its handlers).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "SessionGate.h"

using Ostrel::MediaDock::SessionGate;

namespace {

// A thread that goes through the gate and stays inside until told to leave.
class Visitor {
public:
    explicit Visitor(SessionGate& gate) : thread_([this, &gate] {
        SessionGate::Pass pass(gate);
        std::unique_lock<std::mutex> lk(lock_);
        inside_ = true;
        changed_.notify_all();
        changed_.wait(lk, [this] { return leave_; });
    }) {
        std::unique_lock<std::mutex> lk(lock_);
        changed_.wait(lk, [this] { return inside_; });
    }
    ~Visitor() {
        leave();
        thread_.join();
    }
    void leave() {
        std::lock_guard<std::mutex> lk(lock_);
        leave_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool leave_ = false;
    std::thread thread_;
};

// Runs waitIdle on a thread of its own, optionally from inside the gate, and tells when it
// returned. A wait that never returns is left behind (the test has failed by then).
class Waiter {
public:
    Waiter(std::shared_ptr<SessionGate> gate, bool fromInside) : state_(std::make_shared<State>()) {
        std::thread([gate, fromInside, s = state_] {
            std::unique_ptr<SessionGate::Pass> pass;
            if (fromInside) pass.reset(new SessionGate::Pass(*gate));
            {
                std::lock_guard<std::mutex> lk(s->lock);
                s->started = true;
                s->changed.notify_all();
            }
            gate->waitIdle();
            std::lock_guard<std::mutex> lk(s->lock);
            s->returned = true;
            s->changed.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lk(state_->lock);
        state_->changed.wait(lk, [this] { return state_->started; });
    }
    bool returnedWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(state_->lock);
        return state_->changed.wait_for(lk, limit, [this] { return state_->returned; });
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool started = false;
        bool returned = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace

TEST(SessionGate, AStopFromInsideWaitsForTheOtherThreadsAndNoLonger) {
    auto gate = std::make_shared<SessionGate>(nullptr, nullptr);
    auto other = std::make_unique<Visitor>(*gate);
    Waiter stop(gate, /*fromInside=*/true);
    EXPECT_FALSE(stop.returnedWithin(std::chrono::milliseconds(50))) << "returned with another thread inside";
    other.reset();  // the other thread leaves; the stopping thread is still inside
    EXPECT_TRUE(stop.returnedWithin(std::chrono::seconds(5))) << "the stop never heard that the other thread left";
}

TEST(SessionGate, AStopFromOutsideWaitsUntilNobodyIsInside) {
    auto gate = std::make_shared<SessionGate>(nullptr, nullptr);
    auto first = std::make_unique<Visitor>(*gate);
    auto second = std::make_unique<Visitor>(*gate);
    Waiter stop(gate, /*fromInside=*/false);
    first.reset();
    EXPECT_FALSE(stop.returnedWithin(std::chrono::milliseconds(50))) << "returned with a thread inside";
    second.reset();
    EXPECT_TRUE(stop.returnedWithin(std::chrono::seconds(5)));
    // A closed gate lets calls pass without the channel.
    gate->close();
    SessionGate::Pass late(*gate);
    EXPECT_EQ(late.channel(), nullptr);
}
