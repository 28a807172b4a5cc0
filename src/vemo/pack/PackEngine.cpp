// PackEngine: the encoder, one value at a time, and the nesting guard shared with the decoder.
#include "pack/PackEngine.h"

#include <pthread.h>

#include <climits>
#include <cstring>

#include "pack/pack_format.h"

#include "host/compact_int.h"
#include "pack/room_writer.h"
#include "short_text.h"

// Beyond the interpreter's own recursion limit, a hard bound that keeps the C stack safe when a
// program raises that limit far up.
static const int kMaxNesting = 5000;

PackEngine::PackEngine() : endChar(0), m_depth(0), m_failed(false) {}

PackEngine::~PackEngine() {
    m_shortNameMap.clear();
    m_shortNameFromIdMap.clear();
}

// Clearing an empty table would still wipe its buckets.
template <class Map>
static void ClearIfUsed(Map& map) {
    if (!map.empty()) map.clear();
}

void PackEngine::Reset() {
    ClearIfUsed(m_shortNameMap);
    ClearIfUsed(m_shortNameFromIdMap);
    ClearIfUsed(m_shortIdOfState);
    ClearIfUsed(m_classOfName);
    ClearIfUsed(m_classOfShortHeader);
    m_items.clear();
    m_depth = 0;
    m_failed = false;
}

template <typename T>
bool PackEngine::PackAll(VemoStream& stream, std::vector<T>& pInObs) {
    for (T handle : pInObs) {
        Tavlo::Object obj((NimbalJitPtr)handle, true);
        if (!DoPack(stream, obj)) return false;
    }
    return true;
}

bool PackEngine::Pack(VemoStream& stream, std::vector<PyObject*>& pInObs) {
    return PackAll(stream, pInObs);
}

bool PackEngine::Pack(VemoStream& stream, std::vector<void*>& pInObs) {
    return PackAll(stream, pInObs);
}

bool PackEngine::DoPack(VemoStream& stream, Tavlo::Object& obj) {
    return PackValue(stream, (PyObject*)obj.ptr());
}

// Stack this thread keeps free for what runs below the deepest nested value: a bound class's
// serialize runs native and interpreter frames between two levels, so a level's stack use varies.
static const size_t kStackReserve = 512 * 1024;
static const int kStackCheckEvery = 4;

// Bytes of stack left below the caller on this thread; SIZE_MAX when the bounds are unknown.
// Of the initial-exec model, so that every container entered reads them without a resolver call.
static size_t StackLeft() {
    static thread_local char* lowest __attribute__((tls_model("initial-exec"))) = nullptr;
    static thread_local bool known __attribute__((tls_model("initial-exec"))) = false;
    if (!known) {
        known = true;
        pthread_attr_t attr;
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) lowest = (char*)addr;
            pthread_attr_destroy(&attr);
        }
    }
    char here;
    return lowest == nullptr || &here < lowest ? SIZE_MAX : (size_t)(&here - lowest);
}

bool PackEngine::EnterNesting(const char* where) {
    if (m_depth >= kMaxNesting) {
        PyErr_Format(PyExc_RecursionError, "maximum nesting depth of %d exceeded%s", kMaxNesting,
                     where);
        return false;
    }
    // The stack is looked at every few levels: the reserve is far more than a few levels take.
    if (m_depth % kStackCheckEvery == 0 && StackLeft() < kStackReserve) {
        PyErr_Format(PyExc_RecursionError, "values nested too deeply for the stack%s", where);
        return false;
    }
    if (Py_EnterRecursiveCall(where)) return false;
    m_depth++;
    return true;
}

void PackEngine::LeaveNesting() {
    m_depth--;
    Py_LeaveRecursiveCall();
}

// ---- encoder ------------------------------------------------------------------------------------

bool PackEngine::StreamFull() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_BufferError, "vemo.Pack: the stream could not take more bytes");
    return false;
}

// A tag followed by a 64-bit length and the bytes.
bool PackEngine::WriteSized(VemoStream& stream, char tag, const char* data, STREAM_SIZE size) {
    return WriteSizedHead(stream, tag, size) && Write(stream, data, size);
}

bool PackEngine::WriteSizedHead(VemoStream& stream, char tag, STREAM_SIZE size) {
    char head[9];
    head[0] = tag;
    PutLE(head + 1, (uint64_t)size, 8);
    return Write(stream, head, 9);
}

bool PackEngine::UnsupportedType(PyObject* o) {
    PyErr_Format(PyExc_TypeError,
                 "vemo.Pack: expected None, bool, int, float, complex, str, bytes, bytearray, "
                 "tuple, list, dict, set, frozenset, range, datetime.datetime, numpy.ndarray or an "
                 "instance of a class bound with serialization=1, got an object of type '%s'",
                 Py_TYPE(o)->tp_name);
    return false;
}

