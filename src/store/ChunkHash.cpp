#include "ChunkHash.h"

uint32_t chunkHashShiftTable[256];
uint32_t chunkHashReduceTable[256];
uint32_t chunkHashOutTable[256];

namespace {

// Multiplication by x modulo P.
inline uint32_t doubleModP(uint32_t v)
{
    return (v & 0x8000) ? ((v << 1) ^ kChunkHashPolynomial) : (v << 1);
}

// The tables exist before anything can chunk.
struct ChunkHashTablesInit {
    ChunkHashTablesInit() { buildChunkHashTables(); }
} chunkHashTablesInit;

// Positions checked per lane in one round of the interleaved scan.
constexpr int kLaneBytes = 512;
constexpr int kLanes = 8;
constexpr int kRoundBytes = kLanes * kLaneBytes;

// Fingerprint of the window that ends at `pos` (pos >= 48), added byte by byte.
inline uint32_t windowBefore(const uint8_t *data, int pos)
{
    const uint32_t *S = chunkHashShiftTable;
    const uint32_t *R = chunkHashReduceTable;
    uint32_t f = 0;
    for (const uint8_t *p = data + pos - kChunkHashWindow; p != data + pos; p++)
        f = *p ^ S[f & 0xFF] ^ R[f >> 8];
    return f;
}

// First position in [from, to] whose window matches, or -1; the window
// ending at `from` is built first, then rolled forward one byte at a time.
// Needs 48 <= from and to <= the buffer length.
inline int scanRange(const uint8_t *data, int from, int to, uint32_t cutValue)
{
    const uint32_t *S = chunkHashShiftTable;
    const uint32_t *R = chunkHashReduceTable;
    const uint32_t *O = chunkHashOutTable;
    uint32_t f = windowBefore(data, from);
    const uint8_t *in = data + from;
    const uint8_t *last = data + to;
    for (;;) {
        if (f == cutValue)
            return int(in - data);
        if (in == last)
            return -1;
        f = *in ^ S[f & 0xFF] ^ R[f >> 8] ^ O[in[-kChunkHashWindow]];
        in++;
    }
}

// One adding step for the window ending at `in`: byte in[k] enters.
inline void addAt(uint32_t &f, const uint8_t *in, int k)
{
    f = in[k] ^ chunkHashShiftTable[f & 0xFF] ^ chunkHashReduceTable[f >> 8];
}

// One rolling step: byte in[t] enters, byte in[t - 48] leaves.
inline void rollAt(uint32_t &f, const uint8_t *in, int t)
{
    f = in[t] ^ chunkHashShiftTable[f & 0xFF] ^ chunkHashReduceTable[f >> 8] ^
        chunkHashOutTable[in[t - kChunkHashWindow]];
}

// The rolling chain waits for a table load per byte, so a single chain is
// bound by load latency. Long buffers are therefore scanned in rounds of
// eight neighbouring lanes of kLaneBytes positions, whose chains are
// independent (a window's fingerprint depends only on its 48 bytes) and run
// interleaved. A round with a match is resolved lane by lane, so the result
// is the first match, exactly as a single chain would find it.
inline int scan(const uint8_t *data, int len, uint32_t cutValue)
{
    if (data == nullptr || len < kChunkHashWindow)
        return -1;
    int pos = kChunkHashWindow; // first position of the round
    // A round rolls past its last position, so it needs kRoundBytes bytes from pos.
    while (len - pos >= kRoundBytes) {
        const uint8_t *in0 = data + pos;
        const uint8_t *in1 = in0 + kLaneBytes, *in2 = in1 + kLaneBytes, *in3 = in2 + kLaneBytes;
        const uint8_t *in4 = in3 + kLaneBytes, *in5 = in4 + kLaneBytes, *in6 = in5 + kLaneBytes;
        const uint8_t *in7 = in6 + kLaneBytes;
        uint32_t f0 = 0, f1 = 0, f2 = 0, f3 = 0, f4 = 0, f5 = 0, f6 = 0, f7 = 0;
        for (int k = -kChunkHashWindow; k < 0; k++) {
            addAt(f0, in0, k), addAt(f1, in1, k), addAt(f2, in2, k), addAt(f3, in3, k);
            addAt(f4, in4, k), addAt(f5, in5, k), addAt(f6, in6, k), addAt(f7, in7, k);
        }
        int t = 0;
        for (; t < kLaneBytes; t++) {
            if ((f0 == cutValue) | (f1 == cutValue) | (f2 == cutValue) | (f3 == cutValue) | (f4 == cutValue) |
                (f5 == cutValue) | (f6 == cutValue) | (f7 == cutValue))
                break;
            rollAt(f0, in0, t), rollAt(f1, in1, t), rollAt(f2, in2, t), rollAt(f3, in3, t);
            rollAt(f4, in4, t), rollAt(f5, in5, t), rollAt(f6, in6, t), rollAt(f7, in7, t);
        }
        if (t < kLaneBytes) {
            // Some lane matched at step t; the lanes before it may still
            // match later in their own range.
            const uint32_t f[kLanes] = {f0, f1, f2, f3, f4, f5, f6, f7};
            for (int lane = 0; lane < kLanes; lane++) {
                int laneStart = pos + lane * kLaneBytes;
                if (f[lane] == cutValue)
                    return laneStart + t;
                if (t + 1 < kLaneBytes) {
                    int found = scanRange(data, laneStart + t + 1, laneStart + kLaneBytes - 1, cutValue);
                    if (found >= 0)
                        return found;
                }
            }
        }
        pos += kRoundBytes;
    }
    return scanRange(data, pos, len, cutValue);
}

} // namespace

void buildChunkHashTables()
{
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t s = b;
        for (int k = 0; k < 8; k++)
            s = doubleModP(s);
        chunkHashShiftTable[b] = s;
        uint32_t r = b << 8;
        for (int k = 0; k < 8; k++)
            r = doubleModP(r);
        chunkHashReduceTable[b] = r;
    }
    // The out table needs S and R complete: each step multiplies by x^8.
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t v = b;
        for (int k = 0; k < kChunkHashWindow; k++)
            v = chunkHashReduceTable[v >> 8] ^ chunkHashShiftTable[v & 0xFF];
        chunkHashOutTable[b] = v;
    }
}

uint32_t chunkHashOfWindow(const uint8_t *window)
{
    uint32_t f = 0;
    for (int i = 0; i < kChunkHashWindow; i++)
        f = chunkHashAddByte(f, window[i]);
    return f;
}

int findChunkBoundary(const uint8_t *data, int len)
{
    return scan(data, len, kChunkHashCutValue);
}

int findChunkBoundary(const uint8_t *data, int len, uint32_t cutValue)
{
    return scan(data, len, cutValue);
}
