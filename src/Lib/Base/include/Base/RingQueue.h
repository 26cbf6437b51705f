#pragma once

// A first-in first-out queue on a ring of slots that allocates only when it must hold more
// items than it ever held.
//
// std::deque takes a new node from malloc every few pushes and frees the old one on the thread
// that pops the last item of it. A queue between two threads (packets into a decoder, pictures
// out of it, work for a pool of threads) then allocates on one thread and frees on the other
// many times a second: glibc keeps such memory in the freeing thread's cache and arena, and the
// arenas of long-lived threads fragment a little more every hour.

#include <cstddef>
#include <utility>
#include <vector>

namespace Ostrel {
namespace Base {

template <typename T>
class RingQueue {
public:
    RingQueue() = default;
    explicit RingQueue(size_t capacity) { reserve(capacity); }

    // Makes room for `capacity` items (the items queued stay, in order).
    void reserve(size_t capacity) {
        if (capacity <= items_.size()) return;
        std::vector<T> items(capacity);
        for (size_t i = 0; i < count_; ++i) items[i] = std::move(items_[index(i)]);
        items_.swap(items);
        head_ = 0;
    }

    size_t capacity() const { return items_.size(); }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Appends the item, first doubling the ring when it is full (std::bad_alloc may leave then;
    // the queue is unchanged).
    void push(T item) {
        if (count_ == items_.size()) reserve(items_.empty() ? 8 : items_.size() * 2);
        items_[index(count_)] = std::move(item);
        ++count_;
    }

    // The oldest item; the queue must not be empty.
    T& front() { return items_[head_]; }

    // Removes and returns the oldest item; the queue must not be empty.
    T pop() {
        T item = std::move(items_[head_]);
        items_[head_] = T();
        head_ = index(1);
        --count_;
        return item;
    }

    // Removes every item (the ring stays).
    void clear() {
        while (!empty()) pop();
    }

private:
    size_t index(size_t offset) const { return (head_ + offset) % items_.size(); }

    std::vector<T> items_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace Base
}  // namespace Ostrel
