// PackEngine decoder: the top-level loop, one value per tag, and the byte-array entry points.
// Damaged data never stops decoding: what cannot be decoded becomes no object and reading goes on.
#include <new>

#include "pack/BlockStream.h"
#include "pack/byte_array_stream.h"
#include "pack/collector_pause.h"
#include "pack/PackEngine.h"
#include "pack/pack_format.h"
#include "short_text.h"
#include "str_from_utf8.h"

static const char* kWhere = " while unpacking with vemo.Unpack";

template <typename T>
std::vector<T> PackEngine::Unpack(VemoStream& stream, size_t maxValues) {
    std::vector<T> result;
    m_failed = false;
    while (result.size() < maxValues && !stream.IsEOS()) {
        UnpackAction act = UnpackAction::None;
        PyObject* value = nullptr;
        if (!UnpackValue(stream, value, act)) {
            for (T handle : result) Py_XDECREF((PyObject*)handle);
            result.clear();
            m_failed = true;
            break;
        }
        if (value == Py_None) Py_CLEAR(value);  // a top-level None is no object
        result.push_back((T)value);
    }
    return result;
}

template std::vector<void*> PackEngine::Unpack<void*>(VemoStream& stream, size_t maxValues);
template std::vector<PyObject*> PackEngine::Unpack<PyObject*>(VemoStream& stream,
                                                              size_t maxValues);

// Errors about the data itself (an invalid text, date or range, an unhashable key) leave the value
// out; recursion, memory and interrupts stop decoding.
bool PackEngine::DataError() {
    if (PyErr_ExceptionMatches(PyExc_RecursionError) ||
        PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
        return false;
    PyErr_Clear();
    return true;
}

bool PackEngine::UnpackValue(VemoStream& stream, PyObject*& out, UnpackAction& act, bool dictKey) {
    out = nullptr;
    char tag = 0;
    if (!stream.fetchchar(tag) || tag == endChar) {
        act = UnpackAction::back_to_parent;
        return true;
    }
    char f[16];
    switch (tag) {
        case PackTag::None:
            Py_INCREF(Py_None);
            out = Py_None;
            return true;
        case PackTag::Bool:
            ReadField(stream, f, 1);
            out = PyBool_FromLong(f[0] != 0);
            return true;
        case PackTag::Int:
            ReadField(stream, f, 4);
            out = PyLong_FromLong(ReadInt32(f));
            break;
        case PackTag::Int64:
            ReadField(stream, f, 8);
            out = PyLong_FromLongLong((long long)GetLE(f, 8));
            break;
        case PackTag::Float:
            ReadField(stream, f, 8);
            out = PyFloat_FromDouble(BitsDouble(GetLE(f, 8)));
            break;
        case PackTag::Complex:
            ReadField(stream, f, 16);
            out = PyComplex_FromDoubles(BitsDouble(GetLE(f, 8)), BitsDouble(GetLE(f + 8, 8)));
            break;
        case PackTag::Str:
            return UnpackStr(stream, out, dictKey);
        case PackTag::Bytes:
        case PackTag::ByteArray:
            return UnpackBytes(stream, tag, out);
        case PackTag::Range:
            return UnpackRange(stream, out);
        case PackTag::DateTime:
            return UnpackDateTime(stream, out);
        case PackTag::List:
        case PackTag::Tuple:
        case PackTag::Set:
        case PackTag::FrozenSet:
            return UnpackItems(stream, tag, out);
        case PackTag::Dict:
            return UnpackDict(stream, out);
        case PackTag::NumpyArray:
            return UnpackNumpy(stream, out);
        case PackTag::NativeClass:
            return UnpackNative(stream, out);
        default:
            return true;  // an unknown tag: no object
    }
    return out != nullptr || DataError();
}

// Text up to its NUL, which must be there; text that is not UTF-8 gives no object. The text is
// decoded where it lies unless it spans blocks.
bool PackEngine::UnpackStr(VemoStream& stream, PyObject*& out, bool dictKey) {
    STREAM_SIZE count = 0;
    const char* text = stream.Peek(count);
    return DecodeStr(stream, text, count, out, dictKey);
}

bool PackEngine::DecodeStr(VemoStream& stream, const char* text, STREAM_SIZE count, PyObject*& out,
                           bool dictKey) {
    const char* nul = count > 0 ? short_text::FindNul(text, (size_t)count) : nullptr;
    size_t size, avail;
    if (nul != nullptr) {
        size = (size_t)(nul - text);
        avail = (size_t)count;
        stream.Take((STREAM_SIZE)size + 1);
    } else {
        m_text.clear();
        if (!stream.fetchstring(m_text)) return true;
        text = m_text.data();
        size = avail = m_text.size();
    }
    out = dictKey ? m_keys.Get(text, size, avail)
                  : StrFromUtf8(text, size);
    return out != nullptr || DataError();
}

bool PackEngine::ReadLength(VemoStream& stream, long long& n) {
    char f[8];
    if (!ReadField(stream, f, 8)) return false;
    n = (long long)GetLE(f, 8);
    return n >= 0 && n <= stream.Remaining();
}

// A length and that many bytes. A length cut short, negative or beyond the bytes that remain gives
// no object; nothing is allocated for it and decoding goes on after the length field.
bool PackEngine::UnpackBytes(VemoStream& stream, char tag, PyObject*& out) {
    long long n = 0;
    if (!ReadLength(stream, n)) return true;
    bool isBytes = tag == PackTag::Bytes;
    out = isBytes ? PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)n)
                  : PyByteArray_FromStringAndSize(nullptr, (Py_ssize_t)n);
    if (out == nullptr) return DataError();
    char* dest = isBytes ? PyBytes_AS_STRING(out) : PyByteArray_AS_STRING(out);
    if (!stream.CopyTo(dest, n)) Py_CLEAR(out);
    return true;
}

