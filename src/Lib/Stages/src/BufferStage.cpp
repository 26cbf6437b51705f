/*
 * Holds records in a bounded queue between its input and the pump thread of PumpedStage, which
 * sends them on. receive() checks the pin and inputPacket() pushes with the limits in force at
 * that moment, so a changed limit applies from the next record and leaves queued ones alone.
 */
#include "Stages/BufferStage.h"

#include <atomic>

#include "StageSupport.h"

namespace Ostrel {
namespace Stages {

using namespace Kel::Decoder;

struct BufferStage::Impl {
    // self->pump() can be called here because the PumpedStage base is built before Impl.
    explicit Impl(BufferStage* self)
        : input(createGuidString().c_str(), "BufferStageInputPin", 0, self), pump(self->pump()) {}

    InputPin input;
    PacketPump& pump;  // the stage's own (PumpedStage), which outlives this
    std::atomic<uint32_t> maxBytes{kDefaultBufferSize};
    std::atomic<int> maxCount{0};
};

BufferStage::BufferStage()
    : PumpedStage("BufferStage", "BufferStageOutputPin", "BufferStage"), d_(new Impl(this)) {}

BufferStage::~BufferStage() {
    stop();
    delete d_;
}

void BufferStage::clean() { d_->pump.clean(); }

int BufferStage::receive(MediaPackage* package, char* pinId) {
    if (pinId != d_->input.getId()) {
        delete package;
        return FILTER_REFUSED;
    }
    return inputPacket(package);
}

int BufferStage::inputPacket(MediaPackage* package) {
    if (!package) return FILTER_REFUSED;
    return d_->pump.push(package, d_->maxBytes.load(), size_t(d_->maxCount.load()));
}

int BufferStage::setBufferSize(uint32_t bytes) {
    if (bytes == 0) return -1;
    d_->maxBytes = bytes;
    return 0;
}

int BufferStage::setMaxPacketNum(int count) {
    if (count < 0) return -1;
    d_->maxCount = count;
    return 0;
}

int BufferStage::getBufferSize(uint32_t* size, uint32_t* freeBytes) {
    if (!size || !freeBytes) return -1;
    // Lowering the limit can leave more queued than it allows: with 1500 bytes held under a limit
    // of 1000 the free space is 0, not a wrapped difference.
    const uint64_t limit = d_->maxBytes.load();
    const uint64_t used = d_->pump.bytes();
    *size = uint32_t(limit);
    *freeBytes = used >= limit ? 0 : uint32_t(limit - used);
    return 0;
}

IInputPin* BufferStage::getInputPin() { return &d_->input; }
size_t BufferStage::packetCount() { return d_->pump.count(); }

}  // namespace Stages
}  // namespace Ostrel
