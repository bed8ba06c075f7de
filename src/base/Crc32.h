// CRC-32 of IEEE 802.3, as zlib computes it (reflected polynomial 0xEDB88320,
// initial value all ones, final complement). The CRC of zero bytes is 0.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of a buffer.
uint32_t calcCrc32(const void *data, size_t size);

// Continues a CRC-32: given the CRC of a prefix, returns the CRC of the prefix
// followed by `data`. A start value of 0 gives the CRC of `data` alone.
uint32_t updateCrc32(uint32_t crc, const void *data, size_t len);
