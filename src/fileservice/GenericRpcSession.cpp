/*
 * Carries RPC messages over one non-blocking TCP socket, using the record marking of ONC RPC,
 * where each fragment follows a four-byte big-endian header. Each call to process is one poll
 * round: it sends what waits, receives into in_, lets takeRecords join fragments into record_ and
 * pass whole records to processRPC, then sends again. Replies given to sendPkt go to out_, or to
 * overflow_ when out_ lacks room. A full output holds back further records, and a full input stops
 * reading.
 */
#include "GenericRpcSession.h"

#include "BigEndian.h"
#include "Log.h"
#include "SocketUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

GenericRpcSession::GenericRpcSession(int socket, const std::string &peerAddress, uint32_t maxRecord)
    : socket_(socket), peer_(peerAddress), maxRecord_(maxRecord)
{
    // The send and receive loops run until EAGAIN, so a blocking socket would stall the caller
    // inside them.
    if (setNonBlocking(socket_) < 0)
        VLOG("ERROR: Error setting fcntl on handle %d", socket_);
    int one = 1;
    // With Nagle's algorithm off, a small reply does not wait for earlier data to be acknowledged.
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int size = 0x100000;
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

bool GenericRpcSession::outputHasRoom() const
{
    return overflow_.empty() && out_.remainingSpace() >= kMaxReply + 4;
}

short GenericRpcSession::pollEvents() const
{
    short events = 0;
    // After the peer closes, the socket stays readable at end of stream, so still asking for
    // POLLIN would make poll return at once every time.
    if (!peerClosed_ && !failed_ && !in_.isFull())
        events |= POLLIN;
    if (!out_.isEmpty() || !overflow_.empty())
        events |= POLLOUT;
    return events;
}

bool GenericRpcSession::hasWork() const
{
    // takeRecords leaves in the input only what cannot make a record yet (a
    // part of a header, or bytes behind a record waiting for room): no work
    // until more bytes come or the output drains.
    return recordReady_ && outputHasRoom();
}

void GenericRpcSession::sendPkt(const uint8_t *data, uint32_t length)
{
    uint8_t header[4];
    // The top bit marks the last fragment, and each packet is sent as one: a length of 100 gives
    // 0x80000064.
    storeBE32(header, length | 0x80000000u);
    // Once overflow_ holds bytes, later packets must queue behind them even if out_ has room, or
    // the stream would be out of order.
    if (overflow_.empty() && out_.remainingSpace() >= length + 4) {
        out_.push(header, 4);
        out_.push(data, length);
        return;
    }
    overflow_.insert(overflow_.end(), header, header + 4);
    overflow_.insert(overflow_.end(), data, data + length);
}

void GenericRpcSession::handleSend()
{
    while (!failed_) {
        if (!overflow_.empty()) {
            uint32_t n = std::min(uint32_t(overflow_.size()), out_.remainingSpace());
            if (n > 0) {
                out_.push(overflow_.data(), n);
                overflow_.erase(overflow_.begin(), overflow_.begin() + n);
            }
        }
        uint32_t length = 0;
        const uint8_t *data = out_.readRegion(length);
        if (length == 0)
            return;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        ssize_t sent = send(socket_, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            out_.remove(uint32_t(sent));
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (sent < 0 && errno == EINTR)
            continue;
        VLOG("ERROR: GenericRpcSession::handleSend - on write in sockfdcmd: %s", strerror(errno));
        failed_ = true;
    }
}

void GenericRpcSession::handleRecv()
{
    while (!peerClosed_ && !failed_) {
        uint32_t room = 0;
        uint8_t *region = in_.writeRegion(room);
        if (room == 0)
            return;
        ssize_t n = recv(socket_, region, room, 0);
        if (n > 0) {
            in_.commitWrite(uint32_t(n));
            continue;
        }
        if (n == 0) {
            // Not a failure: requests already received are still answered.
            peerClosed_ = true;
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (errno == EINTR)
            continue;
        VLOG("ERROR: GenericRpcSession::handleRecv - receiving data in sockid %u: %s, rdSize = %u", unsigned(socket_),
             strerror(errno), room);
        failed_ = true;
    }
}

// The fragment state lives in members, so parsing can stop at any byte and resume next round.
// False means only that a record is too long.
bool GenericRpcSession::takeRecords()
{
    for (;;) {
        if (recordReady_) {
            if (!outputHasRoom())
                return true;
            servedAny_ = true;
            processRPC(record_.data(), uint32_t(record_.size()), this);
            record_.clear();
            recordReady_ = false;
            continue;
        }
        if (!inFragment_) {
            uint8_t header[4];
            // A partial header is only peeked at, so its bytes stay for the next call.
            if (in_.peek(header, 4) < 4)
                return true;
            in_.remove(4);
            uint32_t word = loadBE32(header);
            fragmentLeft_ = word & 0x7FFFFFFFu;
            lastFragment_ = (word & 0x80000000u) != 0;
            // Checked before record_ grows, over all fragments so far: with a limit of 1000, 600
            // bytes held and 500 announced are refused. The 64-bit sum cannot wrap.
            if (uint64_t(record_.size()) + fragmentLeft_ > maxRecord_) {
                VLOG("ERROR: GenericRpcSession::process - a record of more than %u bytes announced by %s; closing",
                     maxRecord_, peer_.c_str());
                return false;
            }
            inFragment_ = true;
        }
        uint32_t take = std::min(fragmentLeft_, in_.bytesAllocated());
        if (take > 0) {
            size_t at = record_.size();
            record_.resize(at + take);
            in_.peek(record_.data() + at, take);
            in_.remove(take);
            fragmentLeft_ -= take;
        }
        if (fragmentLeft_ > 0)
            return true;
        inFragment_ = false;
        if (lastFragment_)
            recordReady_ = true;
    }
}

int GenericRpcSession::process(short revents)
{
    if (revents & (POLLOUT | POLLERR | POLLHUP))
        handleSend();
    if (revents & (POLLIN | POLLERR | POLLHUP))
        handleRecv();
    if (!failed_ && !takeRecords())
        failed_ = true;
    // Sends fresh replies now rather than a poll round later.
    if (!failed_)
        handleSend();
    // A broken stream closes at once; an orderly close waits until every
    // complete request has been answered and the answers sent.
    bool drained = out_.isEmpty() && overflow_.empty() && !recordReady_;
    // A record cut short by the peer's close does not delay closing, as recordReady_ is set only
    // for whole ones.
    if (failed_ || (peerClosed_ && drained)) {
        if (!out_.isEmpty() || !in_.isEmpty())
            VLOG("ERROR: GenericRpcSession::process - HANDLER_CLOSING: waiting on outBuf->isEmpty = %d, "
                 "inBuf->isEmpty = %d",
                 int(out_.isEmpty()), int(in_.isEmpty()));
        return HANDLER_CLOSING;
    }
    return HANDLER_OK;
}

void GenericRpcSession::close()
{
    if (socket_ >= 0)
        close_socket(socket_, true);
    // Makes a second close do nothing, so a reused descriptor number is not closed by mistake.
    socket_ = -1;
}
