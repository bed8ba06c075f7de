#include "BufferedReader.h"

#include "BigEndian.h"

#include <algorithm>
#include <memory>

namespace {
// The body of a counted string is read in pieces of at most this size, so a
// hostile count costs no more memory than the bytes that actually arrive.
constexpr uint32_t kStringPiece = 65536;
} // namespace

int BufferedReader::read8(uint8_t &value)
{
    uint8_t b[1];
    if (read(b, 1) != 1)
        return -1;
    value = b[0];
    return 0;
}

int BufferedReader::read16(uint16_t &value)
{
    uint8_t b[2];
    if (read(b, 2) != 2)
        return -1;
    value = loadBE16(b);
    return 0;
}

int BufferedReader::read24(uint32_t &value)
{
    uint8_t b[3];
    if (read(b, 3) != 3)
        return -1;
    value = loadBE24(b);
    return 0;
}

int BufferedReader::read32(uint32_t &value)
{
    uint8_t b[4];
    if (read(b, 4) != 4)
        return -1;
    value = loadBE32(b);
    return 0;
}

int BufferedReader::read64(uint64_t &value)
{
    uint8_t b[8];
    if (read(b, 8) != 8)
        return -1;
    value = loadBE64(b);
    return 0;
}

int BufferedReader::readDescID(uint8_t *out32)
{
    uint8_t b[32];
    if (read(b, 32) != 32)
        return -1;
    std::copy(b, b + 32, out32);
    return 0;
}

int BufferedReader::readString16(std::string &str)
{
    uint16_t count;
    if (read16(count) != 0)
        return -1;
    return readCountedText(count, str);
}

int BufferedReader::readString32(std::string &str)
{
    uint32_t count;
    if (read32(count) != 0)
        return -1;
    // The largest count leaves no room for a terminator: refused like any
    // count that cannot be allocated.
    if (count == 0xFFFFFFFFu)
        return -1;
    return readCountedText(count, str);
}

// Reads count bytes in pieces and keeps the text before the first zero byte.
// Memory grows only with the bytes that have arrived; bytes after a zero byte
// are consumed into the scratch piece and dropped.
int BufferedReader::readCountedText(uint32_t count, std::string &str)
{
    std::string text;
    bool cut = false;
    uint32_t remaining = count;
    std::unique_ptr<char[]> piece;
    if (remaining > 0)
        piece.reset(new char[std::min(remaining, kStringPiece)]);
    while (remaining > 0) {
        int want = int(std::min(remaining, kStringPiece));
        int got = read(piece.get(), want);
        if (got != want)
            return -1;
        if (!cut) {
            const char *begin = piece.get();
            const char *end = std::find(begin, begin + got, '\0');
            text.append(begin, size_t(end - begin));
            cut = end != piece.get() + got;
        }
        remaining -= uint32_t(got);
    }
    str = std::move(text);
    return 0;
}
