#pragma once

// A stage whose records leave on one output pin from a thread of its own: a queue and a pump that
// offers each record downstream in order (a record refused with FILTER_BUSY is offered again every
// millisecond). The state moves drive that thread, the same for every such stage:
//   - run() (from stopped) starts it; pause() holds what is queued; resume() lets it go on;
//   - stop() joins it and drops what is queued; nothing goes downstream once stop() returns.
// A stage built on it queues its records through pump() and keeps its own input side and clean().

#include "Stages/StageTypes.h"

namespace Ostrel {
namespace Stages {

class PacketPump;

class STAGES_API PumpedStage : public FilterBase,
                               public Kel::Decoder::ISourceFilter,
                               public Kel::Decoder::ITargetFilter {
public:
    ~PumpedStage() override;

    bool run() override;
    void stop() override;
    void pause() override;
    void resume() override;

    IOutputPin* getOutputPin();

protected:
    // name: the filter's; outputPinName: its output pin's; threadName: the pump thread's.
    PumpedStage(const char* name, const char* outputPinName, const char* threadName);
    PacketPump& pump();

private:
    struct Output;
    Output* out_;
};

}  // namespace Stages
}  // namespace Ostrel
