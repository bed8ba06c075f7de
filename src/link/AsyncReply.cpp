/*
 * Turns a whole reply frame into an AsyncReply by reading its fields in wire order, with one
 * position that moves forward from the end of the header. The code word picks the layout, and
 * parseAsyncReply stops at the first field that does not fit and returns the log line for it. The
 * payload is not copied: for the two read replies out.data points into the caller's frame, so the
 * frame must outlive its use.
 */
#include "AsyncReply.h"

#include "LinkWire.h"

namespace devlink {

bool isAsyncResponse(uint32_t code)
{
    return code == RPC_RSP_AWRITECHUNKREQ || code == RPC_RSP_AREADCHUNKREQ || code == RPC_RSP_AWRITEHANDLEREQ ||
           code == RPC_RSP_AREADHANDLEREQ;
}

const char *parseAsyncReply(const uint8_t *frame, uint32_t length, AsyncReply &out)
{
    // Resetting first leaves the fields a layout lacks at their defaults, such as rev in a chunk
    // read reply, and clears what an earlier frame left in a reused out.
    out = AsyncReply();
    uint32_t position = kHeaderSize;
    if (length > kMaxFrame || !getU32(frame, position, length, out.code) || !isAsyncResponse(out.code))
        return "ERROR: RemoteSyncIF::dataReceiver: BufferedMemReader::read32 failed";

    switch (out.code) {
    case RPC_RSP_AWRITECHUNKREQ:
        // The result word is stored, not judged: a reply that reports failure still parses to
        // nullptr, so the caller has to ask ok() as well.
        if (!getU32(frame, position, length, out.result))
            return "ERROR: RPC_RSP_AWRITECHUNKREQ: Could not read res";
        if (!parseRPCStoreDescID(frame, length, position, out.id))
            return "ERROR: RPC_RSP_AWRITECHUNKREQ: Could not read chunk ID";
        if (!getU32(frame, position, length, out.rev))
            return "ERROR: RPC_RSP_AWRITECHUNKREQ: Could not read revID";
        return nullptr;
    case RPC_RSP_AWRITEHANDLEREQ:
        if (!getU32(frame, position, length, out.result))
            return "ERROR: RPC_RSP_AWRITEHANDLEREQ: Could not read res";
        if (!parseRPCUint64(frame, length, position, out.handle))
            return "ERROR: RPC_RSP_AWRITEHANDLEREQ: Could not parse the handle id";
        if (!getU32(frame, position, length, out.rev))
            return "ERROR: RPC_RSP_AWRITEHANDLEREQ: Could not read revID";
        return nullptr;
    case RPC_RSP_AREADCHUNKREQ:
        if (!getU32(frame, position, length, out.result))
            return "ERROR: RPC_RSP_AREADCHUNKREQ: Could not read res";
        if (!parseRPCStoreDescID(frame, length, position, out.id))
            return "ERROR: RPC_RSP_AREADCHUNKREQ: Could not read chunk ID";
        if (!getU32(frame, position, length, out.dataLength))
            return "ERROR: RPC_RSP_AREADCHUNKREQ: Could not read size";
        // position is within length here, so length - position is the number of bytes left and
        // cannot wrap. With 100 bytes left, a dataLength of 101 is refused and 100 can pass.
        if (out.dataLength > kMaxChunkData || out.dataLength > length - position)
            return "ERROR: RPC_RSP_AREADCHUNKREQ: Could not read all chunk data";
        out.data = frame + position;
        return nullptr;
    case RPC_RSP_AREADHANDLEREQ:
        if (!getU32(frame, position, length, out.result))
            return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not read res";
        if (!parseRPCUint64(frame, length, position, out.handle))
            return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not parse the handle id";
        if (!getU32(frame, position, length, out.rev))
            return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not read revID";
        if (!getU32(frame, position, length, out.dataLength))
            return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not read size";
        if (!parseRPCUint64(frame, length, position, out.timestamp))
            return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not read actualTimestamp";
        if (out.dataLength > kMaxHandleData || out.dataLength > length - position)
            return "ERROR: RPC_RSP_AREADHANDLEREQ: Could not read all handle data";
        out.data = frame + position;
        return nullptr;
    default:
        return "ERROR: RemoteSyncIF::dataReceiver: BufferedMemReader::read32 failed";
    }
}

} // namespace devlink
