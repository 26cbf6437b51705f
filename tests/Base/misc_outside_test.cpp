// Last error, bounded text helpers, version record, start-up, read-write mutex, thread pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Base/AppVersion.h"
#include "Base/BaseSystem.h"
#include "Base/LastError.h"
#include "Base/ReadWriteMutex.h"
#include "Base/StringUtil.h"
#include "Base/ThreadPool.h"
#include "WaitFor.h"

using namespace Ostrel::Base;

using testwait::waitFor;

// The main thread records -501 before the other thread starts and reads it back after the join, so
// a store shared between threads would show up either as a record on the new thread or as -103
// here.
TEST(LastError, IsKeptPerThread) {
    ZR_ClearLastError();
    ZR_ErrorInfo info;
    EXPECT_FALSE(ZR_GetLastError(info));
    EXPECT_EQ(info.code, 0);
    EXPECT_TRUE(ZR_SetLastError(-501, "用户掉线"));
    std::thread other([] {
        ZR_ErrorInfo mine;
        EXPECT_FALSE(ZR_GetLastError(mine));  // nothing recorded on this thread
        ZR_SetLastError(-103, "参数错误");
        ASSERT_TRUE(ZR_GetLastError(mine));
        EXPECT_EQ(mine.code, -103);
    });
    other.join();
    ASSERT_TRUE(ZR_GetLastError(info));
    EXPECT_EQ(info.code, -501);
    EXPECT_EQ(info.text, "用户掉线");
    // Code 0 with null text still counts as a record: the get returns true, unlike after a clear,
    // and the null text reads back as an empty string.
    ZR_SetLastError(0, nullptr);
    ASSERT_TRUE(ZR_GetLastError(info));
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(info.text, "");
}

// A field of n bytes holds at most n - 1 bytes of text plus the terminator. "中文" in 6 bytes has
// room for 5, but the second character would end at byte 6, so it is dropped whole and 3 bytes
// remain.
TEST(StringUtil, StrncpyCutsWholeUtf8CharactersAndTerminates) {
    struct Case {
        const char* text;
        unsigned field;
        const char* expected;
    };
    // "中文" is 6 bytes (two 3-byte characters); "é" is 2 bytes; "😀" is 4 bytes.
    const Case cases[] = {
        {"abc", 8, "abc"},       {"abcdefgh", 4, "abc"},   {"中文", 7, "中文"},
        {"中文", 6, "中"},       {"中文", 4, "中"},        {"中文", 3, ""},
        {"aé", 3, "a"},          {"aé", 4, "aé"},          {"😀x", 4, ""},
        {"😀x", 5, "😀"},        {"", 4, ""},              {"abc", 1, ""},
    };
    for (const auto& c : cases) {
        // Larger than the biggest field in the table (8), so the byte just past each field exists
        // and can be checked for its 'Z'.
        char field[16];
        std::memset(field, 'Z', sizeof(field));
        const unsigned n = strncpy(field, c.field, c.text, unsigned(std::strlen(c.text)));
        EXPECT_STREQ(field, c.expected) << c.text << " in " << c.field;
        EXPECT_EQ(n, std::strlen(c.expected)) << c.text;
        for (unsigned i = n; i < c.field; ++i) EXPECT_EQ(field[i], 0) << c.text;  // zeroed rest
        EXPECT_EQ(field[c.field], 'Z') << c.text;  // nothing written past the field
    }
    // textLength bounds the copy; a zero byte inside the text ends it.
    char f[8];
    EXPECT_EQ(strncpy(f, sizeof(f), "abcdef", 2), 2u);
    EXPECT_STREQ(f, "ab");
    // The literal is 5 bytes long, but the zero at index 2 ends the copy, so 2 is returned.
    EXPECT_EQ(strncpy(f, sizeof(f), "ab\0cd", 5), 2u);
    // Null text empties the field, which still held "ab" from the call before; a null destination
    // copies nothing and also returns 0.
    EXPECT_EQ(strncpy(f, sizeof(f), nullptr, 5), 0u);
    EXPECT_STREQ(f, "");
    EXPECT_EQ(strncpy(nullptr, 4, "a", 1), 0u);
}

