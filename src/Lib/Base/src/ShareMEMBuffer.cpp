/*
 * Links two processes through one mapped segment that holds a header, two record rings, two rings
 * of freed blocks and a data area. Each way of opening ends in openLink(), which obtains the
 * memory, maps it, fills or checks the header, claims one of two sides and starts the receive
 * thread last. From then on write() fills this side's ring while the receiver reads the other one.
 * The writer, the allocator and the receiver share one health record, in which a broken link is
 * noted.
 */
#include "Base/ShareMEMBuffer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Base/Log.h"
#include "Base/Sha1.h"
#include "Base/Thread.h"
#include "Base/Time.h"
#include "NameEncoding.h"
#include "PeerSync.h"
#include "ShareMEMReceiver.h"
#include "ShareMemSegment.h"
#include "SharedAreaAllocator.h"

// The link itself: opening and publishing the segment, claiming a side, writing records, and
// resolving addresses. The segment's layout is in ShareMemSegment.h, the data area's allocator in
// SharedAreaAllocator.h, the receive thread in ShareMEMReceiver.h and the waits and wake-ups
// through the segment's words in PeerSync.h.

namespace Ostrel {
namespace Base {

namespace {

// Applies twice when joining: once to the wait for the segment's size and once to the wait for its
// ready flag, so an open can take about four seconds before it gives up.
constexpr int kOpenWaitMs = 2000;

// Signal 0 delivers nothing and only tests for the process. A refusal for lack of permission still
// proves that it exists, so only ESRCH counts as ended. Zero and negative values are sorted out
// first, because kill() would take them as process groups.
bool processAlive(int32_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Why an existing segment may not be used: it must belong to the effective user and be closed to
// everybody else. Empty when it may be used.
std::string foreignReason(const struct stat& st) {
    char text[128];
    if (st.st_uid != geteuid()) {
        std::snprintf(text, sizeof text, "belongs to another user (uid %u)", unsigned(st.st_uid));
        return text;
    }
    // One bit for group or others is enough to refuse: mode 0640 leaves 0040 after the mask, while
    // 0600 leaves nothing.
    if (st.st_mode & 0077) {
        std::snprintf(text, sizeof text, "is open to other users (mode %03o)",
                      unsigned(st.st_mode & 0777));
        return text;
    }
    return std::string();
}

}  // namespace

// State of one open link, freed by the destructor of ShareMEMBuffer. The header, data and ring
// pointers all point into the mapping at base, so none of them may be used once it is unmapped.
struct ShareMEMBuffer::Impl {
    std::string sysName;
    void* base = MAP_FAILED;
    uint64_t size = 0;
    shm::SegHeader* header = nullptr;
    char* data = nullptr;
    uint64_t areaSize = 0;
    int side = 0;
    bool created = false;
    std::atomic<bool> unlinked{false};
    shm::RingView send;      // the ring this side writes (send.own: its head)
    uint32_t sendSlot = 0;
    std::mutex writeLock;  // the threads of this side take turns at writing
    shm::LinkHealth health;
    shm::SharedAreaAllocator* allocator = nullptr;
    shm::ShareMEMReceiver* receiver = nullptr;
};

ShareMEMBuffer::ShareMEMBuffer(Impl* impl) : m_impl(impl) {}

namespace {

// Maps the segment: at `wanted` (never replacing a mapping), anywhere when null, or at the first
// free candidate below 4 GiB. MAP_FAILED when no address could be had.
void* mapSegment(int fd, uint64_t total, void* wanted, bool below4G) {
    const int prot = PROT_READ | PROT_WRITE;
    if (!below4G) {
        const int flags = MAP_SHARED | (wanted ? MAP_FIXED_NOREPLACE : 0);
        void* base = ::mmap(wanted, total, prot, flags, fd, 0);
        if (base != MAP_FAILED && wanted && base != wanted) {
            ::munmap(base, total);  // a kernel that took the address as a hint only
            return MAP_FAILED;
        }
        return base;
    }
    // Candidates from 512 MiB up, then from 16 MiB up to there: clear of the program image and the
    // start of its heap in a process of either kind.
    const uint64_t step = shm::align(total, 16ull << 20);
    const uint64_t ranges[2][2] = {{512ull << 20, shm::k4G}, {16ull << 20, 512ull << 20}};
    for (const auto& r : ranges) {
        // The step is the size rounded up to 16 MiB, so candidates don't overlap. A 20 MiB segment
        // is tried at 512, 544 and 576 MiB and so on up to 4 GiB, then at 16, 48 and 80 MiB as
        // long as it ends by 512 MiB.
        for (uint64_t at = r[0]; at + total <= r[1] && at + total <= shm::k4G; at += step) {
            void* want = reinterpret_cast<void*>(uintptr_t(at));
            void* base = ::mmap(want, total, prot, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
            if (base == want) return base;
            // A mapping that landed elsewhere must go before the next try, or it would stay behind
            // unused.
            if (base != MAP_FAILED) ::munmap(base, total);
        }
    }
    return MAP_FAILED;
}

// Logs the reason, hands it to the caller if a string was given, and returns null, so that an
// error path can end in a single return statement.
ShareMEMBuffer* failWith(std::string* error, const char* name, const std::string& why) {
    logerror("ShareMEMBuffer: %s: %s\r\n", name ? name : "(null)", why.c_str());
    if (error) *error = why;
    return nullptr;
}

}  // namespace

ShareMEMBuffer* ShareMEMBuffer::open(const char* name, int sendCount, int sendSize, int recvCount,
                                     int recvSize, int dataSize, void* baseAddress,
                                     const ReceiveCallback& onReceive, std::string* error) {
    // Joins the segment if the name exists and creates it otherwise. When joining, the sizes given
    // must lead to the same layout the creator used, or the open is refused.
    return openLink(name, sendCount, sendSize, recvCount, recvSize, dataSize, baseAddress, false,
                    OpenMode::OpenOrCreate, onReceive, error);
}

ShareMEMBuffer* ShareMEMBuffer::create(const char* name, int sendCount, int sendSize, int recvCount,
                                       int recvSize, int dataSize, void* baseAddress,
                                       const ReceiveCallback& onReceive, std::string* error) {
    return openLink(name, sendCount, sendSize, recvCount, recvSize, dataSize, baseAddress, false,
                    OpenMode::CreateOnly, onReceive, error);
}

ShareMEMBuffer* ShareMEMBuffer::createBelow4G(const char* name, int sendCount, int sendSize,
                                              int recvCount, int recvSize, int dataSize,
                                              const ReceiveCallback& onReceive,
                                              std::string* error) {
    // No base address is passed, since mapSegment() searches for one itself. A low mapping is what
    // lets toAddress() express addresses of the data area in 32 bits.
    return openLink(name, sendCount, sendSize, recvCount, recvSize, dataSize, nullptr, true,
                    OpenMode::CreateOnly, onReceive, error);
}

ShareMEMBuffer* ShareMEMBuffer::createUnnamedBelow4G(const char* label, int sendCount, int sendSize,
                                                     int recvCount, int recvSize, int dataSize,
                                                     const ReceiveCallback& onReceive,
                                                     std::string* error) {
    return openLink(label, sendCount, sendSize, recvCount, recvSize, dataSize, nullptr, true,
                    OpenMode::Unnamed, onReceive, error);
}

ShareMEMBuffer* ShareMEMBuffer::attach(const char* name, int sendCount, int sendSize, int recvCount,
                                       int recvSize, int dataSize, void* baseAddress,
                                       const ReceiveCallback& onReceive, std::string* error) {
    // Never creates anything: if the name doesn't exist yet, the call fails at once instead of
    // waiting for a creator.
    return openLink(name, sendCount, sendSize, recvCount, recvSize, dataSize, baseAddress, false,
                    OpenMode::AttachOnly, onReceive, error);
}

// One way in for every kind of open.
ShareMEMBuffer* ShareMEMBuffer::openLink(const char* name, int sendCount, int sendSize,
                                         int recvCount, int recvSize, int dataSize,
                                         void* baseAddress, bool below4G, OpenMode mode,
                                         const ReceiveCallback& onReceive, std::string* error) {
    if (!name || !*name) return failWith(error, name, "no name given");
    shm::Layout layout;
    if (!shm::computeLayout(sendCount, sendSize, recvCount, recvSize, dataSize, layout))
        return failWith(error, name, "bad sizes");
    const uint64_t total = layout.total;
    // The limit is 2 GiB, half of the address range in which the segment has to find a place.
    if (below4G && total > shm::k4G / 2) return failWith(error, name, "too large to map below 4 GiB");
    try {
        const std::string sys = ShareMEMBuffer::systemName(name);
        // An unnamed segment is a memory file that never appears in /dev/shm (the label shows only
        // in /proc/<pid>/maps): it goes with its last mapping, however the process ends.
        const bool named = mode != OpenMode::Unnamed;
        // Decides several later steps: who sizes the file and fills the header, who gets side 0,
        // and who removes the name again when something fails.
        bool created = false;
        int fd = -1;
        if (!named) {
            // The system name starts with a slash, which shm_open wants but a memory file's label
            // doesn't need, so it is skipped.
            fd = ::memfd_create(sys.c_str() + 1, MFD_CLOEXEC);
            if (fd < 0)
                return failWith(error, name,
                                std::string("cannot create the segment: ") + std::strerror(errno));
            created = true;
        } else if (mode != OpenMode::AttachOnly) {
            // O_EXCL lets exactly one of several processes starting together become the creator.
            // The others get EEXIST and, in OpenOrCreate mode, go on to the joining branch below.
            fd = ::shm_open(sys.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                created = true;
            } else if (errno != EEXIST) {
                return failWith(error, name,
                                std::string("cannot create the segment: ") + std::strerror(errno));
            } else if (mode == OpenMode::CreateOnly) {
                return failWith(error, name, "the name exists already");
            }
        }
        if (created) {
            // Reserve every page now: on a full /dev/shm the creation fails here instead of a later
            // access to the memory raising SIGBUS in either process.
            int rc = ::ftruncate(fd, off_t(total)) == 0 ? 0 : errno;
            // posix_fallocate returns its error number and does not set errno, which is why the
            // result is carried in rc up to the message.
            if (rc == 0) rc = ::posix_fallocate(fd, 0, off_t(total));
            if (rc != 0) {
                ::close(fd);
                // Without this the unfinished name would stay, and a later open would try to join
                // a segment that never becomes ready.
                if (named) ::shm_unlink(sys.c_str());
                char text[160];
                std::snprintf(text, sizeof text, "cannot reserve %llu bytes %s: %s",
                              static_cast<unsigned long long>(total),
                              named ? "in /dev/shm" : "of shared memory", std::strerror(rc));
                return failWith(error, name, text);
            }
        } else {
            fd = ::shm_open(sys.c_str(), O_RDWR | O_CLOEXEC, 0600);
            if (fd < 0)
                return failWith(error, name,
                                std::string("cannot open the segment: ") + std::strerror(errno));
            struct stat st;
            // Owner and mode are taken from the open descriptor, not from the name, so the check
            // applies to the very object that is mapped further down, even if the name is replaced
            // meanwhile.
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                return failWith(error, name, "cannot read the segment's owner");
            }
            // A segment another user planted (or one open to others) is never used: they could read
            // or forge the records.
            const std::string foreign = foreignReason(st);
            if (!foreign.empty()) {
                ::close(fd);
                return failWith(error, name, "refused: the segment " + foreign);
            }
            // The creator may still be sizing it.
            const uint64_t end = Time::getCurrentMilliSecond() + kOpenWaitMs;
            // Size 0 means that the creator has made the name but not yet reached ftruncate. Any
            // other size ends the wait and is judged below.
            while (::fstat(fd, &st) == 0 && st.st_size == 0 && Time::getCurrentMilliSecond() < end)
                Thread::sleep(1);
            // The size is read afresh, since the wait may have ended by timeout. It must match
            // exactly: a shorter file would leave mapped pages with nothing behind them, and
            // touching those raises SIGBUS.
            if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) != total) {
                ::close(fd);
                return failWith(error, name, "the segment exists with another layout");
            }
        }

