#pragma once

// The decoding baseline of the benchmarks that decode: libavcodec alone decoding H.264 with one
// thread, and the generated 1080p streams they feed.

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <vector>

#include "testbed/MediaGen.h"

// 1920x1080 H.264 of `frames` pictures, a key frame every 25, with sensor-like noise of that
// strength (0: none); empty, after a message, when it could not be made.
inline testbed::EncodedStream make1080p(int frames, int noise) {
    testbed::EncodedStream out;
    testbed::VideoOptions o;
    o.width = 1920;
    o.height = 1080;
    o.frameCount = frames;
    o.gop = 25;
    o.preset = "veryfast";
    o.noise = noise;
    std::string error;
    if (!testbed::generateVideo(testbed::MediaCodec::H264, o, out, &error))
        std::fprintf(stderr, "cannot generate the stream: %s\n", error.c_str());
    return out;
}

// libavcodec's H.264 decoder on one thread.
class DirectH264 {
public:
    DirectH264() {
        const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(dec);
        ctx_->thread_count = 1;
        avcodec_open2(ctx_, dec, nullptr);
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~DirectH264() {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }
    DirectH264(const DirectH264&) = delete;
    DirectH264& operator=(const DirectH264&) = delete;

    // Decodes every frame of the stream once; the pictures that came out. With `packed`, each
    // picture is also copied into it as packed I420 (Y, U, V without row padding: the form in
    // which the decoder plug-in hands pictures on), the memory kept from picture to picture.
    int64_t decode(const testbed::EncodedStream& s, std::vector<uint8_t>* packed = nullptr) {
        int64_t pictures = 0;
        for (const auto& f : s.frames) pictures += decodeFrame(f.data, packed);
        return pictures;
    }

    // Decodes one frame of a stream; the pictures that came out (as decode()).
    int64_t decodeFrame(const std::vector<uint8_t>& data, std::vector<uint8_t>* packed = nullptr) {
        int64_t pictures = 0;
        av_new_packet(pkt_, int(data.size()));
        std::memcpy(pkt_->data, data.data(), data.size());
        avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            ++pictures;
            if (packed) pack(*packed);
            av_frame_unref(frame_);
        }
        return pictures;
    }

private:
    void pack(std::vector<uint8_t>& out) {
        const auto fmt = static_cast<AVPixelFormat>(frame_->format);
        const int size = av_image_get_buffer_size(fmt, frame_->width, frame_->height, 1);
        if (size <= 0) return;
        if (out.size() < size_t(size)) out.resize(size_t(size));
        av_image_copy_to_buffer(out.data(), size, frame_->data, frame_->linesize, fmt, frame_->width,
                                frame_->height, 1);
    }

    AVCodecContext* ctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
};
