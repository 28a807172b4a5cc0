// PackKeyCache: recently decoded short dict keys, so that a key repeated in a stream is one str.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <new>

// A direct-mapped table of ASCII str objects (one byte per character, so their data are their
// UTF-8 bytes); a slot holds the last key whose bytes hash to it. The table is made at the first
// key, so that an engine that decodes no dict (one per pickled instance) costs nothing here.
class PackKeyCache {
public:
    PackKeyCache() = default;
    ~PackKeyCache() {
        if (m_slots == nullptr) return;
        for (size_t i = 0; i < kSlots; i++) Py_CLEAR(m_slots[i]);
        delete[] m_slots;
    }

    // A new reference to the str of the size UTF-8 bytes at text; null with the error set.
    PyObject* Get(const char* text, size_t size) {
        if (size > kMaxSize || (m_slots == nullptr && !MakeSlots()))
            return PyUnicode_DecodeUTF8(text, (Py_ssize_t)size, nullptr);
        PyObject*& slot = m_slots[Hash(text, size) & (kSlots - 1)];
        if (slot != nullptr && (size_t)PyUnicode_GET_LENGTH(slot) == size &&
            memcmp(PyUnicode_1BYTE_DATA(slot), text, size) == 0) {
            Py_INCREF(slot);
            return slot;
        }
        PyObject* s = PyUnicode_DecodeUTF8(text, (Py_ssize_t)size, nullptr);
        if (s != nullptr && PyUnicode_IS_ASCII(s)) {
            Py_INCREF(s);
            Py_XDECREF(slot);
            slot = s;
        }
        return s;
    }

private:
    PackKeyCache(const PackKeyCache&) = delete;
    PackKeyCache& operator=(const PackKeyCache&) = delete;

    static size_t Hash(const char* text, size_t size) {
        size_t h = 14695981039346656037ull;
        for (size_t i = 0; i < size; i++) h = (h ^ (unsigned char)text[i]) * 1099511628211ull;
        return h ^ (h >> 29);
    }

    // False, with nothing cached from then on, when there is no memory for the table.
    bool MakeSlots() {
        m_slots = new (std::nothrow) PyObject*[kSlots]();
        return m_slots != nullptr;
    }

    static const size_t kSlots = 256, kMaxSize = 64;
    PyObject** m_slots = nullptr;
};
