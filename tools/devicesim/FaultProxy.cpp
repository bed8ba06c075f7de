/*
 * Relays framed traffic between accepted clients and a loopback server, altering or delaying what
 * comes back. The accept loop starts one thread per connection, and each runs a Pipe that polls
 * both sockets. Calls pass from upIn_ through takeCalls to upOut_; replies pass from downIn_
 * through reply, which may damage them, into the timed queue held_, then one at a time into
 * downOut_. Pipes share only the owner's atomic counters, its settings and the line callback;
 * everything else belongs to a single thread.
 */
#include "FaultProxy.h"

#include "BigEndian.h"
#include "LinkWire.h"
#include "ListReply.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace devlink;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadPiece = 65536;
// Calls waiting to go to the server before the computer's input is left
// unread for a while (the server reads one frame at a time).
constexpr size_t kMaxUpstream = 4 * kMaxFrame;

// Turns off Nagle's algorithm, which could otherwise hold back small writes and join the pieces
// that `split` makes.
void setNoDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectLoopback(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

// Reads what is there; false when the peer closed or failed.
bool readSome(int fd, std::vector<uint8_t> &into)
{
    uint8_t buffer[kReadPiece];
    for (;;) {
        // A full buffer may mean more is waiting, so the loop reads again; a short read ends it.
        // Bytes appended before a close is seen stay in `into` even though the result is false.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            if (size_t(n) < sizeof buffer)
                return true;
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

} // namespace

// One connection's state, used only by the thread that runs it, hence no locks. It owns both
// sockets and closes them when run() returns and the object goes.
class FaultProxy::Pipe {
public:
    Pipe(FaultProxy *owner, int client, int server, bool faulted)
        : owner_(owner), f_(owner->faults_), client_(client), server_(server), faulted_(faulted)
    {
    }
    ~Pipe()
    {
        if (client_ >= 0)
            ::close(client_);
        if (server_ >= 0)
            ::close(server_);
    }

    void run()
    {
        while (!owner_->stopping_) {
            Clock::time_point now = Clock::now();
            release(now);
            if (!writeClient())
                return;
            // Checked after writing and before any new input, so the count is exact. With cutAfter
            // 0 the first pass already ends here, before a call is read.
            if (cutDue())
                return;
            // Replies received before the server closed are still delivered, with their delays,
            // before the client is closed.
            if (serverClosed_ && held_.empty() && downOut_.empty())
                return;
            // Waits are capped at 50 ms so that stopping_ and a released stall are noticed without
            // any socket activity.
            int timeout = 50;
            if (!downOut_.empty() && stalled(now))
                timeout = 50;
            else if (!held_.empty() && downOut_.empty() && !stalled(now)) {
                // Sleeps until the front reply is due: 120 ms away gives polls of 50, 50 and about
                // 20 ms. An overdue reply gives 0, so queued replies follow one another without a
                // pause.
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().due - now).count();
                timeout = int(std::max<int64_t>(0, std::min<int64_t>(wait, 50)));
            }
            pollfd p[2] = {{client_, 0, 0}, {server_, 0, 0}};
            if (upOut_.size() < kMaxUpstream)
                p[0].events |= POLLIN;
            // Asked for only with bytes to write; an idle socket is nearly always writable and
            // poll would return at once, spinning the loop.
            if (!downOut_.empty() && !stalled(now))
                p[0].events |= POLLOUT;
            if (!serverClosed_) {
                p[1].events |= POLLIN;
                if (!upOut_.empty())
                    p[1].events |= POLLOUT;
            }
            // A closed server socket is left out, since its hangup would wake every poll.
            if (::poll(p, serverClosed_ ? 1 : 2, timeout) < 0 && errno != EINTR)
                return;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!readSome(client_, upIn_))
                    return; // the computer went: nothing more to answer
                takeCalls();
            }
            if (!serverClosed_ && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                // takeReplies runs even after a close, because the last read may have brought
                // complete frames along with it.
                if (!readSome(server_, downIn_))
                    serverClosed_ = true;
                takeReplies(Clock::now());
            }
            if (!serverClosed_ && !upOut_.empty() && !writeServer())
                serverClosed_ = true;
        }
    }