// Only the built-in types themselves: a subclass (or a foreign type that shares a name) is not
// written as its base, since it would come back as something else.
bool PackEngine::PackValue(VemoStream& stream, PyObject* o) {
    if (o == nullptr || o == Py_None) return WriteTag(stream, PackTag::None);
    int plain = PackPlain(stream, o);
    if (plain >= 0) return plain != 0;
    PyTypeObject* t = Py_TYPE(o);
    char buf[17];
    if (t == &PyBool_Type) return WriteTagged<1>(stream, PackTag::Bool, o == Py_True ? 1 : 0);
    if (t == &PyList_Type) return PackSequence(stream, PackTag::List, o);
    if (t == &PyTuple_Type) return PackSequence(stream, PackTag::Tuple, o);
    if (t == &PyDict_Type) return PackDict(stream, o);
    if (t == &PyBytes_Type)
        return WriteSized(stream, PackTag::Bytes, PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
    if (t == &PyByteArray_Type)
        return WriteSized(stream, PackTag::ByteArray, PyByteArray_AS_STRING(o),
                          PyByteArray_GET_SIZE(o));
    if (t == &PySet_Type) return PackIterable(stream, PackTag::Set, o);
    if (t == &PyFrozenSet_Type) return PackIterable(stream, PackTag::FrozenSet, o);
    if (t == &PyComplex_Type) {
        Py_complex c = PyComplex_AsCComplex(o);
        buf[0] = PackTag::Complex;
        PutLE(buf + 1, DoubleBits(c.real), 8);
        PutLE(buf + 9, DoubleBits(c.imag), 8);
        return Write(stream, buf, 17);
    }
    if (t == &PyRange_Type) return PackRange(stream, o);
    return PackOther(stream, o);
}

// An exact int, str or float: 1 when written, 0 with an error set, -1 for any other value (left
// to PackValue). Writing these runs no Python code, so a container's item needs no reference of
// its own while it is written.
int PackEngine::PackPlain(VemoStream& stream, PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyLong_Type) return PackInt(stream, o);
    if (t == &PyUnicode_Type) return PackStr(stream, o);
    if (t == &PyFloat_Type)
        return WriteTagged<8>(stream, PackTag::Float, DoubleBits(PyFloat_AS_DOUBLE(o)));
    return -1;
}

// A container's item: a reference of its own is held while anything but a plain value is written,
// since a container may change while an item runs Python code (numpy.save, a class's serialize).
bool PackEngine::PackItem(VemoStream& stream, PyObject* item) {
    int plain = PackPlain(stream, item);
    if (plain >= 0) return plain != 0;
    Py_INCREF(item);
    bool ok = PackValue(stream, item);
    Py_DECREF(item);
    return ok;
}

// 'i' with 32 bits where the value fits, else 'q' with 64; larger ints cannot be written.
bool PackEngine::PackInt(VemoStream& stream, PyObject* o) {
    long long small = 0;
    if (CompactInt(o, small)) return WriteTagged<4>(stream, PackTag::Int, (uint64_t)small);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) {
        PyObject* bits = PyObject_CallMethod(o, "bit_length", nullptr);
        if (bits == nullptr) return false;
        PyErr_Format(PyExc_OverflowError,
                     "vemo.Pack: expected an int that fits in 64 bits, got one of %S bits", bits);
        Py_DECREF(bits);
        return false;
    }
    if (v == -1 && PyErr_Occurred()) return false;
    if (v >= INT32_MIN && v <= INT32_MAX) return WriteTagged<4>(stream, PackTag::Int, (uint64_t)v);
    return WriteTagged<8>(stream, PackTag::Int64, (uint64_t)v);
}

// The error for text with a NUL, which could not be told from its end.
static bool NulInText(const char* text, Py_ssize_t size) {
    PyErr_Format(PyExc_ValueError,
                 "vemo.Pack: expected a str without NUL characters, got one with a NUL at UTF-8 "
                 "byte %zd",
                 (Py_ssize_t)((const char*)memchr(text, 0, (size_t)size) - text));
    return false;
}

