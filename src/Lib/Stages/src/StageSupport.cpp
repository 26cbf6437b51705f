/*
 * Moves records from a stage to its peer on a separate thread. PacketPump::push() stores a record
 * in a PacketRing under the pump's mutex, and loop() takes it out and offers it with the mutex
 * released. A record answered with FILTER_BUSY is parked in held_ and goes out before the queue,
 * which keeps the order. CallGate separately counts calls in progress, so that close() can wait
 * for them to leave.
 */
#include "StageSupport.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <new>

namespace Ostrel {
namespace Stages {

using namespace Kel::Decoder;

LivePin::LivePin(const std::string& name, ISourceFilter* owner)
    : id_(createGuidString()), name_(name), owner_(owner) {}

void LivePin::request() {
    if (owner_) owner_->request(const_cast<char*>(id_.c_str()));
}

bool CallGate::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return false;
    ++inside_;
    return true;
}

void CallGate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--inside_ == 0) idle_.notify_all();
}

void CallGate::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
}

void CallGate::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Shut before waiting, so that no newcomer can keep the count from reaching zero.
    open_ = false;
    idle_.wait(lock, [&] { return inside_ == 0; });
}

bool PacketRing::push(MediaPackage* p) {
    if (count_ == slots_.size()) {
        std::vector<MediaPackage*> grown;
        try {
            grown.resize(slots_.empty() ? 64 : slots_.size() * 2, nullptr);
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Unrolls the ring so the oldest record lands in slot 0: with 64 slots and head_ at 10,
        // slots 10 to 63 move to 0 to 53 and slots 0 to 9 to 54 to 63.
        for (size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
        slots_.swap(grown);
        head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = p;
    ++count_;
    bytes_ += p->size();
    return true;
}

MediaPackage* PacketRing::pop() {
    if (!count_) return nullptr;
    MediaPackage* p = slots_[head_];
    slots_[head_] = nullptr;
    head_ = (head_ + 1) % slots_.size();
    --count_;
    // Takes off what push() added, so a record must keep its size while queued.
    bytes_ -= p->size();
    return p;
}

void PacketRing::clear() {
    while (MediaPackage* p = pop()) delete p;
    head_ = 0;
}

PacketPump::PacketPump(IOutputPin& out, const char* threadName)
    : out_(out), threadName_(threadName) {}

PacketPump::~PacketPump() { stop(); }

bool PacketPump::hasRoom(uint64_t bytes, uint64_t maxBytes, size_t maxCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hasRoomLocked(bytes, maxBytes, maxCount);
}

bool PacketPump::waitForRoom(uint64_t bytes, uint64_t maxBytes, size_t maxCount,
                             std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (hasRoomLocked(bytes, maxBytes, maxCount)) return true;
    room_.wait_for(lock, limit, [&] { return quit_ || hasRoomLocked(bytes, maxBytes, maxCount); });
    // Tested again because the wait also ends on quit or on the time limit.
    return hasRoomLocked(bytes, maxBytes, maxCount);
}

bool PacketPump::hasRoomLocked(uint64_t bytes, uint64_t maxBytes, size_t maxCount) const {
    // The held record and the one being offered still count. With a limit of 100 bytes, 60 queued
    // and 30 in flight, a record of 10 fits but one of 20 does not.
    const size_t count = queue_.size() + (held_ ? 1 : 0) + (delivering_ ? 1 : 0);
    const uint64_t used = queue_.bytes() + (held_ ? held_->size() : 0) + inFlightBytes_;
    if (count == 0) return true;
    if (maxCount && count >= maxCount) return false;
    if (maxBytes && used + bytes > maxBytes) return false;
    return true;
}

int PacketPump::push(MediaPackage* p, uint64_t maxBytes, size_t maxCount) {
    if (!p) return FILTER_REFUSED;
    if (!hasRoom(p->size(), maxBytes, maxCount)) return FILTER_BUSY;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.push(p)) return FILTER_BUSY;
    wake_.notify_all();
    return FILTER_OK;
}

void PacketPump::start() {
    std::lock_guard<std::mutex> ss(startStop_);
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = false;
    }
    thread_ = std::thread([this] { loop(); });
}

void PacketPump::stop() {
    std::lock_guard<std::mutex> ss(startStop_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so loop() cannot miss the wake-up between testing quit_ and
        // waiting. The mutex is released before the join because loop() needs it to finish.
        quit_ = true;
        wake_.notify_all();
        room_.notify_all();
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // stopped from a call downstream on the pump's own thread
        else
            thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    delete held_;
    held_ = nullptr;
    room_.notify_all();
}

void PacketPump::setPaused(bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = paused;
    wake_.notify_all();
}

void PacketPump::clean() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    delete held_;
    held_ = nullptr;
    // The record in flight is in the peer's hands and cannot be deleted here; the flag makes
    // loop() drop it if it comes back busy.
    if (delivering_) cleanedWhileDelivering_ = true;
    room_.notify_all();
}

uint64_t PacketPump::bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.bytes() + (held_ ? held_->size() : 0) + inFlightBytes_;
}

size_t PacketPump::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + (held_ ? 1 : 0) + (delivering_ ? 1 : 0);
}

void PacketPump::loop() {
    nameThisThread(threadName_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (paused_ || (!held_ && queue_.empty())) {
            wake_.wait(lock);
            continue;
        }
        IInputPin* peer = out_.getConnectedPin();
        if (!peer) {
            // Pins are paired by the graph without telling the stage: look again shortly.
            wake_.wait_for(lock, std::chrono::milliseconds(5));
            continue;
        }
        MediaPackage* p = held_;
        if (p)
            held_ = nullptr;
        else
            p = queue_.pop();
        delivering_ = true;
        // Saved now because the peer may free the record before its size is needed again.
        inFlightBytes_ = p->size();
        cleanedWhileDelivering_ = false;
        // Released so that push(), clean() and stop() are not blocked while the peer works.
        lock.unlock();
        int rc = peer->receive(p);  // p may be gone once this returns anything but FILTER_BUSY
        lock.lock();
        delivering_ = false;
        inFlightBytes_ = 0;
        if (rc != FILTER_BUSY) room_.notify_all();
        if (rc == FILTER_BUSY) {
            if (cleanedWhileDelivering_ || quit_) {
                delete p;
            } else {
                held_ = p;
                // Gives up the mutex while waiting; a push or a state change may end the wait
                // early, which only brings the next offer forward.
                wake_.wait_for(lock, std::chrono::milliseconds(1));
            }
        }
    }
}

void nameThisThread(const char* name) {
    char shortName[16] = {};
    // Copies at most 15 characters and leaves the final zero in place, since Linux rejects longer
    // thread names instead of cutting them.
    std::strncpy(shortName, name ? name : "stage", sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
}

}  // namespace Stages
}  // namespace Ostrel