bool PackEngine::UnpackRange(VemoStream& stream, PyObject*& out) {
    char f[12];
    ReadField(stream, f, 12);
    out = PyObject_CallFunction((PyObject*)&PyRange_Type, "iii", (int)ReadInt32(f),
                                (int)ReadInt32(f + 4), (int)ReadInt32(f + 8));
    return out != nullptr || DataError();
}

// list, tuple, set and frozenset: items up to the end byte (or the end of the data). Items that
// decode to no object are left out; None is kept.
bool PackEngine::UnpackItems(VemoStream& stream, char tag, PyObject*& out) {
    if (!EnterNesting(kWhere)) return false;
    size_t mark = m_items.size();  // this container's items go on the shared stack from here
    bool ok = GatherItems(stream);
    LeaveNesting();
    return TakeItems(tag, mark, ok, out);
}

// 32-bit ints and floats, the most common values, are decoded here when whole in the block, and
// str without a second look at its tag.
int PackEngine::UnpackPlain(VemoStream& stream, PyObject*& out, bool dictKey) {
    out = nullptr;
    STREAM_SIZE count = 0;
    const char* p = stream.Peek(count);
    if (count < 1) return -1;
    if (p[0] == PackTag::Str) {
        stream.Take(1);
        return DecodeStr(stream, p + 1, count - 1, out, dictKey) ? 1 : 0;
    }
    if (count >= 5 && p[0] == PackTag::Int) {
        stream.Take(5);
        out = PyLong_FromLong(ReadInt32(p + 1));
    } else if (count >= 9 && p[0] == PackTag::Float) {
        stream.Take(9);
        out = PyFloat_FromDouble(BitsDouble(GetLE(p + 1, 8)));
    } else {
        return -1;
    }
    return out != nullptr || DataError() ? 1 : 0;
}

bool PackEngine::GatherItems(VemoStream& stream) {
    for (;;) {
        PyObject* item = nullptr;
        int plain = UnpackPlain(stream, item, false);
        if (plain == 0) return false;
        if (plain < 0) {
            UnpackAction act = UnpackAction::None;
            if (!UnpackValue(stream, item, act)) return false;
            if (act == UnpackAction::back_to_parent) return true;
        }
        if (item == nullptr) continue;
        try {
            m_items.push_back(item);
        } catch (const std::bad_alloc&) {
            Py_DECREF(item);
            PyErr_NoMemory();
            return false;
        }
    }
}

