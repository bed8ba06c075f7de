// The computer's side of the device protocol: taking reply frames out of the
// received bytes and reading the replies the device clients get. Pure
// functions over a caller's bytes with explicit lengths (like LinkWire.h):
// nothing here owns a socket or logs, so a fuzz target reaches every reader.
//
// Everything from the device is outside input: a frame is taken only whole,
// with the family magic of a call or reply and a length from 12 to 263,168
// bytes; a reader never looks at a byte at or beyond the frame's length, and
// every length a reply carries is checked against the bytes the frame still
// holds before anyone copies them.
#pragma once

#include "CircularBuffer.h"
#include "RepositoryStruct.h"
#include "StoreDescID.h"

#include <cstdint>

namespace devlink {

// ---- Framing ----

enum class FrameTake {
    NeedMore,  // no whole frame yet; receive more
    Frame,     // the next frame was moved into the packet buffer
    BadMagic,  // not a reply frame (an error frame included): the stream is lost
    BadLength, // a length below 12 or above 263,168: the stream is lost
};

// Moves the next whole frame from the ring into packet (capacity at least a
// largest frame) and sets length. On BadMagic the magic seen is stored.
FrameTake takeReplyFrame(CircularBuffer &ring, uint8_t *packet, uint32_t capacity, uint32_t *length,
                         uint32_t *magicSeen);

// The code of a whole frame (0 is RPC_ERR).
uint32_t frameCode(const uint8_t *frame, uint32_t length);
// The error word of an RPC_ERR frame; false when it carries none.
bool rpcErrorWord(const uint8_t *frame, uint32_t length, uint32_t *word);

// ---- Fixed replies ----

enum class Fixed { Ok, BadLength, BadCode };
// A reply that must be exactly {code, count words}: checked for its length
// first, then its code; the words are read only when both hold.
Fixed readFixedReply(const uint8_t *frame, uint32_t length, uint32_t code, uint32_t *words, uint32_t count);
// 65, 48 bytes: version, logical size, capacity, reserved, data flags, used
// flags into those fields of out (the others untouched).
Fixed readRepositoryReply(const uint8_t *frame, uint32_t length, RepositoryStruct *out);
// 62, 28 bytes: the salt.
Fixed readSaltReply(const uint8_t *frame, uint32_t length, uint8_t *salt16);

// ---- Replies with data ----

// 83: a length and that many bytes of the device's root handle record.
enum class AuthRead { Ok, BadCode, NoLength, NoRecord, TooLongForBuffer, Short };
// Copies the record into buffer when it fits in *length bytes and in the
// frame; then sets *length.
AuthRead readAuthReply(const uint8_t *frame, uint32_t length, uint8_t *buffer, uint32_t *bufferLength);

// 50: result, the 32-byte id, length, data.
struct ChunkReply {
    uint32_t result = 0;
    StoreDescID id;
    uint32_t length = 0;
    const uint8_t *data = nullptr; // behind the fields
    uint32_t available = 0;        // bytes the frame holds from data on
    bool dataInFrame() const { return data != nullptr && length <= available; }
};
// nullptr when every field was read, else the log line of the first that
// could not be. The data is the caller's to check: dataInFrame().
const char *readChunkReply(const uint8_t *frame, uint32_t length, ChunkReply &out);

// 58: result, u64 handle, revision, length, u64 timestamp, data.
struct HandleReply {
    uint32_t result = 0;
    uint64_t handle = 0;
    uint32_t rev = 0;
    uint32_t length = 0;
    uint64_t timestamp = 0;
    const uint8_t *data = nullptr;
    uint32_t available = 0;
    bool dataInFrame() const { return data != nullptr && length <= available; }
};
const char *readHandleReply(const uint8_t *frame, uint32_t length, HandleReply &out);

// 67: result and, when it is not 0, marker, timestamp, checksum. nullptr when
// what the result calls for was read.
const char *readRevChecksumReply(const uint8_t *frame, uint32_t length, uint32_t *result, uint32_t *marker,
                                 uint32_t *timestamp, uint32_t *checksum);

} // namespace devlink
