/*
 * Answers one store call from the device: checks that it may be served, parses its body, runs it
 * on the store and builds the reply. Fixed answers are written into the caller's packet; the chunk
 * and handle lists are returned as a ListReply instead. The context's figures carry state from
 * call to call: the announced totals set the progress step, the handle list marks where the rate
 * starts, chunk and handle traffic adds to the bytes moved, and the transfer's end turns them into
 * a rate.
 */
#include "StoreCalls.h"

#include "LinkCalls.h"
#include "LinkWire.h"
#include "Log.h"
#include "RepositoryStruct.h"

#include <algorithm>
#include <cinttypes>
#include <list>

namespace devlink {

namespace {

// Builds a reply from offset 8 and finishes it.
struct Reply {
    uint8_t *packet;
    uint32_t capacity;
    uint32_t position = kHeaderSize;

    Reply(uint8_t *p, uint32_t c, uint32_t code) : packet(p), capacity(c) { u32(code); }
    void u32(uint32_t v) { putU32(packet, position, capacity, v); }
    void u64(uint64_t v) { writeRPCUint64(packet, capacity, position, v); }
    void id(const StoreDescID &v) { writeRPCStoreDescID(packet, capacity, position, v); }
    StoreReply done()
    {
        // The length is set only when the frame could be finished; otherwise the reply goes back
        // as default-constructed.
        StoreReply reply;
        if (finishFrame(packet, capacity, position))
            reply.length = position;
        return reply;
    }
};

// Builds a reply of the code followed by 32-bit words. An empty list gives the code alone, which
// is how a salt the store could not read is answered.
StoreReply words(uint8_t *packet, uint32_t capacity, uint32_t code, std::initializer_list<uint32_t> values)
{
    Reply r(packet, capacity, code);
    for (uint32_t v : values)
        r.u32(v);
    return r.done();
}

StoreReply bare(uint8_t *packet, uint32_t capacity, const char *line = nullptr)
{
    if (line)
        VLOG("%s", line);
    StoreReply reply;
    reply.length = buildBareRpcError(packet, capacity);
    return reply;
}

StoreReply rpcError(uint8_t *packet, uint32_t capacity, uint32_t error)
{
    StoreReply reply;
    reply.length = buildRpcError(packet, capacity, error);
    return reply;
}

// Progress after a chunk or handle was served.
void stepProgress(StoreCallContext &c)
{
    // File system sessions report no progress, and without kept figures there is nothing to add
    // the step to.
    if (!c.host->progress || c.connectionType == kConnectionFsSession)
        return;
    if (!c.figures)
        return;
    // A negative progress means that none was counted yet: with a step of 0.25 it goes from -1 to
    // 0.25, then to 0.5.
    TransferFigures &f = *c.figures;
    // Held within [0, 1]: a device that announced fewer items (or none)
    // than it reads must not show more than the whole.
    f.progress = std::clamp(f.progress >= 0 ? f.progress + f.progressStep : f.progressStep, 0.0, 1.0);
    c.host->progress(float(f.progress));
}

} // namespace

StoreReply answerStoreCall(uint32_t code, const uint8_t *body, uint32_t bodyLength, StoreCallContext &c,
                           uint8_t *packet, uint32_t capacity)
{
    static const StoreCallHost noHost;
    // Stands in when the caller keeps no figures: f can then be used without null checks, and what
    // is counted is lost on return.
    TransferFigures unkept;
    // The context keeps this pointer after the call returns, which is why noHost is static. Its
    // callbacks may be unset, so each is tested before it is called.
    if (!c.host)
        c.host = &noHost;
    TransferFigures &f = c.figures ? *c.figures : unkept;
    SyncIF *store = c.store;
    const uint32_t reply = replyCodeFor(code);

    // This gate comes before any look at the code's meaning or the store, so an unauthenticated
    // client gets an error even for codes that are not handled at all. The one exception is the
    // salt, and only when the context allows it early. The two refusals carry different errors: a
    // bad header for the salt, not ready for the rest.
    if (!c.authenticated && !(code == RPC_GETSALT && c.saltBeforeAuth)) {
        if (code == RPC_GETSALT) {
            VLOG("ERROR: SyncIFClientConnection::processRpcCall - RPC_GETSALT: the client is not authenticated");
            return rpcError(packet, capacity, SYNCIF_ERR_BAD_HEADER);
        }
        VLOG("ERROR: SyncIFServer::start: Connection not set up properly! Ignoring processRpcCall of size = %u, "
             "call=%u",
             bodyLength + kBodyOffset, code);
        return rpcError(packet, capacity, SYNCIF_ERR_NOT_READY);
    }

    // These codes are answered without touching the store or parsing the body, so they get the
    // same answer whether or not a store is served.
    switch (code) {
    case RPC_AWRITECHUNKRSP:
        return bare(packet, capacity, "ERROR: RPC_AWRITECHUNKRSP is _not_ used.");
    case RPC_READCHUNK:
        return bare(packet, capacity, "ERROR: RPC_READCHUNK: This is not a remote operation. Not handled here.");
    case RPC_AWRITEHANDLERSP:
        return bare(packet, capacity, "ERROR: RPC_AWRITEHANDLERSP: this command should not be used");
    case RPC_READHANDLE:
        return bare(packet, capacity, "ERROR: RPC_READHANDLE is _not_ used.");
    case RPC_RSP_AWRITECHUNKREQ:
        return bare(packet, capacity,
                    "ERROR: SyncIFClientConnection::processRpcCall: RPC_RSP_AWRITECHUNKREQ is currently _not_ used.");
    case RPC_RSP_AREADCHUNKREQ:
        return bare(packet, capacity, "ERROR: SyncIFClientConnection::processRpcCall: received RPC_RSP_AREADCHUNKREQ "
                                      "packet! No handler in this service!");
    case RPC_RSP_AWRITEHANDLEREQ:
        return bare(packet, capacity,
                    "ERROR: SyncIFClientConnection::processRpcCall: RPC_RSP_AWRITEHANDLEREQ is currently _not_ used.");
    case RPC_RSP_AREADHANDLEREQ:
        return bare(packet, capacity, "ERROR: SyncIFClientConnection::processRpcCall: received RPC_RSP_AREADHANDLEREQ "
                                      "packet! No handler in this service!");
    case RPC_SYNC_HANDLEINFO_OUTCOME:
        VLOG("ERROR: SyncIFClientConnection::processRpcCall: RPC_SYNC_HANDLEINFO_OUTCOME received! This shouldn't "
             "be used anymore");
        return {};
    default:
        break;
    }
    // Whatever passes here is a known store call, so the later default case is reached only by a
    // code that isStoreCall() accepts but the second switch does not list.
    if (!isStoreCall(code)) {
        VLOG("ERROR: SyncIFClientConnection::processRpcCall: unrecognised RemoteSyncIF call: 0x%x", code);
        return bare(packet, capacity);
    }

    // The three calls that answer without a store.
    if (code == RPC_GETSALT) {
        uint8_t salt[16];
        // A store, when there is one, is the only source asked, even on a restore connection; the
        // host's restoreSalt is tried only without a store. The failures differ on the wire: a
        // store that cannot give its salt yields the normal reply code with no salt behind it,
        // while a missing store yields an RPC error.
        if (store) {
            if (store->getSalt(salt)) {
                Reply r(packet, capacity, reply);
                putBytes(packet, r.position, capacity, salt, 16);
                return r.done();
            }
            VLOG("ERROR: SyncIFClientConnection::processRpcCall - RPC_GETSALT: could not get salt from LocalSyncIF "
                 "instance");
            return words(packet, capacity, reply, {});
        }
        if (c.connectionType == kConnectionRestore) {
            if (c.host->restoreSalt && c.host->restoreSalt(salt)) {
                Reply r(packet, capacity, reply);
                putBytes(packet, r.position, capacity, salt, 16);
                return r.done();
            }
            VLOG("ERROR: SyncIFClientConnection::processRpcCall - RPC_GETSALT: could not get salt from LocalSyncIF "
                 "instance");
        } else {
            VLOG("ERROR: SyncIFClientConnection::processRpcCall - RPC_GETSALT: local SyncIF instance is NULL");
        }
        return rpcError(packet, capacity, SYNCIF_ERR_BAD_HEADER);
    }
    if (code == RPC_GETREPOSITORY && !store) {
        VLOG("ERROR: SyncIFClientConnection::processRpcCall - RPC_GETREPOSITORY: local SyncIF instance is NULL");
        return rpcError(packet, capacity, SYNCIF_ERR_BAD_HEADER);
    }
    if (code == RPC_GETREVCHECKSUMREQ && !store) {
        VLOG("ERROR: SyncIFClientConnection::processRpcCall - RPC_GETREVCHECKSUMREQ: local SyncIF instance is NULL");
        return rpcError(packet, capacity, SYNCIF_ERR_BAD_HEADER);
    }
    // From here on the store is not null, and the cases below use it unchecked. The salt,
    // repository and checksum calls must be dealt with above this line to keep their own error
    // code.
    if (!store) // the caller admits none of the others without a store
        return rpcError(packet, capacity, SYNCIF_ERR_UNAVAILABLE);

    // The handle list names the account whose transfer runs and starts the
    // rate's clock before its body is read.
    if (code == RPC_GETHANDLEINFO) {
        if (!c.host->writeKeyVal) {
            VLOG("ERROR: RPC_GETHANDLEINFO: cannot call hostaccessutils[%p]->writeKeyValNVFnPtr", (void *)c.host);
            return {};
        }
        c.host->writeKeyVal(kKeyTransferGuid, &c.guid);
        // bytesMoved is not reset for a new transfer, so its present value is noted and subtracted
        // when the rate is worked out.
        f.startBytes = f.bytesMoved;
        f.startTime = c.now;
    }

    StoreRequest q;
    // A body that does not parse never reaches the store. The failed request is still read below,
    // so q must hold whatever fields were parsed before the failure, the first word of the totals
    // above all.
    if (const char *failed = parseStoreRequest(code, body, bodyLength, q)) {
        // A chunk write that announces data but lacks it logs both sizes. The test against 40
        // keeps the unsigned subtraction from wrapping: a body of 100 bytes logs 60, one of 30
        // logs 0.
        if (code == RPC_AWRITECHUNKREQ && q.dataLength != 0 && !q.data)
            VLOG("%s, read(%u), dataSize(%u)", failed, bodyLength >= 40 ? bodyLength - 40 : 0u, q.dataLength);
        else
            VLOG("%s", failed);
        // The announced handles count is kept even when the chunks count is missing.
        if (code == RPC_NOTIFYSERVERTOTAL && bodyLength >= 4)
            f.handlesToFetch = q.words[0];
        return {};
    }

    switch (code) {
    case RPC_GETCURREVID:
        return words(packet, capacity, reply, {store->getCurRevID()});
    case RPC_GETCLOSEDREVID:
        return words(packet, capacity, reply, {store->getClosedRevID()});
    case RPC_GETOLDESTREVID:
        return words(packet, capacity, reply, {store->getOldestRevID()});
    case RPC_ISCHECKPOINTOPEN:
        return words(packet, capacity, reply, {store->isDBCheckpointOpen() ? 1u : 0u});
    case RPC_OPENNEWCHECKPOINT:
        return words(packet, capacity, reply, {store->openNewDBCheckpoint() ? 1u : 0u});
    case RPC_CLOSECHECKPOINT:
        return words(packet, capacity, reply, {store->closeDBCheckpoint() ? 1u : 0u});
    case RPC_ISCHUNKPRESENT:
        return words(packet, capacity, reply, {store->isChunkPresent(q.id) ? 1u : 0u});
    case RPC_AWRITECHUNKREQ: {
        // Request and response halves run back to back, the second only if the first succeeded.
        // Bytes count as moved only when both did, but the reply echoes id and revision either way
        // so that the device can tell which write it concerns.
        bool ok = store->awriteChunkReq(q.id, q.data, q.dataLength, q.rev) && store->awriteChunkRsp(q.id, q.rev);
        if (ok)
            f.bytesMoved += q.dataLength;
        Reply r(packet, capacity, reply);
        r.u32(ok ? 1 : 0);
        r.id(q.id);
        r.u32(q.rev);
        return r.done();
    }
    case RPC_AREADCHUNKREQ: {
        // ok, id, length, data: the data goes straight behind the length.
        constexpr uint32_t kDataAt = kBodyOffset + 4 + 32 + 4;
        // The store writes the data into the packet first, and the fields before it are filled in
        // afterwards. They take 4 + 32 + 4 = 40 bytes after the code, so a field added to this
        // reply must also be added to kDataAt, or it would overwrite the data.
        uint32_t length = 0;
        // The capacity is tested first because readChunk() is told it may write kMaxChunkData
        // bytes. The returned length is tested as well, since it decides how far the reply
        // reaches.
        bool ok = capacity >= kDataAt + kMaxChunkData &&
                  store->readChunk(q.id, packet + kDataAt, kMaxChunkData, &length, false) && length <= kMaxChunkData;
        if (!ok) {
            VLOG("ERROR: RPC_AREADCHUNKREQ: Could not read chunk from LocalSyncIF instance for chunkID: %s, res = %d",
                 q.id.getFilename().c_str(), 0);
            length = 0; // a failed read carries no bytes
        } else {
            f.bytesMoved += length;
        }
        // A failed read also counts as a step, because the announced total includes that item
        // whether or not it could be served.
        stepProgress(c);
        Reply r(packet, capacity, reply);
        r.u32(ok ? 1 : 0);
        r.id(q.id);
        r.u32(length);
        // The data is already in place, so the position only moves past it before the frame is
        // finished.
        r.position += length;
        return r.done();
    }
    case RPC_INCCHUNKREF:
        return words(packet, capacity, reply, {store->incChunkRef(q.id, q.rev) ? 1u : 0u});
    case RPC_DECCHUNKREF:
        return words(packet, capacity, reply, {store->decChunkRef(q.id, q.rev) ? 1u : 0u});
    case RPC_GETCHUNKINFO: {
        std::list<ExtStoreDescID> list;
        bool ok = store->getChunkInfo(q.rev, &list);
        // The chunk list starts the progress afresh, except in a file system session, which
        // reports none.
        if (c.connectionType != kConnectionFsSession)
            f.progress = 0;
        StoreReply out;
        // The list is moved into the reply together with ok, so a failed query is also answered as
        // a list reply and not as an RPC error. The packet stays unused.
        out.list = std::make_unique<ListReply>(ok, std::move(list));
        return out;
    }
    case RPC_ALLOCNEWHANDLE: {
        // Starts at 0 so that a failed allocation does not send an undefined number.
        uint64_t handle = 0;
        bool ok = store->allocNewHandle(&handle);
        Reply r(packet, capacity, reply);
        r.u32(ok ? 1 : 0);
        r.u64(handle);
        return r.done();
    }
    case RPC_AWRITEHANDLEREQ: {
        // Same two halves as a chunk write; the timestamp goes only to the first, and the reply
        // does not repeat it.
        bool ok = store->awriteHandleReq(q.handle, q.data, q.dataLength, q.rev, q.timestamp) &&
                  store->awriteHandleRsp(q.handle, q.rev);
        if (ok)
            f.bytesMoved += q.dataLength;
        Reply r(packet, capacity, reply);
        r.u32(ok ? 1 : 0);
        r.u64(q.handle);
        r.u32(q.rev);
        return r.done();
    }
    case RPC_AREADHANDLEREQ: {
        // ok, handle, revision, length, timestamp, data.
        constexpr uint32_t kDataAt = kBodyOffset + 4 + 8 + 4 + 4 + 8;
        // As with chunks, the data is read into place before the fields are written. Here they
        // take 4 + 8 + 4 + 4 + 8 = 28 bytes, in the order given above, and must add up to kDataAt.
        uint32_t length = 0;
        uint64_t timestamp = 0;
        bool ok = capacity >= kDataAt + kMaxHandleData &&
                  store->readHandle(q.handle, packet + kDataAt, kMaxHandleData, &length, q.rev, &timestamp,
                                    q.timestamp) &&
                  length <= kMaxHandleData;
        if (!ok) {
            VLOG("ERROR: RPC_AREADHANDLEREQ: Could not read handle from LocalSyncIF instance for handleID: %" PRIu64
                 ", revID = %u",
                 q.handle, q.rev);
            // The store may have set these before failing; cleared, they make the reply end right
            // after its fields.
            length = 0;
            timestamp = 0;
            VLOG("RPC_AREADHANDLEREQ: writing res as a response");
        } else {
            f.bytesMoved += length;
        }
        stepProgress(c);
        Reply r(packet, capacity, reply);
        r.u32(ok ? 1 : 0);
        r.u64(q.handle);
        r.u32(q.rev);
        r.u32(length);
        r.u64(timestamp);
        r.position += length;
        return r.done();
    }
    case RPC_DELETEHANDLE:
        return words(packet, capacity, reply, {store->deleteHandle(q.handle, q.rev) ? 1u : 0u});
    case RPC_GETHANDLEINFO: {
        std::list<ExtHandleDesc> list;
        bool ok = store->getHandleInfo(q.rev, &list);
        if (!ok)
            VLOG("ERROR: RPC_GETHANDLEINFO: coult not retrieve handleInfo for revID=%d; res=%d", int(q.rev), 0);
        // As for chunks, the outcome travels inside the list reply, even when the store could not
        // supply the list.
        StoreReply out;
        out.list = std::make_unique<ListReply>(ok, std::move(list));
        return out;
    }
    case RPC_SYNC_TRANSFER_COMPLETE: {
        f.outcome = q.words[0];
        f.complete = true;
        // The reply is built before the host is told of the rate, and the answer is the same
        // whether or not a rate can be given.
        StoreReply out = words(packet, capacity, reply, {0});
        // Seconds since the handle list; none (or a clock that went back)
        // gives no rate rather than a meaningless one.
        if (c.host->transferRate && f.startTime != 0 && c.now > f.startTime) {
            // With 1,000 bytes noted at the handle list, 5,000 now and 10 seconds between, the
            // host gets 400 bytes per second. The condition above makes seconds at least 1, so the
            // division is never by zero.
            int64_t seconds = c.now - f.startTime;
            uint64_t moved = f.bytesMoved - f.startBytes;
            c.host->transferRate(float(double(moved) / double(seconds)), seconds);
        }
        return out;
    }
    case RPC_GETREPOSITORY: {
        RepositoryStruct p;
        store->getRepositoryProperties(&p);
        Reply r(packet, capacity, reply);
        // The order and width of these fields are the wire format: 4 + 8 + 8 + 8 + 4 + 4 = 36
        // bytes after the code.
        r.u32(p.versionID);
        r.u64(p.logicalSize);
        r.u64(p.capacity);
        r.u64(p.reserved);
        r.u32(p.dataFlags);
        r.u32(p.usedFlags);
        return r.done();
    }
    case RPC_GETREVCHECKSUMREQ: {
        // Set to zero because all three are sent even when the store reports failure.
        uint32_t marker = 0, timestamp = 0, checksum = 0;
        bool ok = store->getRevChecksum(q.rev, &marker, &timestamp, &checksum);
        return words(packet, capacity, reply, {ok ? 1u : 0u, marker, timestamp, checksum});
    }
    case RPC_SETREVCHECKSUMREQ:
        return words(packet, capacity, reply,
                     {store->setRevChecksum(q.rev, q.words[0], q.words[1], q.words[2]) ? 1u : 0u});
    case RPC_NOTIFYSERVERTOTAL:
        f.handlesToFetch = q.words[0];
        f.chunksToFetch = q.words[1];
        // Two handles and one chunk give 1 / (2 + 1 + 1) = 0.25, so three served items reach 0.75
        // from zero. The extra 1 also keeps the divisor above zero when nothing is announced, and
        // adding as doubles keeps large counts from wrapping.
        f.progressStep = 1.0 / (double(f.handlesToFetch) + double(f.chunksToFetch) + 1.0);
        return words(packet, capacity, reply, {0});
    default:
        return bare(packet, capacity);
    }
}

} // namespace devlink
