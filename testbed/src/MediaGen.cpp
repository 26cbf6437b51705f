/*
 * Makes test pictures and tones, encodes them through FFmpeg, and decodes such streams again for
 * comparison. Raw I420 pictures or 16-bit samples go frame by frame into an encoder, and one
 * shared drain step turns its packets into the frames of an EncodedStream with times in
 * milliseconds. Video streams also get their parameter sets as extradata, which the reference
 * decoder needs before it is opened. Both directions end with an empty send that flushes what the
 * codec still holds. An output stream is complete only when the generator returned true.
 */
#include "testbed/MediaGen.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace testbed {
namespace {

// FFmpeg's free functions take the address of the pointer so that they can null it; these deleters
// pass their own parameter, because unique_ptr hands over a plain pointer.
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string avError(int rc) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, buf, sizeof buf);
    return buf;
}

// A codec's context with a frame and a packet to work with.
struct CodecParts {
    ContextPtr ctx;
    FramePtr frame;
    PacketPtr pkt;

    // Allocates them for `codec`; false, with `missing` (no codec) or "out of memory" in
    // *error, when that failed.
    bool make(const AVCodec* codec, const std::string& missing, std::string* error) {
        if (!codec) {
            setError(error, missing);
            return false;
        }
        ctx.reset(avcodec_alloc_context3(codec));
        frame.reset(av_frame_alloc());
        pkt.reset(av_packet_alloc());
        if (!ctx || !frame || !pkt) {
            setError(error, "out of memory");
            return false;
        }
        return true;
    }
};

// The video encoders are asked for by name because generateVideo() sets options that belong to
// libx264 and libx265. The result is null when the FFmpeg in use was built without them.
const AVCodec* findEncoder(MediaCodec codec) {
    switch (codec) {
    case MediaCodec::H264: return avcodec_find_encoder_by_name("libx264");
    case MediaCodec::H265: return avcodec_find_encoder_by_name("libx265");
    case MediaCodec::G711A: return avcodec_find_encoder(AV_CODEC_ID_PCM_ALAW);
    case MediaCodec::G711U: return avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
    }
    return nullptr;
}

// Walks the Annex B NAL units of `data`, calling fn(start of NAL header, length).
template <class Fn>
void forEachNal(const std::vector<uint8_t>& data, Fn fn) {
    size_t n = data.size();
    size_t i = 0;
    auto findStart = [&](size_t from) -> size_t {
        for (size_t k = from; k + 3 <= n; ++k)
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) return k;
        return n;
    };
    i = findStart(0);
    while (i < n) {
        // Skips the three bytes 00 00 01. For 00 00 00 01 67 AA 00 00 00 01 68 the first code is
        // found at 1, so the unit begins at 4; the next code is found at 7, and trimming the zero
        // at 6 leaves 67 AA.
        size_t begin = i + 3;
        size_t next = findStart(begin);
        size_t end = next;
        while (end > begin && data[end - 1] == 0 && next < n) --end;  // leading zero of 4-byte code
        if (end > begin) fn(data.data() + begin, end - begin);
        i = next;
    }
}

// Keeps the VPS, SPS and PPS (types 32 to 34) of H.265, or the SPS and PPS (7 and 8) of H.264,
// each behind a 4-byte start code. The H.265 type sits in bits 1 to 6 of the first byte, so 0x40
// gives 32; the H.264 type is the low five bits, so 0x67 gives 7.
std::vector<uint8_t> parameterSets(const std::vector<uint8_t>& keyFrame, bool hevc) {
    std::vector<uint8_t> out;
    forEachNal(keyFrame, [&](const uint8_t* nal, size_t len) {
        bool keep = hevc ? ((nal[0] >> 1) & 0x3F) >= 32 && ((nal[0] >> 1) & 0x3F) <= 34
                         : (nal[0] & 0x1F) == 7 || (nal[0] & 0x1F) == 8;
        if (!keep) return;
        static const uint8_t code[4] = {0, 0, 0, 1};
        out.insert(out.end(), code, code + 4);
        out.insert(out.end(), nal, nal + len);
    });
    return out;
}