        // The mapping keeps the memory alive by itself, so the descriptor can be closed right
        // after it, whether mapping worked or not.
        void* base = mapSegment(fd, total, baseAddress, below4G);
        ::close(fd);
        if (base == MAP_FAILED) {
            if (created && named) ::shm_unlink(sys.c_str());
            char text[96];
            if (below4G)
                std::snprintf(text, sizeof text, "no free address below 4 GiB");
            else
                std::snprintf(text, sizeof text, "cannot map at %p (taken)", baseAddress);
            return failWith(error, name, text);
        }
        auto* header = static_cast<shm::SegHeader*>(base);
        char* data = static_cast<char*>(base) + layout.dataOffset;

        // Undoes the mapping and, for a creator, the name. It fits only the steps before the
        // ShareMEMBuffer object exists; after that the destructor does the same work, and using
        // both would unmap twice.
        auto fail = [&](const char* why) -> ShareMEMBuffer* {
            ::munmap(base, total);
            if (created && named) ::shm_unlink(sys.c_str());
            return failWith(error, name, why);
        };

        if (created) {
            // Zeroed words are a valid start: heads equal tails, so all rings are empty, and
            // process id 0 marks side 1 as free.
            std::memset(static_cast<void*>(header), 0, sizeof(shm::SegHeader));
            header->magic = shm::kMagic;
            header->version = shm::kVersion;
            header->totalSize = total;
            header->rings[0] = layout.rings[0];
            header->rings[1] = layout.rings[1];
            header->dataOffset = layout.dataOffset;
            header->dataSize = layout.areaSize;
            header->split = layout.split;
            header->freeCount = layout.freeCount;
            header->freeOffset[0] = layout.freeOffset[0];
            header->freeOffset[1] = layout.freeOffset[1];
            // Side 0 is taken before the ready flag is set, so a peer that sees the flag can't
            // find that side free and claim it.
            header->sidePid[0].store(int32_t(getpid()));
            // Published last: a peer uses nothing before it sees this.
            header->ready.store(1, std::memory_order_release);
        } else {
            const uint64_t end = Time::getCurrentMilliSecond() + kOpenWaitMs;
            while (header->ready.load(std::memory_order_acquire) != 1 &&
                   Time::getCurrentMilliSecond() < end)
                Thread::sleep(1);
            // The acquire load pairs with the creator's release store, and the short-circuit order
            // keeps the remaining fields unread until the flag is seen. Read earlier, they could
            // still be half filled.
            bool same = header->ready.load(std::memory_order_acquire) == 1 &&
                        header->magic == shm::kMagic && header->version == shm::kVersion &&
                        header->totalSize == total && header->dataOffset == layout.dataOffset &&
                        header->dataSize == layout.areaSize && header->split == layout.split &&
                        header->freeCount == layout.freeCount &&
                        header->freeOffset[0] == layout.freeOffset[0] &&
                        header->freeOffset[1] == layout.freeOffset[1];
            for (int r = 0; same && r < 2; ++r)
                same = header->rings[r].count == layout.rings[r].count &&
                       header->rings[r].slotSize == layout.rings[r].slotSize &&
                       header->rings[r].offset == layout.rings[r].offset &&
                       header->rings[r].stride == layout.rings[r].stride;
            if (!same) return fail("the segment exists with another layout");
        }

