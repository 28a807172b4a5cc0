// VemoStream and BlockStream: block boundaries, reading, positions, override mode, the host's
// stream registry and the stream slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "pack/BlockStream.h"
#include "pack/byte_array_stream.h"
#include "host/VemoJitHost.h"
#include "small_blocks.h"

// This has to equal the block size of BlockStream, 32768 bytes. The tests derive their boundary
// positions from it, and with another value they would no longer meet a boundary where they expect
// one.
static const int kBlock = 0x8000;

// size bytes of a repeating pattern that differs between neighbouring blocks.
static std::string Pattern(size_t size) {
    std::string s(size, '\0');
    // i * 7 alone repeats every 256 bytes, and 32768 is a multiple of 256, so all blocks would
    // look the same and a read from the wrong block would go unnoticed. Adding the block number
    // shifts them: the first byte is 0 in block 0 and 1 in block 1.
    for (size_t i = 0; i < size; i++) s[i] = (char)(i * 7 + i / kBlock);
    return s;
}

// Copies the whole stream, wherever its position stands. Some tests append again after calling
// this, so they also rely on the copy leaving the write position where it was.
static std::string Content(VemoStream& stream) {
    std::string out((size_t)stream.Size(), '\0');
    EXPECT_TRUE(stream.FullCopyTo(&out[0], stream.Size()));
    return out;
}

TEST(Stream, BlockBoundaryByAppendAndAppendchar) {
    std::string data = Pattern(kBlock + 1);
    for (bool byChar : {false, true}) {
        BlockStream stream;
        ASSERT_TRUE(stream.append(data.data(), kBlock));
        // Filling a block exactly does not open the next one; that happens with the first byte
        // that no longer fits, as the checks after the next write show.
        EXPECT_EQ(stream.BlockNum(), 1);
        EXPECT_EQ(stream.GetBlockInfo(0).data_size, kBlock);
        EXPECT_EQ(stream.GetPos().offset, kBlock);  // the end of a full block is a valid position
        ASSERT_TRUE(byChar ? stream.appendchar(data[kBlock]) : stream.append(&data[kBlock], 1));
        EXPECT_EQ(stream.BlockNum(), 2);
        EXPECT_EQ(stream.GetBlockInfo(1).data_size, 1);
        EXPECT_EQ(stream.Size(), kBlock + 1);
        EXPECT_EQ(Content(stream), data) << "byChar " << byChar;
    }
}

TEST(Stream, AppendcharOneByOneEqualsOneAppend) {
    std::string data = Pattern(kBlock + 1);
    BlockStream whole, chars;
    ASSERT_TRUE(whole.append(data.data(), (STREAM_SIZE)data.size()));
    for (char c : data) ASSERT_TRUE(chars.appendchar(c));
    EXPECT_EQ(chars.BlockNum(), whole.BlockNum());
    EXPECT_EQ(Content(chars), Content(whole));
    // After 32769 single bytes the position is one byte into the second block, and not at offset
    // 32769 of the first.
    EXPECT_EQ(chars.GetPos().blockIndex, 1);
    EXPECT_EQ(chars.GetPos().offset, 1);
}

TEST(Stream, AppendSpanningSeveralBlocksFillsEachToCapacity) {
    std::string data = Pattern(2 * kBlock + 100);
    BlockStream stream;
    // One byte in front puts the long append out of step with the blocks, so it has to fill the
    // rest of block 0 first. In total 1 + 65536 + 100 bytes are written, which leaves 101 for the
    // third block.
    ASSERT_TRUE(stream.append("x", 1));
    ASSERT_TRUE(stream.append(data.data(), (STREAM_SIZE)data.size()));
    ASSERT_EQ(stream.BlockNum(), 3);
    EXPECT_EQ(stream.GetBlockInfo(0).data_size, kBlock);
    EXPECT_EQ(stream.GetBlockInfo(1).data_size, kBlock);
    EXPECT_EQ(stream.GetBlockInfo(2).data_size, 101);
    EXPECT_EQ(Content(stream), "x" + data);
    EXPECT_TRUE(stream.append(nullptr, 0));  // nothing to write
    EXPECT_EQ(stream.Size(), 2 * kBlock + 101);
}

