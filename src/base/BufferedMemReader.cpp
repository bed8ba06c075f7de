/*
 * Hands out the caller's array front to back, moving pointer and remaining count together; a read
 * past the end comes back short.
 */
#include "BufferedMemReader.h"

#include <cstring>

BufferedMemReader::BufferedMemReader(const void *data, int size)
    : next_(static_cast<const uint8_t *>(data)), left_(size > 0 ? size : 0)
{
}

int BufferedMemReader::read(void *dst, int len)
{
    int n = len < left_ ? len : left_;
    if (n <= 0)
        return 0;
    memcpy(dst, next_, size_t(n));
    next_ += n;
    left_ -= n;
    return n;
}
