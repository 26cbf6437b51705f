/*
 * Splits an MPEG program stream into video and audio frames and queues each as a new record for
 * the pump thread. receive() waits for room, then under parseMutex gives the record's bytes to the
 * parser: feed() finds whole units, parseMap() learns stream types, and parsePes() sends audio on
 * at once but gathers video until a new time stamp, a PTS or the end of a record closes the frame.
 * Finished frames reach emit() through the sink while parseMutex is still held. Bytes of a unit
 * that is cut off stay buffered for the next record.
 */
#include "Stages/PSDecoder.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "Base/MediaPackage.h"
#include "Common/MediaCodec.h"
#include "StageSupport.h"

namespace Ostrel {
namespace Stages {

using namespace Kel::Decoder;

namespace {

bool isVideoId(uint8_t id) { return id >= 0xE0 && id <= 0xEF; }
bool isAudioId(uint8_t id) { return id >= 0xC0 && id <= 0xDF; }

bool isVideoType(uint8_t type) {
    return type == 0x01 || type == 0x02 || type == 0x10 || type == 0x1B || type == 0x24;
}
bool isAudioType(uint8_t type) {
    return type == 0x03 || type == 0x04 || type == 0x0F || type == 0x90 || type == 0x91;
}

// The codec of a program stream map's stream type; 0 when the type is not one of ours.
uint8_t codecOfType(uint8_t type) {
    switch (type) {
    case 0x1B: return MEDIA_CODEC_H264;
    case 0x24: return MEDIA_CODEC_H265;
    case 0x10: return MEDIA_CODEC_MPEG4;
    case 0x01:
    case 0x02: return MEDIA_CODEC_MPV;
    case 0x90: return MEDIA_CODEC_G711A;
    case 0x91: return MEDIA_CODEC_G711MU;
    case 0x0F: return MEDIA_CODEC_AAC;
    case 0x03:
    case 0x04: return MEDIA_CODEC_MPEG2;
    default: return 0;
    }
}

// True when the Annex B data holds a NAL unit that starts a decodable picture sequence.
bool hasKeyNal(const uint8_t* p, size_t n, bool hevc) {
    // The loop's own step turns i += 2 into 3, landing on the byte after the start code. A
    // four-byte start code is found from its second zero. Examples: 0x65 gives H.264 type 5 and
    // 0x67 type 7; 0x26 gives H.265 type 19 and 0x42 type 33.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const uint8_t h = p[i + 3];
        if (!hevc) {
            const int type = h & 0x1F;
            if (type == 5 || type == 7) return true;
        } else {
            const int type = (h >> 1) & 0x3F;
            if ((type >= 16 && type <= 23) || type == 32 || type == 33) return true;
        }
        i += 2;
    }
    return false;
}

}  // namespace

ProgramStreamParser::ProgramStreamParser(FrameSink sink) : sink_(std::move(sink)) {}

void ProgramStreamParser::beginRecord(uint32_t timeStamp, uint8_t fallbackVideoCodec) {
    // A new time stamp ends the picture gathered so far, which keeps the stamp it was opened with.
    if (video_.open && video_.timeStamp != timeStamp) emitVideo();
    recordTs_ = timeStamp;
    fallbackVideo_ = fallbackVideoCodec;
}

// Stream types and the chosen stream ids are kept, so parsing can go on after clean() without a
// new map.
void ProgramStreamParser::reset() {
    buffer_.clear();
    start_ = 0;
    video_.data.clear();
    video_.open = false;
}

void ProgramStreamParser::flushFrames() {
    if (video_.open) emitVideo();
}

uint8_t ProgramStreamParser::codecFor(uint8_t id, bool video) const {
    const uint8_t fromMap = codecOfType(types_[id]);
    if (fromMap) return fromMap;
    // Without a usable map entry, video takes the codec of the record it came in, and audio is
    // taken as G.711 A-law.
    return video ? fallbackVideo_ : uint8_t(MEDIA_CODEC_G711A);
}

void ProgramStreamParser::emitVideo() {
    video_.open = false;
    if (video_.data.empty() || videoId_ < 0) {
        video_.data.clear();
        return;
    }
    PSFrame f;
    f.video = true;
    f.codecId = codecFor(uint8_t(videoId_), true);
    // Key units are searched for in H.264 and H.265 alone; for other codecs keyKnown stays false
    // and emit() ignores key.
    f.keyKnown = f.codecId == MEDIA_CODEC_H264 || f.codecId == MEDIA_CODEC_H265;
    f.key = f.keyKnown &&
            hasKeyNal(video_.data.data(), video_.data.size(), f.codecId == MEDIA_CODEC_H265);
    f.timeStamp = video_.timeStamp;
    // Points into the gathering buffer, which is cleared right after the call: the sink must not
    // keep it.
    f.data = video_.data.data();
    f.size = video_.data.size();
    sink_(f);
    video_.data.clear();
}

// Returns the unit's whole length, 0 when more bytes are needed to know it, or -1 when no unit
// starts here. The caller must have at least 4 bytes at p.
long ProgramStreamParser::unitLength(const uint8_t* p, size_t avail) const {
    const uint8_t id = p[3];
    if (id == 0xBA) {
        if (avail < 5) return 0;
        if ((p[4] & 0xC0) == 0x40) {
            if (avail < 14) return 0;
            // MPEG-2 pack header: the low three bits count stuffing bytes, so 0xFB gives 14 + 3 =
            // 17.
            return 14 + (p[13] & 7);
        }
        if ((p[4] & 0xF0) == 0x20) return 12;
        return -1;
    }
    if (id == 0xB9) return 4;
    if (id >= 0xBB) {
        if (avail < 6) return 0;
        return 6 + (long(p[4]) << 8 | p[5]);
    }
    return -1;
}

void ProgramStreamParser::parseMap(const uint8_t* p, size_t length) {
    // current_next/version, marker, info length, info, map length, entries, CRC.
    if (length < 6) return;
    // With no info bytes and a map length of 8, pos goes 2, 4, 6, end is 14 and two 4-byte entries
    // are read.
    size_t pos = 2;
    const size_t infoLength = size_t(p[pos]) << 8 | p[pos + 1];
    pos += 2 + infoLength;
    if (pos + 2 > length) return;
    const size_t mapLength = size_t(p[pos]) << 8 | p[pos + 1];
    pos += 2;
    // A declared map length that runs past the unit is cut to the unit's end.
    const size_t end = pos + mapLength <= length ? pos + mapLength : length;
    while (pos + 4 <= end) {
        const uint8_t type = p[pos];
        const uint8_t id = p[pos + 1];
        const size_t esInfo = size_t(p[pos + 2]) << 8 | p[pos + 3];
        types_[id] = type;
        pos += 4 + esInfo;
    }
}

void ProgramStreamParser::parsePes(uint8_t id, const uint8_t* p, size_t length) {
    bool video = isVideoId(id);
    bool audio = isAudioId(id) || (id == 0xBD && isAudioType(types_[id]));
    // The map outranks the id: a stream with a video type is video even under an audio id.
    if (isVideoType(types_[id])) video = true, audio = false;
    if (!video && !audio) return;
    if (video) {
        // The first video stream met is kept and others are ignored, as their bytes would mix in
        // one frame; audio likewise keeps its first stream.
        if (videoId_ < 0) videoId_ = id;
        if (id != videoId_) return;
    } else {
        if (audioId_ < 0) audioId_ = id;
        if (id != audioId_) return;
    }
    // MPEG-2 PES header: '10' flags, flags, header data length, header data.
    if (length < 3 || (p[0] & 0xC0) != 0x80) return;
    const size_t headerLength = p[2];
    if (3 + headerLength > length) return;
    // The PTS only marks where a new frame begins; its value is not used, as frames carry the
    // record's time stamp.
    const bool hasPts = (p[1] & 0x80) != 0 && headerLength >= 5;
    const uint8_t* data = p + 3 + headerLength;
    const size_t size = length - 3 - headerLength;
    if (audio) {
        if (size == 0) return;
        PSFrame f;
        f.codecId = codecFor(id, false);
        f.timeStamp = recordTs_;
        f.data = data;
        f.size = size;
        sink_(f);
        return;
    }
    if (hasPts && video_.open) emitVideo();
    if (!video_.open) {
        video_.open = true;
        video_.timeStamp = recordTs_;
        video_.data.clear();
    }
    // What was gathered is discarded and counted, which bounds the memory a stream without frame
    // ends can take.
    if (video_.data.size() + size > kMaxFrame) {
        ++dropped_;
        video_.data.clear();
        video_.open = false;
        return;
    }
    try {
        video_.data.insert(video_.data.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        ++dropped_;
        video_.data.clear();
        video_.open = false;
    }
}

void ProgramStreamParser::feed(const uint8_t* data, size_t size) {
    if (size) {
        // Whatever was consumed goes first, so the buffer holds at most one cut-off unit
        // (a PES is at most 65,541 bytes) besides the new bytes.
        if (start_ > 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + long(start_));
            start_ = 0;
        }
        try {
            buffer_.insert(buffer_.end(), data, data + size);
        } catch (const std::bad_alloc&) {
            skipped_ += size;
            return;
        }
    }
    const uint8_t* b = buffer_.data();
    const size_t end = buffer_.size();
    size_t pos = start_;
    while (end - pos >= 4) {
        const uint8_t* p = b + pos;
        long length = (p[0] == 0 && p[1] == 0 && p[2] == 1) ? unitLength(p, end - pos) : -1;
        if (length == 0) break;  // a unit cut off: wait for more bytes
        if (length < 0) {
            // Not a unit: skip to the next start code, keeping a possible start of one.
            size_t next = pos + 1;
            while (next + 2 < end && !(b[next] == 0 && b[next + 1] == 0 && b[next + 2] == 1)) ++next;
            // The last two bytes may begin a start code: with 10 bytes and none found, 8 are
            // skipped and 2 kept.
            if (next + 2 >= end) next = end - 2;
            skipped_ += next - pos;
            pos = next;
            continue;
        }
        // The length is known but the body is incomplete: the unit stays in the buffer and is
        // measured again at the next call.
        if (end - pos < size_t(length)) break;
        const uint8_t id = p[3];
        // 0xBB, 0xBE, 0xBF and ids from 0xF0 up are stepped over by their length.
        if (id == 0xBC)
            parseMap(p + 6, size_t(length) - 6);
        else if (id >= 0xBD && id != 0xBE && id != 0xBF && id < 0xF0)
            parsePes(id, p + 6, size_t(length) - 6);
        pos += size_t(length);
    }
    start_ = pos;
}

struct PSDecoder::Impl {
    explicit Impl(PSDecoder* self)
        : input(createGuidString().c_str(), "PSDecoderInputPin", 0, self),
          pump(self->pump()),
          parser([this](const PSFrame& f) { emit(f); }) {}