TEST(Stream, ReadingAcrossBlockBoundaries) {
    std::string data = Pattern(2 * kBlock);
    BlockStream stream;
    ASSERT_TRUE(stream.append(data.data(), (STREAM_SIZE)data.size()));
    // Reading and writing share one position, which stands at the end after an append. Without
    // going back there would be nothing to read.
    stream.SetPos({0, 0});
    std::string got;
    char c;
    while (stream.fetchchar(c)) got.push_back(c);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(stream.IsEOS());

    // Three bytes are left in block 0, so a read of six takes three from each block and ends at
    // offset 3 of block 1.
    stream.SetPos({0, kBlock - 3});
    char buf[6];
    ASSERT_TRUE(stream.CopyTo(buf, 6));
    EXPECT_EQ(std::string(buf, 6), data.substr(kBlock - 3, 6));
    EXPECT_EQ(stream.GetPos().blockIndex, 1);
    EXPECT_EQ(stream.GetPos().offset, 3);
}

TEST(Stream, CopyToSkipsAndRefusesToReadPastTheData) {
    BlockStream stream;
    ASSERT_TRUE(stream.append("0123456789", 10));
    stream.SetPos({0, 0});
    // A null destination moves the position forward without copying anything.
    EXPECT_TRUE(stream.CopyTo(nullptr, 4));
    EXPECT_EQ(stream.GetPos().offset, 4);
    char buf[10] = {};
    EXPECT_FALSE(stream.CopyTo(buf, 10));  // 6 remain
    // A read that fails puts the position back, so the same bytes can be read again, but the
    // buffer has already been written to. Callers must not take its contents as unchanged.
    EXPECT_EQ(stream.GetPos().offset, 4);
    EXPECT_EQ(std::string(buf, 6), "456789");  // what was there is copied
    EXPECT_TRUE(stream.CopyTo(buf, 0));
    EXPECT_TRUE(stream.CopyTo(buf, 6));
    EXPECT_TRUE(stream.IsEOS());
}

TEST(Stream, ReadsStopAtTheDataOfAPartlyFilledBlock) {
    BlockStream stream;
    ASSERT_TRUE(stream.append("abc", 3));
    stream.SetPos({0, 0});
    char c;
    for (char want : {'a', 'b', 'c'}) {
        ASSERT_TRUE(stream.fetchchar(c));
        EXPECT_EQ(c, want);
    }
    EXPECT_TRUE(stream.IsEOS());
    EXPECT_FALSE(stream.fetchchar(c));  // the rest of the 32768-byte block holds no data
    stream.SetPos({0, 1});
    EXPECT_EQ(stream.Remaining(), 2);
    std::string s;
    // No zero byte ends the text, so the result is false although the remaining bytes were
    // appended to s.
    EXPECT_FALSE(stream.fetchstring(s));
    EXPECT_EQ(s, "bc");
}

TEST(Stream, Fetchstring) {
    BlockStream stream;
    // The length is given because the data holds a zero byte, which ends the first text.
    // fetchstring consumes it without storing it, so the next character read is c.
    ASSERT_TRUE(stream.append("ab\0c", 4));
    stream.SetPos({0, 0});
    std::string s = "x";
    EXPECT_TRUE(stream.fetchstring(s));
    EXPECT_EQ(s, "xab");  // appended, not cleared
    char c;
    ASSERT_TRUE(stream.fetchchar(c));
    EXPECT_EQ(c, 'c');

    // A text that crosses blocks of a small provider.
    SmallBlocks blocks(3);
    VemoStream small;
    small.SetProvider(&blocks);
    // Each text is written with a closing zero, also the empty one: 6 + 1 = 7 bytes, spread over
    // three blocks of 3. The second zero is what lets the empty text be read back as a text of its
    // own.
    small << std::string("hello") << std::string("");
    EXPECT_EQ(small.Size(), 7);
    small.SetPos({0, 0});
    std::string a, b;
    small >> a >> b;
    EXPECT_EQ(a, "hello");
    EXPECT_EQ(b, "");
    EXPECT_TRUE(small.IsEOS());
}

TEST(Stream, CalcSize) {
    BlockStream stream;
    std::string data = Pattern(kBlock + 10);
    ASSERT_TRUE(stream.append(data.data(), (STREAM_SIZE)data.size()));
    EXPECT_EQ(stream.CalcSize({0, 10}), 10);
    // The bytes in front of a position are those of the blocks before it plus its offset, here
    // 32768 + 5.
    EXPECT_EQ(stream.CalcSize({1, 5}), kBlock + 5);
    EXPECT_EQ(stream.CalcSize({2, 0}), -1);
    BlockStream empty;
    // An empty BlockStream has no block yet, so even its start is no valid position and gives -1
    // instead of 0.
    EXPECT_EQ(empty.CalcSize({0, 0}), -1);
}

