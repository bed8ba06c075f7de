/*
 * Decodes request records and encodes replies, keeping nothing between calls. parseRequest checks
 * the id, then the code, then the arguments' length, and resets its output first, so a refused
 * record leaves no values from an earlier one. ReplyWriter appends big-endian fields in call
 * order, and the free functions bring floating-point figures into integer range.
 */
#include "ManagementWire.h"

#include "BigEndian.h"

#include <cmath>

namespace mgmt {

bool isKnownCode(uint32_t code)
{
    return code == kStop || (code >= kGetStatus && code <= kIncCheckpoints);
}

Parse parseRequest(const uint8_t *data, size_t length, Request &out)
{
    out = Request();
    if (length < 8)
        return Parse::Short;
    if (loadBE32(data) != kRpcId)
        return Parse::WrongId;
    out.code = loadBE32(data + 4);
    if (!isKnownCode(out.code))
        return Parse::UnknownCode;
    const uint8_t *args = data + 8;
    const size_t left = length - 8;
    switch (out.code) {
    case kSetOption:
    case kTask15:
    case kIncCheckpoints:
        if (left < 4)
            return Parse::Short;
        out.number = loadBE32(args);
        return Parse::Ok;
    case kSetComputerId: {
        if (left < 4)
            return Parse::Short;
        const uint64_t n = loadBE32(args);
        // Rounded up in 64 bits: 5 becomes 8, and 0xFFFFFFFF becomes 0x100000000 instead of
        // wrapping to 0, so the check below refuses it. The subtraction there cannot wrap, as left
        // is at least 4.
        const uint64_t padded = (n + 3) & ~uint64_t(3);
        if (padded > left - 4)
            return Parse::Short;
        out.text.assign(reinterpret_cast<const char *>(args + 4), size_t(n));
        return Parse::Ok;
    }
    default:
        return Parse::Ok;
    }
}

ReplyWriter::ReplyWriter(uint32_t code)
{
    u32(kRpcId);
    u32(code);
}

ReplyWriter &ReplyWriter::u32(uint32_t value)
{
    uint8_t b[4];
    storeBE32(b, value);
    bytes_.insert(bytes_.end(), b, b + 4);
    return *this;
}

ReplyWriter &ReplyWriter::u64(uint64_t value)
{
    u32(uint32_t(value >> 32));
    return u32(uint32_t(value));
}

ReplyWriter &ReplyWriter::str(const std::string &text)
{
    u32(uint32_t(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    // The outer modulo keeps a full last word from gaining four zeros: 5 bytes get 3, 4 bytes get
    // none.
    bytes_.resize(bytes_.size() + ((4 - text.size() % 4) % 4), 0);
    return *this;
}

ReplyWriter &ReplyWriter::properties(const RepositoryStruct &p)
{
    u32(p.versionID).u64(p.capacity).u64(p.maxLogicalSize).u32(p.dataFlags).u32(p.usedFlags);
    return u64(p.reserved).u64(p.logicalSize).u64(p.referencedBytes).u64(p.unreferencedBytes).u64(p.freeBytes);
}

namespace {

// Truncated toward zero and held inside the u32 range.
uint32_t heldU32(double value)
{
    // Written as a negation so that NaN also lands here; converting it to an integer would be
    // undefined.
    if (!(value > 0))
        return 0;
    if (value >= 4294967295.0)
        return 0xFFFFFFFFu;
    return uint32_t(value);
}

} // namespace

uint32_t rateWhole(double bytesPerSecond)
{
    return heldU32(bytesPerSecond);
}

uint32_t rateHundredths(double bytesPerSecond)
{
    // A rate held at the largest whole value gets no hundredths.
    if (!(bytesPerSecond > 0) || bytesPerSecond >= 4294967295.0)
        return 0;
    // 1234.567 becomes 123456 after truncation, which leaves 56.
    return uint32_t(std::fmod(std::trunc(bytesPerSecond * 100.0), 100.0));
}

uint32_t progressPercent(float fraction)
{
    if (!(fraction > 0))
        return 0;
    if (fraction >= 1)
        return 100;
    // Single precision matters: 0.29f times 100.0f rounds to 29, while the same product in double
    // would truncate to 28.
    return uint32_t(fraction * 100.0f);
}

} // namespace mgmt