// Takes every packet the encoder has ready. EAGAIN means it wants more input and EOF that a flush
// is finished; both count as success. Frames already added to `out` stay there when a later packet
// fails.
bool drain(AVCodecContext* ctx, AVPacket* pkt, MediaCodec codec, int64_t msPerTick,
           EncodedStream& out, std::string* error) {
    for (;;) {
        int rc = avcodec_receive_packet(ctx, pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            setError(error, "avcodec_receive_packet: " + avError(rc));
            return false;
        }
        EncodedFrame f;
        f.data.assign(pkt->data, pkt->data + pkt->size);
        // Audio packets can each be decoded alone, so they all count as key frames.
        f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0 || !isVideo(codec);
        // msPerTick holds microseconds, hence the division by 1000. At 25 frames a second a tick
        // is 40000, so pts 3 gives 120 ms.
        f.timeStampMs = static_cast<uint32_t>(pkt->pts * msPerTick / 1000);
        f.codec = codec;
        out.frames.push_back(std::move(f));
        // The data has been copied into the frame, so the packet's reference can go.
        av_packet_unref(pkt);
    }
}

}  // namespace

int mediaCodecId(MediaCodec codec) {
    switch (codec) {
    case MediaCodec::H264: return 1;
    case MediaCodec::H265: return 2;
    case MediaCodec::G711A: return 32;
    case MediaCodec::G711U: return 33;
    }
    return -1;
}

const char* mediaCodecName(MediaCodec codec) {
    switch (codec) {
    case MediaCodec::H264: return "H264";
    case MediaCodec::H265: return "H265";
    case MediaCodec::G711A: return "G711A";
    case MediaCodec::G711U: return "G711Mu";
    }
    return "Unknown";
}

bool isVideo(MediaCodec codec) { return codec == MediaCodec::H264 || codec == MediaCodec::H265; }

// Lets a caller find out beforehand whether generating this codec would fail for want of an
// encoder.
bool encoderAvailable(MediaCodec codec) { return findEncoder(codec) != nullptr; }

// Fills one tightly packed I420 picture. `index` must not be negative, because the remainder of a
// negative number would give an index outside the bar tables.
void makePattern(int width, int height, int index, std::vector<uint8_t>& i420) {
    // Chroma has half the luma size in each direction, rounded up for odd sizes. A 640x360 picture
    // takes 230400 bytes of luma and 57600 for each chroma plane, 345600 in all.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    i420.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* y = i420.data();
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    // Eight vertical colour bars that move by 4 pixels a frame, over a luma ramp, and a bright
    // square that travels diagonally so that consecutive frames differ everywhere.
    static const uint8_t barY[8] = {235, 210, 170, 145, 106, 81, 41, 16};
    static const uint8_t barU[8] = {128, 16, 166, 54, 202, 90, 240, 128};
    static const uint8_t barV[8] = {128, 146, 16, 34, 222, 240, 110, 128};
    // The lower limit of 1 avoids a division by zero for pictures narrower than 8 pixels. At width
    // 640 a bar is 80 wide, so after 20 frames the pattern has moved by one bar.
    const int barWidth = width / 8 > 0 ? width / 8 : 1;
    const int shift = index * 4;
    const int sq = height / 6 > 2 ? height / 6 : 2;
    // The remainder keeps the square inside the picture and sends it back to the start at the
    // edge. At 640x360 it is 60 pixels wide, and sqx runs from 0 to 579.
    const int sqx = (index * 7) % (width > sq ? width - sq : 1);
    const int sqy = (index * 5) % (height > sq ? height - sq : 1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            int bar = ((c + shift) / barWidth) % 8;
            // The ramp adds from -16 in the top row to at most +15 at the bottom, so the darkest
            // bar starts at 0 and the brightest reaches at most 250.
            int val = barY[bar] + ((r * 32) / (height > 0 ? height : 1)) - 16;
            if (r >= sqy && r < sqy + sq && c >= sqx && c < sqx + sq) val = 250;
            y[static_cast<size_t>(r) * width + c] = static_cast<uint8_t>(val < 0 ? 0 : val > 255 ? 255 : val);
        }
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            // Each chroma column stands for two luma columns, so doubling c keeps the colours in
            // line with the luma bars. The square changes luma only.
            int bar = ((2 * c + shift) / barWidth) % 8;
            u[static_cast<size_t>(r) * cw + c] = barU[bar];
            v[static_cast<size_t>(r) * cw + c] = barV[bar];
        }
}

