// MD5 against the RFC 1321 test suite and against hashlib on random inputs of many lengths.
#include <gtest/gtest.h>

#include <random>

#include "md5.h"
#include "py_helpers.h"

TEST(MD5, Rfc1321Suite) {
    const char* cases[][2] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases) EXPECT_EQ(md5(c[0]), c[1]) << "input: " << c[0];
}

TEST(MD5, AgreesWithHashlibAcrossBlockBoundaries) {
    std::mt19937 rng(1234);
    PyObject* hashlib = PyImport_ImportModule("hashlib");
    ASSERT_NE(hashlib, nullptr);
    // MD5 appends one 0x80 byte and an 8-byte length and fills up to whole 64-byte blocks, so 55
    // bytes still fit one block (55 + 1 + 8 = 64) while 56 need a second; 119 and 120 meet the
    // same edge one block later.
    std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 70000};
    // Adds 43 lengths from 2 to 296; a step of 7 shares no factor with 64, so each leaves a
    // different remainder in its last block.
    for (size_t n = 2; n < 300; n += 7) lengths.push_back(n);
    for (size_t n : lengths) {
        std::string data(n, '\0');
        for (auto& ch : data) ch = (char)(rng() & 0xff);
        PyObject* h = PyObject_CallMethod(hashlib, "md5", "y#", data.data(), (Py_ssize_t)n);
        PyObject* hex = PyObject_CallMethod(h, "hexdigest", nullptr);
        // The UTF-8 text belongs to hex, so hex must live until the comparison is done.
        EXPECT_EQ(md5(data), PyUnicode_AsUTF8(hex)) << "length " << n;
        Py_DECREF(hex);
        Py_DECREF(h);
    }
    Py_DECREF(hashlib);
}

TEST(MD5, IncrementalUpdatesMatchOneShotAndUnfinishedHasNoDigest) {
    std::string text(200, 'x');
    MD5 m;
    EXPECT_EQ(m.hexdigest(), "");
    // 200 bytes go in as 15 pieces of 13 and one of 5; the fifth piece covers bytes 52 to 64 and
    // so straddles the first block boundary.
    for (size_t i = 0; i < text.size(); i += 13)
        m.update(text.data() + i, (MD5::size_type)std::min<size_t>(13, text.size() - i));
    std::string once = m.finalize().hexdigest();
    EXPECT_EQ(once, md5(text));
    EXPECT_EQ(m.finalize().hexdigest(), once);  // a second finalize changes nothing
    EXPECT_EQ(once.size(), 32u);
}
