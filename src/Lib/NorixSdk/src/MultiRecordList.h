#pragma once

// The time list of a multi-record stream: the record files that a search found for one camera
// and one time range, each with the URL of its stream (opened only when the record is about to
// play), and the rules that pick the record to play at a point of the range.
//
// Times are seconds since 1970. A record covers [start, end). The list grows page by page as
// the search delivers them; it is complete once the search has ended (with its last page or
// without it). The covered range is the earliest start and the latest end seen since the last
// reset, starting from the range start. A record is named by a Pick: the search that listed it
// (each reset begins a new one) and its place in that search's list.
//
// Thread safety: every operation takes the list's own lock; none calls out while holding it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrel {
namespace NorixSdk {

class StreamListSwitcher {
public:
    struct Item {
        uint64_t start = 0;  // seconds
        uint64_t end = 0;    // seconds, exclusive
        std::string url;     // the record's stream
    };
    // One record of one search.
    struct Pick {
        uint64_t search = 0;
        size_t index = 0;
        bool operator==(const Pick& o) const { return search == o.search && index == o.index; }
        bool operator!=(const Pick& o) const { return !(*this == o); }
    };

    enum Lookup {
        Found = 1,     // a record to play: the one containing the time, else the next one after it
        Outside = 2,   // the time lies outside what a complete list covers
        Wait = 3,      // nothing to give yet: the search goes on
        NoRecord = 4,  // the list is complete and holds nothing at or after the time
    };

    StreamListSwitcher();
    ~StreamListSwitcher();
    StreamListSwitcher(const StreamListSwitcher&) = delete;
    StreamListSwitcher& operator=(const StreamListSwitcher&) = delete;

    // Sets the requested range and starts over: no items, not complete, the covered range
    // collapsed to the range start.
    void init(uint64_t rangeStart, uint64_t rangeEnd);
    // Starts over for a new search of the same range (as init with the range kept).
    void reset();
    // Appends one page of the search; `last` marks the list complete.
    void addPage(std::vector<Item> items, bool last);
    // The record to play at time t (see Lookup); `pick` is set for Found only. Records passed
    // over are never picked.
    Lookup lookup(uint64_t t, Pick* pick) const;
    // The record to resume a download in, whose last written key frame lies in second t. When
    // that key frame's record began before t (`recordBegan` < t), a record that began before t
    // and ends at t holds it as well: its last second is written under its end's second when
    // its frames run on past its listed end. Such records count as containing t (start < t <=
    // end; the first of the latest end among them); without one this is lookup(t).
    Lookup lookupBreak(uint64_t t, uint64_t recordBegan, Pick* pick) const;
    // The range went past a record (it played to its end or could not be opened): lookups
    // skip it from now on, whatever its times, until clearPassed or a new search. So time
    // always moves on, even past a record whose stop is missing or not after its start.
    void passOver(const Pick& pick);
    // A seek starts a new pass: every record may be picked again.
    void clearPassed();
    // A copy of a record; false when its search is no longer the list's (a reset came since).
    bool item(const Pick& pick, Item* out) const;
    // The search the list holds now.
    uint64_t search() const;

    bool complete() const;
    size_t size() const;
    uint64_t earliestStart() const;
    uint64_t latestEnd() const;

private:
    struct List;
    std::unique_ptr<List> m_list;
};

}  // namespace NorixSdk
}  // namespace Ostrel