TEST(Stream, OverCallerMemory) {
    char buf[5] = {'h', 'e', 'l', 'l', 'o'};
    {
        BlockStream stream(buf, 5, false);
        EXPECT_EQ(stream.Size(), 5);
        EXPECT_EQ(stream.BlockNum(), 1);
        EXPECT_FALSE(stream.IsEOS());
        char c;
        for (int i = 0; i < 5; i++) ASSERT_TRUE(stream.fetchchar(c));
        EXPECT_EQ(c, 'o');
        EXPECT_TRUE(stream.IsEOS());
        EXPECT_FALSE(stream.fetchchar(c));
    }  // a borrowed stack buffer: releasing it would be caught by the sanitizer
    EXPECT_EQ(buf[0], 'h');

    char* owned = new char[3]{'a', 'b', 'c'};
    BlockStream owning(owned, 3, true);  // released with the stream
    EXPECT_EQ(owning.Size(), 3);

    // Memory of length zero is at its end from the start, before any read.
    BlockStream empty(buf, 0, false);
    EXPECT_TRUE(empty.IsEOS());
    EXPECT_EQ(empty.Remaining(), 0);
}

TEST(Stream, WithoutProviderRefusesEverything) {
    VemoStream stream;
    EXPECT_EQ(stream.BlockNum(), 0);
    EXPECT_FALSE(stream.append("ab", 2));
    EXPECT_FALSE(stream.appendchar('a'));
    EXPECT_FALSE(stream.NewBlock());
    EXPECT_FALSE(stream.MoveToNextBlock());
    char c;
    EXPECT_FALSE(stream.fetchchar(c));
    EXPECT_FALSE(stream.CopyTo(&c, 1));
    EXPECT_TRUE(stream.IsEOS());
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.GetPos().blockIndex, 0);
    EXPECT_EQ(stream.GetPos().offset, 0);
    // An index without a block yields an info of size 0 instead of failing, so callers can test
    // block_size.
    EXPECT_EQ(stream.GetBlockInfo(0).block_size, 0);
    // There is nothing to check afterwards; the call only has to return when no provider is set.
    stream.Refresh();
}

TEST(Stream, ProviderThatRunsOutOfBlocks) {
    // Two blocks of 4 bytes make room for 8 in all.
    SmallBlocks blocks(4, 2);
    VemoStream stream;
    stream.SetProvider(&blocks);
    ASSERT_TRUE(stream.append("abcde", 5));
    // After five bytes three places are left and four are asked for. The append is refused as a
    // whole: size and position stay at 5 and {1, 1}, and the next append of three bytes still
    // finds its room.
    EXPECT_FALSE(stream.append("fghi", 4));  // needs a third block
    EXPECT_EQ(stream.Size(), 5);
    EXPECT_EQ(stream.GetPos().blockIndex, 1);
    EXPECT_EQ(stream.GetPos().offset, 1);
    EXPECT_TRUE(stream.append("fgh", 3));
    EXPECT_FALSE(stream.appendchar('i'));
    EXPECT_EQ(stream.Size(), 8);
}

TEST(Stream, MoveToNextBlockIsAskedAndCanStopARead) {
    SmallBlocks blocks(4);
    VemoStream stream;
    stream.SetProvider(&blocks);
    ASSERT_TRUE(stream.append("abcdefgh", 8));
    stream.SetPos({0, 2});
    char buf[4];
    blocks.refuseMove = true;
    EXPECT_FALSE(stream.CopyTo(buf, 4));
    // The two bytes left in block 0 could be read before the move was refused, yet the position
    // returns to where the read began.
    EXPECT_EQ(stream.GetPos().offset, 2);
    blocks.refuseMove = false;
    // Only the difference is checked, since earlier calls may have counted moves too. A read of
    // four from offset 2 crosses one boundary, hence one more move.
    int before = blocks.moves;
    EXPECT_TRUE(stream.CopyTo(buf, 4));
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(blocks.moves, before + 1);
}

