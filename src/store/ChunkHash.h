// Rolling fingerprint that picks content-defined cut points in file data.
//
// The fingerprint is a 16-bit Rabin fingerprint (remainder modulo the
// polynomial x^16 + x^13 + x^4 + x + 1 over GF(2)) of the last 48 bytes seen.
// A position is a cut when the fingerprint of the 48 bytes before it equals
// kChunkHashCutValue. The device cuts files with the same rule, so nothing
// here may change without breaking deduplication against it.
//
// The three tables are built once by a static initialiser when the program
// starts and are only read afterwards; any number of threads may scan at once.
#pragma once

#include <cstdint>

constexpr uint32_t kChunkHashPolynomial = 0x12013; // x^16 + x^13 + x^4 + x + 1
constexpr int kChunkHashWindow = 48;               // bytes in the sliding window
constexpr uint32_t kChunkHashCutValue = 0x37D1;    // fingerprint that marks a cut

// Shift table S: S[b] = b * x^8 mod P (equals b << 8 for every byte value).
extern uint32_t chunkHashShiftTable[256];
// Reduction table R: R[b] = b * x^16 mod P, the weight of the byte shifted out at the top.
extern uint32_t chunkHashReduceTable[256];
// Out table O: O[b] = b * x^384 mod P, the weight of a byte 48 positions back.
extern uint32_t chunkHashOutTable[256];

// Fills the three tables. Runs from a static initialiser; calling it again
// rewrites the same values.
void buildChunkHashTables();

// f * x^8 + e mod P: appends byte e to the fingerprint f.
inline uint32_t chunkHashAddByte(uint32_t f, uint8_t e)
{
    return e ^ chunkHashShiftTable[f & 0xFF] ^ chunkHashReduceTable[f >> 8];
}

// Appends byte e and takes out byte d, which entered 48 steps earlier.
inline uint32_t chunkHashRollByte(uint32_t f, uint8_t e, uint8_t d)
{
    return e ^ chunkHashShiftTable[f & 0xFF] ^ chunkHashReduceTable[f >> 8] ^ chunkHashOutTable[d];
}

// Fingerprint of the 48 bytes at `window`, added one by one to 0.
uint32_t chunkHashOfWindow(const uint8_t *window);

// First position p with 48 <= p <= len such that the fingerprint of bytes
// [p - 48, p) equals kChunkHashCutValue; a match at the very end returns len.
// -1 when no window matches, and always when len < 48.
int findChunkBoundary(const uint8_t *data, int len);

// The same scan with another cut value. A value above 0xFFFF never matches,
// which makes the scan run over the whole buffer (benchmarks use this).
int findChunkBoundary(const uint8_t *data, int len, uint32_t cutValue);
