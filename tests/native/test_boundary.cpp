// Conversions of standard containers, and failures in native code thrown as Tavlo::Error and raised
// back in Python naming the argument.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <unordered_map>

#include "Jit_Object.h"
#include "host/native_jit_host.h"
#include "py_helpers.h"

using Tavlo::Object;
// Only a cast: it takes no reference, so the result is good only as long as the Object it came
// from holds the value.
#define OB(p) ((PyObject*)(p))

// Runs a scope with the host that generated libraries get.
struct NativeHostScope {
    // The member initializer runs before the constructor body, so saved holds the earlier host and
    // not the native one. The destructor puts it back even when a conversion throws or an ASSERT
    // leaves the test early.
    JitHost* saved = g_pHost;
    NativeHostScope() { g_pHost = &NativeJitHost::I(); }
    ~NativeHostScope() { g_pHost = saved; }
};

// The Python value equals the one written in expr.
static bool Equals(const Object& o, const char* expr) {
    PyObject* expected = PyEval(expr);
    // The comparison gives -1 when it raises. That counts as unequal here, and the error stays
    // pending, where a later EXPECT_NO_PYERR reports it.
    bool same = PyObject_RichCompareBool(OB(o.ptr()), expected, Py_EQ) == 1;
    Py_DECREF(expected);
    return same;
}

