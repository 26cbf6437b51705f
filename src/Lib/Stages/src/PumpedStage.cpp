/*
 * Drives a PacketPump from the stage's state changes: the state the core hands back from each
 * transition decides whether the pump acts, while stop() halts it whatever that state was.
 */
#include "Stages/PumpedStage.h"

#include "StageSupport.h"

namespace Ostrel {
namespace Stages {

using namespace Kel::Decoder;

struct PumpedStage::Output {
    Output(PumpedStage* self, const char* pinName, const char* threadName)
        : pin(pinName, self), pump(pin, threadName) {}

    // Declared before the pump, which keeps a reference to it, so that it is destroyed after the
    // pump.
    LivePin pin;
    PacketPump pump;
};

PumpedStage::PumpedStage(const char* name, const char* outputPinName, const char* threadName)
    : FilterBase(name), out_(new Output(this, outputPinName, threadName)) {}

PumpedStage::~PumpedStage() {
    stop();
    delete out_;
}

bool PumpedStage::run() {
    if (core().toRunning() == FILTER_STOPPED) {
        // The paused flag outlives a stop, so a stage stopped while paused would otherwise start
        // again without sending.
        out_->pump.setPaused(false);
        out_->pump.start();
    }
    return true;
}

void PumpedStage::stop() {
    core().toStopped();
    out_->pump.stop();
}

void PumpedStage::pause() {
    if (core().toPaused() == FILTER_RUNNING) out_->pump.setPaused(true);
}

void PumpedStage::resume() {
    if (core().toResumed() == FILTER_PAUSED) out_->pump.setPaused(false);
}

IOutputPin* PumpedStage::getOutputPin() { return &out_->pin; }

PacketPump& PumpedStage::pump() { return out_->pump; }

}  // namespace Stages
}  // namespace Ostrel
