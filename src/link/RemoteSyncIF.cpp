/*
 * Reaches a remote store over one TCP connection and offers it through the SyncIF calls. A
 * blocking call sends its request in exchange() and waits at matcher_ for the reply; asynchronous
 * reads and writes are counted in flight under resultsMutex_, and their answers are filed for a
 * later collecting call. Until startDataReceiver() has run, the calling thread reads the socket
 * itself; from then on a receiver thread does, passing chunks to a stage thread that writes them
 * to the local store. The order is connectToServer(), startDataReceiver(), asynchronous calls,
 * then disconnect() before another connection.
 */
#include "RemoteSyncIF.h"

#include "AsyncReply.h"
#include "BigEndian.h"
#include "LinkWire.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "SocketUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace devlink {

namespace {

// A request whose answer is expected is counted as in flight before it goes,
// so the receiver never meets an answer it does not know; a request that
// could not be sent is taken off again.
// A write in flight is a count; a read also counts the outcomes to keep.
void addOne(int &n) { n++; }
// True means the count has run out and the caller must erase the map entry, so that an entry
// stands for something still in flight.
bool dropOne(int &n) { return --n <= 0; }
template <class Reads>
void addOne(Reads &r)
{
    // sent counts the requests not answered yet, kept the outcomes that a later readChunk() or
    // readHandle() will collect. fetchReads() callers raise sent alone.
    r.sent++;
    r.kept++;
}
template <class Reads>
bool dropOne(Reads &r)
{
    r.kept--;
    return --r.sent <= 0;
}

// Counts the key, runs send, and takes the count back if send reports failure. send runs without
// resultsMutex_: it may block on the socket, and the thread that reads answers needs that mutex to
// file them. Holding it here could leave both ends waiting for the other to read.
template <class Map, class Key, class Send>
bool sendCounted(std::mutex &resultsMutex, Map &inFlight, const Key &key, Send send)
{
    {
        std::lock_guard<std::mutex> lock(resultsMutex);
        addOne(inFlight[key]);
    }
    bool sent = send();
    if (!sent) {
        std::lock_guard<std::mutex> lock(resultsMutex);
        auto it = inFlight.find(key);
        if (dropOne(it->second))
            inFlight.erase(it);
    }
    return sent;
}

// A small request: code and up to a few fields, built from offset 8.
struct Request {
    // incChunkRef() and decChunkRef() need the most room: 8 header bytes, the 4-byte code and a
    // 36-byte body make 48 of the 64.
    uint8_t bytes[64];
    // Fields start behind the header. Nothing here writes those first bytes; finishFrame() has to
    // run before the request is sent.
    uint32_t position = kHeaderSize;

    // Leaves the code out, for fetchReads(): its build callback appends the code as the first
    // field.
    Request() = default;
    explicit Request(uint32_t code) { u32(code); }
    Request &u32(uint32_t v)
    {
        putU32(bytes, position, sizeof(bytes), v);
        return *this;
    }
    Request &u64(uint64_t v)
    {
        writeRPCUint64(bytes, sizeof(bytes), position, v);
        return *this;
    }
    Request &id(const StoreDescID &v)
    {
        writeRPCStoreDescID(bytes, sizeof(bytes), position, v);
        return *this;
    }
};

// Makes no bounds check. The caller tests the size first: a word at offset 12 needs a frame of at
// least 16 bytes.
uint32_t wordAt(const std::vector<uint8_t> &frame, uint32_t offset) { return loadBE32(frame.data() + offset); }

// The receiver, the stage and the host can touch the plain int at the same time, hence the
// atomic_ref. Without a host the answer is 0, the same as no error.
int loadError(HostAccessUtils *host) { return host ? std::atomic_ref<int>(host->error).load() : 0; }

} // namespace

// localStore_ is null when local is null or another kind of SyncIF; storeChunkRead() then uses the
// ordinary awriteChunkReq(). packet_ is one frame buffer shared by chunk and handle writes, and
// belongs to whoever holds sendMutex_.
RemoteSyncIF::RemoteSyncIF(const std::string &authName, HostAccessUtils *host, SyncIF *local,
                           MasterMutex &localLock, std::chrono::milliseconds silenceLimit)
    : authName_(authName), host_(host), local_(local), localStore_(dynamic_cast<LocalSyncIF *>(local)),
      localLock_(localLock), silenceLimit_(silenceLimit), packet_(new uint8_t[kMaxFrame]), matcher_(silenceLimit)
{
}

// Joins both threads before the members they use are destroyed.
RemoteSyncIF::~RemoteSyncIF() { disconnect(); }

// The devlink:: qualifier picks the free function; without it the method would call itself.
bool RemoteSyncIF::isAsyncResponse(uint32_t code) { return devlink::isAsyncResponse(code); }

// ---- Connection ----

int RemoteSyncIF::connectToServer(const ConnectionSettings *settings)
{
    // Returns 0 once the server reports ready, -1 when a step fails, and otherwise the code from
    // waitForServer(), which is 5 when the wait ran out. Whatever is not 0 leaves the object
    // disconnected.
    if (!settings) {
        VLOG("ERROR: RemoteSyncIF::connectToServer: ConnectionSettings instance is NULL");
        return -1;
    }
    {
        // Stored before connect(), which reads the local address to bind from settings_.
        // getHandleInfo() later takes the device GUID from the same copy, so the caller's object
        // need not outlive this call.
        std::lock_guard<std::mutex> lock(settingsMutex_);
        settings_ = *settings;
    }
    if (!connect(settings->address, settings->port)) {
        VLOG("ERROR: RemoteSyncIF::connectToServer - could no connect to server %s:%d", settings->address.c_str(),
             settings->port);
        // connect() also fails when a connection is open already, and this then ends that earlier
        // connection too.
        disconnect();
        return -1;
    }
    int result = waitForServer(settings->readyWaitSeconds);
    if (result != 0)
        disconnect();
    // Set last, so calls that test connected_ are refused until the server has said it is ready.
    // The readiness request itself tests only sock_.
    connected_ = result == 0;
    return result;
}

// Opens one connection with two descriptors: sock_ to receive and txSock_, a duplicate, to send.
// The members change only after the last step that can fail, so the failure paths have just the
// local descriptor to close and leave the object unconnected.
bool RemoteSyncIF::connect(const std::string &host, int port)
{
    std::lock_guard<std::mutex> lock(lifecycle_);
    if (sock_.load() >= 0 || receiverJoinable_) {
        VLOG("ERROR: RemoteSyncIF::connect: already connected; disconnect first");
        return false;
    }
    // Resolved before the socket is made, so a failure leaves nothing open.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Only the host is looked up, as IPv4. The service argument is null, so the port has to be put
    // into the address by hand below.
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        VLOG("ERROR: RemoteSyncIF::connect: Server name resolution error: %s", gai_strerror(rc));
        return false;
    }
    sockaddr_in address{};
    memcpy(&address, found->ai_addr, sizeof(address));
    freeaddrinfo(found);
    address.sin_port = htons(uint16_t(port));

    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        VLOG("ERROR: RemoteSyncIF::connect: Socket creation error: %s", strerror(errno));
        return false;
    }
    std::string localAddress;
    {
        std::lock_guard<std::mutex> settingsLock(settingsMutex_);
        if (settings_)
            localAddress = settings_->localAddress;
    }
    // Fixes the source address of the connection. sin_port stays 0, which lets the system choose
    // the port.
    if (!localAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1 ||
            ::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            VLOG("ERROR: RemoteSyncIF::connect: cannot bind %s: %s", localAddress.c_str(), strerror(errno));
            close_socket(s, false);
            return false;
        }
    }
    // 400,000 microseconds are 0.4 s. receiverLoop() blocks in recv and can test the silence limit
    // only when that call comes back without data.
    timeval timeout{0, 400000};
    configSocket(s, &timeout);
    // Room for several whole chunk replies, so the device keeps sending
    // while the receiver checks the one before (the system caps it).
    int receiveRoom = 4 << 20;
    // Set before connecting, because TCP settles the window scale in the handshake. 4 << 20 is
    // 4,194,304 bytes.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveRoom, sizeof(receiveRoom));
    if (connect_timeout(s, reinterpret_cast<sockaddr *>(&address), sizeof(address), 5, false) != 0) {
        VLOG("ERROR: RemoteSyncIF::connect: connect failed: %s", strerror(errno));
        close_socket(s, false);
        return false;
    }
    // The duplicate names the same connection, so the shutdown of sock_ in disconnect() also stops
    // a sender blocked on txSock_.
    int tx = fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (tx < 0) {
        // Without a sending socket nothing could be asked: not connected.
        VLOG("ERROR: RemoteSyncIF::connect - Bad duplication of socket %d", s);
        close_socket(s, true);
        return false;
    }
    // Bytes, tickets and flags of an earlier connection must not reach this one. They are reset
    // before sock_ is set, since a non-negative sock_ is what other calls take as an open
    // connection. receiverStarted_ must be false for handleFrames() to work without a receiver
    // thread.
    intake_.reset();
    matcher_.open();
    inputBroken_ = false;
    endReported_ = false;
    receiverStarted_ = false;
    receiverStopped_ = false;
    sock_ = s;
    txSock_ = tx;
    return true;
}

