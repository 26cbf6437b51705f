#pragma once

// The pacing stage of a channel graph. It has two paths:
//   path 1 (getInputPin -> getOutputPin): compressed records on their way to the decoder. They
//     are queued and released by their time stamps at the play speed, on the stage's thread.
//   path 2 (getInputPin2 -> getOutputPin2): decoded pictures on their way to the renderer. They
//     pass at once on the caller's thread, held only while paused; the stage keeps a copy of the
//     last one (the current picture) for snapshots. Pipelined (setPipelined(true) before run()),
//     they are queued instead (at most 2) for the stage's drawing thread, which hands them to the
//     renderer in order, so decoding the next picture overlaps drawing this one.
//
// Contract, beyond the rules of every stage (Stages/StageTypes.h):
//   - Path 1 input: FILTER_BUSY when 64 records or 16 MiB stay queued for 40 ms (the call
//     returns as soon as the stage releases a record, a clean or seek empties the queue, or the
//     stage stops). Records are taken in any state and released only while running (or
//     stepping).
//   - Path 2 input: the renderer's answer; FILTER_BUSY while paused and no step comes within
//     40 ms (the call returns at a resume, step, clean, seek or stop; the caller keeps the
//     picture and offers it again); FILTER_REFUSED also when the stage is stopped; FILTER_OK
//     (deleted) without a peer. Pipelined: FILTER_OK when queued; FILTER_BUSY when the queue
//     stays full for 40 ms (and while paused, as above). While paused the drawing thread passes
//     one queued picture per step(); clean() and seek() drop the queued pictures. The current
//     picture is the last one handed to the renderer.
//   - Releases: a record refused with FILTER_BUSY downstream is offered again every
//     millisecond.
//   - stop() also waits for path-2 calls in flight and drops the queued records and pictures.
//   - The message handler runs on the stage's thread, with no lock held; it must return quickly
//     and must not call stop() of this stage.
//
// Choices made here:
//   - Pacing follows Base::PacingClock (Base/PacingClock.h): which records are paced (video and
//     audio; every other record is released as soon as it reaches the front of the queue), the
//     anchor, the 10 s jump, the late limit (300 ms live, 1 s file), the live latency rule, the
//     speed 1/16..16 (fast() doubles, slow() halves, normal() sets 1 and ends a pause), steps,
//     seeks, the play time and the starved report. Stream modes: STREAM_LIVE, STREAM_FILE.
//   - step(): pauses when running, then releases the records in front up to and including the
//     next video record, and lets one more picture through path 2. resume() ends stepping.
//   - Play time (getCurrentPlayTime, ms): see the clock; seek(position) drops what is queued and
//     makes the next paced record's play time `position`. clean() drops what is queued and
//     forgets the anchor and the last record released: the next paced record anchors anew.
//   - MESSAGE_STARVED: while running, with nothing queued, about once a second of
//     the stage's clock after the last record arrived on path 1 and after each message. Not
//     before the first record, not while paused.
//   - The constructor's flag chooses the stream mode (false: STREAM_LIVE, true: STREAM_FILE).
//   - getCurentPacket: a copy of the last picture passed on path 2 (the caller owns it; the
//     FrameData inside still points at the original's payload, so a user points it at the
//     copy's); -1 when there is none or caching is off (IsCacheFrameData(false) also forgets
//     the picture). Caching copies every picture into one buffer that only grows.
//   - Records wait in the queue while the path-1 output pin has no peer.
//   - Path 2 may be entered from several threads at once.

#include <cstdint>

#include "Stages/StageClock.h"
#include "Stages/StageTypes.h"

namespace Ostrel {
namespace Stages {

class STAGES_API PacingStage : public FilterBase,
                               public Kel::Decoder::ISourceFilter,
                               public Kel::Decoder::ITargetFilter {
public:
    typedef void (*MessageArrivedHandler)(int channel, int message);
    enum StreamMode { STREAM_LIVE = 0, STREAM_FILE = 1 };
    enum Message { MESSAGE_STARVED = 2 };

    explicit PacingStage(bool fileMode = false);
    ~PacingStage() override;
    PacingStage(const PacingStage&) = delete;
    PacingStage& operator=(const PacingStage&) = delete;

    bool run() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void clean() override;

    int receive(MediaPackage* package, char* pinId) override;
    void endOfStream() override {}
    void flush() override {}
    void request(char*) override {}

    int registerMessageArrivedHandler(int channel, MessageArrivedHandler handler);
    // 0, or -1 for a mode other than STREAM_LIVE and STREAM_FILE.
    int setStreamMode(int mode);
    int getStreamMode();
    void fast();
    void slow();
    void normal();
    void step();
    void seek(unsigned positionMs);
    unsigned getCurrentPlayTime();
    // The speed as a power of two: -4 (1/16) .. 4 (16).
    int speedExponent();
    int getCurentPacket(MediaPackage*& package);
    // Path 2 through the stage's drawing thread; chosen before run().
    void setPipelined(bool on);
    void IsCacheFrameData(bool cache);

    IInputPin* getInputPin();
    IInputPin* getInputPin2();
    IOutputPin* getOutputPin();
    IOutputPin* getOutputPin2();

    // The clock that paces the stage; set before run(). The stage does not own it.
    void setClockForTests(StageClock* clock);

private:
    struct Impl;
    Impl* d_;
};

}  // namespace Stages
}  // namespace Ostrel
