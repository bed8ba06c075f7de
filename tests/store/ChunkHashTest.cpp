// Rolling fingerprint: tables, fingerprints checked against a bitwise
// polynomial reduction, and the cut scan checked against a direct search.
#include "ChunkHash.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Remainder modulo P of a byte string read as a polynomial (first byte most
// significant), by bitwise long division: no tables involved.
uint32_t polyMod(const uint8_t *data, int n)
{
    uint32_t r = 0;
    for (int i = 0; i < n; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            r = (r << 1) | ((data[i] >> bit) & 1);
            if (r & 0x10000)
                r ^= kChunkHashPolynomial;
        }
    }
    return r;
}

// b * x^k mod P, bitwise.
uint32_t mulXPow(uint32_t b, int k)
{
    uint32_t r = b;
    for (int i = 0; i < k; i++) {
        r <<= 1;
        if (r & 0x10000)
            r ^= kChunkHashPolynomial;
    }
    return r;
}

// A 48-byte window whose fingerprint is `value`: 46 random bytes, and the
// last two bytes chosen so that the remainder comes out right.
std::vector<uint8_t> windowWithFingerprint(uint32_t value, uint32_t seed)
{
    std::vector<uint8_t> w = testutil::randomBytes(kChunkHashWindow, seed);
    w[46] = w[47] = 0;
    uint32_t g = chunkHashOfWindow(w.data()) ^ value;
    w[46] = uint8_t(g >> 8);
    w[47] = uint8_t(g);
    return w;
}

// First position p in [48, len] whose window fingerprint equals `cut`, found
// by computing every window from scratch.
int directSearch(const std::vector<uint8_t> &data, uint32_t cut)
{
    for (size_t p = kChunkHashWindow; p <= data.size(); p++)
        if (polyMod(data.data() + p - kChunkHashWindow, kChunkHashWindow) == cut)
            return int(p);
    return -1;
}

// The plain scan: one rolling chain from the start, checked at every position.
int referenceScan(const uint8_t *data, int len, uint32_t cut)
{
    if (len < kChunkHashWindow)
        return -1;
    uint32_t f = 0;
    for (int i = 0; i < kChunkHashWindow; i++)
        f = chunkHashAddByte(f, data[i]);
    for (int p = kChunkHashWindow;; p++) {
        if (f == cut)
            return p;
        if (p == len)
            return -1;
        f = chunkHashRollByte(f, data[p], data[p - kChunkHashWindow]);
    }
}

TEST(ChunkHashTest, TablesHoldTheTellingValues)
{
    // Built by the static initialiser: no call before these checks.
    EXPECT_EQ(chunkHashReduceTable[1], 0x2013u);
    EXPECT_EQ(chunkHashReduceTable[255], 0x6F15u);
    EXPECT_EQ(chunkHashOutTable[0], 0u);
    EXPECT_EQ(chunkHashOutTable[1], 0x092Cu);
    EXPECT_EQ(chunkHashOutTable[255], 0xFC9Du);
    for (uint32_t b = 0; b < 256; b++) {
        EXPECT_EQ(chunkHashShiftTable[b], b << 8) << b;
        EXPECT_EQ(chunkHashReduceTable[b], mulXPow(b, 16)) << b;
        EXPECT_EQ(chunkHashOutTable[b], mulXPow(b, 8 * kChunkHashWindow)) << b;
        EXPECT_LT(chunkHashReduceTable[b], 0x10000u);
        EXPECT_LT(chunkHashOutTable[b], 0x10000u);
    }
}

TEST(ChunkHashTest, RebuildingGivesTheSameTables)
{
    uint32_t s[256], r[256], o[256];
    std::copy(chunkHashShiftTable, chunkHashShiftTable + 256, s);
    std::copy(chunkHashReduceTable, chunkHashReduceTable + 256, r);
    std::copy(chunkHashOutTable, chunkHashOutTable + 256, o);
    buildChunkHashTables();
    EXPECT_TRUE(std::equal(s, s + 256, chunkHashShiftTable));
    EXPECT_TRUE(std::equal(r, r + 256, chunkHashReduceTable));
    EXPECT_TRUE(std::equal(o, o + 256, chunkHashOutTable));
}

TEST(ChunkHashTest, WindowFingerprints)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> window;
        uint32_t expected;
    };
    std::vector<uint8_t> oneThenZeros(kChunkHashWindow, 0);
    oneThenZeros[0] = 1;
    std::vector<uint8_t> zerosThenOne(kChunkHashWindow, 0);
    zerosThenOne[47] = 1;
    const Case cases[] = {
        {"48 zero bytes", std::vector<uint8_t>(kChunkHashWindow, 0), 0},
        {"1 then 47 zero bytes", oneThenZeros, 0x208B},
        {"47 zero bytes then 1", zerosThenOne, 1},
        {"made for the cut value", windowWithFingerprint(kChunkHashCutValue, 7), kChunkHashCutValue},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(chunkHashOfWindow(c.window.data()), c.expected) << c.name;
        EXPECT_EQ(polyMod(c.window.data(), kChunkHashWindow), c.expected) << c.name;
    }
}

TEST(ChunkHashTest, RollingEqualsDirectAtEveryPosition)
{
    for (uint32_t seed = 1; seed <= 4; seed++) {
        std::vector<uint8_t> data = testutil::randomBytes(20000, seed);
        uint32_t f = 0;
        for (int i = 0; i < kChunkHashWindow; i++)
            f = chunkHashAddByte(f, data[i]);
        for (size_t p = kChunkHashWindow;; p++) {
            const uint8_t *window = data.data() + p - kChunkHashWindow;
            ASSERT_EQ(f, chunkHashOfWindow(window)) << "seed " << seed << " position " << p;
            ASSERT_EQ(f, polyMod(window, kChunkHashWindow)) << "seed " << seed << " position " << p;
            if (p == data.size())
                break;
            f = chunkHashRollByte(f, data[p], data[p - kChunkHashWindow]);
        }
    }
}

