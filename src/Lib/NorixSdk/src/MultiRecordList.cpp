#include "MultiRecordList.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "Base/MappedBlocks.h"

namespace Ostrel {
namespace NorixSdk {

namespace {

// The bytes a block of `size` bytes takes: a mapping of its own from kMappedBlockMin on
// (Base::MappedBuffer, MappedAllocator), else malloc's.
size_t heldBytes(size_t size) { return size >= Base::kMappedBlockMin ? Base::mappedLength(size) : size; }

// Gives the list's record array its blocks as Base::MappedBuffer gives its buffers.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const size_t size = n * sizeof(T);
        void* p = size >= Base::kMappedBlockMin ? Base::mapBlock(size) : std::malloc(size);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        const size_t size = n * sizeof(T);
        if (size >= Base::kMappedBlockMin)
            Base::unmapBlock(p, size);
        else
            std::free(p);
    }
    template <class U>
    bool operator==(const MappedAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const MappedAllocator<U>&) const { return false; }
};

// Text blocks grow from 4 KiB to 1 MiB, each twice the one before: a short list takes little,
// a long one few blocks.
constexpr size_t kFirstTextBlock = size_t(4) << 10;
constexpr size_t kLastTextBlock = size_t(1) << 20;
// A new record array holds at least so many records.
constexpr size_t kFirstRecords = 64;

}  // namespace

struct StreamListSwitcher::List {
    // A record as the list holds it: its texts (the URL, then the name) lie at `text` in the
    // list's text blocks, which number their bytes one after the other.
    struct Entry {
        uint64_t start;
        uint64_t end;
        uint32_t text;
        uint16_t urlSize;
        uint16_t nameSize;
    };
    struct TextBlock {
        Base::MappedBuffer data;
        uint32_t first;  // the number of its first byte
    };

    mutable std::mutex lock;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = 0;
    uint64_t earliest = 0;
    uint64_t latest = 0;
    std::vector<Entry, MappedAllocator<Entry>> items;
    std::vector<TextBlock> blocks;
    size_t textUsed = 0;   // of the last block
    size_t textTotal = 0;  // bytes of the texts held
    size_t bytes = 0;      // held: the record array and the text blocks
    // The records passed over in this pass, by index; grown as records are passed over, so
    // that passing one allocates only when the list has grown since.
    std::vector<bool> passed;
    bool isPassed(size_t index) const { return index < passed.size() && passed[index]; }
    bool complete = false;
    uint64_t search = 0;  // bumped by each start over

    // Frees every record and text.
    void clear() {
        decltype(items)().swap(items);
        decltype(passed)().swap(passed);
        blocks.clear();
        textUsed = textTotal = bytes = 0;
    }

