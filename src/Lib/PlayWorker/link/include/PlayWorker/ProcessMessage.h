#pragma once

// The command record of the link between the player library (the parent) and the playback worker
// (PlayWorker), and everything both ends must agree on: the record, its codes, the payload of each
// code, the sizes of the shared-memory link and the worker's command line.
//
// The link is a Base ShareMEMBuffer of the sizes below: two rings of LinkRecordCount records of
// LinkRecordSize bytes (one each way) and a data area of LinkDataSize bytes, which the link splits
// between the parent (side 0) and the worker (side 1), each allocating in its own part
// (ShareMEMBuffer::splitOffset). "Freed by the other side" is a free record the link sends to the
// block's owner, which takes back only blocks it handed out.
// The parent creates it below 4 GiB (ShareMEMBuffer::createBelow4G) and starts the worker with
// "-n <name> -p <decimal base address>"; the worker attaches (never creates) at that address.
// Payload pointers are 32-bit addresses into the data area (ShareMEMBuffer::toAddress); the
// receiving side turns each into a pointer only through ShareMEMBuffer::fromAddress or peerBlockAt,
// which take only ranges inside the sender's part, and copies the bytes once.
//
// All fields are little-endian. Bytes a code does not use are zero in every record the worker
// builds. Text fields are 8-bit (UTF-8), NUL-terminated; the receiver forces a NUL at the last byte
// of each text field, so a text that fills its field is cut by one byte rather than read past it.
//
// Block ownership in the data area:
// - PROCESS_COMMAND_INPUTDATA (media record): allocated by the parent, freed by the worker once
//   copied (also when the channel is unknown or the record is invalid).
// - PROCESS_COMMAND_ENCRYPT_NOTIFY (encryption notice, ZR_Player_EncryptData of
//   PlayWorker/EncryptNotice.h): allocated by the worker, freed by the parent once it has handled
//   the notice.
// - PROCESS_COMMAND_SETDECRYPTKEY (decryption key): allocated by the parent, freed by the worker
//   once it has copied the key (also when the channel is unknown).
//
// Answers: a command that is answered comes back as the same record with the result at offset 300
// and output fields filled in. The results are the WorkerResult table below. Every answered command
// carries the parent's number for it at offset 296 (MessageNumberOffset; no answered code's
// payload reaches it), and the worker leaves it as it came, so that the parent hands each answer
// to the call that waits for that number and no other. A command the worker cannot run (its pool
// refuses the job) is answered all the same, with WORKER_FAILED.
//
// Streams: the play commands (PROCESS_COMMAND_PLAY, _PLAYRECT) carry the number of the channel's
// stream, which the parent changes at every start of the channel (never 0). The worker keeps the
// latest one with the channel's graph and writes it into every notice it sends of its own accord
// for that channel (PROCESS_COMMAND_INPUTERROR, _STOPPLAY, _ENCRYPT_NOTIFY), so that the parent can
// drop a notice of an earlier stream (one that was on its way when the channel stopped and started
// again). Each number lies at the end of its code's payload.
//
// This header is header-only and has no dependencies beyond the C++ standard library and the
// encryption notice's own C header beside it.

#include <cstddef>
#include <cstdint>

#include "PlayWorker/EncryptNotice.h"

