// Handles across the host: ptr() lends, release() gives, and an Object never turns into a handle
// for a slot by itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "Jit_Object.h"
#include "host/native_jit_host.h"
#include "py_helpers.h"

using Tavlo::Object;
#define OB(p) ((PyObject*)(p))

// ---- what compiles

// Only a temporary converts to a handle; a named Object (the `return obj;` of a method stub) gives
// a new reference, and a const one none at all.
static_assert(std::is_convertible<Object&&, NimbalJitPtr>::value, "a temporary hands over");
// is_convertible asks for an implicit conversion, the kind that passing an argument would use
// silently.
static_assert(!std::is_convertible<const Object&, NimbalJitPtr>::value, "no hidden reference");
static_assert(!std::is_convertible<const Tavlo::Dict&, NimbalJitPtr>::value, "no hidden reference");
static_assert(!std::is_convertible<const Tavlo::Tuple&, NimbalJitPtr>::value,
              "no hidden reference");
static_assert(!std::is_convertible<Tavlo::ObjectRef<Object>, NimbalJitPtr>::value,
              "an element is no handle");

// Whether the slots GetCount, Get, Set and Call take arguments of the types given.
template <class A, class = void>
struct CountTakes : std::false_type {};
// The specialization exists only if the call inside decltype compiles; otherwise the false_type
// above is chosen. Nothing is called, since declval and decltype work on types alone. The other
// three traits are built the same way.
template <class A>
struct CountTakes<A, std::void_t<decltype(std::declval<JitHost&>().GetCount(std::declval<A>()))>>
    : std::true_type {};
// The key type is a parameter too, because Get is overloaded for an index and for a text key.
template <class A, class K, class = void>
struct GetTakes : std::false_type {};
template <class A, class K>
struct GetTakes<A, K, std::void_t<decltype(std::declval<JitHost&>().Get(std::declval<A>(),
                                                                        std::declval<K>()))>>
    : std::true_type {};
template <class V, class = void>
struct SetTakes : std::false_type {};
// The container and the index are fixed, so the type of the value alone decides the answer.
template <class V>
struct SetTakes<
    V, std::void_t<decltype(std::declval<JitHost&>().Set(nullptr, 0, std::declval<V>()))>>
    : std::true_type {};
template <class F, class = void>
struct CallTakes : std::false_type {};
// The count and the argument array select the overload of Call that is asked about; only the type
// of the callee varies.
template <class F>
struct CallTakes<F, std::void_t<decltype(std::declval<JitHost&>().Call(
                        std::declval<F>(), 0, std::declval<NimbalJitPtr*>()))>> : std::true_type {};

// This positive half keeps the refusals below meaningful: if a slot's signature changed so that a
// trait's call never compiled, those would hold for the wrong reason, but this one would break.
static_assert(CountTakes<NimbalJitPtr>::value && GetTakes<NimbalJitPtr, int>::value &&
                  GetTakes<NimbalJitPtr, const char*>::value && SetTakes<NimbalJitPtr>::value &&
                  CallTakes<NimbalJitPtr>::value,
              "slots take handles");
// A temporary Object does convert to a handle, as asserted above, yet GetCount refuses it as well.
// The refusal must therefore come from the slot's own declaration, not from a missing conversion.
static_assert(!CountTakes<Object&>::value && !CountTakes<Object>::value &&
                  !CountTakes<const Object&>::value && !CountTakes<Tavlo::Dict&>::value,
              "a slot refuses an Object given as it is");
static_assert(!GetTakes<Object&, int>::value && !GetTakes<Object&, const char*>::value &&
                  !SetTakes<Object>::value && !SetTakes<Object&>::value &&
                  !CallTakes<Object&>::value,
              "overloaded slots refuse an Object given as it is");

// ---- what it does

// Runs a scope with the given host behind g_pHost.
struct HostScope {
    // Member initializers run before the constructor's body, so this keeps the earlier host before
    // g_pHost is overwritten.
    JitHost* saved = g_pHost;
    explicit HostScope(JitHost* host) { g_pHost = host; }
    ~HostScope() { g_pHost = saved; }
};

