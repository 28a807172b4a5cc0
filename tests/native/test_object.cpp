// Tavlo::Object, ObjectRef, Dict and Tuple: conversions, indexing, calls and reference counts.
#include <gtest/gtest.h>

#include "Jit_Object.h"
#include "py_helpers.h"

using Tavlo::Object;
#define OB(p) ((PyObject*)(p))

TEST(Object, EmptyAndNone) {
    // An Object without a pointer and one holding None both count as null; only GetType tells them
    // apart.
    Object empty;
    EXPECT_STREQ(empty.GetType(), "NULL");
    EXPECT_TRUE(empty.IsNull());
    EXPECT_FALSE(empty.IsList());
    Object none(PyEval("None"));
    EXPECT_TRUE(none.IsNull());
    EXPECT_STREQ(none.GetType(), "NoneType");
}

TEST(Object, LifetimeAndAssignmentCounts) {
    // A fresh object() is shared with nobody, so each change of its count comes from the handles
    // below.
    PyObject* x = PyEval("object()");
    Py_ssize_t base = Py_REFCNT(x);
    {
        // With true the Object adds a reference of its own; without it, as for taker below, it
        // takes over the one it is given.
        Object a(x, true);
        EXPECT_EQ(Py_REFCNT(x), base + 1);
        Object b = a;
        EXPECT_EQ(Py_REFCNT(x), base + 2);
        b = b;  // self-assignment keeps the value
        EXPECT_EQ(Py_REFCNT(x), base + 2);
        Object c;
        c = a;
        EXPECT_EQ(Py_REFCNT(x), base + 3);
        c.Empty();
        EXPECT_EQ(Py_REFCNT(x), base + 2);
        // c is empty again by now, so the three references above base belong to a, b and handed.
        NimbalJitPtr handed = a;  // a new reference for the receiver
        EXPECT_EQ(Py_REFCNT(x), base + 3);
        // From here taker must release what handed stood for; a second release through handed
        // would be one too many. At the closing brace a, b and taker let go and the count is back
        // at base.
        Object taker(handed);  // takes it over
        EXPECT_EQ(Py_REFCNT(x), base + 3);
        EXPECT_EQ(a.ptr(), x);
        EXPECT_EQ(Py_REFCNT(x), base + 3);
    }
    EXPECT_EQ(Py_REFCNT(x), base);
    Py_DECREF(x);
}

TEST(Object, ValueConversions) {
    EXPECT_EQ((int)Object(41), 41);
    // 2**40 does not fit 32 bits, so a conversion that passes through int would lose it.
    EXPECT_EQ((long long)Object(1LL << 40), 1LL << 40);
    EXPECT_EQ((long)Object(7L), 7L);
    EXPECT_DOUBLE_EQ((double)Object(2.5), 2.5);
    EXPECT_FLOAT_EQ((float)Object(0.25f), 0.25f);
    EXPECT_EQ((std::string)Object("text"), "text");
    EXPECT_EQ((std::string)Object(std::string("s")), "s");
    EXPECT_FALSE((bool)Object(0));
    EXPECT_TRUE((bool)Object(2));
    Object fromTrue(true), fromFalse(false);  // Python's bools, not the ints 1 and 0
    EXPECT_EQ(fromTrue.ptr(), (NimbalJitPtr)Py_True);
    EXPECT_EQ(fromFalse.ptr(), (NimbalJitPtr)Py_False);
    std::vector<bool> flags{true, false};
    Object list(flags);
    EXPECT_EQ(PyList_GET_ITEM((PyObject*)list.ptr(), 0), Py_True);
    EXPECT_EQ(PyList_GET_ITEM((PyObject*)list.ptr(), 1), Py_False);
    // The explicit length keeps the zero byte in the middle, and this constructor builds a
    // bytearray where the one without a length builds a str.
    Object bytes("a\0b", 3);
    EXPECT_STREQ(bytes.GetType(), "bytearray");
    EXPECT_EQ(bytes.GetCount(), 3);
    EXPECT_EQ(bytes.Data()[2], 'b');
}

