// The tags of the Pack byte format and little-endian field helpers shared by encoder and decoder.
#pragma once

#include <cstdint>
#include <cstring>

#include "VemoStream.h"

namespace PackTag {
const char None = 'N', Dict = 'd', Tuple = 't', List = 'l', Set = 'S', FrozenSet = 'R', Range = 'r',
           Bool = 'b', Int = 'i', Int64 = 'q', Float = 'f', Complex = 'c', Str = 's', Bytes = 'B',
           ByteArray = 'A', DateTime = 'T', NumpyArray = 'M',
           NativeClass = '$';
}

// Stores v in n little-endian bytes at p.
inline void PutLE(char* p, uint64_t v, int n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(p, &v, (size_t)n);  // one store once n is known where this is inlined
#else
    for (int i = 0; i < n; i++) p[i] = (char)(uint8_t)(v >> (8 * i));
#endif
}

inline uint64_t GetLE(const char* p, int n) {
    uint64_t v = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(&v, p, (size_t)n);
#else
    for (int i = 0; i < n; i++) v |= (uint64_t)(uint8_t)p[i] << (8 * i);
#endif
    return v;
}

inline uint64_t DoubleBits(double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return bits;
}

inline double BitsDouble(uint64_t bits) {
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// Reads an n-byte field. A field cut short by the end of the stream keeps the bytes that are there
// (the rest are 0) and leaves the position before it; the result tells whether it was complete.
inline bool ReadField(VemoStream& stream, char* buf, int n) {
    if (const char* p = stream.Take(n)) {  // the common case: the field lies in this block
        memcpy(buf, p, (size_t)n);
        return true;
    }
    memset(buf, 0, (size_t)n);
    return stream.CopyTo(buf, n);
}

inline int32_t ReadInt32(const char* p) { return (int32_t)(uint32_t)GetLE(p, 4); }