// A slot given an Object's handle through ptr(): the call returns a new reference or null.
struct SlotCase {
    // Only names the case in a failure message.
    const char* slot;
    const char* expr;  // the value of the Object lent to the slot
    // The Object arrives const, so it cannot turn into a handle by itself and the lambda has to go
    // through ptr().
    std::function<NimbalJitPtr(JitHost&, const Object&)> call;
};

TEST(Ownership, SlotsBorrowWhatPtrLends) {
    // Lambdas below capture these by reference, so they are declared before the table and stay
    // alive through both hosts' runs.
    Object key(PyEval("''.join(['k'])")), value(PyEval("object()")), dict(PyEval("{'k': 1}"));
    Object func(PyEval("lambda *a, **k: len(a)")), args(PyEval("(1, 2)")), kwargs(PyEval("{}"));
    std::string text, name("k");
    const SlotCase cases[] = {
        {"GetCount", "[1, 2]",
         [](JitHost& h, const Object& o) { h.GetCount(o.ptr()); return nullptr; }},
        {"Get(index)", "[object()]", [](JitHost& h, const Object& o) { return h.Get(o.ptr(), 0); }},
        {"Get(key)", "{'k': object()}",
         [](JitHost& h, const Object& o) { return h.Get(o.ptr(), "k"); }},
        {"Set on a dict", "{}",
         [&](JitHost& h, const Object& o) { h.Set(o.ptr(), 0, value.ptr()); return nullptr; }},
        {"ContainKey", "{'k': 1}",
         [&](JitHost& h, const Object& o) { h.ContainKey(o.ptr(), key.ptr()); return nullptr; }},
        {"ContainKey's key", "''.join(['k'])",
         [&](JitHost& h, const Object& o) { h.ContainKey(dict.ptr(), o.ptr()); return nullptr; }},
        {"KVSet", "{}",
         [&](JitHost& h, const Object& o) {
             // The same key is set in each round, so the dictionary ends with one entry however
             // often this runs.
             h.KVSet(o.ptr(), key.ptr(), value.ptr());
             return nullptr;
         }},
        {"Call(argNum, args)", "lambda *a: None",
         [](JitHost& h, const Object& o) { return h.Call(o.ptr(), 0, nullptr); }},
        {"Call's argument", "object()",
         [&](JitHost& h, const Object& o) {
             // The array only lends o's handle: the call must leave that reference alone, and
             // nothing here releases it afterwards.
             NimbalJitPtr a[1] = {o.ptr()};
             return h.Call(func.ptr(), 1, a, kwargs.ptr());
         }},
        {"Call(args, kwargs)", "{'x': 1}",
         [&](JitHost& h, const Object& o) { return h.Call(func.ptr(), args.ptr(), o.ptr()); }},
        {"IsList", "[1]", [](JitHost& h, const Object& o) { h.IsList(o.ptr()); return nullptr; }},
        {"IsDict", "{}", [](JitHost& h, const Object& o) { h.IsDict(o.ptr()); return nullptr; }},
        {"IsArray", "[1]", [](JitHost& h, const Object& o) { h.IsArray(o.ptr()); return nullptr; }},
        {"GetObjectType", "object()",
         [](JitHost& h, const Object& o) { h.GetObjectType(o.ptr()); return nullptr; }},
        {"to_int", "int('1000')",
         [](JitHost& h, const Object& o) { h.to_int(o.ptr()); return nullptr; }},
        {"to_double", "float('2.5')",
         [](JitHost& h, const Object& o) { h.to_double(o.ptr()); return nullptr; }},
        {"to_string", "''.join(['t', 'x'])",
         [&](JitHost& h, const Object& o) { h.to_string(o.ptr(), text); return nullptr; }},
        {"to_str", "[1]",
         [](JitHost& h, const Object& o) { h.Free(h.to_str(o.ptr())); return nullptr; }},
        {"Text", "''.join(['t', 'x'])",
         [](JitHost& h, const Object& o) { long long n = 0; h.Text(o.ptr(), n); return nullptr; }},
        {"Borrow", "(object(),)",
         [](JitHost& h, const Object& o) { h.Borrow(o.ptr(), 0); return nullptr; }},
        {"AsSequence", "{1, 2}", [](JitHost& h, const Object& o) { return h.AsSequence(o.ptr()); }},
        {"NewSet", "[1, 2]", [](JitHost& h, const Object& o) { return h.NewSet(o.ptr()); }},
        {"GetDictKeys", "{'a': 1}",
         [](JitHost& h, const Object& o) { return h.GetDictKeys(o.ptr()); }},
        {"GetDictItems", "{'a': 1}",
         [](JitHost& h, const Object& o) { return h.GetDictItems(o.ptr()); }},
        {"DictContain", "{'k': 1}",
         [&](JitHost& h, const Object& o) { h.DictContain(o.ptr(), name); return nullptr; }},
        {"GetDataPtr", "bytearray(b'ab')",
         [](JitHost& h, const Object& o) { h.GetDataPtr(o.ptr()); return nullptr; }},
        {"Pack", "[1.5, 'x']", [](JitHost& h, const Object& o) { return h.Pack({o.ptr()}); }},
    };
    // The same table runs against both hosts, which must agree on who owns what.
    for (JitHost* host : {(JitHost*)&VemoJitHost::I(), (JitHost*)&NativeJitHost::I()}) {
        // Declared before the Objects of the inner loop, so each o is destroyed while this host is
        // still behind g_pHost.
        HostScope scope(host);
        for (const SlotCase& c : cases) {
            Object o(PyEval(c.expr));
            // Taken after o exists, so its own reference is part of the baseline and only what the
            // calls add or drop can show.
            Py_ssize_t before = Py_REFCNT(OB(o.ptr()));
            // A result may itself hold o, so it is released in each round before the count is
            // compared; cases without a result pass null to Release. A slot that leaks one
            // reference per call ends 100 too high.
            for (int i = 0; i < 100; i++) host->Release(c.call(*host, o));
            EXPECT_EQ(Py_REFCNT(OB(o.ptr())), before) << c.slot;
            EXPECT_NO_PYERR();
        }
    }
}

