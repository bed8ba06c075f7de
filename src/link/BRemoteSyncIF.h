// The computer's blocking client of the device's own store server: a SyncIF
// over one TCP connection. Each operation that needs the device sends one
// call and waits on the calling thread for its reply. It is read-only: every
// operation that would change the device's repository is refused here
// (false, logged) and nothing is sent.
//
// Replies. Every received byte goes through one ring of a largest frame
// (263,168 bytes), so a reply may arrive in any number of TCP pieces and two
// replies in one; a frame is handed on only whole (ClientReplies.h). A reply
// must answer the call waiting: its code, and for reads the chunk id or the
// handle and revision asked for. A call whose reply did not come in time
// leaves that reply owed; the device answers in order, so the replies owed
// come first and are dropped when they arrive (a list with all its frames),
// never taken for a later call's answer. An RPC_ERR fails only the call it
// answers. A stream that can no longer be framed (a wrong magic, an error
// frame, an impossible length) ends the connection.
//
// Lists (14, 21) are read record by record within each frame; when a record
// does not fit in the frame and the list continues, the next frame of the
// same code is taken. Every length from the device is checked against the
// frame and the caller's buffer before a copy.
//
// The host table's `error` records link failures for the background
// transfer: 1 when the socket closed, failed or stayed silent while a reply
// was awaited, 2 when the replies could not be framed; never reset here.
//
// Presence questions (isChunkPresent, areadChunkReq, areadHandleReq) send
// nothing: they ask the running transfer (TransferHooks) whether the item is
// still pending; false with none attached.
//
// Threads: no lock of its own; one operation at a time (the sync engine
// serialises its use). isConnected() and setTransferHooks() may be called
// from any thread; after setTransferHooks(nullptr) returns no hook call is
// running or will be made.
#pragma once

#include "ConnectionSettings.h"
#include "HostAccessUtils.h"
#include "SyncIF.h"
#include "TransferHooks.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class CircularBuffer;
class ListReceiver;

namespace devlink {

class BRemoteSyncIF : public SyncIF {
public:
    // The socket's receive time-out, and how many in a row fail a wait for a
    // reply (about 5 s in all).
    static constexpr int kReceiveTimeoutMs = 400;
    static constexpr int kReceiveTimeouts = 12;
    // How long connectToServer waits for the device to be ready.
    static constexpr int kReadyWaitSeconds = 180;

    // authName: this computer's id, sent with RPC_AUTH_CALL. The host table
    // is not owned and must outlive the client.
    BRemoteSyncIF(const std::string &authName, HostAccessUtils *host);
    ~BRemoteSyncIF() override;
    BRemoteSyncIF(const BRemoteSyncIF &) = delete;
    BRemoteSyncIF &operator=(const BRemoteSyncIF &) = delete;

    // A TCP connection to address (a name or dotted address) and port, within 5 s.
    bool connect(const std::string &address, int port);
    // Connects to the settings' device (kept, not owned) and, with wait, waits
    // for it to be ready: 0 connected; -1 no settings or no connection;
    // another result of waitForServer (the connection is closed again).
    int connectToServer(ConnectionSettings *settings, bool wait);
    // Polls RPC_SRV_READY ten times a second for `seconds`: the device's
    // answer when it is not 1 (pending), 5 when the time ran out (at once,
    // without a call, for less than 0.1 s), -1 when the exchange failed.
    int waitForServer(int seconds);
    bool disconnect();
    bool isConnected() const { return connected_; }
    HostAccessUtils *getHostAccessUtils() const { return host_; }
    ConnectionSettings *getConnectionSettings() const { return settings_; }
    void setTransferHooks(TransferHooks *hooks);

    // The device's root handle record into buffer (*length: its size in,
    // the record's length out).
    bool getAuthInfo(uint8_t *buffer, uint32_t *length);
    // 0 authenticated, 0xFFFFFFFF given up; nothing is awaited.
    bool sendAuthOutcome(uint32_t outcome);
    bool notifyServerCounters(uint32_t handles, uint32_t chunks);
    bool signalTransferComplete(uint32_t outcome);
    bool signalHandleTransferComplete(uint32_t outcome);

    // Shorter waits for tests (before connect).
    void setReceiveTimeouts(int milliseconds, int count);

