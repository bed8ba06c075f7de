// Byte source over a caller's array; owns nothing and never reads past its end.
#pragma once

#include "BufferedReader.h"

#include <cstdint>

class BufferedMemReader : public BufferedReader {
public:
    // A negative size counts as empty.
    BufferedMemReader(const void *data, int size);

    // Copies min(len, left) bytes and advances; 0 at the end.
    int read(void *dst, int len) override;
    int close() override { return 0; }

    // The next unread byte and the number of bytes left.
    const uint8_t *next() const { return next_; }
    int left() const { return left_; }

private:
    const uint8_t *next_;
    int left_;
};
