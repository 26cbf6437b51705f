#pragma once

// Delegates Function0 .. Function4: a callable that is empty, a plain function, a member
// function bound to an object, or (for convenience) any other callable object.
//
//   Function1<void, unsigned long> cb(&Worker::onTick, this);        // plain object pointer
//   Function1<void, unsigned long> cb(&Worker::onTick, sharedWorker); // keeps it alive
//   Function1<void, unsigned long> cb(&Worker::onTick, weakWorker);   // skipped once it died
//   Function1<void, unsigned long> cb(&onTick);                       // plain function
//   Function1<void, unsigned long> cb([&](unsigned long) { ... });    // any callable
//
// A plain object pointer does not keep the object alive: its owner must stop whatever holds
// the delegate before the object goes. A binding through shared_ptr shares ownership; one
// through weak_ptr keeps nothing alive and the call does nothing once the object is gone.
//
// Copies are independent of their source (the source may be destroyed at once) and are
// cheap: the bound target is immutable and shared by reference count. A delegate object is
// not synchronised: use it from one thread at a time, or under the lock of its owner.
//
// Calling an empty delegate does nothing and returns a value-initialised R.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Base/SharedPtr.h"

namespace Ostrel {
namespace Base {

namespace detail {

template <class R, class... A>
class DelegateTarget {
public:
    virtual ~DelegateTarget() {}
    virtual R call(A... a) const = 0;
    // Identity used by ==: the kind of target, the stored function and the bound object.
    virtual const std::type_info& functionType() const = 0;
    virtual const void* functionAddress() const = 0;
    virtual const void* object() const = 0;
    virtual bool sameFunction(const DelegateTarget& other) const = 0;
};

template <class R, class... A>
class PlainTarget final : public DelegateTarget<R, A...> {
public:
    typedef R (*Fn)(A...);
    explicit PlainTarget(Fn fn) : m_fn(fn) {}
    R call(A... a) const override { return m_fn(static_cast<A&&>(a)...); }
    const std::type_info& functionType() const override { return typeid(Fn); }
    const void* functionAddress() const override { return &m_fn; }
    const void* object() const override { return nullptr; }
    bool sameFunction(const DelegateTarget<R, A...>& other) const override {
        return other.functionType() == typeid(Fn) &&
               *static_cast<const Fn*>(other.functionAddress()) == m_fn;
    }

private:
    Fn m_fn;
};

// Member function M of class C on an object reached through a holder H: a raw pointer,
// a shared_ptr or a weak_ptr.
template <class R, class M, class C, class H, class... A>
class MemberTarget final : public DelegateTarget<R, A...> {
public:
    MemberTarget(M fn, C* obj, H holder) : m_fn(fn), m_obj(obj), m_holder(std::move(holder)) {}
    R call(A... a) const override {
        if constexpr (std::is_same<H, weak_ptr<C>>::value) {
            shared_ptr<C> alive = m_holder.lock();
            if (!alive) {
                if constexpr (std::is_void<R>::value)
                    return;
                else
                    return R();
            }
            return (alive.get()->*m_fn)(static_cast<A&&>(a)...);
        } else {
            return (m_obj->*m_fn)(static_cast<A&&>(a)...);
        }
    }
    const std::type_info& functionType() const override { return typeid(M); }
    const void* functionAddress() const override { return &m_fn; }
    const void* object() const override { return m_obj; }
    bool sameFunction(const DelegateTarget<R, A...>& other) const override {
        return other.functionType() == typeid(M) &&
               *static_cast<const M*>(other.functionAddress()) == m_fn;
    }

private:
    M m_fn;
    C* m_obj;
    H m_holder;
};

struct NoHolder {};

template <class R, class F, class... A>
class CallableTarget final : public DelegateTarget<R, A...> {
public:
    explicit CallableTarget(F f) : m_f(std::move(f)) {}
    R call(A... a) const override { return const_cast<F&>(m_f)(static_cast<A&&>(a)...); }
    const std::type_info& functionType() const override { return typeid(F); }
    const void* functionAddress() const override { return this; }
    const void* object() const override { return nullptr; }
    // A callable is only equal to copies of its own delegate.
    bool sameFunction(const DelegateTarget<R, A...>& other) const override {
        return &other == this;
    }

private:
    F m_f;
};

}  // namespace detail

template <class R, class... A>
class Delegate {
public:
    // 0 empty, 1 member function bound to an object, 2 plain function, 3 other callable.
    enum Kind { Empty = 0, Member = 1, Plain = 2, Callable = 3 };

