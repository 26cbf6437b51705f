#pragma once

// Reference-counted pointers of the foundation library: shared_ptr (shared ownership with a
// separately allocated atomic count), weak_ptr (a non-owning reference that can be turned
// back into a shared_ptr while the object lives) and enable_shared_from_this.
//
// Copies of one shared_ptr may be made and dropped on different threads at the same time;
// one shared_ptr object used by several threads needs its owner's lock.

#include <atomic>
#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

// The count cell shared by all shared_ptr and weak_ptr copies of one object.
// value() is the number of shared_ptr owners. The cell itself lives until the last owner
// and the last weak_ptr are gone.
class BASE_API AtomicCount {
public:
    explicit AtomicCount(int initial = 0) : m_value(initial), m_weak(1) {}
    virtual ~AtomicCount();
    AtomicCount(const AtomicCount&) = delete;
    AtomicCount& operator=(const AtomicCount&) = delete;

    // Interlocked increment and decrement; both return the new value.
    int operator++() { return m_value.fetch_add(1, std::memory_order_acq_rel) + 1; }
    int operator--() { return m_value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    int value() const { return m_value.load(std::memory_order_acquire); }

    // Adds an owner unless the count already reached zero (the object is gone).
    bool addIfNotZero() {
        int v = m_value.load(std::memory_order_relaxed);
        while (v != 0) {
            if (m_value.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // Owner side: drops one owner; the object is destroyed with the last one and the cell
    // with the last weak reference.
    void releaseOwner() {
        if (--*this == 0) {
            dispose();
            releaseWeak();
        }
    }
    void addWeak() { m_weak.fetch_add(1, std::memory_order_relaxed); }
    void releaseWeak() {
        if (m_weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    // Destroys the owned object; called once, when the last owner is released.
    virtual void dispose() {}

private:
    std::atomic<int> m_value;
    std::atomic<int> m_weak;  // weak references, plus one for all owners together
};

namespace detail {
template <class Y, class D>
class CountWithDeleter final : public AtomicCount {
public:
    CountWithDeleter(Y* p, D d) : AtomicCount(1), m_ptr(p), m_deleter(std::move(d)) {}

protected:
    void dispose() override { m_deleter(m_ptr); }

private:
    Y* m_ptr;
    D m_deleter;
};

template <class Y>
struct DefaultDelete {
    void operator()(Y* p) const { delete p; }
};
}  // namespace detail

template <class T>
class weak_ptr;
template <class T>
class enable_shared_from_this;

template <class T>
class shared_ptr {
public:
    typedef T element_type;

    constexpr shared_ptr() noexcept : m_count(nullptr), m_ptr(nullptr) {}
    constexpr shared_ptr(std::nullptr_t) noexcept : m_count(nullptr), m_ptr(nullptr) {}

    // Takes ownership of p (deleted with the type it was given as). A null pointer gives a
    // null shared_ptr. When the count cell cannot be allocated, p is deleted and the
    // shared_ptr stays null.
    template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
    explicit shared_ptr(Y* p) : shared_ptr(p, detail::DefaultDelete<Y>()) {}

    // Takes ownership of p with a deleter called as d(p) by the last owner.
    template <class Y, class D, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
    shared_ptr(Y* p, D d) : m_count(nullptr), m_ptr(nullptr) {
        if (!p) return;
        AtomicCount* c = new (std::nothrow) detail::CountWithDeleter<Y, D>(p, d);
        if (!c) {
            d(p);
            return;
        }
        m_count = c;
        m_ptr = p;
        enableShared(p, p);
    }

    shared_ptr(const shared_ptr& r) noexcept : m_count(r.m_count), m_ptr(r.m_ptr) { acquire(); }
    shared_ptr(shared_ptr&& r) noexcept : m_count(r.m_count), m_ptr(r.m_ptr) {
        r.m_count = nullptr;
        r.m_ptr = nullptr;
    }
    template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
    shared_ptr(const shared_ptr<Y>& r) noexcept : m_count(r.m_count), m_ptr(r.m_ptr) {
        acquire();
    }
    template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
    shared_ptr(shared_ptr<Y>&& r) noexcept : m_count(r.m_count), m_ptr(r.m_ptr) {
        r.m_count = nullptr;
        r.m_ptr = nullptr;
    }
    // Shares r's ownership but points at p (used by the pointer casts).
    template <class Y>
    shared_ptr(const shared_ptr<Y>& r, T* p) noexcept : m_count(p ? r.m_count : nullptr),
                                                       m_ptr(m_count ? p : nullptr) {
        acquire();
    }
    // Null when the object is already gone.
    template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
    explicit shared_ptr(const weak_ptr<Y>& w) noexcept : m_count(nullptr), m_ptr(nullptr) {
        if (w.m_count && w.m_count->addIfNotZero()) {
            m_count = w.m_count;
            m_ptr = w.m_ptr;
        }
    }

    ~shared_ptr() { release(); }

    shared_ptr& operator=(const shared_ptr& r) noexcept {
        shared_ptr(r).swap(*this);
        return *this;
    }
    shared_ptr& operator=(shared_ptr&& r) noexcept {
        shared_ptr(std::move(r)).swap(*this);
        return *this;
    }
    template <class Y>
    shared_ptr& operator=(const shared_ptr<Y>& r) noexcept {
        shared_ptr(r).swap(*this);
        return *this;
    }
    shared_ptr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void reset() noexcept { shared_ptr().swap(*this); }
    template <class Y>
    void reset(Y* p) {
        shared_ptr(p).swap(*this);
    }
    void swap(shared_ptr& r) noexcept {
        std::swap(m_count, r.m_count);
        std::swap(m_ptr, r.m_ptr);
    }

    T* get() const noexcept { return m_ptr; }
    T& operator*() const noexcept { return *m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    bool isNull() const noexcept { return m_ptr == nullptr; }
    int use_count() const noexcept { return m_count ? m_count->value() : 0; }
    bool unique() const noexcept { return use_count() == 1; }
    // Ordering by count cell, so that copies that point at different bases of one object
    // compare as one owner.
    template <class Y>
    bool owner_before(const shared_ptr<Y>& r) const noexcept {
        return std::less<const void*>()(m_count, r.m_count);
    }

private:
    template <class Y>
    friend class shared_ptr;
    template <class Y>
    friend class weak_ptr;

    void acquire() noexcept {
        if (m_count) ++*m_count;
    }
    void release() noexcept {
        AtomicCount* c = m_count;
        m_count = nullptr;
        m_ptr = nullptr;
        if (c) c->releaseOwner();
    }

    template <class X, class Y>
    void enableShared(const enable_shared_from_this<X>* e, Y* p) noexcept {
        if (e && e->m_weakThis.expired()) e->m_weakThis.assign(m_count, static_cast<X*>(p));
    }
    void enableShared(...) noexcept {}

    AtomicCount* m_count;
    T* m_ptr;
};

template <class T>
class weak_ptr {
public:
    constexpr weak_ptr() noexcept : m_count(nullptr), m_ptr(nullptr) {}
    template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
    weak_ptr(const shared_ptr<Y>& r) noexcept : m_count(r.m_count), m_ptr(r.m_ptr) {
        if (m_count) m_count->addWeak();
    }
    weak_ptr(const weak_ptr& r) noexcept : m_count(r.m_count), m_ptr(r.m_ptr) {
        if (m_count) m_count->addWeak();
    }
    template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
    weak_ptr(const weak_ptr<Y>& r) noexcept : m_count(r.m_count), m_ptr(r.m_ptr) {
        if (m_count) m_count->addWeak();
    }
    weak_ptr(weak_ptr&& r) noexcept : m_count(r.m_count), m_ptr(r.m_ptr) {
        r.m_count = nullptr;
        r.m_ptr = nullptr;
    }
    ~weak_ptr() { reset(); }

    weak_ptr& operator=(const weak_ptr& r) noexcept {
        weak_ptr(r).swap(*this);
        return *this;
    }
    weak_ptr& operator=(weak_ptr&& r) noexcept {
        weak_ptr(std::move(r)).swap(*this);
        return *this;
    }
    template <class Y>
    weak_ptr& operator=(const shared_ptr<Y>& r) noexcept {
        weak_ptr(r).swap(*this);
        return *this;
    }

    void reset() noexcept {
        AtomicCount* c = m_count;
        m_count = nullptr;
        m_ptr = nullptr;
        if (c) c->releaseWeak();
    }
    void swap(weak_ptr& r) noexcept {
        std::swap(m_count, r.m_count);
        std::swap(m_ptr, r.m_ptr);
    }

    // A shared_ptr on the object, or null when it is gone.
    shared_ptr<T> lock() const noexcept { return shared_ptr<T>(*this); }
    bool expired() const noexcept { return !m_count || m_count->value() == 0; }
    int use_count() const noexcept { return m_count ? m_count->value() : 0; }
    // The pointer it was made from, for identity only (never dereference it).
    const void* address() const noexcept { return m_ptr; }

private:
    template <class Y>
    friend class shared_ptr;
    template <class Y>
    friend class weak_ptr;
    template <class Y>
    friend class enable_shared_from_this;

    void assign(AtomicCount* c, T* p) noexcept {
        reset();
        m_count = c;
        m_ptr = p;
        if (m_count) m_count->addWeak();
    }

    AtomicCount* m_count;
    T* m_ptr;
};

// Base class of objects that hand out shared_ptrs to themselves. The reference is set when
// the first shared_ptr takes ownership of the object and does not keep it alive.
template <class T>
class enable_shared_from_this {
public:
    // A new owner of this object; null when no shared_ptr owns it (yet, or any more).
    shared_ptr<T> shared_from_this() { return m_weakThis.lock(); }
    shared_ptr<const T> shared_from_this() const { return shared_ptr<const T>(m_weakThis.lock()); }
    weak_ptr<T> weak_from_this() const { return m_weakThis; }

protected:
    enable_shared_from_this() noexcept {}
    enable_shared_from_this(const enable_shared_from_this&) noexcept {}
    enable_shared_from_this& operator=(const enable_shared_from_this&) noexcept { return *this; }
    virtual ~enable_shared_from_this() {}

private:
    template <class Y>
    friend class shared_ptr;
    mutable weak_ptr<T> m_weakThis;
};

template <class T, class... Args>
shared_ptr<T> make_shared(Args&&... args) {
    return shared_ptr<T>(new T(std::forward<Args>(args)...));
}

template <class T, class U>
shared_ptr<T> static_pointer_cast(const shared_ptr<U>& r) noexcept {
    return shared_ptr<T>(r, static_cast<T*>(r.get()));
}
template <class T, class U>
shared_ptr<T> dynamic_pointer_cast(const shared_ptr<U>& r) noexcept {
    return shared_ptr<T>(r, dynamic_cast<T*>(r.get()));
}
template <class T, class U>
shared_ptr<T> const_pointer_cast(const shared_ptr<U>& r) noexcept {
    return shared_ptr<T>(r, const_cast<T*>(r.get()));
}

template <class T, class U>
bool operator==(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
    return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
    return a.get() != b.get();
}
template <class T, class U>
bool operator<(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
    return std::less<const void*>()(a.get(), b.get());
}
template <class T>
bool operator==(const shared_ptr<T>& a, std::nullptr_t) noexcept {
    return !a;
}
template <class T>
bool operator==(std::nullptr_t, const shared_ptr<T>& a) noexcept {
    return !a;
}
template <class T>
bool operator!=(const shared_ptr<T>& a, std::nullptr_t) noexcept {
    return static_cast<bool>(a);
}
template <class T>
bool operator!=(std::nullptr_t, const shared_ptr<T>& a) noexcept {
    return static_cast<bool>(a);
}

}  // namespace Base
}  // namespace Ostrel

namespace std {
template <class T>
struct hash<Ostrel::Base::shared_ptr<T>> {
    size_t operator()(const Ostrel::Base::shared_ptr<T>& p) const noexcept {
        return hash<T*>()(p.get());
    }
};
}  // namespace std