TEST(ChunkHashTest, BoundaryEdgeCases)
{
    std::vector<uint8_t> cutWindow = windowWithFingerprint(kChunkHashCutValue, 11);

    // 47 bytes that would match if one more byte came.
    std::vector<uint8_t> short47(cutWindow.begin(), cutWindow.end() - 1);

    // A cut window at the start of a longer buffer.
    std::vector<uint8_t> atStart = cutWindow;
    std::vector<uint8_t> rest = testutil::randomBytes(500, 12);
    atStart.insert(atStart.end(), rest.begin(), rest.end());

    // A buffer whose only matching window is its last 48 bytes.
    std::vector<uint8_t> atEnd;
    for (uint32_t seed = 100;; seed++) {
        atEnd = testutil::randomBytes(3000, seed);
        if (findChunkBoundary(atEnd.data(), int(atEnd.size())) < 0)
            break;
    }
    atEnd.insert(atEnd.end(), cutWindow.begin(), cutWindow.end());
    ASSERT_EQ(directSearch(atEnd, kChunkHashCutValue), int(atEnd.size()));

    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        int expected;
    };
    const Case cases[] = {
        {"empty", {}, -1},
        {"47 zero bytes", std::vector<uint8_t>(47, 0), -1},
        {"47 random bytes", testutil::randomBytes(47, 3), -1},
        {"47 bytes of a cut window", short47, -1},
        {"48 zero bytes", std::vector<uint8_t>(48, 0), -1},
        {"cut window alone", cutWindow, 48},
        {"cut window at the start", atStart, 48},
        {"only match is the last window", atEnd, int(atEnd.size())},
        {"all zero, 100000 bytes", std::vector<uint8_t>(100000, 0), -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(findChunkBoundary(c.data.data(), int(c.data.size())), c.expected) << c.name;

    EXPECT_EQ(findChunkBoundary(nullptr, 100), -1);
    EXPECT_EQ(findChunkBoundary(cutWindow.data(), -5), -1);
}

TEST(ChunkHashTest, ScanFindsTheFirstMatchLikeADirectSearch)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 60; round++) {
        // Small buffers against the table-free search, large ones against
        // the plain rolling scan.
        bool small = round < 30;
        std::vector<uint8_t> data = testutil::randomBytes(1 + rng() % (small ? 6000 : 200000), 1000 + round);
        // Look for the fingerprint of a window somewhere in the buffer, so
        // there is a match; a few rounds look for the real cut value.
        uint32_t cut = kChunkHashCutValue;
        if (round % 4 != 0 && data.size() >= size_t(kChunkHashWindow)) {
            size_t at = kChunkHashWindow + rng() % (data.size() - kChunkHashWindow + 1);
            cut = polyMod(data.data() + at - kChunkHashWindow, kChunkHashWindow);
        }
        int expected = small ? directSearch(data, cut) : referenceScan(data.data(), int(data.size()), cut);
        EXPECT_EQ(findChunkBoundary(data.data(), int(data.size()), cut), expected) << "round " << round;
        if (cut == kChunkHashCutValue)
            EXPECT_EQ(findChunkBoundary(data.data(), int(data.size())), expected) << "round " << round;
    }
}

// A first match at every position of a buffer long enough for the scan's
// interleaved rounds, each with a second match later on (which the scan may
// see first), gives the first one.
TEST(ChunkHashTest, FirstMatchWinsAtEveryPosition)
{
    const int n = 3 * 4096 + 1000;
    std::vector<uint8_t> base;
    for (uint32_t seed = 200;; seed++) {
        base = testutil::randomBytes(n, seed);
        if (referenceScan(base.data(), n, kChunkHashCutValue) < 0)
            break;
    }
    std::vector<uint8_t> cutWindow = windowWithFingerprint(kChunkHashCutValue, 13);
    int accidental = 0;
    for (int p = kChunkHashWindow; p <= n; p++) {
        std::vector<uint8_t> data = base;
        std::copy(cutWindow.begin(), cutWindow.end(), data.begin() + (p - kChunkHashWindow));
        int q = p + kChunkHashWindow + int((uint32_t(p) * 2654435761u) % 9000u);
        if (q <= n)
            std::copy(cutWindow.begin(), cutWindow.end(), data.begin() + (q - kChunkHashWindow));
        int expected = referenceScan(data.data(), n, kChunkHashCutValue);
        // Planting can make a neighbouring window match by chance.
        accidental += expected != p;
        ASSERT_EQ(findChunkBoundary(data.data(), n), expected) << "first match at " << p << ", second at " << q;
        // The same with the buffer cut short just after the match.
        int shortLen = std::min(n, p + int(uint32_t(p) % 5000u));
        ASSERT_EQ(findChunkBoundary(data.data(), shortLen), referenceScan(data.data(), shortLen, kChunkHashCutValue))
            << "length " << shortLen;
    }
    EXPECT_LT(accidental, n / 100);
}

TEST(ChunkHashTest, CutValueAbove16BitsNeverMatches)
{
    std::vector<uint8_t> data = testutil::randomBytes(1 << 20, 9);
    EXPECT_EQ(findChunkBoundary(data.data(), int(data.size()), 0x10000), -1);
    // The same data does have ordinary cut points.
    EXPECT_GT(findChunkBoundary(data.data(), int(data.size())), 0);
}

} // namespace
