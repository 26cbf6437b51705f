#pragma once

// Real encoded media made at run time with libavcodec's encoders: a moving colour pattern as
// H.264 or H.265, a tone as G.711 A-law or mu-law. The media server of the testbed serves it and
// the decoding tests feed it through the pipeline. No dependency on the foundation library.

#include <cstdint>
#include <string>
#include <vector>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

enum class MediaCodec { H264, H265, G711A, G711U };

// The platform's codec numbering (the codec id of a media record and of Decode.xml).
TESTBED_API int mediaCodecId(MediaCodec codec);
TESTBED_API const char* mediaCodecName(MediaCodec codec);
TESTBED_API bool isVideo(MediaCodec codec);

struct EncodedFrame {
    std::vector<uint8_t> data;  // one access unit (Annex B for video), or audio samples
    bool key = false;           // a key frame (always true for audio)
    uint32_t timeStampMs = 0;
    MediaCodec codec = MediaCodec::H264;
};

struct EncodedStream {
    MediaCodec codec = MediaCodec::H264;
    int width = 0;               // video only
    int height = 0;              // video only
    int frameRate = 0;           // video: frames per second; audio: packets per second
    int sampleRate = 0;          // audio only
    std::vector<uint8_t> extradata;  // video: parameter sets (VPS/SPS/PPS) as Annex B NAL units
    std::vector<EncodedFrame> frames;
};

struct VideoOptions {
    int width = 320;
    int height = 240;
    int frameRate = 25;
    int frameCount = 25;
    int gop = 25;           // key frame interval in frames
    int bitRateKbps = 0;    // 0: constant quality
    const char* preset = "ultrafast";
    int noise = 0;          // amplitude of deterministic sensor-like noise added to luma (0: none)
    // Bars: the moving colour bars of makePattern. Quadrants: four still areas of flat colour
    // (makeQuadrants), for tests that find colours at known places of the picture.
    enum class Pattern { Bars, Quadrants } pattern = Pattern::Bars;
};

struct ToneOptions {
    int sampleRate = 8000;
    int durationMs = 1000;
    int packetMs = 20;
    double frequency = 1000.0;
    double amplitude = 0.3;  // of full scale
};

// True when libavcodec of this machine has an encoder for the codec.
TESTBED_API bool encoderAvailable(MediaCodec codec);

// Encodes frameCount frames of the colour pattern. False with a reason on failure.
TESTBED_API bool generateVideo(MediaCodec codec, const VideoOptions& options, EncodedStream& out,
                   std::string* error = nullptr);

// Encodes a sine tone as G.711 packets of packetMs each. False with a reason on failure.
TESTBED_API bool generateTone(MediaCodec codec, const ToneOptions& options, EncodedStream& out,
                  std::string* error = nullptr);

// The pattern frame `index` as planar I420 (Y, then U, then V; chroma (w+1)/2 x (h+1)/2).
TESTBED_API void makePattern(int width, int height, int index, std::vector<uint8_t>& i420);

// Four flat quadrants as planar I420: top left red, top right green, bottom left blue, bottom
// right yellow (quadrantColour gives their Y, U, V). Sizes should be multiples of 4.
TESTBED_API void makeQuadrants(int width, int height, std::vector<uint8_t>& i420);
// Quadrant 0 top left, 1 top right, 2 bottom left, 3 bottom right.
TESTBED_API void quadrantColour(int quadrant, uint8_t& y, uint8_t& u, uint8_t& v);

// The 16-bit samples of the tone before encoding (what a G.711 decoder gives back, give or take
// the companding error).
TESTBED_API void makeTone(const ToneOptions& options, std::vector<int16_t>& samples);

// Reference decoding with libavcodec alone (one thread): every picture of a generated video
// stream as packed I420, in output order; every sample of a generated G.711 stream.
TESTBED_API bool referenceDecodeVideo(const EncodedStream& stream, std::vector<std::vector<uint8_t>>& i420,
                          std::string* error = nullptr);
TESTBED_API bool referenceDecodeAudio(const EncodedStream& stream, std::vector<int16_t>& samples,
                          std::string* error = nullptr);

}  // namespace testbed
