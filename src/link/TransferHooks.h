// What the device clients ask of the transfer that is running: which fetched
// items are still to be stored, the revision to store them at, and that one
// read answer came in. The sync engine implements it; the clients keep a
// pointer they do not own and never call it after they were told the
// transfer ended (setTransferHooks(nullptr)).
//
// Every call may come from the asynchronous client's receiver thread, from a
// file-system thread reading on demand and from the transfer thread at once.
#pragma once

#include "ExtHandleDesc.h"
#include "StoreDescID.h"

#include <cstdint>

namespace devlink {

class TransferHooks {
public:
    virtual ~TransferHooks() = default;

    // Whether the chunk, the handle revision, is still pending (the blocking
    // client's presence answers).
    virtual bool isChunkPending(const StoreDescID &id) = 0;
    virtual bool isHandlePending(uint64_t handleID, uint32_t revID) = 0;

    // Takes the item off the pending list; true when it was pending, and the
    // caller now stores it. Called under the local store's lock, together
    // with the write: an item must not leave the list unless it is stored
    // or the transfer fails.
    virtual bool popChunk(const StoreDescID &id) = 0;
    virtual bool popHandleRev(const ExtHandleDesc &rec) = 0;

    // The revision up to which the running transfer brings the local store;
    // fetched chunks are written at it.
    virtual uint32_t syncToRev() = 0;

    // One read request of the transfer was answered (whatever the answer).
    virtual void decOutstandingOps() = 0;
};

} // namespace devlink
