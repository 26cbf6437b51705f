#pragma once

// The one harness of the stage tests: a stage between a fake upstream (an output pin whose
// push() offers a record to the stage's input pin) and a fake downstream (an input pin that
// keeps what arrives and can answer -7). pull() waits with a time limit; arrivals carry the
// time of the clock the test moves, when one is given. pushFromThreads() is the stress mode.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../Base/WaitFor.h"
#include "Base/MediaPackage.h"
#include "Common/Filter.h"
#include "testbed/InertFilter.h"
#include "Stages/StageClock.h"
#include "TestCipher.h"

namespace stagetest {

using testcipher::aes;
using testcipher::keyCheck;

using namespace Ostrel::Kel::Decoder;
using Ostrel::Base::MediaPackage;
using Ostrel::Stages::ManualStageClock;
using Ostrel::Stages::StageClock;
using namespace std::chrono_literals;

// A record made by hand.
inline MediaPackage* makeRecord(uint8_t type, uint32_t ts, uint32_t seq, const std::string& payload,
                                uint8_t codec = 1, uint8_t packageId = 0) {
    auto* p = new MediaPackage(type, codec, packageId, uint32_t(payload.size()), ts, seq, nullptr);
    if (!payload.empty()) p->addFrameData(payload.data());
    return p;
}

struct Arrival {
    uint8_t type = 0;
    uint8_t codec = 0;
    uint8_t packageId = 0;
    uint32_t ts = 0;
    uint32_t seq = 0;
    std::string payload;
    std::string record;   // every byte of the record
    const void* address = nullptr;  // of the package object, to tell copies apart
    int64_t atUs = 0;     // clock time of arrival (0 without a clock)
};

using testbed::InertFilter;

class Upstream : public ISourceFilter, public InertFilter {
public:
    Upstream() : InertFilter("Upstream"), out_(createGuidString().c_str(), "HarnessOut", this) {}
    void connectTo(IInputPin* in) {
        out_.connect(in);
        in->setConnectedPin(&out_);
    }
    // Offers p; a record refused with -7 is deleted here (the test only sees the answer).
    int push(MediaPackage* p) {
        IInputPin* peer = out_.getConnectedPin();
        if (!peer) {
            delete p;
            return -4;
        }
        int rc = peer->receive(p);
        if (rc == FILTER_BUSY) delete p;
        return rc;
    }
    IOutputPin* pin() { return &out_; }
    void request(char*) override {}

private:
    OutputPin out_;
};

class Downstream : public ITargetFilter, public InertFilter {
public:
    Downstream() : InertFilter("Downstream"), in_(createGuidString().c_str(), "HarnessIn", 0, this) {}
    void attachTo(IOutputPin* out) {
        out->connect(&in_);
        in_.setConnectedPin(out);
    }
    IInputPin* pin() { return &in_; }
    void setClock(StageClock* clock) { clock_ = clock; }
    // Answers -7 to the next `answers` offers (always, with `always`).
    void setBusy(int answers, bool always = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = answers;
        alwaysBusy_ = always;
    }

    int receive(MediaPackage* p, char* pinId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++offers_;
        changed_.notify_all();
        if (pinId != in_.getId() || !p) {
            delete p;
            return -4;
        }
        if (alwaysBusy_ || busy_ > 0) {
            if (busy_ > 0) --busy_;
            return FILTER_BUSY;
        }
        Arrival a;
        a.type = p->getFrameType();
        a.codec = p->getCodecID();
        a.packageId = p->getPackageID();
        a.ts = p->getTimeStamp();
        a.seq = p->getSequence();
        a.payload.assign(p->getFrameBuffer(), p->getFrameSize());
        a.record.assign(p->getBuffer(), p->size());
        a.address = p;
        a.atUs = clock_ ? clock_->nowUs() : 0;
        got_.push_back(std::move(a));
        ++taken_;
        delete p;
        return 0;
    }

    // The oldest arrival not pulled yet, waiting up to `limit`.
    std::optional<Arrival> pull(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !got_.empty(); })) return std::nullopt;
        Arrival a = std::move(got_.front());
        got_.pop_front();
        return a;
    }
    std::optional<Arrival> tryPull() { return pull(0ms); }
    // Waits until `n` records in all have been taken.
    bool waitTaken(size_t n, std::chrono::milliseconds limit = 10s) {
        return testwait::waitFor(mutex_, changed_, [&] { return taken_ >= n; }, limit);
    }
    bool waitOffers(size_t n, std::chrono::milliseconds limit = 10s) {
        return testwait::waitFor(mutex_, changed_, [&] { return offers_ >= n; }, limit);
    }
    size_t taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    size_t offers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return offers_;
    }
    // Every arrival not pulled yet.
    std::vector<Arrival> drain() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Arrival> all(got_.begin(), got_.end());
        got_.clear();
        return all;
    }

    void endOfStream() override {}
    void flush() override {}

private:
    InputPin in_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Arrival> got_;
    size_t offers_ = 0;
    size_t taken_ = 0;
    int busy_ = 0;
    bool alwaysBusy_ = false;
    StageClock* clock_ = nullptr;
};

// A stage wired between the fakes (either side may be absent).
struct Harness {
    Harness(IInputPin* in, IOutputPin* out) {
        if (in) up.connectTo(in);
        if (out) down.attachTo(out);
    }
    int push(MediaPackage* p) { return up.push(p); }
    std::optional<Arrival> pull(std::chrono::milliseconds limit = 10s) { return down.pull(limit); }

    // Pushes from `threads` threads at once; make(thread, i) builds each record. Returns the
    // number of records taken (answer 0).
    template <class Make>
    size_t pushFromThreads(int threads, int perThread, Make make) {
        std::vector<std::thread> workers;
        std::mutex m;
        size_t accepted = 0;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                size_t mine = 0;
                for (int i = 0; i < perThread; ++i)
                    if (up.push(make(t, i)) == 0) ++mine;
                std::lock_guard<std::mutex> lock(m);
                accepted += mine;
            });
        }
        for (auto& w : workers) w.join();
        return accepted;
    }

    Upstream up;
    Downstream down;
};

}  // namespace stagetest
