// The two faces of a connection handler of GenericTcpServer: TcpHandler,
// through which the server's loop drives it, and PktSender, through which
// protocol code queues one reply record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum HandlerState : int {
    HANDLER_OK = 0,
    HANDLER_CLOSE_PENDING = 1,
    HANDLER_CLOSING = 4,
};

class TcpHandler {
public:
    virtual ~TcpHandler() = default;
    virtual int getSocket() const = 0;
    // The poll events the handler waits for now (POLLIN, POLLOUT or neither).
    virtual short pollEvents() const = 0;
    // True when the handler can make progress without any socket event (a
    // complete request is buffered and its reply has room): the loop then
    // polls without waiting.
    virtual bool hasWork() const = 0;
    // One pass of sending, receiving and dispatching, with the events poll
    // reported (0 when none). HANDLER_CLOSING asks the server to close and
    // delete the handler.
    virtual int process(short revents) = 0;
    // Shuts the socket down both ways and closes it.
    virtual void close() = 0;
    // Hook on the closing path.
    virtual void onClose() {}
    // Bytes held for a request not yet whole (the server caps their sum).
    virtual size_t pendingBytes() const { return 0; }
    // Whether a whole request ever came (peers that never sent one are shed
    // first when the server is full).
    virtual bool servedAny() const { return true; }
};

class PktSender {
public:
    virtual ~PktSender() = default;
    // Queues one reply record. A reply is never dropped: what the output ring
    // cannot take now waits in the handler until it can.
    virtual void sendPkt(const uint8_t *data, uint32_t length) = 0;
    // The peer's dotted IPv4 address.
    virtual const std::string &peerAddress() const = 0;
};
