// The asynchronous client of the device's server: a SyncIF whose operations
// are device-protocol calls, made for the background transfer so that many
// reads can be in flight at once. A receiver thread of its own takes every
// reply off the connection:
//  - read replies (50 chunk, 58 handle revision) are written straight into
//    the local store, under the local store's lock, when the running
//    transfer (TransferHooks) still wants the item, at the revision it
//    brings the local store to; each answered read is counted down once;
//  - write replies (48, 56) and read outcomes are kept in result maps for the
//    calls that wait for them (awriteChunkRsp, readChunk, ...);
//  - replies to blocking calls go to the call that waits for them
//    (ReplyMatcher); a reply no call waits for is dropped;
//  - a bare RPC_ERR is dropped alone.
// Every reply, whether the receiver runs or a call made before it reads the
// connection itself, is framed by one ReplyIntake, so a reply split by TCP
// reads like a whole one.
//
// While the receiver runs, chunk reads are stored by a stage of their own:
// the receiver takes the reply off the connection and checks its bytes
// against the id (outside the local store's lock), then hands the frame
// buffer that holds them to the store stage thread, which writes the chunks in the order they came, each
// under the local store's lock, counts each down and keeps its outcome.
// At most kStageDepth chunks wait between the two; the receiver waits for
// room. A read is counted down only once stored (or refused), so the reads
// in flight still bound everything the device was asked for and has not yet
// reached the store. A failed local write in the stage ends the transfer as
// it would in the receiver. When the receiver ends, it first lets the stage
// store what it was handed, so an end is told only after everything that
// came before it.
//
// The device is outside input. A read reply is taken only for a read in
// flight (a second or unasked answer is dropped, neither stored nor
// counted); its data must lie inside the frame; a chunk is stored only when
// the SHA-256 of its bytes is its id. A reply that breaks these rules, a
// failed handle read, or a failed local write ends the receiver with host
// error state 2 (protocol or processing error); a connection that ends or
// errs while the receiver was not asked to stop, or that stays silent for the
// silence limit (61 s by default), ends it with state 1. The state is set
// once, only when unset, and reported once through the host's
// syncErrorFnPtr and connectIsCompleteFnPtr; the sync engine resets it.
//
// Sockets: one TCP connection, with a duplicate used for sending. disconnect()
// and the destructor shut the connection down, join the receiver and only
// then close the sockets, so no thread ever uses a number the system has
// already given to another file.
//
// Threads: the transfer thread sends asynchronous requests, any thread may
// make a blocking call (one at a time; calls are serialised), the receiver
// writes into the local store; disconnect() from any thread but the
// receiver or the store stage, the local store's lock held or not (both give
// up a write they are waiting to make once asked to stop; disconnect() joins
// the receiver, then the stage). Lock order: the local
// store's lock, then the hooks lock; setTransferHooks() must not be called
// while holding a lock the hooks take.
#pragma once

#include "ConnectionSettings.h"
#include "HostAccessUtils.h"
#include "MasterMutex.h"
#include "ReplyIntake.h"
#include "ReplyMatcher.h"
#include "SyncIF.h"
#include "TransferHooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

class LocalSyncIF;

namespace devlink {

class RemoteSyncIF : public SyncIF {
public:
    static constexpr std::chrono::milliseconds kSilenceLimit{61000};
    // How long a blocking call waits for its reply once the receiver runs.
    static constexpr std::chrono::milliseconds kReplyWait{2000};
    // How long a call made before the receiver runs reads the connection for
    // its reply (12 receive time-outs of 400 ms).
    static constexpr std::chrono::milliseconds kDirectWait{4800};
    static constexpr int kReadyWaitSeconds = 180;
    // The largest chunk and handle data one request frame can carry.
    static constexpr uint32_t kMaxChunkWrite = 263116;
    static constexpr uint32_t kMaxHandleWrite = 263132;
    // The most checked chunks waiting for the store stage.
    static constexpr size_t kStageDepth = 16;

