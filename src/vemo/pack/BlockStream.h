// BlockStream: a VemoStream that is its own block provider, over blocks it allocates or caller memory.
#pragma once

#include <deque>

#include "VemoStream.h"

class BlockStream : public VemoStream {
public:
    struct Block_Info : blockInfo {
        bool needReleasBuf;  // whether the buffer belongs to the stream and is released with it
    };

    // An empty stream that allocates blocks of BLOCK_SIZE bytes as data is appended.
    BlockStream();
    // One full block over the caller's size bytes, ready to be read, without a copy; the buffer is
    // released with the stream only when needReleasBuf is set (it must then come from new[]).
    BlockStream(char* buf, STREAM_SIZE size, bool needReleasBuf);
    ~BlockStream() override;

    void Refresh() override {}
    int BlockNum() override { return (int)m_blocks.size(); }
    blockInfo& GetBlockInfo(int index) override { return m_blocks[(size_t)index]; }
    bool NewBlock() override;
    bool MoveToNextBlock() override { return true; }

    const STREAM_SIZE BLOCK_SIZE;

private:
    // A deque, so that a block handed out by GetBlockInfo stays in place when blocks are added.
    std::deque<Block_Info> m_blocks;
};
