#pragma once

// MEDIA_CodecID: the codec numbering the whole system shares. Stream headers carry it (the codec
// extension of a record), a plug-in's Decode.xml lists the ids it supports, the player opens its
// decoders with it and the decoder-component download asks the platform for it.

namespace Ostrel {
namespace Kel {
namespace Decoder {

enum MEDIA_CodecID : int {
    // video
    MEDIA_CODEC_H263 = 0,
    MEDIA_CODEC_H264 = 1,
    MEDIA_CODEC_H265 = 2,
    MEDIA_CODEC_MPEG4 = 3,
    MEDIA_CODEC_H261 = 4,
    MEDIA_CODEC_MP2T = 5,
    MEDIA_CODEC_MPV = 6,
    MEDIA_CODEC_JPEG = 7,
    // audio
    MEDIA_CODEC_G711A = 32,
    MEDIA_CODEC_G711MU = 33,
    MEDIA_CODEC_ADPCM = 34,
    MEDIA_CODEC_PCM = 35,
    MEDIA_CODEC_G726 = 36,
    MEDIA_CODEC_MPEG2 = 37,
    MEDIA_CODEC_AMR = 38,
    MEDIA_CODEC_AAC = 39,
    MEDIA_CODEC_MP3 = 40,
    MEDIA_CODEC_OGG = 41,
    MEDIA_CODEC_GSM = 42,
    MEDIA_CODEC_DV14 = 43,
    MEDIA_CODEC_LPC = 44,
    MEDIA_CODEC_L16 = 45,
    MEDIA_CODEC_QCELP = 46,
    MEDIA_CODEC_CN = 47,
    MEDIA_CODEC_MPA = 48,
    MEDIA_CODEC_G728 = 49,
    MEDIA_CODEC_G729 = 50,
    MEDIA_CODEC_G729D = 51,
    MEDIA_CODEC_G729E = 52,
    MEDIA_CODEC_GSMESR = 53,
    MEDIA_CODEC_L8 = 54,
    MEDIA_CODEC_MJPEG = 64,
    // makers' own formats
    MEDIA_CODEC_HIK = 80,
    MEDIA_CODEC_DAHUA = 81,
    MEDIA_CODEC_BOSCH_H263 = 82,
    MEDIA_CODEC_OSTRELD = 83,
    MEDIA_CODEC_OSTRELE = 84,
    MEDIA_CODEC_OSTRELHY = 85,
    MEDIA_CODEC_OSTREL = 86,
    MEDIA_CODEC_BLUESTAR7K = 87,
    MEDIA_CODEC_BLUESTAR6K = 88,
    MEDIA_CODEC_BLUESTAR = 89,
    MEDIA_CODEC_HAOYUN = 90,
    MEDIA_CODEC_HANBANG = 91,
    MEDIA_CODEC_TDWY = 92,
    MEDIA_CODEC_CINSTON = 93,
    // The decoder the worker asks for when it decodes H.264 on the GPU; it has no name.
    MEDIA_CODEC_GPU_H264 = 153,
};

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
