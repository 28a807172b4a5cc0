// Short text checked and copied a word at a time, inline, where library calls would cost more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace short_text {

// Text of at most this many bytes is worth copying with CopyText rather than library calls.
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

// The width bytes at p as a number, the bytes above them zero.
inline uint64_t Load(const char* p, int width) {
    uint64_t w = 0;
    memcpy(&w, p, (size_t)width);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    if (width < 8) w >>= 8 * (8 - width);  // the bytes went to the high end
#endif
    return w;
}

// Copies the size bytes at from to to, and a NUL after them; false when one of them is a NUL (all
// are copied all the same).
inline bool CopyText(char* to, const char* from, size_t size) {
    uint64_t zero = 0;
    ForEachWord(size, [&](size_t i, int width) {
        uint64_t w = Load(from + i, width);
        memcpy(to + i, from + i, (size_t)width);
        w |= width < 8 ? ~0ull << (8 * width) : 0;  // the bytes above the word are not NUL
        zero |= (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
    });
    to[size] = 0;
    return zero == 0;
}

// The first NUL of the count bytes at p, or null: words of 8 bytes are looked at inline, and what
// remains past the first kMaxSize bytes, or below a word, goes to memchr.
inline const char* FindNul(const char* p, size_t count) {
    size_t i = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i + 8 <= count && i < kMaxSize; i += 8) {
        uint64_t w = Load(p + i, 8);
        // The lowest byte flagged is the first NUL: a byte is only flagged wrongly above a NUL.
        uint64_t zero = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
        if (zero != 0) return p + i + (__builtin_ctzll(zero) >> 3);
    }
#endif
    return (const char*)memchr(p + i, 0, count - i);
}

// Whether every byte of the size bytes at p is below 0x80.
inline bool AllAscii(const char* p, size_t size) {
    uint64_t any = 0;
    ForEachWord(size, [&](size_t i, int width) { any |= Load(p + i, width); });
    return (any & 0x8080808080808080ull) == 0;
}

}  // namespace short_text