void quadrantColour(int quadrant, uint8_t& y, uint8_t& u, uint8_t& v) {
    // BT.601 studio-range red, green, blue and yellow.
    static const uint8_t table[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
    // Wraps any number into the four table rows: 5 gives row 1.
    const int q = quadrant & 3;
    y = table[q][0];
    u = table[q][1];
    v = table[q][2];
}

// Draws the same picture on every call, with quadrant 0 at the top left, 1 at the top right, 2 at
// the bottom left and 3 at the bottom right. quadrantColour() gives the values to expect in each.
void makeQuadrants(int width, int height, std::vector<uint8_t>& i420) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    i420.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* y = i420.data();
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    // Works for luma and chroma alike, as each plane passes its own size. At 640x360, luma row
    // 200, column 400 gives 2 + 1 = 3, and so does its chroma sample at row 100, column 200 of
    // 180x320.
    auto quadrant = [&](int r, int c, int h, int w) { return (r >= h / 2 ? 2 : 0) + (c >= w / 2 ? 1 : 0); };
    uint8_t qy, qu, qv;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            quadrantColour(quadrant(r, c, height, width), qy, qu, qv);
            y[static_cast<size_t>(r) * width + c] = qy;
        }
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            quadrantColour(quadrant(r, c, ch, cw), qy, qu, qv);
            u[static_cast<size_t>(r) * cw + c] = qu;
            v[static_cast<size_t>(r) * cw + c] = qv;
        }
}

