#pragma once

// The decoder plug-in interface. A plug-in is a shared library, lying in a decoder folder beside
// its Decode.xml, that exports `getDecoderObj`. The decoder graph and every plug-in compile this
// one header; it needs nothing but the C++ standard library.

#include <cstdint>

#ifndef NORIX_HWND_DEFINED
#define NORIX_HWND_DEFINED
// A presentation window: an X11 window id, or the id of an offscreen window of the render layer.
typedef uint32_t HWND;
#endif

// The interface classes keep default visibility so that their type information is the same in
// the graph and in a plug-in (the graph asks a decoder for ICreateDecoderByWnd by dynamic_cast).
#define NORIX_DECODER_INTERFACE __attribute__((visibility("default")))

namespace Ostrel {
namespace Kel {
namespace Decoder {

// Formats of a decoded frame (ZRFrameType::format).
enum ZRFrameFormat : int {
    ZR_FRAME_I420 = 12,        // Y (width x height), then U, then V ((width+1)/2 x (height+1)/2 each)
    ZR_FRAME_YV12 = 13,        // as I420 with V before U
    ZR_FRAME_AUDIO_S16 = 30,   // interleaved signed 16-bit samples
    ZR_FRAME_AUDIO_OTHER = 31,
    ZR_FRAME_GPU_SURFACE = 50, // the data points at the plug-in's surface record
};

// The description of one decoded frame: six 32-bit ints.
struct ZRFrameType {
    int32_t format;     // a ZRFrameFormat
    int32_t reserved1;  // carried along; the FFmpeg plug-in puts the audio sample rate here
    int32_t frameRate;  // frames per second, 0 when unknown
    int32_t reserved3;  // carried along; the FFmpeg plug-in puts the audio channel count here
    int32_t width;      // pixels; also the row length of the Y plane
    int32_t height;     // pixels
};
static_assert(sizeof(ZRFrameType) == 24, "ZRFrameType is six 32-bit ints");

// Called by a plug-in once per decoded frame, on the plug-in's own thread. The data and the
// description are valid only during the call.
typedef void (*ZRDecodedFrameCallback)(char* data, unsigned long length, ZRFrameType* info,
                                       void* user);

class NORIX_DECODER_INTERFACE IDecoder {
public:
    virtual ~IDecoder() {}
    // The plug-in's name. A decoder named "Gerneral" (any case) is initialised a second time
    // with the audio codec.
    virtual const char* name() = 0;
    // Initialises from the stream's first data (may be empty) for a codec (MEDIA_CodecID).
    virtual bool init(const char* data, int length, int codec) = 0;
    // Ends decoding; joins the plug-in's threads. No callback runs after it returns.
    virtual void stop() = 0;
    // One compressed frame: 0 taken, -2 full (offer the same frame again), other values refused.
    // flag is true for video data, false for audio.
    virtual int input(const char* data, int length, bool flag) = 0;
    // Reserved slot; the system never calls it. Plug-ins answer -1.
    virtual int reserved(int code, void* value) = 0;
    // Drops buffered data.
    virtual bool clear() = 0;
    // Registers the frame callback; (nullptr, nullptr) removes it and waits for a running call.
    virtual bool setCallback(ZRDecodedFrameCallback callback, void* user) = 0;
};

// Implemented beside IDecoder by plug-ins that draw into the presentation window themselves.
class NORIX_DECODER_INTERFACE ICreateDecoderByWnd {
public:
    virtual ~ICreateDecoderByWnd() {}
    // Replaces init: 0 on success.
    virtual int create(const char* data, int length, int audioCodec, int width, int height,
                       HWND window) = 0;
};

// Optional, offered by a host that keeps decoded frames in memory of its own: a plug-in that
// implements IFrameBufferClient may write a decoded frame straight into such memory and so
// save the host a copy. Plug-ins that do not know these interfaces are served as before.
class NORIX_DECODER_INTERFACE IFrameBufferHost {
public:
    virtual ~IFrameBufferHost() {}
    // Memory for one decoded frame of `length` bytes, or null (the plug-in then uses its own).
    // The plug-in fills it, may hand exactly this pointer with this length to the frame
    // callback, and in every case gives it back with releaseFrameBuffer once the callback (if
    // any) has returned, on the thread that acquired it.
    virtual char* acquireFrameBuffer(unsigned long length) = 0;
    virtual void releaseFrameBuffer(char* buffer) = 0;
};

// Implemented beside IDecoder by plug-ins that can write into a host's memory.
class NORIX_DECODER_INTERFACE IFrameBufferClient {
public:
    virtual ~IFrameBufferClient() {}
    // The host to ask for frame memory; null: none. The host outlives the decoder object.
    virtual void setFrameBufferHost(IFrameBufferHost* host) = 0;
};

// The one entry point a plug-in library exports: a new decoder, owned by the caller.
typedef bool (*GetDecoderObjFunc)(IDecoder** decoder);

// Exported by a plug-in that keeps threads for its next decoders (optional): ends those that
// wait and joins them. The host calls it when it shuts decoding down; decoders made later
// start threads again.
typedef void (*ReleaseDecoderThreadsFunc)();

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel

#define ZR_DECODER_ENTRY_NAME "getDecoderObj"
#define ZR_DECODER_RELEASE_NAME "releaseDecoderThreads"
