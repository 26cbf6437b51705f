#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Base/RingQueue.h"

using Ostrel::Base::RingQueue;

namespace {

std::vector<int> drain(RingQueue<int>& q) {
    std::vector<int> out;
    while (!q.empty()) out.push_back(q.pop());
    return out;
}

}  // namespace

// Items leave in the order they came, across the end of the ring and across growth with the
// ring wrapped (the case where a copy in storage order would reorder them).
TEST(RingQueue, KeepsOrderAcrossWrapAndGrowth) {
    struct Case {
        const char* name;
        size_t reserved;
        int popFirst;  // pushed and popped before the run, to move the head inside the ring
        int pushes;
    };
    const Case cases[] = {
        {"fits, head at 0", 4, 0, 4},
        {"fits, wrapped", 4, 3, 4},
        {"grows, head at 0", 4, 0, 11},
        {"grows while wrapped", 4, 3, 11},
        {"grows from empty", 0, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingQueue<int> q(c.reserved);
        for (int i = 0; i < c.popFirst; ++i) q.push(-1);
        for (int i = 0; i < c.popFirst; ++i) EXPECT_EQ(q.pop(), -1);
        std::vector<int> expected;
        for (int i = 0; i < c.pushes; ++i) {
            q.push(i);
            expected.push_back(i);
        }
        EXPECT_EQ(q.size(), size_t(c.pushes));
        EXPECT_EQ(q.front(), 0);
        EXPECT_EQ(drain(q), expected);
    }
}

// A queue used within what it holds never allocates again: its capacity stays what it was
// reserved, however many items pass; clear() keeps it too.
TEST(RingQueue, ReservedRingIsReusedAndItemsAreReleasedWhenPopped) {
    RingQueue<std::shared_ptr<std::string>> q(3);
    auto item = std::make_shared<std::string>("picture");
    for (int round = 0; round < 100; ++round) {
        q.push(item);
        q.push(item);
        EXPECT_EQ(item.use_count(), 3);
        q.pop();
        q.pop();
        EXPECT_EQ(item.use_count(), 1) << "a popped slot kept its item";
    }
    EXPECT_EQ(q.capacity(), 3u);
    q.push(item);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_EQ(q.capacity(), 3u);
}