TEST(Object, IndexingLeavesCountsAsTheyWere) {
    Object objs(PyEval("(object(), [1, 2.5, 'x'], {'k': 'v'})"));
    PyObject* first = PyTuple_GET_ITEM(OB(objs.ptr()), 0);
    Py_ssize_t tupleRefs = Py_REFCNT(OB(objs.ptr())), firstRefs = Py_REFCNT(first);
    {
        // Turning an element into an Object takes a reference to the item, which goes at the
        // closing brace.
        Object e = objs[0];
        EXPECT_EQ(e.ptr(), first);
        EXPECT_EQ(Py_REFCNT(first), firstRefs + 1);
    }
    (void)(Object)objs[0];
    EXPECT_EQ(Py_REFCNT(OB(objs.ptr())), tupleRefs);
    EXPECT_EQ(Py_REFCNT(first), firstRefs);
    Object numbers(PyEval("(7, 'seven')"));  // a tuple's items convert where they are
    PyObject* seven = PyTuple_GET_ITEM(OB(numbers.ptr()), 0);
    Py_ssize_t sevenRefs = Py_REFCNT(seven);
    EXPECT_EQ((int)numbers[0], 7);
    EXPECT_EQ((std::string)numbers[1], "seven");
    EXPECT_EQ(Py_REFCNT(seven), sevenRefs);
    // ... with no reference of their own while they convert, unlike a list's item.
    PyObject* ns = PyDict_New();
    // The import and class statements below look up their helpers in the builtins, so the
    // namespace has to hold them.
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    // Converting a Probe to int calls __index__, which records the reference count at that very
    // moment; reading it after the conversion would show nothing.
    PyObject* ran = PyRun_String(
        "import sys\nseen = []\nclass Probe:\n    def __index__(self):\n"
        "        seen.append(sys.getrefcount(self))\n        return 7\n"
        "p = Probe()\nin_tuple, in_list = (p,), [p]\n",
        Py_file_input, ns, ns);
    ASSERT_NE(ran, nullptr);
    Py_DECREF(ran);
    // PyDict_GetItemString only borrows, so true gives the Object a reference that outlasts ns.
    Object inTuple(PyDict_GetItemString(ns, "in_tuple"), true);
    Object inList(PyDict_GetItemString(ns, "in_list"), true);
    EXPECT_EQ((int)inTuple[0], 7);
    EXPECT_EQ((int)inList[0], 7);
    PyObject* seen = PyDict_GetItemString(ns, "seen");
    ASSERT_EQ(PyList_GET_SIZE(seen), 2);
    // The entries follow the order of the two conversions above: tuple first, then list.
    long tupleItemRefs = PyLong_AsLong(PyList_GET_ITEM(seen, 0));
    long listItemRefs = PyLong_AsLong(PyList_GET_ITEM(seen, 1));
    // Both counts include p, the two containers and the running call, so the difference leaves
    // just the extra reference held on the list's item. A list can lose its item while __index__
    // runs, a tuple cannot.
    EXPECT_EQ(listItemRefs - tupleItemRefs, 1);
    Py_DECREF(ns);
    Object list = objs[1];
    EXPECT_EQ((int)list[0], 1);
    EXPECT_DOUBLE_EQ((double)list[1], 2.5);
    EXPECT_EQ((std::string)list[2], "x");
    EXPECT_EQ((std::string)objs[2]["k"], "v");  // chained lookup
    // A std::string key is copied: the element outlives the temporary it was given.
    Object dict(PyEval("{'a key longer than a short string buffer': 1}"));
    // With auto this stays an element, a container and a key, and is looked up when it is
    // converted, not here.
    auto byKey = dict[std::string("a key longer than a short string buffer")];
    auto copied = byKey;
    EXPECT_EQ((int)byKey, 1);
    // Assigning to an element stores into the dictionary rather than rebinding the variable, so
    // the lookup below, with a key of its own, finds 2.
    copied = 2;
    EXPECT_EQ((int)dict["a key longer than a short string buffer"], 2);
    std::string s = list[2];
    EXPECT_EQ(s, "x");
    double d = list[1];
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_TRUE(list.IsList());
}