// The shape of a method stub's end: Tavlo::Object retObj(...); return retObj;
static NimbalJitPtr ReturnNamed(NimbalJitPtr value) {
    // true adds a reference for retObj, so the caller's own reference to value is untouched. After
    // the return the count is one higher in total, whatever retObj held on the way, and that one
    // belongs to the receiver of the handle.
    Object retObj(value, true);
    return retObj;
}

TEST(Ownership, ReleaseGivesExactlyOneReference) {
    PyObject* x = PyEval("object()");
    Py_ssize_t base = Py_REFCNT(x);
    NimbalJitPtr given = nullptr;
    {
        Object o(x, true);
        // The reference moves from o to given without a change of count; from here given has to be
        // handed on or released by hand.
        given = o.release();
        EXPECT_EQ(given, x);
        EXPECT_EQ(o.ptr(), nullptr);  // empty: going out of scope releases nothing
    }
    EXPECT_EQ(Py_REFCNT(x), base + 1);
    // The new list's single slot is still null, so Set has no earlier item to drop.
    PyObject* list = PyList_New(1);
    // After this given must not be released separately: the reference is the list's, and freeing
    // the list below is what brings the count back to base.
    ASSERT_EQ(g_pHost->Set(list, 0, given), 0);  // the list takes the reference over
    EXPECT_EQ(Py_REFCNT(x), base + 1);
    Py_DECREF(list);
    EXPECT_EQ(Py_REFCNT(x), base);
    Object empty;
    // With nothing held there is nothing to give, and the result is null.
    EXPECT_EQ(empty.release(), nullptr);

    NimbalJitPtr returned = ReturnNamed(x);  // the caller owns what the stub returns
    EXPECT_EQ(returned, x);
    EXPECT_EQ(Py_REFCNT(x), base + 1);
    // Gives back the one reference the stub returned; x itself still holds the first one, dropped
    // last.
    g_pHost->Release(returned);
    EXPECT_EQ(Py_REFCNT(x), base);
    Py_DECREF(x);
}