    // authName: this computer's id, sent with RPC_AUTH_CALL. local and
    // localLock: the store fetched items go into and the lock every use of
    // it takes; neither is owned.
    RemoteSyncIF(const std::string &authName, HostAccessUtils *host, SyncIF *local, MasterMutex &localLock,
                 std::chrono::milliseconds silenceLimit = kSilenceLimit);
    ~RemoteSyncIF() override;
    RemoteSyncIF(const RemoteSyncIF &) = delete;
    RemoteSyncIF &operator=(const RemoteSyncIF &) = delete;

    // Connects to the settings' address and waits for the server to be ready
    // (up to 180 s): its readiness (0 ready; 2, 4 or -1 refused, 5 never
    // ready), or -1 when there are no settings or the connection cannot be
    // made. Anything but 0 leaves the client disconnected.
    int connectToServer(const ConnectionSettings *settings);
    // The TCP connection alone (and its duplicate for sending).
    bool connect(const std::string &host, int port);
    // Asks RPC_SRV_READY every 100 ms while the answer is 1 (pending), for
    // at most `seconds`: the first other answer, 5 when the time ran out (at
    // once for 0), -1 when no valid answer came.
    int waitForServer(int seconds);
    bool startDataReceiver();
    // Asks the receiver to stop, shuts the connection down, waits for the
    // receiver, then closes both sockets. True when both closed cleanly.
    bool disconnect();

    // The running transfer, or null once it ended; returns only when no
    // call into the previous hooks is in progress.
    void setTransferHooks(TransferHooks *hooks);
    HostAccessUtils *getHostAccessUtils() { return host_; }
    // How long a blocking call waits for its reply once the receiver runs
    // (2 s unless changed before use).
    void setReplyWait(std::chrono::milliseconds wait) { replyWait_ = wait; }

    bool isConnected() const { return connected_.load(); }
    bool receiverRunning() const { return receiverStarted_.load() && !receiverStopped_.load(); }
    bool receiverStopped() const { return receiverStopped_.load(); }

    // The background transfer's reads, sent together in one write: each is
    // counted in flight before it goes, its answer is stored as it comes (as
    // for areadChunkReq / areadHandleReq) and counted down through the hooks,
    // but its outcome is not kept, since nobody collects it with readChunk /
    // readHandle. All of them, or 0 when they could not be sent (none is then
    // in flight).
    size_t fetchChunks(const StoreDescID *ids, size_t count);
    size_t fetchHandles(const ExtHandleDesc *revs, size_t count);
    // Outcomes of reads kept for readChunk / readHandle and not yet collected.
    size_t keptReadOutcomes();

    bool signalTransferComplete(uint32_t outcome);
    bool signalHandleTransferComplete(uint32_t outcome);
    // The device's root handle record (at most 131,072 bytes) into buffer of
    // *length bytes; *length becomes its size.
    bool getAuthInfo(uint8_t *buffer, uint32_t *length);
    bool sendAuthOutcome(uint32_t outcome);
    static bool isAsyncResponse(uint32_t code);

    uint32_t getCurRevID() override;
    uint32_t getClosedRevID() override;
    uint32_t getOldestRevID() override;
    bool isDBCheckpointOpen() override;
    bool openNewDBCheckpoint() override;
    bool closeDBCheckpoint() override;

    bool getSalt(uint8_t *salt16) override;
    void setLogicalDelta(int64_t delta) override;
    void getRepositoryProperties(RepositoryStruct *out) override;

    bool openSyncInterval(uint32_t, uint32_t) override { return false; }
    bool closeSyncInterval(bool) override { return false; }
    bool getSyncInterval(uint32_t *, uint32_t *) override { return false; }
    bool flush() override { return true; }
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
    bool setChunkRefCount(const StoreDescID &, uint32_t, uint32_t) override { return false; }
    bool getChunkRefCount(const StoreDescID &, uint32_t *, uint32_t) override { return false; }