TEST(StringUtil, SnprintfXIsBoundedAndUtf8Safe) {
    char buf[8];
    std::memset(buf, 'Z', sizeof(buf));
    // "12_345" needs 6 bytes and a size of 5 leaves room for 4. The result is the length kept, not
    // the length wanted as the standard snprintf would return.
    EXPECT_EQ(snprintf_x(buf, 5, "%d_%d", 12, 345), 4);
    EXPECT_STREQ(buf, "12_3");
    EXPECT_EQ(buf[5], 'Z');
    // The text is 9 bytes and 7 fit; the cut falls back to the last whole character, at 6.
    EXPECT_EQ(snprintf_x(buf, 8, "%s", "中文字"), 6);
    EXPECT_STREQ(buf, "中文");
    EXPECT_EQ(snprintf_x(buf, 8, "%u_%u", 1u, 2u), 3);
    EXPECT_STREQ(buf, "1_2");
    EXPECT_EQ(snprintf_x(buf, 0, "x"), -1);
    EXPECT_EQ(snprintf_x(nullptr, 8, "x"), -1);
    char version[200];
    EXPECT_EQ(snprintf_x(version, 200, "%d.%d.%d.%s", 2, 3, 2, "9311"), 10);
    EXPECT_STREQ(version, "2.3.2.9311");
}

TEST(AppVersion, BuildNumberFromText) {
    AppVersion v("NORIX_SDK", 2, 3, 0, "9530", "Jul  6 2016");
    EXPECT_EQ(v.getMajor(), 2);
    EXPECT_EQ(v.getMinor(), 3);
    EXPECT_EQ(v.getRevision(), 0);
    EXPECT_EQ(v.getBuild(), 9530);
    EXPECT_EQ(v.versionText(), "2.3.0.9530");
    EXPECT_EQ(v.toString(), "NORIX_SDK version 2.3.0.9530 built Jul  6 2016");
    v.print();
    // Leading digits make the build number and what follows them is ignored. Text without leading
    // digits, or a number too large for an int, gives 0. Null name and date are accepted.
    EXPECT_EQ(AppVersion(nullptr, 1, 4, 0, "9491x", nullptr).getBuild(), 9491);
    EXPECT_EQ(AppVersion("", 1, 4, 0, "abc", "").getBuild(), 0);
    EXPECT_EQ(AppVersion("", 1, 4, 0, "99999999999", "").getBuild(), 0);
}

TEST(BaseSystem, InitNestsAndPassesCloseRequests) {
    int calls = 0;
    int seenEvent = -1;
    void* seenUser = nullptr;
    BaseSystem::CloseHandler handler([&](int e, void* u) {
        ++calls;
        seenEvent = e;
        seenUser = u;
    });
    ASSERT_TRUE(BaseSystem::init(handler, &calls));
    // A nested init without arguments replaces the handler with an empty one, and two uninit calls
    // are now needed to shut down.
    ASSERT_TRUE(BaseSystem::init());
    EXPECT_TRUE(BaseSystem::isInitialized());
    BaseSystem::uninit();
    EXPECT_TRUE(BaseSystem::isInitialized());
    BaseSystem::notifyClose(BaseSystem::CloseRequested);  // the empty handler of the last init
    EXPECT_EQ(calls, 0);
    BaseSystem::uninit();
    EXPECT_FALSE(BaseSystem::isInitialized());
    BaseSystem::uninit();  // unbalanced: ignored
    // Had the extra uninit driven the nesting count below zero, this init would not bring the
    // system up again.
    ASSERT_TRUE(BaseSystem::init(handler, &calls));
    BaseSystem::notifyClose(BaseSystem::CloseRequested);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenEvent, 0);
    EXPECT_EQ(seenUser, &calls);
    BaseSystem::uninit();
}

TEST(ReadWriteMutex, ReadersShareWritersExclude) {
    ReadWriteMutex rw;
    ASSERT_TRUE(rw.enterread());
    EXPECT_TRUE(rw.tryenterread());  // readers share
    EXPECT_FALSE(rw.tryenterwrite());
    // One leave for each successful enter: two readers went in, and the refused write attempt owes
    // none. A read hold left over would block the enterwrite below.
    rw.leave();
    rw.leave();
    ASSERT_TRUE(rw.enterwrite());
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        rw.enterread();
        readerIn = true;
        rw.leave();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(readerIn.load());
    rw.leave();
    reader.join();
    EXPECT_TRUE(readerIn.load());

    // Counter protected by the write lock, read under read locks.
    long counter = 0;
    std::vector<std::thread> threads;
    // 4 threads times 2000 increments gives 8000. The counter is a plain long, so two writers
    // inside at once could lose an increment and leave the sum short.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                rw.enterwrite();
                ++counter;
                rw.leave();
                rw.enterread();
                volatile long seen = counter;
                (void)seen;
                rw.leave();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

namespace {
struct Jobs {
    std::mutex lock;
    // A multiset, so a job that ran twice shows as a count of 2 instead of merging into one entry.
    std::multiset<intptr_t> seen;
    std::set<std::thread::id> threads;
    std::atomic<int> count{0};
    void run(void* arg) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.insert(reinterpret_cast<intptr_t>(arg));
            threads.insert(std::this_thread::get_id());
        }
        // Raised only after the insert, so a waiter that sees the full count knows every argument
        // and thread id is already recorded.
        ++count;
    }
};
}  // namespace

