/*
 * Checks how ZRS_CallbackFifo4 passes queued argument sets to a single callback. Without a
 * callback, records wait in the queue; installing one posts a drain to a task worker, and a later
 * push may deliver on the pushing thread instead. The tests pin down order, the limit of ten
 * waiting records, deliveries that never overlap, and the waiting done when the callback is
 * cleared or the FIFO destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "CallbackFifo.h"
#include "TestUtil.h"

using namespace Ostrel::ZRS;
using zrstest::waitFor;

namespace {
using Fifo = ZRS_CallbackFifo4<void*, std::string, int, std::string>;

// Collects deliveries from whichever thread runs the callback. Entry i of threads is the thread
// that delivered entry i of seen, as both are appended under one lock.
struct Recorder {
    std::mutex m;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(s);
        threads.push_back(std::this_thread::get_id());
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
};
}  // namespace

TEST(CallbackFifo, QueuedRecordsAreDeliveredInOrderOnATaskWorkerOnceInstalled) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    Fifo fifo(tm);
    Recorder rec;
    for (int i = 0; i < 3; ++i) fifo.push(nullptr, "r" + std::to_string(i), i, "");
    EXPECT_EQ(rec.size(), 0u);
    fifo.setCallback([&](void*, const std::string& a, int, const std::string&) { rec.add(a); });
    ASSERT_TRUE(waitFor([&] { return rec.size() == 3; }));
    EXPECT_EQ(rec.seen, (std::vector<std::string>{"r0", "r1", "r2"}));
    // The records were queued before the callback came, so they must arrive through the posted
    // task and not inside setCallback on the installing thread.
    EXPECT_NE(rec.threads[0], std::this_thread::get_id());
}

TEST(CallbackFifo, AtMostTenRecordsWaitTheNewestIsLost) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    Fifo fifo(tm);
    Recorder rec;
    // Pushes "0" to "10", one more than fits. The queue refuses the newcomer and keeps the older
    // ones, so "9" is the last to arrive.
    for (int i = 0; i < 11; ++i) fifo.push(nullptr, std::to_string(i), i, "");
    fifo.setCallback([&](void*, const std::string& a, int, const std::string&) { rec.add(a); });
    ASSERT_TRUE(waitFor([&] { return rec.size() == 10; }));
    // Ten arrivals alone would not prove the loss; the pause gives an eleventh record time to show
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rec.size(), 10u);
    EXPECT_EQ(rec.seen.back(), "9");
}

TEST(CallbackFifo, ConcurrentPushersNeverRunTheCallbackTwiceAtOnce) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    Fifo fifo(tm);
    std::atomic<int> inside{0}, total{0};
    std::atomic<bool> overlap{false};
    fifo.setCallback([&](void*, const std::string&, int, const std::string&) {
        if (inside.fetch_add(1) != 0) overlap = true;
        // Gives up the processor while the counter is raised, which makes an overlapping delivery
        // far more likely to be caught.
        std::this_thread::yield();
        inside.fetch_sub(1);
        total.fetch_add(1);
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 500; ++i) fifo.push(nullptr, "", i, "");
        });
    for (auto& t : ts) t.join();
    // Records beyond 10 waiting at once may be dropped; the delivered ones never overlap.
    ASSERT_TRUE(waitFor([&] { return fifo.queued() == 0; }));
    EXPECT_GT(total.load(), 0);
    EXPECT_FALSE(overlap.load());
}

TEST(CallbackFifo, ClearingWaitsForADeliveryOnAnotherThreadButNotForItself) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    Fifo fifo(tm);
    std::atomic<bool> inCallback{false}, callbackDone{false};
    std::atomic<bool> clearedInside{false};
    fifo.setCallback([&](void*, const std::string& a, int, const std::string&) {
        if (a == "self") {
            fifo.setCallback(nullptr);  // must return at once
            clearedInside = true;
            return;
        }
        inCallback = true;
        // Long enough that the clearing below starts while this delivery is still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        callbackDone = true;
    });
    // A push may run the callback on its own thread, so it gets a separate one; otherwise the test
    // thread could sit in the callback instead of clearing it.
    std::thread pusher([&] { fifo.push(nullptr, "slow", 0, ""); });
    ASSERT_TRUE(waitFor([&] { return inCallback.load(); }));
    fifo.setCallback(nullptr);
    // True just when setCallback(nullptr) waited for the other thread to leave the callback. This
    // lets an owner free what the callback uses right after clearing.
    EXPECT_TRUE(callbackDone.load());
    pusher.join();

    // A fresh FIFO whose callback clears itself.
    Fifo fifo2(tm);
    // Here the clearing call comes from inside the delivery. Waiting for that delivery to end
    // would be waiting for itself, a deadlock.
    fifo2.setCallback([&](void*, const std::string&, int, const std::string&) {
        fifo2.setCallback(nullptr);
        clearedInside = true;
    });
    fifo2.push(nullptr, "self", 0, "");
    // Delivered on the pushing thread or, when the drain task that installing the callback
    // posted takes the record first, on a task worker: either way the clearing returns.
    EXPECT_TRUE(waitFor([&] { return clearedInside.load(); }));
}

TEST(CallbackFifo, SecondDelegateIsIgnoredAndClearedFifoKeepsRecords) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    Fifo fifo(tm);
    Recorder first, second;
    fifo.setCallback([&](void*, const std::string& a, int, const std::string&) { first.add(a); });
    // The first callback is still installed, so this one is dropped without an error and "x" goes
    // to first.
    fifo.setCallback([&](void*, const std::string& a, int, const std::string&) { second.add(a); });
    fifo.push(nullptr, "x", 0, "");
    // Delivered on the pushing thread or, when the task that installing the callback posted
    // takes the record first, on a task worker.
    ASSERT_TRUE(waitFor([&] { return first.size() == 1u; }));
    EXPECT_EQ(second.size(), 0u);
    fifo.setCallback(nullptr);
    fifo.push(nullptr, "y", 0, "");
    // Clearing does not make room for a new callback: this one is ignored too, and "y" stays in
    // the queue. To change the receiver, a new FIFO is needed.
    fifo.setCallback([&](void*, const std::string& a, int, const std::string&) { second.add(a); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 0u);
    EXPECT_EQ(fifo.queued(), 1u);
}

TEST(CallbackFifo, DestroyingWaitsForADeliveryOnATaskWorker) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    auto fifo = std::make_unique<Fifo>(tm);
    std::atomic<bool> started{false}, done{false};
    // Queued before the callback exists, so the delivery has to come from a worker and this thread
    // stays free to destroy the FIFO.
    fifo->push(nullptr, "a", 0, "");
    fifo->setCallback([&](void*, const std::string&, int, const std::string&) {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    // The callback writes to locals of this test, so the destructor must not return while a
    // delivery is running.
    fifo.reset();
    EXPECT_TRUE(done.load());
}
