// VemoJitHost value operations: results, errors and reference counts.
#include <gtest/gtest.h>

#include <cstring>

#include "host/VemoJitHost.h"
#include "py_helpers.h"

// Runs the host's value operations on Python objects, mostly built from source text by PyEval, and
// checks the result, the pending Python error and the reference counts of each kind of operation.
// Conversions, reads and constructors hand out references that the test drops with Py_DECREF or
// Release, while Borrow and Text give pointers that last only as long as their owner. After an
// expected failure EXPECT_PYERR comes before further host calls, and the later EXPECT_NO_PYERR
// checks count on it to leave nothing pending. Counts are compared relative to a value read
// beforehand, so temporaries that hold the object must be released before the comparison.
static VemoJitHost& H() { return VemoJitHost::I(); }
// Turns a host handle into the pointer type of the Python C API. It is a bare cast: no type check
// and no change to the reference count.
#define OB(p) ((PyObject*)(p))

// Checks that an expression leaves an object's reference count unchanged.
#define EXPECT_REFS_KEPT(obj, stmt)                      \
    do {                                                 \
        Py_ssize_t before__ = Py_REFCNT(OB(obj));        \
        stmt;                                            \
        EXPECT_EQ(Py_REFCNT(OB(obj)), before__) << #stmt; \
    } while (0)

TEST(Host, ManagerPointsGlobalHostAtSingleton) {
    // Both sides are compared as JitHost pointers, so an offset of the base class inside the host
    // object would already be applied.
    EXPECT_EQ(g_pHost, static_cast<JitHost*>(&VemoJitHost::I()));
}

TEST(Host, Conversions) {
    // This number does not fit 32 bits: a conversion that cut it down to an int would return 5.
    PyObject* big = PyEval("2**40 + 5");
    EXPECT_EQ(H().to_longlong(big), (1LL << 40) + 5);
    PyObject* i = OB(H().from_int(-7));
    EXPECT_EQ(H().to_int(i), -7);
    EXPECT_DOUBLE_EQ(H().to_double(i), -7.0);  // an int is accepted as a double
    // 1.5 is exact in binary, so going from float to Python's double and back loses nothing.
    PyObject* f = OB(H().from_float(1.5f));
    EXPECT_TRUE(PyFloat_CheckExact(f));
    EXPECT_FLOAT_EQ(H().to_float(f), 1.5f);
    // Three bytes but two characters, since c3 a9 encodes one code point; a byte-wise decoder
    // would give length 3.
    PyObject* s = OB(H().from_str("h\xc3\xa9"));
    EXPECT_EQ(PyUnicode_GetLength(s), 2);
    // The caller owns the text that to_str returns and hands it back through Free, once for each
    // call.
    const char* text = H().to_str(s);
    EXPECT_STREQ(text, "h\xc3\xa9");
    H().Free(text);
    const char* twelve = H().to_str(H().from_int(12));  // the int leaks one small int: fine
    EXPECT_STREQ(twelve, "12");
    H().Free(twelve);
    // A null handle still yields a real, empty string that has to be freed like the others; null
    // is never the answer here.
    const char* empty = H().to_str(nullptr);
    EXPECT_STREQ(empty, "");
    H().Free(empty);
    H().Free(nullptr);
    PyObject* list = PyEval("[1, 'a']");
    const char* repr = H().to_str(list);
    EXPECT_STREQ(repr, "[1, 'a']");
    H().Free(repr);
    // The opposite direction is strict: null text is an error, not an empty str.
    EXPECT_EQ(H().from_str(nullptr), nullptr);
    EXPECT_PYERR(PyExc_ValueError);
    for (PyObject* o : {big, i, f, s, list}) Py_DECREF(o);
}