private:
    struct Held {
        std::vector<uint8_t> bytes;
        Clock::time_point due;
        // False for every frame of a list but the last, so a whole list counts as one reply for
        // stalls, cuts and inFlight_.
        bool endsReply;
    };

    // ---- Calls: computer to server ----

    void takeCalls()
    {
        // Only whole frames are taken; a partial one stays in upIn_ for the next read. `at` marks
        // how far the input has been used, and the erase at the end drops that part in one go.
        size_t at = 0;
        while (!raw_ && upIn_.size() - at >= kHeaderSize) {
            const uint8_t *h = upIn_.data() + at;
            uint32_t length = loadBE32(h + 4);
            if (checkHeader(loadBE32(h)) != HeaderVerdict::Frame || length < kMinFrame || length > kMaxFrame) {
                raw_ = true; // the server answers what it makes of it
                break;
            }
            if (upIn_.size() - at < length)
                break;
            call(h, length);
            at += length;
        }
        // Once a header is not understood there is no telling where the next frame starts, so raw_
        // stays set and all later input passes through uncounted.
        if (raw_) {
            upOut_.insert(upOut_.end(), upIn_.begin() + long(at), upIn_.end());
            at = upIn_.size();
        }
        upIn_.erase(upIn_.begin(), upIn_.begin() + long(at));
    }

    void call(const uint8_t *frame, uint32_t length)
    {
        owner_->frames_++;
        const uint32_t code = loadBE32(frame + 8);
        if (code == RPC_SYNC_TRANSFER_COMPLETE && length >= 16)
            owner_->line("complete " + std::to_string(int32_t(loadBE32(frame + 12))));
        if (code == RPC_AUTH_OUTCOME && length >= 16)
            owner_->line("outcome " + std::to_string(loadBE32(frame + 12)));
        // These two codes are treated as calls without a reply. Counting them would leave
        // inFlight_ too high for good, as only a sent reply lowers it.
        const bool answered = code != RPC_AUTH_OUTCOME && code != RPC_SYNC_HANDLEINFO_OUTCOME;
        if (answered) {
            inFlight_++;
            owner_->noteInFlight(inFlight_);
        }
        // The server never sees this call. The made-up reply still goes through hold, so it keeps
        // its place behind earlier replies and counts as sent.
        if (faulted_ && f_.readyPending && code == RPC_SRV_READY) {
            uint8_t reply[16];
            uint32_t one = 1;
            buildWords(reply, sizeof reply, replyCodeFor(RPC_SRV_READY), &one, 1);
            hold(std::vector<uint8_t>(reply, reply + 16), Clock::now(), true);
            return;
        }
        upOut_.insert(upOut_.end(), frame, frame + length);
    }

    bool writeServer()
    {
        while (!upOut_.empty()) {
            ssize_t n = ::send(server_, upOut_.data(), upOut_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // send may take only part of the data; the rest stays at the front for the next
            // POLLOUT.
            upOut_.erase(upOut_.begin(), upOut_.begin() + n);
        }
        return true;
    }

    // ---- Replies: server to computer ----

    void takeReplies(Clock::time_point now)
    {
        size_t at = 0;
        while (downIn_.size() - at >= kHeaderSize) {
            // A length field below the header size, such as 0, would leave `at` in place and loop
            // for ever, so at least a header's worth is consumed.
            uint32_t length = std::max(loadBE32(downIn_.data() + at + 4), kHeaderSize);
            if (downIn_.size() - at < length)
                break;
            reply(std::vector<uint8_t>(downIn_.begin() + long(at), downIn_.begin() + long(at + length)), now);
            at += length;
        }
        downIn_.erase(downIn_.begin(), downIn_.begin() + long(at));
    }

    void reply(std::vector<uint8_t> frame, Clock::time_point now)
    {
        const uint32_t code = frame.size() >= 12 ? loadBE32(frame.data() + 8) : 0;
        // While a list is open, every frame goes to its receiver whatever its code, until the
        // receiver no longer asks for another. List frames get neither delay nor damage.
        if (list_ || ((code == 54 || code == 61) && loadBE32(frame.data()) == kMagic)) {
            if (!list_)
                list_.emplace(code);
            list_->feed(frame.data(), uint32_t(frame.size()));
            bool ends = list_->state() != ListReceiver::State::NeedFrame;
            if (ends)
                list_.reset();
            hold(std::move(frame), now, ends);
            return;
        }
        Clock::time_point due = now;
        if (faulted_ && (code == RPC_RSP_AREADCHUNKREQ || code == RPC_RSP_AREADHANDLEREQ)) {
            due += std::chrono::milliseconds(f_.delayMs);
            injure(frame, code);
        }
        hold(std::move(frame), due, true);
    }

    void injure(std::vector<uint8_t> &frame, uint32_t code)
    {
        // reads_ counts both kinds of read reply, and an error wins over a failure: with errEvery
        // 2 and failEvery 3, the 6th read becomes an error. Replies replaced here do not advance
        // chunks_, so with failEvery 2 and corruptEvery 2 on chunks carrying data, the 3rd read is
        // the 2nd chunk counted and gets the flipped bit.
        reads_++;
        if (f_.errEvery != 0 && reads_ % f_.errEvery == 0) {
            frame.assign(16, 0);
            buildRpcError(frame.data(), 16, SYNCIF_ERR_UNAVAILABLE);
            return;
        }
        if (f_.failEvery != 0 && reads_ % f_.failEvery == 0) {
            // ok 0, the same item, length 0 (for 58 the timestamp follows).
            if (code == RPC_RSP_AREADCHUNKREQ && frame.size() >= 52) {
                frame.resize(52);
                storeBE32(frame.data() + 12, 0);
                storeBE32(frame.data() + 48, 0);
            } else if (code == RPC_RSP_AREADHANDLEREQ && frame.size() >= 40) {
                // The first 40 bytes are kept, with the ok word at 12, the length at 28 and the
                // eight timestamp bytes from 32 all zeroed.
                std::vector<uint8_t> f(frame.begin(), frame.begin() + 40);
                storeBE32(f.data() + 12, 0);
                storeBE32(f.data() + 28, 0);
                std::memset(f.data() + 32, 0, 8);
                frame = std::move(f);
            }
            // The header's length must match the shortened frame, or the receiver would wait for
            // bytes that never come.
            storeBE32(frame.data() + 4, uint32_t(frame.size()));
            return;
        }
        if (code == RPC_RSP_AREADCHUNKREQ && frame.size() > 52) {
            chunks_++;
            // Data starts at byte 52, so a 152-byte frame has byte 102 changed. Size and header
            // stay valid, leaving only the content wrong.
            if (f_.corruptEvery != 0 && chunks_ % f_.corruptEvery == 0)
                frame[52 + (frame.size() - 52) / 2] ^= 0x01;
        }
    }

    // A reply due at 10 ms behind one due at 100 ms is moved to 100. Comparing with the last entry
    // is enough, because due times in the queue never decrease.
    void hold(std::vector<uint8_t> bytes, Clock::time_point due, bool endsReply)
    {
        // Replies keep their order: none leaves before the one ahead of it.
        if (!held_.empty() && held_.back().due > due)
            due = held_.back().due;
        held_.push_back({std::move(bytes), due, endsReply});
    }

    // A negative stallSeconds has no end of its own; only releaseStalls ends it.
    bool stalled(Clock::time_point now) const
    {
        if (!stallStarted_ || FaultProxy::stallsReleased())
            return false;
        return f_.stallSeconds < 0 || now < stallUntil_;
    }

    // One reply at a time leaves the queue, so a stall or a cut falls exactly
    // after its count.
    void release(Clock::time_point now)
    {
        if (!downOut_.empty() || held_.empty() || stalled(now) || held_.front().due > now)
            return;
        Held h = std::move(held_.front());
        held_.pop_front();
        downOut_ = std::move(h.bytes);
        downSent_ = 0;
        downEndsReply_ = h.endsReply;
    }

    // False means the connection failed. A full socket buffer returns true with downSent_ marking
    // where the next pass resumes.
    bool writeClient()
    {
        while (downSent_ < downOut_.size()) {
            size_t piece = downOut_.size() - downSent_;
            if (faulted_ && f_.split != 0)
                piece = std::min(piece, f_.split);
            // With split 10, a 25-byte reply is sent as 10, 10 and 5, provided the socket takes
            // each piece whole.
            ssize_t n = ::send(client_, downOut_.data() + downSent_, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            downSent_ += size_t(n);
        }
        if (!downOut_.empty()) {
            downOut_.clear();
            downSent_ = 0;
            if (downEndsReply_)
                replySent();
        }
        return true;
    }

    void replySent()
    {
        owner_->replies_++;
        sent_++;
        // Calls passed on in raw mode were never counted, so their replies may find the count at
        // zero already.
        if (inFlight_ > 0)
            inFlight_--;
        // Happens at most once per connection, as sent_ only grows and stallStarted_ is never
        // cleared.
        if (faulted_ && f_.stallAfter >= 0 && sent_ == f_.stallAfter && !stallStarted_) {
            stallStarted_ = true;
            stallUntil_ = Clock::now() + std::chrono::seconds(std::max(0, f_.stallSeconds));
        }
    }

    bool cutDue() const { return faulted_ && f_.cutAfter >= 0 && sent_ >= f_.cutAfter; }

    FaultProxy *owner_;
    // Refers to the owner's copy, which outlives this object because the owner's destructor joins
    // every connection thread.
    const ServeFaults &f_;
    int client_, server_;
    bool faulted_;
    bool raw_ = false;
    bool serverClosed_ = false;
    std::vector<uint8_t> upIn_, upOut_, downIn_;
    std::deque<Held> held_;
    std::vector<uint8_t> downOut_;
    size_t downSent_ = 0;
    bool downEndsReply_ = false;
    std::optional<ListReceiver> list_;
    int inFlight_ = 0;
    int64_t sent_ = 0;
    uint64_t reads_ = 0, chunks_ = 0;
    bool stallStarted_ = false;
    Clock::time_point stallUntil_;
};

FaultProxy::FaultProxy(const ServeFaults &faults, int listener, uint16_t upstreamPort)
    : faults_(faults), listener_(listener), upstreamPort_(upstreamPort)
{
}

FaultProxy::~FaultProxy()
{
    stop();
    if (listener_ >= 0)
        ::close(listener_);
}

void FaultProxy::start() { acceptor_ = std::thread([this] { acceptLoop(); }); }

void FaultProxy::stop()
{
    // The acceptor is joined before the list is taken, so no thread can be added afterwards and
    // missed. The flag also ends each Pipe loop at its next pass. A second call finds nothing left
    // to join.
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        threads.swap(threads_);
    }
    for (std::thread &t : threads)
        t.join();
}

