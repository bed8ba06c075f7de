// One accepted TCP connection carrying ONC RPC records with record marking:
// each record is sent as fragments, each behind a 4-byte big-endian header
// whose bit 31 marks the record's last fragment and whose bits 0-30 give the
// fragment's length.
//
// Limits: a record (all its fragments joined) may hold up to maxRecord bytes,
// in any number of fragments of any size; a header that would take the record
// past that closes the connection before anything is allocated for it. Input
// and output rings hold 128 KiB each.
//
// Replies are never dropped: a complete record is handed to processRPC only
// while the output has room for a whole reply (kMaxReply bytes plus its
// header), so a client that pipelines requests without reading replies is
// simply not read from until it does. A peer that closes its side still gets
// the replies of every whole request it sent before the session closes.
//
// Work: only a whole record whose reply has room is work without a socket
// event; bytes of a header or record not yet whole wait in poll for more.
//
// Used only by the server loop's thread.
#pragma once

#include "CircularBuffer.h"
#include "TcpHandler.h"

#include <cstdint>
#include <string>
#include <vector>

class GenericRpcSession : public TcpHandler, public PktSender {
public:
    static constexpr uint32_t kRingSize = 0x20000;
    static constexpr uint32_t kMaxReply = 16384;
    // A 1 MiB WRITE and its headers.
    static constexpr uint32_t kDefaultMaxRecord = 0x100000 + 4096;

    GenericRpcSession(int socket, const std::string &peerAddress, uint32_t maxRecord = kDefaultMaxRecord);
    ~GenericRpcSession() override = default;

    // ---- TcpHandler ----
    int getSocket() const override { return socket_; }
    short pollEvents() const override;
    bool hasWork() const override;
    int process(short revents) override;
    void close() override;
    size_t pendingBytes() const override { return record_.size() + in_.bytesAllocated(); }
    bool servedAny() const override { return servedAny_; }

    // ---- PktSender ----
    void sendPkt(const uint8_t *data, uint32_t length) override;
    const std::string &peerAddress() const override { return peer_; }

protected:
    // One complete record; replies go through sender->sendPkt.
    virtual void processRPC(const uint8_t *record, uint32_t length, PktSender *sender) = 0;

private:
    void handleSend();
    void handleRecv();
    // Cuts buffered bytes into fragments and dispatches complete records while
    // the output has room. False when the stream is broken (close).
    bool takeRecords();
    bool outputHasRoom() const;

    int socket_;
    std::string peer_;
    uint32_t maxRecord_;
    CircularBuffer in_{kRingSize};
    CircularBuffer out_{kRingSize};
    std::vector<uint8_t> overflow_; // reply bytes the output ring could not take yet
    std::vector<uint8_t> record_;
    uint32_t fragmentLeft_ = 0;
    bool inFragment_ = false;
    bool lastFragment_ = false;
    bool recordReady_ = false;
    bool peerClosed_ = false;
    bool failed_ = false;
    bool servedAny_ = false;
};