TEST(Boundary, ContainersRoundTrip) {
    typedef std::map<std::string, std::vector<std::tuple<int, std::string>>> Nested;
    // The explicit length 3 keeps the NUL inside the string, so a conversion that stopped at the
    // first NUL would give 'x' and fail the comparison. The empty vector under "b" checks that an
    // empty container keeps its key.
    Nested nested{{"a", {{1, std::string("x\0y", 3)}}}, {"b", {}}};
    Object py(nested);
    EXPECT_TRUE(Equals(py, "{'a': [(1, 'x\\0y')], 'b': []}"));
    EXPECT_EQ((Nested)py, nested);
    std::unordered_map<int, std::set<std::string>> sets{{7, {"p", "q"}}};
    Object pySets(sets);
    EXPECT_TRUE(Equals(pySets, "{7: {'p', 'q'}}"));
    EXPECT_EQ((decltype(sets))pySets, sets);
    // 2**64 - 1 is the largest unsigned 64-bit value and does not fit a signed one. The expected
    // tuple may say 1 for true because True == 1 in Python.
    std::pair<unsigned long long, bool> pair{18446744073709551615ULL, true};
    Object pyPair(pair);
    EXPECT_TRUE(Equals(pyPair, "(2**64 - 1, 1)"));
    EXPECT_EQ((decltype(pair))pyPair, pair);
    // From other kinds of sequences, mappings and sets.
    EXPECT_EQ((std::vector<int>)Object(PyEval("range(3)")), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ((std::set<int>)Object(PyEval("frozenset({2, 1})")), (std::set<int>{1, 2}));
    typedef std::map<std::string, int> Counts;
    EXPECT_EQ((Counts)Object(PyEval("__import__('collections').Counter('aab')")),
              (Counts{{"a", 2}, {"b", 1}}));
    // Indexing the 1x1 array gives its first row, itself an array, so the source here is a numpy
    // array and not a list.
    EXPECT_EQ((std::vector<double>)Object(PyEval("__import__('numpy').array([[1.5]])[0]")),
              std::vector<double>{1.5});
    // The elements are numpy.float32 scalars, which, unlike numpy.float64, are no subclass of
    // Python's float. 0.5 and 2 are exact in binary, so the comparison needs no tolerance.
    EXPECT_EQ((std::vector<float>)Object(PyEval("__import__('numpy').float32([0.5, 2])")),
              (std::vector<float>{0.5f, 2.0f}));
    EXPECT_NO_PYERR();
}

TEST(Boundary, ContainerConversionsKeepReferenceCounts) {
    Object token(PyEval("object()"));
    Py_ssize_t before = Py_REFCNT(OB(token.ptr()));
    {
        Object list(std::vector<Object>{token, token});
        auto back = (std::vector<Object>)list;
        EXPECT_EQ(back[1].ptr(), token.ptr());
        // Two references belong to the Python list and two to back. The temporary vector that
        // filled the list died at the end of its declaration and no longer counts.
        EXPECT_EQ(Py_REFCNT(OB(token.ptr())), before + 4);
    }
    EXPECT_EQ(Py_REFCNT(OB(token.ptr())), before);
    // A failing element conversion releases everything it took.
    Object mixed(PyEval("[1, 'x']"));
    // A borrowed reference, valid because mixed keeps the list alive through the checks below.
    PyObject* x = PyList_GET_ITEM(OB(mixed.ptr()), 1);
    Py_ssize_t xRefs = Py_REFCNT(x), listRefs = Py_REFCNT(OB(mixed.ptr()));
    NativeHostScope native;
    // Item 0 converts and item 1 does not, so the failure comes in the middle of the list, when
    // there may already be something to release.
    EXPECT_THROW((void)(std::vector<int>)mixed, Tavlo::Error);
    EXPECT_EQ(Py_REFCNT(x), xRefs);
    EXPECT_EQ(Py_REFCNT(OB(mixed.ptr())), listRefs);
    EXPECT_FALSE(PyErr_Occurred());  // the thrown Error held the interpreter's error and dropped it
}

// What a failing conversion in a stub raises in Python: (message, exception type).
static std::pair<std::string, PyObject*> Raised(Tavlo::Error& e, PyObject* args) {
    PyObject* names[3] = {PyUnicode_FromString("a"), PyUnicode_FromString("b"),
                          PyUnicode_FromString("c")};
    // Turns the caught error back into a pending interpreter error. The message and type must both
    // be read before PyErr_Clear, and PendingMessage leaves the error in place for the second
    // read.
    RaiseNativeError(e, "f", args, std::vector<PyObject*>(names, names + 3));
    for (PyObject* n : names) Py_DECREF(n);
    std::string message = PendingMessage();
    PyObject* type = PyErr_Occurred();  // the exception types outlive the comparison below
    PyErr_Clear();
    return {message, type};
}

TEST(Boundary, FailuresThrowAndRaiseNamingTheArgument) {
    NativeHostScope native;
    Object objs(PyEval("(1, 'x', [1, 2**40], object())"));
    struct Case {
        std::function<void()> convert;
        const char* message;
        PyObject* type;
    };
    // Each conversion fails in its own way. 2**15 is 32768, one above the largest short; 2**40 is
    // 1099511627776, too big for int and at index 1 of the third argument, hence both "argument
    // 'c'" and "item 1" in the message.
    Case cases[] = {
        {[&] { (void)(int)objs[1]; }, "f(): argument 'b': expected int, got str", PyExc_TypeError},
        {[&] { (void)(short)Object(PyEval("[2**15]"))[0]; }, "expected an int in [-32768, 32767], got 32768",
         PyExc_OverflowError},  // not an element of the arguments: no prefix
        {[&] { (void)(std::vector<int>)objs[2]; },
         "f(): argument 'c': item 1: expected an int in [-2147483648, 2147483647], got 1099511627776",
         PyExc_OverflowError},
        {[&] { (void)(Object)objs[3]["nosuch"]; }, "'object' object has no attribute 'nosuch'",
         PyExc_AttributeError},
        {[&] { (void)objs[0](); }, "expected a callable, got int", PyExc_TypeError},
        {[&] { objs[0] = 1; }, "expected a list or dict to store an item in, got tuple", PyExc_TypeError},
    };
    for (auto& c : cases) {
        try {
            c.convert();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (Tavlo::Error& e) {
            // While the C++ exception is in flight the interpreter has no error pending; Raised is
            // what sets it again.
            EXPECT_FALSE(PyErr_Occurred());
            auto raised = Raised(e, OB(objs.ptr()));
            EXPECT_EQ(raised.first, c.message);
            // Compares the type objects by identity, so a subclass of the expected exception would
            // fail here.
            EXPECT_EQ(raised.second, c.type) << c.message;
        }
    }
}

TEST(Boundary, ErrorTellsItsInterpreterType) {
    NativeHostScope native;
    Object text(PyEval("'x'"));
    try {
        (void)(int)text;
        ADD_FAILURE() << "no exception";
    } catch (Tavlo::Error& e) {
        EXPECT_STREQ(e.what(), "TypeError: expected int, got str");
        EXPECT_TRUE(e.IsA("TypeError"));
        // "Type" is a prefix of the name in the message, so this fails if IsA compares only the
        // beginning.
        EXPECT_FALSE(e.IsA("Type"));
        EXPECT_FALSE(e.IsA("ValueError"));
    }
    Tavlo::Error own(Tavlo::ErrorKind::Value, "TypeError: looks like one");
    EXPECT_FALSE(own.IsA("TypeError"));  // holds no interpreter error
}

TEST(Boundary, ItemAssignmentTakesAnyValue) {
    Object d(PyEval("{}"));
    Object list(PyEval("[0, 0]"));
    int i = 3;
    d["square"] = i * i;
    d["text"] = std::string("a\0b", 3);
    d["list"] = list;
    // The right side is itself an item expression; what must be stored is the value behind it, 9,
    // as the final comparison shows.
    d["copy"] = d["square"];
    // list already sits in d under "list". Both refer to one Python list, so this change shows up
    // in d as [0, [0.5]].
    list[1] = std::vector<double>{0.5};
    d[4] = "four";
    std::string name = "nested";
    d[name] = Object(PyEval("{}"));
    d[name]["deep"] = 1.5;  // stores into the dict held under "nested"
    EXPECT_TRUE(Equals(d, "{'square': 9, 'text': 'a\\0b', 'list': [0, [0.5]], 'copy': 9, 4: 'four', 'nested': {'deep': 1.5}}"));
}
