/*
 * Keeps outgoing bytes in order across two stages: bytes_ holds built frames, items_ what must
 * wait behind a list. The sender alternates pending() and consumed(); once bytes_ is used up,
 * pending() refills it from the front of items_. The pointer it returns goes into bytes_, so a
 * later queue() or consumed() may invalidate it.
 */
#include "ReplyQueue.h"

#include "LinkWire.h"

using namespace devlink;

bool ReplyQueue::acceptsCall() const
{
    if (held() >= kMaxFrame)
        return false;
    for (const Item &item : items_)
        if (item.list)
            return false;
    return true;
}

void ReplyQueue::queue(const uint8_t *frame, uint32_t length)
{
    // Appending to bytes_ is right only with nothing in items_; otherwise this frame would
    // overtake a waiting list.
    if (items_.empty()) {
        bytes_.insert(bytes_.end(), frame, frame + length);
        return;
    }
    items_.push_back(Item{std::vector<uint8_t>(frame, frame + length), nullptr});
}

void ReplyQueue::queueList(std::unique_ptr<ListReply> list)
{
    items_.push_back(Item{{}, std::move(list)});
}

const uint8_t *ReplyQueue::pending(size_t *length)
{
    if (sent_ == bytes_.size()) {
        bytes_.clear();
        sent_ = 0;
        // Build what comes next: one list frame, or the frames queued behind a list.
        while (bytes_.empty() && !items_.empty()) {
            Item &item = items_.front();
            if (!item.list) {
                bytes_ = std::move(item.frame);
                items_.pop_front();
                continue;
            }
            bytes_.resize(kMaxFrame);
            uint32_t n = item.list->nextFrame(bytes_.data(), kMaxFrame);
            bytes_.resize(n);
            // Popped as soon as its last frame is built, so the list stops blocking acceptsCall()
            // before that frame is sent.
            if (item.list->done())
                items_.pop_front();
        }
    }
    *length = bytes_.size() - sent_;
    return *length ? bytes_.data() + sent_ : nullptr;
}

void ReplyQueue::consumed(size_t n)
{
    sent_ += std::min(n, bytes_.size() - sent_);
    // Keep the buffer from growing with what was sent.
    if (sent_ == bytes_.size()) {
        bytes_.clear();
        sent_ = 0;
    } else if (sent_ >= kMaxFrame) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(sent_));
        sent_ = 0;
    }
}
