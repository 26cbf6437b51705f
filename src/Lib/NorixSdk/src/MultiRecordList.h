#pragma once

// The time list of a multi-record stream: the record files that a search found for one camera
// and one time range, each with what the URL of its stream is built from (the stream is opened
// only when the record is about to play), and the rules that pick the record to play at a point
// of the range.
//
// Times are seconds since 1970. A record covers [start, end). The list grows page by page as
// the search delivers them; it is complete once the search has ended (with its last page or
// without it). The covered range is the earliest start and the latest end seen since the last
// reset, starting from the range start. A record is named by a Pick: the search that listed it
// (each reset begins a new one) and its place in that search's list.
//
// Memory: a record is held as its times and the two texts in a few bytes of its own (24) and
// its texts in blocks that the list's texts share, and a page may bound the bytes the list holds
// (bytes()). Blocks of 128 KiB and more are mappings of their own: a long list, made on the
// search's thread and freed on another, goes back to the system when it goes, whatever malloc
// keeps of the blocks freed to it.
//
// Thread safety: every operation takes the list's own lock; none calls out while holding it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Ostrel {
namespace NorixSdk {

class StreamListSwitcher {
public:
    // A record as a page gives it and item() gives it back.
    struct Item {
        Item(uint64_t s = 0, uint64_t e = 0, std::string u = std::string(), std::string name = std::string())
            : start(s), end(e), url(std::move(u)), fileName(std::move(name)) {}
        uint64_t start;  // seconds
        uint64_t end;    // seconds, exclusive
        // What the record's stream URL is built from: the file's URL and its name, as the search
        // listed them (each held up to kMaxText bytes).
        std::string url;
        std::string fileName;
    };
    static constexpr size_t kMaxText = 65535;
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
    // Appends one page of the search; `last` marks the list complete. The list holds at most
    // `maxBytes` (bytes()): the records of a page that do not fit any more are left out, the list
    // is then complete, and false is returned.
    bool addPage(const std::vector<Item>& items, bool last, size_t maxBytes = SIZE_MAX);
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
    // The bytes the list holds: its records' own bytes and their text blocks.
    size_t bytes() const;
    uint64_t earliestStart() const;
    uint64_t latestEnd() const;

private:
    struct List;
    std::unique_ptr<List> m_list;
};

}  // namespace NorixSdk
}  // namespace Ostrel
