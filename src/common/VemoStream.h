// VemoStream: a byte stream with one read/write position over the blocks of a JitStream provider.
#pragma once

#include <string>

#include "Jit_Host.h"

class VemoStream : public JitStream {
public:
    // Registers the stream with the host under its id (its address); the destructor unregisters it.
    VemoStream();
    virtual ~VemoStream();

    void SetProvider(JitStream* p) { m_pProvider = p; }
    STREAM_SIZE Size() const { return m_size; }
    unsigned long long GetKey() const { return m_streamKey; }
    blockIndex GetPos() const { return curPos; }
    void SetPos(blockIndex pos) { curPos = pos; }
    void SetOverrideMode(bool on) { m_InOverrideMode = on; }

    // The provider's blocks; without a provider there are none.
    void Refresh() override;
    int BlockNum() override;
    blockInfo& GetBlockInfo(int index) override;
    bool NewBlock() override;
    bool MoveToNextBlock() override;
    virtual bool CanBeOverrideMode();

    bool append(const char* data, STREAM_SIZE size);
    bool appendchar(char c);
    // Reads size bytes at the position into buf; a null buf only skips them. False, with the
    // position unchanged, when fewer bytes remain (those that were there are already in buf).
    bool CopyTo(char* buf, STREAM_SIZE size);
    bool fetchchar(char& c);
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

    // The readable end of a block: its data, never beyond its capacity.
    static STREAM_SIZE DataEnd(const blockInfo& b) {
        STREAM_SIZE end = b.data_size < b.block_size ? b.data_size : b.block_size;
        return end > 0 ? end : 0;
    }

protected:
    JitStream* m_pProvider;
    unsigned long long m_streamKey;
    blockIndex curPos;
    STREAM_SIZE m_size;
    bool m_InOverrideMode;
};
