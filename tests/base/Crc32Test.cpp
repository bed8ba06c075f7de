/*
 * Checks calcCrc32 and updateCrc32 against fixed values and zlib's crc32. The central rule is
 * chaining: the result for a first part, passed to updateCrc32 with the rest, must equal the
 * result for the whole.
 */
#include "Crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>
#include <zlib.h>

TEST(Crc32, KnownValuesAndEmpty)
{
    EXPECT_EQ(calcCrc32("", 0), 0u);
    EXPECT_EQ(calcCrc32(nullptr, 0), 0u);
    EXPECT_EQ(updateCrc32(0, nullptr, 0), 0u);
    EXPECT_EQ(calcCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(calcCrc32("a", 1), 0xE8B7BE43u);
}

TEST(Crc32, MatchesZlibOnRandomBuffersAndSplitPoints)
{
    // The fixed seed makes buffers and splits repeatable.
    std::mt19937 rng(20240607);
    for (size_t size : {1u, 2u, 15u, 16u, 17u, 255u, 256u, 4096u, 65537u, 262144u}) {
        std::vector<uint8_t> buf(size);
        for (auto &b : buf)
            b = uint8_t(rng());
        const uint32_t expected = uint32_t(crc32(0, buf.data(), uInt(size)));
        ASSERT_EQ(calcCrc32(buf.data(), size), expected) << "size " << size;
        for (int trial = 0; trial < 8; trial++) {
            // The range includes 0 and size, so either part may be empty.
            size_t split = rng() % (size + 1);
            uint32_t prefix = calcCrc32(buf.data(), split);
            ASSERT_EQ(prefix, uint32_t(crc32(0, buf.data(), uInt(split))));
            ASSERT_EQ(updateCrc32(prefix, buf.data() + split, size - split), expected)
                << "size " << size << " split " << split;
        }
    }
}

TEST(Crc32, ByteAtATimeEqualsWhole)
{
    std::vector<uint8_t> buf(1000);
    std::mt19937 rng(7);
    for (auto &b : buf)
        b = uint8_t(rng());
    // 0 is the checksum of no bytes and therefore the right start for a chain.
    uint32_t crc = 0;
    for (uint8_t b : buf)
        crc = updateCrc32(crc, &b, 1);
    EXPECT_EQ(crc, calcCrc32(buf.data(), buf.size()));
}
