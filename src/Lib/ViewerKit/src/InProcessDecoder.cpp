#include "InProcessDecoder.h"

#include <cstring>
#include <new>
#include <thread>

#include "Base/Log.h"
#include "Base/MediaPackage.h"
#include "Common/DecoderManager.h"
#include "Common/MediaCodec.h"
#include "Player.h"
#include "RecordPacer.h"
#include "Stages/DecipherStage.h"

namespace Ostrel {
namespace ViewerKit {

using Kel::Decoder::DecoderGraph;

namespace {

// The record's payload (after header and extensions) and whether it is encrypted (extension 4
// with an algorithm other than 0: `encOffset` is then where its value starts in the record and
// `encLength` its length); false when the record is not a valid whole record. `h` receives the
// header's fields.
bool recordPayload(const char* record, uint32_t size, const char*& payload, uint32_t& length,
               bool& encrypted, Base::MediaHeader& h, uint32_t* encOffset = nullptr, uint16_t* encLength = nullptr) {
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
        if (type == Base::MediaPackage::ExtEncryption && len >= 2 && (p[4] | p[5]) != 0 && !encrypted) {
            encrypted = true;
            if (encOffset) *encOffset = uint32_t(p + 4 - reinterpret_cast<const unsigned char*>(record));
            if (encLength) *encLength = len;
        }
        p += 4 + padded;
    }
    return true;
}

// Codecs whose parameter sets a stream header carries in Annex B form, which a decoder set up
// for an earlier stream takes in front of the new stream's first picture as well as at its
// set-up: H.264 and H.265.
bool reusable(int videoCodec) {
    return videoCodec == Kel::Decoder::MEDIA_CODEC_H264 || videoCodec == Kel::Decoder::MEDIA_CODEC_H265;
}

bool startsWithStartCode(const char* data, uint32_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    return (length >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (length >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

}  // namespace

// ---- Decryption ------------------------------------------------------------------------------

// One stream's decryption: the worker's stage, and where its notices go (the player's notice
// queue, as the stream's own, bounded as a worker's are).
struct ChannelCipher {
    ChannelCipher(Player& p, int c, uint32_t s) : player(p), channel(c), stream(s) {
        stage.registerDecryptCallback(channel, &ChannelCipher::onNotice, this);
        stage.registerMessageCallback(Base::Function1<void, Stages::DecipherStage::Message>(
            [this](Stages::DecipherStage::Message m) {
                if (m == Stages::DecipherStage::MESSAGE_FAILED)
                    player.queueNotice(channel, stream, Player::NoticeKind::Message, ZR_PLAYER_MESSAGE_DECRYPT_FAILED,
                                       nullptr, Player::kStreamNotice);
            }));
    }
    static int onNotice(int, ZR_Player_EncryptData* notice, void* user) {
        auto* self = static_cast<ChannelCipher*>(user);
        self->player.queueNotice(self->channel, self->stream, Player::NoticeKind::Decryption, 0, notice,
                                 Player::kStreamNotice);
        return 0;
    }

    Player& player;
    const int channel;
    const uint32_t stream;
    Stages::DecipherStage stage;  // last: its callbacks name the fields above
};

std::shared_ptr<ChannelCipher> InProcessDecoder::cipherFor(ChannelDecoder& d, uint32_t stream) {
    if (stream == 0) return nullptr;
    if (d.cipher && d.cipher->stream == stream) return d.cipher;
    d.cipher.reset();  // an earlier stream's: its key is wiped
    try {
        d.cipher = std::make_shared<ChannelCipher>(player_, d.channel->index, stream);
    } catch (...) {
        return nullptr;
    }
    return d.cipher;
}

bool InProcessDecoder::setDecryptKey(Channel& c, uint32_t stream, const char* key, int length) {
    ChannelDecoder& d = decoders_[c.index];
    std::shared_ptr<ChannelCipher> cipher;
    {
        Base::LockGuard dl(d.decodeLock);
        // A stream that ended meanwhile gets no decryption here: its stop's endStream takes this
        // lock after it cleared the stream's number, and drops one made before.
        if (c.stream.load() != stream) return false;
        cipher = cipherFor(d, stream);
    }
    return cipher && cipher->stage.setDecryptKey(key, length) == 0;
}

// ---- Picture memory --------------------------------------------------------------------------

char* ChannelFrames::acquireFrameBuffer(unsigned long length) {
    Base::LockGuard lk(lock_);
    Buffer* spare = nullptr;
    for (Buffer& b : buffers_) {
        if (b.busy) continue;
        if (b.capacity >= length) {
            b.busy = true;
            return b.data.get();
        }
        spare = &b;
    }
    if (!spare && buffers_.size() < kBuffers) {
        buffers_.push_back(Buffer{});  // reserved: no reallocation
        spare = &buffers_.back();
    }
    if (!spare) return nullptr;  // the decoder uses its own memory
    spare->data = Base::MappedBuffer(length);
    spare->capacity = spare->data ? length : 0;
    if (!spare->data) return nullptr;
    ++made_;
    spare->busy = true;
    return spare->data.get();
}

void ChannelFrames::releaseFrameBuffer(char* buffer) {
    Base::LockGuard lk(lock_);
    for (Buffer& b : buffers_)
        if (b.data.get() == buffer) b.busy = false;
}

int ChannelFrames::made() {
    Base::LockGuard lk(lock_);
    return made_;
}

// ---- The decoder -----------------------------------------------------------------------------

InProcessDecoder::InProcessDecoder(Player& player) : player_(player) {
    for (int i = 0; i < kChannelCount; ++i) {
        decoders_[i].channel = &player.channelAt(i);
        decoders_[i].frames = std::make_shared<ChannelFrames>();
    }
}

InProcessDecoder::~InProcessDecoder() { endWarmUp(); }

void InProcessDecoder::warm() {
    // Loading a plug-in (its libraries) and setting a codec up the first time (its tables) take
    // tens of milliseconds. A channel with a frame handler needs both for its first picture: they
    // are done now, on a thread of its own, while the application logs in and asks for its
    // stream. A decoder made meanwhile waits for this load instead of starting another one; a
    // plug-in once loaded stays loaded.
    if (warming_.exchange(true)) return;
    std::lock_guard<std::mutex> lk(warmLock_);
    if (warmThread_.joinable()) warmThread_.join();  // the last one has ended (warming_ was false)
    try {
        warmThread_ = std::thread([this] {
            // H.264, H.265: what cameras send. Set up once for the codec: its own tables are
            // built now too.
            for (int codec : {Kel::Decoder::MEDIA_CODEC_H264, Kel::Decoder::MEDIA_CODEC_H265})
                Kel::Decoder::DecoderManager::instance()->loadAhead(codec);
            warming_ = false;
        });
    } catch (...) {
        warming_ = false;  // no thread: the first decoder loads the plug-in itself
    }
}

void InProcessDecoder::endWarmUp() {
    std::lock_guard<std::mutex> lk(warmLock_);
    if (warmThread_.joinable()) warmThread_.join();
}

void InProcessDecoder::decode(Channel& c, const char* record, uint32_t size) {
    ChannelDecoder& d = decoders_[c.index];
    const char* payload = nullptr;
    uint32_t length = 0;
    bool encrypted = false;
    Base::MediaHeader head;
    uint32_t encOffset = 0;
    uint16_t encLength = 0;
    if (!recordPayload(record, size, payload, length, encrypted, head, &encOffset, &encLength)) return;
    const uint8_t type = head.frameType;
    if (length == 0) return;  // headers set the decoder up
    const bool video = type == Base::MediaPackage::FrameKey || type == Base::MediaPackage::FrameP ||
                       type == Base::MediaPackage::FrameB;
    const bool audio = type == Base::MediaPackage::FrameAudio;
    Base::LockGuard dl(d.decodeLock);
    if (encrypted) {
        // Decrypted in the channel's copy, as the worker's stage decrypts its own: the record
        // itself still goes to a worker as it came. Dropped while the stream has no right key.
        std::shared_ptr<ChannelCipher> cipher = cipherFor(d, c.stream.load());
        if (!cipher) return;
        if (d.clear.capacity() < size) {
            try {
                d.clear.reserve(size);
            } catch (...) {
                return;
            }
        }
        d.clear.assign(record, record + size);  // within its capacity: no allocation
        char* copy = d.clear.data();
        const uint32_t payloadOffset = uint32_t(payload - record);
        if (cipher->stage.decipher(copy + encOffset, encLength, copy + payloadOffset, length, head.sequence,
                                   head.timeStamp) != Stages::DecipherStage::PASS)
            return;
        payload = copy + payloadOffset;
    }
    if (!d.graph) {
        if (type == Base::MediaPackage::FrameStreamHeader) d.decodeFailed = false;
        if (d.decodeFailed && type != Base::MediaPackage::FrameKey) return;
        // Without an opened stream's codecs: H.264 and PCM.
        int videoCodec = Kel::Decoder::MEDIA_CODEC_H264, audioCodec = Kel::Decoder::MEDIA_CODEC_PCM;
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
            !recordPayload(header.data(), uint32_t(header.size()), headerPayload, headerLength, enc, headerFields))
            return;
        // A decoder a stopped channel left set up for these codecs serves this stream, with the
        // header's parameter sets in front of its first picture; otherwise one is set up now.
        DecoderGraph* graph = nullptr;
        d.paramSets.clear();
        if (reusable(videoCodec) && startsWithStartCode(headerPayload, headerLength))
            graph = takeIdleDecoder(videoCodec, audioCodec);
        if (graph) {
            try {
                d.paramSets.assign(headerPayload, headerPayload + headerLength);
            } catch (...) {
                DecoderGraph::destroy(graph);
                return;
            }
            graph->moveFrameBufferHost(d.frames);
        } else {
            graph = new (std::nothrow) DecoderGraph(Kel::Decoder::DecoderManager::instance());
            if (!graph) return;
            graph->setFrameBufferHost(d.frames);
            const int made = graph->create(videoCodec, audioCodec, headerPayload, int(headerLength));
            if (made != 0) {
                delete graph;
                d.decodeFailed = true;
                // A channel that no worker plays learns of a missing decoder only here: its next
                // InputData reports it once, as a worker's notice would (ZR_PLAYER_E_NO_DECODER
                // starts the decoder's download). The set-up is tried again with the next key frame.
                if (made == ZR_PLAYER_E_NO_DECODER && player_.framesOnly(c)) c.keepError(c.stream.load(), made);
                return;
            }
        }
        d.graphVideo = videoCodec;
        d.graphAudio = audioCodec;
        d.stampIn = 0;
        d.stampOut = 0;
        graph->registerCallback(c.index, &InProcessDecoder::frameRelay, &d);
        d.graph = graph;
    }
    if (!video && !audio) return;
    if (video && d.stampIn.load() - d.stampOut.load() < unsigned(ChannelDecoder::kStamps)) {
        const unsigned i = d.stampIn.load() % ChannelDecoder::kStamps;
        d.stampTs[i] = head.timeStamp;
        d.stampSeq[i] = head.sequence;
        d.stampIn.fetch_add(1);
    }
    if (video && !d.paramSets.empty()) {
        // One packet: parameter sets alone would be a packet without a picture to the decoder.
        try {
            d.paramSets.insert(d.paramSets.end(), payload, payload + length);
        } catch (...) {
            d.paramSets.clear();
            return;
        }
        payload = d.paramSets.data();
        length = uint32_t(d.paramSets.size());
    }
    // A full decoder (DECODER_BUSY) is offered the frame again for a short while: a dropped frame
    // would break the pictures that refer to it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (d.graph->input(payload, int(length), video) == Kel::Decoder::DECODER_BUSY &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (video && !d.paramSets.empty()) {
        d.paramSets.clear();
        d.paramSets.shrink_to_fit();
    }
}

void InProcessDecoder::frameRelay(int channel, char* data, unsigned long length, Kel::Decoder::ZRFrameType* info,
                                  void* user) {
    auto* d = static_cast<ChannelDecoder*>(user);
    if (!d || !info) return;
    Channel& c = *d->channel;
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
        unsigned out = d->stampOut.load();
        while (out < d->stampIn.load()) {
            const uint32_t ts = d->stampTs[out % ChannelDecoder::kStamps];
            const uint32_t seq = d->stampSeq[out % ChannelDecoder::kStamps];
            if (d->stampOut.compare_exchange_weak(out, out + 1)) {
                frame.timeStamp = ts;
                frame.sequence = seq;
                break;
            }
        }
    }
    CallbackScope scope(c);
    if (!scope.enter()) return;
    ZR_Player_DecodedFrameHandler h;
    void* u;
    {
        Base::LockGuard g(c.cbLock);
        h = c.onFrame;
        u = c.frameUser;
    }
    if (h) h(channel, &frame, u);
}

void InProcessDecoder::pacedInput(Channel& c, const char* record, uint32_t size) {
    ChannelDecoder& d = decoders_[c.index];
    std::shared_ptr<RecordPacer> pacer;
    {
        Base::LockGuard dl(d.decodeLock);
        if (!d.pacer) {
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
                    [this, self](const char* r, uint32_t n) { decode(*self, r, n); },
                    [this, self] {
                        // Without a worker that plays the channel, its end is told from here.
                        if (player_.framesOnly(*self))
                            player_.queueNotice(self->index, self->stream.load(), Player::NoticeKind::Message,
                                                ZR_PLAYER_MESSAGE_PLAYED_OUT, nullptr);
                    },
                    capacity);
                if (!made->start()) return;
                d.pacer = std::move(made);
            } catch (...) {
                return;
            }
            d.pacerFull = false;
        }
        pacer = d.pacer;
    }
    // Room comes as the records in front play; the credit of a played file keeps it from filling.
    if (pacer->push(record, size, 1000) == RecordPacer::PushNoRoom) {
        Base::LockGuard dl(d.decodeLock);
        if (!d.pacerFull)
            Base::logerror("ViewerKit: channel %d holds too much of its file; records are dropped\r\n", c.index);
        d.pacerFull = true;
    }
}

