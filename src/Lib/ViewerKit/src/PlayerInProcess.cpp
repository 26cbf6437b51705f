#include "PlayerInternal.h"

#include <thread>

#include "Base/Log.h"
#include "Base/MediaPackage.h"
#include "Common/DecoderManager.h"
#include "RecordPacer.h"

namespace Ostrel {
namespace ViewerKit {

namespace {

// The record's payload (after header and extensions) and whether it is encrypted (extension 4
// with an algorithm other than 0); false when the record is not a valid whole record. `h`
// receives the header's fields.
bool payloadOf(const char* record, uint32_t size, const char*& payload, uint32_t& length,
               bool& encrypted, Base::MediaHeader& h) {
    if (!Base::MediaPackage::peekHeader(record, size, h) || h.recordSize != size) return false;
    payload = record + Base::MediaPackage::HeaderSize + h.extSize;
    length = h.frameSize;
    encrypted = false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(record) + Base::MediaPackage::HeaderSize;
    const unsigned char* end = p + h.extSize;
    while (end - p >= 4) {
        const uint16_t type = uint16_t(p[0] | p[1] << 8);
        const uint16_t len = uint16_t(p[2] | p[3] << 8);
        const size_t padded = (size_t(len) + 3u) & ~size_t(3);
        if (size_t(end - p - 4) < padded) break;
        if (type == Base::MediaPackage::ExtEncryption && len >= 2 && (p[4] | p[5]) != 0) encrypted = true;
        p += 4 + padded;
    }
    return true;
}

// Codecs whose parameter sets a stream header carries in Annex B form, which a decoder set up
// for an earlier stream takes in front of the new stream's first picture as well as at its
// set-up: H.264 and H.265.
bool reusable(int videoCodec) { return videoCodec == 1 || videoCodec == 2; }

bool startsWithStartCode(const char* data, uint32_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    return (length >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (length >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

}  // namespace

// ---- In-process decoding ---------------------------------------------------------------------

void Player::decodeInProcess(Channel& c, const char* record, uint32_t size) {
    const char* payload = nullptr;
    uint32_t length = 0;
    bool encrypted = false;
    Base::MediaHeader head;
    if (!payloadOf(record, size, payload, length, encrypted, head)) return;
    const uint8_t type = head.frameType;
    // Encrypted payloads are decrypted in the worker only; headers set the decoder up.
    if (encrypted || length == 0) return;
    const bool video = type == Base::MediaPackage::FrameKey || type == Base::MediaPackage::FrameP ||
                       type == Base::MediaPackage::FrameB;
    const bool audio = type == Base::MediaPackage::FrameAudio;
    Base::LockGuard dl(c.decodeLock);
    if (!c.graph) {
        if (type == Base::MediaPackage::FrameStreamHeader) c.decodeFailed = false;
        if (c.decodeFailed && type != Base::MediaPackage::FrameKey) return;
        int videoCodec = 1, audioCodec = 35;
        std::vector<char> header;
        {
            Base::LockGuard st(c.state);
            if (!c.playing) return;
            if (c.opened) {
                videoCodec = c.param.videoCodec;
                audioCodec = c.param.audioCodec;
            }
            try {
                header = c.header;
            } catch (...) {
                return;
            }
        }
        const char* headerPayload = nullptr;
        uint32_t headerLength = 0;
        bool enc = false;
        Base::MediaHeader headerFields;
        if (header.empty() ||
            !payloadOf(header.data(), uint32_t(header.size()), headerPayload, headerLength, enc, headerFields))
            return;
        // A decoder a stopped channel left set up for these codecs serves this stream, with the
        // header's parameter sets in front of its first picture; otherwise one is set up now.
        DecoderGraph* graph = nullptr;
        c.paramSets.clear();
        if (reusable(videoCodec) && startsWithStartCode(headerPayload, headerLength))
            graph = takeIdleDecoder(videoCodec, audioCodec);
        if (graph) {
            try {
                c.paramSets.assign(headerPayload, headerPayload + headerLength);
            } catch (...) {
                DecoderGraph::destroy(graph);
                return;
            }
            graph->moveFrameBufferHost(c.frames);
        } else {
            graph = new (std::nothrow) DecoderGraph(Kel::Decoder::DecoderManager::instance());
            if (!graph) return;
            graph->setFrameBufferHost(c.frames);
            const int made = graph->create(videoCodec, audioCodec, headerPayload, int(headerLength));
            if (made != 0) {
                delete graph;
                c.decodeFailed = true;
                // A channel that no worker plays learns of a missing decoder only here: its next
                // InputData reports it once, as a worker's notice would (-8 starts the decoder's
                // download). The set-up is tried again with the next key frame.
                if (made == ZR_PLAYER_E_NO_DECODER && framesOnly(c)) c.keepError(c.stream.load(), made);
                return;
            }
        }
        c.graphVideo = videoCodec;
        c.graphAudio = audioCodec;
        c.stampIn = 0;
        c.stampOut = 0;
        graph->registerCallback(c.index, &Player::frameRelay, &c);
        c.graph = graph;
    }
    if (!video && !audio) return;
    if (video && c.stampIn.load() - c.stampOut.load() < unsigned(Channel::kStamps)) {
        const unsigned i = c.stampIn.load() % Channel::kStamps;
        c.stampTs[i] = head.timeStamp;
        c.stampSeq[i] = head.sequence;
        c.stampIn.fetch_add(1);
    }
    if (video && !c.paramSets.empty()) {
        // One packet: parameter sets alone would be a packet without a picture to the decoder.
        try {
            c.paramSets.insert(c.paramSets.end(), payload, payload + length);
        } catch (...) {
            c.paramSets.clear();
            return;
        }
        payload = c.paramSets.data();
        length = uint32_t(c.paramSets.size());
    }
    // A full decoder (DECODER_BUSY) is offered the frame again for a short while: a dropped frame
    // would break the pictures that refer to it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (c.graph->input(payload, int(length), video) == Kel::Decoder::DECODER_BUSY &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (video && !c.paramSets.empty()) {
        c.paramSets.clear();
        c.paramSets.shrink_to_fit();
    }
}

void Player::frameRelay(int channel, char* data, unsigned long length, Kel::Decoder::ZRFrameType* info,
                        void* user) {
    auto* c = static_cast<Channel*>(user);
    if (!c || !info) return;
    DecodedFrameInfo frame;
    std::memset(&frame, 0, sizeof frame);
    frame.data = reinterpret_cast<const uint8_t*>(data);
    frame.size = uint32_t(length);
    frame.format = info->format;
    const bool audio = info->format == Kel::Decoder::ZR_FRAME_AUDIO_S16 ||
                       info->format == Kel::Decoder::ZR_FRAME_AUDIO_OTHER;
    // ZRFrameType has no audio fields: plug-ins put the sample rate in reserved1 and the channel
    // count in reserved3.
    frame.width = audio ? info->reserved1 : info->width;
    frame.height = audio ? info->reserved3 : info->height;
    frame.frameRate = audio ? 0 : info->frameRate;
    if (!audio) {
        // A clean may move stampOut up to stampIn meanwhile: the slot is taken only if nobody
        // moved it, else the picture carries no stamp (an increment after the clean would leave
        // stampOut past stampIn, and every later picture without its stamp).
        unsigned out = c->stampOut.load();
        while (out < c->stampIn.load()) {
            const uint32_t ts = c->stampTs[out % Channel::kStamps];
            const uint32_t seq = c->stampSeq[out % Channel::kStamps];
            if (c->stampOut.compare_exchange_weak(out, out + 1)) {
                frame.timeStamp = ts;
                frame.sequence = seq;
                break;
            }
        }
    }
    CallbackScope scope(*c);
    if (!scope.enter()) return;
    ZR_Player_DecodedFrameHandler h;
    void* u;
    {
        Base::LockGuard g(c->cbLock);
        h = c->onFrame;
        u = c->frameUser;
    }
    if (h) h(channel, &frame, u);
}

bool Player::framesOnly(Channel& c) {
    {
        Base::LockGuard cb(c.cbLock);
        if (!c.onFrame || !c.open) return false;
    }
    Base::LockGuard st(c.state);
    return c.playing && c.window == 0;
}

void Player::pacedInput(Channel& c, const char* record, uint32_t size) {
    std::shared_ptr<RecordPacer> pacer;
    {
        Base::LockGuard dl(c.decodeLock);
        if (!c.pacer) {
            // Room for the worker's buffer of the stream and the credit that may still come
            // when it is nearly full.
            size_t capacity = 6u << 20;
            {
                Base::LockGuard st(c.state);
                if (!c.playing) return;
                if (c.bufferSizeSet && c.bufferSize > capacity) capacity = c.bufferSize;
            }
            capacity += 2u << 20;
            Channel* self = &c;
            try {
                auto made = std::make_shared<RecordPacer>(
                    [this, self](const char* r, uint32_t n) { decodeInProcess(*self, r, n); },
                    [this, self] {
                        // Without a worker that plays the channel, its end is told from here.
                        if (framesOnly(*self)) queueNotice(self->index, self->stream.load(), 0, ZR_PLAYER_MESSAGE_PLAYED_OUT, nullptr);
                    },
                    capacity);
                if (!made->start()) return;
                c.pacer = std::move(made);
            } catch (...) {
                return;
            }
            c.pacerFull = false;
        }
        pacer = c.pacer;
    }
    // Room comes as the records in front play; the credit of a played file keeps it from filling.
    if (pacer->push(record, size, 1000) == RecordPacer::PushNoRoom) {
        Base::LockGuard dl(c.decodeLock);
        if (!c.pacerFull)
            Base::logerror("ViewerKit: channel %d holds too much of its file; records are dropped\r\n", c.index);
        c.pacerFull = true;
    }
}

std::shared_ptr<RecordPacer> Player::pacerOf(Channel& c) {
    Base::LockGuard dl(c.decodeLock);
    return c.pacer;
}

void Player::dropDecoder(Channel& c) {
    std::shared_ptr<RecordPacer> pacer;
    {
        Base::LockGuard dl(c.decodeLock);
        pacer = std::move(c.pacer);
    }
    // Its thread feeds the graph: it ends first (outside the decoder lock, which it takes).
    if (pacer) pacer->stop();
    DecoderGraph* graph;
    int video, audio;
    {
        Base::LockGuard dl(c.decodeLock);
        graph = c.graph;
        c.graph = nullptr;
        c.decodeFailed = false;
        video = c.graphVideo;
        audio = c.graphAudio;
        c.paramSets.clear();
    }
    keepIdleDecoder(graph, video, audio);
    // Also when stopped from inside the graph's own frame handler.
    DecoderGraph::destroy(graph);
}

DecoderGraph* Player::takeIdleDecoder(int video, int audio) {
    Base::LockGuard lk(idleLock_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->video != video || it->audio != audio) continue;
        DecoderGraph* graph = it->graph;
        idle_.erase(it);
        return graph;
    }
    return nullptr;
}

void Player::keepIdleDecoder(DecoderGraph*& graph, int video, int audio) {
    if (!graph || !reusable(video) || !initialised_.load()) return;
    {
        Base::LockGuard lk(idleLock_);
        if (idle_.size() >= kIdleDecoders) return;
    }
    // Nothing of the stopped channel is called from here on; what the decoder still held is
    // dropped.
    if (!graph->park()) return;
    Base::LockGuard lk(idleLock_);
    if (idle_.size() >= kIdleDecoders) return;
    try {
        idle_.push_back(IdleDecoder{graph, video, audio});
    } catch (...) {
        return;
    }
    graph = nullptr;
}

int Player::idleDecoders() {
    Base::LockGuard lk(idleLock_);
    return int(idle_.size());
}

void Player::dropIdleDecoders() {
    std::vector<IdleDecoder> idle;
    {
        Base::LockGuard lk(idleLock_);
        idle.swap(idle_);
    }
    for (const IdleDecoder& d : idle) DecoderGraph::destroy(d.graph);
}

int Player::cleanBuffer(int channel) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    // Records are handed to the worker as they come (nothing waits here unsent); what this side
    // still holds is the in-process decoder's queue and an unreported input failure.
    {
        Base::LockGuard dl(c->decodeLock);
        if (c->pacer) c->pacer->clear();
        if (c->graph) c->graph->clear();
        c->stampOut = c->stampIn.load();
    }
    c->pendingError = 0;
    return ZR_PLAYER_OK;
}

}  // namespace ViewerKit
}  // namespace Ostrel
