// Short text checked for NULs and copied a word at a time, inline, where library calls would cost more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace short_text {

// Text of at most this many bytes takes the word-at-a-time path.
const size_t kMaxSize = 64;

// Calls visit(offset, width) over the size bytes in 8- or 4-byte words, the last word overlapping
// the one before it, or in single bytes below 4.
template <typename Visit>
inline void ForEachWord(size_t size, Visit visit) {
    if (size >= 8) {
        size_t i = 0;
        for (; i + 8 <= size; i += 8) visit(i, 8);
        if (i < size) visit(size - 8, 8);
    } else if (size >= 4) {
        visit(0, 4);
        visit(size - 4, 4);
    } else {
        for (size_t i = 0; i < size; i++) visit(i, 1);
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
        return w | 0xFFFFFFFF00000000ull;  // the upper half holds no zero byte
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