std::shared_ptr<RecordPacer> InProcessDecoder::pacerOf(Channel& c) {
    ChannelDecoder& d = decoders_[c.index];
    Base::LockGuard dl(d.decodeLock);
    return d.pacer;
}

void InProcessDecoder::streamOpened(Channel& c) {
    ChannelDecoder& d = decoders_[c.index];
    Base::LockGuard dl(d.decodeLock);
    d.decodeFailed = false;
}

void InProcessDecoder::endStream(Channel& c) {
    ChannelDecoder& d = decoders_[c.index];
    std::shared_ptr<ChannelCipher> cipher;
    {
        Base::LockGuard dl(d.decodeLock);
        cipher = std::move(d.cipher);
    }
    // Its key is wiped as it goes, here or when a call still holding it lets it go.
}

void InProcessDecoder::clean(Channel& c) {
    ChannelDecoder& d = decoders_[c.index];
    Base::LockGuard dl(d.decodeLock);
    if (d.pacer) d.pacer->clear();
    if (d.graph) d.graph->clear();
    d.stampOut = d.stampIn.load();
}

void InProcessDecoder::drop(Channel& c) {
    ChannelDecoder& d = decoders_[c.index];
    std::shared_ptr<RecordPacer> pacer;
    {
        Base::LockGuard dl(d.decodeLock);
        pacer = std::move(d.pacer);
    }
    // Its thread feeds the graph: it ends first (outside the decoder lock, which it takes).
    if (pacer) pacer->stop();
    DecoderGraph* graph;
    int video, audio;
    {
        Base::LockGuard dl(d.decodeLock);
        graph = d.graph;
        d.graph = nullptr;
        d.decodeFailed = false;
        video = d.graphVideo;
        audio = d.graphAudio;
        d.paramSets.clear();
    }
    keepIdleDecoder(graph, video, audio);
    // Also when stopped from inside the graph's own frame handler.
    DecoderGraph::destroy(graph);
}

