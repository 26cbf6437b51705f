#pragma once

// The worker's per-channel stream-header cache: one clone of the latest stream header of each
// channel that plays, put by the dispatcher as headers arrive and read by the channel's graph when
// it chooses its decoder.
//
// Thread safety: every call may come from any thread; the map is guarded by lock_, and a caller
// gets a copy of its own.

#include <map>
#include <memory>

#include "Base/MediaPackage.h"
#include "Base/ThreadAnnotations.h"

namespace Ostrel {
namespace PlayWorker {

// The per-channel stream-header cache: one clone of the latest stream header per channel.
class HeaderPackageCache {
public:
    static HeaderPackageCache& instance();
    // Replaces the channel's clone; a null or invalid package only removes it.
    void put(int channel, const Base::MediaPackage* package);
    // A copy of the channel's clone that the caller owns, or null.
    Base::MediaPackage* getCopy(int channel);
    void clear();
    size_t size();

private:
    Base::AnnotatedMutex lock_;
    std::map<int, std::unique_ptr<Base::MediaPackage>> map_ GUARDED_BY(lock_);
};

}  // namespace PlayWorker
}  // namespace Ostrel
