// Delegates and reference-counted pointers.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Base/Function.h"
#include "Base/SharedPtr.h"

using namespace Ostrel::Base;

namespace {

// Counter has no base class, so it shows that a delegate can bind an ordinary type. Its results
// include `total`, which shows that the call reached the right object.
struct Counter {
    int total = 0;
    void add(int v) { total += v; }
    int twice(int v) const { return 2 * v + total; }
    int sum4(int a, int b, int c, int d) { return a + b + c + d + total; }
};

// Holds the sum of the arguments, not a number of calls: plainAdd(5) adds 5.
int g_plainCalls = 0;
void plainAdd(int v) { g_plainCalls += v; }
// Has the same signature as plainAdd, so that the equality test compares two functions that differ
// in nothing but their address.
void otherPlain(int) {}
int plainAnswer() { return 42; }

// Counts constructions and destructions across all instances. The counters are atomic because
// shares are dropped on several threads. They outlive a test, so a test sets `destroyed` to 0
// first or compares with a value it took before.
struct Tracked : enable_shared_from_this<Tracked> {
    static std::atomic<int> alive;
    static std::atomic<int> destroyed;
    int hits = 0;
    Tracked() { ++alive; }
    ~Tracked() override {
        --alive;
        ++destroyed;
    }
    void hit(int v) { hits += v; }
};
std::atomic<int> Tracked::alive{0};
std::atomic<int> Tracked::destroyed{0};

// Has no virtual destructor on purpose: deleting a DerivedCounted through this type would be
// undefined behaviour, so a pointer that deletes correctly must remember the type it was created
// with.
struct NonVirtualBase {
    int x = 0;
};
struct DerivedCounted : NonVirtualBase {
    static int destroyed;
    ~DerivedCounted() { ++destroyed; }
};
int DerivedCounted::destroyed = 0;

}  // namespace

// Goes through the sources a delegate can have and the kind each reports: 1 for a member function,
// 2 for a plain function, 3 for a callable object such as a lambda.
TEST(FunctionTest, BindingKindsAndCalls) {
    Counter c;
    Function1<void, int> member(&Counter::add, &c);
    EXPECT_EQ(member.kind(), 1);
    EXPECT_NE(member.typeName(), nullptr);
    member(3);
    member(4);
    EXPECT_EQ(c.total, 7);

    Function1<int, int> constMember(&Counter::twice, &c);
    // `total` is 7 from the two calls above, so 2 * 5 + 7 = 17; the four-argument call below gives
    // 10 + 7 = 17 as well.
    EXPECT_EQ(constMember(5), 17);

    Function4<int, int, int, int, int> four(&Counter::sum4, &c);
    EXPECT_EQ(four(1, 2, 3, 4), 17);

    // The global keeps its value between tests, so it is cleared before the sum is checked.
    g_plainCalls = 0;
    Function1<void, int> plain(&plainAdd);
    EXPECT_EQ(plain.kind(), 2);
    EXPECT_EQ(plain.typeName(), nullptr);
    plain(5);
    EXPECT_EQ(g_plainCalls, 5);

    Function0<int> answer(&plainAnswer);
    EXPECT_EQ(answer(), 42);

    int captured = 0;
    Function2<void, int, int> lambda([&](int a, int b) { captured = a * b; });
    EXPECT_EQ(lambda.kind(), 3);
    lambda(6, 7);
    EXPECT_EQ(captured, 42);
}

TEST(FunctionTest, NullBindingsAreEmptyAndCallsDoNothing) {
    Counter c;
    void (Counter::*nullMember)(int) = nullptr;
    // The cast gives the null pointer a type, from which the binding can tell the object's class;
    // a bare nullptr has none.
    Function1<void, int> noObject(&Counter::add, static_cast<Counter*>(nullptr));
    Function1<void, int> noFunction(nullMember, &c);
    Function1<void, int> noPlain(static_cast<void (*)(int)>(nullptr));
    Function1<void, int> noShared(&Counter::add, shared_ptr<Counter>());
    Function1<void, int> defaulted;
    // Each way of binding nothing has to end in the same state as a default-constructed delegate:
    // kind 0, equal to nullptr and harmless to call.
    for (Function1<void, int>* f : {&noObject, &noFunction, &noPlain, &noShared, &defaulted}) {
        EXPECT_TRUE(f->empty());
        EXPECT_EQ(f->kind(), 0);
        EXPECT_TRUE(*f == nullptr);
        (*f)(1);  // does nothing
    }
    EXPECT_EQ(c.total, 0);
    // With a result type, an empty delegate still has to return something: for int it is 0.
    Function1<int, int> emptyWithResult;
    EXPECT_EQ(emptyWithResult(3), 0);
}

