#pragma once

// The program-stream demultiplexer (the "DemuxStage"): records whose payload is an MPEG-2
// program stream (package id 0x80 or 0x81) come in; one record per elementary frame goes out,
// in order, on the stage's own output thread.
//
// What is read: pack headers (MPEG-2 and MPEG-1 forms), system headers, the program stream map
// (stream types per stream id), PES packets with MPEG-2 headers (the PTS is read but not used),
// the end code; padding and other streams are skipped. Bytes that do not start a known unit
// are skipped up to the next start code, and counted. A PES may be cut across records.
//
// Choices made here:
//   - Streams: the first video stream id (0xE0..0xEF) and the first audio stream id
//     (0xC0..0xDF, or 0xBD when the map names an audio type) are passed on; others dropped.
//   - Codec ids (Common/MediaCodec.h) from the map's stream types: 0x1B MEDIA_CODEC_H264, 0x24
//     MEDIA_CODEC_H265, 0x10 MEDIA_CODEC_MPEG4, 0x01/0x02 MEDIA_CODEC_MPV, 0x90 MEDIA_CODEC_G711A,
//     0x91 MEDIA_CODEC_G711MU, 0x0F MEDIA_CODEC_AAC, 0x03/0x04 MEDIA_CODEC_MPEG2. Without a map
//     entry: video takes the input record's codec id, audio is taken as MEDIA_CODEC_G711A.
//   - A video frame is the payload of one PES with a PTS and of the PES packets without PTS
//     that follow it. It is complete, and goes out, when the next PES with a PTS of that stream
//     starts, when a record with another time stamp arrives, at the end of a record that is not
//     a key-frame part (MediaPackage::FrameKeyPart) and holds no cut-off unit, or at endOfStream(). Every
//     audio PES is one frame.
//   - Output records: FrameKey for a key frame (H.264 IDR or SPS, H.265 IRAP or VPS/SPS; other
//     codecs: the input record's key flag), FrameP for other video, FrameAudio; package id 0;
//     time stamp of the input record in which the frame began; sequence numbers counted from 0.
//   - A video frame larger than 8 MiB is dropped, and counted.
//
// Contract, beyond the rules of every stage (Stages/StageTypes.h):
//   - receive(): FILTER_BUSY when the output queue holds 64 frames or 16 MiB for 40 ms (the call
//     returns as soon as a frame leaves the queue, a clean empties it or the stage stops).
//   - The output thread offers each frame to the output pin's peer (read again every time); a
//     frame refused with FILTER_BUSY is offered again every millisecond.
//   - stop() also drops what is queued; clean() drops queued frames and any partial unit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Stages/PumpedStage.h"

namespace Ostrel {
namespace Stages {

enum tagPSStreamType { PS_STREAM_AUTO = 0 };

// One elementary frame found by the parser; `data` is valid only during the call.
struct PSFrame {
    bool video = false;
    bool key = false;          // H.264/H.265 key frame found in the data
    bool keyKnown = false;     // the codec is one whose key frames the parser can see
    uint8_t codecId = 0;
    uint32_t timeStamp = 0;    // of the record in which the frame began
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The byte-level reader of a program stream, with no threads.
class STAGES_API ProgramStreamParser {
public:
    using FrameSink = std::function<void(const PSFrame&)>;
    static constexpr size_t kMaxFrame = 8u * 1024u * 1024u;

    explicit ProgramStreamParser(FrameSink sink);

    // Starts a record: a pending video frame of another time stamp is complete.
    void beginRecord(uint32_t timeStamp, uint8_t fallbackVideoCodec);
    void feed(const uint8_t* data, size_t size);
    // Hands on a pending video frame.
    void flushFrames();
    void reset();

    // Bytes held that are not yet a whole unit.
    size_t bufferedBytes() const { return buffer_.size() - start_; }
    size_t skippedBytes() const { return skipped_; }
    size_t droppedFrames() const { return dropped_; }
    // The stream type the map gave for a stream id (0: none).
    uint8_t streamType(uint8_t streamId) const { return types_[streamId]; }

private:
    struct Pending {
        std::vector<uint8_t> data;
        bool open = false;
        uint32_t timeStamp = 0;
    };
    // Length of the unit at p (avail bytes there): >0 whole unit, 0 needs more, -1 not a unit.
    long unitLength(const uint8_t* p, size_t avail) const;
    void parseMap(const uint8_t* p, size_t length);
    void parsePes(uint8_t id, const uint8_t* p, size_t length);
    void emitVideo();
    uint8_t codecFor(uint8_t id, bool video) const;

    FrameSink sink_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    uint8_t types_[256] = {};
    int videoId_ = -1;
    int audioId_ = -1;
    Pending video_;
    uint32_t recordTs_ = 0;
    uint8_t fallbackVideo_ = 0;
    size_t skipped_ = 0;
    size_t dropped_ = 0;
};

class STAGES_API PSDecoder : public PumpedStage {
public:
    PSDecoder(const char* name = "DemuxStage", tagPSStreamType type = PS_STREAM_AUTO);
    ~PSDecoder() override;
    PSDecoder(const PSDecoder&) = delete;
    PSDecoder& operator=(const PSDecoder&) = delete;

    void clean() override;

    int receive(MediaPackage* package, char* pinId) override;
    void endOfStream() override;
    void flush() override {}
    void request(char*) override {}

    IInputPin* getInputPin();

    size_t skippedBytes();

private:
    struct Impl;
    Impl* d_;
};

}  // namespace Stages
}  // namespace Ostrel
