#include "PlayWorker/ShareMemManager.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "Base/Log.h"

namespace Ostrel {
namespace PlayWorker {

ShareMemManager::ShareMemManager(const std::string& name, void* base) : name_(name), base_(base) {}

ShareMemManager::~ShareMemManager() {
    // Stops the receive thread first: no receiver call runs after this.
    closing_ = true;
    live_.store(nullptr);
    buffer_.reset();
}

void ShareMemManager::setReceiver(const Receiver& receiver) { receiver_ = receiver; }

int ShareMemManager::open(std::string* error) {
    if (buffer_) return 0;
    Base::ShareMEMBuffer::ReceiveCallback callback(&ShareMemManager::onReceive, this);
    buffer_.reset(Base::ShareMEMBuffer::attach(name_.c_str(), LinkRecordCount, LinkRecordSize,
                                               LinkRecordCount, LinkRecordSize, LinkDataSize, base_,
                                               callback, error));
    live_.store(buffer_.get());
    return buffer_ ? 0 : -6;
}

void ShareMemManager::onReceive(void* data, int length) {
    Base::ShareMEMBuffer* link = nullptr;
    while (!(link = live_.load())) {
        if (closing_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (holdForTests_ && !held_) {
        held_ = true;
        link->holdLockForTest(*holdForTests_);
        Base::logwarn("PlayWorker: holding lock %d\r\n", int(*holdForTests_));
        return;
    }
    // A link the parent broke (it wrote an index no honest side writes) brings nothing more.
    if (!data) return;
    // Exactly one record; a short one (never sent by a well-behaved parent) is zero-filled.
    PROCESS_MESSAGE message;
    std::memset(&message, 0, sizeof message);
    if (data && length > 0)
        std::memcpy(&message, data, size_t(length) < sizeof message ? size_t(length) : sizeof message);
    if (receiver_) receiver_(message);
}

bool ShareMemManager::write(const PROCESS_MESSAGE& message) {
    Base::ShareMEMBuffer* link = live_.load();
    if (!link) return false;
    return link->write(const_cast<PROCESS_MESSAGE*>(&message), int(sizeof message)) != 0;
}

void* ShareMemManager::fromAddress(uint32_t address, uint32_t length) {
    Base::ShareMEMBuffer* link = live_.load();
    if (!link || length == 0) return nullptr;
    // Only a block the parent allocated: the worker's own blocks (notices in flight) are not the
    // parent's to name.
    return link->peerBlockAt(address, length);
}

void* ShareMemManager::allocate(uint32_t size, uint32_t& address) {
    address = 0;
    Base::ShareMEMBuffer* link = live_.load();
    if (!link) return nullptr;
    unsigned got = 0;
    void* block = link->getMallckFreeObjcPtr()->malloc(size, got);
    if (!block) return nullptr;
    address = link->toAddress(block);
    if (address == 0) {
        link->getMallckFreeObjcPtr()->free(block);
        return nullptr;
    }
    return block;
}

void ShareMemManager::release(void* block) {
    Base::ShareMEMBuffer* link = live_.load();
    if (link && block) link->getMallckFreeObjcPtr()->free(block);
}

}  // namespace PlayWorker
}  // namespace Ostrel