// Every failing conversion returns its failure value with the error set; none leaves a value with
// an error pending.
TEST(Host, ConversionsFailWithTheErrorSet) {
    struct Case {
        const char* expr;
        int slot;  // 0 to_int, 1 to_longlong, 2 to_ulonglong, 3 to_double
        PyObject* error;
        // Null where only the type of the error is checked.
        const char* message;
    };
    // The bounds are tested one step outside: 2**31 is one more than the largest int, 2**63 one
    // more than the largest long long, and 2**64 one more than the largest unsigned long long.
    Case cases[] = {
        {"'x'", 0, PyExc_TypeError, "expected int, got str"},
        {"1.5", 0, PyExc_TypeError, "expected int, got float"},
        {"2**40", 0, PyExc_OverflowError, "expected an int in [-2147483648, 2147483647], got 1099511627776"},
        {"2**31", 0, PyExc_OverflowError, nullptr},
        {"2**63", 1, PyExc_OverflowError, nullptr},
        {"-1", 2, PyExc_OverflowError, "expected an int in [0, 18446744073709551615], got -1"},
        {"2**64", 2, PyExc_OverflowError, nullptr},
        {"None", 2, PyExc_TypeError, "expected int, got NoneType"},
        {"'y'", 3, PyExc_TypeError, "expected float, got str"},
    };
    for (auto& c : cases) {
        PyObject* v = PyEval(c.expr);
        // The failure value is also a legal result: to_ulonglong returns 18446744073709551615 both
        // on failure here and for 2**64 - 1 below. Only the pending error tells the two apart,
        // which is why the next check asks for it.
        bool failed = c.slot == 0   ? H().to_int(v) == -1
                      : c.slot == 1 ? H().to_longlong(v) == -1
                      : c.slot == 2 ? H().to_ulonglong(v) == (unsigned long long)-1
                                    : H().to_double(v) == -1.0;
        EXPECT_TRUE(failed) << c.expr;
        ASSERT_TRUE(PyErr_Occurred() != nullptr) << c.expr;
        // The message is read first and has to leave the error pending, because EXPECT_PYERR still
        // needs it.
        if (c.message) EXPECT_EQ(PendingMessage(), c.message) << c.expr;
        EXPECT_PYERR(c.error);
        Py_DECREF(v);
    }
    // The edges of the ranges convert, also through __index__.
    PyObject* edges = PyEval("(2**31 - 1, -2**31, 2**64 - 1, __import__('numpy').int64(7), True)");
    EXPECT_EQ(H().to_int(PyTuple_GET_ITEM(edges, 0)), 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
    // be an int literal.
    EXPECT_EQ(H().to_int(PyTuple_GET_ITEM(edges, 1)), -2147483647 - 1);
    EXPECT_EQ(H().to_ulonglong(PyTuple_GET_ITEM(edges, 2)), 18446744073709551615ULL);
    // A numpy int64 is not a Python int, so this one takes the __index__ route; True below is an
    // instance of an int subclass and reads as 1.
    EXPECT_EQ(H().to_longlong(PyTuple_GET_ITEM(edges, 3)), 7);
    EXPECT_EQ(H().to_int(PyTuple_GET_ITEM(edges, 4)), 1);
    EXPECT_NO_PYERR();
    // Values on both sides of one internal digit (15 or 30 bits) read the same as through the API.
    PyObject* digits = PyEval("(0, -1, 2**15 - 1, 2**15, -2**15, 2**30 - 1, 2**30, -2**30, -2**30 - 1,"
                              " 2**60 + 3, -2**62)");
    // With 30-bit digits, 2**30 - 1 is the largest value in one digit, 2**30 the first that needs
    // two, and 2**60 + 3 needs three. Wrong handling of the sign or the digit count shows up as a
    // difference from PyLong_AsLongLong.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(digits); i++) {
        PyObject* v = PyTuple_GET_ITEM(digits, i);
        EXPECT_EQ(H().to_longlong(v), PyLong_AsLongLong(v)) << i;
    }
    EXPECT_NO_PYERR();
    Py_DECREF(digits);
    // All 64 bits are set, so passing the value through a signed type would produce -1 instead.
    PyObject* top = OB(H().from_ulonglong(18446744073709551615ULL));
    // The tuple item is borrowed, so edges has to outlive this comparison.
    EXPECT_EQ(PyObject_RichCompareBool(top, PyTuple_GET_ITEM(edges, 2), Py_EQ), 1);
    Py_DECREF(top);
    Py_DECREF(edges);
}

