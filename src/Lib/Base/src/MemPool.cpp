#include "Base/MemPool.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "Base/Log.h"
#include "Base/Time.h"
#include "Base/Timer.h"

namespace Ostrel {
namespace Base {

IMallcFreeMemObjcPtr::~IMallcFreeMemObjcPtr() {}

void* IMallcFreeMemObjcPtr::malloc(unsigned, unsigned& got) {
    got = 0;
    return nullptr;
}

void IMallcFreeMemObjcPtr::free(void*) {}

void* DynamicMallocFreeMem::malloc(unsigned size, unsigned& got) {
    DynamicMemPool* pool = DynamicMemPool::instance();
    if (!pool) {
        got = 0;
        return nullptr;
    }
    return pool->Malloc(size, got);
}

void DynamicMallocFreeMem::free(void* block) {
    if (!block) return;
    // After tear-down the pool has already returned every block to the system.
    if (DynamicMemPool* pool = DynamicMemPool::instance()) pool->Free(block);
}

void* SystemMallocFreeMem::malloc(unsigned size, unsigned& got) {
    void* p = std::malloc(size == 0 ? 1 : size);
    got = p ? size : 0;
    return p;
}

void SystemMallocFreeMem::free(void* block) { std::free(block); }

namespace {

constexpr unsigned kMinClass = 10;
constexpr unsigned kMaxClass = 30;
constexpr int kLists = 32;

inline unsigned requestIndex(uint64_t size) {
    return size == 0 ? 0u : 63u - static_cast<unsigned>(__builtin_clzll(size));
}

struct BlockNode {
    unsigned index;      // free list the block returns to: floor(log2(request size))
    uint64_t size;       // block size
    void* block;
    uint64_t freedAt;
    BlockNode* next;
    bool isFree;
};

uint64_t monotonicClock() { return Time::getCurrentMilliSecond(); }

}  // namespace

struct MemPoolInternal {
    std::mutex lock;
    std::vector<unsigned> classes;  // log2 of the block sizes, in the order added
    std::unordered_map<void*, BlockNode*> blocks;
    BlockNode* freeLists[kLists] = {};
    Timer reaper{"MemPoolInternal free"};

    std::atomic<uint64_t> idleAge{30000};
    std::atomic<DynamicMemPool::Clock> clock{&monotonicClock};
    uint64_t bytes = 0;
    uint64_t freeBlocks = 0;
    uint64_t freeBytes = 0;
    uint64_t doubleFrees = 0;
    bool isPrivate = false;  // made by createPrivate

