// Helpers of the NFS server tests: an NFS server over a given ClientFS running
// on a thread of its own, a raw ONC RPC client over TCP on loopback (from a
// reserved port when asked), and XDR call builders and reply readers.
#pragma once

#include "BigEndian.h"
#include "ClientFS.h"
#include "NFSFileServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nfstest {

constexpr uint32_t kNfs = 100003, kMount = 100005, kRquota = 100011;

// XDR bytes of a call's arguments.
struct Xdr {
    std::vector<uint8_t> b;

    Xdr &u32(uint32_t v)
    {
        uint8_t w[4];
        storeBE32(w, v);
        b.insert(b.end(), w, w + 4);
        return *this;
    }
    Xdr &u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    Xdr &opaque(const void *data, size_t n)
    {
        u32(uint32_t(n));
        const uint8_t *p = static_cast<const uint8_t *>(data);
        b.insert(b.end(), p, p + n);
        b.resize(b.size() + ((4 - n % 4) % 4), 0);
        return *this;
    }
    Xdr &str(const std::string &s) { return opaque(s.data(), s.size()); }
    Xdr &fh2(uint32_t id)
    {
        b.resize(b.size() + 14, 0);
        u32(id);
        b.resize(b.size() + 14, 0);
        return *this;
    }
    Xdr &fh3(uint32_t id) { return u32(32).fh2(id); }
    Xdr &append(const Xdr &o)
    {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
};

// A reply being read.
struct Reader {
    std::vector<uint8_t> b;
    size_t pos = 0;

    bool has(size_t n) const { return pos + n <= b.size(); }
    uint32_t u32()
    {
        if (!has(4)) {
            pos = b.size() + 1;
            return 0xDEADBEEF;
        }
        uint32_t v = loadBE32(b.data() + pos);
        pos += 4;
        return v;
    }
    uint64_t u64()
    {
        uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string str()
    {
        uint32_t n = u32();
        if (!has(n))
            return "";
        std::string s(reinterpret_cast<const char *>(b.data() + pos), n);
        pos += (n + 3) & ~3u;
        return s;
    }
    uint32_t fh3()
    {
        u32();
        return fh2();
    }
    uint32_t fh2()
    {
        pos += 14;
        uint32_t id = u32();
        pos += 14;
        return id;
    }
    void skip(size_t n) { pos += n; }
    // post_op_attr: skips it, answers whether attributes followed.
    bool postOp()
    {
        if (u32() != 1)
            return false;
        pos += 84;
        return true;
    }
};

// An NFS server over fs on 127.0.0.1, port chosen by the system, running on a
// thread until destruction.
class ServerThread {
public:
    explicit ServerThread(ClientFS *fs) : server(fs)
    {
        port = server.init(0);
        loop = std::thread([this] { server.start(); });
        for (int i = 0; i < 2000 && !server.isRunning(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ServerThread()
    {
        server.stop();
        loop.join();
    }
    NFSFileServer server;
    int port = 0;
    std::thread loop;
};

// A TCP connection to the server, from `from` and a reserved port unless
// reserved is false.
class RpcClient {
public:
    explicit RpcClient(int port, const std::string &from = "127.0.0.1", bool reserved = true)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        static std::mt19937 random(std::random_device{}());
        // Reserved ports are few and shared by every test running at once: a port
        // may be taken, or its last connection to this server still in TIME_WAIT
        // (connect then fails), so each try starts again with a fresh socket.
        for (int i = 0; i < 400 && !connected_; i++) {
            if (fd_ >= 0)
                close(fd_);
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            local.sin_port = htons(reserved ? uint16_t(600 + random() % 420) : 0);
            connected_ = bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0 &&
                         connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
            if (!reserved)
                break;
        }
    }
    ~RpcClient() { close(fd_); }
    RpcClient(const RpcClient &) = delete;
    RpcClient &operator=(const RpcClient &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool sendRaw(const std::vector<uint8_t> &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // The call header (AUTH_NULL) and the arguments, without record marking.
    static std::vector<uint8_t> callBody(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                                         const Xdr &args, uint32_t rpcVersion = 2)
    {
        Xdr x;
        x.u32(xid).u32(0).u32(rpcVersion).u32(program).u32(version).u32(procedure).u32(0).u32(0).u32(0).u32(0);
        x.append(args);
        return x.b;
    }
    // One record of one fragment.
    static std::vector<uint8_t> record(const std::vector<uint8_t> &body)
    {
        Xdr x;
        x.u32(uint32_t(body.size()) | 0x80000000u);
        x.b.insert(x.b.end(), body.begin(), body.end());
        return x.b;
    }

    // The next whole reply record, or nothing after timeoutMs or when closed.
    std::optional<std::vector<uint8_t>> receive(int timeoutMs = 5000)
    {
        std::vector<uint8_t> out;
        for (;;) {
            uint8_t header[4];
            if (!readExact(header, 4, timeoutMs))
                return std::nullopt;
            uint32_t word = loadBE32(header);
            size_t at = out.size();
            out.resize(at + (word & 0x7FFFFFFFu));
            if (!readExact(out.data() + at, word & 0x7FFFFFFFu, timeoutMs))
                return std::nullopt;
            if (word & 0x80000000u)
                return out;
        }
    }

    // Whether the server closed the connection within timeoutMs.
    bool closedByPeer(int timeoutMs = 3000)
    {
        uint8_t byte;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return false;
            ssize_t n = recv(fd_, &byte, 1, 0);
            if (n <= 0)
                return true;
        }
    }

    // A call and its reply (empty when none came).
    Reader call(uint32_t program, uint32_t version, uint32_t procedure, const Xdr &args = Xdr(), int timeoutMs = 5000)
    {
        uint32_t xid = nextXid_++;
        sendRaw(record(callBody(xid, program, version, procedure, args)));
        auto reply = receive(timeoutMs);
        Reader r;
        if (reply)
            r.b = *reply;
        return r;
    }

private:
    bool readExact(uint8_t *out, size_t n, int timeoutMs)
    {
        size_t done = 0;
        while (done < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return false;
            ssize_t got = recv(fd_, out + done, n - done, 0);
            if (got <= 0)
                return false;
            done += size_t(got);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    uint32_t nextXid_ = std::random_device{}() & 0x7FFFFFF;
};

// Reads past the accepted-reply header; the accept status.
inline uint32_t acceptStatus(Reader &r)
{
    r.pos = 20;
    return r.u32();
}

// MOUNT v3 of path: the root handle id (0 on failure).
inline uint32_t mountRoot(RpcClient &c, const std::string &path = "/")
{
    Reader r = c.call(kMount, 3, 1, Xdr().str(path));
    if (r.b.size() < 28 || acceptStatus(r) != 0 || r.u32() != 0)
        return 0;
    return r.fh3();
}

// LOOKUP v3 of name in dir: the handle id (0 on failure).
inline uint32_t lookup3(RpcClient &c, uint32_t dir, const std::string &name)
{
    Reader r = c.call(kNfs, 3, 3, Xdr().fh3(dir).str(name));
    if (r.b.size() < 28 || acceptStatus(r) != 0 || r.u32() != 0)
        return 0;
    return r.fh3();
}

} // namespace nfstest