TEST(Host, ExactTextsCarryNuls) {
    // The length is passed because the text has a NUL inside: five bytes (a, NUL, b, c3, a9)
    // become four characters, whereas strlen would stop after one.
    PyObject* s = OB(H().from_string("a\0b\xc3\xa9", 5));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(PyUnicode_GetLength(s), 4);
    std::string out;
    EXPECT_TRUE(H().to_string(s, out));
    // The expected value also needs an explicit length; built from the bare literal it would be
    // just "a".
    EXPECT_EQ(out, std::string("a\0b\xc3\xa9", 5));
    PyObject* bytes = PyEval("b'x\\0y'");
    // Bytes are taken over undecoded, and they replace what out held from the call before.
    EXPECT_TRUE(H().to_string(bytes, out));
    EXPECT_EQ(out, std::string("x\0y", 3));
    PyObject* num = PyEval("5");
    // to_string refuses a number, while to_str turns 12 into "12".
    EXPECT_FALSE(H().to_string(num, out));
    EXPECT_PYERR(PyExc_TypeError);
    // Different ways to be invalid UTF-8: ff never occurs in it, ed a0 80 would be the surrogate
    // U+D800, and f4 90 80 80 would be U+110000, past the last code point. The entries that begin
    // with "ab" and "ok" put the bad bytes after plain ASCII, so checking just the start is not
    // enough.
    for (const char* bad : {"\xff", "ab\xff", "\xed\xa0\x80", "ok\xf4\x90\x80\x80"}) {
        EXPECT_EQ(H().from_string(bad, (long long)strlen(bad)), nullptr) << bad;
        EXPECT_PYERR(PyExc_UnicodeDecodeError);
    }
    PyObject* ascii = OB(H().from_string("plain\0text", 10));  // copied as it is, NUL included
    ASSERT_NE(ascii, nullptr);
    PyObject* expected = PyUnicode_FromStringAndSize("plain\0text", 10);
    EXPECT_EQ(PyUnicode_Compare(ascii, expected), 0);
    // One byte per character also holds for Latin-1 strings, so the ASCII flag is checked
    // separately. A string made with the wrong flag could compare equal here and still be misread
    // by code that trusts the flag.
    EXPECT_EQ(PyUnicode_KIND(ascii), PyUnicode_1BYTE_KIND);
    EXPECT_EQ(PyUnicode_IS_ASCII(ascii), 1);
    for (PyObject* o : {s, bytes, num, ascii, expected}) Py_DECREF(o);
}

TEST(Host, TextIsBorrowedFromTheObject) {
    // The tuple keeps the objects alive while their text is read; the pointers from Text must not
    // be used after it is released.
    PyObject* values = PyEval("('x\\u00e9', b'a\\0b', bytearray(b'cd'), '', 7)");
    long long size = -1;
    const char* data = H().Text(PyTuple_GET_ITEM(values, 0), size);
    EXPECT_EQ(std::string(data, (size_t)size), "x\xc3\xa9");
    data = H().Text(PyTuple_GET_ITEM(values, 1), size);
    EXPECT_EQ(data, PyBytes_AS_STRING(PyTuple_GET_ITEM(values, 1)));  // no copy
    EXPECT_EQ(size, 3);
    data = H().Text(PyTuple_GET_ITEM(values, 2), size);
    EXPECT_EQ(std::string(data, (size_t)size), "cd");
    data = H().Text(PyTuple_GET_ITEM(values, 3), size);
    // Empty text gives a valid pointer with size 0, and null is left to mean failure. Callers have
    // to test the pointer, not the size.
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_NO_PYERR();
    EXPECT_EQ(H().Text(PyTuple_GET_ITEM(values, 4), size), nullptr);
    EXPECT_PYERR(PyExc_TypeError);
    Py_DECREF(values);
}

TEST(Host, BorrowReadsTupleItemsOnly) {
    PyObject* values = PyEval("(object(), [1])");
    PyObject* first = PyTuple_GET_ITEM(values, 0);
    Py_ssize_t refs = Py_REFCNT(first);
    EXPECT_EQ(H().Borrow(values, 0), first);
    EXPECT_EQ(Py_REFCNT(first), refs);  // borrowed: no reference added
    // Anything else gives null without an error, so the caller falls back to Get.
    EXPECT_EQ(H().Borrow(values, 2), nullptr);
    // Negative indexes do not count from the end here, unlike in Get, where -1 reads the last
    // item.
    EXPECT_EQ(H().Borrow(values, -1), nullptr);
    // The list does have an item 0, yet the answer is null: a list can drop an item while a
    // borrowed pointer to it is still in use.
    EXPECT_EQ(H().Borrow(PyTuple_GET_ITEM(values, 1), 0), nullptr);
    EXPECT_EQ(H().Borrow(nullptr, 0), nullptr);
    EXPECT_NO_PYERR();
    Py_DECREF(values);
}

