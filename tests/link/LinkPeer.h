// A device's connection to a link server in the same process, from a chosen
// loopback address (127.0.0.0/8 needs no set-up on Linux): calls are typed
// frames sent whole or in pieces, replies are read as raw bytes or as words.
#pragma once

#include "BigEndian.h"
#include "LinkCalls.h"
#include "LinkWire.h"

#include <arpa/inet.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace linktest {

const std::string kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

class Peer {
public:
    Peer(const std::string &from, int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Pieces of a frame go out as their own segments.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        a.sin_port = htons(uint16_t(port));
        EXPECT_EQ(0, ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a));
    }
    ~Peer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int fd() const { return fd_; }
    void close()
    {
        ::close(fd_);
        fd_ = -1;
    }

    // Sends the bytes in pieces of `piece` bytes (0: at once).
    void send(const std::vector<uint8_t> &bytes, size_t piece = 0)
    {
        const size_t step = piece == 0 ? bytes.size() : piece;
        for (size_t at = 0; at < bytes.size(); at += step) {
            const size_t n = std::min(step, bytes.size() - at);
            ASSERT_EQ(ssize_t(n), ::send(fd_, bytes.data() + at, n, MSG_NOSIGNAL));
            if (piece != 0)
                std::this_thread::yield();
        }
    }
    static std::vector<uint8_t> callFrame(uint32_t code, const std::vector<uint32_t> &words = {})
    {
        std::vector<uint8_t> f(12 + 4 * words.size());
        storeBE32(f.data(), devlink::kMagic);
        storeBE32(f.data() + 4, uint32_t(f.size()));
        storeBE32(f.data() + 8, code);
        for (size_t i = 0; i < words.size(); i++)
            storeBE32(f.data() + 12 + 4 * i, words[i]);
        return f;
    }
    void sendCall(uint32_t code, const std::vector<uint32_t> &words = {}, size_t piece = 0)
    {
        send(callFrame(code, words), piece);
    }
    void sendSession(uint32_t code, const std::string &account = "alice", size_t piece = 0)
    {
        devlink::SessionRequest r;
        r.guid = kGuid;
        r.account = account;
        r.device = "phone";
        std::vector<uint8_t> f(1024);
        f.resize(devlink::buildSessionCall(f.data(), uint32_t(f.size()), code, r));
        send(f, piece);
    }

    // Exactly n bytes; fewer when the server closed or went quiet for 10 s.
    std::vector<uint8_t> read(size_t n)
    {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                break;
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }
    // The whole next frame; empty when the server closed or went quiet.
    std::vector<uint8_t> frame()
    {
        std::vector<uint8_t> f = read(8);
        if (f.size() < 8 || loadBE32(f.data() + 4) < 8)
            return {};
        std::vector<uint8_t> rest = read(loadBE32(f.data() + 4) - 8);
        f.insert(f.end(), rest.begin(), rest.end());
        return f.size() == loadBE32(f.data() + 4) ? f : std::vector<uint8_t>();
    }
    // The words of the next reply ({code, words...}); empty when the server
    // closed or went quiet.
    std::vector<uint32_t> reply()
    {
        std::vector<uint8_t> f = frame();
        std::vector<uint32_t> w;
        for (size_t at = 8; at + 4 <= f.size(); at += 4)
            w.push_back(loadBE32(f.data() + at));
        return w;
    }
    // No more bytes: the server closed the connection.
    bool closedByServer()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        uint8_t b;
        return ::recv(fd_, &b, 1, 0) == 0;
    }
    // Nothing arrives within `ms` milliseconds.
    bool quietFor(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

private:
    int fd_ = -1;
};

} // namespace linktest
