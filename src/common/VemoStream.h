// VemoStream: a byte stream with one read/write position over the blocks of a JitStream provider.
#pragma once

#include <cstring>
#include <string>

#include "Jit_Host.h"

class VemoStream : public JitStream {
public:
    // Registers the stream with the host under its id (its address); the destructor unregisters it.
    VemoStream();
    virtual ~VemoStream();

    void SetProvider(JitStream* p) {
        m_pProvider = p;
        m_curBlock = nullptr;
    }
    STREAM_SIZE Size() const { return m_size; }
    unsigned long long GetKey() const { return m_streamKey; }
    blockIndex GetPos() const { return curPos; }
    void SetPos(blockIndex pos) {
        curPos = pos;
        m_curBlock = nullptr;
    }
    void SetOverrideMode(bool on) { m_InOverrideMode = on; }

    // The provider's blocks; without a provider there are none.
    void Refresh() override;
    int BlockNum() override;
    blockInfo& GetBlockInfo(int index) override;
    bool NewBlock() override;
    bool MoveToNextBlock() override;
    virtual bool CanBeOverrideMode();

    // The common case of every read and write stays within the block at the position, which is
    // kept at hand (m_curBlock) so that no call goes through the provider; anything else takes the
    // general path over the provider's blocks.
    bool append(const char* data, STREAM_SIZE size) {
        char* p = WritePlace(size);
        if (p == nullptr) return AppendBlocks(data, size);
        memcpy(p, data, (size_t)size);
        return true;
    }
    // Room for size (> 0) bytes at the position in the block there, which the caller fills: the
    // position and sizes move past them. Null, with nothing changed, when they do not fit there or
    // in override mode.
    char* WritePlace(STREAM_SIZE size) {
        blockInfo* b = m_curBlock;
        if (b == nullptr || size > b->block_size - curPos.offset || m_InOverrideMode || size < 1)
            return nullptr;
        char* p = b->buf + curPos.offset;
        curPos.offset += size;
        b->data_size += size;
        m_size += size;
        return p;
    }
    // The room left in the block at the position, for a caller that writes several values there
    // before moving past them with Commit: its start and size (0 in override mode or without a
    // block at hand, when the start is null).
    char* Room(STREAM_SIZE& room) {
        blockInfo* b = m_curBlock;
        room = 0;
        if (b == nullptr || m_InOverrideMode || curPos.offset >= b->block_size) return nullptr;
        room = b->block_size - curPos.offset;
        return b->buf + curPos.offset;
    }
    // Moves past size bytes written in the room Room gave, as WritePlace would have.
    void Commit(STREAM_SIZE size) {
        if (size < 1) return;
        curPos.offset += size;
        m_curBlock->data_size += size;
        m_size += size;
    }
    bool appendchar(char c) { return append(&c, 1); }
    // Reads size bytes at the position into buf; a null buf only skips them. False, with the
    // position unchanged, when fewer bytes remain (those that were there are already in buf).
    bool CopyTo(char* buf, STREAM_SIZE size) {
        const char* p = Take(size);
        if (p == nullptr) return CopyBlocks(buf, size);
        if (buf != nullptr) memcpy(buf, p, (size_t)size);
        return true;
    }
    bool fetchchar(char& c) {
        const char* p = Take(1);
        if (p == nullptr) return FetchcharBlocks(c);
        c = *p;
        return true;
    }
    // The next size (> 0) bytes when the block at the position holds them all, and the position
    // moves past them; null, with nothing changed, when they are not all there.
    const char* Take(STREAM_SIZE size) {
        blockInfo* b = m_curBlock;
        if (b == nullptr || size < 1 || size > b->data_size - curPos.offset ||
            size > b->block_size - curPos.offset)
            return nullptr;
        const char* p = b->buf + curPos.offset;
        curPos.offset += size;
        return p;
    }
    // The data of the block at the position, from the position on (count bytes, possibly 0);
    // null when the position is not within a block. The position does not move.
    const char* Peek(STREAM_SIZE& count) {
        if (m_curBlock == nullptr) KeepCurrentBlock();
        count = 0;
        if (m_curBlock == nullptr) return nullptr;
        count = DataEnd(*m_curBlock) - curPos.offset;
        if (count < 0) count = 0;
        return m_curBlock->buf + curPos.offset;
    }
    // Appends the bytes up to a NUL to str (not cleared first); false when the data ends first.
    bool fetchstring(std::string& str);
    bool FullCopyTo(char* buf, STREAM_SIZE bufSize);
    STREAM_SIZE CalcSize(blockIndex pos);
    bool IsEOS();
    // Bytes of data from the position to the end of the last block.
    STREAM_SIZE Remaining();

    VemoStream& operator<<(char c) {
        appendchar(c);
        return *this;
    }
    VemoStream& operator<<(const std::string& str) {
        append(str.c_str(), (STREAM_SIZE)str.size() + 1);
        return *this;
    }
    VemoStream& operator>>(char& c) {
        fetchchar(c);
        return *this;
    }
    VemoStream& operator>>(std::string& str) {
        fetchstring(str);
        return *this;
    }

private:
    VemoStream(const VemoStream&) = delete;
    VemoStream& operator=(const VemoStream&) = delete;

    bool AppendBlocks(const char* data, STREAM_SIZE size);
    bool CopyBlocks(char* buf, STREAM_SIZE size);
    bool FetchcharBlocks(char& c);
    // Keeps the block at the position at hand when the position lies within it.
    void KeepCurrentBlock();

    // The readable end of a block: its data, never beyond its capacity.
    static STREAM_SIZE DataEnd(const blockInfo& b) {
        STREAM_SIZE end = b.data_size < b.block_size ? b.data_size : b.block_size;
        return end > 0 ? end : 0;
    }

protected:
    // A stream over one contiguous buffer makes room there for size more bytes at the position
    // (moving the buffer when it has to) and returns true; the block streams add blocks instead.
    virtual bool GrowCurrentBlock(STREAM_SIZE size) { return false; }

    JitStream* m_pProvider;
    unsigned long long m_streamKey;
    blockIndex curPos;
    STREAM_SIZE m_size;
    bool m_InOverrideMode;
    blockInfo* m_curBlock;  // the block at curPos while curPos lies within it, else null
};
