/*
 * Shares out the bandwidth of zones among streams and other reporting peers. Zone descriptions
 * create records that the zone table and the camera table both point to; a stream finds its record
 * through its camera. Each grant adds to the zone's usage under this process's own code, peers'
 * reports replace their earlier figures there, and a periodic tick sends the own figures out and
 * starts them again from zero. One lock guards these tables and a second one the timer thread. A
 * stream with no registration or no zone is not limited.
 */
#include "Netbandwidth.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Base/URI.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Timings.h"

namespace Ostrel {
namespace ZRS {

using Kel::Protocol::ZoneNetBandWidthLimiteInfo;
using Kel::Protocol::ZoneNetbandwidthNotify;

bool ZRS_Netbandwidth::CameraKey::operator<(const CameraKey& o) const {
    // Ordered by the text "centre/device/camera", byte by byte.
    char a[40], b[40];
    // Three 10-digit numbers, two slashes and the terminator take 33 bytes, so 40 always suffice.
    // Being text, the order is not numeric: 1/10/0 comes before 1/9/0.
    std::snprintf(a, sizeof a, "%u/%u/%u", centre, device, camera);
    std::snprintf(b, sizeof b, "%u/%u/%u", o.centre, o.device, o.camera);
    return std::strcmp(a, b) < 0;
}

namespace {
// Age of a time stamp: one later than now (stamped after the caller read its clock) is 0.
uint64_t ageAt(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }
}  // namespace

ZRS_Netbandwidth::ZRS_Netbandwidth(bool enabled, bool runTimer)
    : enabled_(enabled), runTimer_(runTimer) {
    start();
}

ZRS_Netbandwidth::~ZRS_Netbandwidth() {
    // The timer has to end before lock_ is taken: its tick needs that lock, so joining with it
    // held would deadlock.
    stop();
    Base::LockGuard g(lock_);
    zones_.clear();
    cameras_.clear();
    streams_.clear();
}

void ZRS_Netbandwidth::start() {
    if (!enabled_ || !runTimer_) return;
    Base::LockGuard g(timerLock_);
    if (timer_.joinable()) return;
    timerStop_ = false;
    timer_ = std::thread([this] {
        // Linux allows 15 characters plus the terminator; a longer name would be refused.
        pthread_setname_np(pthread_self(), "ZRS_Netbandwidt");
        Base::UniqueLock lk(timerLock_);
        while (!timerStop_) {
            timerCv_.wait_for(lk.native(), std::chrono::milliseconds(500),
                              [this]() REQUIRES(timerLock_) { return timerStop_; });
            if (timerStop_) break;
            // The tick runs without timerLock_, so stop() can set the flag while a tick or its
            // notify callback is still busy.
            lk.unlock();
            tick(nullptr);
            lk.lock();
        }
    });
}

void ZRS_Netbandwidth::stop() {
    std::thread timer;
    {
        Base::LockGuard g(timerLock_);
        timerStop_ = true;
        // Taking the thread out under the lock lets just one of several callers join it. The join
        // comes after the lock is released because the timer thread needs timerLock_ to see the
        // flag.
        timer.swap(timer_);
    }
    timerCv_.notify_all();
    if (timer.joinable()) {
        // True when the notify callback calls stop() on the timer thread, which cannot join
        // itself.
        if (timer.get_id() == std::this_thread::get_id())
            timer.detach();
        else
            timer.join();
    }
}

// Called with lock_ held, as clock_ is replaced under that lock.
uint64_t ZRS_Netbandwidth::now() { return clock_ ? clock_() : nowMs(); }

void ZRS_Netbandwidth::setClockForTest(std::function<uint64_t()> clock) {
    Base::LockGuard g(lock_);
    clock_ = std::move(clock);
}

void ZRS_Netbandwidth::setNotifyCallback(uint32_t code, const NotifyFn& fn) {
    Base::LockGuard g(lock_);
    ownCode_ = code;
    notify_ = fn;
}

void ZRS_Netbandwidth::setZoneInfo(const ZoneNetBandWidthLimiteInfo& info) {
    if (!enabled_) return;
    Base::LockGuard g(lock_);
    const uint64_t t = now();
    auto rec = std::make_shared<ZoneRecord>();
    rec->code = info.zonecode();
    // Limits arrive in units of 1024; widening before the multiplication avoids a 32-bit overflow.
    rec->limit = uint64_t(info.zonenetbandwidth()) * 1024;
    rec->keep = uint64_t(info.keepnetbandwidth()) * 1024;
    rec->lastReport = t;
    rec->setTime = t;
    for (const auto& cam : info.cameralist()) {
        localCentre_ = cam.centerid();
        cameras_[CameraKey{cam.centerid(), cam.deviceid(), cam.cameraindex()}] = rec;
    }
    auto old = zones_.find(rec->code);
    if (old != zones_.end()) {
        auto& o = *old->second;
        rec->used = o.used;
        rec->peers = o.peers;
        // Usage and report time carry over, so a repeated description neither forgets what was
        // sent nor puts off the next report. setTime stays new, which is what keeps the zone alive
        // in tick().
        rec->lastReport = o.lastReport;
        rec->weightSum = o.weightSum;
        for (auto it = cameras_.begin(); it != cameras_.end();) {
            // The listed cameras already point to the new record, so those still on the old one
            // are no longer in the zone.
            if (it->second == old->second)
                it = cameras_.erase(it);
            else
                ++it;
        }
    }
    zones_[rec->code] = rec;
}

void ZRS_Netbandwidth::recvNetbandwidthNotify(const ZoneNetbandwidthNotify& report) {
    if (!enabled_) return;
    Base::LockGuard g(lock_);
    if (report.zrscode() == ownCode_) return;  // our own report coming back
    const uint64_t t = now();
    for (const auto& e : report.netbandwidthinfos()) {
        auto z = zones_.find(e.zonecode());
        if (z == zones_.end()) continue;
        auto& zone = *z->second;
        auto& peer = zone.peers[report.zrscode()];
        const uint64_t prev = peer.used;
        peer.timeMs = t;
        peer.used = e.netbandwidthused();
        // A report replaces the peer's previous figure: with 500 used, 200 of it from this peer, a
        // report of 300 gives 600.
        if (zone.used >= prev) zone.used -= prev;
        zone.used += e.netbandwidthused();
    }
}

std::shared_ptr<ZRS_Netbandwidth::ZoneRecord> ZRS_Netbandwidth::zoneOf(const StreamEntry& s) {
    auto c = cameras_.find(CameraKey{s.centre, s.device, s.camera});
    return c == cameras_.end() ? nullptr : c->second;
}

void ZRS_Netbandwidth::addStream(const std::string& id, const std::string& url, uint32_t kind,
                                 uint32_t weight) {
    if (!enabled_) return;
    Base::URI uri("VDR", "local", 0);
    if (!uri.parse(url)) return;
    Base::URI::Value dvs, cam;
    if (!uri.getIdentifier("dvsid", dvs) || !uri.getIdentifier("Cameras", cam)) return;
    Base::LockGuard g(lock_);
    uint32_t centre = uri.getHost().readUint32();
    // A host that reads as 0 means the centre of the camera last listed in a zone description.
    if (centre == 0) centre = localCentre_;
    StreamEntry s{kind, centre, dvs.readUint32(), cam.readUint32(), weight};
    auto old = streams_.find(id);
    if (old != streams_.end()) {
        // A replaced registration gives its weight back first.
        if (auto z = zoneOf(old->second))
            z->weightSum = z->weightSum >= old->second.weight ? z->weightSum - old->second.weight : 0;
    }
    if (auto z = zoneOf(s)) z->weightSum += weight;
    streams_[id] = s;
}

void ZRS_Netbandwidth::removeStream(const std::string& id) {
    if (!enabled_) return;
    Base::LockGuard g(lock_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // A stream added before its camera had a zone is not in the sum, so the subtraction stops at
    // 0.
    if (auto z = zoneOf(it->second))
        z->weightSum = z->weightSum >= it->second.weight ? z->weightSum - it->second.weight : 0;
    streams_.erase(it);
}

// Returns how many of the wanted bytes may go out now; 0 means the zone is full for a limited
// stream. The whole grant is charged at once.
uint32_t ZRS_Netbandwidth::allow(const std::string& id, uint32_t wanted) {
    if (!enabled_) return wanted;
    Base::LockGuard g(lock_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return wanted;
    auto z = zoneOf(it->second);
    if (!z) return wanted;
    const StreamEntry& s = it->second;
    uint64_t granted = 0;
    if (s.kind == Kel::Protocol::ZR_PlaybackStream || s.kind == Kel::Protocol::ZR_DownloadStream) {
        // Playback and download also leave room for what the other kinds took in the last period.
        const uint64_t occupied = z->used + z->previousUnlimited;
        if (occupied >= z->limit) return 0;
        const uint64_t remaining = z->limit - occupied;
        uint64_t share = wanted;
        if (s.weight != 0 && z->weightSum != 0) {
            // The share is a part of the whole limit, cut to the request and then to what remains:
            // weight 1 of 4 under a limit of 1000 gives 250, but 100 if 900 are occupied.
            share = static_cast<uint64_t>(double(s.weight) / double(z->weightSum) * double(z->limit));
            if (share > wanted) share = wanted;
        }
        granted = share < remaining ? share : remaining;
    } else {
        z->currentUnlimited += wanted;
        granted = wanted;
    }
    if (granted > 0) {
        // Booked under the own code too, so that tick() can report this part and take it out of
        // the total again.
        z->peers[ownCode_].used += granted;
        z->used += granted;
    }
    return static_cast<uint32_t>(granted);
}

void ZRS_Netbandwidth::onTimer(uint64_t t) { tick(&t); }

void ZRS_Netbandwidth::tick(const uint64_t* at) {
    if (!enabled_) return;
    ZoneNetbandwidthNotify msg;
    NotifyFn notify;
    {
        Base::LockGuard g(lock_);
        // The timer reads the clock under the lock: a report or a zone stamped while the tick
        // waited for the lock is never older than the tick's time.
        const uint64_t t = at ? *at : now();
        msg.set_zrscode(ownCode_);
        for (auto& zp : zones_) {
            ZoneRecord& z = *zp.second;
            // A zone's period is thus longer than 1000 ms, however often ticks come.
            if (ageAt(t, z.lastReport) <= 1000) continue;
            PeerUsage& own = z.peers[ownCode_];
            auto* e = msg.add_netbandwidthinfos();
            e->set_zonecode(z.code);
            e->set_zonenetbandwidth(static_cast<uint32_t>(z.limit));
            e->set_keepnetbandwidth(static_cast<uint32_t>(z.keep));
            e->set_netbandwidthused(static_cast<uint32_t>(own.used));
            z.previousUnlimited = z.currentUnlimited;
            z.currentUnlimited = 0;
            if (z.used >= own.used) z.used -= own.used;
            own = PeerUsage{t, 0};
            for (auto p = z.peers.begin(); p != z.peers.end();) {
                // A peer silent for 5 seconds no longer counts against the zone. The own entry
                // stays.
                if (p->first != ownCode_ && ageAt(t, p->second.timeMs) >= 5000) {
                    if (z.used >= p->second.used) z.used -= p->second.used;
                    p = z.peers.erase(p);
                } else {
                    ++p;
                }
            }
            z.lastReport = t;
        }
        // Every tenth tick drops zones not described again for 20 seconds, together with their
        // cameras; streams on those cameras are then unlimited.
        if (tickCount_ % 10 == 0) {
            for (auto zp = zones_.begin(); zp != zones_.end();) {
                const auto& z = zp->second;
                if (ageAt(t, z->setTime) >= 20000) {
                    for (auto c = cameras_.begin(); c != cameras_.end();) {
                        if (c->second == z)
                            c = cameras_.erase(c);
                        else
                            ++c;
                    }
                    zp = zones_.erase(zp);
                } else {
                    ++zp;
                }
            }
        }
        ++tickCount_;
        notify = notify_;
    }
    // Called on a copy with lock_ released, so the callback may call back into this object. It
    // runs even when no zone was due and the message lists none.
    if (notify) notify(msg);
}

// Counts own grants and peers' reports; an unknown zone gives 0 just like an idle one, and
// hasZone() tells them apart.
uint64_t ZRS_Netbandwidth::zoneUsed(uint32_t zone) {
    Base::LockGuard g(lock_);
    auto z = zones_.find(zone);
    return z == zones_.end() ? 0 : z->second->used;
}

bool ZRS_Netbandwidth::hasZone(uint32_t zone) {
    Base::LockGuard g(lock_);
    return zones_.count(zone) != 0;
}

// Leaves zone untouched when it returns false.
bool ZRS_Netbandwidth::cameraZone(uint32_t centre, uint32_t device, uint32_t camera,
                                  uint32_t& zone) {
    Base::LockGuard g(lock_);
    auto c = cameras_.find(CameraKey{centre, device, camera});
    if (c == cameras_.end()) return false;
    zone = c->second->code;
    return true;
}

}  // namespace ZRS
}  // namespace Ostrel
