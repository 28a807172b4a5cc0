// RoomWriter: a container's plain items written straight into the room of the stream's block.
#pragma once

#include <Python.h>

#include "host/compact_int.h"
#include "pack/pack_format.h"
#include "short_text.h"

// A str held as one byte per ASCII character: its characters are its UTF-8 bytes.
inline bool IsAsciiStr(PyObject* o) {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(o)) return false;
#endif
    return PyUnicode_IS_COMPACT_ASCII(o);
}

// Writes floats, small ints, None, bools and short ASCII text without a call per value: they go
// to a cursor in the room of the block, and the stream moves past them at Flush. Anything else,
// or a value the room cannot take, is refused with nothing written and left to the general path,
// which must not run before Flush. Writing these runs no Python code.
class RoomWriter {
public:
    explicit RoomWriter(VemoStream& stream) : m_stream(stream) {}

    // Writes item when it is such a value and fits; false, with nothing written, otherwise (text
    // with a NUL included, so that the general path reports it).
    bool Put(PyObject* item) {
        PyTypeObject* t = Py_TYPE(item);
        if (t == &PyUnicode_Type) return PutAscii(item);
        if (t == &PyLong_Type) {
            long long small = 0;
            if (!CompactInt(item, small) || !Fit(5)) return false;
            m_cur[0] = PackTag::Int;
            PutLE(m_cur + 1, (uint64_t)small, 4);
            m_cur += 5;
            return true;
        }
        if (t == &PyFloat_Type) {
            if (!Fit(9)) return false;
            m_cur[0] = PackTag::Float;
            PutLE(m_cur + 1, DoubleBits(PyFloat_AS_DOUBLE(item)), 8);
            m_cur += 9;
            return true;
        }
        if (item == Py_None) {
            if (!Fit(1)) return false;
            *m_cur++ = PackTag::None;
            return true;
        }
        if (t == &PyBool_Type) {
            if (!Fit(2)) return false;
            m_cur[0] = PackTag::Bool;
            m_cur[1] = item == Py_True ? 1 : 0;
            m_cur += 2;
            return true;
        }
        return false;
    }

    // Moves the stream past what was written; the general path may write after it.
    void Flush() {
        m_stream.Commit((STREAM_SIZE)(m_cur - m_start));
        m_start = m_cur = m_end = nullptr;
    }

private:
    bool PutAscii(PyObject* item) {
        if (!IsAsciiStr(item)) return false;
        size_t size = (size_t)PyUnicode_GET_LENGTH(item);
        if (size > short_text::kMaxSize || !Fit(size + 2)) return false;
        m_cur[0] = PackTag::Str;
        if (!short_text::CopyText(m_cur + 1, (const char*)PyUnicode_1BYTE_DATA(item), size))
            return false;  // what was copied lies past the cursor and counts for nothing
        m_cur += size + 2;
        return true;
    }

    // Whether need bytes are free at the cursor, taking the room of the block when they are not.
    bool Fit(size_t need) {
        if ((size_t)(m_end - m_cur) >= need) return true;
        m_stream.Commit((STREAM_SIZE)(m_cur - m_start));
        STREAM_SIZE room = 0;
        m_start = m_cur = m_stream.Room(room);
        m_end = m_start + room;
        return (size_t)room >= need;
    }

    VemoStream& m_stream;
    char* m_start = nullptr;
    char* m_cur = nullptr;
    char* m_end = nullptr;
};
