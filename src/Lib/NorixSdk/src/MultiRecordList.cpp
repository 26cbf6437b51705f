#include "MultiRecordList.h"

namespace Ostrel {
namespace NorixSdk {

struct StreamListSwitcher::List {
    mutable std::mutex lock;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = 0;
    uint64_t earliest = 0;
    uint64_t latest = 0;
    std::vector<Item> items;
    // The records passed over in this pass, by index; grown as records are passed over, so
    // that passing one allocates only when the list has grown since.
    std::vector<bool> passed;
    bool isPassed(size_t index) const { return index < passed.size() && passed[index]; }
    bool complete = false;
    uint64_t search = 0;  // bumped by each start over
};

StreamListSwitcher::StreamListSwitcher() : m_list(new List) {}
StreamListSwitcher::~StreamListSwitcher() = default;

void StreamListSwitcher::init(uint64_t rangeStart, uint64_t rangeEnd) {
    std::lock_guard<std::mutex> lk(m_list->lock);
    m_list->rangeStart = rangeStart;
    m_list->rangeEnd = rangeEnd;
    m_list->earliest = m_list->latest = rangeStart;
    m_list->items.clear();
    m_list->passed.clear();
    m_list->complete = false;
    ++m_list->search;
}

void StreamListSwitcher::reset() {
    std::lock_guard<std::mutex> lk(m_list->lock);
    m_list->earliest = m_list->latest = m_list->rangeStart;
    m_list->items.clear();
    m_list->items.shrink_to_fit();
    m_list->passed.clear();
    m_list->passed.shrink_to_fit();
    m_list->complete = false;
    ++m_list->search;
}

void StreamListSwitcher::addPage(std::vector<Item> items, bool last) {
    std::lock_guard<std::mutex> lk(m_list->lock);
    for (Item& item : items) {
        if (item.start < m_list->earliest) m_list->earliest = item.start;
        if (item.end > m_list->latest) m_list->latest = item.end;
        m_list->items.push_back(std::move(item));
    }
    m_list->complete = last;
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
    *out = m_list->items[pick.index];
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

    const Item* containing = nullptr;
    const Item* next = nullptr;
    for (const Item& item : l.items) {
        if (l.isPassed(size_t(&item - l.items.data()))) continue;
        if (item.start <= t && t < item.end) {
            // The first of the latest end: a later item replaces it only with a later end.
            if (!containing || item.end > containing->end) containing = &item;
        } else if (item.start > t) {
            if (!next || item.start < next->start || (item.start == next->start && item.end > next->end)) next = &item;
        }
    }
    const Item* chosen = containing ? containing : next;
    if (chosen) {
        if (pick) *pick = Pick{l.search, size_t(chosen - l.items.data())};
        return Found;
    }
    return l.complete ? NoRecord : Wait;
}

StreamListSwitcher::Lookup StreamListSwitcher::lookupBreak(uint64_t t, uint64_t recordBegan, Pick* pick) const {
    if (recordBegan < t) {
        std::lock_guard<std::mutex> lk(m_list->lock);
        const Item* chosen = nullptr;
        for (const Item& item : m_list->items)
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
