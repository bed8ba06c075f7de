/*
 * Translates between the bodies of device calls and plain structs, without touching a socket or a
 * store. The parsers read fields in wire order through one shared reader and return null on
 * success, or the log line of the first field that could not be read. The builders go the other
 * way: they write the fields behind the space kept for the header, finish the frame last and
 * return its length, or 0 when it could not be built. Callers must therefore test a parser for
 * null and a builder for non-zero.
 */
#include "LinkCalls.h"

#include "LinkWire.h"

#include <algorithm>

namespace devlink {

namespace {

// The log lines of one call's fields, in reading order.
struct SessionLines {
    const char *port, *guid, *account, *device;
};

const SessionLines kConnectLines = {
    "ERROR: RPC_CONNECT_CALL: Could not read device SyncIFServer port",
    "ERROR: RPC_CONNECT_CALL: Could not read guid",
    "ERROR: RPC_CONNECT_CALL: Could not read account name",
    "ERROR: RPC_CONNECT_CALL: Could not read device name",
};
// Shared by three calls, and also the set used for a code that is neither a connect call nor the
// end of a session.
const SessionLines kSessionLines = {
    "ERROR: RPC_RESTORE_ACC | RPC_CONNECT_BACK | RPC_START_FS_SESSION: Could not read device SyncIFServer port",
    "ERROR: RPC_RESTORE_ACC | RPC_CONNECT_BACK | RPC_START_FS_SESSION: Could not read guid",
    "ERROR: RPC_RESTORE_ACC | RPC_CONNECT_BACK | RPC_START_FS_SESSION: Could not read account name",
    "ERROR: RPC_RESTORE_ACC | RPC_CONNECT_BACK | RPC_START_FS_SESSION: Could not read device name",
};
const SessionLines kEndLines = {
    "ERROR: RPC_END_FS_SESSION: Could not read device SyncIFServer port",
    "ERROR: RPC_END_FS_SESSION: Could not read guid",
    "ERROR: RPC_END_FS_SESSION: Could not read account name",
    "ERROR: RPC_END_FS_SESSION: Could not read device name",
};

// Field readers over one body that remember the first failure's line.
struct Body {
    const uint8_t *data;
    uint32_t length;
    uint32_t position = 0;
    // Once set it stays set: each reader does nothing after a failure, so a parser can list its
    // fields without checking in between, and the line reported belongs to the field that really
    // broke. Fields after that one keep whatever the output struct held before.
    const char *failed = nullptr;