TEST(Host, SequencesMappingsAndSets) {
    struct Case { const char* expr; const char* items; };  // items is null where it must fail
    // A list and a tuple never compare equal in Python, so these rows also fix the kind: the tuple
    // stays a tuple, while the range, the set and the generator become lists. Text and dicts are
    // refused although Python can iterate over them.
    Case cases[] = {{"[1, 2]", "[1, 2]"}, {"(1,)", "(1,)"}, {"range(3)", "[0, 1, 2]"},
                    {"{3}", "[3]"}, {"(x for x in 'ab')", "['a', 'b']"},
                    {"'ab'", nullptr}, {"b'ab'", nullptr}, {"{1: 2}", nullptr}, {"5", nullptr}};
    for (auto& c : cases) {
        PyObject* v = PyEval(c.expr);
        // On success the result is a reference of its own, released separately from v.
        PyObject* seq = OB(H().AsSequence(v));
        if (c.items == nullptr) {
            EXPECT_EQ(seq, nullptr) << c.expr;
            EXPECT_PYERR(PyExc_TypeError);
        } else {
            PyObject* expected = PyEval(c.items);
            EXPECT_EQ(PyObject_RichCompareBool(seq, expected, Py_EQ), 1) << c.expr;
            Py_DECREF(expected);
            Py_DECREF(seq);
        }
        Py_DECREF(v);
    }
    // A mapping proxy is no dict, and PyDict_Items would reject it, so the items have to come from
    // the general mapping protocol.
    PyObject* mapping = PyEval("__import__('types').MappingProxyType({'a': 1})");
    PyObject* items = OB(H().GetDictItems(mapping));
    PyObject* expected = PyEval("[('a', 1)]");
    EXPECT_EQ(PyObject_RichCompareBool(items, expected, Py_EQ), 1);
    PyObject* list = PyEval("[1]");
    EXPECT_EQ(H().GetDictItems(list), nullptr);  // no SystemError from the dict API
    EXPECT_PYERR(PyExc_TypeError);
    PyObject* set = OB(H().NewSet(list));
    // PySet_GET_SIZE does not check its argument, so PySet_Check has to come first in the
    // condition.
    EXPECT_TRUE(PySet_Check(set) && PySet_GET_SIZE(set) == 1);
    for (PyObject* o : {mapping, items, expected, list, set}) Py_DECREF(o);
}

TEST(Host, GetCount) {
    EXPECT_EQ(H().GetCount(nullptr), 0);
    // Objects that are not counted as containers give 1, and so does a str: 'hello' is 1, not 5.
    // The list subclass gives 2, so the list test must accept subclasses.
    struct { const char* expr; long long count; } cases[] = {
        {"5", 1}, {"bytearray(b'abc')", 3}, {"{'a': 1, 'b': 2}", 2}, {"(1, 2, 3)", 3},
        {"[1]", 1}, {"'hello'", 1}, {"type('L', (list,), {})([1, 2])", 2}};
    for (auto& c : cases) {
        PyObject* o = PyEval(c.expr);
        EXPECT_EQ(H().GetCount(o), c.count) << c.expr;
        Py_DECREF(o);
    }
}

