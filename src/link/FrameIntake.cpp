/*
 * Cuts a received byte stream into whole frames inside one fixed buffer. The caller pushes what it
 * has read, then calls next() until it gives no more frames; both calls first let go of the frame
 * handed out before. An unusable header yields one error answer and closes the intake for good.
 */
#include "FrameIntake.h"

#include "BigEndian.h"
#include "LinkWire.h"
#include "Log.h"

#include <cstring>

using namespace devlink;

FrameIntake::FrameIntake(int64_t now) : buffer_(new uint8_t[kMaxFrame]), lastFrame_(now) {}

void FrameIntake::release()
{
    start_ += current_;
    current_ = 0;
    // Rewinding once nothing is left spares push() a move later.
    if (start_ == end_)
        start_ = end_ = 0;
}

uint32_t FrameIntake::room() const
{
    if (closed_)
        return 0;
    // A handed-out frame still holds its bytes; what precedes start_ is
    // reclaimed at the next push.
    uint32_t held = end_ - start_;
    return kMaxFrame - held;
}

uint32_t FrameIntake::push(const uint8_t *data, uint32_t n)
{
    release();
    uint32_t take = std::min(n, room());
    if (take == 0)
        return 0;
    // Bytes move to the front only when the tail is too short; room() has already ensured they
    // then fit. With start_ 200,000 and end_ 263,000, a push of 1,000 would end at 264,000, so the
    // 63,000 waiting bytes move first.
    if (end_ + take > kMaxFrame) {
        memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    memcpy(buffer_.get() + end_, data, take);
    end_ += take;
    return take;
}

FrameIntake::Step FrameIntake::next(int64_t now)
{
    if (closed_)
        return Step::Closed;
    release();
    uint32_t have = end_ - start_;
    if (have < kHeaderSize)
        return Step::NeedMore;
    const uint8_t *head = buffer_.get() + start_;
    uint32_t magic = loadBE32(head);
    uint32_t length = loadBE32(head + 4);
    HeaderVerdict verdict = checkHeader(magic);
    if (verdict != HeaderVerdict::Frame) {
        if (verdict == HeaderVerdict::BadHeader)
            VLOG("ERROR: SyncIFServer::start: Unrecognised packet: Header read: 0x%x\n", magic);
        else
            VLOG("WARN: SyncIFClientInstance::processIncoming - client rpc version (%u) is incompatible with the "
                 "SyncIF server version of device (%u)",
                 versionOf(magic), kVersion);
        answerLength_ = buildErrorFrame(answer_, sizeof(answer_), errorWordFor(verdict));
        closed_ = true;
        return Step::Answer;
    }
    // Past this check the frame fits the buffer, so waiting for its remaining bytes can succeed.
    if (length < kMinFrame || length > kMaxFrame) {
        VLOG("ERROR: SyncIFServer::start: frame length %u cannot be taken in", length);
        answerLength_ = buildRpcError(answer_, sizeof(answer_), SYNCIF_ERR_BAD_HEADER);
        closed_ = true;
        return Step::Answer;
    }
    if (have < length)
        return Step::NeedMore;
    current_ = length;
    lastFrame_ = now;
    return Step::Frame;
}

bool FrameIntake::ready() const
{
    if (closed_)
        return false;
    // next() first lets go of the frame handed out before.
    const uint32_t from = start_ + current_;
    // Cannot wrap: next() sets current_ only when that many bytes have arrived.
    const uint32_t have = end_ - from;
    if (have < kHeaderSize)
        return false;
    const uint8_t *head = buffer_.get() + from;
    const uint32_t length = loadBE32(head + 4);
    // A header that next() would answer with an error counts as ready too, so these tests must
    // stay the same as those in next().
    if (checkHeader(loadBE32(head)) != HeaderVerdict::Frame || length < kMinFrame || length > kMaxFrame)
        return true;
    return have >= length;
}

uint32_t FrameIntake::code() const
{
    return current_ >= kMinFrame ? loadBE32(frame() + 8) : 0;
}

bool FrameIntake::idleExpired(int64_t now, bool hasRecord) const
{
    // Exactly 60 seconds is still in time; 61 is not.
    return !hasRecord && now - lastFrame_ > kIdleSeconds;
}