    // Appends a record unless the list would hold more than maxBytes after it (or it cannot
    // have the memory): false then.
    bool append(const Item& item, size_t maxBytes) {
        const size_t urlSize = std::min(item.url.size(), kMaxText);
        const size_t nameSize = std::min(item.fileName.size(), kMaxText);
        const size_t text = urlSize + nameSize;
        if (bytes > maxBytes) return false;
        const size_t room = maxBytes - bytes;
        // Near the bound the room left is shared between texts and records as the records so
        // far share their bytes (this one's when there is none).
        const size_t perText = items.empty() ? text : textTotal / items.size();
        // A new text block when the last one has no room for the texts: twice the last one, or
        // the texts' share of the room left.
        size_t newBlock = 0;
        if (blocks.empty() || textUsed + text > blocks.back().data.size()) {
            newBlock = std::max(text, blocks.empty() ? kFirstTextBlock
                                                     : std::min(blocks.back().data.size() * 2, kLastTextBlock));
            if (heldBytes(newBlock) > room) {
                const size_t share = room / (perText + sizeof(Entry)) * perText;
                newBlock = share >= Base::kMappedBlockMin ? share / Base::kMappedPage * Base::kMappedPage : share;
                if (newBlock < text || newBlock == 0) return false;
            }
        }
        const size_t blockBytes = newBlock ? heldBytes(newBlock) : 0;
        const uint64_t textEnd = blocks.empty() ? 0 : uint64_t(blocks.back().first) + blocks.back().data.size();
        if (newBlock && textEnd + newBlock > UINT32_MAX) return false;
        // A larger record array when it is full: twice as many records, or the records' share of
        // the room left.
        size_t arrayGrowth = 0, capacity = items.capacity();
        if (items.size() == capacity) {
            const size_t arrayBytes = heldBytes(capacity * sizeof(Entry));
            const size_t left = room - blockBytes;
            auto growth = [&](size_t records) { return heldBytes(records * sizeof(Entry)) - arrayBytes; };
            size_t wanted = std::max(kFirstRecords, capacity * 2);
            if (growth(wanted) > left) {
                size_t more = left / (sizeof(Entry) + perText);
                while (more != 0 && growth(capacity + more) > left) more /= 2;
                if (more == 0) return false;
                wanted = capacity + more;
            }
            arrayGrowth = growth(wanted);
            capacity = wanted;
        }
        try {
            if (newBlock) {
                Base::MappedBuffer data(newBlock);
                if (!data) return false;
                blocks.push_back(TextBlock{std::move(data), uint32_t(textEnd)});
                textUsed = 0;
            }
            if (capacity != items.capacity()) items.reserve(capacity);
        } catch (const std::bad_alloc&) {
            bytes = heldBytes(items.capacity() * sizeof(Entry)) + heldTextBytes();
            return false;
        }
        bytes += blockBytes + arrayGrowth;
        TextBlock& block = blocks.back();
        char* at = block.data.get() + textUsed;
        std::copy(item.url.data(), item.url.data() + urlSize, at);
        std::copy(item.fileName.data(), item.fileName.data() + nameSize, at + urlSize);
        items.push_back(Entry{item.start, item.end, uint32_t(block.first + textUsed), uint16_t(urlSize), uint16_t(nameSize)});
        textUsed += text;
        textTotal += text;
        return true;
    }

    size_t heldTextBytes() const {
        size_t n = 0;
        for (const TextBlock& b : blocks) n += heldBytes(b.data.size());
        return n;
    }

    void copy(const Entry& e, Item* out) const {
        // The block holding the texts: the last one that begins at or before them.
        auto after = std::upper_bound(blocks.begin(), blocks.end(), e.text,
                                      [](uint32_t text, const TextBlock& b) { return text < b.first; });
        const TextBlock& b = *std::prev(after);
        const char* at = b.data.get() + (e.text - b.first);
        out->start = e.start;
        out->end = e.end;
        out->url.assign(at, e.urlSize);
        out->fileName.assign(at + e.urlSize, e.nameSize);
    }
};

StreamListSwitcher::StreamListSwitcher() : m_list(new List) {}
StreamListSwitcher::~StreamListSwitcher() = default;

void StreamListSwitcher::init(uint64_t rangeStart, uint64_t rangeEnd) {
    std::lock_guard<std::mutex> lk(m_list->lock);
    m_list->rangeStart = rangeStart;
    m_list->rangeEnd = rangeEnd;
    m_list->earliest = m_list->latest = rangeStart;
    m_list->clear();
    m_list->complete = false;
    ++m_list->search;
}

void StreamListSwitcher::reset() {
    std::lock_guard<std::mutex> lk(m_list->lock);
    m_list->earliest = m_list->latest = m_list->rangeStart;
    m_list->clear();
    m_list->complete = false;
    ++m_list->search;
}

bool StreamListSwitcher::addPage(const std::vector<Item>& items, bool last, size_t maxBytes) {
    std::lock_guard<std::mutex> lk(m_list->lock);
    bool all = true;
    for (const Item& item : items) {
        if (!m_list->append(item, maxBytes)) {
            all = false;
            break;
        }
        if (item.start < m_list->earliest) m_list->earliest = item.start;
        if (item.end > m_list->latest) m_list->latest = item.end;
    }
    m_list->complete = last || !all;
    return all;
}

