// The device clients' input side, without the socket: bytes from the
// device's server go into a ring of one largest frame (263,168 bytes), whole
// reply frames come out, one at a time, copied into a frame buffer of the
// same size. A reply split by TCP into any number of pieces, or several
// replies in one piece, read the same.
//
// A frame must carry the exact magic 0x02E5FF02 and a length from 12 (a code
// and no body) to 263,168; anything else, error frames included, is an
// unrecognised packet: the intake says so once and then stays shut, since
// nothing after it can be framed again.
//
// Not thread-safe: one thread at a time feeds and drains it.
#pragma once

#include "CircularBuffer.h"

#include <cstdint>
#include <memory>

namespace devlink {

class ReplyIntake {
public:
    enum class Step {
        NeedMore,     // no whole frame yet
        Frame,        // frame() .. frameLength() holds the next frame
        Unrecognised, // a bad header; header() / headerLength() tell what came
    };

    ReplyIntake();

    // The contiguous free space for a receive straight into the ring (empty
    // once shut), and the commit of the n bytes received there.
    uint8_t *writeRegion(uint32_t &length);
    void commitWrite(uint32_t n);
    // Copies up to n bytes in; the count taken.
    uint32_t push(const uint8_t *data, uint32_t n);

    Step next();

    const uint8_t *frame() const { return frame_.get(); }
    uint32_t frameLength() const { return frameLength_; }
    // Hands over the buffer that holds the current frame (whose bytes stay
    // where frame() pointed) and takes `spare`, a buffer of a largest frame,
    // for the next; null spare makes a new one.
    std::unique_ptr<uint8_t[]> takeFrame(std::unique_ptr<uint8_t[]> spare);
    uint32_t code() const;

    uint32_t header() const { return badMagic_; }
    uint32_t headerLength() const { return badLength_; }
    uint32_t held() const { return ring_.bytesAllocated(); }
    bool shut() const { return shut_; }
    // Forgets every byte held (a fresh connection).
    void reset();

private:
    CircularBuffer ring_;
    std::unique_ptr<uint8_t[]> frame_;
    uint32_t frameLength_ = 0;
    bool shut_ = false;
    uint32_t badMagic_ = 0;
    uint32_t badLength_ = 0;
};

} // namespace devlink
