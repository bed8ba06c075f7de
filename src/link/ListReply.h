// A list reply (54: chunk records, 61: handle records) built one frame at a
// time, so a connection holds at most one list frame of output while the peer
// drains it.
//
// First frame: code, result word, u32 count n, records. The result word is
// the store's result (1 or 0) plus 0x10000 when 20 + n x record size exceeds
// 263,168 bytes. Every further frame holds the code and more records. Each
// frame carries as many whole records as fit within 263,168 bytes: 6,119
// chunk or 15,479 handle records, first and later frames alike; the device
// reads to the same bound, so its first record that does not fit is exactly
// the first record of our next frame.
//
// One thread uses an object at a time (the connection's).
#pragma once

#include "ExtHandleDesc.h"
#include "ExtStoreDescID.h"

#include <cstdint>
#include <list>
#include <vector>

class ListReply {
public:
    ListReply(bool result, std::list<ExtStoreDescID> chunks);
    ListReply(bool result, std::list<ExtHandleDesc> handles);

    uint32_t code() const { return chunk_ ? 54 : 61; }
    uint32_t count() const;
    // Whether the whole list needs more than one frame.
    bool spans() const;

    // Builds the next frame into buffer (whose capacity must hold a largest
    // frame); its length, or 0 once every frame was built.
    uint32_t nextFrame(uint8_t *buffer, uint32_t capacity);
    bool done() const { return started_ && next_ >= count(); }

private:
    bool chunk_;
    bool result_;
    std::vector<ExtStoreDescID> chunks_;
    std::vector<ExtHandleDesc> handles_;
    bool started_ = false;
    size_t next_ = 0;
};

// The device's side of a list reply: frames in, records out. Records are read
// up to the end of each frame; a record cut by a frame's end continues in the
// next frame only when the first carried the 0x10000 flag.
class ListReceiver {
public:
    enum class State { NeedFrame, Done, Failed };

    explicit ListReceiver(uint32_t expectedCode) : code_(expectedCode) {}

    State feed(const uint8_t *frame, uint32_t length);
    State state() const { return state_; }
    // The store's result word, flag removed (set after the first frame).
    uint32_t result() const { return result_; }

    std::list<ExtStoreDescID> chunks;
    std::list<ExtHandleDesc> handles;

private:
    uint32_t code_;
    State state_ = State::NeedFrame;
    bool first_ = true;
    bool flagged_ = false;
    uint32_t result_ = 0;
    uint32_t wanted_ = 0;
    uint32_t got_ = 0;
};
