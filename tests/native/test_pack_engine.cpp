// PackEngine at the native level: the host pack slots, reference counts, and the decoder over
// damaged and hostile bytes (read from exactly-sized heap buffers, so a sanitizer sees any over-read).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pack/BlockStream.h"
#include "pack/PackEngine.h"
#include "host/VemoJitHost.h"
#include "chunk_class.h"
#include "py_helpers.h"
#include "small_blocks.h"

static VemoJitHost& H() { return VemoJitHost::I(); }
#define OB(p) ((PyObject*)(p))

// Decodes bytes held in a heap block of exactly their size; new references, null entries kept.
static std::vector<PyObject*> Decode(const std::string& bytes, bool* failed = nullptr) {
    char* buf = new char[bytes.size()];
    if (!bytes.empty()) memcpy(buf, bytes.data(), bytes.size());
    std::vector<PyObject*> values;
    {
        BlockStream stream(buf, (STREAM_SIZE)bytes.size(), false);
        PackEngine engine;
        values = engine.Unpack<PyObject*>(stream);
        if (failed) *failed = engine.Failed();
    }
    delete[] buf;
    return values;
}

// The decoded values as "repr | repr | null", releasing them.
static std::string Show(std::vector<PyObject*>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); i++) {
        if (i) out += " | ";
        if (values[i] == nullptr) {
            out += "null";
            continue;
        }
        PyObject* r = PyObject_Repr(values[i]);
        out += r ? PyUnicode_AsUTF8(r) : "<repr failed>";
        Py_XDECREF(r);
        Py_DECREF(values[i]);
    }
    values.clear();
    return out;
}

static std::string LE(long long v, int n) {
    std::string s((size_t)n, '\0');
    for (int i = 0; i < n; i++) s[(size_t)i] = (char)(v >> (8 * i));
    return s;
}