TEST(Object, ElementsBorrowTheirContainerAndTemporariesHandOver) {
    Object objs(PyEval("([1, 2], 'x')"));
    PyObject* tuple = OB(objs.ptr());
    PyObject* list = PyTuple_GET_ITEM(tuple, 0);
    Py_ssize_t tupleRefs = Py_REFCNT(tuple), listRefs = Py_REFCNT(list);
    {
        auto element = objs[0];  // borrows the tuple
        EXPECT_EQ(Py_REFCNT(tuple), tupleRefs);
        // objs[0] has to be resolved to the list before [1] can refer to it, and that list is what
        // inner keeps alive.
        auto inner = objs[0][1];  // owns the list it was resolved from, until it goes
        EXPECT_EQ(Py_REFCNT(list), listRefs + 1);
        auto copy = inner;
        EXPECT_EQ(Py_REFCNT(list), listRefs + 2);
        EXPECT_EQ((int)copy, 2);
        EXPECT_EQ((int)element[0], 1);
    }
    EXPECT_EQ(Py_REFCNT(tuple), tupleRefs);
    EXPECT_EQ(Py_REFCNT(list), listRefs);

    // A temporary hands its reference to the receiver; a named Object keeps its own.
    PyObject* x = PyEval("object()");
    Py_ssize_t base = Py_REFCNT(x);
    // The temporary is gone after this line, yet the count stays at base + 1: its reference moved
    // to handed instead of being released.
    NimbalJitPtr handed = Object(x, true);
    EXPECT_EQ(handed, x);
    EXPECT_EQ(Py_REFCNT(x), base + 1);
    Object named(x, true);
    // Three references are out now: handed, named and second.
    NimbalJitPtr second = named;
    EXPECT_EQ(Py_REFCNT(x), base + 3);
    EXPECT_EQ(named.ptr(), x);
    // Plain handles release nothing by themselves, so these two are given back by hand before
    // named drops its own.
    Py_DECREF(OB(handed));
    Py_DECREF(OB(second));
    named.Empty();
    EXPECT_EQ(Py_REFCNT(x), base);
    Py_DECREF(x);
    // Other conversions of a temporary still convert the value, not the handle.
    EXPECT_FALSE((bool)Object(0));
    EXPECT_EQ((int)Object(PyEval("5")), 5);
}

TEST(Object, ContainersFromVectorsAndMaps) {
    Object emptyList(std::vector<std::string>{});
    EXPECT_STREQ(emptyList.GetType(), "list");
    EXPECT_EQ(emptyList.GetCount(), 0);
    Object emptyDict(std::map<std::string, Object>{});
    EXPECT_STREQ(emptyDict.GetType(), "dict");
    EXPECT_EQ(emptyDict.GetCount(), 0);
    Object names(std::vector<std::string>{"alpha one", "beta two"});
    PyObject* first = PyList_GET_ITEM(OB(names.ptr()), 0);
    EXPECT_EQ(Py_REFCNT(first), 1);  // the list holds the only reference
    EXPECT_EQ((std::string)names[1], "beta two");
    Object value(PyEval("object()"));
    Py_ssize_t valueRefs = Py_REFCNT(OB(value.ptr()));
    {
        // The map and its copies of value die at the end of this statement, so the one extra
        // reference counted next is the dictionary's.
        Object dict(std::map<std::string, Object>{{"z", value}, {"a", Object(1)}});
        EXPECT_EQ(Py_REFCNT(OB(value.ptr())), valueRefs + 1);
        Object keys = Tavlo::Dict(dict).Keys();
        // std::map iterates in key order and a dict keeps insertion order, so 'a' comes first
        // although "z" was written first.
        PyObject* expected = PyEval("['a', 'z']");
        EXPECT_EQ(PyObject_RichCompareBool(OB(keys.ptr()), expected, Py_EQ), 1);
        Py_DECREF(expected);
        EXPECT_TRUE(Tavlo::Dict(dict).Contain("z"));
        EXPECT_TRUE(dict.ContainKey("a"));
        EXPECT_FALSE(dict.ContainKey("q"));
        EXPECT_EQ(Tavlo::Dict(dict).ToList().GetCount(), 2);
    }
    EXPECT_EQ(Py_REFCNT(OB(value.ptr())), valueRefs);
    // The number given to Tuple is a size, not an item: Tuple(2) counts 2 below, where a tuple
    // holding the int 2 would count 1.
    Object tuples(std::vector<Tavlo::Tuple>{Tavlo::Tuple(2), Tavlo::Tuple()});
    EXPECT_STREQ(((Object)tuples[0]).GetType(), "tuple");
    EXPECT_EQ(((Object)tuples[0]).GetCount(), 2);
}