TEST(Stream, OverrideModePatchesAReservedPlace) {
    BlockStream stream;
    std::string head = Pattern(kBlock - 4);
    ASSERT_TRUE(stream.append(head.data(), (STREAM_SIZE)head.size()));
    // Four bytes are left in block 0 at this point, so the eight reserved ones split evenly
    // between two blocks.
    blockIndex reserved = stream.GetPos();
    ASSERT_TRUE(stream.append("\0\0\0\0\0\0\0\0", 8));  // crosses into block 1
    ASSERT_TRUE(stream.append("tail", 4));
    blockIndex end = stream.GetPos();
    STREAM_SIZE size = stream.Size();

    ASSERT_TRUE(stream.CanBeOverrideMode());
    // In this mode append overwrites existing bytes instead of adding new ones. The mode is
    // switched on before going back to the reserved place and off before going on at the end, so
    // that the patch cannot extend the stream and later writes do.
    stream.SetOverrideMode(true);
    stream.SetPos(reserved);
    ASSERT_TRUE(stream.append("ABCDEFGH", 8));
    stream.SetOverrideMode(false);
    // Without this the next write would start right behind the patch, on top of the tail.
    stream.SetPos(end);
    EXPECT_EQ(stream.Size(), size);
    // Eight reserved bytes and four of the tail lie between the two positions. A length worked out
    // this way includes the reserved field itself.
    EXPECT_EQ(stream.CalcSize(end) - stream.CalcSize(reserved), 12);
    EXPECT_EQ(Content(stream), head + "ABCDEFGH" + "tail");
    ASSERT_TRUE(stream.appendchar('!'));
    EXPECT_EQ(Content(stream), head + "ABCDEFGH" + "tail!");
}