TEST(FunctionTest, Equality) {
    Counter a, b;
    Function1<void, int> a1(&Counter::add, &a);
    Function1<void, int> a2(&Counter::add, &a);
    Function1<void, int> b1(&Counter::add, &b);
    Function1<void, int> p1(&plainAdd);
    Function1<void, int> p2(&plainAdd);
    Function1<void, int> q(&otherPlain);
    Function1<void, int> e1, e2;
    EXPECT_TRUE(a1 == a2) << "same function and object through two bindings";
    EXPECT_FALSE(a1 == b1) << "same function on two objects";
    EXPECT_TRUE(p1 == p2);
    EXPECT_FALSE(p1 == q);
    EXPECT_FALSE(a1 == p1) << "different kinds";
    // Two empty delegates are equal, and an empty one differs from a bound one.
    EXPECT_TRUE(e1 == e2);
    EXPECT_FALSE(e1 == a1);

    // A raw and a shared binding of the same function and object are equal.
    shared_ptr<Counter> sc(new Counter);
    Function1<void, int> raw(&Counter::add, sc.get());
    Function1<void, int> shared(&Counter::add, sc);
    EXPECT_TRUE(raw == shared);

    // Two lambdas with the same text still have different types, so l1 and l2 differ, while a copy
    // of a delegate stays equal to its source.
    Function1<void, int> l1([](int) {});
    Function1<void, int> l1copy = l1;
    Function1<void, int> l2([](int) {});
    EXPECT_TRUE(l1 == l1copy);
    EXPECT_FALSE(l1 == l2);
}

TEST(FunctionTest, CopiesAreIndependentOfTheirSource) {
    Counter c;
    Function1<void, int> copy;
    {
        // The source is on the heap so that it can be destroyed before the copy is called; a copy
        // that merely pointed to it would then use freed memory.
        auto* source = new Function1<void, int>(&Counter::add, &c);
        copy = *source;
        delete source;
    }
    copy(9);
    EXPECT_EQ(c.total, 9);

    // Re-binding one copy leaves the other alone.
    Counter d;
    Function1<void, int> other = copy;
    // `other` now adds to d. The calls that follow bring c to 9 + 1 = 10 and d to 2.
    other.bind(&Counter::add, &d);
    copy(1);
    other(2);
    EXPECT_EQ(c.total, 10);
    EXPECT_EQ(d.total, 2);
    // An assignment that dropped the old binding before copying would lose it here; the next call
    // has to bring c to 11.
    copy = copy;  // self-assignment
    copy(1);
    EXPECT_EQ(c.total, 11);
}

// Follows one object through two delegates. The shared binding alone keeps it alive after `obj`
// goes out of scope, and the weak one has to notice when it is gone.
TEST(FunctionTest, SharedBindingKeepsObjectAliveWeakBindingDoesNot) {
    Tracked::destroyed = 0;
    Function1<void, int> sharedCall;
    Function1<void, int> weakCall;
    weak_ptr<Tracked> watch;
    {
        shared_ptr<Tracked> obj(new Tracked);
        watch = obj;
        sharedCall.bind(&Tracked::hit, obj);
        weakCall.bind(&Tracked::hit, weak_ptr<Tracked>(obj));
        EXPECT_EQ(obj.use_count(), 2) << "shared binding owns one share; weak owns none";
    }
    EXPECT_FALSE(watch.expired());
    sharedCall(5);
    weakCall(7);
    // Both calls reached the same object: 5 + 7 = 12. The share that lock() takes ends with this
    // statement, so it does not disturb the counts below.
    EXPECT_EQ(watch.lock()->hits, 12);
    Function1<void, int> sharedCopy = sharedCall;
    // Copying the delegate copied its share, so clearing the original leaves one owner, and only
    // clearing the copy destroys the object.
    sharedCall.clear();
    EXPECT_EQ(Tracked::destroyed, 0);
    sharedCopy.clear();
    EXPECT_EQ(Tracked::destroyed, 1) << "last delegate released the object";
    EXPECT_TRUE(watch.expired());
    weakCall(1);  // object gone: nothing happens
    // empty() tells whether something is bound, not whether the object still exists, so it cannot
    // be used to test for a dead weak target.
    EXPECT_FALSE(weakCall.empty());
}

