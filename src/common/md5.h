// MD5 digest (RFC 1321): fingerprints decorated code.
#pragma once

#include <cstdint>
#include <string>

class MD5 {
public:
    typedef uint8_t uint1;
    typedef uint32_t uint4;
    typedef uint32_t size_type;
    enum { blocksize = 64 };

    MD5();
    explicit MD5(const std::string& text);
    void update(const unsigned char* input, size_type length);
    void update(const char* input, size_type length);
    MD5& finalize();
    std::string hexdigest() const;

private:
    void init();
    void transform(const uint1 block[blocksize]);

    bool finalized;
    uint1 buffer[blocksize];
    uint4 count[2];
    uint4 state[4];
    uint1 digest[16];
};

// 32 lower-case hexadecimal digits of the MD5 of str.
std::string md5(const std::string& str);
