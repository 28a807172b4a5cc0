// VemoStream: appending, reading and position arithmetic over the blocks of a provider.
#include "VemoStream.h"

#include <algorithm>
#include <cstring>

#include "host/VemoJitHost.h"

VemoStream::VemoStream()
    : m_pProvider(nullptr),
      m_streamKey(0),
      curPos{0, 0},
      m_size(0),
      m_InOverrideMode(false),
      m_curBlock(nullptr) {
    m_streamKey = VemoJitHost::I().RegisterStream(this);
}

VemoStream::~VemoStream() { VemoJitHost::I().UnregisterStream(m_streamKey); }

// A provider may rearrange its blocks when refreshed: the block at the position is found again.
void VemoStream::Refresh() {
    m_curBlock = nullptr;
    if (m_pProvider) m_pProvider->Refresh();
}

int VemoStream::BlockNum() { return m_pProvider ? m_pProvider->BlockNum() : 0; }

blockInfo& VemoStream::GetBlockInfo(int index) {
    static blockInfo empty = {nullptr, 0, 0};
    if (m_pProvider) return m_pProvider->GetBlockInfo(index);
    empty = {nullptr, 0, 0};  // callers may have written through an earlier reference
    return empty;
}

bool VemoStream::NewBlock() { return m_pProvider ? m_pProvider->NewBlock() : false; }

bool VemoStream::MoveToNextBlock() { return m_pProvider ? m_pProvider->MoveToNextBlock() : false; }

bool VemoStream::CanBeOverrideMode() { return true; }

void VemoStream::KeepCurrentBlock() {
    m_curBlock = nullptr;
    if (curPos.blockIndex < 0 || curPos.blockIndex >= BlockNum()) return;
    blockInfo& b = GetBlockInfo(curPos.blockIndex);
    if (curPos.offset >= 0 && curPos.offset <= b.block_size) m_curBlock = &b;
}

// The whole write in the block at the position when the stream can make room there; otherwise
// block by block, adding blocks at the end as needed.
bool VemoStream::AppendBlocks(const char* data, STREAM_SIZE size) {
    if (size < 1) return true;
    if (GrowCurrentBlock(size)) {
        blockInfo* b = m_curBlock;
        memcpy(b->buf + curPos.offset, data, (size_t)size);
        curPos.offset += size;
        if (!m_InOverrideMode) {
            b->data_size += size;
            m_size += size;
        }
        return true;
    }
    int bi = curPos.blockIndex;
    STREAM_SIZE off = curPos.offset;
    if (bi < 0 || off < 0) return false;
    STREAM_SIZE left = size;
    for (;;) {
        while (bi >= BlockNum())
            if (!NewBlock()) return false;
        blockInfo& b = GetBlockInfo(bi);
        STREAM_SIZE n = std::max<STREAM_SIZE>(0, std::min(left, b.block_size - off));
        if (n > 0) memcpy(b.buf + off, data, (size_t)n);
        if (!m_InOverrideMode) b.data_size += n;
        data += n;
        left -= n;
        if (left == 0) {
            off += n;
            break;
        }
        bi++;
        off = 0;
    }
    curPos = {bi, off};
    KeepCurrentBlock();
    if (!m_InOverrideMode) m_size += size;
    return true;
}

bool VemoStream::CopyBlocks(char* buf, STREAM_SIZE size) {
    if (size <= 0) return true;
    int bi = curPos.blockIndex;
    STREAM_SIZE off = curPos.offset;
    if (bi < 0 || off < 0) return false;
    STREAM_SIZE left = size;
    for (;;) {
        if (bi >= BlockNum()) return false;
        blockInfo& b = GetBlockInfo(bi);
        STREAM_SIZE n = std::max<STREAM_SIZE>(0, std::min(left, DataEnd(b) - off));
        if (buf != nullptr && n > 0) {
            memcpy(buf, b.buf + off, (size_t)n);
            buf += n;
        }
        left -= n;
        if (left == 0) {
            off += n;
            break;
        }
        if (!MoveToNextBlock()) return false;
        bi++;
        off = 0;
    }
    curPos = {bi, off};
    KeepCurrentBlock();
    return true;
}

// Reading stops at each block's data: bytes of a block beyond its data_size are never read.
bool VemoStream::FetchcharBlocks(char& c) {
    if (curPos.blockIndex < 0 || curPos.offset < 0 || curPos.blockIndex >= BlockNum()) return false;
    while (curPos.offset >= DataEnd(GetBlockInfo(curPos.blockIndex))) {
        MoveToNextBlock();
        curPos.blockIndex++;
        m_curBlock = nullptr;
        if (curPos.blockIndex >= BlockNum()) return false;
        curPos.offset = 0;
    }
    KeepCurrentBlock();
    c = GetBlockInfo(curPos.blockIndex).buf[curPos.offset++];
    return true;
}

// Scans the block at the position with memchr; the same result as fetchchar repeated up to the NUL.
bool VemoStream::fetchstring(std::string& str) {
    for (;;) {
        STREAM_SIZE count = 0;
        const char* start = Peek(count);
        if (count > 0) {
            const char* nul = (const char*)memchr(start, 0, (size_t)count);
            STREAM_SIZE run = nul ? (STREAM_SIZE)(nul - start) : count;
            str.append(start, (size_t)run);
            curPos.offset += nul ? run + 1 : run;
            if (nul) return true;
        }
        char c;  // the block is used up: the next byte comes from the following blocks
        if (!FetchcharBlocks(c)) return false;
        if (c == 0) return true;
        str.push_back(c);
    }
}

bool VemoStream::FullCopyTo(char* buf, STREAM_SIZE bufSize) {
    if (bufSize < m_size) return false;
    STREAM_SIZE total = 0;
    for (int i = 0; i < BlockNum(); i++) total += DataEnd(GetBlockInfo(i));
    if (total > bufSize) return false;
    for (int i = 0; i < BlockNum(); i++) {
        blockInfo& b = GetBlockInfo(i);
        STREAM_SIZE n = DataEnd(b);
        if (n > 0) memcpy(buf, b.buf, (size_t)n);
        buf += n;
    }
    return true;
}

STREAM_SIZE VemoStream::CalcSize(blockIndex pos) {
    if (pos.blockIndex >= BlockNum()) return -1;
    STREAM_SIZE total = 0;
    for (int i = 0; i < pos.blockIndex; i++) total += GetBlockInfo(i).data_size;
    return total + pos.offset;
}

bool VemoStream::IsEOS() {
    int num = BlockNum();
    if (num == 0 || curPos.blockIndex >= num) return true;
    if (curPos.blockIndex == num - 1)
        return curPos.offset >= GetBlockInfo(curPos.blockIndex).data_size;
    return false;
}

STREAM_SIZE VemoStream::Remaining() {
    int num = BlockNum();
    if (curPos.blockIndex >= num || curPos.blockIndex < 0) return 0;
    STREAM_SIZE total = std::max<STREAM_SIZE>(0, DataEnd(GetBlockInfo(curPos.blockIndex)) - curPos.offset);
    for (int i = curPos.blockIndex + 1; i < num; i++) total += DataEnd(GetBlockInfo(i));
    return total;
}
