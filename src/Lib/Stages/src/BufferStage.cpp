#include "Stages/BufferStage.h"

#include <atomic>

#include "StageSupport.h"

namespace Ostrel {
namespace Stages {

using namespace Kel::Decoder;

struct BufferStage::Impl {
    explicit Impl(BufferStage* self)
        : core(self->core()),
          input(createGuidString().c_str(), "BufferStageInputPin", 0, self),
          output("BufferStageOutputPin", self),
          pump(output, "BufferStage") {}

    FilterCore& core;  // the stage's own (FilterBase), which outlives this
    InputPin input;
    LivePin output;
    PacketPump pump;
    std::atomic<uint32_t> maxBytes{kDefaultBufferSize};
    std::atomic<int> maxCount{0};
};

BufferStage::BufferStage() : FilterBase("BufferStage"), d_(new Impl(this)) {}

BufferStage::~BufferStage() {
    stop();
    delete d_;
}

bool BufferStage::run() {
    if (d_->core.toRunning() == FILTER_STOPPED) {
        d_->pump.setPaused(false);
        d_->pump.start();
    }
    return true;
}

void BufferStage::stop() {
    d_->core.toStopped();
    d_->pump.stop();
}

void BufferStage::pause() {
    if (d_->core.toPaused() == FILTER_RUNNING) d_->pump.setPaused(true);
}

void BufferStage::resume() {
    if (d_->core.toResumed() == FILTER_PAUSED) d_->pump.setPaused(false);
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
    const uint64_t limit = d_->maxBytes.load();
    const uint64_t used = d_->pump.bytes();
    *size = uint32_t(limit);
    *freeBytes = used >= limit ? 0 : uint32_t(limit - used);
    return 0;
}

IInputPin* BufferStage::getInputPin() { return &d_->input; }
IOutputPin* BufferStage::getOutputPin() { return &d_->output; }
size_t BufferStage::packetCount() { return d_->pump.count(); }

}  // namespace Stages
}  // namespace Ostrel
