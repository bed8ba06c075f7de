/*
 * Wraps pread and write in loops that finish the whole transfer despite short counts and signals,
 * and makes random UUID text and escaped XML attribute text. The functions share no state and can
 * be called in any order.
 */
#include "VBoxFileUtils.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace vboxfiles {

ssize_t preadAll(int fd, void *buffer, size_t n, uint64_t pos)
{
    size_t done = 0;
    while (done < n) {
        // Both the buffer and the file offset advance by `done`; the descriptor's own position
        // stays put. Asking for 64 bytes at 80 in a 100-byte file returns 20.
        ssize_t r = ::pread(fd, static_cast<uint8_t *>(buffer) + done, n - done, off_t(pos + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += size_t(r);
    }
    return ssize_t(done);
}

bool writeAll(int fd, const void *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, static_cast<const uint8_t *>(data) + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // write() sets no errno when it returns 0, so EIO is supplied to keep callers from
            // reading a stale value.
            if (w == 0)
                errno = EIO;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

std::string newUuidString()
{
    uint8_t b[16];
    if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
        std::random_device rd;
        for (auto &x : b)
            x = uint8_t(rd());
    }
    // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF
    // in byte 8 becomes 0xBF.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    char text[37];
    snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string escapeXml(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersands it adds are not escaped again. Apostrophes pass
    // through, so the attribute must be in double quotes.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace vboxfiles