namespace {
int64_t keptClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace

std::atomic<int64_t> InProcessDecoder::idleMs_{InProcessDecoder::kIdleMs};

void InProcessDecoder::takeExpiredLocked(std::vector<DecoderGraph*>& expired) {
    const int64_t now = keptClockMs(), keep = idleMs_.load();
    // idle_ is in the order the decoders were kept: the front has waited longest.
    size_t n = 0;
    while (n < idle_.size() && now - idle_[n].keptAtMs >= keep) ++n;
    if (n == 0) return;
    try {
        expired.reserve(expired.size() + n);
    } catch (...) {
        return;  // kept until the next look
    }
    for (size_t i = 0; i < n; ++i) expired.push_back(idle_[i].graph);
    idle_.erase(idle_.begin(), idle_.begin() + std::ptrdiff_t(n));
}

DecoderGraph* InProcessDecoder::takeIdleDecoder(int video, int audio) {
    std::vector<DecoderGraph*> expired;
    DecoderGraph* graph = nullptr;
    {
        Base::LockGuard lk(idleLock_);
        takeExpiredLocked(expired);
        // The last kept first: its memory is the most likely still to be in the caches.
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->video != video || it->audio != audio) continue;
            graph = it->graph;
            idle_.erase(std::next(it).base());
            break;
        }
    }
    for (DecoderGraph* g : expired) DecoderGraph::destroy(g);
    return graph;
}

