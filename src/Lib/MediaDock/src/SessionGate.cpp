#include "SessionGate.h"

namespace Ostrel {
namespace MediaDock {

namespace {
// The gates the calling thread is inside, innermost first.
thread_local const SessionGate::Pass* t_passes = nullptr;
}  // namespace

SessionGate::SessionGate(StreamChannelInternal* channel, ZRS::ZRS_SessionManager* manager)
    : m_channel(channel), m_manager(manager) {}

SessionGate::Pass::Pass(SessionGate& gate) : m_gate(gate), m_previous(t_passes) {
    // Counted before the gate is looked at, and the closer looks at the count after closing
    // (both sequentially consistent): either this call sees the gate closed or the closer
    // sees this call inside.
    m_gate.m_inside.fetch_add(1);
    m_entered = m_gate.m_open.load();
    t_passes = this;
}

SessionGate::Pass::~Pass() {
    t_passes = m_previous;
    m_gate.leave();
}

void SessionGate::leave() {
    const int stillInside = m_inside.fetch_sub(1) - 1;
    // A waiter that is inside itself waits for the count to fall to its own passes, not to 0:
    // while anyone waits, every leave is news. Without waiters only the last one out matters
    // (it destroys a retired session).
    if (m_waiters.load() == 0 && (stillInside != 0 || !m_hasRetired.load())) return;
    Base::shared_ptr<ZRS::ZRS_Session> session;
    {
        // Woken under the lock: a waiter cannot miss it between its check and its wait.
        Base::LockGuard lk(m_lock);
        session = takeIfIdleLocked();
        m_idle.notify_all();
    }
    destroy(session);
}

bool SessionGate::inside(const StreamChannelInternal* channel) {
    for (const Pass* p = t_passes; p; p = p->m_previous)
        if (p->m_entered && p->m_gate.m_channel == channel) return true;
    return false;
}

void SessionGate::close() { m_open.store(false); }

void SessionGate::waitIdle() {
    int mine = 0;
    for (const Pass* p = t_passes; p; p = p->m_previous) mine += &p->m_gate == this;
    m_waiters.fetch_add(1);
    Base::shared_ptr<ZRS::ZRS_Session> session;
    {
        Base::UniqueLock lk(m_lock);
        m_idle.wait(lk.native(), [&] { return m_inside.load() <= mine; });
        session = takeIfIdleLocked();
    }
    m_waiters.fetch_sub(1);
    destroy(session);
}

void SessionGate::retire(const Base::shared_ptr<ZRS::ZRS_Session>& session) {
    Base::shared_ptr<ZRS::ZRS_Session> now;
    {
        Base::LockGuard lk(m_lock);
        m_retired = session;
        m_hasRetired.store(true);
        now = takeIfIdleLocked();
    }
    destroy(now);
}

bool SessionGate::finished() const {
    Base::LockGuard lk(m_lock);
    return !m_open.load() && m_inside.load() == 0 && !m_retired;
}

Base::shared_ptr<ZRS::ZRS_Session> SessionGate::takeIfIdleLocked() {
    Base::shared_ptr<ZRS::ZRS_Session> session;
    if (m_retired && m_inside.load() == 0) session.swap(m_retired);
    return session;
}

void SessionGate::destroy(const Base::shared_ptr<ZRS::ZRS_Session>& session) {
    if (!session) return;
    // Nobody is inside the channel's handlers any more: the session's own waits for threads in
    // its callbacks are short (such a thread finds the gate closed and returns).
    session->setStatusCallback(ZRS::ZRSStatusCallback());
    session->setStreamCallback(ZRS::ZRSStreamCallback());
    session->setCommandCallback(ZRS::ZRSCommandCallback());
    if (m_manager) m_manager->destorySession(session);
}

}  // namespace MediaDock
}  // namespace Ostrel
