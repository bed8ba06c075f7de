// The store calls of the device protocol (codes 1 to 30 and the replies 48,
// 50, 56, 58 arriving at the server) answered from a SyncIF: the served
// store of the moment, read once per call by the caller and kept alive by
// it until the call returns.
//
// The caller (the connection) admits the call: the client is authenticated
// and a store is served, except for 24, 26 and 28, which also answer without
// a store. The handler checks again on its own: before this computer checked
// the account password for the client's record no account data leaves (the
// salt is answered RPC_ERR 0, every other call RPC_ERR 1), and without a store
// the calls that need one get RPC_ERR 63. answerStoreCall reads the body, calls the store,
// keeps the client's transfer figures and builds the reply in the caller's
// packet buffer (which holds a largest frame). A body that cannot be read is
// logged with the call's own line and gets no reply; a failing store
// operation is answered with ok 0, never with RPC_ERR.
//
// Transfer figures drive the host's progress display and transfer rate:
// RPC_NOTIFYSERVERTOTAL sets the step 1 / (handles + chunks + 1); the chunk
// list sets progress 0; each chunk or handle read adds the step. The rate is
// the chunk and handle bytes moved by store calls since the handle list was
// asked for, divided by the seconds since then (not the store's growth, which
// a read leaves unchanged and a shrinking store would turn negative).
// A file-system session (connection type 3) keeps no progress.
//
// Runs on the server thread; the figures belong to the caller's client.
#pragma once

#include "ListReply.h"
#include "SessionStatus.h"
#include "SyncIF.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace devlink {

// A transfer served to the device, kept per client.
struct TransferFigures {
    double progressStep = 0;
    double progress = -1; // -1 while no transfer runs
    uint64_t handlesToFetch = 0;
    uint64_t chunksToFetch = 0;
    uint64_t bytesMoved = 0;   // chunk and handle data carried by store calls
    uint64_t startBytes = 0;   // bytesMoved when the handle list was asked for
    int64_t startTime = 0;     // seconds; 0 until the handle list was asked for
    bool complete = false;     // RPC_SYNC_TRANSFER_COMPLETE came
    int64_t outcome = -1;      // its outcome; -1 when none came
};

// The host's slots the store calls use; an empty one is skipped (and logged
// where the device would miss something).
struct StoreCallHost {
    std::function<void(float progress)> progress;
    std::function<void(float bytesPerSecond, int64_t seconds)> transferRate;
    // Writes a host key; a null value erases it. Key 257 names the account
    // whose transfer runs.
    std::function<bool(uint32_t key, const std::string *value)> writeKeyVal;
    // The salt of the account being restored (record type 2), from the host's
    // account data; false when it cannot be had.
    std::function<bool(uint8_t *salt16)> restoreSalt;
};

constexpr uint32_t kKeyTransferGuid = 257;
constexpr int kConnectionRestore = SYNCIF_CONN_RESTORE_ACC;
constexpr int kConnectionFsSession = SYNCIF_CONN_FS_SESSION;

struct StoreCallContext {
    SyncIF *store = nullptr;   // may be null for 24, 26, 28
    bool authenticated = false; // the record reached SYNCIF_AUTH_SUCCESS
    // A device (mobile host) hands the salt to the computer it pairs with
    // before the outcome, so the computer can check the password with it.
    bool saltBeforeAuth = false;
    int connectionType = -1;   // of the client's record; -1 without one
    std::string guid;          // the record's GUID
    int64_t now = 0;           // current time in seconds
    TransferFigures *figures = nullptr;
    const StoreCallHost *host = nullptr;
};

// What a store call answers: one frame already in the packet buffer, a list
// to be drained frame by frame, or nothing.
struct StoreReply {
    uint32_t length = 0;
    std::unique_ptr<ListReply> list;
    bool none() const { return length == 0 && !list; }
};

StoreReply answerStoreCall(uint32_t code, const uint8_t *body, uint32_t bodyLength, StoreCallContext &context,
                           uint8_t *packet, uint32_t capacity);

} // namespace devlink
