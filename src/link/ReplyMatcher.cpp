/*
 * Pairs incoming reply frames with calls through one list of tickets in call order, guarded by
 * mutex_. expect() must run before the call is sent, or a quick reply would find no ticket. The
 * caller then blocks in wait() or polls take(), while deliver() fills the oldest matching entry
 * and wakes waiters through changed_.
 */
#include "ReplyMatcher.h"

#include "BigEndian.h"
#include "LinkWire.h"

namespace devlink {

namespace {

bool isList(uint32_t code) { return code == 54 || code == 61; }

} // namespace

ReplyMatcher::ReplyMatcher(std::chrono::milliseconds staleLife) : staleLife_(staleLife) {}

std::list<ReplyMatcher::Pending>::iterator ReplyMatcher::find(uint64_t ticket)
{
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->ticket == ticket)
            return it;
    return pending_.end();
}

uint64_t ReplyMatcher::expect(uint32_t code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Pending p;
    p.ticket = nextTicket_++;
    p.code = code;
    p.lastProgress = Clock::now();
    pending_.push_back(std::move(p));
    return pending_.back().ticket;
}

bool ReplyMatcher::take(uint64_t ticket, Reply &out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = find(ticket);
    if (it == pending_.end() || !it->whole)
        return false;
    out = std::move(it->reply);
    pending_.erase(it);
    return true;
}

ReplyMatcher::Outcome ReplyMatcher::wait(uint64_t ticket, std::chrono::milliseconds timeout, Reply &out)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Looked up afresh on each pass: the mutex is released while waiting, so deliver() or
        // open() may have changed the list meanwhile.
        auto it = find(ticket);
        if (it == pending_.end())
            return Outcome::Closed;
        if (it->whole) {
            out = std::move(it->reply);
            pending_.erase(it);
            return Outcome::Reply;
        }
        // Tested after whole, so a reply completed before close() is still handed over.
        if (closed_) {
            pending_.erase(it);
            return Outcome::Closed;
        }
        // Each frame of a list restarts the wait.
        auto deadline = it->lastProgress + timeout;
        if (Clock::now() >= deadline) {
            it->abandoned = true;
            it->lastProgress = Clock::now();
            return Outcome::TimedOut;
        }
        changed_.wait_until(lock, deadline);
    }
}

void ReplyMatcher::abandon(uint64_t ticket, bool replyMayCome)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = find(ticket);
    if (it == pending_.end())
        return;
    // Kept only if a reply can still arrive: a whole entry already has its reply, and a closed
    // connection brings none.
    if (!replyMayCome || it->whole || closed_) {
        pending_.erase(it);
        return;
    }
    it->abandoned = true;
    it->lastProgress = Clock::now();
}

ReplyMatcher::Delivery ReplyMatcher::deliver(const uint8_t *frame, uint32_t length)
{
    if (length < kMinFrame)
        return Delivery::Unexpected;
    uint32_t code = loadBE32(frame + 8);
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Stale entries are swept only here, on the way to a match. With a staleLife of 60 s, one
        // abandoned 61 s ago is erased and the frame goes on to the next entry of its code.
        if (it->abandoned && now - it->lastProgress > staleLife_) {
            it = pending_.erase(it);
            continue;
        }
        if (it->whole || it->code != code) {
            ++it;
            continue;
        }
        if (isList(code)) {
            if (!it->reply.list)
                it->reply.list = std::make_unique<ListReceiver>(code);
            // A broken list ends the collecting too, so whole does not mean that the list arrived
            // intact.
            it->whole = it->reply.list->feed(frame, length) != ListReceiver::State::NeedFrame;
        } else {
            it->reply.frame.assign(frame, frame + length);
            it->whole = true;
        }
        it->lastProgress = now;
        bool abandoned = it->abandoned;
        // An abandoned list stays until its last frame, or its remaining frames would reach the
        // next call of that code.
        if (abandoned && it->whole)
            pending_.erase(it);
        else
            changed_.notify_all();
        return abandoned ? Delivery::Stale : Delivery::Taken;
    }
    return Delivery::Unexpected;
}

void ReplyMatcher::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void ReplyMatcher::open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    // Ticket numbers run on, so a ticket from the old connection cannot match a new entry.
    pending_.clear();
}

bool ReplyMatcher::closed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

size_t ReplyMatcher::listed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

} // namespace devlink
