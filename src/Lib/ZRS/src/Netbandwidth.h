#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Base/ThreadAnnotations.h"

namespace Ostrel {
namespace Kel {
namespace Protocol {
class ZoneNetBandWidthLimiteInfo;
class ZoneNetbandwidthNotify;
}  // namespace Protocol
}  // namespace Kel

namespace ZRS {

// Zone bandwidth accounting of one relay. Streams of kinds ZR_PlaybackStream and
// ZR_DownloadStream are throttled so that a zone's total stays under its limit; other kinds are
// counted and their volume of the previous period is reserved for them. Disabled (client role):
// allow grants everything and nothing is reported.
//
// Locks: timerLock_ (the timer thread's stop flag) and lock_ (the accounting) are each taken
// alone: the timer lets timerLock_ go before a tick takes lock_, and the report callback runs
// with neither held. The locks of the connections and media buffers that call in come before
// lock_ (the library's order is in ManagerCore.h).
class ZRS_Netbandwidth {
public:
    using NotifyFn = std::function<void(Kel::Protocol::ZoneNetbandwidthNotify&)>;

    explicit ZRS_Netbandwidth(bool enabled, bool runTimer = true);
    ~ZRS_Netbandwidth();

    void setNotifyCallback(uint32_t code, const NotifyFn& fn);
    void setZoneInfo(const Kel::Protocol::ZoneNetBandWidthLimiteInfo& info);
    void recvNetbandwidthNotify(const Kel::Protocol::ZoneNetbandwidthNotify& report);
    void addStream(const std::string& id, const std::string& url, uint32_t kind, uint32_t weight);
    void removeStream(const std::string& id);
    uint32_t allow(const std::string& id, uint32_t wanted);

    // One 500 ms tick at the given monotonic time (tests call it directly; the timer reads
    // the clock under the lock). Stamps later than that time have age 0.
    void onTimer(uint64_t now);
    // Starts the timer (again, after stop); the constructor starts it.
    void start();
    // Stops the timer; no tick runs afterwards.
    void stop();

    bool enabled() const { return enabled_; }
    // Inspection for tests and status.
    uint64_t zoneUsed(uint32_t zone);
    bool hasZone(uint32_t zone);
    bool cameraZone(uint32_t centre, uint32_t device, uint32_t camera, uint32_t& zone);
    void setClockForTest(std::function<uint64_t()> clock);

    struct CameraKey {
        uint32_t centre, device, camera;
        bool operator<(const CameraKey& o) const;
    };

private:
    struct PeerUsage {
        uint64_t timeMs = 0;
        uint64_t used = 0;
    };
    struct ZoneRecord {
        uint32_t code = 0;
        uint64_t limit = 0;
        uint64_t keep = 0;
        uint64_t used = 0;
        std::map<uint32_t, PeerUsage> peers;
        uint64_t lastReport = 0;
        uint64_t weightSum = 0;
        uint64_t currentUnlimited = 0;
        uint64_t previousUnlimited = 0;
        uint64_t setTime = 0;
    };
    struct StreamEntry {
        uint32_t kind, centre, device, camera, weight;
    };

    uint64_t now() REQUIRES(lock_);
    void tick(const uint64_t* at);
    std::shared_ptr<ZoneRecord> zoneOf(const StreamEntry& s) REQUIRES(lock_);

    const bool enabled_;
    const bool runTimer_;
    Base::AnnotatedMutex lock_;
    NotifyFn notify_ GUARDED_BY(lock_);
    uint32_t ownCode_ GUARDED_BY(lock_) = 0;
    std::map<uint32_t, std::shared_ptr<ZoneRecord>> zones_ GUARDED_BY(lock_);
    std::map<CameraKey, std::shared_ptr<ZoneRecord>> cameras_ GUARDED_BY(lock_);
    std::map<std::string, StreamEntry> streams_ GUARDED_BY(lock_);
    uint32_t localCentre_ GUARDED_BY(lock_) = 0;
    uint32_t tickCount_ GUARDED_BY(lock_) = 0;
    std::function<uint64_t()> clock_ GUARDED_BY(lock_);

    Base::AnnotatedMutex timerLock_;
    std::condition_variable timerCv_;
    bool timerStop_ GUARDED_BY(timerLock_) = false;
    std::thread timer_;
};

}  // namespace ZRS
}  // namespace Ostrel
