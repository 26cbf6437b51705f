/*
 * Keeps at most one header package per channel, all behind one lock. Packages are cloned on the
 * way in and again on the way out, so callers never share an object with the map.
 */
#include "PlayWorker/HeaderPackageCache.h"

namespace Ostrel {
namespace PlayWorker {

using Base::MediaPackage;

HeaderPackageCache& HeaderPackageCache::instance() {
    static HeaderPackageCache* cache = new HeaderPackageCache;  // lives to process exit
    return *cache;
}

// A null or invalid package just removes the channel's entry.
void HeaderPackageCache::put(int channel, const MediaPackage* package) {
    std::unique_ptr<MediaPackage> copy;
    if (package && package->isValid()) copy.reset(package->clone(nullptr));
    // Declared before the guard, so the replaced package is destroyed after the lock is released.
    std::unique_ptr<MediaPackage> old;
    Base::LockGuard guard(lock_);
    auto it = map_.find(channel);
    if (it != map_.end()) {
        old = std::move(it->second);
        map_.erase(it);
    }
    if (copy) map_[channel] = std::move(copy);
}

MediaPackage* HeaderPackageCache::getCopy(int channel) {
    Base::LockGuard guard(lock_);
    auto it = map_.find(channel);
    return it == map_.end() ? nullptr : it->second->clone(nullptr);
}

void HeaderPackageCache::clear() {
    std::map<int, std::unique_ptr<MediaPackage>> old;
    Base::LockGuard guard(lock_);
    old.swap(map_);
}

size_t HeaderPackageCache::size() {
    Base::LockGuard guard(lock_);
    return map_.size();
}

}  // namespace PlayWorker
}  // namespace Ostrel