TEST(Object, DictOnlyHoldsDictionaries) {
    Object list(PyEval("[1]"));
    Py_ssize_t before = Py_REFCNT(OB(list.ptr()));
    // A list is refused by leaving the Dict empty, and the list's count must not move on the way.
    Tavlo::Dict notDict(list);
    EXPECT_EQ(notDict.ptr(), nullptr);
    EXPECT_EQ(Py_REFCNT(OB(list.ptr())), before);
    // The braces matter: with parentheses this line would declare a function.
    Tavlo::Dict fromEmpty{Object()};
    EXPECT_EQ(fromEmpty.ptr(), nullptr);
    EXPECT_FALSE(fromEmpty.Contain("x"));
    Object d(PyEval("{'x': 1}"));
    Tavlo::Dict dict(d);
    EXPECT_EQ(dict.ptr(), d.ptr());
    EXPECT_TRUE(dict.Contain("x"));
    Tavlo::Dict fresh;
    EXPECT_EQ(fresh.GetCount(), 0);
}

TEST(Object, VariadicCallsReleaseTheirArguments) {
    // The lambda returns its own argument tuple, so r keeps arg alive and the count can only be
    // compared after r.Empty().
    Object f(PyEval("lambda *a: a"));
    Object arg(PyEval("object()"));
    Py_ssize_t before = Py_REFCNT(OB(arg.ptr()));
    Object r = f(arg, 2, "three", std::string("four"));
    EXPECT_EQ(r.GetCount(), 4);
    EXPECT_EQ((std::string)r[2], "three");
    r.Empty();
    EXPECT_EQ(Py_REFCNT(OB(arg.ptr())), before);
    Object none = f();
    EXPECT_EQ(none.GetCount(), 0);
    Object builtins = Object::Import("builtins");
    Object len = builtins["len"](Object(PyEval("[1, 2, 3]")));
    EXPECT_EQ((int)len, 3);
    Object kw(PyEval("{'sep': '-'}"));
    Object join(PyEval("lambda *a, sep='': sep.join(a)"));
    NimbalJitPtr args[2] = {Object("a").ptr(), Object("b").ptr()};
    (void)args;
    // The array below holds borrowed pointers, so x and y must be named and outlive the call.
    Object x("x"), y("y");
    NimbalJitPtr xy[2] = {x.ptr(), y.ptr()};
    EXPECT_EQ((std::string)join.Call(2, xy, kw.ptr()), "x-y");
}

// A native type with no Python class bound to it here, used as the target of the pointer casts.
struct Point {
    double x;
};

TEST(Object, NativePointerAndHelpersCompile) {
    // Without a class proxy the host has no native instance to give, and says so.
    Object notProxy(PyEval("5"));
    Point* p = (Point*)notProxy;
    EXPECT_EQ(p, nullptr);
    EXPECT_PYERR(PyExc_TypeError);
    Object tuple(PyEval("(5,)"));
    // The same cast starting from a tuple's element must fail in the same way, with a null pointer
    // and a TypeError.
    Point* q = (Point*)tuple[0];
    EXPECT_EQ(q, nullptr);
    EXPECT_PYERR(PyExc_TypeError);
    Tavlo::Native<Point> n(notProxy.ptr(), 0x1000000);
    EXPECT_EQ(n.Get(), nullptr);
    EXPECT_PYERR(PyExc_TypeError);
    Object extracted(Tavlo::Extract<Point, false>(notProxy.ptr(), "Point", q));
    EXPECT_TRUE(extracted.IsNull());
    Object none(Tavlo::None());
    EXPECT_STREQ(none.GetType(), "NoneType");
}
