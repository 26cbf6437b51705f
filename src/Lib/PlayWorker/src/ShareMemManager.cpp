#include <cstdio>
#include <cstring>

#include "Base/Log.h"
#include "Base/ShareMEMBuffer.h"
#include "PlayWorker/WorkerLink.h"

namespace Ostrel {
namespace PlayWorker {

ShareMemManager::ShareMemManager(const std::string& name, void* base) : name_(name), base_(base) {}

ShareMemManager::~ShareMemManager() {
    // Stops the receive thread first: no receiver call runs after this.
    buffer_.reset();
}

void ShareMemManager::setReceiver(const Receiver& receiver) { receiver_ = receiver; }

int ShareMemManager::open(std::string* error) {
    if (buffer_) return 0;
    Base::ShareMEMBuffer::ReceiveCallback callback(&ShareMemManager::onReceive, this);
    buffer_.reset(Base::ShareMEMBuffer::attach(name_.c_str(), LinkRecordCount, LinkRecordSize,
                                               LinkRecordCount, LinkRecordSize, LinkDataSize, base_,
                                               callback, error));
    return buffer_ ? 0 : -6;
}

void ShareMemManager::onReceive(void* data, int length) {
    if (holdForTests_ >= 0 && !held_) {
        held_ = true;
        buffer_->holdLockForTest(holdForTests_);
        std::fprintf(stderr, "PlayWorker: holding lock %d\n", holdForTests_);
        std::fflush(stderr);
        return;
    }
    // Exactly one record; a short one (never sent by a well-behaved parent) is zero-filled.
    PROCESS_MESSAGE message;
    std::memset(&message, 0, sizeof message);
    if (data && length > 0)
        std::memcpy(&message, data, size_t(length) < sizeof message ? size_t(length) : sizeof message);
    if (receiver_) receiver_(message);
}

bool ShareMemManager::write(const PROCESS_MESSAGE& message) {
    if (!buffer_) return false;
    return buffer_->write(const_cast<PROCESS_MESSAGE*>(&message), int(sizeof message)) != 0;
}

void* ShareMemManager::fromAddress(uint32_t address, uint32_t length) {
    if (!buffer_ || length == 0) return nullptr;
    return buffer_->fromAddress(address, length);
}

void* ShareMemManager::allocate(uint32_t size, uint32_t& address) {
    address = 0;
    if (!buffer_) return nullptr;
    unsigned got = 0;
    void* block = buffer_->getMallckFreeObjcPtr()->malloc(size, got);
    if (!block) return nullptr;
    address = buffer_->toAddress(block);
    if (address == 0) {
        buffer_->getMallckFreeObjcPtr()->free(block);
        return nullptr;
    }
    return block;
}

void ShareMemManager::release(void* block) {
    if (buffer_ && block) buffer_->getMallckFreeObjcPtr()->free(block);
}

}  // namespace PlayWorker
}  // namespace Ostrel