TEST(ThreadPool, RunsEveryJobOnceOnPoolThreads) {
    Jobs jobs;
    ThreadPool* pool = ThreadPool::instance();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool, ThreadPool::instance());
    // The job's number travels in the pointer argument itself and is never dereferenced.
    for (intptr_t i = 1; i <= 500; ++i)
        ASSERT_TRUE(pool->Dispatch(ThreadPool::Job(&Jobs::run, &jobs), reinterpret_cast<void*>(i)));
    ASSERT_TRUE(waitFor([&] { return jobs.count.load() == 500; }));
    std::lock_guard<std::mutex> g(jobs.lock);
    ASSERT_EQ(jobs.seen.size(), 500u);
    for (intptr_t i = 1; i <= 500; ++i) EXPECT_EQ(jobs.seen.count(i), 1u);
    EXPECT_EQ(jobs.threads.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(pool->Dispatch(ThreadPool::Job(), nullptr));  // empty job refused
}

TEST(ThreadPool, JobsRunInParallelAndRefusalsAreReported) {
    // Three threads and a queue of four waiting jobs.
    ThreadPool pool(3, 4);
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    ThreadPool::Job block([&](void*) {
        ++inside;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Dispatch(block, nullptr));
    // Once three jobs are inside, none of them is left in the queue, so exactly four more fit and
    // the next is refused.
    ASSERT_TRUE(waitFor([&] { return inside.load() == 3; }));  // three at once
    EXPECT_EQ(pool.threadCount(), 3u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Dispatch(block, nullptr));
    EXPECT_FALSE(pool.Dispatch(block, nullptr));  // queue full
    ThreadPool::Job thrower([](void*) { throw 42; });
    release = true;
    // The 3 running and 4 queued jobs all enter, which also empties the queue for the dispatches
    // below.
    ASSERT_TRUE(waitFor([&] { return inside.load() == 7; }));
    ASSERT_TRUE(pool.Dispatch(thrower, nullptr));  // a throwing job does not end the pool
    // The thrower never touches the counter, so reaching 8 means this job ran after it was queued
    // behind the throw. With release set, it returns at once.
    ASSERT_TRUE(pool.Dispatch(block, nullptr));
    ASSERT_TRUE(waitFor([&] { return inside.load() == 8; }));
    pool.stop();
    EXPECT_FALSE(pool.Dispatch(block, nullptr));
}

TEST(ThreadEx, RunsTheDelegateOnANamedThread) {
    std::atomic<bool> stop{false};
    std::atomic<int> loops{0};
    std::string name;
    std::mutex nameLock;
    Function1<void, void*> proc([&](void* arg) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        {
            std::lock_guard<std::mutex> g(nameLock);
            name = buf;
        }
        EXPECT_EQ(arg, &loops);
        while (!stop.load()) {
            ++loops;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Thread* t = ThreadEx::creatThreadEx("ZRS_TASKManager::doTaskProcFunc", proc, &loops, 64, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->createThread());  // already started
    // The name is stored before the loop starts, so a loop count above 2 also means the name has
    // been recorded.
    ASSERT_TRUE(waitFor([&] { return loops.load() > 2; }));
    // Must come before the delete, which waits for the delegate: without it the loop would never
    // end.
    stop = true;
    delete t;  // waits for the delegate to return
    std::lock_guard<std::mutex> g(nameLock);
    // Linux keeps 15 characters of a thread name plus the terminator, so the expected name is
    // "ZRS_TASKManager".
    EXPECT_EQ(name, std::string("ZRS_TASKManager::doTaskProcFunc").substr(0, 15));
}
