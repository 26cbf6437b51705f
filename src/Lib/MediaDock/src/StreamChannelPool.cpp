#include "StreamChannelPool.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Base/Log.h"
#include "Base/Time.h"
#include "MediaDock/User.h"
#include "MediaDockTestHooks.h"
#include "MessageProtoBufferUser.pb.h"
#include "Protocol/ProtoUtil.h"
#include "StreamChannel.h"
#include "ZRQ/ZRQ.h"
#include "ZRQClient/ZRQClient.h"

namespace Ostrel {
namespace MediaDock {

using Kel::Public::ZRQClient;
using ZRQ::ZRQ_Dispatcher;
using ZRQ::ZRQ_Message;

StreamChannelPoolInternal* StreamChannelPoolInternal::instance() {
    return Base::SingleHolder<StreamChannelPoolInternal>::instance(10, 0);
}

StreamChannelPoolInternal::StreamChannelPoolInternal() : m_timer(new Base::Timer("StreamChannelPoolInternal")) {
    applyTimings();
}

StreamChannelPoolInternal::~StreamChannelPoolInternal() {
    {
        Base::LockGuard wk(m_wakeMutex);
        m_stopped = true;
    }
    m_timer->stopAndWait();
    m_timer.reset();
    Base::LockGuard lk(m_mutex);
    m_pending.clear();
    m_sessions.clear();
    m_channels.clear();
}

namespace {
unsigned tickPeriodMs() {
    const unsigned period = getMediaDockTimings().poolTickMs;
    return period ? period : 1000;
}
}  // namespace

void StreamChannelPoolInternal::applyTimings() {
    Base::LockGuard wk(m_wakeMutex);
    if (m_stopped) return;
    m_nextTickMs = 0;
    ++m_timingsChanges;
    armLocked(0);
    m_wakeArmed = true;
}

void StreamChannelPoolInternal::armLocked(unsigned delayMs) {
    // The period is only a fallback: every call arms the next one itself.
    m_timer->start(Base::Timer::Callback(&StreamChannelPoolInternal::tick, this), delayMs, tickPeriodMs(), 0, 60000);
}

void StreamChannelPoolInternal::wakeDelivery(StreamChannelInternal* channel) {
    Base::LockGuard wk(m_wakeMutex);
    if (m_stopped) return;
    if (std::find(m_woken.begin(), m_woken.end(), channel) == m_woken.end()) m_woken.push_back(channel);
    if (m_wakeArmed) return;
    m_wakeArmed = true;
    armLocked(0);
}

void StreamChannelPoolInternal::registerChannel(StreamChannelInternal* channel) {
    Base::LockGuard lk(m_mutex);
    Entry& e = m_channels[channel];
    dropSessionLocked(e);
    e = Entry();
    e.serial = ++m_nextSerial;
}

void StreamChannelPoolInternal::dropSessionLocked(Entry& entry) {
    if (entry.session.empty()) return;
    auto s = m_sessions.find(entry.session);
    if (s != m_sessions.end() && s->second.second == entry.serial) m_sessions.erase(s);
    entry.session.clear();
}

bool StreamChannelPoolInternal::holdLocked(std::map<StreamChannelInternal*, Entry>::iterator it) {
    if (it == m_channels.end() || it->second.removing) return false;
    it->second.holders.push_back(std::this_thread::get_id());
    return true;
}

void StreamChannelPoolInternal::release(const HeldChannel& held) {
    {
        Base::LockGuard lk(m_mutex);
        auto it = m_channels.find(held.first);
        if (it == m_channels.end() || it->second.serial != held.second) return;
        std::vector<std::thread::id>& h = it->second.holders;
        auto i = std::find(h.begin(), h.end(), std::this_thread::get_id());
        if (i != h.end()) h.erase(i);
        std::vector<std::thread::id>& r = it->second.removers;
        // A thread counts as a remover only while it still holds the channel.
        if (std::find(h.begin(), h.end(), std::this_thread::get_id()) == h.end()) {
            auto j = std::find(r.begin(), r.end(), std::this_thread::get_id());
            if (j != r.end()) r.erase(j);
        }
        // Removed from inside this call: the registration went with its last hold (its stream
        // id went when it was marked).
        if (it->second.removing && h.empty()) m_channels.erase(it);
    }
    m_released.notify_all();
}

void StreamChannelPoolInternal::activateChannel(StreamChannelInternal* channel) {
    {
        Base::LockGuard lk(m_mutex);
        auto it = m_channels.find(channel);
        if (it == m_channels.end()) return;
        it->second.active = true;
    }
    // States queued before (the media link may already be up) go out now.
    if (channel->monitor().queued() != 0) wakeDelivery(channel);
}

void StreamChannelPoolInternal::removeChannel(StreamChannelInternal* channel) {
    MediaDockTestHooks* const hooks = MediaDockTestHooks::instance();
    Base::UniqueLock lk(m_mutex);
    auto it = m_channels.find(channel);
    if (it == m_channels.end()) return;
    it->second.removing = true;
    const uint64_t serial = it->second.serial;
    // A channel being removed hears no close notice: its stream's id goes now, whichever
    // thread takes the registration away in the end.
    dropSessionLocked(it->second);
    // Marked, the registration takes no new start, and no answer or time-out reaches the channel
    // any more (a hold is refused). Its unanswered starts are left to stop what they start now,
    // before any wait: however the wait below ends (the last holder's release may take the
    // registration away meanwhile, and the channel with it), none of them is left to a new
    // channel at the same address.
    forgetStartsLocked(channel, serial);
    // Waits for the other threads working on the channel. Holds of the calling thread itself
    // are not waited for: the channel is being stopped or deleted from one of its own callbacks
    // (a state handler on the tick), and the holder checks the channel's life after the call.
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::thread::id>& holders = it->second.holders;
    const bool holding = std::find(holders.begin(), holders.end(), self) != holders.end();
    if (holding) {
        it->second.removers.push_back(self);
        // A removal waiting for this thread's hold from inside another callback may go on now.
        m_released.notify_all();
    }
    // Called from inside one of the channel's callbacks, the removal does not wait for a holder
    // that removed the channel itself: that one waits for this callback to return (a stop waits
    // for the threads inside the channel's gates), and it goes on only afterwards.
    const bool inCallback = holding || SessionGate::inside(channel);
    auto othersGone = [&]() REQUIRES(m_mutex) {
        auto e = m_channels.find(channel);
        if (e == m_channels.end() || e->second.serial != serial) return true;
        const std::vector<std::thread::id>& removers = e->second.removers;
        for (const std::thread::id& h : e->second.holders) {
            if (h == self) continue;
            if (inCallback && std::find(removers.begin(), removers.end(), h) != removers.end()) continue;
            return false;
        }
        return true;
    };
    if (!othersGone()) {
        if (hooks) hooks->run(MediaDockTestHooks::PoolRemovalWaits, channel);
        m_released.wait(lk.native(), othersGone);
    }
    it = m_channels.find(channel);
    if (it == m_channels.end() || it->second.serial != serial) return;
    // Removed from inside one of its own calls, the registration stays, marked, until that
    // call lets its hold go: a stop or deletion on another thread meanwhile (the collection's
    // own stop, after its handler stopped the channel) still waits for the call to end.
    if (it->second.holders.empty()) m_channels.erase(it);
}

void StreamChannelPoolInternal::forgetStartsLocked(StreamChannelInternal* channel, uint64_t serial) {
    const uint64_t now = Base::Time::getCurrentMilliSecond();
    for (auto p = m_pending.begin(); p != m_pending.end();) {
        if (p->second.channel != channel || p->second.registration != serial || orphanLocked(p->second, now))
            ++p;
        else
            p = m_pending.erase(p);
    }
}

bool StreamChannelPoolInternal::holdForLocked(const Pending& p) {
    if (!p.channel) return false;
    auto c = m_channels.find(p.channel);
    return c != m_channels.end() && c->second.serial == p.registration && holdLocked(c);
}

bool StreamChannelPoolInternal::orphanLocked(Pending& p, uint64_t now) {
    if (!p.stop || !p.user) return false;
    p.channel = nullptr;
    p.orphanUntil = now + kOrphanMs;
    return true;
}

void StreamChannelPoolInternal::abandonStart(StreamChannelInternal* channel, uint64_t token) {
    Base::LockGuard lk(m_mutex);
    const uint64_t now = Base::Time::getCurrentMilliSecond();
    for (auto p = m_pending.begin(); p != m_pending.end();) {
        if (p->second.channel != channel || p->second.token != token || orphanLocked(p->second, now))
            ++p;
        else
            p = m_pending.erase(p);
    }
}

void StreamChannelPoolInternal::forgetUser(User* user) {
    Base::LockGuard lk(m_mutex);
    for (auto p = m_pending.begin(); p != m_pending.end();) {
        if (p->second.user != user) {
            ++p;
        } else if (p->second.channel) {
            p->second.user = nullptr;
            p->second.stop = StopSender();
            ++p;
        } else {
            p = m_pending.erase(p);
        }
    }
}

void StreamChannelPoolInternal::awaitCutStarts(User* user) {
    Base::UniqueLock lk(m_mutex);
    for (;;) {
        // The latest reply deadline among the user's cut starts still unanswered within it.
        const uint64_t now = Base::Time::getCurrentMilliSecond();
        uint64_t until = 0;
        for (const auto& p : m_pending) {
            const Pending& q = p.second;
            if (q.channel || q.user != user || !q.stop) continue;
            const uint64_t deadline = q.sent + q.timeout;
            if (deadline > now) until = std::max(until, deadline);
        }
        if (until == 0) return;
        // Woken by each answer; a deadline that passes ends that start's part of the wait.
        m_answered.wait_for(lk.native(), std::chrono::milliseconds(until - now));
    }
}

void StreamChannelPoolInternal::joinUser(User* user) {
    ZRQClientManager* manager = user ? user->zrqClientManager() : nullptr;
    if (!manager) return;
    // Handlers belong to the manager's dispatcher: register them once per dispatcher, so that
    // users sharing a manager, or a user initialised again, do not stack copies of them.
    Base::shared_ptr<ZRQ_Dispatcher> dispatcher = manager->getDispatcher();
    if (!dispatcher) return;
    {
        Base::LockGuard lk(m_mutex);
        for (auto it = m_joined.begin(); it != m_joined.end();) {
            Base::shared_ptr<ZRQ_Dispatcher> d = it->lock();
            if (!d) {
                it = m_joined.erase(it);
                continue;
            }
            if (d.get() == dispatcher.get()) return;
            ++it;
        }
        m_joined.push_back(Base::weak_ptr<ZRQ_Dispatcher>(dispatcher));
    }
    std::unique_ptr<ZRQClient> client(manager->createRPCClient());
    if (!client) return;
    const void* key = manager;
    ZRQClient::Handler reply([key](ZRQ_Message* m) -> ZRQ_Message* {
        StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance();
        if (pool && m) pool->onStreamReply(key, m);
        return nullptr;
    });
    ZRQClient::Handler notice([](ZRQ_Message* m) -> ZRQ_Message* {
        StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance();
        if (pool && m) pool->onCloseNotice(m);
        return nullptr;
    });
    const std::list<ZRQ::FileterMetaInfo> none;
    for (const char* method :
         {"startLiveStreamResp", "startTalkbackStreamResp", "startPlaybackStreamResp", "startDownloadStreamResp"}) {
        client->registHandler("KELSDK", method, reply, ZRQ_Dispatcher::HandlerMode_NoReply, none);
    }
    // The answers of the requests that a stop can cut (User::sendCommand with a RequestCancel).
    ZRQClient::Handler cancellable([key](ZRQ_Message* m) -> ZRQ_Message* {
        if (m) User::takeCancellableAnswer(key, *m);
        return nullptr;
    });
    client->registHandler(User::kCancellableReplyModule, User::kCancellableReplyMethod, cancellable,
                          ZRQ_Dispatcher::HandlerMode_NoReply, none);
    client->registHandler("Client_KELSDK", "notifyUserStreamCloseReason", notice, ZRQ_Dispatcher::HandlerMode_NoReply,
                          none);
}

CmdResponse::ErrorInfo StreamChannelPoolInternal::sendStreamRequest(StreamChannelInternal* channel,
                                                                    const google::protobuf::Message* request,
                                                                    google::protobuf::Message* reply,
                                                                    const std::string& module,
                                                                    const std::string& method, uint64_t timeoutMs,
                                                                    const StopSender& stop) {
    std::unique_ptr<google::protobuf::Message> owned(reply);
    const uint64_t token = channel ? channel->startToken() : 0;
    Base::LockGuard lk(m_mutex);
    auto entry = m_channels.find(channel);
    if (!channel || entry == m_channels.end() || entry->second.removing || !channel->userOf()) {
        return CmdResponse::ErrorInfo(static_cast<uint32_t>(-1));
    }
    User* user = channel->userOf();
    const MessageFilterMeta route(module, method, "KELSDK", method + "Resp");
    const uint32_t serial = user->putCommand(route, request, 0, 8888);
    if (serial == 0) return CmdResponse::ErrorInfo(static_cast<uint32_t>(-603), "异步发送请求包出错");
    Pending& p = m_pending[PendingKey(user->zrqClientManager(), serial)];
    p.sent = Base::Time::getCurrentMilliSecond();
    p.channel = channel;
    p.user = user;
    p.stop = stop;
    p.reply = std::move(owned);
    p.timeout = timeoutMs;
    p.token = token;
    p.registration = entry->second.serial;
    return CmdResponse::ErrorInfo(0);
}

void StreamChannelPoolInternal::onStreamReply(const void* manager, const ZRQ_Message* message) {
    Pending pending;
    HeldChannel held;
    {
        Base::LockGuard lk(m_mutex);
        auto it = m_pending.find(PendingKey(manager, message->getMessageSN()));
        if (it == m_pending.end()) return;
        pending = std::move(it->second);
        m_pending.erase(it);
        m_answered.notify_all();
        if (!holdForLocked(pending)) {
            // The channel was stopped or deleted while its start was unanswered: a stream the
            // platform started for it is stopped here. Sent under the mutex, so that the user
            // cannot go away meanwhile (forgetUser takes it).
            if (pending.user && pending.stop && pending.reply) {
                CmdResponse response(pending.reply.get(), false);
                response.parse(nullptr, message);
                if (response.errorInfo().code == 0) pending.stop(pending.user, *pending.reply);
            }
            return;
        }
        held = HeldChannel(pending.channel, pending.registration);
    }
    {
        CmdResponse response(pending.reply.get(), false);
        response.parse(nullptr, message);
        pending.channel->onStartReply(response, pending.token);
    }
    release(held);
}

void StreamChannelPoolInternal::onCloseNotice(const ZRQ_Message* message) {
    Kel::Protocol::StreamDisconnectResultNotify notify;
    if (!Kel::Protocol::parseMessage(&notify, message->getBody())) {
        Base::logwarn("StreamChannelPool: undecodable stream close notice ignored\r\n");
        return;
    }
    Base::LockGuard lk(m_mutex);
    ++m_closeNotices;
    auto session = m_sessions.find(notify.streamid());
    if (session == m_sessions.end()) return;
    StreamChannelInternal* const channel = session->second.first;
    // Only the registration that opened the stream hears of it; a channel being removed (maybe
    // deleted already, its registration kept for a hold) hears nothing.
    auto entry = m_channels.find(channel);
    if (entry == m_channels.end() || entry->second.serial != session->second.second || entry->second.removing) return;
    StreamStateMonitor& monitor = channel->monitor();
    const std::string& text = notify.description();
    switch (notify.errcode()) {
        case 0:
            monitor.connectionLimit(notify.has_connectionlimit() ? static_cast<int>(notify.connectionlimit().connecttotal()) : 0,
                                    text);
            break;
        case 1:
            monitor.bandwidthLimit(
                notify.has_netbandwidthlimit() ? static_cast<int>(notify.netbandwidthlimit().netbandwidth()) : 0, text);
            break;
        default: {
            StreamState::StreamStateParam::UserSteals steals;
            if (notify.errcode() == 2 && notify.has_usersteals()) {
                const auto& u = notify.usersteals();
                steals.username = u.username();
                steals.organization = u.organization();
                steals.appUserName = u.appusername();
                steals.priority = static_cast<int>(u.priority());
                steals.appPriority = static_cast<int>(u.apppriority());
                steals.ip = u.ip();
                steals.port = static_cast<int>(u.port());
                steals.userStealsCode = static_cast<int>(u.userstealscode());
            }
            monitor.closed(steals, text);
            break;
        }
    }
}

void StreamChannelPoolInternal::putSession(const std::string& sessionId, StreamChannelInternal* channel) {
    if (sessionId.empty()) return;
    Base::LockGuard lk(m_mutex);
    auto it = m_channels.find(channel);
    if (it == m_channels.end() || it->second.removing) return;
    Entry& e = it->second;
    if (e.session == sessionId) return;
    // One stream open at a time: the one before (a restart's old stream) is heard no more.
    dropSessionLocked(e);
    auto s = m_sessions.find(sessionId);
    if (s != m_sessions.end()) {
        // The platform gave the id again: the registration that had it hears it no more.
        auto other = m_channels.find(s->second.first);
        if (other != m_channels.end() && other->second.serial == s->second.second) other->second.session.clear();
    }
    m_sessions[sessionId] = HeldChannel(channel, e.serial);
    e.session = sessionId;
}

void StreamChannelPoolInternal::eraseSession(const std::string& sessionId, StreamChannelInternal* channel) {
    Base::LockGuard lk(m_mutex);
    auto s = m_sessions.find(sessionId);
    if (s == m_sessions.end() || s->second.first != channel) return;
    auto it = m_channels.find(channel);
    if (it != m_channels.end() && it->second.serial == s->second.second) it->second.session.clear();
    m_sessions.erase(s);
}

size_t StreamChannelPoolInternal::sessionsForTests() {
    Base::LockGuard lk(m_mutex);
    return m_sessions.size();
}

uint64_t StreamChannelPoolInternal::closeNoticesForTests() {
    Base::LockGuard lk(m_mutex);
    return m_closeNotices;
}

const void* StreamChannelPoolInternal::addressForTests(const StreamChannel* channel) {
    return dynamic_cast<const StreamChannelInternal*>(channel);
}

size_t StreamChannelPoolInternal::pendingStartsForTests(const void* address) {
    Base::LockGuard lk(m_mutex);
    size_t n = 0;
    for (const auto& p : m_pending) n += p.second.channel == address;
    return n;
}

void StreamChannelPoolInternal::registerAgainForTests(StreamChannel* channel) {
    if (StreamChannelInternal* c = dynamic_cast<StreamChannelInternal*>(channel)) registerChannel(c);
}

uint64_t StreamChannelPoolInternal::holdForTests(StreamChannel* channel) {
    StreamChannelInternal* const c = dynamic_cast<StreamChannelInternal*>(channel);
    Base::LockGuard lk(m_mutex);
    auto it = m_channels.find(c);
    return holdLocked(it) ? it->second.serial : 0;
}

void StreamChannelPoolInternal::releaseForTests(StreamChannel* channel, uint64_t serial) {
    release(HeldChannel(dynamic_cast<StreamChannelInternal*>(channel), serial));
}

void StreamChannelPoolInternal::removeForTests(StreamChannel* channel) {
    if (StreamChannelInternal* c = dynamic_cast<StreamChannelInternal*>(channel)) removeChannel(c);
}

void StreamChannelPoolInternal::putSessionForTests(StreamChannel* channel, const std::string& sessionId) {
    if (StreamChannelInternal* c = dynamic_cast<StreamChannelInternal*>(channel)) putSession(sessionId, c);
}

void StreamChannelPoolInternal::tick(unsigned long) {
    std::vector<StreamChannelInternal*> woken;
    bool periodic;
    uint64_t timings;
    {
        Base::LockGuard wk(m_wakeMutex);
        timings = m_timingsChanges;
        periodic = Base::Time::getCurrentMilliSecond() >= m_nextTickMs;
        woken.swap(m_woken);
        m_wakeArmed = false;
    }
    // The periodic work delivers every active channel's states itself.
    if (periodic)
        periodicWork();
    else
        deliverTo(woken);
    Base::LockGuard wk(m_wakeMutex);
    const uint64_t now = Base::Time::getCurrentMilliSecond();
    // As before, the next tick is a period after the end of this one; after a change of the
    // timings meanwhile, the next call does the periodic work at once.
    if (periodic && timings == m_timingsChanges) m_nextTickMs = now + tickPeriodMs();
    // A wake that came during the call has made the timer due already.
    if (m_wakeArmed || m_stopped) return;
    armLocked(m_nextTickMs > now ? static_cast<unsigned>(m_nextTickMs - now) : 0);
}

void StreamChannelPoolInternal::deliverTo(std::vector<StreamChannelInternal*>& channels) {
    for (StreamChannelInternal* channel : channels) {
        HeldChannel held;
        {
            Base::LockGuard lk(m_mutex);
            auto it = m_channels.find(channel);
            if (it == m_channels.end() || !it->second.active || !holdLocked(it)) continue;
            held = HeldChannel(it->first, it->second.serial);
        }
        channel->deliverStates();
        release(held);
    }
}

void StreamChannelPoolInternal::periodicWork() {
    std::vector<HeldChannel> active;
    {
        Base::LockGuard lk(m_mutex);
        for (auto& c : m_channels)
            if (c.second.active && !c.second.removing) active.push_back(HeldChannel(c.first, c.second.serial));
    }
    // One channel at a time is held: a callback of one channel may stop or delete another.
    for (const HeldChannel& c : active) {
        {
            Base::LockGuard lk(m_mutex);
            auto it = m_channels.find(c.first);
            if (it == m_channels.end() || it->second.serial != c.second || !it->second.active ||
                !holdLocked(it))
                continue;
        }
        c.first->poolTick(0);
        release(c);
    }

    std::vector<std::pair<HeldChannel, uint64_t>> expired;
    {
        Base::LockGuard lk(m_mutex);
        const uint64_t now = Base::Time::getCurrentMilliSecond();
        for (auto p = m_pending.begin(); p != m_pending.end();) {
            if (!p->second.channel) {
                // Waiting for a late answer only; forgotten after a while.
                if (now >= p->second.orphanUntil)
                    p = m_pending.erase(p);
                else
                    ++p;
            } else if (now - p->second.sent >= p->second.timeout) {
                if (holdForLocked(p->second))
                    expired.push_back(std::make_pair(HeldChannel(p->second.channel, p->second.registration),
                                                     p->second.token));
                // The channel hears of the time-out; an answer that still comes stops the
                // stream it started, which nobody would use.
                if (orphanLocked(p->second, now))
                    ++p;
                else
                    p = m_pending.erase(p);
            } else {
                ++p;
            }
        }
    }
    for (const auto& c : expired) {
        CmdResponse response;
        response.setError(static_cast<uint32_t>(-603), "未接收到回复包");
        c.first.first->onStartReply(response, c.second);
        release(c.first);
    }
}

}  // namespace MediaDock
}  // namespace Ostrel
