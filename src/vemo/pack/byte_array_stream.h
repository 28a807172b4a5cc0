// ByteArrayStream: a VemoStream over one bytearray that grows geometrically as data is appended.
#pragma once

#include <Python.h>

#include "VemoStream.h"

// The Pack engine's own stream: one block, the bytearray's storage, which doubles (or grows to fit
// a larger write) when full, so that the packed bytes end up in the result without another copy.
// The block moves when it grows; it is never used beyond one write, as the block interface allows.
class ByteArrayStream : public VemoStream {
public:
    // One empty block of a small capacity; no block, with MemoryError set, when none could be had.
    ByteArrayStream();
    ~ByteArrayStream() override;

    void Refresh() override {}
    int BlockNum() override { return m_array != nullptr ? 1 : 0; }
    blockInfo& GetBlockInfo(int) override { return m_block; }
    bool NewBlock() override { return false; }  // the one block grows instead
    bool MoveToNextBlock() override { return true; }

    // A new reference to the bytearray holding exactly the data written, or null with the error
    // set; the stream has no block afterwards.
    PyObject* TakeByteArray();

    // The bytes written so far, in the block; they stay where they are until the next write.
    const char* Data() const { return m_block.buf; }
    STREAM_SIZE Written() const { return m_block.data_size; }
    STREAM_SIZE Capacity() const { return m_block.block_size; }
    // Empties the stream for the next writer, keeping its block; false when it has none.
    bool Rewind();

protected:
    bool GrowCurrentBlock(STREAM_SIZE size) override;

private:
    PyObject* m_array;  // owned
    blockInfo m_block;
};