    bool allocNewHandle(uint64_t *handleID) override;
    bool awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                         uint64_t timestamp) override;
    bool awriteHandleRsp(uint64_t handleID, uint32_t revID) override;
    bool areadHandleReq(uint64_t handleID, uint32_t revID, uint64_t timestamp) override;
    bool readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                    uint64_t *timestamp, uint64_t wantedTimestamp) override;
    bool deleteHandle(uint64_t handleID, uint32_t revID) override;
    bool getHandleInfo(uint32_t revID, std::list<ExtHandleDesc> *list) override;

    bool reconstruct(int) override { return false; }
    void getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *) override {}
    void resolveHandle(uint64_t, uint32_t, uint64_t) override {}
    bool clearMarks(uint32_t) override { return false; }
    void markHandle(uint64_t, uint32_t) override {}
    void markChunk(const StoreDescID &, uint32_t) override {}
    bool sweepUnmarked(bool, bool) override { return false; }
    void getChunkDBrep(std::map<StoreDescID, uint32_t> *) override {}

private:
    using Clock = std::chrono::steady_clock;
    using HandleKey = std::pair<uint32_t, uint64_t>; // revision, handle
    // Requests of one item in flight, and how many of them were asked with
    // areadChunkReq / areadHandleReq, whose outcome is kept for readChunk /
    // readHandle (a transfer's fetch keeps none).
    struct ReadsInFlight {
        int sent = 0;
        int kept = 0;
    };

    // What one batch of received bytes came to.
    enum class Batch { Fine, Failed };

    static void *receiverMain(void *self);
    void receiverLoop();
    // Takes every whole frame out of the intake and handles it; Failed
    // after an error that ends the input (the error state is set).
    Batch handleFrames();
    // One asynchronous reply: false on an error that ends the receiver.
    bool processAsyncResponse(const uint8_t *frame, uint32_t length);
    bool chunkRead(const struct AsyncReply &reply);
    // A chunk read answered: its bytes (checked against the id; null when the
    // read failed or carried none) stored when the transfer still wants them,
    // the read counted down, the outcome kept when asked for. False when a
    // local write failed; true also when asked to stop before the write.
    bool storeChunkRead(const StoreDescID &id, const uint8_t *data, uint32_t size, bool outcome, bool keep);
    // Hands an answered chunk read to the store stage, waiting for room;
    // false when the stage has failed. Bytes to store lie in the intake's
    // current frame, which goes with them.
    bool toStage(const StoreDescID &id, const uint8_t *data, uint32_t size, bool outcome, bool keep);
    static void *stageMain(void *self);
    void stageLoop();
    // Asks the stage to stop and wakes whoever waits on it.
    void stopStage();
    // Joins the stage thread if it was started; it no longer runs after.
    void joinStage();
    // Waits until the stage has stored everything handed to it, or stops or fails.
    void drainStage();
    bool handleRead(const struct AsyncReply &reply);
    void setError(int state);
    void gracefulThreadTerm();
    void receiverEnded();
    void countDown();
    // Takes the local lock; false when asked to stop while waiting for it.
    bool lockLocal();

    // A whole frame onto the connection (magic and length filled in here).
    bool sendFrame(uint8_t *frame, uint32_t length);
    // Finished frames onto the connection, all of them or false.
    bool sendBytes(const uint8_t *frames, uint32_t length);
    // Sends `count` reads in one write; build(i, request) fills request i and
    // counts it in flight (under resultsMutex_), unsend(i) takes it off again.
    template <class Build, class Unsend>
    size_t fetchReads(size_t count, Build build, Unsend unsend);
    // One answer of a read in flight came: true when its outcome is to be kept.
    static bool takeAnswer(ReadsInFlight &reads);
    // A blocking call: sends the request, waits for the reply of replyCode.
    // Without the receiver (and needReceiver false) the calling thread reads
    // the connection itself.
    bool exchange(uint8_t *request, uint32_t length, uint32_t replyCode, ReplyMatcher::Reply &out,
                  bool needReceiver = true);
    // Reads the connection once (at most until deadline) and handles what
    // came; false when nothing more can come.
    bool pumpOnce(Clock::time_point deadline);
    // A blocking call answered by one u32 word in a 16-byte reply.
    bool wordCall(uint32_t code, const uint8_t *body, uint32_t bodyLength, uint32_t &word, const char *name);
    bool resultCall(uint32_t code, const uint8_t *body, uint32_t bodyLength, const char *name);

    std::string authName_;
    HostAccessUtils *host_;
    SyncIF *local_;
    LocalSyncIF *localStore_; // local_ when it is a repository on disk, else null
    MasterMutex &localLock_;
    std::chrono::milliseconds silenceLimit_;
    std::chrono::milliseconds replyWait_ = kReplyWait;

    std::mutex lifecycle_;          // connect, receiver start, disconnect
    std::shared_mutex socketUse_;   // held shared around every socket call; closing takes it whole
    std::atomic<int> sock_{-1};
    std::atomic<int> txSock_{-1};
    std::atomic<bool> connected_{false};
    std::optional<ConnectionSettings> settings_; // under settingsMutex_
    std::mutex settingsMutex_;

    pthread_t receiver_{};
    bool receiverJoinable_ = false; // under lifecycle_
    std::atomic<bool> receiverStarted_{false};
    std::atomic<bool> receiverRun_{false}; // cleared to ask the receiver to stop
    std::atomic<bool> receiverStopped_{false};
    std::atomic<bool> inputBroken_{false}; // an unrecognised frame: nothing more can be read

    std::mutex callMutex_;            // one blocking call at a time
    std::mutex sendMutex_;            // one frame onto the wire at a time; guards packet_
    std::unique_ptr<uint8_t[]> packet_;
    ReplyIntake intake_;              // the receiver's, or the caller's under callMutex_ before it runs
    ReplyMatcher matcher_;

    // Reads and writes in flight and their outcomes, under resultsMutex_.
    std::mutex resultsMutex_;
    std::condition_variable resultsChanged_;
    std::map<StoreDescID, ReadsInFlight> chunkReadsInFlight_;
    std::map<HandleKey, ReadsInFlight> handleReadsInFlight_;
    std::map<std::pair<uint32_t, StoreDescID>, int> chunkWritesInFlight_;
    std::map<HandleKey, int> handleWritesInFlight_;
    std::map<StoreDescID, std::deque<bool>> chunkReadResults_;
    std::map<uint32_t, std::map<StoreDescID, bool>> chunkWriteResults_;
    std::map<uint32_t, std::map<uint64_t, bool>> handleReadResults_;
    std::map<uint32_t, std::map<uint64_t, bool>> handleWriteResults_;

    std::mutex hooksMutex_;
    TransferHooks *hooks_ = nullptr;

    // The store stage. Its queue, spare buffers and flags under stageMutex_.
    // A chunk read for the stage: its bytes stay in the frame buffer the
    // receiver read them into (taken from the intake, no copy).
    struct StagedChunk {
        StoreDescID id;
        bool outcome = false;
        bool keep = false;
        std::unique_ptr<uint8_t[]> frame; // null when no bytes are to be stored
        const uint8_t *data = nullptr;   // inside frame
        uint32_t size = 0;
    };
    pthread_t stage_{};
    bool stageJoinable_ = false; // under lifecycle_
    std::atomic<bool> stageRunning_{false}; // set only while the receiver does not run
    std::mutex stageMutex_;
    std::condition_variable stageWork_;
    std::condition_variable stageRoom_;
    std::deque<StagedChunk> staged_;
    std::vector<std::unique_ptr<uint8_t[]>> spareFrames_;
    bool stageStop_ = false;
    bool stageFailed_ = false;
    bool stageBusy_ = false; // an item taken off the queue is being stored
    // The receiver's end was told to the host (once per connection).
    std::atomic<bool> endReported_{false};

    std::atomic<int64_t> logicalDelta_{0};
};

} // namespace devlink