    // ---- SyncIF ----
    uint32_t getCurRevID() override;
    uint32_t getClosedRevID() override;
    uint32_t getOldestRevID() override;
    bool isDBCheckpointOpen() override;
    bool openNewDBCheckpoint() override;
    bool closeDBCheckpoint() override;
    bool getSalt(uint8_t *salt16) override;
    void setLogicalDelta(int64_t delta) override;
    void getRepositoryProperties(RepositoryStruct *out) override;
    bool openSyncInterval(uint32_t startRevID, uint32_t endRevID) override;
    bool closeSyncInterval(bool commit) override;
    bool getSyncInterval(uint32_t *startRevID, uint32_t *endRevID) override;
    bool flush() override;
    bool getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum) override;
    bool setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum) override;
    bool isChunkPresent(const StoreDescID &id) override;
    bool awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override;
    bool awriteChunkRsp(const StoreDescID &id, uint32_t revID) override;
    bool areadChunkReq(const StoreDescID &id) override;
    bool readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch) override;
    bool incChunkRef(const StoreDescID &id, uint32_t revID) override;
    bool decChunkRef(const StoreDescID &id, uint32_t revID) override;
    bool getChunkInfo(uint32_t revID, std::list<ExtStoreDescID> *list) override;
    bool setChunkRefCount(const StoreDescID &id, uint32_t count, uint32_t revID) override;
    bool getChunkRefCount(const StoreDescID &id, uint32_t *count, uint32_t revID) override;
    bool allocNewHandle(uint64_t *handleID) override;
    bool awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                         uint64_t timestamp) override;
    bool awriteHandleRsp(uint64_t handleID, uint32_t revID) override;
    bool areadHandleReq(uint64_t handleID, uint32_t revID, uint64_t timestamp) override;
    bool readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                    uint64_t *timestamp, uint64_t wantedTimestamp) override;
    bool deleteHandle(uint64_t handleID, uint32_t revID) override;
    bool getHandleInfo(uint32_t revID, std::list<ExtHandleDesc> *list) override;
    bool reconstruct(int level) override;
    void getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *out) override;
    void resolveHandle(uint64_t handleID, uint32_t revID, uint64_t timestamp) override;
    bool clearMarks(uint32_t revID) override;
    void markHandle(uint64_t handleID, uint32_t revID) override;
    void markChunk(const StoreDescID &id, uint32_t revID) override;
    bool sweepUnmarked(bool handles, bool chunks) override;
    void getChunkDBrep(std::map<StoreDescID, uint32_t> *out) override;

private:
    // What answers a call: its reply code and, for reads, the item.
    struct Expect {
        uint32_t code = 0;
        bool isChunk = false;
        StoreDescID chunk;
        bool isHandle = false;
        uint64_t handle = 0;
        uint32_t rev = 0;
        std::shared_ptr<ListReceiver> list; // the frames of a list taken so far
    };
    enum class Rx { Frame, RpcErr, Closed, Failed, TimedOut, Protocol };

    bool refuse() const;
    void setError(int error);
    bool sendRpcCall(uint32_t length);
    // The next whole frame into the packet buffer.
    Rx rxPacket(uint32_t *length);
    // The reply to the call just sent, the replies still owed dropped first.
    Rx receiveFor(const Expect &mine, uint32_t *length);
    bool answers(const Expect &e, uint32_t length) const;
    // Sends the call of `length` bytes built in the packet buffer and takes
    // its reply: the reply's length, 0 when sending or receiving failed.
    uint32_t exchange(uint32_t length, const Expect &mine, const char *name);
    uint32_t buildCall(uint32_t code, std::initializer_list<uint32_t> words);
    uint32_t revisionCall(uint32_t code, Expect expect, const char *name, const char *sizeMessage,
                          const char *codeMessage, uint32_t failed);
    template <class Record>
    bool getList(uint32_t call, uint32_t revID, std::list<Record> *list);
    void lostStream();

    std::string authName_;
    HostAccessUtils *host_;
    int sock_ = -1;
    std::unique_ptr<uint8_t[]> packet_;
    std::unique_ptr<CircularBuffer> ring_;
    std::atomic<bool> connected_{false};
    ConnectionSettings *settings_ = nullptr;
    std::mutex hooksMutex_;
    TransferHooks *hooks_ = nullptr;
    std::deque<Expect> owed_;
    int timeoutMs_ = kReceiveTimeoutMs;
    int timeouts_ = kReceiveTimeouts;
};

} // namespace devlink
