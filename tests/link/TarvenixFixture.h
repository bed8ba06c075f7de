// The account controller's tests: a real repository made by repotool, a host
// table of the test's own that records the notices it is given, and device
// connections over loopback from a chosen 127.0.0.x address.
#pragma once

#include "BigEndian.h"
#include "HostAccessUtils.h"
#include "LinkCalls.h"
#include "LinkWire.h"
#include "TestUtil.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ctltest {

inline const std::string kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// What the controller told the host, in order ("status 1", "error 5").
struct Notices {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(s);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(seen);
        return out;
    }
};

inline Notices &notices()
{
    static Notices n;
    return n;
}

inline bool guidFor(const char *account, char *out, int size)
{
    if (std::string(account) != "alice" || size <= int(kGuid.size()))
        return false;
    std::strcpy(out, kGuid.c_str());
    return true;
}

inline bool activeUser(char *out, int size)
{
    if (size < 6)
        return false;
    std::strcpy(out, "alice");
    return true;
}

// The account "alice" with kGuid, active; notices recorded.
inline HostAccessUtils testHost()
{
    HostAccessUtils h{};
    h.deviceType = HostAccessUtils::kComputer;
    h.getGuidForUsrFnPtr = guidFor;
    h.getActiveUsrFnPtr = activeUser;
    h.statusFnPtr = [](int s) { notices().add("status " + std::to_string(s)); };
    h.syncErrorFnPtr = [](int e) { notices().add("error " + std::to_string(e)); };
    return h;
}

// A repository of the account's password, with one file "/a".
class Repo {
public:
    Repo()
    {
        password_ = dir_.file("pw");
        testutil::writeFile(password_, "secret\n");
        path_ = dir_.file("repo");
        tool({"init", path_, "--password-file", password_});
        content_ = testutil::randomBytes(150000, 11);
        testutil::writeFile(dir_.file("a"), std::string(content_.begin(), content_.end()));
        tool({"put", path_, "/a", dir_.file("a"), "--password-file", password_});
    }
    testutil::CommandResult tool(const std::vector<std::string> &args, bool mustWork = true)
    {
        std::vector<std::string> argv = {testutil::builtProgram("tools/repotool/repotool")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = testutil::runCommand(argv);
        if (mustWork)
            EXPECT_EQ(0, r.exitCode) << args[0] << ": " << r.err;
        return r;
    }
    // The bytes of a file of the repository's head, through repotool.
    std::string get(const std::string &name)
    {
        auto r = tool({"get", path_, name, "--password-file", password_}, false);
        return r.exitCode == 0 ? r.out : "<" + r.err + ">";
    }
    const std::string &path() const { return path_; }
    std::string dir(const std::string &name) const { return dir_.file(name); }
    const std::vector<uint8_t> &content() const { return content_; }

private:
    testutil::TempDir dir_;
    std::string password_, path_;
    std::vector<uint8_t> content_;
};

// A TCP connection to 127.0.0.1:port from `from`.
class Peer {
public:
    Peer(const std::string &from, int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        a.sin_port = htons(uint16_t(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Peer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool connected() const { return connected_; }
    bool send(const std::vector<uint8_t> &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    void call(uint32_t code, const std::vector<uint8_t> &body = {})
    {
        std::vector<uint8_t> f(12 + body.size());
        storeBE32(f.data(), devlink::kMagic);
        storeBE32(f.data() + 4, uint32_t(f.size()));
        storeBE32(f.data() + 8, code);
        std::copy(body.begin(), body.end(), f.begin() + 12);
        EXPECT_TRUE(send(f));
    }
    void session(uint32_t code, const std::string &account = "alice", uint32_t port = 0)
    {
        devlink::SessionRequest r;
        r.port = port;
        r.guid = kGuid;
        r.account = account;
        r.device = "phone";
        std::vector<uint8_t> f(1024);
        f.resize(devlink::buildSessionCall(f.data(), uint32_t(f.size()), code, r));
        EXPECT_TRUE(send(f));
    }
    // A string call body (u32 length, the bytes, padding to 4).
    static std::vector<uint8_t> stringBody(const std::string &s)
    {
        std::vector<uint8_t> b(4 + (s.size() + 3) / 4 * 4, 0);
        storeBE32(b.data(), uint32_t(s.size()));
        std::memcpy(b.data() + 4, s.data(), s.size());
        return b;
    }
    // Bytes until `n` arrived or nothing more came for 5 s; empty when the
    // peer closed first.
    std::vector<uint8_t> read(size_t n)
    {
        std::vector<uint8_t> got;
        while (got.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                break;
            uint8_t b[4096];
            ssize_t k = ::recv(fd_, b, std::min(sizeof b, n - got.size()), 0);
            if (k <= 0)
                break;
            got.insert(got.end(), b, b + k);
        }
        return got;
    }
    // The next device-protocol reply as {magic, length, code, words...}.
    std::vector<uint32_t> reply()
    {
        std::vector<uint8_t> head = read(8);
        if (head.size() < 8)
            return {};
        uint32_t length = loadBE32(head.data() + 4);
        std::vector<uint8_t> rest = read(length - 8);
        std::vector<uint32_t> words = {loadBE32(head.data()), length};
        for (size_t at = 0; at + 4 <= rest.size(); at += 4)
            words.push_back(loadBE32(rest.data() + at));
        return words;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

} // namespace ctltest