static std::string Packed(const char* expr) {
    PyObject* value = PyEval(expr);
    std::vector<void*> objs{value};
    PyObject* bytes = OB(H().Pack(objs));
    Py_DECREF(value);
    if (bytes == nullptr) {
        PyErr_Print();
        ADD_FAILURE() << "Pack failed for " << expr;
        return "";
    }
    std::string s(PyByteArray_AS_STRING(bytes), (size_t)PyByteArray_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return s;
}

TEST(PackSlots, EmptyInputs) {
    std::vector<void*> none;
    PyObject* bytes = OB(H().Pack(none));
    ASSERT_NE(bytes, nullptr);
    EXPECT_TRUE(PyByteArray_CheckExact(bytes));
    EXPECT_EQ(PyByteArray_GET_SIZE(bytes), 0);
    std::vector<void*> out{(void*)1};
    EXPECT_TRUE(H().Unpack(bytes, out));
    EXPECT_TRUE(out.empty());
    Py_DECREF(bytes);
}

TEST(PackSlots, PackAndUnpackSeveralValuesKeepingReferences) {
    PyObject* list = PyEval("[1, 'two', (3.0, None)]");
    PyObject* text = PyEval("'x'");
    Py_ssize_t listRefs = Py_REFCNT(list);
    std::vector<void*> objs{list, nullptr, text};
    PyObject* bytes = OB(H().Pack(objs));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Py_REFCNT(list), listRefs);
    std::vector<void*> out;
    ASSERT_TRUE(H().Unpack(bytes, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(PyObject_RichCompareBool(OB(out[0]), list, Py_EQ), 1);
    EXPECT_EQ(Py_REFCNT(OB(out[0])), 1);  // a new object owned by the caller alone
    EXPECT_EQ(out[1], nullptr);           // a top-level None (here a null handle) is no object
    EXPECT_EQ(PyObject_RichCompareBool(OB(out[2]), text, Py_EQ), 1);
    for (void* p : out) H().Release(p);
    Py_DECREF(bytes);
    Py_DECREF(list);
    Py_DECREF(text);
}

// Numbers, None, bools and short ASCII text go straight into the room of a block: runs that fill
// blocks, end inside one and follow other values must give the bytes one growing buffer gets,
// whatever the block size.
TEST(PackSlots, PlainValuesAcrossBlocksGiveTheBytesOfOneBuffer) {
    PyObject* value = PyEval("[[1.5, 2, -3, 2**31, 'x', 0.25, -2**30, 2**30, None, True] * 7,"
                             " (4, 5.5, '', 'ab' * 9, '\\u00e9t\\u00e9', 'c' * 70, False), [],"
                             " [2**40, 6], {'k': [7, 8.5], 'name': 'x' * 12, 3: None,"
                             " '\\u00e9': True, (1, 'y'): 'z', 'n': 2**40}]");
    std::vector<void*> one{value};
    PyObject* whole = PackEngine::PackToByteArray(one);
    ASSERT_NE(whole, nullptr);
    std::string expected(PyByteArray_AS_STRING(whole), (size_t)PyByteArray_GET_SIZE(whole));
    for (long long size : {7, 9, 10, 23, 64, 4096}) {
        SmallBlocks blocks(size);
        ASSERT_TRUE(H().PackTo(value, &blocks));
        std::string bytes;
        for (int i = 0; i < blocks.BlockNum(); i++) {
            blockInfo& b = blocks.GetBlockInfo(i);
            bytes.append(b.buf, (size_t)b.data_size);
        }
        EXPECT_EQ(bytes, expected) << "blocks of " << size;
        PyObject* back = OB(H().UnpackFrom(&blocks));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(PyObject_RichCompareBool(back, value, Py_EQ), 1) << "blocks of " << size;
        Py_DECREF(back);
    }
    Py_DECREF(whole);
    Py_DECREF(value);
}

TEST(PackSlots, UnpackRefusesWhatIsNotABytearray) {
    PyObject* bytes = PyEval("b'i\\x01\\x00\\x00\\x00'");
    std::vector<void*> out{(void*)1};
    EXPECT_FALSE(H().Unpack(bytes, out));
    EXPECT_PYERR(PyExc_TypeError);
    EXPECT_FALSE(H().Unpack(nullptr, out));
    EXPECT_PYERR(PyExc_TypeError);
    EXPECT_EQ(out.size(), 1u);  // left as it was
    Py_DECREF(bytes);
}

TEST(PackSlots, PackToAndUnpackFromAProviderOfSmallBlocks) {
    PyObject* value = PyEval("{'key': ['a' * 40, b'\\x00' * 9, 2**40], 'n': None}");
    SmallBlocks blocks(7);
    ASSERT_TRUE(H().PackTo(value, &blocks));
    EXPECT_GT(blocks.BlockNum(), 10);
    PyObject* back = OB(H().UnpackFrom(&blocks));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(PyObject_RichCompareBool(back, value, Py_EQ), 1);
    Py_DECREF(back);

    SmallBlocks two(5);
    PyObject* first = PyEval("'first'");
    ASSERT_TRUE(H().PackTo(first, &two));
    ASSERT_TRUE(H().PackTo(value, &two));  // a second value is not read
    back = OB(H().UnpackFrom(&two));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(PyObject_RichCompareBool(back, first, Py_EQ), 1);
    Py_DECREF(back);
    {
        VemoStream reader;  // both values are there, one after the other
        reader.SetProvider(&two);
        PackEngine engine;
        std::vector<PyObject*> both = engine.Unpack<PyObject*>(reader);
        ASSERT_EQ(both.size(), 2u);
        EXPECT_EQ(PyObject_RichCompareBool(both[0], first, Py_EQ), 1);
        EXPECT_EQ(PyObject_RichCompareBool(both[1], value, Py_EQ), 1);
        for (PyObject* v : both) Py_DECREF(v);
    }

    SmallBlocks empty(5);
    EXPECT_EQ(H().UnpackFrom(&empty), nullptr);
    EXPECT_NO_PYERR();
    Py_DECREF(first);
    Py_DECREF(value);
}

// Header and data of an array record cross many blocks; a Fortran-ordered array keeps its order.
TEST(PackSlots, ArraysThroughAProviderOfSmallBlocks) {
    PyObject* array = PyEval("__import__('numpy').arange(60.0).reshape(10, 6).T");
    PyObject* describe = PyEval(
        "lambda a: (type(a).__name__, a.dtype.str, a.shape, a.flags.f_contiguous, a.tobytes('A'))");
    ASSERT_NE(array, nullptr);
    SmallBlocks blocks(7);
    ASSERT_TRUE(H().PackTo(array, &blocks));
    ASSERT_TRUE(H().PackTo(array, &blocks));
    VemoStream reader;
    reader.SetProvider(&blocks);
    PackEngine engine;
    std::vector<PyObject*> back = engine.Unpack<PyObject*>(reader);
    ASSERT_EQ(back.size(), 2u);
    PyObject* want = PyObject_CallOneArg(describe, array);
    for (PyObject* got : back) {
        ASSERT_NE(got, nullptr);
        PyObject* seen = PyObject_CallOneArg(describe, got);
        EXPECT_EQ(PyObject_RichCompareBool(seen, want, Py_EQ), 1);
        Py_XDECREF(seen);
        Py_DECREF(got);
    }
    EXPECT_NO_PYERR();
    Py_XDECREF(want);
    Py_DECREF(describe);
    Py_DECREF(array);
}

TEST(PackSlots, PackFailuresSetAnError) {
    PyObject* bad = PyEval("[1, object()]");
    std::vector<void*> objs{bad};
    EXPECT_EQ(H().Pack(objs), nullptr);
    EXPECT_PYERR(PyExc_TypeError);
    SmallBlocks full(4, 1);
    PyObject* text = PyEval("'longer than four bytes'");
    EXPECT_FALSE(H().PackTo(text, &full));
    EXPECT_PYERR(PyExc_BufferError);
    Py_DECREF(bad);
    Py_DECREF(text);
}

// An 'M' record of an .npy image: a version 1.0 header of descr and shape (as numpy writes it,
// padded to 64 bytes), then data.
static std::string NpyRecord(const std::string& descr, const std::string& shape,
                             const std::string& data = "") {
    std::string text =
        "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    text += std::string(63 - (10 + text.size()) % 64, ' ') + "\n";
    std::string image = "\x93NUMPY\x01" + std::string(1, '\0') + LE((long long)text.size(), 2) +
                        text + data;
    return "M" + LE((long long)image.size(), 8) + image;
}

// A '$' record of the Chunk class whose payload declares count bytes and holds text.
static std::string ChunkRecord(long long count, const std::string& text) {
    Chunk();
    std::string payload = LE(count, 4) + text;
    return "$Tavlo::packlib.mod.Chunk=1" + std::string(1, '\0') + LE((long long)payload.size(), 8) +
           payload;
}

// Damaged and hostile inputs: what each decodes to, never with an error left set.
TEST(PackDecoder, DamagedAndHostileBytes) {
    std::string npyHeader = Packed("__import__('numpy').zeros(4, 'int64')").substr(9, 128);
    struct {
        std::string name, bytes, expect;
    } cases[] = {
        {"empty", "", ""},
        {"end byte", std::string(1, '\0'), "null"},
        {"unknown tag", "Z", "null"},
        {"int cut short", "i\x01\x02", "513 | null | null"},
        {"int64", "q" + LE(-(1LL << 40), 8), "-1099511627776"},
        {"bool other than 1", "b\x07", "True"},
        {"bytes, huge length", "B" + LE(1LL << 62, 8) + "i" + LE(5, 4), "null | 5"},
        {"bytes, negative length", "A" + LE(-1, 8), "null"},
        {"bytes, length beyond the data", "B" + LE(3, 8) + "N", "null | null"},
        {"bytes, length cut short", std::string("B\x01\x00", 3), "null | null | null"},
        {"str not UTF-8", std::string("s\xff\xfe\0", 4), "null"},
        {"str unterminated", "sab", "null"},
        {"list unterminated", "li" + LE(1, 4), "[1]"},
        {"list with unknown tag and None", std::string("lZN\0", 4), "[None]"},
        {"dict key without value", std::string("dsk\0", 4), "{}"},
        {"dict unhashable key", std::string("dl\0i", 4) + LE(1, 4) + std::string("sk\0i", 4) +
                                    LE(2, 4) + std::string(1, '\0'),
         "{'k': 2}"},
        {"set unhashable item", std::string("Sl\0i", 4) + LE(3, 4) + std::string(1, '\0'), "{3}"},
        {"tuple", std::string("tNi", 3) + LE(4, 4) + std::string(1, '\0'), "(None, 4)"},
        {"frozenset", std::string("Ri", 2) + LE(4, 4) + std::string(1, '\0'), "frozenset({4})"},
        {"range step 0", "r" + LE(0, 4) + LE(5, 4) + LE(0, 4), "null"},
        {"datetime month 13", "T" + LE(2020, 4) + LE(13, 4) + LE(1, 4) + std::string(16, '\0') +
                                  std::string(1, '\0'),
         "null"},
        {"datetime fold 2", "T" + LE(2020, 4) + LE(1, 4) + LE(1, 4) + std::string(16, '\0') + "\x02",
         "null"},
        {"datetime cut short", "T" + LE(2020, 4), "null | null | null | null | null"},
        {"numpy garbage", "M" + LE(6, 8) + "abcdef", "null"},
        {"numpy header declaring more data", "M" + LE((long long)npyHeader.size() + 8, 8) +
                                                 npyHeader + std::string(8, '\0'),
         "null"},
        {"numpy length beyond the data", "M" + LE(100, 8) + "N", "null | null"},
        // sizes declared by the data never reserve more than the data holds
        {"numpy plain header", NpyRecord("<i2", "(2,)", LE(0x20001, 4)),
         "array([1, 2], dtype=int16)"},
        {"numpy U0 of 2**40 items", NpyRecord("<U0", "(1099511627776,)"), "null"},
        {"numpy S0 of 2**40 items", NpyRecord("|S0", "(1099511627776,)"), "null"},
        {"numpy shape product beyond 64 bits", NpyRecord("<f8", "(4294967296, 4294967296, 16)"),
         "null"},
        {"numpy V0 shape product beyond 64 bits", NpyRecord("|V0", "(4294967296, 4294967296)"),
         "null"},
    };
    for (auto& c : cases) {
        bool failed = true;
        std::vector<PyObject*> values = Decode(c.bytes, &failed);
        EXPECT_FALSE(failed) << c.name;
        EXPECT_NO_PYERR();
        EXPECT_EQ(Show(values), c.expect) << c.name;
    }
}

// The record's length bounds the payload, and the bytes left of it bound what serialize reserves.
TEST(PackDecoder, RecordsDeclaringMoreThanTheDataHold) {
    struct {
        std::string name, bytes, text;  // text: the Chunk read, "-" for no object
    } cases[] = {
        {"whole", ChunkRecord(2, "ab"), "ab"},
        {"count beyond the record", ChunkRecord(0x7fffffff, "ab"), ""},
        {"count one beyond the record", ChunkRecord(3, "ab"), ""},
        {"length beyond the data", ChunkRecord(2, "ab").replace(28, 8, LE(1LL << 60, 8)), "-"},
    };
    for (auto& c : cases) {
        bool failed = true;
        std::vector<PyObject*> values = Decode(c.bytes, &failed);
        EXPECT_FALSE(failed) << c.name;
        EXPECT_NO_PYERR();
        ASSERT_FALSE(values.empty()) << c.name;
        EXPECT_EQ(values[0] ? ChunkClass::Text(values[0]) : "-", c.text) << c.name;
        for (PyObject* v : values) Py_XDECREF(v);
    }
}

TEST(PackDecoder, DeepNestingRaisesRecursionError) {
    for (char tag : {'l', 'd', 't', 'S'}) {
        bool failed = false;
        std::vector<PyObject*> values = Decode(std::string(200000, tag), &failed);
        EXPECT_TRUE(failed) << tag;
        EXPECT_TRUE(values.empty());
        EXPECT_PYERR(PyExc_RecursionError);
    }
    // With the interpreter's limit raised far up, the engine's own bound still holds the C stack.
    PyObject* sys = PyImport_ImportModule("sys");
    PyObject* oldLimit = PyObject_CallMethod(sys, "getrecursionlimit", nullptr);
    Py_XDECREF(PyObject_CallMethod(sys, "setrecursionlimit", "i", 10000000));
    bool failed = false;
    std::vector<PyObject*> values = Decode(std::string(1000000, 'l'), &failed);
    EXPECT_TRUE(failed);
    EXPECT_PYERR(PyExc_RecursionError);
    PyObject* deep = PyEval("(lambda: [x := [], [x := [x] for _ in range(1000000)], x][2])()");
    std::vector<void*> objs{deep};
    EXPECT_EQ(H().Pack(objs), nullptr);
    EXPECT_PYERR(PyExc_RecursionError);
    Py_XDECREF(deep);
    Py_XDECREF(PyObject_CallMethod(sys, "setrecursionlimit", "O", oldLimit));
    Py_XDECREF(oldLimit);
    Py_XDECREF(sys);

    failed = true;
    std::vector<PyObject*> shallow = Decode(std::string(50, 'l'), &failed);  // unterminated, fine
    EXPECT_FALSE(failed);
    EXPECT_EQ(shallow.size(), 1u);
    for (PyObject* v : shallow) Py_XDECREF(v);
}

// Random and mutated inputs: every decode ends, leaves no error unless it failed on nesting or on a
// record of a class no module binds, and
// (under the sanitizers) reads nothing outside the buffer and allocates nothing huge. The seeds
// hold arrays, an .npy header of a zero-size type with 2**40 items and Chunk records, one of them
// counting far more bytes than it holds.
TEST(PackDecoder, RandomAndMutatedInputs) {
    const std::string seeds[] = {
        Packed("[1, -2**40, 2.5, 3j, 'text', b'by', bytearray(b'ba'), (None, True), {'k': {1, 2}},"
               " frozenset({3}), range(1, 9, 2),"
               " __import__('datetime').datetime(2020, 1, 2, 3, 4, 5)]"),
        Packed("[__import__('numpy').arange(6, dtype='<i4').reshape(2, 3), 'after']"),
        "l" + NpyRecord("<U0", "(1099511627776,)") + NpyRecord("|S1", "(3,)", "abc") + '\0',
        "l" + ChunkRecord(2, "ab") + "$=1" + ChunkRecord(0x7fffffff, "ab").substr(27) + '\0',
    };
    const std::string tags = "NdtlSRrbiqfcsBATM$";
    std::mt19937 rng(1234);
    for (int round = 0; round < 6000; round++) {
        std::string bytes;
        if (round % 2 == 0) {
            bytes = seeds[(size_t)(round / 2) % (sizeof seeds / sizeof seeds[0])];
            int edits = 1 + (int)(rng() % 4);
            for (int e = 0; e < edits; e++) {
                size_t at = rng() % bytes.size();
                switch (rng() % 4) {
                    case 0: bytes[at] = (char)rng(); break;
                    case 1: bytes[at] = tags[rng() % tags.size()]; break;
                    case 2: bytes.erase(at, 1 + rng() % 8); break;
                    default: bytes.resize(at); break;
                }
                if (bytes.empty()) break;
            }
        } else {
            bytes.resize(rng() % 64);
            for (char& ch : bytes) ch = rng() % 3 ? tags[rng() % tags.size()] : (char)rng();
        }
        bool failed = false;
        std::vector<PyObject*> values = Decode(bytes, &failed);
        if (failed) {
            // Nesting too deep, or a record of a class that no module binds.
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RecursionError) ||
                        PyErr_ExceptionMatches(PyExc_ImportError))
                << "round " << round;
            PyErr_Clear();
        } else {
            EXPECT_FALSE(PyErr_Occurred()) << "round " << round;
            PyErr_Clear();
        }
        for (PyObject* v : values) Py_XDECREF(v);
    }
}
