/*
 * Cuts a list of records into frames on the sending side and joins them again on the receiving
 * side. ListReply remembers the next unsent record, so nextFrame() is called until done().
 * ListReceiver must get those frames in the same order through feed(), and counts records across
 * them until the announced number is reached.
 */
#include "ListReply.h"

#include "LinkWire.h"

using namespace devlink;

namespace {
constexpr uint32_t kFirstHeader = 20; // header, code, result, count
} // namespace

ListReply::ListReply(bool result, std::list<ExtStoreDescID> chunks)
    : chunk_(true), result_(result), chunks_(chunks.begin(), chunks.end())
{
}

ListReply::ListReply(bool result, std::list<ExtHandleDesc> handles)
    : chunk_(false), result_(result), handles_(handles.begin(), handles.end())
{
}

uint32_t ListReply::count() const
{
    return uint32_t(chunk_ ? chunks_.size() : handles_.size());
}

bool ListReply::spans() const
{
    uint64_t size = chunk_ ? kChunkRecordSize : kHandleRecordSize;
    // 6,119 chunk records need 20 + 263,117 = 263,137 bytes and fit one frame; 6,120 need 263,180
    // and span.
    return kFirstHeader + uint64_t(count()) * size > kMaxFrame;
}

uint32_t ListReply::nextFrame(uint8_t *buffer, uint32_t capacity)
{
    // An empty list still yields one frame with count 0, since done() also requires started_.
    if (done() || capacity < kMaxFrame)
        return 0;
    uint32_t position = kHeaderSize;
    putU32(buffer, position, capacity, code());
    if (!started_) {
        putU32(buffer, position, capacity, (result_ ? 1u : 0u) + (spans() ? kListContinues : 0u));
        putU32(buffer, position, capacity, count());
        started_ = true;
    }
    // Filled to the largest frame, not to the caller's capacity: the device
    // splits the list at the same bound.
    while (next_ < count()) {
        bool fit = chunk_ ? writeExtStoreDescID(buffer, kMaxFrame, position, chunks_[next_])
                          : writeExtHandleDesc(buffer, kMaxFrame, position, handles_[next_]);
        // The failed write left position alone, so this record opens the next frame.
        if (!fit)
            break;
        next_++;
    }
    finishFrame(buffer, capacity, position);
    return position;
}

ListReceiver::State ListReceiver::feed(const uint8_t *frame, uint32_t length)
{
    // Done and Failed are final; later frames change nothing.
    if (state_ != State::NeedFrame)
        return state_;
    uint32_t position = kHeaderSize, code = 0;
    if (length > kMaxFrame || !getU32(frame, position, length, code) || code != code_)
        return state_ = State::Failed;
    if (first_) {
        uint32_t word = 0;
        if (length < kFirstHeader || !getU32(frame, position, length, word) ||
            !getU32(frame, position, length, wanted_))
            return state_ = State::Failed;
        first_ = false;
        flagged_ = (word & kListContinues) != 0;
        result_ = word & ~kListContinues;
        // Any result but 1 fails the list, yet result() still reports the word.
        if (result_ != 1)
            return state_ = State::Failed;
        chunks.clear();
        handles.clear();
    }
    while (got_ < wanted_) {
        bool fit;
        if (code_ == 54) {
            ExtStoreDescID record;
            fit = parseExtStoreDescID(frame, length, position, record);
            if (fit)
                chunks.push_back(record);
        } else {
            ExtHandleDesc record;
            fit = parseExtHandleDesc(frame, length, position, record);
            if (fit)
                handles.push_back(record);
        }
        // Running out of bytes is normal only for a flagged list. got_ and wanted_ carry over to
        // the next frame.
        if (!fit)
            return state_ = flagged_ ? State::NeedFrame : State::Failed;
        got_++;
    }
    return state_ = State::Done;
}