void InProcessDecoder::keepIdleDecoder(DecoderGraph*& graph, int video, int audio) {
    if (!graph || !reusable(video) || !player_.initialised()) return;
    {
        Base::LockGuard lk(idleLock_);
        if (idle_.size() >= kIdleDecoders) return;
    }
    // Nothing of the stopped channel is called from here on; what the decoder still held is
    // dropped.
    if (!graph->park()) return;
    std::vector<DecoderGraph*> expired;
    {
        Base::LockGuard lk(idleLock_);
        takeExpiredLocked(expired);
        if (idle_.size() < kIdleDecoders) {
            try {
                idle_.push_back(IdleDecoder{graph, video, audio, keptClockMs()});
                graph = nullptr;
            } catch (...) {
            }
        }
    }
    for (DecoderGraph* g : expired) DecoderGraph::destroy(g);
    if (!graph) player_.decoderKept();
}

bool InProcessDecoder::expireIdleDecoders() {
    std::vector<DecoderGraph*> expired;
    bool left;
    {
        Base::LockGuard lk(idleLock_);
        takeExpiredLocked(expired);
        left = !idle_.empty();
    }
    for (DecoderGraph* g : expired) DecoderGraph::destroy(g);
    return left;
}

void InProcessDecoder::dropIdleDecoders() {
    std::vector<IdleDecoder> idle;
    {
        Base::LockGuard lk(idleLock_);
        idle.swap(idle_);
    }
    for (const IdleDecoder& d : idle) DecoderGraph::destroy(d.graph);
}

// ---- For tests -------------------------------------------------------------------------------

int InProcessDecoder::frameBuffersMade(int channel) {
    if (channel < 0 || channel >= kChannelCount) return -1;
    return static_cast<ChannelFrames*>(decoders_[channel].frames.get())->made();
}

int InProcessDecoder::idleDecoders() {
    Base::LockGuard lk(idleLock_);
    return int(idle_.size());
}

}  // namespace ViewerKit
}  // namespace Ostrel
