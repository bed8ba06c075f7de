#include "Crc32.h"

#include <zlib.h>

// zlib's CRC-32 is the same function (IEEE 802.3, reflected, pre- and
// post-inverted) and is several times faster than a byte-wise table, which
// matters where whole saved states are checksummed.
uint32_t updateCrc32(uint32_t crc, const void *data, size_t len)
{
    if (len == 0)
        return crc; // zlib answers 0 for a null buffer
    return uint32_t(crc32_z(crc, static_cast<const Bytef *>(data), len));
}

uint32_t calcCrc32(const void *data, size_t size)
{
    return updateCrc32(0, data, size);
}