    // Runs with parseMutex held, which guards sequence and recordKey. A frame the pump does not
    // take still uses up its sequence number, leaving a gap.
    void emit(const PSFrame& f) {
        uint8_t type;
        if (!f.video)
            type = MediaPackage::FrameAudio;
        else if (f.keyKnown)
            type = f.key ? MediaPackage::FrameKey : MediaPackage::FrameP;
        else
            type = recordKey ? MediaPackage::FrameKey : MediaPackage::FrameP;
        auto* p = new (std::nothrow) MediaPackage(type, f.codecId, 0, uint32_t(f.size), f.timeStamp,
                                                  sequence++, nullptr);
        if (!p || !p->isValid() || !p->addFrameData(reinterpret_cast<const char*>(f.data)) ||
            pump.push(p, 0, 0) != FILTER_OK) {
            delete p;
            dropped.fetch_add(1);
        }
    }

    InputPin input;
    PacketPump& pump;  // the stage's own (PumpedStage), which outlives this
    std::mutex parseMutex;
    ProgramStreamParser parser;
    bool recordKey = false;
    uint32_t sequence = 0;
    std::atomic<uint64_t> dropped{0};
};

PSDecoder::PSDecoder(const char* name, tagPSStreamType)
    : PumpedStage(name ? name : "DemuxStage", "PSDecoderOutputPin", "DemuxStage"),
      d_(new Impl(this)) {}

PSDecoder::~PSDecoder() {
    stop();
    delete d_;
}

void PSDecoder::clean() {
    // Both are emptied under the lock, so no parse can push an old frame between the two.
    std::lock_guard<std::mutex> lock(d_->parseMutex);
    d_->parser.reset();
    d_->pump.clean();
}

int PSDecoder::receive(MediaPackage* package, char* pinId) {
    if (pinId != d_->input.getId() || !package) {
        delete package;
        return FILTER_REFUSED;
    }
    // A full queue is waited on for a while (woken as records leave, at clean and at stop) before
    // the caller is told FILTER_BUSY, so that the caller does not retry every millisecond while the
    // stages behind are the slower side or the channel is paused.
    if (!d_->pump.waitForRoom(package->getFrameSize(), kStageMaxBytes, kStageMaxFrames,
                              kStageRoomWait))
        return FILTER_BUSY;
    {
        // Locked only after the wait, so clean() and endOfStream() are not held up by a full
        // queue.
        std::lock_guard<std::mutex> lock(d_->parseMutex);
        const uint8_t type = package->getFrameType();
        d_->recordKey = type == MediaPackage::FrameKey || type == MediaPackage::FrameKeyPart;
        d_->parser.beginRecord(package->getTimeStamp(), package->getCodecID());
        d_->parser.feed(reinterpret_cast<const uint8_t*>(package->getFrameBuffer()),
                        package->getFrameSize());
        // A FrameKeyPart record leaves the frame open for the next one, and buffered bytes mean a
        // cut-off unit; otherwise the record's end closes the frame.
        if (type != MediaPackage::FrameKeyPart && d_->parser.bufferedBytes() == 0)
            d_->parser.flushFrames();
    }
    delete package;
    return FILTER_OK;
}

void PSDecoder::endOfStream() {
    std::lock_guard<std::mutex> lock(d_->parseMutex);
    d_->parser.flushFrames();
}

IInputPin* PSDecoder::getInputPin() { return &d_->input; }

size_t PSDecoder::skippedBytes() {
    std::lock_guard<std::mutex> lock(d_->parseMutex);
    return d_->parser.skippedBytes();
}

}  // namespace Stages
}  // namespace Ostrel
