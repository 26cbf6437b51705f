#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "Base/MediaFraming.h"
#include "MediaFramingIf.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

// A small bounded record queue with one reader. In package mode each record goes to the
// package consumer; in raw mode (a reader started) its bytes go to the reader's sender one
// record at a time, the next one after the sender reported the previous one sent.
// Records are handed over in order by one thread at a time.
class ZRS_MediaFramingCache : public ZRS_Task, public ZRS_IMediaFraming {
public:
    static constexpr uint32_t kRecvBufferBytes = 657000;

    explicit ZRS_MediaFramingCache(const FramingInfo& info);
    ~ZRS_MediaFramingCache() override;

    void setPackageCallback(const PackageCallback& cb) override;
    char* allocBuffer(uint32_t wanted, uint32_t& granted) override;
    bool addBufferPos(uint32_t n) override;
    bool pushPackage(const MediaPackage* package) override;
    ReaderHandle addReader(const std::string& key, const ReaderSink& sink) override;
    bool startReader(ReaderHandle reader) override;
    bool removeReader(ReaderHandle reader) override;
    void readerSent(ReaderHandle reader, const char* data, int n) override;

    size_t queued();

private:
    struct Item {
        std::unique_ptr<MediaPackage> pkg;
        uint32_t sent = 0;
        int frameType = 0;
    };

    bool full() const;  // lock held
    // enforceLimit false: records cut from the link, which allocBuffer already holds back.
    bool pushOwned(std::unique_ptr<MediaPackage> pkg, bool enforceLimit);
    void dispatch();
    void onRecord(const MediaPackage* view);

    std::mutex lock_;
    // Receive framing, used by the single receive path only. Its packages are views into its
    // buffer: one that can be handed on at once is not copied.
    std::unique_ptr<Base::MediaFraming> framing_;
    bool recvBroken_ = false;
    std::list<std::shared_ptr<Item>> items_;
    ReaderSink rawConsumer_;
    bool readerStarted_ = false;
    bool inFlight_ = false;
    bool dispatching_ = false;
    PackageCallback packageConsumer_;
};

}  // namespace ZRS
}  // namespace Ostrel