void StreamListSwitcher::passOver(const Pick& pick) {
    std::lock_guard<std::mutex> lk(m_list->lock);
    List& l = *m_list;
    if (pick.search != l.search || pick.index >= l.items.size()) return;
    if (l.passed.size() < l.items.size()) l.passed.resize(l.items.size());
    l.passed[pick.index] = true;
}

void StreamListSwitcher::clearPassed() {
    std::lock_guard<std::mutex> lk(m_list->lock);
    m_list->passed.assign(m_list->passed.size(), false);
}

bool StreamListSwitcher::item(const Pick& pick, Item* out) const {
    std::lock_guard<std::mutex> lk(m_list->lock);
    if (pick.search != m_list->search || pick.index >= m_list->items.size()) return false;
    m_list->copy(m_list->items[pick.index], out);
    return true;
}

uint64_t StreamListSwitcher::search() const {
    std::lock_guard<std::mutex> lk(m_list->lock);
    return m_list->search;
}

StreamListSwitcher::Lookup StreamListSwitcher::lookup(uint64_t t, Pick* pick) const {
    std::lock_guard<std::mutex> lk(m_list->lock);
    const List& l = *m_list;
    if (!l.complete && l.items.empty()) return Wait;
    // At or past the latest end while pages may still come: a later page may cover it.
    if (!l.complete && t >= l.latest) return Wait;
    if (t < l.earliest || t > l.latest) return Outside;
    if (l.complete && l.items.empty()) return NoRecord;

    const List::Entry* containing = nullptr;
    const List::Entry* next = nullptr;
    for (const List::Entry& item : l.items) {
        if (l.isPassed(size_t(&item - l.items.data()))) continue;
        if (item.start <= t && t < item.end) {
            // The first of the latest end: a later item replaces it only with a later end.
            if (!containing || item.end > containing->end) containing = &item;
        } else if (item.start > t) {
            if (!next || item.start < next->start || (item.start == next->start && item.end > next->end)) next = &item;
        }
    }
    const List::Entry* chosen = containing ? containing : next;
    if (chosen) {
        if (pick) *pick = Pick{l.search, size_t(chosen - l.items.data())};
        return Found;
    }
    return l.complete ? NoRecord : Wait;
}

StreamListSwitcher::Lookup StreamListSwitcher::lookupBreak(uint64_t t, uint64_t recordBegan, Pick* pick) const {
    if (recordBegan < t) {
        std::lock_guard<std::mutex> lk(m_list->lock);
        const List::Entry* chosen = nullptr;
        for (const List::Entry& item : m_list->items)
            if (!m_list->isPassed(size_t(&item - m_list->items.data())) && item.start < t && t <= item.end &&
                (!chosen || item.end > chosen->end))
                chosen = &item;
        if (chosen) {
            if (pick) *pick = Pick{m_list->search, size_t(chosen - m_list->items.data())};
            return Found;
        }
    }
    return lookup(t, pick);
}

bool StreamListSwitcher::complete() const {
    std::lock_guard<std::mutex> lk(m_list->lock);
    return m_list->complete;
}

size_t StreamListSwitcher::size() const {
    std::lock_guard<std::mutex> lk(m_list->lock);
    return m_list->items.size();
}

size_t StreamListSwitcher::bytes() const {
    std::lock_guard<std::mutex> lk(m_list->lock);
    return m_list->bytes;
}

uint64_t StreamListSwitcher::earliestStart() const {
    std::lock_guard<std::mutex> lk(m_list->lock);
    return m_list->earliest;
}

uint64_t StreamListSwitcher::latestEnd() const {
    std::lock_guard<std::mutex> lk(m_list->lock);
    return m_list->latest;
}

}  // namespace NorixSdk
}  // namespace Ostrel