// UTF-8 text and its NUL. Short text is checked as it is copied: text with a NUL leaves its bytes
// in the stream, as any value that fails halfway does, and Pack gives no result.
bool PackEngine::PackStr(VemoStream& stream, PyObject* o) {
    Py_ssize_t size = 0;
    const char* text;  // owned by o
    if (IsAsciiStr(o)) {  // its characters are its UTF-8 bytes
        text = (const char*)PyUnicode_1BYTE_DATA(o);
        size = PyUnicode_GET_LENGTH(o);
    } else {
        text = PyUnicode_AsUTF8AndSize(o, &size);
        if (text == nullptr) return false;
    }
    char* p = (size_t)size <= short_text::kMaxSize ? stream.WritePlace(size + 2) : nullptr;
    if (p != nullptr) {
        p[0] = PackTag::Str;
        return short_text::CopyText(p + 1, text, (size_t)size) || NulInText(text, size);
    }
    if (memchr(text, 0, (size_t)size) != nullptr) return NulInText(text, size);
    return WriteTag(stream, PackTag::Str) && Write(stream, text, size + 1);
}

bool PackEngine::PackRange(VemoStream& stream, PyObject* o) {
    static const char* fields[3] = {"start", "stop", "step"};
    char buf[13];
    buf[0] = PackTag::Range;
    for (int i = 0; i < 3; i++) {
        PyObject* field = PyObject_GetAttrString(o, fields[i]);
        if (field == nullptr) return false;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(field, &overflow);
        Py_DECREF(field);
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
            PyErr_Format(PyExc_OverflowError,
                         "vemo.Pack: expected a range whose start, stop and step fit in 32 bits, "
                         "got one whose %s does not",
                         fields[i]);
            return false;
        }
        PutLE(buf + 1 + 4 * i, (uint64_t)v, 4);
    }
    return Write(stream, buf, 13);
}

// tuple and list: items by index, the size read again at every step.
bool PackEngine::PackSequence(VemoStream& stream, char tag, PyObject* o) {
    if (!EnterNesting(" while packing with vemo.Pack")) return false;
    bool ok = WriteTag(stream, tag);
    bool isList = tag == PackTag::List;
    RoomWriter room(stream);
    for (Py_ssize_t i = 0; ok && i < (isList ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); i++) {
        PyObject* item = isList ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
        if (room.Put(item)) continue;
        room.Flush();
        ok = PackItem(stream, item);
    }
    room.Flush();
    LeaveNesting();
    return ok && WriteTag(stream, endChar);
}

// set and frozenset, in iteration order.
bool PackEngine::PackIterable(VemoStream& stream, char tag, PyObject* o) {
    PyObject* it = PyObject_GetIter(o);
    if (it == nullptr) return false;
    if (!EnterNesting(" while packing with vemo.Pack")) {
        Py_DECREF(it);
        return false;
    }
    bool ok = WriteTag(stream, tag);
    while (ok) {
        PyObject* item = PyIter_Next(it);
        if (item == nullptr) {
            ok = !PyErr_Occurred();
            break;
        }
        ok = PackValue(stream, item);
        Py_DECREF(item);
    }
    LeaveNesting();
    Py_DECREF(it);
    return ok && WriteTag(stream, endChar);
}

// A dict entry whose key the room did not take. A plain key runs no Python code; any other key
// may, and may change the dict, so key and value are held while they are written.
bool PackEngine::PackEntry(VemoStream& stream, PyObject* key, PyObject* value) {
    int plain = PackPlain(stream, key);
    if (plain >= 0) return plain != 0 && PackItem(stream, value);
    Py_INCREF(key);
    Py_INCREF(value);
    bool ok = PackValue(stream, key) && PackValue(stream, value);
    Py_DECREF(key);
    Py_DECREF(value);
    return ok;
}

bool PackEngine::PackDict(VemoStream& stream, PyObject* o) {
    if (!EnterNesting(" while packing with vemo.Pack")) return false;
    bool ok = WriteTag(stream, PackTag::Dict);
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(o);
    PyObject *key, *value;
    RoomWriter room(stream);
    while (ok && PyDict_Next(o, &pos, &key, &value)) {
        if (!room.Put(key)) {
            room.Flush();
            ok = PackEntry(stream, key, value);
        } else if (!room.Put(value)) {
            room.Flush();
            ok = PackItem(stream, value);
        } else {
            continue;  // neither ran Python code: the dict is as it was
        }
        if (ok && PyDict_GET_SIZE(o) != size) {
            PyErr_SetString(PyExc_RuntimeError,
                            "vemo.Pack: dictionary changed size during packing");
            ok = false;
        }
    }
    room.Flush();
    LeaveNesting();
    return ok && WriteTag(stream, endChar);
}

// Types known by name: datetime.datetime and numpy.ndarray, whose modules may not be loaded.
bool PackEngine::PackOther(VemoStream& stream, PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    if (strcmp(name, "datetime.datetime") == 0) return PackDateTime(stream, o);
    if (strcmp(name, "numpy.ndarray") == 0) return PackNumpy(stream, o);
    return PackNative(stream, o);
}
