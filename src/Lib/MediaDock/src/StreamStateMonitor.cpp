/*
 * Keeps the phase of one channel and turns its events into queued state reports. Each event method
 * changes the phase and queues under m_mutex, then announces after releasing it; deliver later
 * passes the reports to the collection. tick watches for missing media, delivers, and then
 * restarts failed live or talk channels, in that order. Phase_Failed mutes most further failure
 * reports, and m_closed mutes failures after a platform close until connected is called.
 */
#include "StreamStateMonitor.h"

#include <cstdio>
#include <cstdlib>

#include "Base/Time.h"
#include "MediaDock/User.h"

namespace Ostrel {
namespace MediaDock {

namespace {
uint64_t nowMs() { return Base::Time::getCurrentMilliSecond(); }

typedef StreamState::StreamStateParam Param;

Param serverParam(int status, const std::string& address, int port) {
    Param p;
    p.serverStatus = status;
    p.serverAddress = address;
    p.serverPort = port;
    return p;
}
}  // namespace

StreamStateMonitor::StreamStateMonitor(StreamStateCallback* channel, StreamCollection* collection,
                                       StreamChannel* publicChannel, StreamChannel::StreamType type)
    : m_public(publicChannel),
      m_collection(collection),
      m_live(type == StreamChannel::StreamType_Live || type == StreamChannel::StreamType_Talk),
      m_type(type),
      m_channel(channel) {}

void StreamStateMonitor::queueReport(StreamState::Stream_State value, const Param& param,
                                     const std::string& description, bool& queued) {
    m_queue.push_back(StreamState(value, param, description));
    queued = true;
}

void StreamStateMonitor::announce(bool queued) {
    if (queued && m_channel) m_channel->statesQueued();
}

void StreamStateMonitor::startFailure(uint32_t code, const std::string& text) {
    bool queued = false;
    {
        Base::LockGuard lk(m_mutex);
        // After a platform close the failure is not reported, but the phase still changes, so tick
        // keeps retrying a live channel silently.
        if (!m_closed) {
            Param p;
            p.resultCode = static_cast<int>(code);
            p.resultText = text;
            queueReport(m_live ? StreamState::StreamState_LiveStartFailed : StreamState::StreamState_RecordStartFailed,
                        p, text, queued);
        }
        m_phase = Phase_StartFailed;
    }
    announce(queued);
}

void StreamStateMonitor::sessionFailure(const std::string& address, int port) {
    bool queued = false;
    {
        Base::LockGuard lk(m_mutex);
        // Only the first failure is reported; later ones are ignored until the phase changes
        // again.
        if (m_phase == Phase_Failed) return;
        if (!m_closed)
            queueReport(StreamState::StreamState_Failed, serverParam(0, address, port), "ZRS连接失败", queued);
        m_phase = Phase_Failed;
    }
    announce(queued);
}

// Turns a lost session into a failure report whose code depends on the status: 8 gives 12289, 1
// gives 12293, anything else 12292. An idle or already failed channel reports nothing.
void StreamStateMonitor::serverStatus(const std::string& address, int port, int sessionStatus) {
    int code;
    const char* text;
    switch (sessionStatus) {
        case 1: code = 12293; text = "检测到连接视频源错误"; break;
        case 8: code = 12289; text = "检测到连接视频源超时"; break;
        default: code = 12292; text = "检测到与视频源端断开连接"; break;
    }
    bool queued = false;
    {
        Base::LockGuard lk(m_mutex);
        if (m_phase == Phase_Idle || m_phase == Phase_Failed) return;
        if (!m_closed) queueReport(StreamState::StreamState_Failed, serverParam(code, address, port), text, queued);
        m_phase = Phase_Failed;
    }
    announce(queued);
}

void StreamStateMonitor::sourceFailure(const std::string& address, int port, uint32_t code, const std::string& text) {
    bool queued = false;
    {
        Base::LockGuard lk(m_mutex);
        // A source error counts only while connected or playing; in other phases, such as during a
        // start, it is ignored.
        if (m_phase != Phase_Connected && m_phase != Phase_Playing) return;
        if (!m_closed)
            queueReport(StreamState::StreamState_Failed, serverParam(static_cast<int>(code), address, port), text,
                        queued);
        m_phase = Phase_Failed;
    }
    announce(queued);
}

void StreamStateMonitor::connected(const std::string& address, int port) {
    bool queued = false;
    {
        Base::LockGuard lk(m_mutex);
        // Queued even after a platform close, and clearing m_closed lets later failures be
        // reported again.
        queueReport(StreamState::StreamState_Connected, serverParam(0, address, port), "连接成功", queued);
        m_closed = false;
        // With both clocks at 0, the next playStarted sets them afresh instead of measuring from
        // the previous connection.
        m_lastData = 0;
        m_waitingSince = 0;
        m_phase = Phase_Connected;
    }
    announce(queued);
}

void StreamStateMonitor::noData() {
    const MediaDockTimings t = getMediaDockTimings();
    bool queued = false;
    {
        Base::LockGuard lk(m_mutex);
        // Makes this a single report, since the phase becomes failed below.
        if (m_phase == Phase_Failed) return;
        if (!m_closed) {
            Param p;
            // Goes back by the watch time and then down to a whole second: at 25678 with a limit
            // of 10000, 15678 becomes 15000.
            const uint64_t since = Base::Time::getSystemMilliSecond() - t.noDataMs;
            p.noDataSince = since / 1000 * 1000;
            char text[64];
            std::snprintf(text, sizeof text, "在%d秒内无视频数据", static_cast<int>(t.noDataMs / 1000));
            queueReport(m_live ? StreamState::StreamState_LiveNoData : StreamState::StreamState_RecordNoData, p, text,
                        queued);
        }
        m_phase = Phase_Failed;
    }
    announce(queued);
}

void StreamStateMonitor::endOfStream() {
    bool queued = false;
    {
        Base::LockGuard lk(m_mutex);
        // Reported whatever the phase, even after a platform close. The flag then keeps tick's
        // media watch off until data arrives again.
        queueReport(StreamState::StreamState_EndOfStream, Param(), "获取视频流到结束", queued);
        m_endOfStream = true;
        m_phase = Phase_End;
    }
    announce(queued);
}

void StreamStateMonitor::closeReport(StreamState::Stream_State live, StreamState::Stream_State record,
                                     const Param& param, const std::string& text) {
    bool queued = false;
    {
        Base::LockGuard lk(m_mutex);
        // A close notice that follows another failure is dropped and does not set m_closed either.
        if (m_phase == Phase_Failed) return;
        queueReport(m_live ? live : record, param, text, queued);
        m_closed = true;
        m_phase = Phase_Failed;
    }
    announce(queued);
}

void StreamStateMonitor::connectionLimit(int total, const std::string& text) {
    Param p;
    p.connectTotal = total;
    closeReport(StreamState::StreamState_LiveConnectionLimit, StreamState::StreamState_RecordConnectionLimit, p, text);
}

void StreamStateMonitor::bandwidthLimit(int bandwidth, const std::string& text) {
    Param p;
    p.netBandwidth = bandwidth;
    closeReport(StreamState::StreamState_LiveBandwidthLimit, StreamState::StreamState_RecordBandwidthLimit, p, text);
}

void StreamStateMonitor::closed(const Param::UserSteals& steals, const std::string& text) {
    Param p;
    p.userSteals = steals;
    closeReport(StreamState::StreamState_LiveClosed, StreamState::StreamState_RecordClosed, p, text);
}

void StreamStateMonitor::bufferOverflow(uint64_t limit) {
    bool queued = false;
    {
        Base::LockGuard lk(m_mutex);
        // The sender can keep overflowing the buffer, but the failed phase limits this to one
        // report.
        if (m_phase == Phase_Failed) return;
        if (!m_closed) {
            char text[128];
            std::snprintf(text, sizeof text, "回放缓冲超过%llu字节，视频发送端未按请求的数据量发送",
                          static_cast<unsigned long long>(limit));
            Param p;
            p.resultCode = -203;
            p.resultText = text;
            queueReport(StreamState::StreamState_Failed, p, text, queued);
        }
        m_phase = Phase_Failed;
    }
    announce(queued);
}

void StreamStateMonitor::dataArrived(uint64_t bytes) {
    const uint64_t now = nowMs();
    Base::LockGuard lk(m_mutex);
    m_received += bytes;
    m_endOfStream = false;
    // Media proves the channel works, so the growing pauses for restarts and play requests begin
    // again from their shortest.
    m_restartPause = 0;
    m_playResends = 0;
    m_lastPlayResend = now;
    m_lastData = now;
    // A request served only in part still waits for the rest: a media server that stops
    // sending in the middle of it is no data, as one that never began.
    m_waitingSince = m_received < m_expected ? now : 0;
}

void StreamStateMonitor::playStarted(uint64_t size) {
    const uint64_t now = nowMs();
    Base::LockGuard lk(m_mutex);
    // A play request in any other phase, for example after a failure, starts no watch.
    if (m_phase != Phase_Connected && m_phase != Phase_Playing) return;
    // The clocks are set only when unset, so repeating a request does not put off the no-data
    // report.
    if (m_lastData == 0) m_lastData = now;
    if (m_waitingSince == 0) m_waitingSince = now;
    m_phase = Phase_Playing;
    m_expected = size;
    // Counting starts anew for each request: of 1000 bytes expected, 600 received still leaves the
    // channel waiting.
    m_received = 0;
}

void StreamStateMonitor::pause(bool paused) {
    Base::LockGuard lk(m_mutex);
    if (paused) {
        // With this at 0, tick does not report missing playback data during the pause.
        m_waitingSince = 0;
    } else {
        // Waiting again for what the request still owes, from now on.
        m_lastData = nowMs();
        if (m_received < m_expected) m_waitingSince = m_lastData;
    }
}

void StreamStateMonitor::tick(const std::atomic<bool>* removed) {
    const MediaDockTimings t = getMediaDockTimings();
    // A unit of 0 would remove the pauses between attempts, so it falls back to one second.
    const uint64_t unit = t.restartUnitMs ? t.restartUnitMs : 1000;
    const uint64_t noDataMs = t.noDataMs;
    // The decisions are made under the lock and acted on after its release, because noData takes
    // the lock itself and the callbacks may enter the monitor again.
    bool playDue = false, noticeDue = false, noDataDue = false;
    {
        Base::LockGuard lk(m_mutex);
        const uint64_t now = nowMs();
        if (!m_endOfStream && m_phase == Phase_Playing) {
            if (m_type != StreamChannel::StreamType_Playback) {
                // Each repeat waits one unit longer than the one before: with a unit of 1000, over
                // 1000 ms, then over 2000, then over 3000, until data arrives.
                if (now - m_lastPlayResend > static_cast<uint64_t>(m_playResends + 1) * unit) {
                    ++m_playResends;
                    m_lastPlayResend = now;
                    playDue = true;
                }
                // Notices start after half the limit and are spaced by more than a third of it.
                // With 12000 ms, the first comes after 6000 and the next more than 4000 later.
                if (now - m_lastData > noDataMs / 2 && now - m_lastNoDataNotice > noDataMs / 3) {
                    m_lastNoDataNotice = now;
                    noticeDue = true;
                }
                if (now - m_lastData > noDataMs) {
                    m_lastData = 0;
                    noDataDue = true;
                }
            } else if (m_received < m_expected && now - m_lastData > noDataMs && m_waitingSince != 0 &&
                       now - m_waitingSince > noDataMs) {
                noDataDue = true;
            }
        }
    }
    if (playDue) m_channel->playRequest(0);
    if (noticeDue) m_channel->noDataNotice();
    // Comes before deliver so that the report goes out in this same tick.
    if (noDataDue) noData();

    if (!deliver(removed)) return;

    // Recorded channels are left failed.
    if (!m_live) return;
    bool restart = false;
    {
        Base::LockGuard lk(m_mutex);
        if (m_phase == Phase_StartFailed || m_phase == Phase_Failed) {
            const uint64_t now = nowMs();
            const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(now));
            const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(m_lastRestart));
            // Both values are widened to 64 bits before subtracting, so the difference cannot
            // overflow.
            const int64_t diff = std::llabs(static_cast<int64_t>(a) - static_cast<int64_t>(b));
            // Measured from the previous restart, not from the failure. With a unit of 1000 the
            // pause grows from 1000 ms by one unit per attempt and stays at 11000 once the counter
            // reaches 10.
            if (static_cast<uint64_t>(diff) >= static_cast<uint64_t>(m_restartPause + 1) * unit) {
                if (m_restartPause < 10) ++m_restartPause;
                m_lastRestart = now;
                restart = true;
            }
        }
    }
    if (restart) {
        // The old attempt is stopped first, outside the lock, so that the channel can call back
        // into the monitor.
        m_channel->stopChannel();
        // The application may have stopped the channel meanwhile (from a handler on another
        // thread): a stopped channel is not started again.
        if (removed && *removed) return;
        m_channel->startRequest(t.startReplyMs);
    }
}

