// Records for the tests of the sync-level store and its device calls: a
// packed chunk made from text-like bytes (its id the SHA-256 of its block),
// and a 128-byte handle record whose bytes tell handle and revision apart.
#pragma once

#include "EncryptionDomain.h"
#include "PackedData.h"
#include "TestUtil.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace testutil {

struct Chunk {
    StoreDescID id;
    std::vector<uint8_t> block;
};

inline Chunk makeChunk(uint32_t seed, size_t size = 3000)
{
    auto data = textBytes(size, seed);
    EncryptionDomain domain;
    PackedData packed;
    EXPECT_TRUE(packed.pack(data.data(), data.size(), domain, 0x82, false));
    return Chunk{packed.id, std::vector<uint8_t>(packed.block, packed.block + packed.blockLength)};
}

inline std::vector<uint8_t> handleRecord(uint64_t handle, uint32_t rev)
{
    std::vector<uint8_t> rec(128);
    for (size_t i = 0; i < rec.size(); i++)
        rec[i] = uint8_t(handle * 31 + rev * 7 + i);
    return rec;
}

} // namespace testutil