    Delegate() noexcept : m_kind(Empty), m_typeName(nullptr) {}
    Delegate(std::nullptr_t) noexcept : Delegate() {}

    // Plain function; a null function gives an empty delegate.
    Delegate(R (*fn)(A...)) : Delegate() { bind(fn); }

    // Member function bound to an object by plain pointer (not kept alive). A null
    // function or object gives an empty delegate.
    template <class C, class U>
    Delegate(R (C::*fn)(A...), U* obj) : Delegate() {
        bind(fn, obj);
    }
    template <class C, class U>
    Delegate(R (C::*fn)(A...) const, U* obj) : Delegate() {
        bind(fn, obj);
    }
    // Member function bound to an object held by shared_ptr: the delegate and its copies
    // share ownership of the object.
    template <class C, class U>
    Delegate(R (C::*fn)(A...), const shared_ptr<U>& obj) : Delegate() {
        bind(fn, obj);
    }
    template <class C, class U>
    Delegate(R (C::*fn)(A...) const, const shared_ptr<U>& obj) : Delegate() {
        bind(fn, obj);
    }
    // Member function bound to an object through weak_ptr: a call after the object has
    // gone does nothing.
    template <class C, class U>
    Delegate(R (C::*fn)(A...), const weak_ptr<U>& obj) : Delegate() {
        bind(fn, obj);
    }
    template <class C, class U>
    Delegate(R (C::*fn)(A...) const, const weak_ptr<U>& obj) : Delegate() {
        bind(fn, obj);
    }

    // Any other callable object (a lambda, a function object). Copies of the delegate call
    // one shared copy of it.
    template <class F,
              class = std::enable_if_t<
                  !std::is_base_of<Delegate, std::decay_t<F>>::value &&
                  !std::is_pointer<std::decay_t<F>>::value &&
                  !std::is_same<std::decay_t<F>, std::nullptr_t>::value &&
                  std::is_invocable_r<R, std::decay_t<F>&, A...>::value>>
    explicit Delegate(F&& f) : Delegate() {
        m_target = std::make_shared<detail::CallableTarget<R, std::decay_t<F>, A...>>(
            std::forward<F>(f));
        m_kind = Callable;
    }

    Delegate(const Delegate&) = default;
    Delegate(Delegate&& o) noexcept
        : m_target(std::move(o.m_target)), m_kind(o.m_kind), m_typeName(o.m_typeName) {
        o.m_kind = Empty;
        o.m_typeName = nullptr;
    }
    Delegate& operator=(const Delegate&) = default;
    Delegate& operator=(Delegate&& o) noexcept {
        if (this != &o) {
            m_target = std::move(o.m_target);
            m_kind = o.m_kind;
            m_typeName = o.m_typeName;
            o.m_kind = Empty;
            o.m_typeName = nullptr;
        }
        return *this;
    }
    ~Delegate() = default;

    // Re-binding releases what the delegate held first.
    void bind(R (*fn)(A...)) {
        clear();
        if (!fn) return;
        m_target = std::make_shared<detail::PlainTarget<R, A...>>(fn);
        m_kind = Plain;
    }
    template <class C, class U>
    void bind(R (C::*fn)(A...), U* obj) {
        bindRaw(fn, obj);
    }
    template <class C, class U>
    void bind(R (C::*fn)(A...) const, U* obj) {
        bindRaw(fn, obj);
    }
    template <class C, class U>
    void bind(R (C::*fn)(A...), const shared_ptr<U>& obj) {
        bindShared(fn, obj);
    }
    template <class C, class U>
    void bind(R (C::*fn)(A...) const, const shared_ptr<U>& obj) {
        bindShared(fn, obj);
    }
    template <class C, class U>
    void bind(R (C::*fn)(A...), const weak_ptr<U>& obj) {
        bindWeak(fn, obj);
    }
    template <class C, class U>
    void bind(R (C::*fn)(A...) const, const weak_ptr<U>& obj) {
        bindWeak(fn, obj);
    }

    void clear() noexcept {
        m_target.reset();
        m_kind = Empty;
        m_typeName = nullptr;
    }

