// The kept argument tuple of the call paths and the table of live instances of a bound class.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "classes/instance_map.h"
#include "functions/arg_tuple.h"
#include "py_helpers.h"

TEST(ArgTuple, ReusesItsTupleOnlyWhenNoOneElseHoldsIt) {
    ArgTuple kept;
    PyObject* a = PyEval("object()");
    PyObject* b = PyEval("object()");
    PyObject* args[] = {a, b};
    Py_ssize_t aBase = Py_REFCNT(a);

    PyObject* first = kept.TakeFilled(args, 2);
    ASSERT_NE(first, nullptr);
    // The kept tuple lends the caller's values, and no collection may count them as its own.
    EXPECT_EQ(Py_REFCNT(a), aBase);
    EXPECT_FALSE(PyObject_GC_IsTracked(first));
    // A call made while the first runs (from inside native code) gets a tuple of its own, which
    // holds its own references.
    PyObject* nested = kept.TakeFilled(args, 2);
    EXPECT_NE(nested, first);
    EXPECT_EQ(Py_REFCNT(a), aBase + 1);
    kept.GiveFilled(nested);
    EXPECT_EQ(Py_REFCNT(a), aBase);
    kept.GiveFilled(first);
    EXPECT_EQ(Py_REFCNT(a), aBase);
    PyObject* again = kept.Take(2);
    EXPECT_EQ(again, first);
    EXPECT_EQ(PyTuple_GET_ITEM(again, 0), nullptr);
    // Filled by the caller (as keyword calls are), its values are its own until given back.
    Py_INCREF(a);
    PyTuple_SET_ITEM(again, 0, a);
    kept.Give(again);
    EXPECT_EQ(Py_REFCNT(a), aBase);

    // A stub that keeps its tuple keeps the values in it, whole: a reference to each, tracked
    // again, and valid after the caller let go of them. The next call gets a fresh one.
    PyObject* c = PyEval("[1, 2]");
    PyObject* lent[] = {a, c};
    PyObject* held = kept.TakeFilled(lent, 2);
    Py_INCREF(held);
    kept.GiveFilled(held);
    EXPECT_EQ(Py_REFCNT(a), aBase + 1);
    EXPECT_TRUE(PyObject_GC_IsTracked(held));
    Py_DECREF(c);
    EXPECT_EQ(PyList_GET_SIZE(PyTuple_GET_ITEM(held, 1)), 2);
    PyObject* next = kept.TakeFilled(args, 2);
    EXPECT_NE(next, held);
    kept.GiveFilled(next);
    EXPECT_EQ(Py_REFCNT(held), 1);
    Py_DECREF(held);
    EXPECT_EQ(Py_REFCNT(a), aBase);

    // Another size is served by a fresh tuple, which is then the one kept.
    PyObject* one = kept.TakeFilled(args, 1);
    ASSERT_EQ(PyTuple_GET_SIZE(one), 1);
    kept.GiveFilled(one);
    EXPECT_EQ(kept.Take(1), one);
    kept.Give(one);
    EXPECT_EQ(Py_REFCNT(a), aBase);

    // No arguments: the interpreter's empty tuple (one reference to it is kept from the first
    // such call on), whose count a call leaves as it was; the tuple of one stays the one kept.
    PyObject* empty = PyTuple_New(0);
    kept.Give(kept.Take(0));
    Py_ssize_t emptyBase = Py_REFCNT(empty);
    PyObject* none = kept.TakeFilled(args, 0);
    EXPECT_EQ(none, empty);
    kept.GiveFilled(none);
    EXPECT_EQ(Py_REFCNT(empty), emptyBase);
    Py_DECREF(empty);
    EXPECT_EQ(kept.Take(1), one);
    kept.Give(one);
    Py_DECREF(a);
    Py_DECREF(b);
}

TEST(InstanceMap, FindsEveryLiveInstanceThroughGrowthAndRemoval) {
    InstanceMap map;
    // Neighbouring, aligned addresses, the way instances come from an allocator.
    std::vector<char> arena(64 * 4000);
    auto native = [&](int i) { return (void*)&arena[64 * i]; };
    auto proxy = [](int i) { return (_TavloClassProxy_*)(uintptr_t)(0x1000 + 16 * i); };
    const int n = 4000;
    for (int i = 0; i < n; i++) map.Add(native(i), proxy(i));
    EXPECT_EQ(map.Size(), (size_t)n);

    // The first proxy recorded for an instance stays; removing it for another proxy does nothing.
    map.Add(native(7), proxy(9999));
    map.Remove(native(7), proxy(9999));
    EXPECT_EQ(map.Find(native(7)), proxy(7));

    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    for (int k = 0; k < n / 2; k++) map.Remove(native(order[k]), proxy(order[k]));
    EXPECT_EQ(map.Size(), (size_t)(n - n / 2));
    for (int k = 0; k < n; k++) {
        int i = order[k];
        EXPECT_EQ(map.Find(native(i)), k < n / 2 ? nullptr : proxy(i)) << "instance " << i;
    }
    for (int k = n / 2; k < n; k++) map.Remove(native(order[k]), proxy(order[k]));
    EXPECT_EQ(map.Size(), 0u);
    EXPECT_EQ(map.Find(native(0)), nullptr);
}
