#pragma once

// The buffer at the head of a channel graph: it takes records from the channel's input without
// ever blocking and hands them downstream, in order, on a thread of its own.
//
// Contract, beyond the rules of every stage (Stages/StageTypes.h):
//   - inputPacket() answers as receive() does, and neither waits for downstream: FILTER_BUSY
//     when the buffer is full.
//   - Full means: the queued bytes plus the new record's would pass the byte limit, or the
//     packet limit is reached. An empty buffer takes one record of any size, so a record larger
//     than the whole buffer still passes.
//   - Records are taken in any state; they are offered downstream only while running. The
//     output thread reads the output pin's peer again for every record, so re-pairing the pin
//     (the decryption splice) takes effect with the next record. A record refused with
//     FILTER_BUSY is offered again every millisecond, before any later one.
//   - stop() and clean() drop what is buffered.
//
// Choices made here:
//   - getBufferSize(size, free): the byte limit, and the bytes still free under it.
//   - setBufferSize(0) is refused (-1); setMaxPacketNum(0) means no packet limit; a negative
//     count is refused (-1). The defaults are 10 MiB and no packet limit.
//   - normal() changes nothing: speed is the pacing stage's business; it is there so that the
//     graph can call normal() on every stage alike.

#include <cstdint>

#include "Stages/PumpedStage.h"

namespace Ostrel {
namespace Stages {

class STAGES_API BufferStage : public PumpedStage {
public:
    static constexpr uint32_t kDefaultBufferSize = 10u * 1024u * 1024u;

    BufferStage();
    ~BufferStage() override;
    BufferStage(const BufferStage&) = delete;
    BufferStage& operator=(const BufferStage&) = delete;

    void clean() override;

    int receive(MediaPackage* package, char* pinId) override;
    void endOfStream() override {}
    void flush() override {}
    void request(char*) override {}

    int inputPacket(MediaPackage* package);
    int setBufferSize(uint32_t bytes);
    int setMaxPacketNum(int count);
    int getBufferSize(uint32_t* size, uint32_t* freeBytes);
    void normal() {}

    IInputPin* getInputPin();

    // Records buffered now (including one waiting to be offered again).
    size_t packetCount();

private:
    struct Impl;
    Impl* d_;
};

}  // namespace Stages
}  // namespace Ostrel
