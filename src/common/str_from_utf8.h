// StrFromUtf8: a str from UTF-8 bytes, short text decoded here in two quick passes.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "short_text.h"

namespace utf8_detail {

// Text up to this many bytes is decoded here; longer text (and anything but well-formed UTF-8)
// goes to the interpreter's decoder, whose errors are the ones callers expect.
const size_t kShortText = 256;

// The length in bytes of the well-formed sequence starting at s[i] (2 to 4, the lead byte not
// ASCII), or 0 for a malformed, overlong, surrogate or out-of-range one; cp gets its code point.
inline size_t Sequence(const unsigned char* s, size_t i, size_t size, uint32_t& cp) {
    unsigned lead = s[i];
    auto cont = [&](size_t k, unsigned lo, unsigned hi) {
        return i + k < size && s[i + k] >= lo && s[i + k] <= hi;
    };
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!cont(1, 0x80, 0xBF)) return 0;
        cp = ((lead & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
        cp = ((lead & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
        cp = ((lead & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
             (s[i + 3] & 0x3Fu);
        return 4;
    }
    return 0;
}

// Writes the code points of the size well-formed bytes at s into data of the given kind.
template <typename Unit>
inline void Fill(const unsigned char* s, size_t size, Unit* data) {
    for (size_t i = 0; i < size;) {
        uint32_t cp = s[i];
        i += cp < 0x80 ? 1 : Sequence(s, i, size, cp);
        *data++ = (Unit)cp;
    }
}

}  // namespace utf8_detail

// A new reference to the str of the size UTF-8 bytes at text, or null with the error set (the
// interpreter's own UnicodeDecodeError for malformed text).
inline PyObject* StrFromUtf8(const char* text, size_t size) {
    using namespace utf8_detail;
    const unsigned char* s = (const unsigned char*)text;
    if (size < 2 || size > kShortText) return PyUnicode_DecodeUTF8(text, (Py_ssize_t)size, nullptr);
    if (short_text::AllAscii(text, size)) {
        PyObject* str = PyUnicode_New((Py_ssize_t)size, 127);
        if (str != nullptr) memcpy(PyUnicode_1BYTE_DATA(str), text, size);
        return str;
    }
    size_t count = 0;
    uint32_t maxChar = 0;
    for (size_t i = 0; i < size; count++) {
        uint32_t cp = s[i];
        size_t n = cp < 0x80 ? 1 : Sequence(s, i, size, cp);
        if (n == 0) return PyUnicode_DecodeUTF8(text, (Py_ssize_t)size, nullptr);
        i += n;
        maxChar = cp > maxChar ? cp : maxChar;
    }
    PyObject* str = PyUnicode_New((Py_ssize_t)count, (Py_UCS4)maxChar);
    if (str == nullptr) return nullptr;
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: Fill(s, size, PyUnicode_1BYTE_DATA(str)); break;
        case PyUnicode_2BYTE_KIND: Fill(s, size, PyUnicode_2BYTE_DATA(str)); break;
        default: Fill(s, size, PyUnicode_4BYTE_DATA(str)); break;
    }
    return str;
}
