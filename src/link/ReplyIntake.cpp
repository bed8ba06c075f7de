/*
 * Cuts a byte stream into whole reply frames. The owner fills the ring through writeRegion() and
 * commitWrite(), or through push(), then calls next() until it stops returning Frame. A bad header
 * sets shut_, which makes writeRegion(), push() and next() refuse until reset().
 */
#include "ReplyIntake.h"

#include "BigEndian.h"
#include "LinkWire.h"

#include <algorithm>

namespace devlink {

ReplyIntake::ReplyIntake() : ring_(kMaxFrame), frame_(new uint8_t[kMaxFrame]) {}

uint8_t *ReplyIntake::writeRegion(uint32_t &length)
{
    if (shut_) {
        length = 0;
        return nullptr;
    }
    return ring_.writeRegion(length);
}

void ReplyIntake::commitWrite(uint32_t n) { ring_.commitWrite(n); }

uint32_t ReplyIntake::push(const uint8_t *data, uint32_t n)
{
    if (shut_)
        return 0;
    uint32_t take = std::min(n, ring_.remainingSpace());
    ring_.push(data, take);
    return take;
}

ReplyIntake::Step ReplyIntake::next()
{
    frameLength_ = 0;
    if (shut_)
        return Step::Unrecognised;
    if (ring_.bytesAllocated() < kMinFrame)
        return Step::NeedMore;
    uint8_t head[kMinFrame];
    // The header is only peeked, so a frame still incomplete leaves the ring untouched and the
    // next call reads the same bytes again.
    ring_.peek(head, sizeof(head));
    uint32_t magic = loadBE32(head);
    uint32_t length = loadBE32(head + 4);
    if (magic != kMagic || length < kMinFrame || length > kMaxFrame) {
        shut_ = true;
        badMagic_ = magic;
        badLength_ = length;
        return Step::Unrecognised;
    }
    if (ring_.bytesAllocated() < length)
        return Step::NeedMore;
    ring_.peek(frame_.get(), length);
    ring_.remove(length);
    frameLength_ = length;
    return Step::Frame;
}

std::unique_ptr<uint8_t[]> ReplyIntake::takeFrame(std::unique_ptr<uint8_t[]> spare)
{
    if (!spare)
        spare.reset(new uint8_t[kMaxFrame]);
    std::swap(spare, frame_);
    return spare;
}

// Reads frame_, so ask for the code before takeFrame() swaps in the spare; 0 means that next()
// gave no frame.
uint32_t ReplyIntake::code() const { return frameLength_ >= kMinFrame ? loadBE32(frame_.get() + 8) : 0; }

void ReplyIntake::reset()
{
    ring_.clear();
    frameLength_ = 0;
    shut_ = false;
    badMagic_ = badLength_ = 0;
}

} // namespace devlink
