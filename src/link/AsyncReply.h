// The four replies the device's server sends to asynchronous requests, read
// from a whole frame (header included) without copying:
//   48 RPC_RSP_AWRITECHUNKREQ   ok, chunk id, revision
//   56 RPC_RSP_AWRITEHANDLEREQ  ok, u64 handle, revision
//   50 RPC_RSP_AREADCHUNKREQ    ok, chunk id, u32 data length, data
//   58 RPC_RSP_AREADHANDLEREQ   ok, u64 handle, revision, u32 data length,
//                               u64 timestamp of the revision read, data
// ok is 1 for success; any other word is a failure. The data of a read reply
// must lie wholly inside the frame and be no longer than the largest the
// server can send (263,107 bytes for a chunk, 263,127 for a handle); the
// reader points into the frame and never reads past its length.
#pragma once

#include "StoreDescID.h"

#include <cstdint>

namespace devlink {

struct AsyncReply {
    uint32_t code = 0;
    uint32_t result = 0; // the word as sent
    StoreDescID id;      // 48, 50
    uint64_t handle = 0; // 56, 58
    uint32_t rev = 0;    // 48, 56, 58
    uint64_t timestamp = 0;
    const uint8_t *data = nullptr; // 50, 58: inside the frame
    uint32_t dataLength = 0;

    bool ok() const { return result == 1; }
};

// Whether a reply code is one of the four above.
bool isAsyncResponse(uint32_t code);

// Reads a whole frame of length bytes (length taken from its header by the
// caller). nullptr on success, else the line to log: the first field that is
// missing, or data that does not fit the frame or the limit.
const char *parseAsyncReply(const uint8_t *frame, uint32_t length, AsyncReply &out);

} // namespace devlink
