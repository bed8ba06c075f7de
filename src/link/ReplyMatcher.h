// Matches the replies of the device's server to the blocking calls that wait
// for them, so that a reply reaches only the call it answers.
//
// The server answers every call in the order of the calls, but the replies
// of asynchronous reads may be held back while other calls are answered, so
// order across kinds tells nothing; a reply is matched by its code to the
// oldest call still expecting that code. A call that gives up (its time ran
// out) stays listed as abandoned, so that its late reply is dropped instead
// of answering the next call of the same code; an abandoned entry whose
// reply has not come within `staleLife` is forgotten (a server that never
// answers it must not swallow later replies for ever). A reply no call
// expects is dropped.
//
// List replies (54 and 61) are collected frame by frame into a
// ListReceiver until the list is whole or broken; a call waiting for a list
// gives up only when no frame of it came for its time-out.
//
// Thread use: deliver() from the one thread reading the connection; expect(),
// wait(), take() and abandon() from the calling thread; close() from any.
#pragma once

#include "ListReply.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace devlink {

class ReplyMatcher {
public:
    using Clock = std::chrono::steady_clock;

    struct Reply {
        std::vector<uint8_t> frame;          // the whole frame, header included
        std::unique_ptr<ListReceiver> list;  // for codes 54 and 61, in place of frame
    };

    enum class Delivery {
        Taken,      // handed to the call waiting for it
        Stale,      // the late reply of a call that gave up: dropped
        Unexpected, // no call expects this code: dropped
    };

    enum class Outcome { Reply, TimedOut, Closed };

    explicit ReplyMatcher(std::chrono::milliseconds staleLife);

    // A call about to be sent expects a reply of `code`; its ticket.
    uint64_t expect(uint32_t code);
    // Waits until the ticket's reply is whole, the time-out passed without
    // any of it arriving, or close(). On Reply, `out` holds it and the ticket
    // is done; otherwise the ticket is abandoned.
    Outcome wait(uint64_t ticket, std::chrono::milliseconds timeout, Reply &out);
    // Without waiting: true and the reply when it is whole.
    bool take(uint64_t ticket, Reply &out);
    // The call gives up (a failed send: its reply will never come, so the
    // ticket is forgotten at once; or a time-out: kept as abandoned).
    void abandon(uint64_t ticket, bool replyMayCome);

    // One reply frame of a blocking call (any code but RPC_ERR and the
    // asynchronous replies), whole, of length bytes.
    Delivery deliver(const uint8_t *frame, uint32_t length);

    // No more replies will come: waiting calls return Closed, new ones too,
    // until open() (a new connection) clears every ticket.
    void close();
    void open();
    bool closed();

    // Tickets listed (waiting or abandoned), for tests.
    size_t listed();

private:
    struct Pending {
        uint64_t ticket;
        uint32_t code;
        bool whole = false;
        bool abandoned = false;
        Clock::time_point lastProgress;
        Reply reply;
    };

    std::list<Pending>::iterator find(uint64_t ticket);

    std::chrono::milliseconds staleLife_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Pending> pending_;
    uint64_t nextTicket_ = 1;
    bool closed_ = false;
};

} // namespace devlink
