// A block provider for tests: blocks of a chosen size, an optional limit on their number, and a
// switch that makes MoveToNextBlock refuse.
#pragma once

#include <deque>
#include <vector>

#include "Jit_Host.h"

class SmallBlocks : public JitStream {
public:
    explicit SmallBlocks(long long blockSize, int maxBlocks = 1 << 30)
        : m_blockSize(blockSize), m_maxBlocks(maxBlocks) {}

    void Refresh() override {}
    int BlockNum() override { return (int)m_blocks.size(); }
    blockInfo& GetBlockInfo(int index) override { return m_blocks[(size_t)index]; }
    bool NewBlock() override {
        if ((int)m_blocks.size() >= m_maxBlocks) return false;
        m_store.emplace_back((size_t)m_blockSize);
        m_blocks.push_back({m_store.back().data(), m_blockSize, 0});
        return true;
    }
    bool MoveToNextBlock() override {
        moves++;
        return !refuseMove;
    }

    int moves = 0;
    bool refuseMove = false;

private:
    long long m_blockSize;
    int m_maxBlocks;
    std::deque<std::vector<char>> m_store;
    std::deque<blockInfo> m_blocks;
};
