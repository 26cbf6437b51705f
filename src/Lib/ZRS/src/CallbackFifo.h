#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "Base/ThreadAnnotations.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

// Orders status reports: records are queued and delivered one at a time, in arrival order,
// without a thread of its own. Records that arrive before a callback is installed wait (at most
// maxQueued) and are delivered on a task worker once it is.
//
// Locks: lock_ guards the queue, the callback and the delivering thread (GUARDED_BY below). It
// is taken with no other lock of the queue held and is never held while the callback runs; the
// scheduler's locks (TaskManager.h) come after it.
template <typename A1, typename A2, typename A3, typename A4>
class ZRS_CallbackFifo4 : public ZRS_Task {
public:
    using Callback = std::function<void(A1, const A2&, A3, const A4&)>;

    explicit ZRS_CallbackFifo4(const std::shared_ptr<ZRS_TASKManager>& tm) : ZRS_Task(tm) {}

    ~ZRS_CallbackFifo4() override { unregisterTasks(); }

    void push(A1 a1, const A2& a2, A3 a3, const A4& a4) {
        {
            Base::LockGuard g(lock_);
            if (queue_.size() >= maxQueued_) return;  // the newest record is the one lost
            queue_.push_back(Record{a1, a2, a3, a4});
        }
        drain();
    }

    // A non-empty callback is taken only when none was ever installed; an empty one removes the
    // installed callback. Returns once no other thread is inside the callback.
    void setCallback(const Callback& cb) {
        bool post = false;
        {
            Base::LockGuard g(lock_);
            if (installedOnce_) {
                if (!cb) callback_ = nullptr;
            } else if (cb) {
                installedOnce_ = true;
                callback_ = cb;
                post = true;
            }
        }
        if (post) postTask([this] { drain(); }, 0);
        Base::UniqueLock g(lock_);
        idleCv_.wait(g.native(), [&]() REQUIRES(lock_) {
            return running_ == std::thread::id() || running_ == std::this_thread::get_id();
        });
    }

    size_t queued() {
        Base::LockGuard g(lock_);
        return queue_.size();
    }

    static constexpr size_t maxQueued_ = 10;

private:
    struct Record {
        A1 a1;
        A2 a2;
        A3 a3;
        A4 a4;
    };

    void drain() {
        for (;;) {
            if (!tasksActive()) return;
            Record rec;
            Callback cb;
            {
                Base::LockGuard g(lock_);
                if (queue_.empty() || !callback_ || running_ != std::thread::id()) return;
                rec = std::move(queue_.front());
                queue_.pop_front();
                running_ = std::this_thread::get_id();
                cb = callback_;
            }
            cb(rec.a1, rec.a2, rec.a3, rec.a4);
            {
                // Notified under the lock: a waiting setCallback may let the owner free this
                // queue as soon as it sees the delivery over.
                Base::LockGuard g(lock_);
                running_ = std::thread::id();
                idleCv_.notify_all();
            }
        }
    }

    Base::AnnotatedMutex lock_;
    std::condition_variable idleCv_;
    Callback callback_ GUARDED_BY(lock_);
    bool installedOnce_ GUARDED_BY(lock_) = false;
    std::list<Record> queue_ GUARDED_BY(lock_);
    std::thread::id running_ GUARDED_BY(lock_);
};

}  // namespace ZRS
}  // namespace Ostrel