// The amplitude is a fraction of full scale and must stay within -1 to 1, or the result no longer
// fits 16 bits.
void makeTone(const ToneOptions& o, std::vector<int16_t>& samples) {
    // The product is formed in size_t, and a part of a sample is dropped: 8000 Hz for 50 ms gives
    // 400 samples.
    size_t count = static_cast<size_t>(o.sampleRate) * o.durationMs / 1000;
    samples.resize(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = static_cast<int16_t>(std::lround(
            32767.0 * o.amplitude * std::sin(2.0 * M_PI * o.frequency * double(i) / o.sampleRate)));
}

bool generateVideo(MediaCodec codec, const VideoOptions& o, EncodedStream& out, std::string* error) {
    out = EncodedStream{};
    if (!isVideo(codec)) {
        setError(error, "not a video codec");
        return false;
    }
    // Sizes must be even because 4:2:0 chroma covers blocks of 2x2 pixels. The frame rate is a
    // divisor further down, so zero has to be refused here.
    if (o.width < 16 || o.height < 16 || o.width % 2 || o.height % 2 || o.frameRate <= 0 ||
        o.frameCount <= 0) {
        setError(error, "bad video options");
        return false;
    }
    // The log level belongs to the whole process, so this also quiets other users of FFmpeg.
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* enc = findEncoder(codec);
    CodecParts parts;
    if (!parts.make(enc, std::string("no encoder for ") + mediaCodecName(codec), error)) return false;
    auto& [ctx, frame, pkt] = parts;
    ctx->width = o.width;
    ctx->height = o.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so the frame index can serve as pts.
    ctx->time_base = AVRational{1, o.frameRate};
    ctx->framerate = AVRational{o.frameRate, 1};
    // Without a given GOP length there is one key frame a second.
    ctx->gop_size = o.gop > 0 ? o.gop : o.frameRate;
    // Without B-frames, packets come out in display order, so the time stamps of the stream rise.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    if (o.bitRateKbps > 0) ctx->bit_rate = int64_t(o.bitRateKbps) * 1000;
    // The private options take effect in avcodec_open2 and so must be set before it. The
    // zerolatency tuning keeps the encoder from holding frames back for lookahead.
    av_opt_set(ctx->priv_data, "preset", o.preset ? o.preset : "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    if (codec == MediaCodec::H265) {
        // Equal minimum and maximum intervals without scene cuts put key frames at fixed places: a
        // GOP of 25 gives frames 0, 25, 50 and so on. The H.264 branch turns scene cuts off for
        // the same reason.
        std::string params = "log-level=none:keyint=" + std::to_string(ctx->gop_size) +
                             ":min-keyint=" + std::to_string(ctx->gop_size) + ":scenecut=0:frame-threads=1:pools=none";
        av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
    } else {
        av_opt_set(ctx->priv_data, "x264-params", "scenecut=0", 0);
    }
    int rc = avcodec_open2(ctx.get(), enc, nullptr);
    if (rc < 0) {
        setError(error, "avcodec_open2: " + avError(rc));
        return false;
    }
    // av_frame_get_buffer works out the plane sizes from the format, width and height, so these
    // come first.
    frame->format = ctx->pix_fmt;
    frame->width = o.width;
    frame->height = o.height;
    if ((rc = av_frame_get_buffer(frame.get(), 0)) < 0) {
        setError(error, "av_frame_get_buffer: " + avError(rc));
        return false;
    }
    out.codec = codec;
    out.width = o.width;
    out.height = o.height;
    out.frameRate = o.frameRate;
    // 25 frames a second give 40000, which drain() multiplies by the pts.
    const int64_t msPerTick = 1000000 / o.frameRate;  // microseconds per frame, scaled below
    std::vector<uint8_t> pattern;
    const int cw = (o.width + 1) / 2, chh = (o.height + 1) / 2;
    for (int i = 0; i < o.frameCount; ++i) {
        // The encoder may still hold a reference to the buffer of the previous frame. This call
        // gives the frame a buffer of its own in that case, so the encoder's picture is not
        // overwritten.
        if ((rc = av_frame_make_writable(frame.get())) < 0) {
            setError(error, "av_frame_make_writable: " + avError(rc));
            return false;
        }
        if (o.pattern == VideoOptions::Pattern::Quadrants)
            makeQuadrants(o.width, o.height, pattern);
        else
            makePattern(o.width, o.height, i, pattern);
        if (o.noise > 0) {
            // Sensor-like noise, different in every frame, so that the stream costs what camera
            // pictures cost to code and decode.
            uint32_t seed = 0x9E3779B9u * uint32_t(i + 1);
            // A noise of 5 gives 11 possible steps. A top byte of 200 leaves remainder 2, and 2 -
            // 5 lowers the pixel by 3; the result is then limited to 0..255. Only luma gets noise.
            const int span = 2 * o.noise + 1;
            for (size_t k = 0; k < size_t(o.width) * o.height; ++k) {
                seed = seed * 1664525u + 1013904223u;
                int v = pattern[k] + int((seed >> 24) % uint32_t(span)) - o.noise;
                pattern[k] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
        const uint8_t* src = pattern.data();
        // Copied row by row because FFmpeg may pad its rows, so linesize can be larger than the
        // width; the source has no gaps.
        for (int r = 0; r < o.height; ++r)
            std::memcpy(frame->data[0] + r * frame->linesize[0], src + size_t(r) * o.width, o.width);
        src += size_t(o.width) * o.height;
        for (int p = 1; p <= 2; ++p) {
            for (int r = 0; r < chh; ++r)
                std::memcpy(frame->data[p] + r * frame->linesize[p], src + size_t(r) * cw, cw);
            src += size_t(cw) * chh;
        }
        frame->pts = i;
        // Leaves the choice of picture type to the encoder, so that the GOP settings decide where
        // key frames fall.
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        if ((rc = avcodec_send_frame(ctx.get(), frame.get())) < 0) {
            setError(error, "avcodec_send_frame: " + avError(rc));
            return false;
        }
        if (!drain(ctx.get(), pkt.get(), codec, msPerTick, out, error)) return false;
    }
    // A null frame starts the flush; the drain after it runs until the encoder reports its end.
    avcodec_send_frame(ctx.get(), nullptr);
    if (!drain(ctx.get(), pkt.get(), codec, msPerTick, out, error)) return false;
    for (auto& f : out.frames) {
        if (f.key) {
            // The encoder was opened without the global header flag, so it writes the parameter
            // sets into the key frames, and the first of these supplies the extradata.
            out.extradata = parameterSets(f.data, codec == MediaCodec::H265);
            break;
        }
    }
    if (out.frames.empty() || out.extradata.empty()) {
        setError(error, "encoder gave no key frame with parameter sets");
        return false;
    }
    return true;
}

bool generateTone(MediaCodec codec, const ToneOptions& o, EncodedStream& out, std::string* error) {
    out = EncodedStream{};
    if (codec != MediaCodec::G711A && codec != MediaCodec::G711U) {
        setError(error, "not a G.711 codec");
        return false;
    }
    if (o.sampleRate <= 0 || o.packetMs <= 0 || o.durationMs <= 0) {
        setError(error, "bad tone options");
        return false;
    }
    // G.711 codes each sample on its own, so the packet length is free and is set by the size of
    // the frames sent below.
    const AVCodec* enc = findEncoder(codec);
    CodecParts parts;
    if (!parts.make(enc, std::string("no encoder for ") + mediaCodecName(codec), error)) return false;
    auto& [ctx, frame, pkt] = parts;
    ctx->sample_rate = o.sampleRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    // One tick is one sample here, unlike in generateVideo(), where it is one picture.
    ctx->time_base = AVRational{1, o.sampleRate};
    int rc = avcodec_open2(ctx.get(), enc, nullptr);
    if (rc < 0) {
        setError(error, "avcodec_open2: " + avError(rc));
        return false;
    }
    std::vector<int16_t> samples;
    makeTone(o, samples);
    // 8000 Hz with 20 ms packets gives 160 samples a packet, and the frame rate below becomes 50
    // packets a second.
    const int perPacket = o.sampleRate * o.packetMs / 1000;
    out.codec = codec;
    out.sampleRate = o.sampleRate;
    out.frameRate = 1000 / o.packetMs;
    for (size_t pos = 0; pos < samples.size(); pos += perPacket) {
        // The last packet takes what is left: 400 samples in packets of 160 go out as 160, 160 and
        // 80.
        int n = static_cast<int>(std::min<size_t>(perPacket, samples.size() - pos));
        // Drops the old buffer together with all settings of the frame, which is why format, rate,
        // count and layout are set again in each round before a new buffer is taken.
        av_frame_unref(frame.get());
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = o.sampleRate;
        frame->nb_samples = n;
        av_channel_layout_default(&frame->ch_layout, 1);
        if ((rc = av_frame_get_buffer(frame.get(), 0)) < 0) {
            setError(error, "av_frame_get_buffer: " + avError(rc));
            return false;
        }
        std::memcpy(frame->data[0], samples.data() + pos, size_t(n) * 2);
        // The position of the first sample is the pts. At 8000 Hz a tick is 125 microseconds, so
        // the second packet, at 160, gets 20 ms.
        frame->pts = static_cast<int64_t>(pos);
        if ((rc = avcodec_send_frame(ctx.get(), frame.get())) < 0) {
            setError(error, "avcodec_send_frame: " + avError(rc));
            return false;
        }
        // pts are in samples: convert to ms through a microseconds-per-tick factor.
        if (!drain(ctx.get(), pkt.get(), codec, 1000000 / o.sampleRate, out, error)) return false;
    }
    avcodec_send_frame(ctx.get(), nullptr);
    return drain(ctx.get(), pkt.get(), codec, 1000000 / o.sampleRate, out, error);
}

namespace {

// Runs the whole stream through FFmpeg's decoder and hands each decoded frame to onFrame. The
// frame is released right after the callback, so the callback must copy what it wants to keep.
bool referenceDecode(const EncodedStream& stream, AVCodecID id,
                     const std::function<void(const AVFrame*)>& onFrame, std::string* error) {
    const AVCodec* dec = avcodec_find_decoder(id);
    CodecParts parts;
    if (!parts.make(dec, "no decoder", error)) return false;
    ContextPtr& ctx = parts.ctx;
    FramePtr& frame = parts.frame;
    PacketPtr& pkt = parts.pkt;
    ctx->thread_count = 1;
    if (!isVideo(stream.codec)) {
        // Raw G.711 data has no header to tell its rate or channels, so both must be set before
        // opening; 8000 Hz is used when the stream names no rate.
        ctx->sample_rate = stream.sampleRate > 0 ? stream.sampleRate : 8000;
        av_channel_layout_default(&ctx->ch_layout, 1);
    } else if (!stream.extradata.empty()) {
        // The codec context takes ownership and frees this block, so it must come from FFmpeg's
        // allocator. The zeroed padding is required because the bitstream readers may read past
        // the end.
        ctx->extradata = static_cast<uint8_t*>(
            av_mallocz(stream.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) {
            setError(error, "out of memory");
            return false;
        }
        std::memcpy(ctx->extradata, stream.extradata.data(), stream.extradata.size());
        ctx->extradata_size = static_cast<int>(stream.extradata.size());
    }
    int rc = avcodec_open2(ctx.get(), dec, nullptr);
    if (rc < 0) {
        setError(error, "avcodec_open2: " + avError(rc));
        return false;
    }
    auto receiveAll = [&]() {
        // Ends on any result but a frame, whether the decoder wants more input, is finished or has
        // failed.
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            onFrame(frame.get());
            av_frame_unref(frame.get());
        }
    };
    for (const auto& f : stream.frames) {
        // Allocates the packet with the padding that decoders require, which the vector of the
        // stream does not have.
        if (av_new_packet(pkt.get(), static_cast<int>(f.data.size())) < 0) {
            setError(error, "out of memory");
            return false;
        }
        std::memcpy(pkt->data, f.data.data(), f.data.size());
        rc = avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) {
            setError(error, "avcodec_send_packet: " + avError(rc));
            return false;
        }
        receiveAll();
    }
    // The null packet makes the decoder give out the frames it still holds, which would otherwise
    // be missing at the end.
    avcodec_send_packet(ctx.get(), nullptr);
    receiveAll();
    return true;
}

}  // namespace

bool referenceDecodeVideo(const EncodedStream& stream, std::vector<std::vector<uint8_t>>& i420,
                          std::string* error) {
    i420.clear();
    if (!isVideo(stream.codec)) {
        setError(error, "not a video stream");
        return false;
    }
    bool ok = true;
    bool result = referenceDecode(
        stream, stream.codec == MediaCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC,
        [&](const AVFrame* f) {
            // YUVJ420P has the same plane layout and differs only in its value range. A frame in
            // another format is skipped and decoding goes on, but the call returns false in the
            // end.
            if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
                ok = false;
                return;
            }
            // Packs the planes without row padding, in the layout makePattern() and
            // makeQuadrants() use, so that a decoded picture can be compared with its source at
            // the same offsets.
            const int w = f->width, h = f->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
            std::vector<uint8_t> out(size_t(w) * h + 2 * size_t(cw) * ch);
            uint8_t* d = out.data();
            for (int r = 0; r < h; ++r, d += w) std::memcpy(d, f->data[0] + r * f->linesize[0], w);
            for (int p = 1; p <= 2; ++p)
                for (int r = 0; r < ch; ++r, d += cw)
                    std::memcpy(d, f->data[p] + r * f->linesize[p], cw);
            i420.push_back(std::move(out));
        },
        error);
    // Replaces the text of an earlier decode error, if there was one.
    if (!ok) setError(error, "unexpected pixel format");
    return result && ok;
}

bool referenceDecodeAudio(const EncodedStream& stream, std::vector<int16_t>& samples,
                          std::string* error) {
    samples.clear();
    if (stream.codec != MediaCodec::G711A && stream.codec != MediaCodec::G711U) {
        setError(error, "not a G.711 stream");
        return false;
    }
    return referenceDecode(
        stream, stream.codec == MediaCodec::G711A ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW,
        [&](const AVFrame* f) {
            // Both G.711 decoders give 16-bit samples, and with one channel nb_samples is the
            // number of values to copy.
            const auto* s = reinterpret_cast<const int16_t*>(f->data[0]);
            samples.insert(samples.end(), s, s + f->nb_samples);
        },
        error);
}

}  // namespace testbed
