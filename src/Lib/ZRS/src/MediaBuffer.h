#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "MediaFramingIf.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

class ZRS_MediaBuffer;

// One target of a media buffer: a queue of records (pointers into the buffer's block) that go
// to its sink one piece at a time.
class ZRS_MediaBufferReader : public ZRS_Task {
public:
    enum State { Idle = 0, Sending = 1, Waiting = 2 };
    // Records that follow each other in the block go out in one piece up to this size.
    static constexpr uint32_t kMaxPiece = 1024 * 1024;

    ZRS_MediaBufferReader(const FramingInfo& info, const std::string& key, const ReaderSink& sink);
    ~ZRS_MediaBufferReader() override;

    struct Entry {
        uint32_t frameType;
        uint32_t size;
        const char* data;
        const char* cursor;
        uint32_t remaining;
    };

private:
    friend class ZRS_MediaBuffer;

    void pushRecord(const char* data, uint32_t size, uint32_t frameType);
    void setStreamHeader(const MediaPackage* header);
    void sendNext();
    void onSent(const char* data, int n);
    void dropFrontGroup();  // lock held

    std::mutex lock_;
    std::deque<Entry> queue_;
    ReaderSink sink_;
    const MediaPackage* header_ = nullptr;
    const char* headerCursor_ = nullptr;
    uint32_t headerRemaining_ = 0;
    uint32_t kind_;
    bool headerPending_ = true;
    bool started_ = false;
    // Queue entries covered by the piece with the sink (0: the header, or nothing, is out).
    size_t entriesInFlight_ = 0;
    std::string key_;
    std::shared_ptr<ZRS_Netbandwidth> bandwidth_;
    bool limited_ = false;
    State state_ = Idle;
};

// One block of memory that the source link writes into, cut into records in place and read by
// every target through its own reader. Late readers get the stream header and the records
// since the last key frame.
class ZRS_MediaBuffer : public ZRS_IMediaFraming {
public:
    explicit ZRS_MediaBuffer(const FramingInfo& info);
    ~ZRS_MediaBuffer() override;

    char* allocBuffer(uint32_t wanted, uint32_t& granted) override;
    bool addBufferPos(uint32_t n) override;
    bool pushPackage(const MediaPackage* package) override;
    ReaderHandle addReader(const std::string& key, const ReaderSink& sink) override;
    bool startReader(ReaderHandle reader) override;
    bool removeReader(ReaderHandle reader) override;
    void readerSent(ReaderHandle reader, const char* data, int n) override;
    bool readerBusy(ReaderHandle reader) override;

    uint32_t capacity() const { return capacity_; }
    size_t indexSize();
    size_t readerQueueSize(ReaderHandle reader);

    struct IndexEntry {
        uint32_t frameType;
        uint32_t size;
        const char* data;
    };

private:
    bool canOverwrite(const char* start, uint32_t length);
    void recordComplete(const char* rec, uint32_t size, uint32_t frameType);
    ZRS_MediaBufferReader* find(ReaderHandle reader);

    std::recursive_mutex lock_;
    uint32_t capacity_ = 0;
    char* memory_ = nullptr;
    uint32_t writePos_ = 0;
    uint32_t partialBytes_ = 0;
    std::set<ZRS_MediaBufferReader*> readers_;
    std::unique_ptr<MediaPackage> streamHeader_;
    uint32_t kind_;
    std::list<IndexEntry> gopIndex_;
    bool closing_ = false;
};

}  // namespace ZRS
}  // namespace Ostrel
