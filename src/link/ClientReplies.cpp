/*
 * Cuts the received bytes into whole frames and reads the fields of the replies out of them.
 * takeReplyFrame comes first and moves one complete frame from the ring into the caller's packet;
 * frameCode gives the code by which a reader is chosen. The readers share one pattern: a position
 * starts behind the code word and moves forward as fields are taken, and a field that does not fit
 * ends the read with an enum value or a log line.
 */
#include "ClientReplies.h"

#include "BigEndian.h"
#include "LinkWire.h"

#include <cstring>

namespace devlink {

FrameTake takeReplyFrame(CircularBuffer &ring, uint8_t *packet, uint32_t capacity, uint32_t *length,
                         uint32_t *magicSeen)
{
    uint8_t header[kHeaderSize];
    // Peeking leaves the bytes in the ring, so after NeedMore the same header is read again once
    // more has arrived.
    if (ring.peek(header, kHeaderSize) < kHeaderSize)
        return FrameTake::NeedMore;
    const uint32_t magic = loadBE32(header);
    const uint32_t total = loadBE32(header + 4);
    if (magic != kMagic) {
        if (magicSeen)
            *magicSeen = magic;
        return FrameTake::BadMagic;
    }
    // The length is judged before waiting for the frame: a length the ring can never hold would
    // otherwise give NeedMore for ever. The capacity test keeps the copy within packet.
    if (total < kMinFrame || total > kMaxFrame || total > capacity)
        return FrameTake::BadLength;
    if (ring.bytesAllocated() < total)
        return FrameTake::NeedMore;
    if (ring.peek(packet, total) != total || ring.remove(total) != total)
        return FrameTake::BadLength; // cannot happen: the ring held the bytes
    *length = total;
    return FrameTake::Frame;
}

uint32_t frameCode(const uint8_t *frame, uint32_t length)
{
    uint32_t position = kHeaderSize, code = 0;
    getU32(frame, position, length, code);
    return code;
}

bool rpcErrorWord(const uint8_t *frame, uint32_t length, uint32_t *word)
{
    uint32_t position = kBodyOffset;
    return getU32(frame, position, length, *word);
}

Fixed readFixedReply(const uint8_t *frame, uint32_t length, uint32_t code, uint32_t *words, uint32_t count)
{
    // Two words make 12 + 8 = 20 bytes; any other length is refused. As the length is exact, the
    // reads in the loop need no check of their own.
    if (length != kBodyOffset + 4 * count)
        return Fixed::BadLength;
    if (frameCode(frame, length) != code)
        return Fixed::BadCode;
    uint32_t position = kBodyOffset;
    for (uint32_t i = 0; i < count; i++)
        getU32(frame, position, length, words[i]);
    return Fixed::Ok;
}

Fixed readRepositoryReply(const uint8_t *frame, uint32_t length, RepositoryStruct *out)
{
    // 48 is 12 bytes up to the body, 4 for the version, 3 times 8 for the sizes and 2 times 4 for
    // the flags.
    if (length != 48)
        return Fixed::BadLength;
    if (frameCode(frame, length) != 65)
        return Fixed::BadCode;
    uint32_t position = kBodyOffset;
    getU32(frame, position, length, out->versionID);
    parseRPCUint64(frame, length, position, out->logicalSize);
    parseRPCUint64(frame, length, position, out->capacity);
    parseRPCUint64(frame, length, position, out->reserved);
    getU32(frame, position, length, out->dataFlags);
    getU32(frame, position, length, out->usedFlags);
    return Fixed::Ok;
}

Fixed readSaltReply(const uint8_t *frame, uint32_t length, uint8_t *salt16)
{
    if (length != kBodyOffset + 16)
        return Fixed::BadLength;
    if (frameCode(frame, length) != 62)
        return Fixed::BadCode;
    std::memcpy(salt16, frame + kBodyOffset, 16);
    return Fixed::Ok;
}

AuthRead readAuthReply(const uint8_t *frame, uint32_t length, uint8_t *buffer, uint32_t *bufferLength)
{
    if (frameCode(frame, length) != AUTH_RSP)
        return AuthRead::BadCode;
    uint32_t position = kBodyOffset, n = 0;
    if (!getU32(frame, position, length, n))
        return AuthRead::NoLength;
    if (n == 0)
        return AuthRead::NoRecord;
    if (n > *bufferLength)
        return AuthRead::TooLongForBuffer;
    // The length word was read, so position is at most length and the subtraction cannot wrap;
    // position + n could, with n near 2^32. The caller's *bufferLength changes only after every
    // test has passed.
    if (n > length - position)
        return AuthRead::Short;
    std::memcpy(buffer, frame + position, n);
    *bufferLength = n;
    return AuthRead::Ok;
}

const char *readChunkReply(const uint8_t *frame, uint32_t length, ChunkReply &out)
{
    uint32_t position = kBodyOffset;
    if (!getU32(frame, position, length, out.result))
        return "ERROR: RPC_RSP_AREADCHUNKREQ: Could not read res";
    if (!parseRPCStoreDescID(frame, length, position, out.id))
        return "ERROR: RPC_RSP_AREADCHUNKREQ: Could not read chunk ID";
    if (!getU32(frame, position, length, out.length))
        return "ERROR: RPC_RSP_AREADCHUNKREQ: Could not read size";
    // data points into the frame, not at a copy, and is good only until the packet buffer takes
    // the next frame. The length the device claims is not compared with available here.
    out.data = frame + position;
    out.available = length - position;
    return nullptr;
}

const char *readHandleReply(const uint8_t *frame, uint32_t length, HandleReply &out)
{
    uint32_t position = kBodyOffset;
    if (!getU32(frame, position, length, out.result))
        return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not read res";
    if (!parseRPCUint64(frame, length, position, out.handle))
        return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not parse the handle id";
    if (!getU32(frame, position, length, out.rev))
        return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not read revID";
    if (!getU32(frame, position, length, out.length) || !parseRPCUint64(frame, length, position, out.timestamp))
        return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not read size";
    out.data = frame + position;
    out.available = length - position;
    return nullptr;
}

const char *readRevChecksumReply(const uint8_t *frame, uint32_t length, uint32_t *result, uint32_t *marker,
                                 uint32_t *timestamp, uint32_t *checksum)
{
    uint32_t position = kBodyOffset;
    if (!getU32(frame, position, length, *result))
        return "ERROR: RPC_RSP_GETREVCHECKSUM: Could not read res";
    // Result 0 comes without the three words, so marker, timestamp and checksum keep what the
    // caller had in them.
    if (*result == 0)
        return nullptr;
    if (!getU32(frame, position, length, *marker))
        return "ERROR: RPC_RSP_GETREVCHECKSUM: Could not read marker";
    if (!getU32(frame, position, length, *timestamp))
        return "ERROR: RPC_RSP_GETREVCHECKSUM: Could not read timestamp";
    if (!getU32(frame, position, length, *checksum))
        return "ERROR: RPC_RSP_GETREVCHECKSUM: Could not read checksum";
    return nullptr;
}

} // namespace devlink