bool PackEngine::TakeItems(char tag, size_t mark, bool ok, PyObject*& out) {
    bool isSet = tag == PackTag::Set || tag == PackTag::FrozenSet;
    Py_ssize_t n = (Py_ssize_t)(m_items.size() - mark);
    if (ok)
        out = isSet ? PySet_New(nullptr)
                    : tag == PackTag::Tuple ? PyTuple_New(n) : PyList_New(n);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* item = m_items[mark + (size_t)i];
        if (out == nullptr || isSet) {
            if (out != nullptr && ok && PySet_Add(out, item) < 0)
                ok = DataError();  // an unhashable item is left out
            Py_DECREF(item);
        } else if (tag == PackTag::Tuple) {
            PyTuple_SET_ITEM(out, i, item);
        } else {
            PyList_SET_ITEM(out, i, item);
        }
    }
    m_items.resize(mark);
    if (out == nullptr) return ok && DataError();
    if (!ok) {
        Py_CLEAR(out);
        return false;
    }
    if (tag == PackTag::FrozenSet) {
        PyObject* set = out;
        out = PyFrozenSet_New(set);
        Py_DECREF(set);
        return out != nullptr || DataError();
    }
    return true;
}

// Keys and values in turn up to the end byte; a pair is stored when both decode to an object.
bool PackEngine::UnpackDict(VemoStream& stream, PyObject*& out) {
    if (!EnterNesting(kWhere)) return false;
    PyObject* dict = PyDict_New();
    bool ok = dict != nullptr;
    while (ok) {
        UnpackAction act = UnpackAction::None;
        PyObject *key = nullptr, *value = nullptr;
        int plain = UnpackPlain(stream, key, true);
        ok = plain < 0 ? UnpackValue(stream, key, act, true) : plain != 0;
        if (!ok || act == UnpackAction::back_to_parent) break;
        plain = UnpackPlain(stream, value, false);
        ok = plain < 0 ? UnpackValue(stream, value, act) : plain != 0;
        if (ok && act != UnpackAction::back_to_parent && key != nullptr && value != nullptr &&
            PyDict_SetItem(dict, key, value) < 0)
            ok = DataError();  // an unhashable key is left out
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (act == UnpackAction::back_to_parent) break;
    }
    LeaveNesting();
    if (!ok) {
        Py_XDECREF(dict);
        return false;
    }
    out = dict;
    return true;
}

// ---- byte arrays --------------------------------------------------------------------------------

PyObject* PackEngine::PackToByteArray(std::vector<void*>& pInObs) {
    ByteArrayStream stream;
    if (stream.BlockNum() == 0) return nullptr;  // MemoryError is set
    PackEngine engine;
    if (!engine.Pack(stream, pInObs)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "vemo.Pack failed");
        return nullptr;
    }
    return stream.TakeByteArray();
}

// Bytes from which unpacking holds the collector off: below, its walks cost little.
static const Py_ssize_t kPauseCollectorFrom = 64 * 1024;

// The bytearray stays exported while it is read, so nothing can resize it under the stream.
bool PackEngine::UnpackByteArray(PyObject* byteArray, std::vector<PyObject*>& values,
                                 size_t maxValues) {
    values.clear();
    Py_buffer view;
    if (PyObject_GetBuffer(byteArray, &view, PyBUF_SIMPLE) < 0) return false;
    bool ok;
    {
        CollectorPause pause(view.len >= kPauseCollectorFrom);
        BlockStream stream((char*)view.buf, (STREAM_SIZE)view.len, false);
        PackEngine engine;
        values = engine.Unpack<PyObject*>(stream, maxValues);
        ok = !engine.Failed();
    }
    PyBuffer_Release(&view);
    return ok;
}
