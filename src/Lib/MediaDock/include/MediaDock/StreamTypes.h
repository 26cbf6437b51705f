#pragma once

// The types through which the SDK and the stream acquisition library exchange streams: the
// channel interface, the collection (the SDK's sink of media, states and play-control answers)
// and the state record.

#include <cstdint>
#include <string>

#include "MediaDock/CmdResponse.h"
#include "MediaDock/MediaDockExport.h"
#include "MessageProtoBufferZRS.pb.h"

namespace Ostrel {
namespace Base {
class MediaPackage;
}

namespace MediaDock {

class User;
class StreamChannel;

using Kel::Protocol::StreamPlayCmd;
using Kel::Protocol::ZRSSeekType;

// Copied unchanged into the transfer type of live and talkback start requests.
enum StreamTransferType : uint32_t { StreamTransferType_Default = 0 };

// One state change of a stream.
class MEDIADOCK_API StreamState {
public:
    enum Stream_State {
        StreamState_None = 0,
        StreamState_Connecting = 1,
        StreamState_Failed = 2,
        StreamState_Connected = 3,
        StreamState_LiveStartFailed = 4,
        StreamState_LiveNoData = 5,
        StreamState_LiveConnectionLimit = 6,
        StreamState_LiveBandwidthLimit = 7,
        StreamState_RecordNoData = 8,
        StreamState_RecordConnectionLimit = 9,
        StreamState_RecordBandwidthLimit = 10,
        StreamState_RecordStartFailed = 11,
        StreamState_EndOfStream = 12,
        StreamState_LiveClosed = 13,
        StreamState_RecordClosed = 15
    };

    // The details of a report; each state fills only its own fields, the rest stay empty/zero.
    struct StreamStateParam {
        struct UserSteals {
            std::string username;
            std::string organization;
            std::string appUserName;
            int priority = 0;
            int appPriority = 0;
            std::string ip;
            int port = 0;
            int userStealsCode = 0;
        };

        StreamStateParam() {}
        StreamStateParam(const StreamStateParam& o) = default;
        StreamStateParam& operator=(const StreamStateParam& o) = default;
        ~StreamStateParam() {}

        int resultCode = 0;             // 4, 11: the platform's result code
        std::string resultText;         // 4, 11: the platform's result text
        uint64_t noDataSince = 0;       // 5, 8: ms since 1970, whole seconds
        int connectTotal = 0;           // 6, 9
        int netBandwidth = 0;           // 7, 10
        UserSteals userSteals;          // 13, 15
        int serverStatus = 0;           // 2: media server status code
        std::string serverAddress;      // 2, 3
        int serverPort = 0;             // 2, 3
    };

    StreamState();
    StreamState(Stream_State state, const StreamStateParam& param, const std::string& description);
    StreamState(const StreamState& other);
    StreamState& operator=(const StreamState& other);
    ~StreamState();

    Stream_State streamState() const;
    const StreamStateParam& streamParam() const;
    const std::string& description() const;

private:
    Stream_State m_state;
    StreamStateParam m_param;
    std::string m_description;
};

// The SDK's sink of one or more channels. Only the media operation must be given; the others
// ignore their notice.
class MEDIADOCK_API StreamCollection {
public:
    // 1 asks recorded streams to be paced locally before they reach streamHandler.
    enum ColltionType_Type { ColltionType_Direct = 0, ColltionType_Paced = 1 };

    StreamCollection();
    StreamCollection(const StreamCollection& other);
    StreamCollection& operator=(const StreamCollection& other);  // copies nothing
    virtual ~StreamCollection();

    virtual void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) = 0;
    virtual void statusHandler(const StreamChannel* channel, const StreamState& state);
    virtual void cmdSeekAckHandler(const StreamChannel* channel, bool ok);
    virtual void cmdPlayctrlHandler(const StreamChannel* channel, StreamPlayCmd cmd, bool ok);
    virtual void cmdEndOfFileHandler(const StreamChannel* channel);
    virtual void cmdProgressHandler(const StreamChannel* channel, unsigned progress);
    virtual ColltionType_Type Type();
    // Called once a second for every active channel of the collection, on the pool's timer.
    virtual void poolCollectionProc();
};

// One stream started by the SDK. The defaults are the answers of a channel that overrides
// nothing: -1 for operations, 0 or null for queries.
class MEDIADOCK_API StreamChannel {
public:
    enum StreamType {
        StreamType_Live = 0,
        StreamType_Playback = 1,
        StreamType_Download = 2,
        StreamType_Talk = 3
    };
    // 0: start waits for the platform's answer and the media session; other values return at once.
    enum StreamMode { StreamMode_Sync = 0, StreamMode_Async = 1 };

    StreamChannel();
    StreamChannel(const StreamChannel& other);
    StreamChannel& operator=(const StreamChannel& other);  // copies nothing
    virtual ~StreamChannel();

    virtual bool setBrokenPos(unsigned index, uint64_t position);
    virtual CmdResponse::ErrorInfo start(StreamMode mode);
    virtual CmdResponse::ErrorInfo stop();
    // A stop is coming, from any thread (also from a handler of another channel): a synchronous
    // start waiting for its answer, or about to send its request, returns -402 at once, and an
    // answer that still comes only stops the stream it started. Waits for nothing and stops
    // nothing else: stop() still follows. A start whose answer was already taken goes on. A
    // record playback channel also ends a seek or play control waiting for its answer (-601),
    // and sends none from then on.
    virtual void cancelStart();
    // The stream has ended for its user: a seek waiting for its answer returns -601 at once, and
    // none is sent from then on (a record playback channel; other channels do nothing). Play
    // controls still go. Waits for nothing.
    virtual void endSeeks();
    virtual CmdResponse::ErrorInfo getStream(unsigned size);
    virtual CmdResponse::ErrorInfo sendSeekCmd(ZRSSeekType type, uint64_t position, unsigned param);
    virtual CmdResponse::ErrorInfo sendPlayCtrlCmd(StreamPlayCmd cmd, float speed, unsigned param1,
                                                   unsigned param2);
    virtual CmdResponse::ErrorInfo sendMedia(const Base::MediaPackage* package);
    virtual uint64_t startTime();
    virtual uint64_t endTime();
    virtual uint64_t fileSize();
    virtual StreamCollection::ColltionType_Type Type();
    virtual StreamCollection* collection();
    virtual StreamType streamType();
    virtual StreamState::Stream_State streamState();
    virtual User* user();
};

}  // namespace MediaDock
}  // namespace Ostrel
