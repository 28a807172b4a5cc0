// PackKeyCache: recently decoded short dict keys, so that a key repeated in a stream is one str.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "str_from_utf8.h"

// A two-way table of ASCII str objects (one byte per character, so their data are their UTF-8
// bytes); a pair of slots holds the last two keys whose bytes hash to it. The table is made at the
// first key, so that an engine that decodes no dict (one per pickled instance) costs nothing here.
class PackKeyCache {
public:
    PackKeyCache() = default;
    ~PackKeyCache() {
        if (m_slots == nullptr) return;
        for (size_t i = 0; i < kSlots; i++) Py_CLEAR(m_slots[i].str);
        delete[] m_slots;
    }

    // A new reference to the str of the size UTF-8 bytes at text, of which avail (>= size) can be
    // read; null with the error set.
    PyObject* Get(const char* text, size_t size, size_t avail) {
        if (size > kMaxSize || (m_slots == nullptr && !MakeSlots()))
            return StrFromUtf8(text, size);
        uint64_t lead = LeadWord(text, size, avail);
        uint64_t tail = size > 8 ? LoadWord(text + size - 8) : 0;
        size_t index = Hash(lead, tail, size);
        for (size_t way = 0; way < 2; way++) {
            Slot& slot = m_slots[index ^ way];
            if (slot.str != nullptr && slot.size == size && slot.lead == lead &&
                (size <= 8 ||
                 memcmp(PyUnicode_1BYTE_DATA(slot.str) + 8, text + 8, size - 8) == 0)) {
                Py_INCREF(slot.str);
                return slot.str;
            }
        }
        PyObject* s = StrFromUtf8(text, size);
        // The new key takes the first slot of the pair; the key it displaces moves to the second.
        if (s != nullptr && PyUnicode_IS_ASCII(s)) {
            Slot& first = m_slots[index];
            Slot& second = m_slots[index ^ 1];
            Py_INCREF(s);
            Py_XDECREF(second.str);
            second = first;
            first = {s, lead, size};
        }
        return s;
    }

private:
    PackKeyCache(const PackKeyCache&) = delete;
    PackKeyCache& operator=(const PackKeyCache&) = delete;

    struct Slot {
        PyObject* str;  // owned
        uint64_t lead;  // its first 8 bytes at most, as LeadWord gives them
        size_t size;
    };

    static uint64_t LoadWord(const char* p) {
        uint64_t w;
        memcpy(&w, p, 8);
        return w;
    }

    // The first min(size, 8) bytes at text as a word, the rest zero; a whole word is loaded and
    // masked when avail bytes allow it.
    static uint64_t LeadWord(const char* text, size_t size, size_t avail) {
        if (size >= 8) return LoadWord(text);
        if (avail < 8) {
            uint64_t w = 0;
            memcpy(&w, text, size);
            return w;
        }
        uint64_t w = LoadWord(text);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return w & ((1ull << (8 * size)) - 1);
#else
        return w & ~((~0ull) >> (8 * size));
#endif
    }

    // The first slot of the key's pair (the second is its index ^ 1); a key of more than 8 bytes
    // mixes in its last 8.
    static size_t Hash(uint64_t lead, uint64_t tail, size_t size) {
        uint64_t h = (lead ^ (tail * 0xff51afd7ed558ccdull) ^ size) * 0x9e3779b97f4a7c15ull;
        h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull;
        return (size_t)(h >> (64 - kSlotBits));
    }

    // False, with nothing cached from then on, when there is no memory for the table.
    bool MakeSlots() {
        m_slots = new (std::nothrow) Slot[kSlots]();
        return m_slots != nullptr;
    }

    static const int kSlotBits = 8;
    static const size_t kSlots = (size_t)1 << kSlotBits, kMaxSize = 64;
    Slot* m_slots = nullptr;
};