    R operator()(A... a) const {
        const detail::DelegateTarget<R, A...>* t = m_target.get();
        if (!t) {
            if constexpr (std::is_void<R>::value)
                return;
            else if constexpr (std::is_default_constructible<R>::value)
                return R();
            else
                std::abort();
        }
        return t->call(static_cast<A&&>(a)...);
    }

    bool empty() const noexcept { return m_kind == Empty; }
    bool isEmpty() const noexcept { return m_kind == Empty; }
    explicit operator bool() const noexcept { return m_kind != Empty; }
    int kind() const noexcept { return m_kind; }
    // Run-time type name of the bound object's class (member bindings only); informational.
    const char* typeName() const noexcept { return m_typeName; }
    // The bound object (member bindings only), for identity.
    const void* object() const noexcept { return m_target ? m_target->object() : nullptr; }

    // Equal when both are empty, or both call the same function on the same object
    // (whatever kind of pointer holds it). Callable objects equal only copies of
    // their own delegate.
    bool operator==(const Delegate& o) const noexcept {
        if (m_kind != o.m_kind) return false;
        if (m_kind == Empty) return true;
        if (m_target == o.m_target) return true;
        return m_target->object() == o.m_target->object() && m_target->sameFunction(*o.m_target);
    }
    bool operator!=(const Delegate& o) const noexcept { return !(*this == o); }
    bool operator==(std::nullptr_t) const noexcept { return m_kind == Empty; }
    bool operator!=(std::nullptr_t) const noexcept { return m_kind != Empty; }

private:
    template <class M, class U>
    void bindRaw(M fn, U* obj) {
        typedef typename MemberClass<M>::type C;
        clear();
        if (!fn || !obj) return;
        C* c = obj;
        m_target = std::make_shared<detail::MemberTarget<R, M, C, detail::NoHolder, A...>>(
            fn, c, detail::NoHolder());
        m_kind = Member;
        m_typeName = typeid(C).name();
    }
    template <class M, class U>
    void bindShared(M fn, const shared_ptr<U>& obj) {
        typedef typename MemberClass<M>::type C;
        clear();
        if (!fn || !obj) return;
        shared_ptr<C> holder(obj);
        C* c = holder.get();
        m_target = std::make_shared<detail::MemberTarget<R, M, C, shared_ptr<C>, A...>>(
            fn, c, std::move(holder));
        m_kind = Member;
        m_typeName = typeid(C).name();
    }
    template <class M, class U>
    void bindWeak(M fn, const weak_ptr<U>& obj) {
        typedef typename MemberClass<M>::type C;
        clear();
        if (!fn) return;
        shared_ptr<U> alive = obj.lock();
        if (!alive) return;
        C* c = alive.get();
        weak_ptr<C> holder{shared_ptr<C>(alive)};
        m_target = std::make_shared<detail::MemberTarget<R, M, C, weak_ptr<C>, A...>>(
            fn, c, std::move(holder));
        m_kind = Member;
        m_typeName = typeid(C).name();
    }

    template <class M>
    struct MemberClass;
    template <class C>
    struct MemberClass<R (C::*)(A...)> {
        typedef C type;
    };
    template <class C>
    struct MemberClass<R (C::*)(A...) const> {
        typedef const C type;
    };

    std::shared_ptr<const detail::DelegateTarget<R, A...>> m_target;
    int m_kind;
    const char* m_typeName;
};

template <class R>
class Function0 : public Delegate<R> {
public:
    using Delegate<R>::Delegate;
    Function0() noexcept {}
};

template <class R, class A1>
class Function1 : public Delegate<R, A1> {
public:
    using Delegate<R, A1>::Delegate;
    Function1() noexcept {}
};

template <class R, class A1, class A2>
class Function2 : public Delegate<R, A1, A2> {
public:
    using Delegate<R, A1, A2>::Delegate;
    Function2() noexcept {}
};

template <class R, class A1, class A2, class A3>
class Function3 : public Delegate<R, A1, A2, A3> {
public:
    using Delegate<R, A1, A2, A3>::Delegate;
    Function3() noexcept {}
};

template <class R, class A1, class A2, class A3, class A4>
class Function4 : public Delegate<R, A1, A2, A3, A4> {
public:
    using Delegate<R, A1, A2, A3, A4>::Delegate;
    Function4() noexcept {}
};

}  // namespace Base
}  // namespace Ostrel
