// Test content with cut points exactly where a test wants them.
#pragma once

#include "ChunkHash.h"
#include "TestUtil.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace chunking {

// Every position p in [48, size] whose preceding 48 bytes match the cut value.
inline std::vector<int> matchPositions(const std::vector<uint8_t> &data)
{
    std::vector<int> out;
    int start = 0;
    const int n = int(data.size());
    for (;;) {
        int r = findChunkBoundary(data.data() + start, n - start);
        if (r < 0)
            break;
        int p = start + r;
        out.push_back(p);
        start = p - (kChunkHashWindow - 1); // next candidate is p + 1
    }
    return out;
}

// Random bytes in which no window matches the cut value.
inline std::vector<uint8_t> noCutBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> data = testutil::randomBytes(n, seed);
    for (;;) {
        std::vector<int> m = matchPositions(data);
        if (m.empty())
            return data;
        for (int p : m)
            data[size_t(p) - 1] ^= 0x5A;
    }
}

// Writes a window whose fingerprint is the cut value into [pos - 48, pos).
inline void plantCut(std::vector<uint8_t> &data, int pos, uint32_t seed)
{
    std::vector<uint8_t> w = testutil::randomBytes(kChunkHashWindow, seed);
    w[46] = w[47] = 0;
    uint32_t g = chunkHashOfWindow(w.data()) ^ kChunkHashCutValue;
    w[46] = uint8_t(g >> 8);
    w[47] = uint8_t(g);
    std::copy(w.begin(), w.end(), data.begin() + (pos - kChunkHashWindow));
}

// `n` bytes whose only matching windows end exactly at `cuts`.
inline std::vector<uint8_t> bytesWithCuts(size_t n, const std::vector<int> &cuts, uint32_t seed = 1)
{
    for (uint32_t s = seed; s < seed + 100; s++) {
        std::vector<uint8_t> data = noCutBytes(n, s);
        for (int c : cuts)
            plantCut(data, c, s * 1000 + uint32_t(c));
        if (matchPositions(data) == cuts)
            return data;
    }
    throw std::runtime_error("no content found for the requested cuts");
}

} // namespace chunking
