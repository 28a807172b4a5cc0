// Short text checked for NULs and copied a word at a time, inline, where library calls would cost more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace short_text {

// Text of at most this many bytes takes the word-at-a-time path.
const size_t kMaxSize = 64;

// Calls visit(offset, width) over the size bytes in words of 8 bytes, or below 8 in two words of
// 4 or 2 bytes; the last word may overlap the one before it.
template <typename Visit>
inline void ForEachWord(size_t size, Visit visit) {
    if (size >= 8) {
        size_t i = 0;
        for (; i + 8 <= size; i += 8) visit(i, 8);
        if (i < size) visit(size - 8, 8);
    } else if (size >= 4) {
        visit(0, 4);
        visit(size - 4, 4);
    } else if (size >= 2) {
        visit(0, 2);
        visit(size - 2, 2);
    } else if (size == 1) {
        visit(0, 1);
    }
}

inline uint64_t Load(const char* p, int width) {
    if (width == 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        return w;
    }
    if (width == 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        return w | 0xFFFFFFFF00000000ull;  // the bytes above the word hold no zero
    }
    if (width == 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        return w | 0xFFFFFFFFFFFF0000ull;
    }
    return (uint8_t)*p | 0xFFFFFFFFFFFFFF00ull;
}

// Whether any byte of the size bytes at p is NUL.
inline bool HasNul(const char* p, size_t size) {
    uint64_t zero = 0;
    ForEachWord(size, [&](size_t i, int width) {
        uint64_t w = Load(p + i, width);
        zero |= (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
    });
    return zero != 0;
}

inline void Copy(char* to, const char* from, size_t size) {
    ForEachWord(size, [&](size_t i, int width) { memcpy(to + i, from + i, (size_t)width); });
}

}  // namespace short_text