// Get(objs, i) reads objs[i] as Python does, except that a dict's missing key is None.
TEST(Host, PositionalGet) {
    struct Case {
        const char* expr;
        int index;
        const char* expected;  // the item's repr, or null for a failure
        PyObject* error;
    };
    // For two items, -1 means index 1, while -3 becomes -1 and is out of range. With a dict the
    // number is the key, not a position. The numpy row is [[0, 1], [2, 3]], so -1 yields the whole
    // second line.
    Case cases[] = {
        {"[10, 20]", 1, "20", nullptr},
        {"[10, 20]", -1, "20", nullptr},
        {"[10, 20]", 2, nullptr, PyExc_IndexError},
        {"(10, 20)", -3, nullptr, PyExc_IndexError},
        {"{1: 'x'}", 1, "'x'", nullptr},
        {"{1: 'x'}", 2, "None", nullptr},
        {"'abc'", 1, "'b'", nullptr},
        {"range(5)", -2, "3", nullptr},
        {"__import__('numpy').arange(4).reshape(2, 2)", -1, "array([2, 3])", nullptr},
        {"type('S', (), {'__getitem__': lambda self, i: i * 10})()", 4, "40", nullptr},
        {"3.5", 0, nullptr, PyExc_TypeError},
        {"None", 0, nullptr, PyExc_TypeError},
    };
    for (const Case& c : cases) {
        PyObject* o = PyEval(c.expr);
        PyObject* item = OB(H().Get(o, c.index));
        if (c.expected == nullptr) {
            EXPECT_EQ(item, nullptr) << c.expr << "[" << c.index << "]";
            EXPECT_PYERR(c.error);
        } else {
            // Ends the test on null, since the Py_DECREF further down would crash on it.
            ASSERT_NE(item, nullptr) << c.expr << "[" << c.index << "]";
            // Comparing reprs lets one table cover ints, strings and arrays; == between arrays
            // would give another array instead of a yes or no.
            PyObject* repr = PyObject_Repr(item);
            EXPECT_STREQ(PyUnicode_AsUTF8(repr), c.expected) << c.expr << "[" << c.index << "]";
            EXPECT_NO_PYERR();
            Py_DECREF(repr);
            Py_DECREF(item);
        }
        Py_DECREF(o);
    }
    // With a number a null object is an error, whereas with a name null means "start from an
    // import", as the NamedGet test shows.
    EXPECT_EQ(H().Get(nullptr, 0), nullptr);
    EXPECT_PYERR(PyExc_TypeError);
    // Reading an element hands out exactly one new reference.
    PyObject* tup = PyEval("(object(),)");
    // Borrowed from the tuple, which therefore is released only after the last count is read.
    PyObject* elem = PyTuple_GET_ITEM(tup, 0);
    Py_ssize_t before = Py_REFCNT(elem);
    PyObject* got = OB(H().Get(tup, 0));
    EXPECT_EQ(Py_REFCNT(elem), before + 1);
    H().Release(got);
    EXPECT_EQ(Py_REFCNT(elem), before);
    Py_DECREF(tup);
}

TEST(Host, SetTakesOverOnlyForListAndTuple) {
    PyObject* x = PyEval("object()");
    // The count includes the reference that x itself holds, so the sums below count just what the
    // containers add.
    Py_ssize_t base = Py_REFCNT(x);
    PyObject* tuple = OB(H().NewTuple(2));
    Py_INCREF(x);  // the reference that Set consumes
    EXPECT_EQ(H().Set(tuple, 0, x), 0);
    // The Py_INCREF gave one and the tuple kept it. If Set took a further reference of its own,
    // this would be base + 2.
    EXPECT_EQ(Py_REFCNT(x), base + 1);
    EXPECT_EQ(PyTuple_GET_ITEM(tuple, 1), Py_None);  // unfilled places hold None
    PyObject* list = OB(H().NewList(1));
    Py_INCREF(x);
    EXPECT_EQ(H().Set(list, 0, x), 0);
    EXPECT_EQ(Py_REFCNT(x), base + 2);
    PyObject* dict = OB(H().NewDict());
    EXPECT_EQ(H().Set(dict, 0, x), 0);  // the dict takes its own reference
    EXPECT_EQ(Py_REFCNT(x), base + 3);
    PyObject* other = PyEval("5");
    // The cast gives both entries the same type, which a braced list in a range-based for needs.
    for (PyObject* container : {other, (PyObject*)nullptr}) {
        EXPECT_EQ(H().Set(container, 0, x), -1);  // not taken over
        EXPECT_EQ(PendingMessage(), std::string("expected a list, tuple or dict to store an item in, got ") +
                                        (container ? "int" : "NULL"));
        EXPECT_PYERR(PyExc_TypeError);
    }
    EXPECT_EQ(Py_REFCNT(x), base + 3);
    Py_DECREF(tuple);
    Py_DECREF(list);
    Py_DECREF(dict);
    // Each of the three containers gave back exactly one reference, so none was taken twice or
    // lost.
    EXPECT_EQ(Py_REFCNT(x), base);
    // Raises the count to base + 1; being back at base after the failed call proves that the list
    // path dropped the reference. So after -1 the caller still owns the item if the container was
    // no list or tuple, and must not release it again if it was a list.
    Py_INCREF(x);
    PyObject* shortList = OB(H().NewList(1));
    EXPECT_EQ(H().Set(shortList, 5, x), -1);  // consumed even on failure
    EXPECT_PYERR(PyExc_IndexError);
    EXPECT_EQ(Py_REFCNT(x), base);
    for (PyObject* o : {shortList, other, x}) Py_DECREF(o);
}