TEST(SharedPtrTest, OwnershipBasics) {
    {
        // Unlike std::shared_ptr, which counts 1 for a null pointer passed this way, this one
        // counts 0.
        shared_ptr<Tracked> nothing((Tracked*)nullptr);
        EXPECT_FALSE(nothing);
        EXPECT_EQ(nothing.use_count(), 0);
    }
    Tracked::destroyed = 0;
    {
        shared_ptr<Tracked> a(new Tracked);
        shared_ptr<Tracked> b = a;
        EXPECT_EQ(a.use_count(), 2);
        // The move hands over b's share without adding one: a and c make 2, and after a.reset()
        // only c is left.
        shared_ptr<Tracked> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a.use_count(), 2);
        a.reset();
        EXPECT_EQ(Tracked::destroyed, 0);
        EXPECT_EQ(c.use_count(), 1);
        // shared_from_this shares the same count.
        shared_ptr<Tracked> d = c->shared_from_this();
        EXPECT_EQ(c.use_count(), 2);
        EXPECT_EQ(d.get(), c.get());
    }
    EXPECT_EQ(Tracked::destroyed, 1);

    // Not owned by any shared_ptr: shared_from_this gives null instead of a second owner.
    Tracked stackObject;
    EXPECT_FALSE(stackObject.shared_from_this());
}

// The way to delete is fixed when the first pointer is created, from the type passed in, and
// copies carry it along.
TEST(SharedPtrTest, DeletesWithTheTypeItWasGiven) {
    DerivedCounted::destroyed = 0;
    {
        shared_ptr<NonVirtualBase> base(new DerivedCounted);
        shared_ptr<NonVirtualBase> copy = base;
    }
    EXPECT_EQ(DerivedCounted::destroyed, 1);

    int deleterCalls = 0;
    {
        // A custom deleter replaces the built-in delete, so it has to free the int itself.
        shared_ptr<int> custom(new int(3), [&](int* p) {
            ++deleterCalls;
            delete p;
        });
    }
    EXPECT_EQ(deleterCalls, 1);
}

TEST(SharedPtrTest, WeakPointer) {
    weak_ptr<Tracked> w;
    EXPECT_TRUE(w.expired());
    EXPECT_FALSE(w.lock());
    {
        shared_ptr<Tracked> s(new Tracked);
        w = s;
        EXPECT_FALSE(w.expired());
        // The temporary share from lock() is gone at the end of the statement, which is why the
        // count below is 1 again.
        EXPECT_EQ(w.lock().get(), s.get());
        EXPECT_EQ(s.use_count(), 1);
    }
    EXPECT_TRUE(w.expired());
    EXPECT_FALSE(w.lock());
    // An expired weak_ptr gives a null shared_ptr here; std::shared_ptr throws bad_weak_ptr in
    // that case.
    shared_ptr<Tracked> fromWeak(w);
    EXPECT_FALSE(fromWeak);
}

TEST(SharedPtrTest, CopiesOnManyThreadsDeleteOnce) {
    Tracked::destroyed = 0;
    const int aliveBefore = Tracked::alive;
    {
        shared_ptr<Tracked> root(new Tracked);
        weak_ptr<Tracked> weakRoot = root;
        std::vector<std::thread> threads;
        std::atomic<int> locked{0};
        // Each thread's lambda holds its own copy of root, so the object lives throughout and no
        // lock() may fail: 8 threads times 1000 give 8000.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([root, weakRoot, &locked] {
                std::vector<shared_ptr<Tracked>> copies;
                for (int i = 0; i < 1000; ++i) copies.push_back(root);
                for (int i = 0; i < 1000; ++i)
                    if (weakRoot.lock()) ++locked;
                copies.clear();
            });
        // The captured copies are destroyed with the threads' functions, so the count is back to 1
        // only after the joins.
        for (auto& t : threads) t.join();
        EXPECT_EQ(root.use_count(), 1);
        EXPECT_EQ(locked, 8000);
    }
    EXPECT_EQ(Tracked::destroyed, 1);
    EXPECT_EQ(Tracked::alive, aliveBefore);
}

// Base needs its virtual destructor: dynamic_pointer_cast works only on polymorphic types. The
// count goes 2 with d, stays 2 after the failed cast and becomes 3 with s.
TEST(SharedPtrTest, CastsShareOwnership) {
    struct Base {
        virtual ~Base() {}
    };
    struct Derived : Base {
        int v = 4;
    };
    shared_ptr<Base> b(new Derived);
    shared_ptr<Derived> d = dynamic_pointer_cast<Derived>(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->v, 4);
    EXPECT_EQ(b.use_count(), 2);
    struct Other : Base {};
    EXPECT_FALSE(dynamic_pointer_cast<Other>(b));
    EXPECT_EQ(b.use_count(), 2) << "a failed cast must not hold a share";
    shared_ptr<Derived> s = static_pointer_cast<Derived>(b);
    EXPECT_EQ(b.use_count(), 3);
}
