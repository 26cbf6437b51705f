// Counts the allocations made through operator new in this test program (the counting
// operator new below replaces the global one for the whole ZRSCoreTests binary).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "TaskManager.h"
#include "Timings.h"

namespace {
std::atomic<uint64_t> g_news{0};
}  // namespace

// Every form that pairs with free() is replaced, so that nothing the program allocates through
// one of them is freed through another's runtime (AddressSanitizer checks the pairs); the aligned
// forms stay the runtime's and pair among themselves.
namespace {
void* countedAllocation(std::size_t n) noexcept {
    g_news.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = countedAllocation(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = countedAllocation(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAllocation(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAllocation(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace Ostrel::ZRS;

namespace {
struct RepostingOwner : ZRS_Task {
    using ZRS_Task::ZRS_Task;
    ~RepostingOwner() override { unregisterTasks(); }
};

struct RepostedTick : TaskItem {
    std::atomic<int> runs{0};
    void run() override { runs.fetch_add(1); }
};
}  // namespace

// An item posted again and again, as a stream session posts its watchdog's next tick, costs the
// scheduler no allocation once it has run a few times, immediate or delayed: the owner keeps its
// list nodes and the timer keeps its lists. A node made by the posting thread and freed by the
// worker that ran the item, each time, left glibc's arenas of both a little more fragmented.
TEST(TaskManager, ItemPostedAgainAllocatesNothingOnceWarm) {
    auto tm = std::make_shared<ZRS_TASKManager>(4);
    RepostingOwner owner(tm);
    auto tick = std::make_shared<RepostedTick>();
    const int warm = 50, total = 300;
    uint64_t before = 0;
    for (int i = 0; i < total; ++i) {
        if (i == warm) before = g_news.load();
        tick->createdMs = nowMs();
        owner.addTask(tick, i % 2 ? 1 : 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (tick->runs.load() != i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_EQ(tick->runs.load(), i + 1) << "run " << i << " did not happen";
    }
    const uint64_t made = g_news.load() - before;
    EXPECT_LE(made, 5u) << made << " allocations for " << (total - warm) << " runs";
}