TEST(Host, NamedGet) {
    PyObject* os = OB(H().Get(nullptr, "os"));
    EXPECT_TRUE(PyModule_Check(os));
    // The name starts at a module to import and continues through attributes, and the result is
    // the very function object that Python itself finds.
    PyObject* join = OB(H().Get(nullptr, "os.path.join"));
    PyObject* expected = PyEval("__import__('os').path.join");
    EXPECT_EQ(join, expected);
    // A missing attribute or module fails with its error set, never None with the error pending.
    EXPECT_EQ(H().Get(nullptr, "os.nosuch"), nullptr);
    EXPECT_PYERR(PyExc_AttributeError);
    EXPECT_EQ(H().Get(os, "nosuch"), nullptr);
    EXPECT_PYERR(PyExc_AttributeError);
    // Here the first part cannot be imported, so the error is an ImportError; the cases above
    // found their module and failed on the attribute.
    EXPECT_EQ(H().Get(nullptr, "no_such_module_vemo.x"), nullptr);
    EXPECT_PYERR(PyExc_ImportError);
    // On a dict the name is one key and is not split at the dot. Splitting would look up 'a', miss
    // it, and not reach the 1.
    PyObject* dict = PyEval("{'a.b': 1}");
    PyObject* one = OB(H().Get(dict, "a.b"));
    EXPECT_EQ(PyLong_AsLong(one), 1);
    PyObject* emptyDict = PyEval("{}");
    PyObject* k = OB(H().Get(emptyDict, "k"));
    // A missing key is no failure: it gives None as a new reference, released below like the other
    // results.
    EXPECT_EQ(k, Py_None);
    EXPECT_NO_PYERR();
    // On an object that is not a dict, the dotted name is walked attribute by attribute.
    PyObject* sep = OB(H().Get(os, "path.sep"));
    EXPECT_STREQ(PyUnicode_AsUTF8(sep), "/");
    PyObject* name = OB(H().Get(os, "__name__"));
    EXPECT_STREQ(PyUnicode_AsUTF8(name), "os");
    // The walk releases every intermediate object.
    PyObject* path = PyObject_GetAttrString(os, "path");
    Py_ssize_t before = Py_REFCNT(path);
    // os.path is the intermediate object of this walk. Five rounds turn a leak of one reference
    // per walk into a difference of five, and the final value is released each time.
    for (int i = 0; i < 5; i++) H().Release(H().Get(nullptr, "os.path.sep"));
    EXPECT_EQ(Py_REFCNT(path), before);
    for (PyObject* o : {os, join, expected, dict, one, emptyDict, k, sep, name, path})
        Py_DECREF(o);
}

TEST(Host, DictOperations) {
    PyObject* dict = PyEval("{'a': 1}");
    PyObject* list = PyEval("[]");
    PyObject* key = PyUnicode_FromString("b");
    PyObject* val = PyEval("object()");
    EXPECT_FALSE(H().KVSet(list, key, val));
    EXPECT_PYERR(PyExc_TypeError);
    // The refused call must not have added anything to the list.
    EXPECT_EQ(PyList_GET_SIZE(list), 0);
    // The lookup may use the key but not keep it; a dict would hold on to it only after a store.
    EXPECT_REFS_KEPT(key, EXPECT_FALSE(H().ContainKey(dict, key)));
    Py_ssize_t valRefs = Py_REFCNT(val);
    EXPECT_TRUE(H().KVSet(dict, key, val));
    EXPECT_EQ(Py_REFCNT(val), valRefs + 1);  // the dict's own reference
    EXPECT_TRUE(H().ContainKey(dict, key));
    EXPECT_FALSE(H().ContainKey(list, key));
    std::string a = "a", z = "z";
    EXPECT_TRUE(H().DictContain(dict, a));
    EXPECT_FALSE(H().DictContain(dict, z));
    EXPECT_FALSE(H().DictContain(list, a));
    PyObject* keys = OB(H().GetDictKeys(dict));
    PyObject* items = OB(H().GetDictItems(dict));
    // Dicts keep insertion order, so 'b', stored last, comes last, and item 1 below is the pair
    // for it.
    PyObject* expectKeys = PyEval("['a', 'b']");
    EXPECT_EQ(PyObject_RichCompareBool(keys, expectKeys, Py_EQ), 1);
    EXPECT_EQ(PyList_GET_SIZE(items), 2);
    EXPECT_TRUE(PyTuple_Check(PyList_GET_ITEM(items, 1)));
    for (PyObject* o : {dict, list, key, val, keys, items, expectKeys}) Py_DECREF(o);
}

