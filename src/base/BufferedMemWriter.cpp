/*
 * Fills the caller's array from the front; a value that does not fit whole leaves its leading
 * bytes there, counted in written_.
 */
#include "BufferedMemWriter.h"

#include <cstring>

BufferedMemWriter::BufferedMemWriter(void *data, int capacity)
    : room_(capacity > 0 ? capacity : 0), next_(static_cast<uint8_t *>(data))
{
}

int BufferedMemWriter::write(const void *src, int len)
{
    int n = len < room_ ? len : room_;
    if (n <= 0)
        return 0;
    memcpy(next_, src, size_t(n));
    next_ += n;
    room_ -= n;
    written_ += n;
    return n;
}