TEST(Stream, FullCopyToNeedsRoomForEverything) {
    BlockStream stream;
    ASSERT_TRUE(stream.append("abcdef", 6));
    char buf[6] = {'-', '-', '-', '-', '-', '-'};
    EXPECT_FALSE(stream.FullCopyTo(buf, 5));
    // Unlike CopyTo, a refused full copy writes nothing at all to the buffer.
    EXPECT_EQ(buf[0], '-');
    EXPECT_TRUE(stream.FullCopyTo(buf, 6));
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

// ---- registry and slots ------------------------------------------------------------------------

static VemoJitHost& H() { return VemoJitHost::I(); }

TEST(StreamRegistry, StreamsRegisterByAddressForTheirLifetime) {
    unsigned long long key;
    {
        BlockStream stream;
        key = stream.GetKey();
        // The key is the address of the VemoStream part, so the cast to the base comes first; in
        // general a base can lie at another address than the whole object.
        EXPECT_EQ(key, (unsigned long long)(uintptr_t)static_cast<VemoStream*>(&stream));
        EXPECT_EQ(H().GetStream(key), &stream);
        EXPECT_EQ(H().RegisterStream(&stream), key);  // twice is harmless
        EXPECT_EQ(H().GetStream(key), &stream);
    }
    // The destructor removes the entry, so a key kept too long finds nothing instead of a pointer
    // to a dead stream.
    EXPECT_EQ(H().GetStream(key), nullptr);
    H().UnregisterStream(key);  // unknown keys are ignored
    H().UnregisterStream(12345);
    EXPECT_EQ(H().GetStream(0), nullptr);
}

TEST(StreamRegistry, SlotsWriteAndReadThroughTheId) {
    BlockStream stream;
    unsigned long long id = stream.GetKey();
    char data[3] = {'x', 'y', 'z'};
    EXPECT_TRUE(H().StreamWrite(id, data, 3));
    EXPECT_TRUE(H().StreamWriteChar(id, '-'));
    std::string ab = "ab";
    EXPECT_TRUE(H().StreamWriteString(id, ab));
    // 3 bytes, one character and a text of 2 with its closing zero make 7. The explicit length
    // keeps that zero in the expected string.
    EXPECT_EQ(Content(stream), std::string("xyz-ab\0", 7));
    EXPECT_EQ(H().StreamRemaining(id), 0);  // written up to the end

    stream.SetPos({0, 0});
    EXPECT_EQ(H().StreamRemaining(id), 7);
    char buf[3];
    EXPECT_TRUE(H().StreamRead(id, buf, 3));
    EXPECT_EQ(std::string(buf, 3), "xyz");
    EXPECT_EQ(H().StreamRemaining(id), 4);
    char c;
    EXPECT_TRUE(H().StreamReadChar(id, c));
    EXPECT_EQ(c, '-');
    std::string s = "<";
    EXPECT_TRUE(H().StreamReadString(id, s));
    EXPECT_EQ(s, "<ab");
    EXPECT_FALSE(H().StreamReadString(id, s));  // at the end
    EXPECT_EQ(s, "<ab");
    EXPECT_FALSE(H().StreamReadChar(id, c));
    EXPECT_FALSE(H().StreamRead(id, buf, 1));
}

TEST(StreamRegistry, SlotsRefuseAnUnknownId) {
    unsigned long long id;
    {
        BlockStream gone;
        // The id was valid once and outlives its stream. No other stream is created afterwards in
        // this test that could take over the address and with it the id.
        id = gone.GetKey();
    }
    char data[2] = {'a', 'b'};
    std::string s = "kept";
    char c = 'k';
    EXPECT_FALSE(H().StreamWrite(id, data, 2));
    EXPECT_FALSE(H().StreamRead(id, data, 2));
    EXPECT_FALSE(H().StreamWriteChar(id, 'a'));
    EXPECT_FALSE(H().StreamReadChar(id, c));
    EXPECT_FALSE(H().StreamWriteString(id, s));
    EXPECT_FALSE(H().StreamReadString(id, s));
    // -1 tells an unknown id apart from a known stream at its end, which gives 0.
    EXPECT_EQ(H().StreamRemaining(id), -1);
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(c, 'k');
    EXPECT_EQ(std::string(data, 2), "ab");
}

// Writes of mixed sizes into the Pack engine's own stream come out as one bytearray of exactly the
// data, whatever room the stream had left: none, a little, much, or more than the data.
TEST(ByteArrayStream, HandsOutExactlyItsData) {
    for (size_t total : {0, 5, 256, 300, 480, 1000, 40000}) {
        std::string data = Pattern(total);
        PyObject* array;
        {
            ByteArrayStream stream;
            ASSERT_EQ(stream.BlockNum(), 1);
            // The steps run 1, 4, 13, 40, 121, 63, 190, 270 and so on, within 1 to 301, so writes
            // fall differently against the room left. at advances by the old step before the next
            // one is computed. The last write is cut to what remains, and at then passes total and
            // ends the loop.
            for (size_t at = 0, step = 1; at < total; at += step, step = step * 3 % 301 + 1) {
                size_t n = std::min(step, total - at);
                ASSERT_TRUE(n == 1 ? stream.appendchar(data[at]) : stream.append(&data[at], n));
            }
            // This stream grows its one block instead of adding others, which is why the data can
            // be handed out as a single bytearray.
            EXPECT_EQ(stream.BlockNum(), 1);
            EXPECT_EQ(stream.Size(), (STREAM_SIZE)total);
            EXPECT_EQ(stream.CalcSize(stream.GetPos()), (STREAM_SIZE)total);
            array = stream.TakeByteArray();
            ASSERT_NE(array, nullptr);
            // Handing out the array leaves the stream without a block. The scope then ends, so the
            // checks below run after the destructor and would notice if it had released the array.
            EXPECT_EQ(stream.BlockNum(), 0);
        }
        EXPECT_EQ(Py_REFCNT(array), 1);  // a new reference that the stream no longer holds
        EXPECT_EQ(std::string(PyByteArray_AS_STRING(array), PyByteArray_GET_SIZE(array)), data)
            << "total " << total;
        Py_DECREF(array);
    }
}

// A length reserved early is patched in override mode after the buffer has grown and moved, also
// through the host's slots, which find the stream by its id.
TEST(ByteArrayStream, PatchesAReservedPlaceAfterGrowing) {
    ByteArrayStream stream;
    std::string body = Pattern(50000);
    ASSERT_TRUE(stream.append("head", 4));
    // The place is kept as block and offset, not as a pointer, so it still holds after the large
    // write below has made the buffer grow.
    blockIndex reserved = stream.GetPos();
    ASSERT_TRUE(stream.append("........", 8));
    ASSERT_TRUE(H().StreamWrite(stream.GetKey(), &body[0], (long long)body.size()));
    blockIndex end = stream.GetPos();
    stream.SetOverrideMode(true);
    stream.SetPos(reserved);
    ASSERT_TRUE(stream.append("LENGTH!!", 8));
    stream.SetOverrideMode(false);
    // Going back to the end makes the last character follow the body instead of overwriting its
    // first byte.
    stream.SetPos(end);
    ASSERT_TRUE(stream.appendchar('$'));
    // The patch adds nothing to the size: 4 + 8 + 50000 + 1 = 50013.
    EXPECT_EQ(stream.Size(), 4 + 8 + 50000 + 1);
    PyObject* array = stream.TakeByteArray();
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(std::string(PyByteArray_AS_STRING(array), PyByteArray_GET_SIZE(array)),
              "headLENGTH!!" + body + "$");
    Py_DECREF(array);
}
