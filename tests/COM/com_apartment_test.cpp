// Apartments and posted messages: delivery on the owning thread, payloads freed exactly once
// whatever becomes of the target, and no handler running after its target is destroyed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "COM/Apartment.h"

using namespace Ostrel::COM;

namespace {

std::atomic<int> g_freed{0};
void countFree(intptr_t payload) {
    delete reinterpret_cast<int*>(payload);
    ++g_freed;
}

intptr_t newPayload(int v) { return reinterpret_cast<intptr_t>(new int(v)); }

class ApartmentTest : public ::testing::Test {
protected:
    void SetUp() override { g_freed = 0; }
};

TEST_F(ApartmentTest, PostsFromOtherThreadsRunOnTheApartmentThreadInOrder) {
    Apartment& apartment = Apartment::current();
    std::vector<int> seen;
    std::thread::id handlerThread;
    int target = apartment.createTarget([&](uint32_t message, uintptr_t wParam, intptr_t lParam) {
        handlerThread = std::this_thread::get_id();
        EXPECT_EQ(message, 0x8065u);
        EXPECT_EQ(wParam, 1u);
        seen.push_back(*reinterpret_cast<int*>(lParam));
        countFree(lParam);  // the handler owns the payload
    });
    ASSERT_GT(target, 0);
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(postMessage(target, 0x8065, 1, newPayload(i), &countFree));
    });
    poster.join();
    EXPECT_TRUE(seen.empty());  // nothing runs until the apartment pumps
    ASSERT_TRUE(apartment.pumpUntil([&] { return seen.size() == 100; }, 10000));
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(g_freed, 100);
    destroyTarget(target);
}

TEST_F(ApartmentTest, PostToDestroyedOrUnknownTargetFailsAndFreesPayload) {
    Apartment& apartment = Apartment::current();
    int ran = 0;
    int target = apartment.createTarget([&](uint32_t, uintptr_t, intptr_t lParam) { ++ran; countFree(lParam); });
    // Queued before the target goes: dropped and freed by the destruction.
    EXPECT_TRUE(postMessage(target, 1, 0, newPayload(1), &countFree));
    EXPECT_TRUE(postMessage(target, 1, 0, newPayload(2), &countFree));
    destroyTarget(target);
    EXPECT_EQ(g_freed, 2);
    EXPECT_FALSE(isTarget(target));
    EXPECT_FALSE(postMessage(target, 1, 0, newPayload(3), &countFree));
    EXPECT_FALSE(postMessage(0, 1, 0, newPayload(4), &countFree));
    EXPECT_FALSE(postMessage(-5, 1, 0, newPayload(5), &countFree));
    EXPECT_EQ(g_freed, 5);
    apartment.pump();
    EXPECT_EQ(ran, 0);
    // Ids are not reused.
    int next = apartment.createTarget([](uint32_t, uintptr_t, intptr_t) {});
    EXPECT_GT(next, target);
    destroyTarget(next);
}

TEST_F(ApartmentTest, ThreadEndFreesPendingPayloadsAndKillsItsTargets) {
    int target = 0;
    std::thread owner([&] {
        target = Apartment::current().createTarget([](uint32_t, uintptr_t, intptr_t lParam) { countFree(lParam); });
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(postMessage(target, 1, 0, newPayload(i), &countFree));
    });
    owner.join();
    EXPECT_EQ(g_freed, 10);
    EXPECT_FALSE(postMessage(target, 1, 0, newPayload(0), &countFree));
    EXPECT_EQ(g_freed, 11);
}

TEST_F(ApartmentTest, FullQueueRefusesWithoutBlocking) {
    Apartment& apartment = Apartment::current();
    int target = apartment.createTarget([](uint32_t, uintptr_t, intptr_t lParam) { countFree(lParam); });
    size_t accepted = 0;
    for (size_t i = 0; i < kMaxQueuedMessages + 5; ++i) {
        if (postMessage(target, 1, 0, newPayload(0), &countFree)) ++accepted;
    }
    EXPECT_EQ(accepted, kMaxQueuedMessages);
    EXPECT_EQ(g_freed, 5);
    EXPECT_EQ(apartment.pump(), static_cast<int>(kMaxQueuedMessages));
    EXPECT_EQ(g_freed, static_cast<int>(kMaxQueuedMessages + 5));
    destroyTarget(target);
}

TEST_F(ApartmentTest, HandlerMayDestroyItsTargetAndThrow) {
    Apartment& apartment = Apartment::current();
    int target = 0;
    int ran = 0;
    target = apartment.createTarget([&](uint32_t, uintptr_t, intptr_t lParam) {
        ++ran;
        countFree(lParam);
        destroyTarget(target);
        throw std::runtime_error("dropped");
    });
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(postMessage(target, 1, 0, newPayload(i), &countFree));
    apartment.pump();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(g_freed, 3);
}

TEST_F(ApartmentTest, DestroyOnAnotherThreadWaitsForTheRunningHandler) {
    Apartment& apartment = Apartment::current();
    std::atomic<bool> inHandler{false};
    std::atomic<bool> release{false};
    std::atomic<bool> handlerDone{false};
    int target = apartment.createTarget([&](uint32_t, uintptr_t, intptr_t lParam) {
        countFree(lParam);
        inHandler = true;
        while (!release) std::this_thread::yield();
        handlerDone = true;
    });
    ASSERT_TRUE(postMessage(target, 1, 0, newPayload(0), &countFree));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        while (!inHandler) std::this_thread::yield();
        destroyTarget(target);
        EXPECT_TRUE(handlerDone.load());  // the handler finished before destroyTarget returned
        destroyed = true;
    });
    std::thread releaser([&] {
        while (!inHandler) std::this_thread::yield();
        // Give the destroyer every chance to pass the handler if it could.
        for (int i = 0; i < 1000 && !destroyed; ++i) std::this_thread::yield();
        EXPECT_FALSE(destroyed.load());
        release = true;
    });
    apartment.pump();
    destroyer.join();
    releaser.join();
    EXPECT_TRUE(destroyed);
}

TEST_F(ApartmentTest, ManyPostersWhileTargetIsDestroyedLoseNothing) {
    Apartment& apartment = Apartment::current();
    std::atomic<int> handled{0};
    int target = apartment.createTarget([&](uint32_t, uintptr_t, intptr_t lParam) {
        countFree(lParam);
        ++handled;
    });
    std::atomic<int> posted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                postMessage(target, 1, 0, newPayload(i), &countFree);
                ++posted;
            }
        });
    }
    apartment.pumpUntil([&] { return handled > 50; }, 10000);
    destroyTarget(target);
    for (auto& p : posters) p.join();
    apartment.pump();
    // Every payload was freed exactly once: by a handler, by the destruction or by a failed post.
    EXPECT_EQ(g_freed, posted.load());
}

}  // namespace
