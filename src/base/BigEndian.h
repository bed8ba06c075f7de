// Big-endian loads and stores. Every integer in the repository's files and on
// the wire is big-endian, in mapped memory too: fields are converted at each access.
#pragma once

#include <cstdint>

inline uint16_t loadBE16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t loadBE24(const uint8_t *p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
inline uint32_t loadBE32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t loadBE64(const uint8_t *p) { return (uint64_t(loadBE32(p)) << 32) | loadBE32(p + 4); }

inline void storeBE16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void storeBE24(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
inline void storeBE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void storeBE64(uint8_t *p, uint64_t v)
{
    storeBE32(p, uint32_t(v >> 32));
    storeBE32(p + 4, uint32_t(v));
}

// Signed 24-bit fields (two's complement in 3 bytes).
inline int32_t loadBE24s(const uint8_t *p)
{
    uint32_t v = loadBE24(p);
    return (v & 0x800000u) ? int32_t(v | 0xFF000000u) : int32_t(v);
}

// A 4-byte big-endian word as a record type of mapped files.
struct BigEndian32 {
    uint8_t bytes[4];
    uint32_t get() const { return loadBE32(bytes); }
    void set(uint32_t v) { storeBE32(bytes, v); }
};
static_assert(sizeof(BigEndian32) == 4);