        // Claim a side: the creator has side 0; a peer takes a free one, or one whose process has
        // ended.
        const int32_t self = int32_t(getpid());
        int side = created ? 0 : -1;
        for (int s = 0; s < 2 && side < 0; ++s) {
            int32_t holder = header->sidePid[s].load();
            if (holder == 0 || !processAlive(holder)) {
                // The exchange succeeds only if the side still has the holder seen above. When two
                // peers go for the same abandoned side, one wins and the other moves on to the
                // next side. A side held by this very process counts as in use, so one process can
                // hold both.
                if (header->sidePid[s].compare_exchange_strong(holder, self)) side = s;
            }
        }
        if (side < 0) return fail("both sides are in use");

        char* segment = static_cast<char*>(base);
        auto* impl = new Impl;
        impl->sysName = sys;
        impl->base = base;
        impl->size = total;
        impl->header = header;
        impl->data = data;
        impl->areaSize = layout.areaSize;
        impl->side = side;
        impl->created = created && named;  // the side that removes the name
        // Side s writes ring s and free ring s, and reads the other two. A side taken over from a
        // process that died goes on from the indices that process left.
        const int other = 1 - side;
        // Offsets, counts and strides come from the locally computed layout and not from the
        // header, which the peer is able to change after the check.
        impl->send = shm::viewOf(&header->ring[side], segment, layout.rings[side].offset,
                                 layout.rings[side].count, layout.rings[side].stride);
        // The private copy of the head is read from the segment only here. write() counts on from
        // it and merely publishes it, so a later change of the shared word doesn't move the place
        // this side writes to.
        impl->send.own = header->ring[side].writer.head.load(std::memory_order_acquire);
        impl->sendSlot = layout.rings[side].slotSize;
        shm::RingView recv = shm::viewOf(&header->ring[other], segment, layout.rings[other].offset,
                                         layout.rings[other].count, layout.rings[other].stride);
        recv.own = header->ring[other].reader.tail.load(std::memory_order_acquire);
        shm::RingView outFrees = shm::viewOf(&header->frees[side], segment, layout.freeOffset[side],
                                             layout.freeCount, sizeof(uint32_t));
        outFrees.own = header->frees[side].writer.head.load(std::memory_order_acquire);
        shm::RingView inFrees = shm::viewOf(&header->frees[other], segment,
                                            layout.freeOffset[other], layout.freeCount,
                                            sizeof(uint32_t));
        inFrees.own = header->frees[other].reader.tail.load(std::memory_order_acquire);
        // The allocator has to exist before the receiver, which is given a pointer to it.
        impl->allocator = new shm::SharedAreaAllocator(segment, data, layout.areaSize, layout.split,
                                                       side, outFrees, inFrees, impl->health);
        impl->receiver = new shm::ShareMEMReceiver(segment, recv, layout.rings[other].slotSize,
                                                   impl->allocator, impl->health, onReceive);
        auto* link = new ShareMEMBuffer(impl);
        // The thread starts only when the link is complete, because records may arrive at once. If
        // it can't start, deleting the link releases the side, the mapping and the name.
        if (!impl->receiver->createThread()) {
            delete link;
            return failWith(error, name, "cannot start the receive thread");
        }
        return link;
    } catch (...) {
        return failWith(error, name, "out of memory");
    }
}

// The cancel request comes before the wake-up, so a thread that wakes finds it already made. The
// receiver goes before the allocator, whose pointer it holds.
ShareMEMBuffer::~ShareMEMBuffer() {
    m_impl->receiver->cancelThread();
    m_impl->receiver->wakeUp();
    delete m_impl->receiver;
    delete m_impl->allocator;
    int32_t self = int32_t(getpid());
    // The side is cleared only if it still carries this process's id, so the claim of another
    // process is left alone. It must happen before the unmapping, as the word lies in the segment.
    m_impl->header->sidePid[m_impl->side].compare_exchange_strong(self, 0);
    ::munmap(m_impl->base, m_impl->size);
    if (m_impl->created) unlinkName();
    delete m_impl;
}

// Succeeds at most once, and only on the side that created a named segment; the exchange settles
// calls from several threads. Existing mappings go on working, and only new opens by that name are
// affected.
bool ShareMEMBuffer::unlinkName() {
    if (!m_impl->created || m_impl->unlinked.exchange(true)) return false;
    return ::shm_unlink(m_impl->sysName.c_str()) == 0;
}

// Returns 1 when the record is queued and 0 when it is not: null record, bad length, broken link
// or full ring. It doesn't wait for the peer to make room, so retrying is up to the caller. The
// position stored is the record's running index, which can be compared with the counts from
// peerProgress().
int ShareMEMBuffer::write(void* record, int length, uint64_t* position) {
    if (!record || length < 0) return 0;
    Impl& impl = *m_impl;
    if (uint32_t(length) > impl.sendSlot) return 0;
    if (impl.health.broken.load(std::memory_order_acquire)) return 0;
    shm::RingView& ring = impl.send;
    shm::RingWords* w = ring.words;
    {
        std::lock_guard<std::mutex> guard(impl.writeLock);
        const uint64_t head = ring.own;
        const uint64_t used = head - w->reader.tail.load(std::memory_order_acquire);
        // Head and tail only count up, and the slot is the head modulo the count. With count 4,
        // head 10 and tail 7, three records are unread and the next goes to slot 2. A tail of 11
        // would make the unsigned difference wrap to a huge value, which no honest reader can
        // cause, so the link is given up.
        if (used > ring.count) {
            impl.health.breakLink("the peer's read index of this side's ring is out of range");
            return 0;
        }
        if (used == ring.count) return 0;  // full
        char* slot = ring.entries + (head % ring.count) * ring.stride;
        const uint32_t n = uint32_t(length);
        // A slot starts with the length in four bytes, followed by the record itself, so an empty
        // record is valid too.
        std::memcpy(slot, &n, sizeof n);
        if (n) std::memcpy(slot + sizeof n, record, n);
        ring.own = head + 1;
        shm::peerRelease(impl.header);
        // The new head is published after the copy, with release order, so a reader that sees it
        // also sees the whole record.
        w->writer.head.store(head + 1, std::memory_order_release);
        if (position) *position = head;
    }
    // A reader about to sleep or asleep is woken; a busy one costs nothing here.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The fence keeps this load from overtaking the store of the head. Otherwise a reader could
    // mark itself asleep after looking at the old head, while this side still saw it awake, and
    // the record would lie there without a wake-up.
    if (w->reader.sleeping.load(std::memory_order_relaxed) != 0) {
        // The word changes before the wake call, so a reader that has read the old value but isn't
        // asleep yet finds it changed, and its futexWait returns at once.
        w->writer.wake.fetch_add(1, std::memory_order_release);
        shm::futexWake(&w->writer.wake);
    }
    return 1;
}

// The allocator belongs to the link and is deleted with it, so the caller must not keep the
// pointer beyond that.
IMallcFreeMemObjcPtr* ShareMEMBuffer::getMallckFreeObjcPtr() { return m_impl->allocator; }
void* ShareMEMBuffer::getShareStartMemBuffer() { return m_impl->data; }
uint32_t ShareMEMBuffer::getShareMemSize() const { return m_impl->allocator->size(); }
int ShareMEMBuffer::side() const { return m_impl->side; }
void* ShareMEMBuffer::baseAddress() const { return m_impl->base; }

namespace {
// The area offset of an address, when it is at or past the area's start.
bool areaOffset(const char* data, uint64_t address, uint64_t& offset) {
    const uint64_t start = reinterpret_cast<uintptr_t>(data);
    // Tested before subtracting, because the unsigned difference would wrap for a lower address.
    // The upper end isn't checked here; the callers pass offset and length on to the allocator's
    // range().
    if (address < start) return false;
    offset = address - start;
    return true;
}
}  // namespace

// Gives null for an address below the data area and otherwise whatever range() answers. blockAt()
// and peerBlockAt() work the same way and differ only in the two flags they pass.
void* ShareMEMBuffer::fromAddress(uint64_t address, uint64_t length) const {
    uint64_t off = 0;
    return areaOffset(m_impl->data, address, off) ? m_impl->allocator->range(off, length, false, false)
                                             : nullptr;
}

void* ShareMEMBuffer::blockAt(uint64_t address, uint64_t length) const {
    uint64_t off = 0;
    return areaOffset(m_impl->data, address, off) ? m_impl->allocator->range(off, length, true, false)
                                             : nullptr;
}

void* ShareMEMBuffer::peerBlockAt(uint64_t address, uint64_t length) const {
    uint64_t off = 0;
    return areaOffset(m_impl->data, address, off) ? m_impl->allocator->range(off, length, false, true)
                                             : nullptr;
}

bool ShareMEMBuffer::broken() const { return m_impl->health.broken.load(std::memory_order_acquire); }

uint64_t ShareMEMBuffer::refusedFrees() const {
    return m_impl->health.refusedFrees.load(std::memory_order_relaxed);
}

uint32_t ShareMEMBuffer::toAddress(const void* p) const {
    const uint64_t start = reinterpret_cast<uintptr_t>(m_impl->data);
    const uint64_t at = reinterpret_cast<uintptr_t>(p);
    // The result is the address itself, not an offset: with the area at 0x20001000, a pointer
    // 0x100 into it gives 0x20001100. Zero means that the pointer is outside the area, or that the
    // area doesn't end within 4 GiB and 32 bits can't hold its addresses.
    if (at < start || at - start >= m_impl->areaSize || start + m_impl->areaSize > shm::k4G) return 0;
    return uint32_t(at);
}

uint64_t ShareMEMBuffer::splitOffset() const { return m_impl->allocator->split(); }

uint64_t ShareMEMBuffer::bytesInUse() const { return m_impl->allocator->bytesInUse(); }

ShareMEMBuffer::PeerProgress ShareMEMBuffer::peerProgress() const {
    Impl& impl = *m_impl;
    PeerProgress p;
    // Draining first brings the count of returned blocks up to date before it is read.
    impl.allocator->drain();
    p.recordsTaken = impl.health.recordsTaken.load(std::memory_order_relaxed);
    p.blocksReturned = impl.health.blocksReturned.load(std::memory_order_relaxed);
    {
        // The head copy is a plain field that write() changes under this lock, so it must be read
        // under it as well.
        std::lock_guard<std::mutex> guard(impl.writeLock);
        p.ownRingWritten = impl.send.own;
    }
    // The peer's word, read once and kept within what it may be.
    const uint64_t tail = impl.send.words->reader.tail.load(std::memory_order_acquire);
    const uint64_t unread = p.ownRingWritten - tail;
    // With 10 written and count 4, a tail of 8 is taken as it is, while a tail of 20 is out of
    // range and replaced by 6, the lowest value a ring of that size allows. With only 3 written
    // the replacement is 0.
    p.ownRingRead = unread <= impl.send.count
                        ? tail
                        : p.ownRingWritten - std::min<uint64_t>(p.ownRingWritten, impl.send.count);
    return p;
}

// Accepts plain decimal digits only, without sign, space or hex prefix; "536870912" means 512 MiB.
// The value must be a nonzero multiple of the page constant below 4 GiB, and base is left
// unchanged when the text is refused.
bool ShareMEMBuffer::parseBaseAddress(const char* text, void*& base) {
    if (!text || !*text) return false;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + uint64_t(*p - '0');
        if (value >= shm::k4G) return false;  // checked at every digit: no overflow
    }
    if (value == 0 || value % shm::kPage != 0) return false;
    base = reinterpret_cast<void*>(uintptr_t(value));
    return true;
}


