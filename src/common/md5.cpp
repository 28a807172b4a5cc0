// MD5 digest (RFC 1321).
#include "md5.h"

#include <cstring>

namespace {

// Rotation for each of the 64 steps: a row per group of 16 steps, cycling through four amounts.
const uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// n must be 1 to 31, since a shift by 32 is undefined; kShift stays within 4 to 23.
inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

MD5::MD5() { init(); }

// Digests the whole text at once, so hexdigest can be called right away.
MD5::MD5(const std::string& text) {
    init();
    update(text.data(), (size_type)text.size());
    finalize();
}

void MD5::init() {
    finalized = false;
    // The message length in bits, low word first.
    count[0] = count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    memset(buffer, 0, sizeof(buffer));
    memset(digest, 0, sizeof(digest));
}

// Mixes one 64-byte block into state; the result depends on the blocks before it, so they must
// come in message order.
void MD5::transform(const uint1 block[blocksize]) {
    uint4 x[16];
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The words are little-endian by definition, so a plain copy serves only on hosts of that byte
    // order.
    memcpy(x, block, sizeof x);
#else
    for (int i = 0; i < 16; i++)
        x[i] = (uint4)block[i * 4] | ((uint4)block[i * 4 + 1] << 8) |
               ((uint4)block[i * 4 + 2] << 16) | ((uint4)block[i * 4 + 3] << 24);
#endif
    uint4 a = state[0], b = state[1], c = state[2], d = state[3];
    // Unrolled, every round's choice of function, word and shift is a constant.
#pragma GCC unroll 64
    for (int i = 0; i < 64; i++) {
        uint4 f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Each group of 16 steps visits every word once in its own order: here i = 16, 17, 18
            // pick words 1, 6, 11.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint4 next = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Tops up the partly filled buffer, transforms full blocks straight from input and keeps the tail
// for the next call. With 60 bytes buffered and 70 given, 4 complete the buffer, 64 are
// transformed in place and 2 are kept.
void MD5::update(const unsigned char* input, size_type length) {
    size_type index = count[0] / 8 % blocksize;
    // A sum smaller than what was added has wrapped, so it carries into the high word; the next
    // line adds the three bits the shift dropped.
    if ((count[0] += (length << 3)) < (length << 3)) count[1]++;
    count[1] += (length >> 29);
    size_type firstpart = blocksize - index;
    size_type i = 0;
    if (length >= firstpart) {
        memcpy(&buffer[index], input, firstpart);
        transform(buffer);
        for (i = firstpart; i + blocksize <= length; i += blocksize) transform(&input[i]);
        index = 0;
    }
    memcpy(&buffer[index], &input[i], length - i);
}

void MD5::update(const char* input, size_type length) {
    update((const unsigned char*)input, length);
}

MD5& MD5::finalize() {
    // A repeated call must not pad again, which would change the digest.
    if (finalized) return *this;
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // Taken before padding, because update counts the padding bytes too.
    for (int i = 0; i < 8; i++) bits[i] = (unsigned char)(count[i / 4] >> ((i % 4) * 8));
    size_type index = count[0] / 8 % 64;
    // Pads to 56 bytes modulo 64, leaving 8 for the length: index 3 takes 53, index 60 takes 60
    // and spills into another block. At least one byte, the 0x80 marker, is always added.
    size_type padLen = (index < 56) ? (56 - index) : (120 - index);
    update(padding, padLen);
    update(bits, 8);
    for (int i = 0; i < 16; i++) digest[i] = (uint1)(state[i / 4] >> ((i % 4) * 8));
    memset(buffer, 0, sizeof(buffer));
    count[0] = count[1] = 0;
    finalized = true;
    return *this;
}

std::string MD5::hexdigest() const {
    // Until finalize has run there is no digest, and the result is empty.
    if (!finalized) return "";
    static const char kHex[] = "0123456789abcdef";
    char buf[32];
    for (int i = 0; i < 16; i++) {
        buf[i * 2] = kHex[digest[i] >> 4];
        buf[i * 2 + 1] = kHex[digest[i] & 15];
    }
    return std::string(buf, 32);
}

std::string md5(const std::string& str) { return MD5(str).hexdigest(); }