void FaultProxy::acceptLoop()
{
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        setNoDelay(client);
        // Counted before the upstream connection is tried, so a failed attempt still uses up a
        // number that `conn` can name. Only the acceptor thread touches it.
        accepted_++;
        const bool faulted = faults_.conn == 0 || faults_.conn == accepted_;
        int server = connectLoopback(upstreamPort_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        std::lock_guard<std::mutex> lock(threadsMutex_);
        // The Pipe lives on the thread's own stack, so the sockets close as soon as that
        // connection ends, while the finished thread waits in threads_ for stop.
        threads_.emplace_back([this, client, server, faulted] {
            Pipe pipe(this, client, server, faulted);
            pipe.run();
        });
    }
}

// Shared by every proxy in the process and never set back to false, so later stalls have no effect
// either.
std::atomic<bool> FaultProxy::released_{false};

void FaultProxy::releaseStalls()
{
    released_.store(true);
}

void FaultProxy::line(const std::string &text)
{
    std::lock_guard<std::mutex> lock(lineMutex_);
    if (onLine)
        onLine(text);
}

void FaultProxy::noteInFlight(int n)
{
    // Raises the maximum without a lock. A failed exchange reloads `seen`: with n 3, if another
    // thread stores 5 first, the loop ends and 5 stays.
    int seen = maxInFlight_;
    while (n > seen && !maxInFlight_.compare_exchange_weak(seen, n)) {
    }
}
