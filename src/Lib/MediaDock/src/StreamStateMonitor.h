#pragma once

// The state keeper of one stream channel: turns start replies, media-session events, platform
// close notices and the flow of media into StreamState reports, queues them and delivers them
// to the channel's collection on the pool's thread as soon as the pool gets to it (the channel
// is told through StreamStateCallback::statesQueued). It also watches the media: it re-sends the
// play request and no-data notices while media is missing, reports a stream without media and
// restarts failed live and talkback channels with a growing pause.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "Base/ThreadAnnotations.h"
#include "MediaDock/CmdResponse.h"
#include "MediaDock/StreamTypes.h"

namespace Ostrel {
namespace MediaDock {

// How the monitor drives its channel.
class StreamStateCallback {
public:
    virtual ~StreamStateCallback() {}
    virtual CmdResponse::ErrorInfo startRequest(uint64_t timeoutMs) { return CmdResponse::ErrorInfo(static_cast<uint32_t>(-1)); }
    virtual CmdResponse::ErrorInfo stopChannel() { return CmdResponse::ErrorInfo(static_cast<uint32_t>(-1)); }
    virtual CmdResponse::ErrorInfo playRequest(unsigned streamSize) { return CmdResponse::ErrorInfo(static_cast<uint32_t>(-1)); }
    virtual void noDataNotice() {}
    // A report was queued (called without the monitor's lock): the owner arranges a prompt
    // delivery.
    virtual void statesQueued() {}
};

class StreamStateMonitor {
public:
    enum Phase {
        Phase_Idle = 0,
        Phase_StartRequested = 1,
        Phase_Opening = 3,
        Phase_Connected = 4,
        Phase_StartFailed = 5,
        Phase_Playing = 6,
        Phase_End = 8,
        Phase_Failed = 9,
    };

    StreamStateMonitor(StreamStateCallback* channel, StreamCollection* collection, StreamChannel* publicChannel,
                       StreamChannel::StreamType type);

    // Reports.
    void startFailure(uint32_t code, const std::string& text);
    void sessionFailure(const std::string& address, int port);
    void serverStatus(const std::string& address, int port, int sessionStatus);
    void sourceFailure(const std::string& address, int port, uint32_t code, const std::string& text);
    void connected(const std::string& address, int port);
    void endOfStream();
    void connectionLimit(int total, const std::string& text);
    void bandwidthLimit(int bandwidth, const std::string& text);
    void closed(const StreamState::StreamStateParam::UserSteals& steals, const std::string& text);
    // The sender sent far more than was asked for and the local queue passed `limit` bytes.
    void bufferOverflow(uint64_t limit);

    // Media bookkeeping.
    void dataArrived(uint64_t bytes);
    void playStarted(uint64_t size);
    void pause(bool paused);

    // Once a second: media watch, delivery, restart. Once `removed` is set (the application
    // stopped or deleted the channel from a state handler), the tick ends without touching
    // the monitor again.
    void tick(const std::atomic<bool>* removed = nullptr);
    // Hands the queued reports to the collection, oldest first, each once, outside the lock.
    // False when `removed` was set by a handler: the monitor may be gone and is not touched.
    bool deliver(const std::atomic<bool>* removed = nullptr);

    int phase() const;
    void setPhase(int phase);
    int incrementStartCount();
    int startCount() const;
    // The phase as a channel answers streamState; a failed start is the live or the record
    // member of the pair, as for the reports.
    StreamState::Stream_State channelState() const;
    // Reports still queued (for tests and diagnostics).
    size_t queued() const;

private:
    // `queued` is set when the report went into the queue.
    void queueReport(StreamState::Stream_State value, const StreamState::StreamStateParam& param,
                     const std::string& description, bool& queued) REQUIRES(m_mutex);
    // After the lock is released: tells the channel when something was queued.
    void announce(bool queued);
    // A close notice of the platform: the live or the record state, unless already failed.
    void closeReport(StreamState::Stream_State live, StreamState::Stream_State record,
                     const StreamState::StreamStateParam& param, const std::string& text);
    void noData();

    mutable Base::AnnotatedMutex m_mutex;
    uint64_t m_lastPlayResend = 0;
    uint64_t m_lastData = 0;
    uint64_t m_waitingSince = 0;
    uint64_t m_lastRestart = 0;
    uint64_t m_lastNoDataNotice = 0;
    int m_playResends = 0;
    StreamChannel* m_public;
    StreamCollection* m_collection;
    int m_phase = 0;
    std::deque<StreamState> m_queue GUARDED_BY(m_mutex);
    bool m_live;
    StreamChannel::StreamType m_type;
    StreamStateCallback* m_channel;
    uint64_t m_received = 0;
    uint64_t m_expected = 0;
    bool m_endOfStream = false;
    int m_startCount = 0;
    bool m_closed = false;
    int m_restartPause = 0;
};

}  // namespace MediaDock
}  // namespace Ostrel