TEST(Host, CallsKeepArgumentCounts) {
    PyObject* f = PyEval("lambda a, b, c=0: (a, b, c)");
    PyObject* a = PyEval("object()");
    PyObject* b = PyEval("object()");
    // The array holds plain pointers and adds no references, so Call must neither consume its
    // arguments nor keep them.
    NimbalJitPtr args[2] = {a, b};
    Py_ssize_t ra = Py_REFCNT(a), rb = Py_REFCNT(b);
    PyObject* r = OB(H().Call(f, 2, args));
    ASSERT_NE(r, nullptr);
    // The result tuple refers to a and b, so it has to go before their counts are compared.
    Py_DECREF(r);
    EXPECT_EQ(Py_REFCNT(a), ra);
    EXPECT_EQ(Py_REFCNT(b), rb);
    PyObject* kw = PyEval("{'c': 3}");
    PyObject* r2 = OB(H().Call(f, 2, args, kw));
    // The lambda's default for c is 0, so 3 shows that the keywords arrived.
    EXPECT_EQ(PyLong_AsLong(PyTuple_GET_ITEM(r2, 2)), 3);
    Py_DECREF(r2);
    PyObject* tup = PyTuple_Pack(2, a, b);
    // This overload takes all positional arguments as one tuple; null stands for no keywords.
    PyObject* r3 = OB(H().Call(f, tup, nullptr));
    EXPECT_EQ(PyTuple_GET_ITEM(r3, 0), a);
    Py_DECREF(r3);
    Py_DECREF(tup);
    PyObject* notCallable = PyEval("5");
    EXPECT_EQ(H().Call(notCallable, 2, args), nullptr);  // fails instead of passing None on
    EXPECT_PYERR(PyExc_TypeError);
    PyObject* raising = PyEval("lambda: 1 / 0");
    // With a count of 0 the argument array may be null.
    EXPECT_EQ(H().Call(raising, 0, nullptr), nullptr);
    EXPECT_PYERR(PyExc_ZeroDivisionError);
    NimbalJitPtr withNull[2] = {a, nullptr};
    EXPECT_EQ(H().Call(f, 2, withNull), nullptr);  // a null handle is refused, not passed on
    EXPECT_PYERR(PyExc_ValueError);
    // The refused call saw a before it met the null, so a reference taken while preparing the
    // arguments must have been given back.
    EXPECT_EQ(Py_REFCNT(a), ra);
    // The variable is reused for a list, since the tuple it named is already released. A list is
    // refused here even though it has the right number of items.
    EXPECT_EQ(H().Call(f, tup = PyEval("[1, 2]"), nullptr), nullptr);
    EXPECT_PYERR(PyExc_TypeError);
    Py_DECREF(tup);
    for (PyObject* o : {f, a, b, kw, notCallable, raising}) Py_DECREF(o);
}

TEST(Host, ReferencesAndTypes) {
    PyObject* o = PyEval("object()");
    Py_ssize_t before = Py_REFCNT(o);
    // AddRef returns the count after the increase.
    EXPECT_EQ(H().AddRef(o), before + 1);
    H().Release(o);
    EXPECT_EQ(Py_REFCNT(o), before);
    H().Release(nullptr);
    PyObject* none = OB(H().GetPyNone());
    EXPECT_TRUE(H().IsNone(none));
    // A null handle is not None: it stands for no object at all.
    EXPECT_FALSE(H().IsNone(nullptr));
    Py_DECREF(none);
    EXPECT_STREQ(H().GetObjectType(nullptr), "NULL");
    // Built-in types appear by their bare name, while datetime keeps its module in front.
    struct { const char* expr; const char* type; } cases[] = {
        {"None", "NoneType"}, {"{}", "dict"}, {"__import__('datetime').datetime(2020, 1, 1)",
                                               "datetime.datetime"}};
    for (auto& c : cases) {
        PyObject* v = PyEval(c.expr);
        // This text is not handed to Free, unlike the result of to_str.
        EXPECT_STREQ(H().GetObjectType(v), c.type);
        Py_DECREF(v);
    }
    // A dict subclass passes, so the type checks are not limited to the exact type.
    PyObject* d = PyEval("type('D', (dict,), {})()");
    EXPECT_TRUE(H().IsDict(d));
    EXPECT_FALSE(H().IsList(d));
    EXPECT_FALSE(H().IsDict(nullptr));
    PyObject* mod = OB(H().Import("json"));
    EXPECT_TRUE(PyModule_Check(mod));
    EXPECT_EQ(H().Import("no_such_module_vemo"), nullptr);
    EXPECT_PYERR(PyExc_ImportError);
    for (PyObject* x : {o, d, mod}) Py_DECREF(x);
}