    bool ok() const { return failed == nullptr; }
    void u32(uint32_t &out, const char *line)
    {
        if (ok() && !getU32(data, position, length, out))
            failed = line;
    }
    void u64(uint64_t &out, const char *line)
    {
        if (ok() && !parseRPCUint64(data, length, position, out))
            failed = line;
    }
    void id(StoreDescID &out, const char *line)
    {
        if (ok() && !parseRPCStoreDescID(data, length, position, out))
            failed = line;
    }
    void str(std::string &out, const char *line)
    {
        if (ok() && !getString(data, position, length, out))
            failed = line;
    }
    // n bytes in place; a count beyond the body is unreadable data.
    void bytes(const uint8_t *&out, uint32_t n, const char *line)
    {
        if (!ok())
            return;
        // The count comes from the peer, so it is compared with what is left and not added to
        // position, which could wrap. With length 20, position 16 and n 0xFFFFFFFF, the sum would
        // wrap to 15 and seem to fit, while 4 < n fails as it must. Testing position first keeps
        // the subtraction from wrapping as well.
        if (position > length || length - position < n) {
            failed = line;
            return;
        }
        // Nothing is copied: the pointer leads into the caller's body and is good only as long as
        // those bytes stay in place.
        out = data + position;
        position += n;
    }
};

} // namespace

// ---- Session calls ----

const char *parseSessionRequest(uint32_t code, const uint8_t *body, uint32_t length, SessionRequest &out)
{
    // The code picks only the log lines here; the four fields that follow have the same order in
    // every session call.
    const SessionLines &lines = (code == RPC_CONNECT_CALL || code == RPC_CONNECT_CALL_ADDR) ? kConnectLines
                                : code == RPC_END_FS_SESSION                               ? kEndLines
                                                                                          : kSessionLines;
    Body in{body, length};
    in.u32(out.port, lines.port);
    in.str(out.guid, lines.guid);
    in.str(out.account, lines.account);
    in.str(out.device, lines.device);
    // The address is on the wire for this one code only; for the others out.address is left as it
    // was.
    if (code == RPC_CONNECT_CALL_ADDR)
        in.str(out.address, lines.device);
    return in.failed;
}

// A second step after parsing: parseSessionRequest() only shows that the strings could be read,
// this one judges their form. The address is tested only for the code that carries one, since
// otherwise it was never filled in.
bool sessionStringsValid(uint32_t code, const SessionRequest &request)
{
    if (!isGuidShape(request.guid) || !isDeviceName(request.device))
        return false;
    return code != RPC_CONNECT_CALL_ADDR || isDottedIPv4(request.address);
}

uint32_t refusalFor(uint32_t code)
{
    // Both connect calls are turned down with one result, every other session call with the other.
    return (code == RPC_CONNECT_CALL || code == RPC_CONNECT_CALL_ADDR) ? SYNCIF_RES_REFUSED : SYNCIF_RES_NO_ACCOUNT;
}

// Serves calls whose body is a single string; the code changes nothing but the log line.
const char *parseStringCall(uint32_t code, const uint8_t *body, uint32_t length, std::string &out)
{
    Body in{body, length};
    in.str(out, code == RPC_AUTH_CALL ? "ERROR: Could not read source GUID" : "ERROR: RPC_GET_NFS_PORT: Could not read guid");
    return in.failed;
}

const char *parseOutcome(const uint8_t *body, uint32_t length, uint32_t &out)
{
    Body in{body, length};
    in.u32(out, "ERROR: RPC_AUTH_OUTCOME: Could not read outcome");
    return in.failed;
}

// Here code is the reply's own number, one above the call's, and is written as given. Most replies
// are just the code and the result.
uint32_t buildSessionReply(uint8_t *frame, uint32_t capacity, uint32_t code, uint32_t result, const std::string &guid)
{
    uint32_t position = kHeaderSize;
    if (!putU32(frame, position, capacity, code) || !putU32(frame, position, capacity, result))
        return 0;
    // The guid follows only when a restore was accepted; a refused restore gets the short form, so
    // a reader must look at the result before expecting a string.
    if (code == RPC_RESTORE_ACC + 1 && result == SYNCIF_RES_ACCEPTED &&
        !putString(frame, position, std::min(capacity, kMaxFrame), guid, true))
        return 0;
    return finishFrame(frame, capacity, position) ? position : 0;
}

uint32_t buildAuthReply(uint8_t *frame, uint32_t capacity, const uint8_t *record, uint32_t length)
{
    // An oversized record is refused before anything is written. The length goes ahead of the
    // bytes, so an empty record still gives a valid frame with length 0.
    if (length > kMaxRootRecord)
        return 0;
    uint32_t position = kHeaderSize;
    if (!putU32(frame, position, capacity, AUTH_RSP) || !putU32(frame, position, capacity, length) ||
        !putBytes(frame, position, capacity, record, length))
        return 0;
    return finishFrame(frame, capacity, position) ? position : 0;
}

uint32_t buildSessionCall(uint8_t *frame, uint32_t capacity, uint32_t code, const SessionRequest &request)
{
    uint32_t position = kHeaderSize;
    const uint32_t cap = std::min(capacity, kMaxFrame);
    // Must keep the order in which parseSessionRequest() reads: port, guid, account, device, then
    // the address if there is one. The chain stops at the first field that does not fit.
    bool ok = putU32(frame, position, cap, code) && putU32(frame, position, cap, request.port) &&
              putString(frame, position, cap, request.guid, false) &&
              putString(frame, position, cap, request.account, false) &&
              putString(frame, position, cap, request.device, false);
    if (ok && code == RPC_CONNECT_CALL_ADDR)
        ok = putString(frame, position, cap, request.address, false);
    // Reads as (ok && finishFrame(...)) ? position : 0, so a frame with a field missing is never
    // finished.
    return ok && finishFrame(frame, capacity, position) ? position : 0;
}

uint32_t buildAuthCall(uint8_t *frame, uint32_t capacity, const std::string &callerId)
{
    uint32_t position = kHeaderSize;
    const uint32_t cap = std::min(capacity, kMaxFrame);
    // The counterpart of parseStringCall(): the code, then the caller's id as the only field.
    bool ok = putU32(frame, position, cap, RPC_AUTH_CALL) && putString(frame, position, cap, callerId, true);
    return ok && finishFrame(frame, capacity, position) ? position : 0;
}

// ---- Store calls ----

const char *parseStoreRequest(uint32_t code, const uint8_t *body, uint32_t length, StoreRequest &out)
{
    Body in{body, length};
    // Set before any field is read, so it holds even when parsing fails.
    out.code = code;
    switch (code) {
    case RPC_ISCHUNKPRESENT:
        in.id(out.id, "ERROR: RPC_ISCHUNKPRESENT: Could not read a chunk ID");
        break;
    case RPC_AWRITECHUNKREQ:
        in.id(out.id, "ERROR: RPC_AWRITECHUNKREQ: Could not read a chunk ID");
        in.u32(out.rev, "ERROR: RPC_AWRITECHUNKREQ: Could not read revID");
        in.u32(out.dataLength, "ERROR: RPC_AWRITECHUNKREQ: Could not read dataSize");
        // If the size itself could not be read, this read is skipped too, so an old dataLength is
        // never used. On success out.data points into the body, so the chunk must be used or
        // copied before that buffer is filled again.
        in.bytes(out.data, out.dataLength, "ERROR: RPC_AWRITECHUNKREQ: Could not read chunk data from the buffered reader");
        break;
    case RPC_AREADCHUNKREQ:
        in.id(out.id, "ERROR: RPC_AREADCHUNKREQ: Could not read a chunk ID");
        break;
    case RPC_INCCHUNKREF:
        in.id(out.id, "ERROR: RPC_INCCHUNKREF: Could not read a chunk ID");
        in.u32(out.rev, "ERROR: RPC_INCCHUNKREF: Could not read revID");
        break;
    case RPC_DECCHUNKREF:
        in.id(out.id, "ERROR: RPC_DECCHUNKREF: Could not read a chunk ID");
        in.u32(out.rev, "ERROR: RPC_DECCHUNKREF: Could not read revID");
        break;
    case RPC_GETCHUNKINFO:
        in.u32(out.rev, "ERROR: RPC_GETCHUNKINFO: Could not read revID");
        break;
    case RPC_AWRITEHANDLEREQ:
        in.u64(out.handle, "ERROR: RPC_AWRITEHANDLEREQ: Could not parse the handle id. Insufficient buffer space");
        in.u32(out.rev, "ERROR: RPC_AWRITEHANDLEREQ: Could not read revID");
        in.u32(out.dataLength, "ERROR: RPC_AWRITEHANDLEREQ: Could not read dataSize");
        // The timestamp stands between the size and the data; reading the data straight after its
        // size would take the timestamp's bytes as content.
        in.u64(out.timestamp, "ERROR: RPC_AWRITEHANDLEREQ: Could not read timestamp");
        in.bytes(out.data, out.dataLength, "ERROR: RPC_AWRITEHANDLEREQ: Could not read chunk data from the buffered reader");
        break;
    case RPC_AREADHANDLEREQ:
        in.u64(out.handle, "ERROR: RPC_AREADHANDLEREQ: Could not parse the handle id. Insufficient buffer space");
        in.u32(out.rev, "ERROR: RPC_AREADHANDLEREQ: Could not read revID");
        in.u64(out.timestamp, "ERROR: RPC_AREADHANDLEREQ: Could not read revID");
        break;
    case RPC_DELETEHANDLE:
        in.u64(out.handle, "ERROR: RPC_DELETEHANDLE: Could not parse the handle id. Insufficient buffer space");
        in.u32(out.rev, "ERROR: RPC_DELETEHANDLE: Could not read revID");
        break;
    case RPC_GETHANDLEINFO:
        in.u32(out.rev, "ERROR: RPC_GETHANDLEINFO: Could not read revID");
        break;
    case RPC_SYNC_TRANSFER_COMPLETE:
        // The words array is shared by calls with plain numbers, and its meaning depends on the
        // code: here the outcome, below either marker, timestamp and checksum, or the totals of
        // handles and chunks.
        in.u32(out.words[0], "ERROR: RPC_SYNC_TRANSFER_COMPLETE: Could not read outcome");
        break;
    case RPC_GETREVCHECKSUMREQ:
        in.u32(out.rev, "ERROR: RPC_GETREVCHECKSUMREQ: Could not read revID");
        break;
    case RPC_SETREVCHECKSUMREQ:
        in.u32(out.rev, "ERROR: RPC_SETREVCHECKSUMREQ: Could not read revID");
        in.u32(out.words[0], "ERROR: RPC_SETREVCHECKSUMREQ: Could not read marker");
        in.u32(out.words[1], "ERROR: RPC_SETREVCHECKSUMREQ: Could not read timestamp");
        in.u32(out.words[2], "ERROR: RPC_SETREVCHECKSUMREQ: Could not read checksum");
        break;
    case RPC_NOTIFYSERVERTOTAL:
        in.u32(out.words[0], "ERROR: RPC_NOTIFYSERVERTOTAL: Could not read handles to sync");
        in.u32(out.words[1], "ERROR: RPC_NOTIFYSERVERTOTAL: Could not read chunks to sync");
        break;
    default:
        // A code without a case here, known or not, also returns null with only out.code set, so
        // success does not prove that the code is one the caller can serve.
        break;
    }
    return in.failed;
}

} // namespace devlink
