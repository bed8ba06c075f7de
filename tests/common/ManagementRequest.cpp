/*
 * Sends one big-endian request over a fresh loopback TCP connection and picks the reply apart.
 * managementRequest builds a single length-prefixed record, sends it, reads one record back and
 * drops its first two words. The reply helpers index what is left in 32-bit words, so word 0 is
 * the first one after the id and code.
 */
#include "ManagementRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testutil {

std::vector<uint8_t> managementRequest(int port, uint32_t code, const std::vector<uint32_t> &args)
{
    std::vector<uint8_t> record;
    auto put = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            record.push_back(uint8_t(v >> s));
    };
    // The length counts the id, the code and the arguments but not this word itself; the top bit
    // marks the last fragment. Two arguments give 0x80000010.
    put(0x80000000u | uint32_t(8 + 4 * args.size()));
    put(0x12344321);
    put(code);
    for (uint32_t a : args)
        put(a);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    timeval guard{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        ::send(fd, record.data(), record.size(), MSG_NOSIGNAL) == ssize_t(record.size())) {
        // recv may deliver less than asked, so this loops until n bytes are there; a close, an
        // error or the timeout midway gives an empty vector.
        auto readExact = [&](size_t n) {
            std::vector<uint8_t> b(n);
            size_t have = 0;
            while (have < n) {
                ssize_t r = ::recv(fd, b.data() + have, n - have, 0);
                if (r <= 0)
                    return std::vector<uint8_t>();
                have += size_t(r);
            }
            return b;
        };
        auto header = readExact(4);
        if (header.size() == 4) {
            uint32_t length = (uint32_t(header[0] & 0x7F) << 24) | (uint32_t(header[1]) << 16) |
                              (uint32_t(header[2]) << 8) | header[3];
            reply = readExact(length);
        }
    }
    ::close(fd);
    if (reply.size() < 8)
        return {};
    return std::vector<uint8_t>(reply.begin() + 8, reply.end());
}

uint32_t replyWord(const std::vector<uint8_t> &r, size_t i)
{
    if (r.size() < 4 * i + 4)
        return 0xDEADBEEFu;
    return (uint32_t(r[4 * i]) << 24) | (uint32_t(r[4 * i + 1]) << 16) | (uint32_t(r[4 * i + 2]) << 8) | r[4 * i + 3];
}

uint64_t replyWord64(const std::vector<uint8_t> &r, size_t i)
{
    return (uint64_t(replyWord(r, i)) << 32) | replyWord(r, i + 1);
}

std::string replyText(const std::vector<uint8_t> &r, size_t i)
{
    // A length word past the end reads as 0xDEADBEEF, which fails the size check below and so ends
    // as "<short>" too.
    uint32_t n = replyWord(r, i);
    if (r.size() < 4 * i + 4 + size_t(n))
        return "<short>";
    return std::string(r.begin() + long(4 * i + 4), r.begin() + long(4 * i + 4 + n));
}

} // namespace testutil
