// SpanStream: a VemoStream reading caller memory in place, pointed at new bytes for each read.
#pragma once

#include "VemoStream.h"

// One block, the caller's bytes, which it reads and never writes or releases. Point makes it read
// other bytes from their start, so that one stream, and its entry in the host's registry, serves
// one read after another.
class SpanStream : public VemoStream {
public:
    SpanStream() : m_block{nullptr, 0, 0} { SetProvider(this); }

    // Reads the size bytes at data from their start; they must outlive the read.
    void Point(const char* data, STREAM_SIZE size) {
        m_block = {const_cast<char*>(data), size, size};
        curPos = {0, 0};
        m_size = size;
        m_curBlock = &m_block;
    }

    void Refresh() override {}
    int BlockNum() override { return m_block.buf != nullptr ? 1 : 0; }
    blockInfo& GetBlockInfo(int) override { return m_block; }
    bool NewBlock() override { return false; }  // nothing is written
    bool MoveToNextBlock() override { return true; }

private:
    blockInfo m_block;
};
