#pragma once

// The decoding stage of a playback graph. Compressed media records arrive on the input pin and go
// to the decoder plug-in that a decoder graph holds for the stream's codec; every decoded frame
// becomes a new media record carrying its FrameData as custom data kFrameDataCustomId and leaves on
// the video output pin (pictures) or the audio output pin (sound, only at normal speed).
//
// Thread safety: every call may come from any thread; decoded frames come on the plug-in's
// thread. The stage's locks (PictureStage.cpp), in the order they may be taken (clang checks it):
//   runStop       run() and stop(): the state move, the stopped flag and the frame pool's trim
//   decoderLock   setDecoder() and closeDecoder(), one at a time; a close takes the decoder graph
//                 out under it and closes the graph (joining the plug-in's threads) after it, and
//                 the next call waits for that close to end unless it comes from a frame
//                 callback of the graph being closed
//   graphLock     the decoder graph pointer; may be taken under decoderLock
//   partsLock     the key frame being joined from parts; may be taken under decoderLock
//   progressLock  the count of decoded frames that a feed waits on while the plug-in is full;
//                 may be taken under decoderLock or runStop
//   callbackLock  the frame callback and the message handler; taken alone
// None of the last four is taken under another of them.
// The decoder graph's own locks (Common/DecoderGraph.h) come after decoderLock; the frame pool's
// and the frame host's are leaves. No lock of the stage is held while a frame or message callback
// runs or while the plug-in is given input, so a callback may call the stage (closeDecoder too).

#include <cstdint>
#include <string>

#include "Base/MediaPackage.h"
#include "Common/Filter.h"
#include "Common/IDecoder.h"
#include "PictureStage/PictureStageExport.h"

namespace Ostrel {
namespace Kel {
namespace Decoder {

class DecoderGraph;

// The description of one decoded frame: custom data kFrameDataCustomId of a decoded-frame record.
// On this 64-bit system it is 40 bytes: the pointer takes 8 bytes and the record is padded to 8. In
// a record the pointer is the record's own payload, which holds the frame's bytes.
struct FrameData {
    char* data;           // the frame's bytes
    uint32_t length;      // their number
    ZRFrameType info;     // format, -, frame rate, -, width, height
};
static_assert(sizeof(FrameData) == 40, "FrameData is 40 bytes on a 64-bit system");
constexpr int kFrameDataCustomId = MediaPackage::CustomFrameData;
constexpr uint16_t kFrameDataSize = sizeof(FrameData);

// Audio format given by the player; kept, not used by decoding.
struct ZR_Player_AudioType {
    uint8_t channels;
    uint8_t bitsPerSample;
    uint16_t sampleRate;
};

class PICTURESTAGE_API PictureStage : public FilterBase,
                                      public ISourceFilter,
                                      public ITargetFilter {
public:
    typedef void (*DecodedFrameCallback)(int channel, FrameData* frame, void* user);
    typedef void (*MessageArrivedHandler)(int channel, int code);

    PictureStage();
    ~PictureStage() override;
    PictureStage(const PictureStage&) = delete;
    PictureStage& operator=(const PictureStage&) = delete;

    // IFilter (identity and state: FilterBase)
    bool run() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void clean() override;

    // ITargetFilter: takes the package (deleted after use); FILTER_REFUSED also without a decoder.
    // A package the plug-in keeps refusing as full is retried every millisecond until the stage
    // stops or the decoder closes. The parts of a key frame split over several packages
    // (MediaPackage::FrameKeyPart with one time stamp) are joined and reach the plug-in as one
    // frame when the next video package of another frame, or the end of the stream, arrives.
    int receive(MediaPackage* package, char* pinId) override;
    void endOfStream() override;
    void flush() override;
    // ISourceFilter
    void request(char* pinId) override;

    IInputPin* getInputPin();
    IOutputPin* getOutputVideoPin();
    IOutputPin* getOutputAudioPin();
    bool checkNewObj();

    // Sets a decoder up for the stream, from its first package (codec extras and size).
    // 0, or -1, -4, -8, -9, -12, -13, -14, or a window plug-in's own code.
    int setDecoder(unsigned videoCodec, unsigned audioCodec, MediaPackage* first);
    void closeDecoder();
    void setDecoderWnd(HWND window);

    void fast();
    void slow();
    void normal();
    float speed() const;

    int registerDecodedFrameCallback(int channel, DecodedFrameCallback callback, void* user);
    int registerMessageArrivedHandler(int channel, MessageArrivedHandler handler);
    // One decoded frame, on the plug-in's thread.
    void decodedFrameDataWork(int channel, char* data, unsigned long length, ZRFrameType* info);

    // The stage's pool of decoded-frame buffers: buffers it took from the system so far, and
    // buffers idle in it now (none once the stage stopped).
    struct FramePoolCounts {
        uint64_t made = 0;
        size_t idle = 0;
    };
    FramePoolCounts framePoolCounts() const;

    int setAudioType(ZR_Player_AudioType& type);
    int setStopDecode(bool stop);
    uint64_t getCurrentPlayTime();
    bool getFirstDecMode();

    // The decoder folder tree; <folder of this library>/Decoders unless set.
    static int SetDecoderLoadPath(const std::string& path);
    static std::string GetDecoderLoadPath();
    // Finds the plug-in of the codec in the decoder folder tree, loads it and sets one of its
    // decoders up once (the codec's own tables), as a stage's first decoder would: the stages'
    // decoders then take the component kept loaded. 0, or the lookup's or the load's code (-8
    // when no plug-in has the codec).
    static int LoadDecoderAhead(int codec);
    // The name of a codec id, "Unknown" for ids without one.
    static std::string GetDecodeName(int codec);
    // An integer from section/key of <strCurrentPath>/viewerkit.ini; 0 when absent.
    static int readConfigFileByInt(const char* section, const char* key, int unused);

    // The folder of this library, without final '/'.
    static std::string strCurrentPath;

private:
    struct Impl;
    static void relayFrame(int channel, char* data, unsigned long length, ZRFrameType* info,
                           void* user);
    bool offerDownstream(IOutputPin* pin, MediaPackage* package);
    // Offers one compressed frame to the plug-in, again every millisecond while it is full.
    void feed(DecoderGraph& graph, const char* data, int length, bool video);

    Impl* impl_;
};

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
