/*
 * Moves bytes through a ring whose positions give a storage index modulo the capacity, while the
 * stored values wrap at twice the capacity. Copies that cross the end of the storage are split in
 * two. To fill the ring in place, call writeRegion, write there, then commitWrite before any other
 * write.
 */
#include "CircularBuffer.h"

#include <algorithm>
#include <cstring>

CircularBuffer::CircularBuffer(uint32_t capacity) : storage_(new uint8_t[capacity > 0 ? capacity : 1]), capacity_(capacity > 0 ? capacity : 1)
{
}

bool CircularBuffer::push(const void *data, uint32_t len)
{
    if (len > remainingSpace())
        return false;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    uint32_t at = write_ % capacity_;
    // With capacity 8, write_ 6 and len 5, two bytes go to index 6 and three to index 0; write_
    // becomes 11, which is index 3.
    uint32_t first = std::min(len, capacity_ - at);
    memcpy(storage_.get() + at, in, first);
    memcpy(storage_.get(), in + first, len - first);
    write_ = (write_ + len) % (2 * capacity_);
    return true;
}

uint32_t CircularBuffer::peekAt(uint32_t offset, void *out, uint32_t len) const
{
    uint32_t held = bytesAllocated();
    // This test also keeps held - offset from wrapping below zero.
    if (offset >= held)
        return 0;
    len = std::min(len, held - offset);
    uint8_t *o = static_cast<uint8_t *>(out);
    uint32_t at = (read_ + offset) % capacity_;
    uint32_t first = std::min(len, capacity_ - at);
    memcpy(o, storage_.get() + at, first);
    memcpy(o + first, storage_.get(), len - first);
    return len;
}

uint32_t CircularBuffer::peek(void *out, uint32_t len) const
{
    return peekAt(0, out, len);
}

uint32_t CircularBuffer::remove(uint32_t len)
{
    len = std::min(len, bytesAllocated());
    read_ = (read_ + len) % (2 * capacity_);
    return len;
}

uint8_t *CircularBuffer::writeRegion(uint32_t &length)
{
    uint32_t at = write_ % capacity_;
    // Free space that wraps is offered in two parts: the rest appears after the first is
    // committed.
    length = std::min(remainingSpace(), capacity_ - at);
    return storage_.get() + at;
}

void CircularBuffer::commitWrite(uint32_t n)
{
    n = std::min(n, remainingSpace());
    write_ = (write_ + n) % (2 * capacity_);
}

const uint8_t *CircularBuffer::readRegion(uint32_t &length) const
{
    uint32_t at = read_ % capacity_;
    length = std::min(bytesAllocated(), capacity_ - at);
    return storage_.get() + at;
}
