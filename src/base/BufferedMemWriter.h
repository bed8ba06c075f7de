// Byte sink into a caller's array; owns nothing and never writes past its capacity.
#pragma once

#include "BufferedWriter.h"

#include <cstdint>

class BufferedMemWriter : public BufferedWriter {
public:
    // A negative capacity counts as none.
    BufferedMemWriter(void *data, int capacity);

    int close() override { return 0; }
    // Copies min(len, room) bytes, advances and adds them to the written count.
    int write(const void *src, int len) override;

    // Bytes written so far: the produced length.
    int written() const { return written_; }
    int room() const { return room_; }
    uint8_t *next() const { return next_; }

private:
    int room_;
    uint8_t *next_;
    int written_ = 0;
};