TEST(Host, ArraysAndBuffers) {
    PyObject* ba = PyEval("bytearray(b'xyz')");
    // The pointer leads into the bytearray's own storage, so it is good only while the object
    // lives and is not resized.
    EXPECT_EQ(H().GetDataPtr(ba), (void*)PyByteArray_AS_STRING(ba));
    PyObject* arr = PyEval("__import__('numpy').zeros((3, 4), dtype='float64')");
    ASSERT_NE(arr, nullptr);
    EXPECT_TRUE(H().IsArray(arr));
    EXPECT_FALSE(H().IsArray(ba));
    int type = 0, size = 0;
    std::vector<unsigned long long> dims{99}, strides;
    ASSERT_TRUE(H().GetDataDesc(arr, type, size, dims, strides));
    EXPECT_EQ(dims, (std::vector<unsigned long long>{99, 3, 4}));  // appended, not cleared
    // Strides are in bytes: a row of four 8-byte items takes 32, and one item takes 8.
    EXPECT_EQ(strides, (std::vector<unsigned long long>{32, 8}));
    EXPECT_EQ(size, 8);
    EXPECT_EQ(type, 12);
    std::vector<unsigned long long> untouched;
    // One vector serves for both outputs, so a write to either would show. A failed call leaves
    // them as they were.
    EXPECT_FALSE(H().GetDataDesc(ba, type, size, untouched, untouched));
    EXPECT_TRUE(untouched.empty());
    // Only numbers stored in the other byte order are swapped; records have no order of their own.
    struct { const char* expr; bool swapped; } orders[] = {
        {"__import__('numpy').zeros(2, '>f8')", true}, {"__import__('numpy').zeros(2, '<i4')", false},
        {"__import__('numpy').zeros(2, '>i1')", false}, {"__import__('numpy').zeros(2, 'f8,>i4')", false},
        {"[1.0]", false}};
    // A single byte has no order, so '>i1' is not swapped. '<i4' expects a little-endian machine,
    // and the record counts as unswapped although one of its fields is big-endian.
    for (auto& c : orders) {
        PyObject* o = PyEval(c.expr);
        EXPECT_EQ(H().IsByteSwapped(o), c.swapped) << c.expr;
        Py_DECREF(o);
    }
    EXPECT_FALSE(H().IsByteSwapped(nullptr));
    EXPECT_NO_PYERR();
    PyObject* list = PyEval("[1.0]");
    EXPECT_EQ(H().GetDataPtr(list), nullptr);  // no buffer: fails with the error set
    EXPECT_PYERR(PyExc_TypeError);
    Py_DECREF(list);
    unsigned long long shape[2] = {2, 5};
    PyObject* made = OB(H().NewArray(2, shape, 5 /* int32 */));
    ASSERT_NE(made, nullptr);
    PyObject* dtype = PyObject_GetAttrString(made, "dtype");
    PyObject* dtypeName = PyObject_Str(dtype);
    EXPECT_STREQ(PyUnicode_AsUTF8(dtypeName), "int32");
    PyObject* shapeObj = PyObject_GetAttrString(made, "shape");
    PyObject* expectShape = PyEval("(2, 5)");
    EXPECT_EQ(PyObject_RichCompareBool(shapeObj, expectShape, Py_EQ), 1);
    EXPECT_NE(H().GetDataPtr(made), nullptr);
    // The caller is the sole owner of the new array, and the GetDataPtr call just before left no
    // reference behind.
    EXPECT_EQ(Py_REFCNT(made), 1);
    for (PyObject* o : {ba, arr, made, dtype, dtypeName, shapeObj, expectShape}) Py_DECREF(o);
}
