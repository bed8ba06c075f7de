// One connection's output side, without the socket: replies in the order
// they were queued, handed to the socket as it takes them.
//
// Output is bounded: a list reply is kept as its records and built one frame
// at a time, only when everything before it was sent; and the connection
// takes its next call in only while acceptsCall() holds (less than one
// largest frame waiting, no list being drained). So a peer that sends calls
// and never reads makes us hold at most two largest frames of output, then
// its input stops being read.
//
// Not thread-safe: the connection's thread owns it.
#pragma once

#include "ListReply.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class ReplyQueue {
public:
    // Whether the next call may be taken in.
    bool acceptsCall() const;
    // A whole frame (at most a largest frame), copied.
    void queue(const uint8_t *frame, uint32_t length);
    // A list reply, drained after what is queued before it.
    void queueList(std::unique_ptr<ListReply> list);

    // The bytes to send next (building the next list frame when it is its
    // turn); nullptr and 0 when nothing waits.
    const uint8_t *pending(size_t *length);
    // The socket took n of the pending bytes.
    void consumed(size_t n);

    bool empty() const { return bytes_.size() == sent_ && items_.empty(); }
    // Bytes of built frames not yet sent.
    size_t held() const { return bytes_.size() - sent_; }

private:
    // Queued behind the built bytes: frames and lists, in order.
    struct Item {
        std::vector<uint8_t> frame;
        std::unique_ptr<ListReply> list;
    };

    std::vector<uint8_t> bytes_; // built frames; sent_ of them already taken
    size_t sent_ = 0;
    std::deque<Item> items_;
};
