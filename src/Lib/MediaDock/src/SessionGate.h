#pragma once

#include <atomic>
#include <condition_variable>

#include "Base/SharedPtr.h"
#include "Base/ThreadAnnotations.h"
#include "ZRS/ZRS_Session.h"

namespace Ostrel {
namespace MediaDock {

class StreamChannelInternal;

// The way from one media session's callbacks into its channel. A session is closed by closing
// its gate, which never waits: a thread inside the channel's handlers (the application may be
// stopping the channel from one of them) goes on, and the session is destroyed by whichever
// thread leaves the gate last, or at once when nobody is inside. The application's stop and
// the channel's deletion then wait until no other thread is inside any of the channel's gates.
// Per record, a pass costs two atomic operations and no lock.
class SessionGate {
public:
    SessionGate(StreamChannelInternal* channel, ZRS::ZRS_SessionManager* manager);
    SessionGate(const SessionGate&) = delete;
    SessionGate& operator=(const SessionGate&) = delete;

    // One call through the gate; `channel()` is null when the gate is closed.
    class Pass {
    public:
        explicit Pass(SessionGate& gate);
        ~Pass();
        StreamChannelInternal* channel() const { return m_entered ? m_gate.m_channel : nullptr; }

    private:
        friend class SessionGate;
        SessionGate& m_gate;
        const Pass* m_previous;  // the calling thread's enclosing pass, if any
        bool m_entered;
    };

    // Whether the calling thread is inside one of `channel`'s gates (in one of its callbacks).
    static bool inside(const StreamChannelInternal* channel);

    // No call enters once this returns; calls inside go on.
    void close();
    // Waits until no thread but the calling one is inside.
    void waitIdle();
    // The session behind the gate, to be destroyed once nobody is inside: now, or by the
    // thread that leaves last.
    void retire(const Base::shared_ptr<ZRS::ZRS_Session>& session);
    // Closed, and nobody inside.
    bool finished() const;

private:
    void leave();
    // Takes the retired session when nobody is inside.
    Base::shared_ptr<ZRS::ZRS_Session> takeIfIdleLocked() REQUIRES(m_lock);
    void destroy(const Base::shared_ptr<ZRS::ZRS_Session>& session);

    StreamChannelInternal* const m_channel;
    ZRS::ZRS_SessionManager* const m_manager;
    std::atomic<int> m_inside{0};
    std::atomic<bool> m_open{true};
    std::atomic<int> m_waiters{0};
    std::atomic<bool> m_hasRetired{false};
    mutable Base::AnnotatedMutex m_lock;
    std::condition_variable m_idle;
    Base::shared_ptr<ZRS::ZRS_Session> m_retired GUARDED_BY(m_lock);
};

}  // namespace MediaDock
}  // namespace Ostrel
