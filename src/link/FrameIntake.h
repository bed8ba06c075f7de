// One connection's input side of the device protocol, without the socket:
// bytes in, whole frames out, one at a time.
//
// Bytes wait in one buffer of a largest frame (263,168 bytes); room() is what
// the caller may read from its socket, so a peer never grows our memory, and
// a frame that is complete is handed out in place. The header is checked as
// soon as its 8 bytes are in:
//  - a magic of the wrong family or version gets its error frame (0, 2 or 3);
//  - a length below 12 (no code) or above 263,168 (can never be taken in)
//    gets RPC_ERR 0.
// Either answer is handed out once, then the intake is closed: it takes no
// more bytes and gives no more frames, and the caller closes the connection
// once the answer is sent.
//
// Idle rule: a connection whose peer has no session record must complete a
// frame at least every 60 seconds; one that trickles bytes without ever
// finishing a frame is expired all the same.
//
// Not thread-safe: the connection's thread owns it. Times are seconds from
// any steady clock the caller chooses.
#pragma once

#include <cstdint>
#include <memory>

class FrameIntake {
public:
    static constexpr int64_t kIdleSeconds = 60;

    enum class Step {
        NeedMore,   // no whole frame yet
        Frame,      // frame() .. frameLength() is the next whole frame
        Answer,     // answer() is to be sent once; the intake is now closed
        Closed,     // nothing more will come
    };

    explicit FrameIntake(int64_t now);

    // Free space for the next read (0 while a handed-out frame fills the
    // buffer, or once closed).
    uint32_t room() const;
    // Takes up to room() bytes; returns the count taken.
    uint32_t push(const uint8_t *data, uint32_t n);
    // The next step. A frame handed out stays valid until the next call of
    // next() or push().
    Step next(int64_t now);

    const uint8_t *frame() const { return buffer_.get() + start_; }
    uint32_t frameLength() const { return current_; }
    uint32_t code() const;
    const uint8_t *body() const { return frame() + 12; }
    uint32_t bodyLength() const { return current_ - 12; }

    const uint8_t *answer() const { return answer_; }
    uint32_t answerLength() const { return answerLength_; }

    // Whether next() would hand out a frame or an answer now, without more
    // bytes.
    bool ready() const;
    bool closed() const { return closed_; }
    // Bytes waiting that are not yet a whole frame.
    uint32_t pending() const { return end_ - start_; }
    // No whole frame for more than 60 seconds and no session record.
    bool idleExpired(int64_t now, bool hasRecord) const;

private:
    void release();

    std::unique_ptr<uint8_t[]> buffer_; // not cleared: only received bytes are read
    uint32_t start_ = 0;   // first byte not yet handed out
    uint32_t end_ = 0;     // end of received bytes
    uint32_t current_ = 0; // length of the frame handed out, 0 when none
    bool closed_ = false;
    int64_t lastFrame_;
    uint8_t answer_[16] = {};
    uint32_t answerLength_ = 0;
};