// Asks again about every 100 ms while the reply word is 1; another value ends the wait and is
// returned, 0 being what connectToServer() takes for ready. Three seconds allow 30 rounds, and
// each adds its round trip to the 100 ms, so the wait can last longer than asked. Returns -1 for a
// missing or malformed reply and 5 when the rounds run out.
int RemoteSyncIF::waitForServer(int seconds)
{
    // One second is already 1,000,000, so this gives up unasked only for zero or negative values.
    // The 64-bit product cannot overflow.
    if (int64_t(seconds) * 1000000 < 100000)
        return 5;
    for (int64_t round = 0; round < int64_t(seconds) * 10; round++) {
        Request q(RPC_SRV_READY);
        ReplyMatcher::Reply reply;
        if (sock_.load() < 0 || !exchange(q.bytes, q.position, 64, reply, false)) {
            VLOG("ERROR: RemoteSyncIF::waitForServer: failed to receive response for RPC_SRV_READY: %s",
                 sock_.load() < 0 ? "not connected" : "no reply");
            return -1;
        }
        // 8 header bytes, the 4-byte code and the readiness word at offset 12 make exactly 16.
        if (reply.frame.size() != 16) {
            VLOG("ERROR: RemoteSyncIF::waitForServer: invalid packet format. callcode = 0x%x, size = %d", 64u,
                 int(reply.frame.size()));
            return -1;
        }
        int32_t readiness = int32_t(wordAt(reply.frame, 12));
        if (readiness != 1)
            return readiness;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 5;
}

// Moves the reading of the connection from the calling threads to a receiver thread, with a stage
// thread beside it when there is a local store. It succeeds once per connection, since only
// disconnect() clears receiverJoinable_. Taking callMutex_ waits for an exchange() that may be
// reading; two readers of intake_ would tear frames apart.
bool RemoteSyncIF::startDataReceiver()
{
    std::lock_guard<std::mutex> life(lifecycle_);
    std::lock_guard<std::mutex> call(callMutex_); // no caller reads the connection itself from now on
    if (sock_.load() < 0 || receiverJoinable_) {
        VLOG("ERROR: RemoteSyncIF::startDataReceiver: not connected, or the receiver was started before");
        return false;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 1 MiB on a mobile device, 8 MiB elsewhere. A refused size is only logged, and the threads
    // then start with the size the attribute had before.
    size_t stack = (host_ && host_->deviceType == HostAccessUtils::kMobileDevice) ? (1u << 20) : (8u << 20);
    int rc = pthread_attr_setstacksize(&attr, stack);
    if (rc != 0)
        VLOG("ERROR: RemoteSyncIF::startDataReceiver: could not set stack size. res = %d, %s", rc, strerror(rc));
    receiverStarted_ = false;
    receiverStopped_ = false;
    // Raised before a thread exists: receiverLoop() would leave on its first pass, and lockLocal()
    // would give up, if they found it down.
    receiverRun_ = true;
    {
        // A stageStop_ left from an earlier run would end the new stage at once, and a
        // stageFailed_ would make toStage() refuse its first chunk.
        std::lock_guard<std::mutex> lock(stageMutex_);
        staged_.clear();
        stageStop_ = false;
        stageFailed_ = false;
        stageBusy_ = false;
    }
    // The store stage first: the receiver hands it every chunk it reads.
    rc = local_ ? pthread_create(&stage_, &attr, &RemoteSyncIF::stageMain, this) : 0;
    if (rc != 0) {
        VLOG("ERROR: RemoteSyncIF::startDataReceiver: could not create the store stage thread. res = %d: %s", rc,
             strerror(rc));
        pthread_attr_destroy(&attr);
        receiverRun_ = false;
        return false;
    }
    stageJoinable_ = local_ != nullptr;
    // chunkRead() decides by this flag between handing over and storing by itself, so it is set
    // before the receiver starts.
    stageRunning_ = stageJoinable_;
    rc = pthread_create(&receiver_, &attr, &RemoteSyncIF::receiverMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        VLOG("ERROR: RemoteSyncIF::startDataReceiver: could not create the data receiver thread. res = %d: %s", rc,
             strerror(rc));
        receiverRun_ = false;
        // The stage is already waiting for work, and with no receiver nobody would feed or end it.
        stopStage();
        joinStage();
        return false;
    }
    receiverJoinable_ = true;
    // Returns only when the receiver has announced itself. callMutex_ is held until then, so no
    // blocking call slips in during the change of reader.
    while (!receiverStarted_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Works in any state, also when nothing was connected. The order matters: lower the flag, shut the
// connection down, join both threads, and only then close the descriptors. It must not run on the
// receiver or stage thread, because it joins them; so the host callbacks made by
// gracefulThreadTerm() must not call it directly.
bool RemoteSyncIF::disconnect()
{
    std::lock_guard<std::mutex> life(lifecycle_);
    // Lowered before the shutdown: recv then returns 0, and receiverLoop() finding the flag down
    // takes that for a requested stop. In the other order it could report a lost connection to the
    // host.
    receiverRun_ = false;
    connected_ = false;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        settings_.reset();
    }
    // Wakes the receiver and any caller blocked on the connection; the
    // numbers stay ours until closed below.
    int s = sock_.load();
    if (s >= 0)
        ::shutdown(s, SHUT_RDWR);
    // Comes before the join, because the receiver may be waiting in toStage() for room or in
    // drainStage() for the last write, and stageStop_ lets it out of both.
    stopStage();
    if (receiverJoinable_) {
        pthread_join(receiver_, nullptr);
        receiverJoinable_ = false;
    }
    // What still waits for the stage stays unstored, its items pending.
    joinStage();
    {
        std::lock_guard<std::mutex> lock(stageMutex_);
        staged_.clear();
    }
    // receiverEnded() has done the same if a receiver ran. Without one, this is where waiting
    // calls learn of the end.
    matcher_.close();
    {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        resultsChanged_.notify_all();
    }
    bool ok = true;
    // Taken exclusively, so it waits until sendBytes() and pumpOnce(), which hold it shared, are
    // out. If a number were closed under them, the system could give it to another file and they
    // would read or write there.
    std::unique_lock<std::shared_mutex> closing(socketUse_);
    if (s >= 0 && close_socket(s, false) != 0) {
        VLOG("ERROR: RemoteSyncIF::disconnect - failed closing socket sockd: %s", strerror(errno));
        ok = false;
    }
    int tx = txSock_.load();
    if (tx >= 0 && close_socket(tx, false) != 0) {
        VLOG("ERROR: RemoteSyncIF::disconnect - failed closing socket for txsockd: %s", strerror(errno));
        ok = false;
    }
    sock_ = -1;
    txSock_ = -1;
    return ok;
}

// Once this returns, the earlier hooks are no longer in use, because they are called only with
// hooksMutex_ held. An owner can therefore pass null and then destroy its object. Calling this
// from inside a hook would deadlock on that mutex.
void RemoteSyncIF::setTransferHooks(TransferHooks *hooks)
{
    std::lock_guard<std::mutex> lock(hooksMutex_);
    hooks_ = hooks;
}

// ---- Receiver ----

void *RemoteSyncIF::receiverMain(void *self)
{
    ignoreSigPipe();
    static_cast<RemoteSyncIF *>(self)->receiverLoop();
    return nullptr;
}

// Reads into intake_ and lets handleFrames() act on what is complete, until a stop, an error, a
// closed connection or too long a silence. On the way out it waits for the stage, then tells the
// host of a failure, and last wakes the waiting calls, so these find the error state already set.
void RemoteSyncIF::receiverLoop()
{
    auto lastData = Clock::now();
    receiverStarted_ = true;
    std::shared_lock<std::shared_mutex> using_(socketUse_); // the socket stays open until this thread ends
    const int s = sock_.load();
    bool failed = false;
    for (;;) {
        if (!receiverRun_.load()) {
            VLOG("INFO: RemoteSyncIF::dataReceiver: data receiver is asked to be stopped");
            break;
        }
        uint32_t room = 0;
        uint8_t *region = intake_.writeRegion(room);
        ssize_t n = room > 0 ? ::recv(s, region, room, 0) : -1;
        int err = errno;
        if (n > 0) {
            intake_.commitWrite(uint32_t(n));
            if (handleFrames() == Batch::Failed) {
                failed = true;
                break;
            }
            // Taken after the frames were handled, so time spent storing or waiting for room in
            // the stage does not count as silence of the device.
            lastData = Clock::now();
            // The stage or the host may have recorded an error meanwhile. failed stays false, so
            // this exit sends no notice itself; the stage sends its own when a write fails.
            if (loadError(host_) != 0) {
                VLOG("ERROR: RemoteSyncIF::dataReceiver - stopping due to previous errors");
                break;
            }
            continue;
        }
        // Checked again because the stop may have come while recv was blocked, and the shutdown in
        // disconnect() looks like a closed connection.
        if (!receiverRun_.load()) {
            VLOG("INFO: RemoteSyncIF::dataReceiver: data receiver is asked to be stopped");
            break;
        }
        if (n == 0) {
            VLOG("INFO: RemoteSyncIF::dataReceiver: socket closed");
            // Recorded before gracefulThreadTerm() runs, which would otherwise report the general
            // kProtocolError.
            setError(HostAccessUtils::kConnectionLost);
            failed = true;
            break;
        }
        // These three codes only mean that no data came this time, and fall through to the silence
        // check.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            VLOG("ERROR: RemoteSyncIF::dataReceiver: recvfrom returned an error: %s", strerror(err));
            setError(HostAccessUtils::kConnectionLost);
            failed = true;
            break;
        }
        if (Clock::now() - lastData >= silenceLimit_) {
            VLOG("ERROR: RemoteSyncIF::dataReceiver - timed out waiting for packet data to be received. Terminating "
                 "thread");
            setError(HostAccessUtils::kConnectionLost);
            failed = true;
            break;
        }
    }
    // What came before the end is stored before the end is told.
    drainStage();
    if (failed)
        gracefulThreadTerm();
    receiverEnded();
}

// receiverStopped_ comes first, so a waiter woken here finds the receiver gone instead of waiting
// again, and exchange() turns new calls away. Holding resultsMutex_ for the signal keeps a waiter
// that has just tested the maps from missing it.
void RemoteSyncIF::receiverEnded()
{
    VLOG("RemoteSyncIF::dataReceiver - terminating...");
    receiverStopped_ = true;
    matcher_.close();
    std::lock_guard<std::mutex> lock(resultsMutex_);
    resultsChanged_.notify_all();
}

// Works through the frames intake_ holds complete, on the receiver thread or, before that runs, on
// a caller's thread through pumpOnce(). Asynchronous answers go to processAsyncResponse(), the
// others to the matcher. Fine means reading can go on, even if frames were dropped; Failed means
// the connection is not to be read any further.
RemoteSyncIF::Batch RemoteSyncIF::handleFrames()
{
    for (;;) {
        // receiverStarted_ is tested as well because pumpOnce() comes here while there is no
        // receiver and receiverRun_ is down.
        if (receiverStarted_.load() && !receiverRun_.load())
            return Batch::Fine; // asked to stop: what is left goes unread
        ReplyIntake::Step step = intake_.next();
        if (step == ReplyIntake::Step::NeedMore)
            return Batch::Fine;
        if (step == ReplyIntake::Step::Unrecognised) {
            VLOG("ERROR: RemoteSyncIF::dataReceiver: Unrecognised packet: Header read: 0x%x, len=%d", intake_.header(),
                 int(intake_.headerLength()));
            // Once a header is not recognised, nobody can tell where the next frame begins. The
            // flag makes pumpOnce() refuse to read until connect() clears it.
            inputBroken_ = true;
            setError(HostAccessUtils::kProtocolError);
            return Batch::Failed;
        }
        const uint8_t *frame = intake_.frame();
        uint32_t length = intake_.frameLength();
        uint32_t code = intake_.code();
        if (code == RPC_ERR) {
            // Which call it answers cannot be told. One carrying an error
            // code while reads are in flight means the device refuses them:
            // the transfer ends now instead of waiting out its silence. A
            // bare one is a stray frame, dropped alone.
            bool readsInFlight;
            {
                std::lock_guard<std::mutex> lock(resultsMutex_);
                readsInFlight = !chunkReadsInFlight_.empty() || !handleReadsInFlight_.empty();
            }
            // The error word sits at offset 12, so a frame shorter than 16 bytes carries none.
            if (length >= 16 && readsInFlight) {
                VLOG("ERROR: RemoteSyncIF::dataReceiver: the device answered a read with error %d",
                     int(loadBE32(frame + 12)));
                setError(HostAccessUtils::kProtocolError);
                return Batch::Failed;
            }
            VLOG("WARN: RemoteSyncIF::dataReceiver: dropped an RPC_ERR reply (error %d)",
                 length >= 16 ? int(loadBE32(frame + 12)) : -1);
            continue;
        }
        if (devlink::isAsyncResponse(code)) {
            if (!processAsyncResponse(frame, length)) {
                VLOG("ERROR: RemoteSyncIF::dataReceiver: There was an error in processing an async response");
                setError(HostAccessUtils::kProtocolError);
                return Batch::Failed;
            }
            continue;
        }
        // A reply nobody waits for is still a whole frame, so the stream stays in step and
        // dropping it alone is enough.
        switch (matcher_.deliver(frame, length)) {
        case ReplyMatcher::Delivery::Taken:
            break;
        case ReplyMatcher::Delivery::Stale:
            VLOG("WARN: RemoteSyncIF::dataReceiver: dropped the late reply 0x%x of a call that gave up", code);
            break;
        case ReplyMatcher::Delivery::Unexpected:
            VLOG("WARN: RemoteSyncIF::dataReceiver: dropped reply 0x%x that no call waits for, pktSize(%u)", code,
                 length);
            break;
        }
    }
}

// False makes handleFrames() end the reading. It is returned for a reply that cannot be parsed or
// has no case here, and when handling a read fails. A write the device refused is no such failure:
// its outcome is filed as false for the matching awriteChunkRsp() or awriteHandleRsp(). A reply to
// nothing in flight is dropped with true.
bool RemoteSyncIF::processAsyncResponse(const uint8_t *frame, uint32_t length)
{
    AsyncReply reply;
    if (const char *failed = parseAsyncReply(frame, length, reply)) {
        VLOG("%s", failed);
        return false;
    }
    switch (reply.code) {
    case RPC_RSP_AWRITECHUNKREQ: {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        auto it = chunkWritesInFlight_.find({reply.rev, reply.id});
        if (it == chunkWritesInFlight_.end()) {
            VLOG("WARN: RPC_RSP_AWRITECHUNKREQ: dropped a reply for no write in flight: chunkID=%s, rev=%u",
                 reply.id.getFilename().c_str(), reply.rev);
            return true;
        }
        if (--it->second == 0)
            chunkWritesInFlight_.erase(it);
        // One slot for each revision and id: if the same chunk is written twice and nobody
        // collects in between, the later answer replaces the earlier one.
        chunkWriteResults_[reply.rev][reply.id] = reply.ok();
        resultsChanged_.notify_all();
        return true;
    }
    case RPC_RSP_AWRITEHANDLEREQ: {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        auto it = handleWritesInFlight_.find({reply.rev, reply.handle});
        if (it == handleWritesInFlight_.end()) {
            VLOG("WARN: RPC_RSP_AWRITEHANDLEREQ: dropped a reply for no write in flight: handleID=%" PRIu64
                 ", rev=%u",
                 reply.handle, reply.rev);
            return true;
        }
        if (--it->second == 0)
            handleWritesInFlight_.erase(it);
        // Also a single slot, here for each revision and handle, so an uncollected earlier outcome
        // is overwritten.
        handleWriteResults_[reply.rev][reply.handle] = reply.ok();
        resultsChanged_.notify_all();
        return true;
    }
    case RPC_RSP_AREADCHUNKREQ:
        return chunkRead(reply);
    case RPC_RSP_AREADHANDLEREQ:
        return handleRead(reply);
    default:
        return false;
    }
}

// On true the lock is held and the caller must take it over with std::adopt_lock; on false it is
// not held and nothing may be written.
bool RemoteSyncIF::lockLocal()
{
    // Whoever disconnects may hold the local lock while waiting for this
    // thread: give up once asked to stop instead of waiting for it.
    for (int spins = 0; !localLock_.try_lock(); spins++) {
        if (!receiverRun_.load())
            return false;
        // The first 64 tries only yield, for a lock that is soon free. Later ones sleep 50
        // microseconds each, so a long wait does not keep a core busy.
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Called for an answered read whether or not its data was stored, as a refused one is answered
// too. It locks hooksMutex_ itself, and that mutex is not recursive, so callers must have released
// it.
void RemoteSyncIF::countDown()
{
    std::lock_guard<std::mutex> lock(hooksMutex_);
    if (hooks_)
        hooks_->decOutstandingOps();
}

// Books one answer and says whether its outcome is to be kept. An answer does not show which
// request it belongs to: if areadChunkReq() and fetchChunks() both asked for one id, sent is 2 and
// kept is 1, so the first answer is kept and the second is not. The caller holds resultsMutex_ and
// erases the entry when sent reaches 0.
bool RemoteSyncIF::takeAnswer(ReadsInFlight &reads)
{
    reads.sent--;
    if (reads.kept == 0)
        return false;
    reads.kept--;
    return true;
}

// Takes the answer off the in-flight count, checks the data against its id, and passes it to the
// stage or stores it directly. An answer with an error or without data does not end the transfer,
// unlike in handleRead(): it goes on with null data, so that the operation is still counted down
// and a wanted outcome still filed.
bool RemoteSyncIF::chunkRead(const AsyncReply &reply)
{
    bool keep = false;
    {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        auto it = chunkReadsInFlight_.find(reply.id);
        if (it == chunkReadsInFlight_.end()) {
            VLOG("WARN: RPC_RSP_AREADCHUNKREQ: dropped a reply for no read in flight: chunkID=%s",
                 reply.id.getFilename().c_str());
            return true;
        }
        keep = takeAnswer(it->second);
        if (it->second.sent == 0)
            chunkReadsInFlight_.erase(it);
    }

    const uint8_t *data = nullptr;
    bool outcome = reply.ok();
    if (reply.ok() && reply.dataLength > 0 && local_) {
        // Checked here, outside the local store's lock: the store need not hash it again.
        StoreDescID actual;
        actual.calcHash(reply.data, reply.dataLength);
        // The id is the hash of the content, so a mismatch means wrong data. Returning false ends
        // the whole transfer instead of losing one chunk quietly.
        if (!(actual == reply.id)) {
            VLOG("ERROR: RPC_RSP_AREADCHUNKREQ: the chunk data does not match its id; chunkID=%s",
                 reply.id.getFilename().c_str());
            countDown();
            VLOG("ERROR: RPC_RSP_AREADCHUNKREQ: chunkMap will not be updated due to previous errors");
            return false;
        }
        // Still points into the receive frame, with no copy made. toStage() therefore has to take
        // the frame along with it.
        data = reply.data;
        outcome = true;
    } else if (!local_) {
        VLOG("ERROR: RPC_RSP_AREADCHUNKREQ: local instance of SyncIF is NULL. Cannot write chunk");
    } else {
        VLOG("ERROR: RPC_RSP_AREADCHUNKREQ: did not write chunk data to instance of LocalSyncIF. res=%x, size=%x, "
             "chunkID=%s",
             reply.result, reply.dataLength, reply.id.getFilename().c_str());
    }
    // Outcomes pass through the stage too, so they stay in the order they came.
    if (stageRunning_.load())
        return toStage(reply.id, data, data ? reply.dataLength : 0, outcome, keep);
    // With no stage running, the thread that reads the connection does the writing.
    return storeChunkRead(reply.id, data, data ? reply.dataLength : 0, outcome, keep);
}

// Runs on the stage thread, or on the reading thread when there is no stage. localLock_ is taken
// before hooksMutex_, as in handleRead(), and both are released before countDown() and the filing
// under resultsMutex_. Keep that order, or two threads can block each other. Null data skips the
// store but not the rest.
bool RemoteSyncIF::storeChunkRead(const StoreDescID &id, const uint8_t *data, uint32_t size, bool outcome, bool keep)
{
    bool failed = false;
    if (data != nullptr) {
        if (!lockLocal())
            return true; // stopping: nothing taken off the pending list
        {
            std::lock_guard<std::recursive_mutex> local(localLock_, std::adopt_lock);
            std::lock_guard<std::mutex> hooks(hooksMutex_);
            // popChunk() takes the chunk off the pending list. If it returns false, or the store
            // has the chunk already, nothing is written and the answer still counts as handled.
            if (hooks_ && hooks_->popChunk(id) && !local_->isChunkPresent(id)) {
                uint32_t rev = hooks_->syncToRev();
                bool asked = localStore_ != nullptr ? localStore_->awriteHashedChunkReq(id, data, size, rev)
                                                    : local_->awriteChunkReq(id, data, size, rev);
                // The local store has the same two-part write, so the chunk counts as stored only
                // when the request and its response both succeed.
                if (!asked || !local_->awriteChunkRsp(id, rev)) {
                    VLOG("ERROR: RPC_RSP_AREADCHUNKREQ: local writes failed for chunkID=%s", id.getFilename().c_str());
                    failed = true;
                }
            }
        }
        // A call waiting for the local lock (a read on demand, any file-system
        // call) gets it before the next chunk.
        localLock_.stepAside();
    }
    // Comes after the write, so the count does not drop while the chunk is still on its way into
    // the store.
    countDown();
    if (failed) {
        VLOG("ERROR: RPC_RSP_AREADCHUNKREQ: chunkMap will not be updated due to previous errors");
        return false;
    }
    if (!keep)
        return true; // a transfer's fetch: nobody collects its outcome
    std::lock_guard<std::mutex> lock(resultsMutex_);
    // Outcomes queue up for each id, so two requests for one chunk leave two entries, and
    // readChunk() takes the oldest first.
    chunkReadResults_[id].push_back(outcome);
    resultsChanged_.notify_all();
    return true;
}

// Queues one answer and blocks while kStageDepth items wait. That bounds the memory held, and
// since the receiver stops reading meanwhile, TCP slows the device down. False is returned once a
// write in the stage has failed, which ends the receiver as well.
bool RemoteSyncIF::toStage(const StoreDescID &id, const uint8_t *data, uint32_t size, bool outcome, bool keep)
{
    StagedChunk item;
    item.id = id;
    item.outcome = outcome;
    item.keep = keep;
    std::unique_lock<std::mutex> lock(stageMutex_);
    stageRoom_.wait(lock, [this] { return staged_.size() < kStageDepth || stageStop_ || stageFailed_; });
    if (stageFailed_)
        return false;
    if (stageStop_)
        return true; // stopping: nothing taken off the pending list
    // An answer without data leaves the frame with intake_ and sends only its outcome through the
    // queue.
    if (data != nullptr) {
        std::unique_ptr<uint8_t[]> spare;
        if (!spareFrames_.empty()) {
            spare = std::move(spareFrames_.back());
            spareFrames_.pop_back();
        }
        // The whole buffer changes hands and a used one, if there is any, goes back in its place,
        // so no chunk is copied. item.data points into item.frame and is valid only as long as
        // that lives.
        item.frame = intake_.takeFrame(std::move(spare));
        item.data = data;
        item.size = size;
    }
    // The stage sleeps only on an empty queue and tests it again before sleeping, so a signal is
    // needed only when the queue goes from empty to one item.
    const bool wake = staged_.empty();
    staged_.push_back(std::move(item));
    if (wake)
        stageWork_.notify_one();
    return true;
}

void *RemoteSyncIF::stageMain(void *self)
{
    static_cast<RemoteSyncIF *>(self)->stageLoop();
    return nullptr;
}

// The single consumer of staged_, so chunks are stored and outcomes filed in the order they came.
// stageMutex_ is not held during the write, and the receiver can go on queuing.
void RemoteSyncIF::stageLoop()
{
    for (;;) {
        StagedChunk item;
        {
            std::unique_lock<std::mutex> lock(stageMutex_);
            stageWork_.wait(lock, [this] { return !staged_.empty() || stageStop_; });
            if (stageStop_)
                return; // what is left stays pending
            item = std::move(staged_.front());
            staged_.pop_front();
            // Without this, drainStage() would see an empty queue while the last chunk is still
            // being written.
            stageBusy_ = true;
        }
        stageRoom_.notify_all();
        const bool stored = storeChunkRead(item.id, item.data, item.size, item.outcome, item.keep);
        {
            std::lock_guard<std::mutex> lock(stageMutex_);
            // The test precedes the push, so up to kStageDepth + 1 buffers gather: one for each
            // place in the queue and one for the item being stored.
            if (item.frame && spareFrames_.size() <= kStageDepth)
                spareFrames_.push_back(std::move(item.frame));
            // Set under the mutex and before the signal, so a receiver waiting for room wakes to
            // find it.
            if (!stored)
                stageFailed_ = true;
            stageBusy_ = false;
        }
        stageRoom_.notify_all();
        if (!stored) {
            // The receiver ends on its next chunk; the transfer sees the error now.
            setError(HostAccessUtils::kProtocolError);
            gracefulThreadTerm();
            return;
        }
    }
}

// Waits until the last chunk is stored, not just taken from the queue. After a stop or a failure
// the queue is no longer emptied, so those end the wait too.
void RemoteSyncIF::drainStage()
{
    std::unique_lock<std::mutex> lock(stageMutex_);
    stageRoom_.wait(lock, [this] { return (staged_.empty() && !stageBusy_) || stageStop_ || stageFailed_; });
}

// The stage leaves its loop only on stageStop_ or a failed write, so stopStage() must come first
// or the join may not return. Does nothing if no stage was started.
void RemoteSyncIF::joinStage()
{
    if (stageJoinable_)
        pthread_join(stage_, nullptr);
    stageJoinable_ = false;
    stageRunning_ = false;
}

// The flag is set under the mutex, so a thread that has just tested its condition cannot fall
// asleep past the signal. Both conditions are signalled: the stage waits on one, the receiver on
// the other.
void RemoteSyncIF::stopStage()
{
    std::lock_guard<std::mutex> lock(stageMutex_);
    stageStop_ = true;
    stageWork_.notify_all();
    stageRoom_.notify_all();
}

// Stores on the reading thread and does not use the stage. It is stricter than chunkRead(): an
// error, an empty answer or a missing local store makes it return false, which ends the transfer.
bool RemoteSyncIF::handleRead(const AsyncReply &reply)
{
    bool keep = false;
    {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        auto it = handleReadsInFlight_.find({reply.rev, reply.handle});
        if (it == handleReadsInFlight_.end()) {
            VLOG("WARN: RPC_RSP_AREADHANDLEREQ: dropped a reply for no read in flight: handleID=%" PRIu64 ", rev=%u",
                 reply.handle, reply.rev);
            return true;
        }
        keep = takeAnswer(it->second);
        if (it->second.sent == 0)
            handleReadsInFlight_.erase(it);
    }

    bool failed = false;
    bool recorded = true;
    if (!local_) {
        VLOG("ERROR: RPC_RSP_AREADHANDLEREQ: local instance of SyncIF is NULL. Cannot write handle");
        failed = true;
    } else if (!reply.ok() || reply.dataLength == 0) {
        VLOG("ERROR: RPC_RSP_AREADHANDLEREQ: did not write handle data to instance of LocalSyncIF. res=%x, size=%x, "
             "handleID=%" PRIx64 ", rev=%d, timestamp=%" PRIu64,
             reply.result, reply.dataLength, reply.handle, int(reply.rev), reply.timestamp);
        failed = true;
    } else {
        if (!lockLocal())
            return true; // stopping: nothing taken off the pending list
        {
            std::lock_guard<std::recursive_mutex> local(localLock_, std::adopt_lock);
            std::lock_guard<std::mutex> hooks(hooksMutex_);
            // The pending entry carries only the upper half of the 64-bit timestamp:
            // 0x0000000500000007 gives 5. The store below still gets the full value.
            ExtHandleDesc rec(reply.handle, reply.rev, uint32_t(reply.timestamp >> 32), false);
            if (hooks_ && hooks_->popHandleRev(rec)) {
                // Taken off the pending list: it must now be stored, or the
                // transfer fails (a mirror missing it would pass for whole).
                if (!local_->awriteHandleReq(reply.handle, reply.data, reply.dataLength, reply.rev,
                                             reply.timestamp)) {
                    VLOG("ERROR: RPC_RSP_AREADHANDLEREQ: local->awriteHandleReq(%" PRIu64 ", %u) failed",
                         reply.handle, reply.rev);
                    failed = true;
                } else if (!local_->awriteHandleRsp(reply.handle, reply.rev)) {
                    VLOG("ERROR: RPC_RSP_AREADHANDLEREQ: local->awriteHandleRsp(%" PRIu64 ", %u) failed",
                         reply.handle, reply.rev);
                    failed = true;
                }
            }
        }
        localLock_.stepAside();
    }
    countDown();
    if (failed) {
        VLOG("ERROR: RPC_RSP_AREADHANDLEREQ: handleMaps will not be updated due to previous errors");
        return false;
    }
    if (!keep)
        return true; // a transfer's fetch: nobody collects its outcome
    std::lock_guard<std::mutex> lock(resultsMutex_);
    // One slot for each revision and handle, not a queue as for chunks: two answers for the same
    // key leave one to collect. Failed reads have returned above, so the value filed here is true.
    handleReadResults_[reply.rev][reply.handle] = recorded;
    resultsChanged_.notify_all();
    return true;
}

// The first error stays, since the exchange writes only over kNoError. kConnectionLost followed by
// kProtocolError remains kConnectionLost.
void RemoteSyncIF::setError(int state)
{
    if (!host_)
        return;
    int expected = HostAccessUtils::kNoError;
    std::atomic_ref<int>(host_->error).compare_exchange_strong(expected, state);
}

// Tells the host at most once per connection that the transfer failed. The exchange on
// endReported_ settles it when the receiver and the stage fail together, and connect() lowers the
// flag again. The callbacks run on whichever of these threads gets here first.
void RemoteSyncIF::gracefulThreadTerm()
{
    if (!host_ || endReported_.exchange(true))
        return;
    int expected = HostAccessUtils::kNoError;
    // The host must not hear of a failure with kNoError as its state, so an unset error is filled
    // in first.
    if (std::atomic_ref<int>(host_->error).compare_exchange_strong(expected, HostAccessUtils::kProtocolError))
        VLOG("WARN: RemoteSyncIF::gracefulThreadTerm - no error was previously reported");
    int state = loadError(host_);
    if (host_->syncErrorFnPtr)
        host_->syncErrorFnPtr(state);
    else
        VLOG("ERROR: RemoteSyncIF::gracefulThreadTerm - Could not send any notifications that something has gone "
             "wrong");
    if (host_->connectIsCompleteFnPtr)
        host_->connectIsCompleteFnPtr(state);
    else
        VLOG("ERROR: RemoteSyncIF::gracefulThreadTerm - Could not call a connectIsComplete handler");
}

// ---- Sending and blocking calls ----

// The caller holds sendMutex_.
bool RemoteSyncIF::sendFrame(uint8_t *frame, uint32_t length)
{
    // The second argument is the room in the buffer and the third the frame length, as
    // fetchReads() passes them. Here the frame is taken to fill its buffer.
    if (!finishFrame(frame, length, length))
        return false;
    return sendBytes(frame, length);
}

// The caller holds sendMutex_.
bool RemoteSyncIF::sendBytes(const uint8_t *frame, uint32_t length)
{
    // Held shared for the whole send, so disconnect() cannot close the descriptor in the middle.
    std::shared_lock<std::shared_mutex> using_(socketUse_);
    int tx = txSock_.load();
    if (tx < 0)
        return false;
    uint32_t done = 0;
    while (done < length) {
        // send may take only part of the bytes, and the loop goes on from done; another sender in
        // between would split the frame, which is why sendMutex_ is required. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(tx, frame + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            VLOG("ERROR: RemoteSyncIF::sendRpcCall: rpcSize(%u) != res(%u): %s", length, done, strerror(errno));
            return false;
        }
        done += uint32_t(n);
    }
    return true;
}

// One reading step for a caller without a receiver thread. True means try again, even if nothing
// came; false means the deadline has passed or the connection cannot be read. exchange() calls it
// with callMutex_ held, so intake_ has one reader at a time.
bool RemoteSyncIF::pumpOnce(Clock::time_point deadline)
{
    if (inputBroken_.load())
        return false;
    std::shared_lock<std::shared_mutex> using_(socketUse_);
    int s = sock_.load();
    if (s < 0)
        return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    pollfd p{s, POLLIN, 0};
    // Waits in slices: with 1000 ms left, at most 400, 400 and 200. socketUse_ is released between
    // them, which lets disconnect() get its turn.
    int ready = ::poll(&p, 1, int(std::min<int64_t>(left, 400)));
    if (ready < 0)
        return errno == EINTR;
    if (ready == 0)
        return true;
    uint32_t room = 0;
    uint8_t *region = intake_.writeRegion(room);
    if (room == 0)
        return false;
    // poll can report data that recv then does not find. Without MSG_DONTWAIT the call could block
    // past the slice; this way it returns and exchange() keeps to its deadline.
    ssize_t n = ::recv(s, region, room, MSG_DONTWAIT);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    intake_.commitWrite(uint32_t(n));
    return handleFrames() == Batch::Fine;
}

// Sends one request and waits for the reply with the given code, one blocking call at a time under
// callMutex_. With a receiver running it waits at the matcher for up to replyWait_; without one it
// reads the connection itself for up to kDirectWait. needReceiver rules out the second way.
bool RemoteSyncIF::exchange(uint8_t *request, uint32_t length, uint32_t replyCode, ReplyMatcher::Reply &out,
                            bool needReceiver)
{
    std::lock_guard<std::mutex> call(callMutex_);
    bool receiver = receiverRunning();
    if (sock_.load() < 0 || receiverStopped_.load() || (needReceiver && !receiver))
        return false;
    // Announced before the request goes out, or a quick reply could arrive while nobody expects it
    // and be dropped.
    uint64_t ticket = matcher_.expect(replyCode);
    bool sent;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sent = sendFrame(request, length);
    }
    if (!sent) {
        // False, because the request did not go out whole. After a wait that ran out, true is
        // passed instead, as the reply may still come late.
        matcher_.abandon(ticket, false);
        return false;
    }
    if (receiver) {
        ReplyMatcher::Outcome outcome = matcher_.wait(ticket, replyWait_, out);
        if (outcome == ReplyMatcher::Outcome::Reply)
            return true;
        VLOG("ERROR: RemoteSyncIF::waitForRpcRsp - dataRxRunning(%d), timedout(%d)", int(receiverRunning()),
             int(outcome == ReplyMatcher::Outcome::TimedOut));
        return false;
    }
    auto deadline = Clock::now() + kDirectWait;
    for (;;) {
        if (matcher_.take(ticket, out))
            return true;
        if (!pumpOnce(deadline))
            break;
    }
    // handleFrames() can deliver the reply and then fail on a frame behind it, so a failed step
    // does not prove that nothing came.
    if (matcher_.take(ticket, out))
        return true;
    matcher_.abandon(ticket, true);
    VLOG("ERROR: RemoteSyncIF::directRx: no reply 0x%x came", replyCode);
    return false;
}

// Covers the calls answered by one 32-bit word at offset 12. The body must fit what the header and
// code leave of the 64-byte request, 52 bytes. word is untouched when the call returns false.
bool RemoteSyncIF::wordCall(uint32_t code, const uint8_t *body, uint32_t bodyLength, uint32_t &word,
                            const char *name)
{
    if (!connected_.load())
        return false;
    Request q(code);
    if (bodyLength > 0)
        putBytes(q.bytes, q.position, sizeof(q.bytes), body, bodyLength);
    ReplyMatcher::Reply reply;
    if (!exchange(q.bytes, q.position, replyCodeFor(code), reply))
        return false;
    if (reply.frame.size() < 16) {
        VLOG("ERROR: %s: bad rsp: rspSize = %d", name, int(reply.frame.size()));
        return false;
    }
    word = wordAt(reply.frame, 12);
    return true;
}

// Only 1 counts as success. A 0 is a plain no, and larger values are logged and count as no too,
// so a false result does not tell a refusal from a lost connection.
bool RemoteSyncIF::resultCall(uint32_t code, const uint8_t *body, uint32_t bodyLength, const char *name)
{
    uint32_t word = 0;
    if (!wordCall(code, body, bodyLength, word, name))
        return false;
    if (word > 1)
        VLOG("ERROR: %s: unexpected res: 0x%x", name, word);
    return word == 1;
}

// ---- SyncIF ----

uint32_t RemoteSyncIF::getCurRevID()
{
    // 0 also stands for a failed call, here and in the two getters below, so it does not prove
    // that the revision is 0.
    uint32_t word = 0;
    return wordCall(RPC_GETCURREVID, nullptr, 0, word, "RPC_GETCURREVID") ? word : 0;
}

uint32_t RemoteSyncIF::getClosedRevID()
{
    uint32_t word = 0;
    return wordCall(RPC_GETCLOSEDREVID, nullptr, 0, word, "RPC_GETCLOSEDREVID") ? word : 0;
}

uint32_t RemoteSyncIF::getOldestRevID()
{
    uint32_t word = 0;
    return wordCall(RPC_GETOLDESTREVID, nullptr, 0, word, "RPC_GETOLDESTREVID") ? word : 0;
}

bool RemoteSyncIF::isDBCheckpointOpen() { return resultCall(RPC_ISCHECKPOINTOPEN, nullptr, 0, "RPC_ISCHECKPOINTOPEN"); }

bool RemoteSyncIF::openNewDBCheckpoint()
{
    return resultCall(RPC_OPENNEWCHECKPOINT, nullptr, 0, "RPC_OPENNEWCHECKPOINT");
}

bool RemoteSyncIF::closeDBCheckpoint() { return resultCall(RPC_CLOSECHECKPOINT, nullptr, 0, "RPC_CLOSECHECKPOINT"); }

bool RemoteSyncIF::getSalt(uint8_t *salt16)
{
    // Tests sock_ and not connected_, so it works without the receiver thread.
    if (sock_.load() < 0)
        return false;
    Request q(RPC_GETSALT);
    ReplyMatcher::Reply reply;
    if (!exchange(q.bytes, q.position, 62, reply, false))
        return false;
    // The salt is 16 bytes from offset 12, hence 28. The caller's buffer must hold 16 bytes; it is
    // not written on failure.
    if (reply.frame.size() < 28) {
        VLOG("ERROR: RPC_GETSALT: Remote SyncIF server did not return salt: rspSize = %d", int(reply.frame.size()));
        return false;
    }
    memcpy(salt16, reply.frame.data() + 12, 16);
    return true;
}

// Adds to the running value in spite of its name: 100 and then -30 raise it by 70. Nothing is sent
// to the device.
void RemoteSyncIF::setLogicalDelta(int64_t delta) { logicalDelta_ += delta; }

void RemoteSyncIF::getRepositoryProperties(RepositoryStruct *out)
{
    // Cleared first, because the method returns nothing: zeros are the caller's only sign of
    // failure.
    out->versionID = 0;
    out->logicalSize = out->capacity = out->reserved = 0;
    out->dataFlags = out->usedFlags = 0;
    if (sock_.load() < 0)
        return;
    Request q(RPC_GETREPOSITORY);
    ReplyMatcher::Reply reply;
    if (!exchange(q.bytes, q.position, 65, reply, false))
        return;
    // The last field begins at 12 + 32 and is 4 bytes long, so a reply needs 48 bytes. A versionID
    // other than 256 is logged, but the fields are read all the same.
    if (reply.frame.size() < 48) {
        VLOG("ERROR: RPC_GETREPOSITORY: bad rsp: rspSize = %d", int(reply.frame.size()));
        return;
    }
    const uint8_t *p = reply.frame.data() + 12;
    out->versionID = loadBE32(p);
    if (out->versionID != 256)
        VLOG("WARNING: in RPC_GETREPOSITORY: expected versionID = %d, got %d\n", 256, int(out->versionID));
    out->logicalSize = loadBE64(p + 4);
    out->capacity = loadBE64(p + 12);
    out->reserved = loadBE64(p + 20);
    out->dataFlags = loadBE32(p + 28);
    out->usedFlags = loadBE32(p + 32);
}

// Checksums are not served over the connection. This and the setter below refuse at once and leave
// their arguments alone.
bool RemoteSyncIF::getRevChecksum(uint32_t, uint32_t *, uint32_t *, uint32_t *)
{
    VLOG("ERROR: Invalid call to RemoteSyncIF::getRevChecksum\n");
    return false;
}

bool RemoteSyncIF::setRevChecksum(uint32_t, uint32_t, uint32_t, uint32_t)
{
    VLOG("ERROR: Invalid call to RemoteSyncIF::setRevChecksum\n");
    return false;
}

bool RemoteSyncIF::isChunkPresent(const StoreDescID &id)
{
    return resultCall(RPC_ISCHUNKPRESENT, id.id, 32, "RPC_ISCHUNKPRESENT");
}

// Only sends; the outcome is collected by awriteChunkRsp() with the same id and revision. It needs
// the receiver, because that is the thread that files the answer.
bool RemoteSyncIF::awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID)
{
    if (!connected_.load() || !receiverRunning())
        return false;
    if (size > kMaxChunkWrite) {
        VLOG("ERROR: RPC_AWRITECHUNKREQ: insufficient buffer space to write a chunk of size %dB. Aborting", int(size));
        return false;
    }
    std::pair<uint32_t, StoreDescID> key{revID, id};
    return sendCounted(resultsMutex_, chunkWritesInFlight_, key, [&] {
        // packet_ is shared, so the frame is built and sent under one hold of the mutex; another
        // writer would overwrite it in between.
        std::lock_guard<std::mutex> lock(sendMutex_);
        uint8_t *p = packet_.get();
        uint32_t position = kHeaderSize;
        putU32(p, position, kMaxFrame, RPC_AWRITECHUNKREQ);
        writeRPCStoreDescID(p, kMaxFrame, position, id);
        putU32(p, position, kMaxFrame, revID);
        putU32(p, position, kMaxFrame, size);
        putBytes(p, position, kMaxFrame, data, size);
        return sendFrame(p, position);
    });
}

// Takes the outcome out of the map, so a second call for the same key waits for another answer.
// There is no time limit of its own: it waits as long as the receiver runs. False means a refused
// write or a receiver that ended without an answer.
bool RemoteSyncIF::awriteChunkRsp(const StoreDescID &id, uint32_t revID)
{
    if (!connected_.load())
        return false;
    std::unique_lock<std::mutex> lock(resultsMutex_);
    for (;;) {
        auto rev = chunkWriteResults_.find(revID);
        if (rev != chunkWriteResults_.end()) {
            auto it = rev->second.find(id);
            if (it != rev->second.end()) {
                bool result = it->second;
                rev->second.erase(it);
                if (rev->second.empty())
                    chunkWriteResults_.erase(rev);
                return result;
            }
        }
        // Tested after the map, so an outcome filed just before the receiver ended is still handed
        // out.
        if (!receiverRunning())
            return false;
        // The 100 ms are a fallback that makes the loop look again even if no signal comes.
        resultsChanged_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

// Asks for a chunk whose outcome readChunk() will collect, so both counts go up, in contrast to
// fetchChunks().
bool RemoteSyncIF::areadChunkReq(const StoreDescID &id)
{
    if (!connected_.load() || !receiverRunning())
        return false;
    Request q(RPC_AREADCHUNKREQ);
    q.id(id);
    // Never asked when the send fails: not in flight, and the caller must not count it.
    return sendCounted(resultsMutex_, chunkReadsInFlight_, id, [&] {
        std::lock_guard<std::mutex> lock(sendMutex_);
        return sendFrame(q.bytes, q.position);
    });
}

// Sends many small reads as one block instead of locking and sending for each. build(i, q) writes
// request i and counts it, unsend(i) takes that count back, and both run under resultsMutex_. The
// return is count or 0, never a part.
template <class Build, class Unsend>
size_t RemoteSyncIF::fetchReads(size_t count, Build build, Unsend unsend)
{
    if (count == 0 || !connected_.load() || !receiverRunning())
        return 0;
    std::vector<uint8_t> frames;
    // An upper bound, as only the used bytes are appended: 100 chunk reads reserve 6,400 bytes and
    // use 4,400, with 8 for the header, 4 for the code and 32 for the id each.
    frames.reserve(count * sizeof(Request::bytes));
    {
        // Counted before anything goes, so no answer comes for a read the
        // receiver does not know.
        std::lock_guard<std::mutex> lock(resultsMutex_);
        for (size_t i = 0; i < count; i++) {
            Request q;
            build(i, q);
            if (!finishFrame(q.bytes, sizeof(q.bytes), q.position)) {
                // build(i) has already counted request i, so the undoing includes i itself.
                for (size_t j = 0; j <= i; j++)
                    unsend(j);
                return 0;
            }
            frames.insert(frames.end(), q.bytes, q.bytes + q.position);
        }
    }
    bool sent;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sent = sendBytes(frames.data(), uint32_t(frames.size()));
    }
    if (sent)
        return count;
    // The connection broke: none of them counts as asked.
    std::lock_guard<std::mutex> lock(resultsMutex_);
    for (size_t i = 0; i < count; i++)
        unsend(i);
    return 0;
}

// Raises sent but not kept: the transfer gets its chunks through the hooks and the local store,
// and outcomes nobody collects would pile up. An id listed twice is asked for and counted twice.
size_t RemoteSyncIF::fetchChunks(const StoreDescID *ids, size_t count)
{
    return fetchReads(count, [&](size_t i, Request &q) {
        q.u32(RPC_AREADCHUNKREQ).id(ids[i]);
        chunkReadsInFlight_[ids[i]].sent++;
    }, [&](size_t i) {
        auto it = chunkReadsInFlight_.find(ids[i]);
        if (--it->second.sent <= 0)
            chunkReadsInFlight_.erase(it);
    });
}

// On the wire the handle comes before the revision, but the map key has the revision first, as
// handleRead() looks it up. As in fetchChunks(), no outcome is kept.
size_t RemoteSyncIF::fetchHandles(const ExtHandleDesc *revs, size_t count)
{
    return fetchReads(count, [&](size_t i, Request &q) {
        // Call 18 with wanted timestamp 0.
        q.u32(RPC_AREADHANDLEREQ).u64(revs[i].handleID).u32(revs[i].revID).u64(0);
        handleReadsInFlight_[HandleKey{revs[i].revID, revs[i].handleID}].sent++;
    }, [&](size_t i) {
        auto it = handleReadsInFlight_.find(HandleKey{revs[i].revID, revs[i].handleID});
        if (--it->second.sent <= 0)
            handleReadsInFlight_.erase(it);
    });
}

// Counts the read outcomes filed but not collected yet. One chunk id with two queued outcomes and
// one handle read at two revisions give 4.
size_t RemoteSyncIF::keptReadOutcomes()
{
    std::lock_guard<std::mutex> lock(resultsMutex_);
    size_t n = 0;
    for (const auto &[id, outcomes] : chunkReadResults_)
        n += outcomes.size();
    for (const auto &[rev, handles] : handleReadResults_)
        n += handles.size();
    return n;
}

// Second half of areadChunkReq(): waits for the oldest outcome of this id, then reads the data
// from the local store, where the receiver side has put it. Called without such a request, it
// waits until the receiver ends.
bool RemoteSyncIF::readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool)
{
    if (!connected_.load())
        return false;
    bool result;
    {
        std::unique_lock<std::mutex> lock(resultsMutex_);
        for (;;) {
            auto it = chunkReadResults_.find(id);
            if (it != chunkReadResults_.end()) {
                result = it->second.front();
                it->second.pop_front();
                if (it->second.empty())
                    chunkReadResults_.erase(it);
                break;
            }
            if (!receiverRunning())
                return false;
            resultsChanged_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    if (!result) {
        VLOG("ERROR: RemoteSyncIF::readChunk - id was found, with res=false");
        return false;
    }
    bool ok;
    {
        // Taken only after resultsMutex_ is released. Waiting for the local lock with that mutex
        // held would keep the receiver from filing answers meanwhile.
        std::lock_guard<std::recursive_mutex> local(localLock_);
        ok = local_ && local_->readChunk(id, buf, bufLen, len, true);
    }
    std::this_thread::yield();
    if (!ok)
        VLOG("ERROR: RemoteSyncIF::readChunk - id was found, with res=true, however, local->readChunk failed; id=%s",
             id.getFilename().c_str());
    return ok;
}

bool RemoteSyncIF::incChunkRef(const StoreDescID &id, uint32_t revID)
{
    // 32 bytes of id and 4 of revision, filling the body exactly.
    uint8_t body[36];
    uint32_t position = 0;
    writeRPCStoreDescID(body, sizeof(body), position, id);
    putU32(body, position, sizeof(body), revID);
    return resultCall(RPC_INCCHUNKREF, body, position, "RPC_INCCHUNKREF");
}

bool RemoteSyncIF::decChunkRef(const StoreDescID &id, uint32_t revID)
{
    uint8_t body[36];
    uint32_t position = 0;
    writeRPCStoreDescID(body, sizeof(body), position, id);
    putU32(body, position, sizeof(body), revID);
    return resultCall(RPC_DECCHUNKREF, body, position, "RPC_DECCHUNKREF");
}

bool RemoteSyncIF::getChunkInfo(uint32_t revID, std::list<ExtStoreDescID> *list)
{
    if (!connected_.load())
        return false;
    Request q(RPC_GETCHUNKINFO);
    q.u32(revID);
    ReplyMatcher::Reply reply;
    if (!exchange(q.bytes, q.position, 54, reply))
        return false;
    // list is null when the reply did not come as a list, and a state other than Done means it is
    // not complete. The caller's list stays unchanged then.
    if (!reply.list || reply.list->state() != ListReceiver::State::Done) {
        VLOG("ERROR: RemoteSyncIF::getChunkInfo - the list reply is broken or failed; res=0x%x",
             reply.list ? reply.list->result() : 0u);
        return false;
    }
    // Moves the nodes to the end without copying them; what the caller's list already held stays
    // in front.
    list->splice(list->end(), reply.list->chunks);
    return true;
}

bool RemoteSyncIF::allocNewHandle(uint64_t *handleID)
{
    if (!connected_.load())
        return false;
    Request q(RPC_ALLOCNEWHANDLE);
    ReplyMatcher::Reply reply;
    if (!exchange(q.bytes, q.position, 55, reply))
        return false;
    // The result word is at offset 12 and the 8-byte handle at 16, so 24 bytes are needed.
    // *handleID is written even if the result is not 1, so callers must go by the return value.
    if (reply.frame.size() < 24) {
        VLOG("ERROR: RPC_ALLOCNEWHANDLE: bad rsp: rspSize = %d", int(reply.frame.size()));
        return false;
    }
    *handleID = loadBE64(reply.frame.data() + 16);
    return wordAt(reply.frame, 12) == 1;
}

// Follows the course of awriteChunkReq(), with awriteHandleRsp() as its second half and the
// timestamp sent along.
bool RemoteSyncIF::awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                                   uint64_t timestamp)
{
    if (!connected_.load() || !receiverRunning())
        return false;
    if (size > kMaxHandleWrite) {
        VLOG("ERROR: RPC_AWRITEHANDLEREQ: insufficient buffer space to complete the data call");
        return false;
    }
    HandleKey key{revID, handleID};
    return sendCounted(resultsMutex_, handleWritesInFlight_, key, [&] {
        std::lock_guard<std::mutex> lock(sendMutex_);
        uint8_t *p = packet_.get();
        uint32_t position = kHeaderSize;
        putU32(p, position, kMaxFrame, RPC_AWRITEHANDLEREQ);
        writeRPCUint64(p, kMaxFrame, position, handleID);
        putU32(p, position, kMaxFrame, revID);
        putU32(p, position, kMaxFrame, size);
        writeRPCUint64(p, kMaxFrame, position, timestamp);
        putBytes(p, position, kMaxFrame, data, size);
        return sendFrame(p, position);
    });
}

// Waits and collects as awriteChunkRsp() does, looked up by revision and then handle.
bool RemoteSyncIF::awriteHandleRsp(uint64_t handleID, uint32_t revID)
{
    if (!connected_.load())
        return false;
    std::unique_lock<std::mutex> lock(resultsMutex_);
    for (;;) {
        auto rev = handleWriteResults_.find(revID);
        if (rev != handleWriteResults_.end()) {
            auto it = rev->second.find(handleID);
            if (it != rev->second.end()) {
                bool result = it->second;
                rev->second.erase(it);
                if (rev->second.empty())
                    handleWriteResults_.erase(rev);
                return result;
            }
        }
        if (!receiverRunning())
            return false;
        resultsChanged_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

// The timestamp goes to the device only and is not part of the key, so reads of one handle and
// revision with different timestamps share one entry.
bool RemoteSyncIF::areadHandleReq(uint64_t handleID, uint32_t revID, uint64_t timestamp)
{
    if (!connected_.load() || !receiverRunning())
        return false;
    Request q(RPC_AREADHANDLEREQ);
    q.u64(handleID).u32(revID).u64(timestamp);
    return sendCounted(resultsMutex_, handleReadsInFlight_, HandleKey{revID, handleID}, [&] {
        std::lock_guard<std::mutex> lock(sendMutex_);
        return sendFrame(q.bytes, q.position);
    });
}

bool RemoteSyncIF::readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                              uint64_t *timestamp, uint64_t wantedTimestamp)
{
    // Outcomes are filed under the revision number in the answer, so the marker has to be replaced
    // by a real number first. That costs a blocking call to the device.
    if (revID == kCurrentRev)
        revID = getCurRevID();
    if (!connected_.load())
        return false;
    bool result;
    {
        std::unique_lock<std::mutex> lock(resultsMutex_);
        for (;;) {
            auto rev = handleReadResults_.find(revID);
            if (rev != handleReadResults_.end()) {
                auto it = rev->second.find(handleID);
                if (it != rev->second.end()) {
                    result = it->second;
                    rev->second.erase(it);
                    if (rev->second.empty())
                        handleReadResults_.erase(rev);
                    break;
                }
            }
            if (!receiverRunning())
                return false;
            resultsChanged_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    if (!result) {
        VLOG("ERROR: RemoteSyncIF::readHandle() - the remote call seems to have failed");
        return false;
    }
    bool ok;
    {
        // The outcome only says that the answer was handled. The bytes and timestamp come from the
        // local store, whose own failure makes this call fail too.
        std::lock_guard<std::recursive_mutex> local(localLock_);
        ok = local_ && local_->readHandle(handleID, buf, bufLen, len, revID, timestamp, wantedTimestamp);
    }
    std::this_thread::yield();
    if (!ok)
        VLOG("ERROR: RemoteSyncIF::readHandle() - failed on local->readHandle(%" PRIu64 ", %p, %u, %p, %u) failed",
             handleID, (void *)buf, bufLen, (void *)len, revID);
    return ok;
}

bool RemoteSyncIF::deleteHandle(uint64_t handleID, uint32_t revID)
{
    // 8 bytes of handle and 4 of revision.
    uint8_t body[12];
    uint32_t position = 0;
    writeRPCUint64(body, sizeof(body), position, handleID);
    putU32(body, position, sizeof(body), revID);
    return resultCall(RPC_DELETEHANDLE, body, position, "RPC_DELETEHANDLE");
}

bool RemoteSyncIF::getHandleInfo(uint32_t revID, std::list<ExtHandleDesc> *list)
{
    if (!connected_.load() || !receiverRunning())
        return false;
    std::string guid;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        if (!settings_) {
            VLOG("ERROR: RemoteSyncIF::getHandleInfo: Connection settings is NULL");
            return false;
        }
        // Copied out, so the host callback below runs without settingsMutex_ held.
        guid = settings_->deviceGUID;
    }
    // The GUID must be recorded through the host before the list is requested, so without a host
    // or its write function nothing is sent.
    if (!host_ || !host_->writeKeyValNVFnPtr) {
        VLOG("ERROR: RemoteSyncIF::getHandleInfo: cannot call hostaccessutils[%p]->writeKeyValNVFnPtr", (void *)host_);
        return false;
    }
    host_->writeKeyValNVFnPtr(KEY_TRANSFER_GUID, guid.c_str());
    Request q(RPC_GETHANDLEINFO);
    q.u32(revID);
    ReplyMatcher::Reply reply;
    if (!exchange(q.bytes, q.position, 61, reply))
        return false;
    if (!reply.list || reply.list->state() != ListReceiver::State::Done) {
        VLOG("ERROR: RemoteSyncIF::getHandleInfo: Error on retrieving handles; res=0x%x",
             reply.list ? reply.list->result() : 0u);
        return false;
    }
    list->splice(list->end(), reply.list->handles);
    return true;
}

// ---- Session calls ----

bool RemoteSyncIF::signalTransferComplete(uint32_t outcome)
{
    // Only an open socket is needed: exchange() reads the reply itself if no receiver runs.
    if (sock_.load() < 0)
        return false;
    Request q(RPC_SYNC_TRANSFER_COMPLETE);
    q.u32(outcome);
    ReplyMatcher::Reply reply;
    if (!exchange(q.bytes, q.position, 93, reply, false)) {
        VLOG("ERROR: RemoteSyncIF::signalTransferComplete: sendRpcCall failed");
        return false;
    }
    if (reply.frame.size() != 16) {
        VLOG("ERROR: RemoteSyncIF::signalTransferComplete: bad response size! rspSize=%d; (expected %d)",
             int(reply.frame.size()), 16);
        return false;
    }
    // Here 0 is success, unlike in resultCall(), where it is 1.
    uint32_t result = wordAt(reply.frame, 12);
    if (result != 0) {
        VLOG("ERROR: RemoteSyncIF::signalTransferComplete: Unexpected return for this call. rpcres=%d", int(result));
        return false;
    }
    return true;
}

// One-way: true means only that the frame was sent, not that the device acted on it. Since it
// waits for no reply, it takes sendMutex_ but not callMutex_ and can go out while another call is
// waiting.
bool RemoteSyncIF::signalHandleTransferComplete(uint32_t outcome)
{
    if (sock_.load() < 0)
        return false;
    if (host_ && host_->deviceType == HostAccessUtils::kComputer && host_->writeKeyValNVFnPtr) {
        std::string guid;
        {
            std::lock_guard<std::mutex> lock(settingsMutex_);
            if (settings_)
                guid = settings_->deviceGUID;
        }
        host_->writeKeyValNVFnPtr(KEY_TOKEN, guid.c_str());
    }
    Request q(RPC_SYNC_HANDLEINFO_OUTCOME);
    q.u32(outcome);
    std::lock_guard<std::mutex> lock(sendMutex_);
    return sendFrame(q.bytes, q.position);
}

// *length goes in as the room in buffer and comes back as the size of the record. Neither it nor
// the buffer is changed on failure.
bool RemoteSyncIF::getAuthInfo(uint8_t *buffer, uint32_t *length)
{
    if (sock_.load() < 0)
        return false;
    // Bounded first, because the name's length decides the size of the request allocated below.
    if (authName_.size() > 1024) {
        VLOG("ERROR: RemoteSyncIF::authenticate: the caller id is %zu bytes long", authName_.size());
        return false;
    }
    std::vector<uint8_t> request(kHeaderSize + 8 + authName_.size() + 4);
    uint32_t position = kHeaderSize;
    putU32(request.data(), position, uint32_t(request.size()), RPC_AUTH_CALL);
    putString(request.data(), position, uint32_t(request.size()), authName_, true);
    ReplyMatcher::Reply reply;
    if (!exchange(request.data(), position, AUTH_RSP, reply, false)) {
        VLOG("ERROR: RemoteSyncIF::authenticate: no AUTH_RSP came");
        return false;
    }
    // u32 length, then the record; both checked against the frame and the
    // caller's buffer before a byte is copied.
    uint32_t at = kBodyOffset, size = 0;
    if (!getU32(reply.frame.data(), at, uint32_t(reply.frame.size()), size) || size == 0) {
        VLOG("ERROR: RemoteSyncIF::authenticate: the device gave no root record");
        return false;
    }
    // at now stands behind the length word, which was read within the frame, so the subtraction
    // cannot wrap. In a frame of 100 bytes with at at 16, a record may have at most 84.
    if (size > kMaxRootRecord || size > reply.frame.size() - at || size > *length) {
        VLOG("ERROR: RemoteSyncIF::authenticate: root record of %u bytes does not fit (frame %d, buffer %u)", size,
             int(reply.frame.size()), *length);
        return false;
    }
    memcpy(buffer, reply.frame.data() + at, size);
    *length = size;
    return true;
}

// One-way as well: no answer is awaited, so true says only that the outcome was sent.
bool RemoteSyncIF::sendAuthOutcome(uint32_t outcome)
{
    if (sock_.load() < 0)
        return false;
    Request q(RPC_AUTH_OUTCOME);
    q.u32(outcome);
    std::lock_guard<std::mutex> lock(sendMutex_);
    return sendFrame(q.bytes, q.position);
}

} // namespace devlink