void ShareMEMBuffer::holdLockForTest(TestLock which) {
    std::mutex& m =
        which == TestLock::Allocation ? m_impl->allocator->lockForTest() : m_impl->writeLock;
    // The lock is still held on return, so allocations or writes that need it block from here on.
    m.lock();
}

void ShareMEMBuffer::sendFreeRecordForTest(uint64_t areaOffset) {
    m_impl->allocator->sendFree(areaOffset);
}

void ShareMEMBuffer::wakePeerForTest() {
    shm::RingWords* w = m_impl->send.words;
    // Bumps the wake word without publishing a record, so the peer wakes to an unchanged head.
    w->writer.wake.fetch_add(1, std::memory_order_release);
    shm::futexWake(&w->writer.wake);
}

// Writes only the shared words and leaves the private copies alone. A wrong PeerRingRead value is
// the tail that the peer's write() measures against, and it breaks the link there once the
// difference exceeds the ring's count.
void ShareMEMBuffer::forgeIndexForTest(SharedIndex which, uint64_t value) {
    shm::SegHeader* h = m_impl->header;
    const int s = m_impl->side;
    switch (which) {
    case SharedIndex::PeerRingRead:
        h->ring[1 - s].reader.tail.store(value);
        break;
    case SharedIndex::OwnRingWrite:
        h->ring[s].writer.head.store(value);
        break;
    case SharedIndex::OwnFreesWrite:
        h->frees[s].writer.head.store(value);
        break;
    }
}

std::string ShareMEMBuffer::systemName(const char* name) {
    if (!name) name = "";
    const std::string out = percentEncodeName(name, std::strlen(name));
    std::string full = "/norix-" + std::to_string(unsigned(getuid())) + "-shm-" + out;
    // Long names are replaced by the SHA-1 of the raw name, 40 hex digits, which keeps the result
    // within the file name limit. Both sides derive the same name from the same input, and the
    // user id keeps the names of different users apart.
    if (full.size() > 200)
        full = "/norix-" + std::to_string(unsigned(getuid())) + "-shm-sha1-" +
               Sha1::hexOf(name, std::strlen(name));
    return full;
}

// Works without an open link, for instance on a name left behind by a process that ended. It
// reaches only names of the calling user, since the user id is part of them, and gives false when
// there is no such name.
bool ShareMEMBuffer::unlink(const char* name) {
    if (!name || !*name) return false;
    return ::shm_unlink(systemName(name).c_str()) == 0;
}

}  // namespace Base
}  // namespace Ostrel