// Takes one report at a time, so a handler runs without the lock and may queue further reports,
// which this loop also delivers. True means the queue was found empty.
bool StreamStateMonitor::deliver(const std::atomic<bool>* removed) {
    for (;;) {
        StreamState state;
        {
            Base::LockGuard lk(m_mutex);
            if (m_queue.empty()) return true;
            state = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (m_collection) m_collection->statusHandler(m_public, state);
        // Checked before the loop returns to m_mutex, which may no longer exist after the handler.
        if (removed && *removed) return false;
    }
}

int StreamStateMonitor::phase() const {
    Base::LockGuard lk(m_mutex);
    return m_phase;
}

// Changes the phase without queueing any report.
void StreamStateMonitor::setPhase(int phase) {
    Base::LockGuard lk(m_mutex);
    m_phase = phase;
}

int StreamStateMonitor::incrementStartCount() {
    Base::LockGuard lk(m_mutex);
    return ++m_startCount;
}

int StreamStateMonitor::startCount() const {
    Base::LockGuard lk(m_mutex);
    return m_startCount;
}

// phase() takes the lock itself. Playing is answered as Connected, and a limit or close notice as
// Failed, since those set only the failed phase; their specific states appear in the reports
// alone.
StreamState::Stream_State StreamStateMonitor::channelState() const {
    switch (phase()) {
        case 1: case 2: case 3: return StreamState::StreamState_Connecting;
        case 5: return m_live ? StreamState::StreamState_LiveStartFailed : StreamState::StreamState_RecordStartFailed;
        case 6: return StreamState::StreamState_Connected;
        case 8: return StreamState::StreamState_EndOfStream;
        case 9: return StreamState::StreamState_Failed;
        default: return StreamState::StreamState_None;
    }
}

size_t StreamStateMonitor::queued() const {
    Base::LockGuard lk(m_mutex);
    return m_queue.size();
}

}  // namespace MediaDock
}  // namespace Ostrel
