// BlockStream: block allocation and release.
#include "pack/BlockStream.h"

#include <new>

#include "host/VemoJitHost.h"

BlockStream::BlockStream() : BLOCK_SIZE(0x8000) { SetProvider(this); }

BlockStream::BlockStream(char* buf, STREAM_SIZE size, bool needReleasBuf) : BLOCK_SIZE(0x8000) {
    SetProvider(this);
    Block_Info block;
    block.buf = buf;
    block.block_size = size;
    block.data_size = size;
    block.needReleasBuf = needReleasBuf;
    m_blocks.push_back(block);
    // The bytes are already in the buffer rather than appended, so the total is set here by hand.
    m_size = size;
}

BlockStream::~BlockStream() {
    VemoJitHost::I().UnregisterStream(m_streamKey);  // before the blocks go
    // Block_Info has no destructor, so clearing the deque would not free the buffers; caller-owned
    // ones are skipped.
    for (Block_Info& b : m_blocks)
        if (b.needReleasBuf) delete[] b.buf;
    m_blocks.clear();
    curPos = {0, 0};
    m_size = 0;
}

bool BlockStream::NewBlock() {
    Block_Info block;
    // A failed allocation yields null instead of throwing, and returning before push_back leaves
    // m_blocks unchanged.
    block.buf = new (std::nothrow) char[(size_t)BLOCK_SIZE];
    if (block.buf == nullptr) return false;
    block.block_size = BLOCK_SIZE;
    // All 32768 bytes are still free, so m_size stays as it is.
    block.data_size = 0;
    block.needReleasBuf = true;
    m_blocks.push_back(block);
    return true;
}
