// Little-endian readers and writers with an explicit limit, for VirtualBox's
// saved-state files (which, unlike the repository's own files, keep every
// integer little-endian). Each one fails without touching `offset` when the
// value would end beyond `limit`; on success it advances `offset`.
#pragma once

#include <cstdint>

inline bool parseUint16(const uint8_t *buffer, uint32_t &offset, uint32_t limit, uint16_t &value)
{
    if (offset > limit || limit - offset < 2)
        return false;
    value = uint16_t(buffer[offset] | buffer[offset + 1] << 8);
    offset += 2;
    return true;
}

inline bool parseUint32(const uint8_t *buffer, uint32_t &offset, uint32_t limit, uint32_t &value)
{
    if (offset > limit || limit - offset < 4)
        return false;
    const uint8_t *p = buffer + offset;
    value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    offset += 4;
    return true;
}

// Low word first, then the high word.
inline bool parseUint64(const uint8_t *buffer, uint32_t &offset, uint32_t limit, uint64_t &value)
{
    uint32_t at = offset, low, high;
    if (!parseUint32(buffer, at, limit, low) || !parseUint32(buffer, at, limit, high))
        return false;
    value = uint64_t(high) << 32 | low;
    offset = at;
    return true;
}

inline bool writeUint16(uint8_t *buffer, uint32_t &offset, uint32_t limit, uint16_t value)
{
    if (offset > limit || limit - offset < 2)
        return false;
    buffer[offset] = uint8_t(value);
    buffer[offset + 1] = uint8_t(value >> 8);
    offset += 2;
    return true;
}

inline bool writeUint32(uint8_t *buffer, uint32_t &offset, uint32_t limit, uint32_t value)
{
    if (offset > limit || limit - offset < 4)
        return false;
    for (int i = 0; i < 4; i++)
        buffer[offset + i] = uint8_t(value >> (8 * i));
    offset += 4;
    return true;
}

inline bool writeUint64(uint8_t *buffer, uint32_t &offset, uint32_t limit, uint64_t value)
{
    if (offset > limit || limit - offset < 8)
        return false;
    uint32_t at = offset;
    writeUint32(buffer, at, limit, uint32_t(value));
    writeUint32(buffer, at, limit, uint32_t(value >> 32));
    offset = at;
    return true;
}

// Unchecked forms for fields whose room the caller has already made sure of.
inline uint32_t getLE32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t getLE64(const uint8_t *p) { return uint64_t(getLE32(p + 4)) << 32 | getLE32(p); }
inline void putLE32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
inline void putLE64(uint8_t *p, uint64_t v)
{
    putLE32(p, uint32_t(v));
    putLE32(p + 4, uint32_t(v >> 32));
}
