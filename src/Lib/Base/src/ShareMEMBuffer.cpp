#include "Base/ShareMEMBuffer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "Base/Log.h"
#include "Base/Sha1.h"
#include "Base/Thread.h"
#include "Base/Time.h"

namespace Ostrel {
namespace Base {

namespace {

constexpr uint32_t kMagic = 0x4E534D42;  // "NSMB"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kBlockMagic = 0x424C4B31;
constexpr uint64_t kNone = ~0ull;
constexpr uint64_t kBlockHeader = 32;
constexpr uint64_t kMinSplit = 64;
constexpr int kMaxCount = 1 << 20;
constexpr int kMaxSlot = 16 << 20;
constexpr int kOpenWaitMs = 2000;
constexpr uint64_t kMaxTotal = 4ull << 30;  // the whole segment

static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared atomics must be lock-free");

struct RingDesc {
    uint32_t count;
    uint32_t slotSize;
    uint64_t offset;  // of the first slot, from the segment start
    uint64_t stride;  // bytes per slot: length word + slot size, rounded to 8
};

struct RingState {
    pthread_mutex_t writeLock;
    sem_t items;
    // Record counters that never wrap in practice, so that slot = counter % count stays
    // one-to-one over any window of `count` records.
    std::atomic<uint64_t> head;  // next record to read (only the receiving side moves it)
    std::atomic<uint64_t> tail;  // next record to write
};

struct SegHeader {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> ready;
    uint32_t reserved;
    uint64_t totalSize;
    RingDesc rings[2];
    uint64_t dataOffset;
    uint64_t dataSize;
    std::atomic<int32_t> sidePid[2];
    pthread_mutex_t allocLock;
    uint64_t freeHead;  // offset of the first free block in the data area, kNone when none
    RingState state[2];
};

struct BlockHeader {
    uint64_t size;  // whole block, header included
    uint64_t nextFree;
    uint32_t magic;
    uint32_t isFree;
    uint64_t reserved;
};
static_assert(sizeof(BlockHeader) == kBlockHeader, "block header size");

uint64_t align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string systemName(const char* name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    std::string full = "/norix-" + std::to_string(unsigned(getuid())) + "-shm-" + out;
    if (full.size() > 200)
        full = "/norix-" + std::to_string(unsigned(getuid())) + "-shm-sha1-" +
               Sha1::hexOf(name, std::strlen(name));
    return full;
}

// Takes a process-shared robust mutex; a lock left by a dead process is taken over.
bool lockShared(pthread_mutex_t* m) {
    int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        return true;
    }
    return rc == 0;
}

bool initSharedMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const bool ok = pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

bool processAlive(int32_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

// The data area's allocator: first fit over an address-ordered free list kept in the area
// itself, under the segment's allocation lock.
class SharedAreaAllocator : public IMallcFreeMemObjcPtr {
public:
    SharedAreaAllocator(SegHeader* header, char* data, uint64_t size)
        : m_header(header), m_data(data), m_size(size) {}

    void* malloc(unsigned size, unsigned& got) override {
        got = 0;
        const uint64_t need = align(uint64_t(size == 0 ? 1 : size), 16) + kBlockHeader;
        const uint64_t areaSize = m_size;
        if (need > areaSize) return nullptr;
        if (!lockShared(&m_header->allocLock)) return nullptr;
        uint64_t* link = &m_header->freeHead;
        void* result = nullptr;
        for (uint64_t guard = 0; *link != kNone && guard < areaSize / kBlockHeader; ++guard) {
            const uint64_t off = *link;
            if (!validOffset(off)) break;  // a damaged list is never followed outside the area
            BlockHeader* b = block(off);
            if (b->size < kBlockHeader || b->size > areaSize - off) break;
            if (b->size >= need) {
                if (b->size - need >= kMinSplit) {
                    const uint64_t restOff = off + need;
                    BlockHeader* rest = block(restOff);
                    rest->size = b->size - need;
                    rest->nextFree = b->nextFree;
                    rest->magic = kBlockMagic;
                    rest->isFree = 1;
                    *link = restOff;
                    b->size = need;
                } else {
                    *link = b->nextFree;
                }
                b->nextFree = kNone;
                b->magic = kBlockMagic;
                b->isFree = 0;
                got = unsigned(b->size - kBlockHeader);
                result = m_data + off + kBlockHeader;
                break;
            }
            link = &b->nextFree;
        }
        pthread_mutex_unlock(&m_header->allocLock);
        return result;
    }

    void free(void* p) override {
        if (!p) return;
        char* c = static_cast<char*>(p);
        if (c < m_data + kBlockHeader || c >= m_data + m_size) return;  // not ours
        const uint64_t off = uint64_t(c - m_data) - kBlockHeader;
        if (off % 16 != 0) return;
        if (!lockShared(&m_header->allocLock)) return;
        BlockHeader* b = block(off);
        if (b->magic != kBlockMagic || b->isFree || b->size < kBlockHeader ||
            b->size > m_size - off) {
            pthread_mutex_unlock(&m_header->allocLock);
            logerror("ShareMEMBuffer: free of %p, which is not a block in use; ignored\r\n", p);
            return;
        }
        // Insert in address order, then merge with the neighbours.
        uint64_t prev = kNone;
        uint64_t next = m_header->freeHead;
        for (uint64_t guard = 0; next != kNone && next < off && validOffset(next) &&
                                 guard < m_size / kBlockHeader;
             ++guard) {
            prev = next;
            next = block(next)->nextFree;
        }
        if (next != kNone && !validOffset(next)) next = kNone;
        b->isFree = 1;
        b->nextFree = next;
        if (prev == kNone)
            m_header->freeHead = off;
        else
            block(prev)->nextFree = off;
        if (next != kNone && off + b->size == next) {
            BlockHeader* n = block(next);
            b->size += n->size;
            b->nextFree = n->nextFree;
            n->magic = 0;
        }
        if (prev != kNone) {
            BlockHeader* pb = block(prev);
            if (prev + pb->size == off) {
                pb->size += b->size;
                pb->nextFree = b->nextFree;
                b->magic = 0;
            }
        }
        pthread_mutex_unlock(&m_header->allocLock);
    }

    uint32_t size() const { return uint32_t(m_size); }

private:
    bool validOffset(uint64_t off) const {
        return off % 16 == 0 && off + kBlockHeader <= m_size;
    }
    BlockHeader* block(uint64_t off) const { return reinterpret_cast<BlockHeader*>(m_data + off); }

    SegHeader* m_header;
    char* m_data;
    uint64_t m_size;  // the area's size checked at open
};

class ShareMEMReceiver : public Thread {
public:
    ShareMEMReceiver(SegHeader* header, char* base, int ring, const RingDesc& desc,
                     const ShareMEMBuffer::ReceiveCallback& callback)
        : Thread("ShareMEMRecv", 64, 0, 0),
          m_header(header),
          m_base(base),
          m_ring(ring),
          m_desc(desc),
          m_callback(callback) {}
    ~ShareMEMReceiver() override { destroyThread(); }

    void threadProc() override {
        RingState& st = m_header->state[m_ring];
        // The layout checked at open, not what the shared header says now.
        const RingDesc& d = m_desc;
        while (looping()) {
            struct timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_nsec += 100 * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            if (sem_clockwait(&st.items, CLOCK_MONOTONIC, &deadline) != 0) continue;
            const uint64_t head = st.head.load(std::memory_order_relaxed);
            if (head == st.tail.load(std::memory_order_acquire)) continue;  // nothing there
            char* slot = m_base + d.offset + (head % d.count) * d.stride;
            uint32_t length = 0;
            std::memcpy(&length, slot, sizeof length);
            if (length <= d.slotSize) {
                try {
                    m_callback(slot + sizeof(uint32_t), int(length));
                } catch (...) {
                    logerror("ShareMEMBuffer: the receive callback threw an exception\r\n");
                }
            } else {
                logerror("ShareMEMBuffer: record of %u bytes in a %u-byte slot; skipped\r\n",
                         length, d.slotSize);
            }
            st.head.store(head + 1, std::memory_order_release);
        }
    }

private:
    SegHeader* m_header;
    char* m_base;
    int m_ring;
    RingDesc m_desc;
    ShareMEMBuffer::ReceiveCallback m_callback;
};

struct ShareMEMBuffer::Impl {
    std::string sysName;
    void* base = MAP_FAILED;
    uint64_t size = 0;
    SegHeader* header = nullptr;
    char* data = nullptr;
    int side = 0;
    bool created = false;
    RingDesc rings[2];  // the layout checked at open
    SharedAreaAllocator* allocator = nullptr;
    ShareMEMReceiver* receiver = nullptr;
};

ShareMEMBuffer::ShareMEMBuffer(Impl* impl) : m_impl(impl) {}

ShareMEMBuffer* ShareMEMBuffer::open(const char* name, int sendCount, int sendSize, int recvCount,
                                     int recvSize, int dataSize, void* baseAddress,
                                     const ReceiveCallback& onReceive) {
    if (!name || !*name || sendCount <= 0 || recvCount <= 0 || sendSize <= 0 || recvSize <= 0 ||
        sendCount > kMaxCount || recvCount > kMaxCount || sendSize > kMaxSlot ||
        recvSize > kMaxSlot || dataSize < 0)
        return nullptr;
    try {
        RingDesc rings[2];
        uint64_t at = align(sizeof(SegHeader), 64);
        const int counts[2] = {sendCount, recvCount};
        const int sizes[2] = {sendSize, recvSize};
        for (int r = 0; r < 2; ++r) {
            rings[r].count = uint32_t(counts[r]);
            rings[r].slotSize = uint32_t(sizes[r]);
            rings[r].stride = align(sizeof(uint32_t) + uint64_t(sizes[r]), 8);
            rings[r].offset = at;
            at = align(at + rings[r].stride * rings[r].count, 64);
        }
        const uint64_t dataOffset = align(at, 4096);
        const uint64_t areaSize = uint64_t(dataSize) / 16 * 16;
        const uint64_t total = align(dataOffset + areaSize, 4096);
        if (total > kMaxTotal) return nullptr;

        const std::string sys = systemName(name);
        bool created = false;
        int fd = ::shm_open(sys.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created = true;
            if (::ftruncate(fd, off_t(total)) != 0) {
                ::close(fd);
                ::shm_unlink(sys.c_str());
                return nullptr;
            }
        } else if (errno == EEXIST) {
            fd = ::shm_open(sys.c_str(), O_RDWR | O_CLOEXEC, 0600);
            if (fd < 0) return nullptr;
            // The creator may still be sizing it.
            const uint64_t end = Time::getCurrentMilliSecond() + kOpenWaitMs;
            struct stat st;
            while (::fstat(fd, &st) == 0 && st.st_size == 0 &&
                   Time::getCurrentMilliSecond() < end)
                Thread::sleep(1);
            if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) != total) {
                logerror("ShareMEMBuffer: %s exists with another layout\r\n", name);
                ::close(fd);
                return nullptr;
            }
        } else {
            logerror("ShareMEMBuffer: cannot open %s (errno %d)\r\n", name, errno);
            return nullptr;
        }

        int flags = MAP_SHARED;
        if (baseAddress) flags |= MAP_FIXED_NOREPLACE;
        void* base = ::mmap(baseAddress, total, PROT_READ | PROT_WRITE, flags, fd, 0);
        ::close(fd);
        if (base == MAP_FAILED || (baseAddress && base != baseAddress)) {
            if (base != MAP_FAILED) ::munmap(base, total);
            logerror("ShareMEMBuffer: cannot map %s at %p\r\n", name, baseAddress);
            if (created) ::shm_unlink(sys.c_str());
            return nullptr;
        }
        auto* header = static_cast<SegHeader*>(base);
        char* data = static_cast<char*>(base) + dataOffset;

        auto fail = [&]() -> ShareMEMBuffer* {
            ::munmap(base, total);
            if (created) ::shm_unlink(sys.c_str());
            return nullptr;
        };

        if (created) {
            std::memset(static_cast<void*>(header), 0, sizeof(SegHeader));
            header->magic = kMagic;
            header->version = kVersion;
            header->totalSize = total;
            header->rings[0] = rings[0];
            header->rings[1] = rings[1];
            header->dataOffset = dataOffset;
            header->dataSize = areaSize;
            if (!initSharedMutex(&header->allocLock)) return fail();
            for (RingState& s : header->state) {
                if (!initSharedMutex(&s.writeLock) || sem_init(&s.items, 1, 0) != 0) return fail();
            }
            if (areaSize >= kBlockHeader + 16) {
                auto* first = reinterpret_cast<BlockHeader*>(data);
                first->size = areaSize;
                first->nextFree = kNone;
                first->magic = kBlockMagic;
                first->isFree = 1;
                header->freeHead = 0;
            } else {
                header->freeHead = kNone;
            }
            header->ready.store(1, std::memory_order_release);
        } else {
            const uint64_t end = Time::getCurrentMilliSecond() + kOpenWaitMs;
            while (header->ready.load(std::memory_order_acquire) != 1 &&
                   Time::getCurrentMilliSecond() < end)
                Thread::sleep(1);
            bool same = header->ready.load(std::memory_order_acquire) == 1 &&
                        header->magic == kMagic && header->version == kVersion &&
                        header->totalSize == total && header->dataOffset == dataOffset &&
                        header->dataSize == areaSize;
            for (int r = 0; same && r < 2; ++r)
                same = header->rings[r].count == rings[r].count &&
                       header->rings[r].slotSize == rings[r].slotSize &&
                       header->rings[r].offset == rings[r].offset &&
                       header->rings[r].stride == rings[r].stride;
            if (!same) {
                logerror("ShareMEMBuffer: %s exists with another layout\r\n", name);
                return fail();
            }
        }

        // Claim a side: a free one, or one whose process has ended.
        const int32_t self = int32_t(getpid());
        int side = -1;
        for (int s = 0; s < 2 && side < 0; ++s) {
            int32_t holder = header->sidePid[s].load();
            if (holder == 0 || !processAlive(holder)) {
                if (header->sidePid[s].compare_exchange_strong(holder, self)) side = s;
            }
        }
        if (side < 0) {
            logerror("ShareMEMBuffer: both sides of %s are in use\r\n", name);
            return fail();
        }

        Impl* impl = new Impl;
        impl->sysName = sys;
        impl->base = base;
        impl->size = total;
        impl->header = header;
        impl->data = data;
        impl->side = side;
        impl->created = created;
        impl->rings[0] = rings[0];
        impl->rings[1] = rings[1];
        impl->allocator = new SharedAreaAllocator(header, data, areaSize);
        // Side 0 receives what side 1 writes (ring 1), and the other way round.
        impl->receiver =
            new ShareMEMReceiver(header, static_cast<char*>(base), 1 - side, rings[1 - side],
                                 onReceive);
        auto* link = new ShareMEMBuffer(impl);
        if (!impl->receiver->createThread()) {
            delete link;
            return nullptr;
        }
        return link;
    } catch (...) {
        return nullptr;
    }
}

ShareMEMBuffer::~ShareMEMBuffer() {
    // Wake the receiver at once; a spare count only makes a later receiver look at an
    // empty ring once.
    m_impl->receiver->cancelThread();
    sem_post(&m_impl->header->state[1 - m_impl->side].items);
    delete m_impl->receiver;
    delete m_impl->allocator;
    int32_t self = int32_t(getpid());
    m_impl->header->sidePid[m_impl->side].compare_exchange_strong(self, 0);
    ::munmap(m_impl->base, m_impl->size);
    if (m_impl->created) ::shm_unlink(m_impl->sysName.c_str());
    delete m_impl;
}

int ShareMEMBuffer::write(void* record, int length) {
    if (!record || length < 0) return 0;
    SegHeader* h = m_impl->header;
    const int ring = m_impl->side;  // side 0 writes ring 0, side 1 ring 1
    const RingDesc& d = m_impl->rings[ring];
    if (uint32_t(length) > d.slotSize) return 0;
    RingState& st = h->state[ring];
    if (!lockShared(&st.writeLock)) return 0;
    const uint64_t tail = st.tail.load(std::memory_order_relaxed);
    if (tail - st.head.load(std::memory_order_acquire) >= d.count) {
        pthread_mutex_unlock(&st.writeLock);
        return 0;  // full
    }
    char* slot = static_cast<char*>(m_impl->base) + d.offset + (tail % d.count) * d.stride;
    const uint32_t n = uint32_t(length);
    std::memcpy(slot, &n, sizeof n);
    if (n) std::memcpy(slot + sizeof n, record, n);
    st.tail.store(tail + 1, std::memory_order_release);
    pthread_mutex_unlock(&st.writeLock);
    sem_post(&st.items);
    return 1;
}

IMallcFreeMemObjcPtr* ShareMEMBuffer::getMallckFreeObjcPtr() { return m_impl->allocator; }
void* ShareMEMBuffer::getShareStartMemBuffer() { return m_impl->data; }
uint32_t ShareMEMBuffer::getShareMemSize() const { return m_impl->allocator->size(); }
int ShareMEMBuffer::side() const { return m_impl->side; }

bool ShareMEMBuffer::unlink(const char* name) {
    if (!name || !*name) return false;
    return ::shm_unlink(systemName(name).c_str()) == 0;
}

}  // namespace Base
}  // namespace Ostrel
