// A fixed-capacity byte ring. Socket receivers collect bytes in it until a
// whole frame is there; senders queue outgoing frames in it.
//
// Both positions run modulo 2 x capacity, so the whole capacity is usable:
// read == write is empty, a difference of exactly the capacity is full. The
// storage is allocated once; push refuses rather than grows, so a frame is
// queued whole or not at all. No lock: the owner of the connection uses it.
#pragma once

#include <cstdint>
#include <memory>

class CircularBuffer {
public:
    explicit CircularBuffer(uint32_t capacity);
    CircularBuffer(const CircularBuffer &) = delete;
    CircularBuffer &operator=(const CircularBuffer &) = delete;

    uint32_t capacity() const { return capacity_; }
    uint32_t bytesAllocated() const { return (write_ + 2 * capacity_ - read_) % (2 * capacity_); }
    uint32_t remainingSpace() const { return capacity_ - bytesAllocated(); }
    bool isEmpty() const { return bytesAllocated() == 0; }
    bool isFull() const { return bytesAllocated() == capacity_; }

    // False, and nothing written, when fewer than len bytes are free.
    bool push(const void *data, uint32_t len);
    // Copies min(len, held) bytes from the front without removing them.
    uint32_t peek(void *out, uint32_t len) const;
    // Copies from offset bytes past the front; min(len, held - offset) bytes.
    uint32_t peekAt(uint32_t offset, void *out, uint32_t len) const;
    // Drops min(len, held) bytes from the front.
    uint32_t remove(uint32_t len);
    // The contiguous free region at the write position (for a receive straight
    // into the ring) and the commit of n bytes written there.
    uint8_t *writeRegion(uint32_t &length);
    void commitWrite(uint32_t n);
    // The contiguous held region at the read position (for a send straight
    // from the ring).
    const uint8_t *readRegion(uint32_t &length) const;
    void clear() { read_ = write_ = 0; }

private:
    std::unique_ptr<uint8_t[]> storage_;
    uint32_t read_ = 0;
    uint32_t write_ = 0;
    uint32_t capacity_;
};
