// A device's server inside the test process, on loopback, for the byte-level
// cases of the device clients: it takes one connection, frames the client's
// requests and answers them from a store as the device would (store calls
// through answerStoreCall, RPC_SRV_READY with readiness 0, RPC_AUTH_CALL with
// a given root record), unless the test's onCall answers first. Tests add
// frames of their own (stale replies, RPC_ERR, corrupt data) through send().
#pragma once

#include "BigEndian.h"
#include "FrameIntake.h"
#include "LinkWire.h"
#include "SocketUtils.h"
#include "StoreCalls.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testutil {

using Bytes = std::vector<uint8_t>;

// A whole frame {magic, length, code, body}.
inline Bytes frameOf(uint32_t code, const Bytes &body = {})
{
    Bytes f(12 + body.size());
    storeBE32(f.data(), devlink::kMagic);
    storeBE32(f.data() + 4, uint32_t(f.size()));
    storeBE32(f.data() + 8, code);
    std::copy(body.begin(), body.end(), f.begin() + 12);
    return f;
}

struct BodyOf {
    Bytes bytes;
    BodyOf &u32(uint32_t v)
    {
        uint8_t b[4];
        storeBE32(b, v);
        bytes.insert(bytes.end(), b, b + 4);
        return *this;
    }
    BodyOf &u64(uint64_t v)
    {
        uint8_t b[8];
        storeBE64(b, v);
        bytes.insert(bytes.end(), b, b + 8);
        return *this;
    }
    BodyOf &raw(const uint8_t *p, size_t n)
    {
        bytes.insert(bytes.end(), p, p + n);
        return *this;
    }
    BodyOf &raw(const Bytes &b) { return raw(b.data(), b.size()); }
    operator Bytes() const { return bytes; }
};

class DevicePeer {
public:
    // The frames to send for a request, or nullopt to answer as the device.
    using Handler = std::function<std::optional<std::vector<Bytes>>(uint32_t code, const uint8_t *body, uint32_t len)>;

    explicit DevicePeer(SyncIF *store) : store_(store), packet_(devlink::kMaxFrame)
    {
        listener_ = listenTcp("127.0.0.1", 0, 4);
        port_ = localPort(listener_);
        context_.store = store_;
        context_.authenticated = true;
        context_.connectionType = 2;
        context_.figures = &figures_;
        context_.host = &host_;
        host_.writeKeyVal = [](uint32_t, const std::string *) { return true; };
        thread_ = std::thread([this] { run(); });
    }
    ~DevicePeer()
    {
        stop_ = true;
        thread_.join();
        closeConnection();
        ::close(listener_);
    }
    DevicePeer(const DevicePeer &) = delete;
    DevicePeer &operator=(const DevicePeer &) = delete;

    int port() const { return port_; }

    // Set before the client connects.
    Handler onCall;
    Bytes rootRecord;
    size_t split = 0; // replies go in pieces of this many bytes (0: whole)

    // Raw bytes to the client, from any thread.
    bool send(const Bytes &bytes)
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        int s = conn_.load();
        if (s < 0)
            return false;
        size_t piece = split == 0 ? bytes.size() : split;
        for (size_t at = 0; at < bytes.size();) {
            size_t n = std::min(piece, bytes.size() - at);
            ssize_t k = ::send(s, bytes.data() + at, n, MSG_NOSIGNAL);
            if (k < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            at += size_t(k);
        }
        return true;
    }
    // The device's own answer to a request: its frames.
    std::vector<Bytes> answer(uint32_t code, const uint8_t *body, uint32_t len)
    {
        using namespace devlink;
        if (code == RPC_SRV_READY)
            return {frameOf(64, BodyOf().u32(0))};
        if (code == RPC_AUTH_CALL) {
            BodyOf b;
            b.u32(uint32_t(rootRecord.size())).raw(rootRecord);
            return {frameOf(AUTH_RSP, b)};
        }
        if (code == RPC_AUTH_OUTCOME || code == RPC_SYNC_HANDLEINFO_OUTCOME)
            return {};
        std::lock_guard<std::mutex> lock(storeMutex_);
        StoreReply r = answerStoreCall(code, body, len, context_, packet_.data(), uint32_t(packet_.size()));
        std::vector<Bytes> out;
        if (r.list) {
            while (uint32_t n = r.list->nextFrame(packet_.data(), uint32_t(packet_.size())))
                out.emplace_back(packet_.begin(), packet_.begin() + n);
        } else if (r.length) {
            out.emplace_back(packet_.begin(), packet_.begin() + r.length);
        }
        return out;
    }
    // Ends the connection from the device's side.
    void closeConnection()
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        int s = conn_.exchange(-1);
        if (s >= 0) {
            ::shutdown(s, SHUT_RDWR);
            closed_.push_back(s);
        }
    }
    size_t requests() const { return requests_.load(); }
    // The store the answers come from is used under this lock.
    std::mutex &storeMutex() { return storeMutex_; }

private:
    void run()
    {
        int s = -1;
        while (!stop_ && s < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                s = ::accept(listener_, nullptr, nullptr);
        }
        if (s < 0)
            return;
        conn_ = s;
        FrameIntake intake(0);
        std::vector<uint8_t> buffer(65536);
        while (!stop_ && conn_.load() == s) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = ::recv(s, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                break;
            }
            for (uint32_t at = 0; at < uint32_t(n);) {
                at += intake.push(buffer.data() + at, uint32_t(n) - at);
                for (;;) {
                    FrameIntake::Step step = intake.next(0);
                    if (step != FrameIntake::Step::Frame)
                        break;
                    requests_++;
                    std::optional<std::vector<Bytes>> frames;
                    if (onCall)
                        frames = onCall(intake.code(), intake.body(), intake.bodyLength());
                    if (!frames)
                        frames = answer(intake.code(), intake.body(), intake.bodyLength());
                    for (const Bytes &f : *frames)
                        send(f);
                }
            }
        }
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (conn_.load() == s) {
            conn_ = -1;
            ::close(s);
        }
        for (int c : closed_)
            ::close(c);
        closed_.clear();
    }

    SyncIF *store_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> conn_{-1};
    std::atomic<bool> stop_{false};
    std::atomic<size_t> requests_{0};
    std::mutex sendMutex_;
    std::mutex storeMutex_;
    std::vector<int> closed_;
    std::vector<uint8_t> packet_;
    devlink::TransferFigures figures_;
    devlink::StoreCallHost host_;
    devlink::StoreCallContext context_;
    std::thread thread_;
};

} // namespace testutil
