// '$' records of bound class instances on block streams: the length field patched across block
// boundaries, payloads read back from small blocks, and packing through the host into a provider.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pack/BlockStream.h"
#include "pack/PackEngine.h"
#include "pack/pack_format.h"
#include "host/VemoJitHost.h"
#include "chunk_class.h"
#include "classes/jitclassproxy.h"
#include "manager/jitmgr.h"
#include "py_helpers.h"
#include "small_blocks.h"

static std::string Contents(VemoStream& stream) {
    std::string all((size_t)stream.Size(), '\0');
    EXPECT_TRUE(stream.FullCopyTo(&all[0], stream.Size()));
    return all;
}

static std::string Record(const std::string& header, const std::string& text) {
    char length[8], count[4];
    PutLE(length, text.size() + 4, 8);
    PutLE(count, text.size(), 4);
    return "$" + header + std::string(1, '\0') + std::string(length, 8) + std::string(count, 4) +
           text;
}

TEST(PackNative, LengthIsPatchedAcrossBlockBoundariesAndReadBackFromSmallBlocks) {
    ChunkClass& chunk = Chunk();
    const std::string full = "Tavlo::packlib.mod.Chunk";
    std::string big(40000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 23);
    PyObject* first = chunk.Make("small");
    PyObject* second = chunk.Make(big);
    ASSERT_TRUE(first && second);
    // A bytes value in front moves the second record's header and length field over the first
    // block boundary one byte at a time; its payload always crosses it.
    const size_t head = 1 + 8 + Record(full + "=1", "small").size();
    for (size_t shift = 0; shift < 16; shift++) {
        std::string lead(32768 - head - 10 + shift, 'p');
        PyObject* leadBytes = PyBytes_FromStringAndSize(lead.data(), (Py_ssize_t)lead.size());
        std::vector<PyObject*> values{leadBytes, first, second, first};
        BlockStream stream;
        PackEngine engine;
        ASSERT_TRUE(engine.Pack(stream, values)) << shift;
        EXPECT_EQ(stream.BlockNum(), 3);
        char len[8];
        PutLE(len, lead.size(), 8);
        std::string expected = "B" + std::string(len, 8) + lead + Record(full + "=1", "small") +
                               Record("=1", big) + Record("=1", "small");
        EXPECT_EQ(Contents(stream), expected) << shift;

        // read back over blocks of 1000 bytes: the long payload is gathered from many blocks
        SmallBlocks blocks(1000);
        VemoStream copy;
        copy.SetProvider(&blocks);
        ASSERT_TRUE(copy.append(expected.data(), (STREAM_SIZE)expected.size()));
        copy.SetPos({0, 0});
        PackEngine reader;
        std::vector<PyObject*> back = reader.Unpack<PyObject*>(copy);
        EXPECT_NO_PYERR();
        ASSERT_EQ(back.size(), 4u) << shift;
        EXPECT_EQ(PyBytes_GET_SIZE(back[0]), (Py_ssize_t)lead.size());
        EXPECT_EQ(ChunkClass::Text(back[1]), "small");
        EXPECT_EQ(ChunkClass::Text(back[2]), big);
        EXPECT_EQ(ChunkClass::Text(back[3]), "small");
        EXPECT_NE(back[1], first);  // fresh instances
        for (PyObject* v : back) Py_XDECREF(v);
        Py_DECREF(leadBytes);
    }
    EXPECT_EQ(Py_REFCNT(first), 1);
    EXPECT_EQ(Py_REFCNT(second), 1);
    Py_DECREF(first);
    Py_DECREF(second);
}

TEST(PackNative, HostPackToAProviderOfSmallBlocksPatchesTheLengthInPlace) {
    ChunkClass& chunk = Chunk();
    PyObject* value = chunk.Make("0123456789abcdefghij");
    ASSERT_NE(value, nullptr);
    PyObject* list = PyList_New(0);
    PyList_Append(list, value);
    PyList_Append(list, value);
    SmallBlocks blocks(7);  // every field of the record lies across blocks
    VemoJitHost& host = VemoJitHost::I();
    ASSERT_TRUE(host.PackTo(list, &blocks));
    std::string packed;
    for (int i = 0; i < blocks.BlockNum(); i++)
        packed.append(blocks.GetBlockInfo(i).buf, (size_t)blocks.GetBlockInfo(i).data_size);
    EXPECT_EQ(packed, "l" + Record("Tavlo::packlib.mod.Chunk=1", "0123456789abcdefghij") +
                          Record("=1", "0123456789abcdefghij") + std::string(1, '\0'));
    PyObject* back = (PyObject*)host.UnpackFrom(&blocks);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(PyList_GET_SIZE(back), 2);
    EXPECT_EQ(ChunkClass::Text(PyList_GET_ITEM(back, 1)), "0123456789abcdefghij");
    Py_DECREF(back);
    Py_DECREF(list);
    EXPECT_EQ(Py_REFCNT(value), 1);
    Py_DECREF(value);
}