namespace Ostrel {
namespace PlayWorker {

// ---- The link --------------------------------------------------------------------------------

// The one statement of the link's sizes: both ends (and their tests) open the ShareMEMBuffer with
// these.
enum : int {
    LinkRecordCount = 500,         // records per ring, each way
    LinkRecordSize = 304,          // bytes per record
    LinkDataSize = 0x1E00000,      // bytes of the shared data area (31,457,280)
};

// Command-line options of the worker: "-p <base>" "-n <name>", in either order, separated by blanks.
// The base is decimal text: digits only, not 0, page-aligned, below 4 GiB.
#define PLAYWORKER_OPTION_BASE "-p"
#define PLAYWORKER_OPTION_NAME "-n"
// Longest option token the worker accepts; a longer token makes the command line invalid (exit -1).
enum : int { OptionTokenMaxLength = 119 };
// Exit codes of the worker program.
enum : int { ExitNormal = 0, ExitBadOptions = -1 };

// ---- The record ------------------------------------------------------------------------------

enum : int {
    MessagePayloadOffset = 8,
    MessagePayloadSize = 292,
    MessageReasonOffset = 296,
    MessageNumberOffset = 296,  // answered commands: the parent's number for the command
    MessageResultOffset = 300,
};

#pragma pack(push, 1)
struct PROCESS_MESSAGE {
    int32_t channel;          // 0: the parent's channel number
    int32_t code;             // 4: one of the codes below
    uint8_t payload[288];     // 8: laid out per code (views below)
    int32_t reason;           // 296: PROCESS_COMMAND_STOPPLAY's reason; in answered commands the
                              //      command's number (commandNumber), echoed in the answer
    int32_t result;           // 300: written by the worker into answers; 0 in notices but
                              //      PROCESS_COMMAND_INPUTERROR
};
#pragma pack(pop)
static_assert(sizeof(PROCESS_MESSAGE) == LinkRecordSize, "a record fills one slot of the link");
static_assert(offsetof(PROCESS_MESSAGE, channel) == 0, "");
static_assert(offsetof(PROCESS_MESSAGE, code) == 4, "");
static_assert(offsetof(PROCESS_MESSAGE, payload) == 8, "");
static_assert(offsetof(PROCESS_MESSAGE, reason) == 296, "");
static_assert(offsetof(PROCESS_MESSAGE, result) == 300, "");

// A record of the code for the channel with every other byte zero.
inline PROCESS_MESSAGE makeMessage(int32_t channel, int32_t code) {
    PROCESS_MESSAGE m{};
    m.channel = channel;
    m.code = code;
    return m;
}

// The number of an answered command (offset 296), which its answer carries back unchanged.
inline uint32_t commandNumber(const PROCESS_MESSAGE& m) { return uint32_t(m.reason); }
inline void setCommandNumber(PROCESS_MESSAGE& m, uint32_t number) { m.reason = int32_t(number); }

// The record seen as the payload of its command. Every payload view below lays out the whole
// record (channel and code included) and fits inside it; both ends read and write payloads only
// through this.
template <class P>
inline P& payloadOf(PROCESS_MESSAGE& m) {
    static_assert(sizeof(P) <= sizeof(PROCESS_MESSAGE), "a payload lies inside the record");
    return reinterpret_cast<P&>(m);
}
template <class P>
inline const P& payloadOf(const PROCESS_MESSAGE& m) {
    static_assert(sizeof(P) <= sizeof(PROCESS_MESSAGE), "a payload lies inside the record");
    return reinterpret_cast<const P&>(m);
}

// ---- Results ---------------------------------------------------------------------------------
// What the worker writes at offset 300 of an answer and of a PROCESS_COMMAND_INPUTERROR notice.
// Where a command reaches a part of the channel's graph (snapshot, texts, colour, sound, buffer,
// open file, ...), the answer is that part's own result. So is the PROCESS_COMMAND_INPUTERROR
// notice: the result of the graph that could not take a record, among them WORKER_NO_DECODER and
// the buffer's FILTER_BUSY (-7) when it was full. -7 thus means two things on the wire, told apart
// by the record's code: in an answer to PROCESS_COMMAND_UNSUPPORTED6 and _UNSUPPORTED15 it is
// WORKER_NOT_SUPPORTED, in a PROCESS_COMMAND_INPUTERROR notice it is WORKER_INPUT_BUSY.
enum WorkerResult : int32_t {
    WORKER_OK = 0,
    WORKER_FAILED = -1,         // the called operation failed (PROCESS_COMMAND_SETDECRYPTKEY: no
                                //   key block or length)
    WORKER_NO_CHANNEL = -4,     // the channel has no graph (any answered code but
                                //   PROCESS_COMMAND_UNSUPPORTED6, _UNSUPPORTED15, _OPENFILE)
    WORKER_BAD_RECORD = -5,     // PROCESS_COMMAND_INPUTDATA: the copied media record is not valid
    WORKER_NOT_SUPPORTED = -7,  // answer to PROCESS_COMMAND_UNSUPPORTED6 and _UNSUPPORTED15
    WORKER_INPUT_BUSY = -7,     // PROCESS_COMMAND_INPUTERROR: the channel's buffer was full; the
                                //   record was dropped
    WORKER_NO_DECODER = -8,     // PROCESS_COMMAND_INPUTERROR: no decoder component for the stream
    WORKER_IN_USE = -19,        // PROCESS_COMMAND_STOP: the channel's graph is still in use 5 s
                                //   into the stop
};

// ---- Command codes ---------------------------------------------------------------------------
// P->W parent to worker, W->P worker to parent. "answered": the worker writes the record back.

enum : int32_t {
    PROCESS_COMMAND_LOOKUP0 = 0,            // P->W none; answered WORKER_OK or WORKER_NO_CHANNEL
    PROCESS_COMMAND_LOOKUP1 = 1,            // P->W none; answered WORKER_OK or WORKER_NO_CHANNEL
    PROCESS_COMMAND_SNAP = 2,               // P->W SnapPayload; answered with the snapshot result
    PROCESS_COMMAND_PLAYCTRL = 3,           // P->W PlayCtrlPayload; answered 0
    PROCESS_COMMAND_DRAWTEXT = 4,           // P->W DrawTextPayload; answered
    PROCESS_COMMAND_IGNORED5 = 5,           // ignored, no answer
    PROCESS_COMMAND_UNSUPPORTED6 = 6,       // answered WORKER_NOT_SUPPORTED
    PROCESS_COMMAND_REMOVEOSD = 7,          // P->W RemoveOsdPayload; answered
    PROCESS_COMMAND_SETCOLOR = 8,           // P->W ColorPayload; answered
    PROCESS_COMMAND_GETCOLOR = 9,           // P->W ColorPayload (out); answered
    PROCESS_COMMAND_SETPTZORIGIN = 10,      // P->W PtzOriginPayload; answered
    PROCESS_COMMAND_IGNORED11 = 11,         // ignored, no answer
    PROCESS_COMMAND_IGNORED12 = 12,         // ignored, no answer
    PROCESS_COMMAND_SETZOOMRATE = 13,       // P->W ZoomRatePayload; answered
    PROCESS_COMMAND_RESETPTZ = 14,          // P->W none; answered
    PROCESS_COMMAND_UNSUPPORTED15 = 15,     // answered WORKER_NOT_SUPPORTED
    PROCESS_COMMAND_GETKEYFRAMEPOS = 16,    // P->W KeyFramePosPayload; answered (-1 without a file)
    PROCESS_COMMAND_ENABLESOUND = 17,       // P->W FlagPayload; answered
    PROCESS_COMMAND_ENABLERENDER = 18,      // P->W FlagPayload; answered (ordered thread)
    PROCESS_COMMAND_GETSOUNDSTATUS = 19,    // P->W FlagPayload (out); answered
    PROCESS_COMMAND_SETVOLUME = 20,         // P->W VolumePayload; answered
    PROCESS_COMMAND_GETVOLUME = 21,         // P->W VolumePayload (out); answered
    PROCESS_COMMAND_PLAY = 22,              // P->W PlayPayload; no answer (ordered thread)
    PROCESS_COMMAND_PLAYRECT = 23,          // P->W PlayRectPayload; no answer (ordered thread)
    PROCESS_COMMAND_SETPLAYWND = 24,        // P->W PlayWndPayload; answered 0
    PROCESS_COMMAND_STOP = 25,              // P->W none; answered 0, WORKER_IN_USE or
                                            //   WORKER_NO_CHANNEL
    PROCESS_COMMAND_INPUTERROR = 26,        // W->P NoticePayload, result at 300; ignored when
                                            //   received
    PROCESS_COMMAND_INPUTDATA = 27,         // P->W PointerPayload; no answer (ordered thread)
    PROCESS_COMMAND_OPENFILE = 28,          // P->W OpenFilePayload; answered with the open result
    PROCESS_COMMAND_CLOSEFILE = 29,         // P->W none; no answer
    PROCESS_COMMAND_GETBUFFERSIZE = 30,     // P->W BufferSizePayload (out); answered
    PROCESS_COMMAND_SETBUFFERSIZE = 31,     // P->W BufferSizePayload; answered
    PROCESS_COMMAND_STOPPLAY = 32,          // W->P NoticePayload, reason at 296 (2 starved, 3
                                            //   decryption failed);
                                            //   echoed with 0 when received
    PROCESS_COMMAND_ENCRYPT_NOTIFY = 33,    // W->P PointerPayload (280-byte block); echoed with 0
    PROCESS_COMMAND_SETDECRYPTKEY = 34,     // P->W PointerPayload (key block); no answer
    PROCESS_COMMAND_SETSTREAMRATE = 35,     // P->W StreamRatePayload; no answer
    PROCESS_COMMAND_CHECKCHANNEL = 36,      // P->W none; no answer
    PROCESS_COMMAND_HEARTBEAT = 37,         // W->P none, from the 15th idle second; ignored
};
// Codes above this one are ignored (no answer).
enum : int32_t { PROCESS_COMMAND_LAST = PROCESS_COMMAND_HEARTBEAT };

// True for the codes the worker writes back as answers (each with the command's number).
inline bool isAnsweredCode(int32_t code) {
    switch (code) {
    case PROCESS_COMMAND_LOOKUP0:
    case PROCESS_COMMAND_LOOKUP1:
    case PROCESS_COMMAND_SNAP:
    case PROCESS_COMMAND_PLAYCTRL:
    case PROCESS_COMMAND_DRAWTEXT:
    case PROCESS_COMMAND_UNSUPPORTED6:
    case PROCESS_COMMAND_REMOVEOSD:
    case PROCESS_COMMAND_SETCOLOR:
    case PROCESS_COMMAND_GETCOLOR:
    case PROCESS_COMMAND_SETPTZORIGIN:
    case PROCESS_COMMAND_SETZOOMRATE:
    case PROCESS_COMMAND_RESETPTZ:
    case PROCESS_COMMAND_UNSUPPORTED15:
    case PROCESS_COMMAND_GETKEYFRAMEPOS:
    case PROCESS_COMMAND_ENABLESOUND:
    case PROCESS_COMMAND_ENABLERENDER:
    case PROCESS_COMMAND_GETSOUNDSTATUS:
    case PROCESS_COMMAND_SETVOLUME:
    case PROCESS_COMMAND_GETVOLUME:
    case PROCESS_COMMAND_SETPLAYWND:
    case PROCESS_COMMAND_STOP:
    case PROCESS_COMMAND_OPENFILE:
    case PROCESS_COMMAND_GETBUFFERSIZE:
    case PROCESS_COMMAND_SETBUFFERSIZE:
        return true;
    default:
        return false;
    }
}

// Reasons of PROCESS_COMMAND_STOPPLAY.
enum : int32_t { STOPPLAY_REASON_STARVED = 2, STOPPLAY_REASON_DECRYPT_FAILED = 3 };

// Sub-codes of PROCESS_COMMAND_PLAYCTRL.
enum : int32_t {
    PLAYCTRL_PAUSE = 1,
    PLAYCTRL_RESUME = 2,
    PLAYCTRL_FAST = 3,
    PLAYCTRL_SLOW = 4,
    PLAYCTRL_NORMAL = 5,
    PLAYCTRL_STEP = 6,
    PLAYCTRL_SEEK = 7,          // value: position in ms
    PLAYCTRL_GETPLAYTIME = 9,   // value (out): play time in ms
};

// Stream modes of PROCESS_COMMAND_PLAY and _PLAYRECT.
enum : int32_t { STREAM_MODE_LIVE = 0, STREAM_MODE_FILE = 1 };

// Size of the encryption notice block of PROCESS_COMMAND_ENCRYPT_NOTIFY.
enum : int { EncryptNoticeSize = sizeof(ZR_Player_EncryptData) };

// ---- Payloads (each overlays the record from offset 0) ----------------------------------------

enum : int { PathFieldSize = 260 };

#pragma pack(push, 1)
struct MessageHead {
    int32_t channel;
    int32_t code;
};
static_assert(sizeof(MessageHead) == 8, "");

struct RectI32 {
    int32_t left, top, right, bottom;
};
static_assert(sizeof(RectI32) == 16, "");

// PROCESS_COMMAND_SNAP
struct SnapPayload {
    MessageHead head;
    char path[PathFieldSize];   // 8..268
    int32_t type;               // 268
};
static_assert(offsetof(SnapPayload, path) == 8 && offsetof(SnapPayload, type) == 268, "");

// PROCESS_COMMAND_PLAYCTRL
struct PlayCtrlPayload {
    MessageHead head;
    int32_t subCode;            // 8
    int32_t value;              // 12 (in; out for PLAYCTRL_GETPLAYTIME)
};
static_assert(offsetof(PlayCtrlPayload, subCode) == 8 && offsetof(PlayCtrlPayload, value) == 12, "");

// PROCESS_COMMAND_DRAWTEXT
enum : int { DrawTextFieldSize = 268 };   // 267 characters and the NUL, up to the command's number
struct DrawTextPayload {
    MessageHead head;
    int32_t textId;             // 8 (out)
    int32_t fontSize;           // 12
    int32_t x;                  // 16
    int32_t y;                  // 20
    uint32_t colour;            // 24
    char text[DrawTextFieldSize];   // 28..296
};
static_assert(offsetof(DrawTextPayload, textId) == 8 && offsetof(DrawTextPayload, fontSize) == 12 &&
                  offsetof(DrawTextPayload, x) == 16 && offsetof(DrawTextPayload, y) == 20 &&
                  offsetof(DrawTextPayload, colour) == 24 && offsetof(DrawTextPayload, text) == 28 &&
                  sizeof(DrawTextPayload) == MessageNumberOffset,
              "");

// PROCESS_COMMAND_REMOVEOSD
struct RemoveOsdPayload {
    MessageHead head;
    int32_t textId;             // 8
    uint8_t flag;               // 12
};
static_assert(offsetof(RemoveOsdPayload, textId) == 8 && offsetof(RemoveOsdPayload, flag) == 12, "");

// PROCESS_COMMAND_SETCOLOR and _GETCOLOR
struct ColorPayload {
    MessageHead head;
    int32_t value[4];           // 8, 12, 16, 20
};
static_assert(offsetof(ColorPayload, value) == 8 && sizeof(ColorPayload) == 24, "");

// PROCESS_COMMAND_SETPTZORIGIN
struct PtzOriginPayload {
    MessageHead head;
    int32_t x;                  // 8
    int32_t y;                  // 12
};
static_assert(offsetof(PtzOriginPayload, x) == 8 && offsetof(PtzOriginPayload, y) == 12, "");

// PROCESS_COMMAND_SETZOOMRATE
struct ZoomRatePayload {
    MessageHead head;
    float rate;                 // 8, IEEE-754 single
};
static_assert(offsetof(ZoomRatePayload, rate) == 8 && sizeof(float) == 4, "");

// PROCESS_COMMAND_GETKEYFRAMEPOS
struct KeyFramePosPayload {
    MessageHead head;
    uint64_t position;          // 8
    uint64_t keyFramePosition;  // 16 (out)
};
static_assert(offsetof(KeyFramePosPayload, position) == 8 &&
                  offsetof(KeyFramePosPayload, keyFramePosition) == 16,
              "");

// PROCESS_COMMAND_ENABLESOUND, _ENABLERENDER, _GETSOUNDSTATUS
struct FlagPayload {
    MessageHead head;
    uint8_t on;                 // 8
};
static_assert(offsetof(FlagPayload, on) == 8, "");

// PROCESS_COMMAND_SETVOLUME, _GETVOLUME
struct VolumePayload {
    MessageHead head;
    int32_t volume;             // 8 (0..100)
};
static_assert(offsetof(VolumePayload, volume) == 8, "");

// PROCESS_COMMAND_PLAY
struct PlayPayload {
    MessageHead head;
    uint32_t window;            // 8: X11 window id (or offscreen window id)
    uint8_t unused12[20];       // 12..32
    int32_t streamMode;         // 32
    char decoderFolder[PathFieldSize];   // 36..296
    uint32_t stream;            // 296: the channel's stream number
};
static_assert(offsetof(PlayPayload, window) == 8 && offsetof(PlayPayload, streamMode) == 32 &&
                  offsetof(PlayPayload, decoderFolder) == 36 && offsetof(PlayPayload, stream) == 296 &&
                  sizeof(PlayPayload) == 300,
              "");

// PROCESS_COMMAND_PLAYRECT
struct PlayRectPayload {
    MessageHead head;
    uint32_t window;            // 8
    RectI32 rect;               // 12
    int32_t rectArgument;       // 28
    int32_t streamMode;         // 32
    uint32_t stream;            // 36: the channel's stream number
};
static_assert(offsetof(PlayRectPayload, window) == 8 && offsetof(PlayRectPayload, rect) == 12 &&
                  offsetof(PlayRectPayload, rectArgument) == 28 &&
                  offsetof(PlayRectPayload, streamMode) == 32 && offsetof(PlayRectPayload, stream) == 36,
              "");

// PROCESS_COMMAND_SETPLAYWND
struct PlayWndPayload {
    MessageHead head;
    uint32_t window;            // 8
    RectI32 rect;               // 12
    int32_t rectArgument;       // 28
};
static_assert(offsetof(PlayWndPayload, window) == 8 && offsetof(PlayWndPayload, rect) == 12 &&
                  offsetof(PlayWndPayload, rectArgument) == 28,
              "");

// PROCESS_COMMAND_INPUTDATA, _ENCRYPT_NOTIFY, _SETDECRYPTKEY: a block in the data area
struct PointerPayload {
    MessageHead head;
    uint32_t address;           // 8: 32-bit address in the data area
    int32_t length;             // 12: _ENCRYPT_NOTIFY and _SETDECRYPTKEY; _INPUTDATA: the block's
                                //     length, which bounds the record (0: not given, bounded by
                                //     the parent's part)
    uint32_t stream;            // 16: _ENCRYPT_NOTIFY, the stream number of the channel's graph
};
static_assert(offsetof(PointerPayload, address) == 8 && offsetof(PointerPayload, length) == 12 &&
                  offsetof(PointerPayload, stream) == 16,
              "");

// PROCESS_COMMAND_INPUTERROR and _STOPPLAY (the result at 300, the reason of _STOPPLAY at 296)
struct NoticePayload {
    MessageHead head;
    uint32_t stream;            // 8: the stream number of the channel's graph
};
static_assert(offsetof(NoticePayload, stream) == 8, "");

// PROCESS_COMMAND_OPENFILE
struct OpenFilePayload {
    MessageHead head;
    char path[PathFieldSize];   // 8..268
};
static_assert(offsetof(OpenFilePayload, path) == 8, "");

// PROCESS_COMMAND_GETBUFFERSIZE, _SETBUFFERSIZE
struct BufferSizePayload {
    MessageHead head;
    uint32_t first;             // 8: _SETBUFFERSIZE the byte limit; _GETBUFFERSIZE (out) the
                                //    byte limit
    uint32_t second;            // 12: _GETBUFFERSIZE (out) the bytes still free under the limit
};
static_assert(offsetof(BufferSizePayload, first) == 8 && offsetof(BufferSizePayload, second) == 12, "");

// PROCESS_COMMAND_SETSTREAMRATE
struct StreamRatePayload {
    MessageHead head;
    uint32_t rate;              // 8
};
static_assert(offsetof(StreamRatePayload, rate) == 8, "");
#pragma pack(pop)

// The payloads of answered codes end before the command's number.
static_assert(sizeof(SnapPayload) <= MessageNumberOffset && sizeof(PlayCtrlPayload) <= MessageNumberOffset &&
                  sizeof(DrawTextPayload) <= MessageNumberOffset && sizeof(RemoveOsdPayload) <= MessageNumberOffset &&
                  sizeof(ColorPayload) <= MessageNumberOffset && sizeof(PtzOriginPayload) <= MessageNumberOffset &&
                  sizeof(ZoomRatePayload) <= MessageNumberOffset &&
                  sizeof(KeyFramePosPayload) <= MessageNumberOffset && sizeof(FlagPayload) <= MessageNumberOffset &&
                  sizeof(VolumePayload) <= MessageNumberOffset && sizeof(PlayWndPayload) <= MessageNumberOffset &&
                  sizeof(OpenFilePayload) <= MessageNumberOffset && sizeof(BufferSizePayload) <= MessageNumberOffset,
              "an answered command's payload leaves its number alone");

}  // namespace PlayWorker
}  // namespace Ostrel