    MemPoolInternal() {
        classes.reserve(kMaxClass - kMinClass + 1);
        for (unsigned c = kMinClass; c <= kMaxClass; ++c) addClass(c);
        blocks.reserve(1024);
    }
    void addClass(unsigned c) {
        for (unsigned existing : classes)
            if (existing == c) return;
        classes.push_back(c);
    }
    // First class strictly greater than the index; 0 when there is none.
    unsigned classFor(unsigned index) const {
        for (unsigned c : classes)
            if (c > index) return c;
        return 0;
    }
    uint64_t now() const { return clock.load()(); }
};

DynamicMemPool::DynamicMemPool() : m_internal(new (std::nothrow) MemPoolInternal) {
    if (m_internal)
        m_internal->reaper.start(
            Timer::Callback([this](unsigned long) { releaseIdleBlocks(); }), 0, 10000, 0, 60000);
}

DynamicMemPool::~DynamicMemPool() {
    if (!m_internal) return;
    m_internal->reaper.stopAndWait();
    {
        std::lock_guard<std::mutex> guard(m_internal->lock);
        for (auto& entry : m_internal->blocks) {
            std::free(entry.second->block);
            delete entry.second;
        }
        m_internal->blocks.clear();
        for (auto& head : m_internal->freeLists) head = nullptr;
    }
    delete m_internal;
}

DynamicMemPool* DynamicMemPool::instance() { return SingleHolder<DynamicMemPool>::instance(0, 3); }

DynamicMemPool* DynamicMemPool::createPrivate() {
    DynamicMemPool* pool = new (std::nothrow) DynamicMemPool();
    if (!pool) return nullptr;
    if (!pool->m_internal) {
        delete pool;
        return nullptr;
    }
    pool->m_internal->isPrivate = true;
    return pool;
}

bool DynamicMemPool::destroyPrivate(DynamicMemPool* pool) {
    if (!pool || !pool->m_internal || !pool->m_internal->isPrivate) return false;
    delete pool;
    return true;
}

uint64_t DynamicMemPool::blockSizeFor(uint64_t size) {
    unsigned index = requestIndex(size);
    unsigned c = index < kMinClass ? kMinClass : index + 1;
    return c > kMaxClass ? 0 : (1ull << c);
}

void* DynamicMemPool::Malloc(unsigned size, unsigned& got) {
    got = 0;
    MemPoolInternal* in = m_internal;
    if (!in) return nullptr;
    const unsigned index = requestIndex(size);
    const unsigned cls = in->classFor(index);
    if (cls == 0) return nullptr;
    const uint64_t blockSize = 1ull << cls;
    got = static_cast<unsigned>(blockSize);
    {
        std::lock_guard<std::mutex> guard(in->lock);
        BlockNode* node = in->freeLists[index];
        if (node) {
            in->freeLists[index] = node->next;
            node->next = nullptr;
            node->isFree = false;
            --in->freeBlocks;
            in->freeBytes -= node->size;
            return node->block;
        }
    }
    // A miss: ask the system outside the lock.
    void* block = std::malloc(blockSize);
    if (!block) return nullptr;
    BlockNode* node = new (std::nothrow) BlockNode{index, blockSize, block, 0, nullptr, false};
    if (!node) {
        std::free(block);
        return nullptr;
    }
    bool stored = false;
    {
        std::lock_guard<std::mutex> guard(in->lock);
        try {
            stored = in->blocks.emplace(block, node).second;
        } catch (...) {
            stored = false;
        }
        if (stored) in->bytes += blockSize;
    }
    if (!stored) {
        delete node;
        std::free(block);
        return nullptr;
    }
    return block;
}

void DynamicMemPool::Free(void* block) {
    MemPoolInternal* in = m_internal;
    if (!block || !in) return;
    bool doubleFree = false;
    {
        std::lock_guard<std::mutex> guard(in->lock);
        auto it = in->blocks.find(block);
        if (it == in->blocks.end()) return;  // not ours: ignored
        BlockNode* node = it->second;
        if (node->isFree) {
            ++in->doubleFrees;
            doubleFree = true;
        } else {
            node->isFree = true;
            node->freedAt = in->now();
            node->next = in->freeLists[node->index];
            in->freeLists[node->index] = node;
            ++in->freeBlocks;
            in->freeBytes += node->size;
        }
    }
    if (doubleFree) logerror("DynamicMemPool: block %p freed twice; ignored\n", block);
}

unsigned DynamicMemPool::releaseIdleBlocks() {
    MemPoolInternal* in = m_internal;
    if (!in) return 0;
    std::vector<void*> released;
    {
        std::lock_guard<std::mutex> guard(in->lock);
        const uint64_t t = in->now();
        const uint64_t age = in->idleAge.load();
        for (auto& head : in->freeLists) {
            BlockNode** link = &head;
            while (*link) {
                BlockNode* node = *link;
                if (t >= node->freedAt && t - node->freedAt >= age) {
                    *link = node->next;
                    in->blocks.erase(node->block);
                    --in->freeBlocks;
                    in->freeBytes -= node->size;
                    in->bytes -= node->size;
                    released.push_back(node->block);
                    delete node;
                } else {
                    link = &node->next;
                }
            }
        }
    }
    // Memory goes back to the system outside the lock.
    for (void* block : released) std::free(block);
    return static_cast<unsigned>(released.size());
}

DynamicMemPool::Stats DynamicMemPool::stats() const {
    Stats s{};
    if (!m_internal) return s;
    std::lock_guard<std::mutex> guard(m_internal->lock);
    s.blocks = m_internal->blocks.size();
    s.freeBlocks = m_internal->freeBlocks;
    s.bytes = m_internal->bytes;
    s.freeBytes = m_internal->freeBytes;
    s.doubleFrees = m_internal->doubleFrees;
    return s;
}

void DynamicMemPool::setIdleReleaseAge(uint64_t milliseconds) {
    if (m_internal) m_internal->idleAge.store(milliseconds);
}

void DynamicMemPool::setReleasePeriod(unsigned milliseconds) {
    if (!m_internal) return;
    if (milliseconds == 0) {
        m_internal->reaper.stopAndWait();
        return;
    }
    m_internal->reaper.start(Timer::Callback([this](unsigned long) { releaseIdleBlocks(); }), 0,
                             milliseconds, 0, 60000);
}

void DynamicMemPool::setClock(Clock clock) {
    if (m_internal) m_internal->clock.store(clock ? clock : &monotonicClock);
}

}  // namespace Base
}  // namespace Ostrel
