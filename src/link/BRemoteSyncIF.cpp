/*
 * Runs the client side of a request and reply link over one TCP socket. A call is built in
 * packet_, sent by sendRpcCall, and its reply is gathered in ring_ and taken back into packet_ by
 * rxPacket, so a reply overwrites the call and must be used before the next one. receiveFor sits
 * between them and uses owed_, the queue of calls that timed out, to keep a late reply from being
 * taken for the current one. Calls share these members without a lock, so they must not overlap;
 * only hooks_ has a mutex. Most operations need connectToServer to have succeeded first.
 */
#include "BRemoteSyncIF.h"

#include "BigEndian.h"
#include "CircularBuffer.h"
#include "ClientReplies.h"
#include "LinkCalls.h"
#include "LinkWire.h"
#include "ListReply.h"
#include "Log.h"
#include "SocketUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace devlink {

namespace {

constexpr const char *kRefused = "WARN: BRemoteSyncIF doesn't currently handle remote modifications";

// Picks the receiver's list that matches the record type, so that getList can be written once for
// chunks and handles. The general form has no body: a third record type needs its own
// specialization.
template <class Record>
std::list<Record> &recordsOf(ListReceiver &r);
template <>
std::list<ExtStoreDescID> &recordsOf<ExtStoreDescID>(ListReceiver &r)
{
    return r.chunks;
}
template <>
std::list<ExtHandleDesc> &recordsOf<ExtHandleDesc>(ListReceiver &r)
{
    return r.handles;
}

} // namespace

// packet_ and ring_ are both kMaxFrame bytes. rxPacket relies on this: an incomplete frame,
// however large within the limit, still leaves room in the ring for its remaining bytes.
BRemoteSyncIF::BRemoteSyncIF(const std::string &authName, HostAccessUtils *host)
    : authName_(authName), host_(host), packet_(new uint8_t[kMaxFrame]), ring_(new CircularBuffer(kMaxFrame))
{
    ignoreSigPipe();
}

BRemoteSyncIF::~BRemoteSyncIF()
{
    if (sock_ >= 0 && close_socket(sock_, true) != 0)
        VLOG("ERROR: BRemoteSyncIF::~BRemoteSyncIF - could not close socket: socketInfo.sockd=%d", sock_);
}

// The two values take effect at different times. timeoutMs_ is applied to the socket in connect,
// so a change reaches an open connection only after reconnecting, while timeouts_ is passed with
// each receive and counts from the next one.
void BRemoteSyncIF::setReceiveTimeouts(int milliseconds, int count)
{
    timeoutMs_ = milliseconds;
    timeouts_ = count;
}

// The host's error field is a plain int, so atomic_ref makes this store atomic towards other
// threads that access it in the same way. Without a host the error is dropped.
void BRemoteSyncIF::setError(int error)
{
    if (host_)
        std::atomic_ref<int>(host_->error).store(error);
}

// ---- Connection ----

bool BRemoteSyncIF::connect(const std::string &address, int port)
{
    // A second connect replaces the first. Bytes in the ring and replies in owed_ belong to the
    // old stream; kept, they would be matched against frames of the new one.
    if (sock_ >= 0) {
        close_socket(sock_, false);
        sock_ = -1;
    }
    ring_->clear();
    owed_.clear();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        VLOG("ERROR: BRemoteSyncIF::connect: Socket creation error: %s", strerror(errno));
        return false;
    }
    // The lookup is limited to IPv4, which is what makes the copy of a sockaddr_in from ai_addr
    // below valid.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        VLOG("ERROR: BRemoteSyncIF::connect: Server name resolution error: %s", gai_strerror(rc));
        ::close(s);
        return false;
    }
    sockaddr_in peer{};
    // Copied out before the result list is freed. The port is filled in later, since the lookup
    // was given no service.
    std::memcpy(&peer, found->ai_addr, sizeof peer);
    ::freeaddrinfo(found);
    // settings_ is null when connect is called without connectToServer; the system then chooses
    // the local address. When one is bound, sin_port stays 0, so the system still picks the local
    // port.
    if (settings_ != nullptr && !settings_->localAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, settings_->localAddress.c_str(), &local.sin_addr) != 1 ||
            ::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            VLOG("ERROR: BRemoteSyncIF::connect: cannot bind %s: %s", settings_->localAddress.c_str(), strerror(errno));
            ::close(s);
            return false;
        }
    }
    // The cast would turn port 70000 into 4464, but the range test below stops such a port before
    // a connection is tried.
    peer.sin_port = htons(uint16_t(port));
    // Splits milliseconds into whole seconds and the remaining microseconds: 2500 becomes 2 s and
    // 500000 us, which keeps the second part below one million.
    timeval tv{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
    configSocket(s, &tv);
    if (port <= 0 || port > 65535 ||
        connect_timeout(s, reinterpret_cast<sockaddr *>(&peer), sizeof peer, 5, false) != 0) {
        // The range test does not set errno, so EINVAL is named here for a bad port; otherwise
        // errno would show some unrelated earlier error.
        VLOG("ERROR: BRemoteSyncIF::connect: connect failed: %s", strerror(port <= 0 || port > 65535 ? EINVAL : errno));
        ::close(s);
        return false;
    }
    // Stored only once the connection stands. Until then the socket is the local s, which the
    // failure paths close themselves, and sock_ stays -1.
    sock_ = s;
    return true;
}

// Returns 0 when connected, -1 when there are no settings or no connection, and otherwise the
// nonzero result of waitForServer. The settings are kept by pointer, not copied, so they must stay
// alive until disconnect.
int BRemoteSyncIF::connectToServer(ConnectionSettings *settings, bool wait)
{
    if (settings == nullptr) {
        VLOG("ERROR: RemoteSyncIF::connectToServer: ConnectionSettings instance is NULL");
        return -1;
    }
    // Set before connect, which reads the local address to bind from settings_.
    settings_ = settings;
    if (!connect(settings->address, settings->port)) {
        VLOG("ERROR: BRemoteSyncIF::connectToServer - could no connect to server %s:%d", settings->address.c_str(),
             settings->port);
        return -1;
    }
    // waitForServer works while connected_ is still false, because it sends and receives directly
    // without testing that flag. The operations that do test it stay shut until the server has
    // reported ready.
    if (wait) {
        int res = waitForServer(settings->readyWaitSeconds);
        if (res != 0) {
            disconnect();
            VLOG("INFO: BRemoteSyncIF::connect - closed the socket and returning due to res=%x", res);
            return res;
        }
    }
    connected_ = true;
    return 0;
}

// Can be called repeatedly: with no socket open it returns true. The false result means that
// closing failed, yet the object is disconnected in that case too.
bool BRemoteSyncIF::disconnect()
{
    connected_ = false;
    settings_ = nullptr;
    ring_->clear();
    owed_.clear();
    if (sock_ < 0)
        return true;
    int s = sock_;
    // Cleared before closing, so a failed close cannot leave a stale descriptor that a later call
    // would use or close again.
    sock_ = -1;
    if (close_socket(s, false) != 0) {
        VLOG("ERROR: BRemoteSyncIF::disconnect - failed to close socket for socketInfo.sockd: %s", strerror(errno));
        return false;
    }
    return true;
}

// Ends the connection from inside a receive. Unlike disconnect it keeps settings_ and records an
// error for the host; later calls then fail at their connected_ test or at sendRpcCall's socket
// test.
void BRemoteSyncIF::lostStream()
{
    // Nothing after an unframeable byte can be trusted to start a frame.
    setError(HostAccessUtils::kProtocolError);
    connected_ = false;
    ring_->clear();
    owed_.clear();
    if (sock_ >= 0) {
        close_socket(sock_, true);
        sock_ = -1;
    }
}

// The hooks are called with this same mutex held, so once this returns no call into the previous
// hooks is still running. For the same reason a hook must not call back into this method,
// isChunkPresent or areadHandleReq: the mutex is not recursive and would deadlock.
void BRemoteSyncIF::setTransferHooks(TransferHooks *hooks)
{
    std::lock_guard<std::mutex> lock(hooksMutex_);
    hooks_ = hooks;
}

// ---- Frames ----

bool BRemoteSyncIF::sendRpcCall(uint32_t length)
{
    if (sock_ < 0)
        return false;
    // Fills in the first eight bytes, magic and total length, which the builders leave free by
    // starting at kHeaderSize. length counts the header as well.
    storeBE32(packet_.get(), kMagic);
    storeBE32(packet_.get() + 4, length);
    uint32_t sent = 0;
    // send may accept only part of the frame. If 10 of 16 bytes go out, the next round sends the 6
    // bytes from offset 10.
    while (sent < length) {
        ssize_t n = ::send(sock_, packet_.get() + sent, length - sent, MSG_NOSIGNAL);
        // Interrupted by a signal before a byte was taken, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            VLOG("ERROR: BRemoteSyncIF::sendRpcCall: rpcSize(%d) != res(%d): %s", int(length), int(n),
                 strerror(errno));
            return false;
        }
        sent += uint32_t(n);
    }
    return true;
}

// Takes the next frame from the ring first and reads the socket only when no whole frame is there.
// Two frames that arrive in one read are therefore handed out by two calls, the second without
// waiting. On Frame and RpcErr, packet_ holds the frame and *length its size.
BRemoteSyncIF::Rx BRemoteSyncIF::rxPacket(uint32_t *length)
{
    // Used only for the log: it stays -1 when the bad bytes were already in the ring before this
    // call read from the socket.
    int lastReceive = -1;
    for (;;) {
        uint32_t magic = 0;
        FrameTake take = ring_->isEmpty() ? FrameTake::NeedMore
                                          : takeReplyFrame(*ring_, packet_.get(), kMaxFrame, length, &magic);
        if (take == FrameTake::Frame) {
            // An error frame is reported as its own result, since it carries no hint of which call
            // it answers. receiveFor assigns it by order.
            if (frameCode(packet_.get(), *length) != RPC_ERR)
                return Rx::Frame;
            VLOG("BRemoteSyncIF::rxPacket: RPC_ERR received");
            uint32_t word = 0;
            if (!rpcErrorWord(packet_.get(), *length, &word))
                VLOG("ERROR: BRemoteSyncIF::rxPacket: server returned error, without an error code");
            else if (word == SYNCIF_ERR_UNAVAILABLE)
                VLOG("BRemoteSyncIF::rxPacket: SyncIFServer is currently unavailable. Try again later...");
            else
                VLOG("ERROR: BRemoteSyncIF::rxPacket: server returned error, with code: 0x%x", word);
            return Rx::RpcErr;
        }
        if (take == FrameTake::BadMagic || take == FrameTake::BadLength) {
            // The header is copied for the log before lostStream empties the ring.
            uint8_t header[8] = {};
            ring_->peek(header, 8);
            VLOG("ERROR: BRemoteSyncIF::rxPacket: Unrecognised packet: Header read: 0x%x, len=%d, "
                 "startWithCBufferCheck=%d",
                 loadBE32(header), lastReceive, 0);
            lostStream();
            return Rx::Protocol;
        }
        // Reached after a disconnect or lostStream, both of which set sock_ to -1 and clear the
        // ring.
        if (sock_ < 0)
            return Rx::Closed;
        // A whole largest frame fits in the ring, so room is left while one is incomplete.
        uint32_t room = 0;
        uint8_t *at = ring_->writeRegion(room);
        int n = recvfrom_timeout_blk(sock_, at, int(room), 0, nullptr, timeouts_);
        lastReceive = n;
        if (n == 0) {
            VLOG("ERROR: BRemoteSyncIF::rxPacket: socket closed by the other side");
            setError(HostAccessUtils::kConnectionLost);
            return Rx::Closed;
        }
        if (n < 0) {
            // errno is judged before logging and setError, which may change it. The distinction
            // matters to receiveFor: after a timeout the reply may still arrive and has to be
            // remembered, after a real failure it is not.
            bool silent = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            VLOG("ERROR: BRemoteSyncIF::rxPacket: socket error: %s", strerror(errno));
            setError(HostAccessUtils::kConnectionLost);
            return silent ? Rx::TimedOut : Rx::Failed;
        }
        ring_->commitWrite(uint32_t(n));
    }
}

// Decides whether the frame in packet_ belongs to call e. The code must match, and for chunk and
// handle reads also the identity the reply repeats. Other calls are compared by code alone, so two
// getSalt calls look the same here.
bool BRemoteSyncIF::answers(const Expect &e, uint32_t length) const
{
    const uint8_t *f = packet_.get();
    if (frameCode(f, length) != e.code)
        return false;
    // The body starts with the 4-byte result, followed by the 32-byte chunk id, so 36 bytes must
    // be present before the comparison.
    if (e.isChunk)
        return length >= kBodyOffset + 4 + 32 && std::memcmp(f + kBodyOffset + 4, e.chunk.id, 32) == 0;
    // Here the body is result (4), handle (8) and revision (4): 16 bytes, with the handle at
    // offset 4 and the revision at 12.
    if (e.isHandle)
        return length >= kBodyOffset + 16 && loadBE64(f + kBodyOffset + 4) == e.handle &&
               loadBE32(f + kBodyOffset + 12) == e.rev;
    return true;
}

// Returns the reply to mine and discards those owed to earlier calls. Suppose a read of chunk A
// timed out and B is now being read. If A's reply comes first, it is dropped, A leaves owed_, and
// the loop waits on for B. If B's comes first, A's is given up. If A itself is read again, the
// first reply fits both and is counted for the older call, so the second one is returned.
BRemoteSyncIF::Rx BRemoteSyncIF::receiveFor(const Expect &mine, uint32_t *length)
{
    for (;;) {
        Rx r = rxPacket(length);
        if (r == Rx::TimedOut) {
            owed_.push_back(mine); // its reply may still come: it belongs to this call only
            return r;
        }
        // With nothing owed the frame is returned unexamined, so callers must still check its code
        // and, for reads, its identity.
        if ((r != Rx::Frame && r != Rx::RpcErr) || owed_.empty())
            return r;
        Expect &front = owed_.front();
        if (r == Rx::Frame && answers(mine, *length) && !answers(front, *length)) {
            // The replies owed will not come after ours: the device answers in order.
            owed_.clear();
            return r;
        }
        // A late list reply may span several frames. Its receiver follows them, and the entry
        // stays at the front until the list is finished; removing it after one frame would charge
        // the rest to the wrong call.
        if (r == Rx::Frame && front.list) {
            front.list->feed(packet_.get(), *length);
            if (front.list->state() == ListReceiver::State::NeedFrame)
                continue;
        }
        VLOG("INFO: BRemoteSyncIF: dropped a late reply (code %u) to a call that gave up waiting",
             frameCode(packet_.get(), *length));
        // One reply settles one owed call, the oldest. This holds for an RPC_ERR too, which is
        // dropped here instead of failing the current call.
        owed_.pop_front();
    }
}

// Sends the call already built in packet_ and returns the length of the reply, which has then
// replaced it there. 0 stands for failure, since no frame is empty. The code of the reply is left
// for the caller to check.
uint32_t BRemoteSyncIF::exchange(uint32_t length, const Expect &mine, const char *name)
{
    if (!sendRpcCall(length)) {
        VLOG("ERROR: BRemoteSyncIF::%s - sendRpcCall has failed. Aborting call.", name);
        return 0;
    }
    uint32_t got = 0;
    Rx r = receiveFor(mine, &got);
    if (r == Rx::Frame)
        return got;
    // rxPacket has already logged an RPC_ERR, so no second line is written for it.
    if (r != Rx::RpcErr)
        VLOG("ERROR: BRemoteSyncIF::%s - rxPacket has failed. Aborting call.", name);
    return 0;
}

// Writes the code and its words after the header and returns the total length, ready for
// sendRpcCall. Two words, as in notifyServerCounters, make 12 bytes after the header. It
// overwrites packet_, so the previous reply must no longer be needed.
uint32_t BRemoteSyncIF::buildCall(uint32_t code, std::initializer_list<uint32_t> words)
{
    uint32_t position = kHeaderSize;
    putU32(packet_.get(), position, kMaxFrame, code);
    for (uint32_t w : words)
        putU32(packet_.get(), position, kMaxFrame, w);
    return position;
}

// Shared ending of operations that would change the device's store: nothing is sent, and the
// caller sees an ordinary failure.
bool BRemoteSyncIF::refuse() const
{
    VLOG("%s", kRefused);
    return false;
}

// ---- Own operations ----

int BRemoteSyncIF::waitForServer(int seconds)
{
    // Zero or negative seconds give 5, the same result as running out of tries, without asking the
    // server. The 64-bit product cannot overflow for an int.
    if (int64_t(seconds) * 1000000 < 100000)
        return 5;
    // Ten tries a second, matching the 100 ms pause below: 3 seconds give 30 tries. Time spent
    // waiting for replies is not counted, so the whole wait can last longer.
    int64_t tries = int64_t(seconds) * 10;
    for (;;) {
        Expect e;
        e.code = replyCodeFor(RPC_SRV_READY);
        uint32_t n = buildCall(RPC_SRV_READY, {});
        if (!sendRpcCall(n)) {
            VLOG("ERROR: BRemoteSyncIF::waitForServer: sendRpcCall failed: %s", strerror(errno));
            return -1;
        }
        uint32_t got = 0;
        Rx r = receiveFor(e, &got);
        // Only a status word of 1 leads to another try. A timeout, a closed socket or an RPC_ERR
        // ends the wait at once.
        if (r != Rx::Frame) {
            VLOG("ERROR: BRemoteSyncIF::waitForServer: failed to receive response for RPC_SRV_READY: %s",
                 r == Rx::Closed ? "socket is closed" : "no valid reply");
            return -1;
        }
        uint32_t status = 0;
        Fixed f = readFixedReply(packet_.get(), got, e.code, &status, 1);
        if (f == Fixed::BadLength) {
            VLOG("ERROR: BRemoteSyncIF::waitForServer: invalid packet format. size = 0x%x", got);
            return -1;
        }
        if (f == Fixed::BadCode) {
            VLOG("ERROR: BRemoteSyncIF::waitForServer: invalid packet format. callcode = 0x%x, size = %d",
                 frameCode(packet_.get(), got), int(got));
            return -1;
        }
        // 1 means not ready yet. Other values are passed to the caller as they are, and
        // connectToServer takes 0 as ready.
        if (status != 1)
            return int(int32_t(status));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (--tries <= 0)
            return 5;
    }
}

// Does not test connected_, so it also works on a socket opened by connect alone; with no socket,
// sendRpcCall fails.
bool BRemoteSyncIF::getAuthInfo(uint8_t *buffer, uint32_t *length)
{
    if (buffer == nullptr || length == nullptr)
        return false;
    uint32_t n = buildAuthCall(packet_.get(), kMaxFrame, authName_);
    // A length of 0 means the call could not be built, so nothing is sent.
    if (n == 0)
        return false;
    Expect e;
    e.code = AUTH_RSP;
    if (!sendRpcCall(n))
        return false;
    uint32_t got = 0;
    Rx r = receiveFor(e, &got);
    if (r != Rx::Frame) {
        VLOG("ERROR: BRemoteSyncIF::authenticate: failed to receive AUTH_RSP: %s",
             r == Rx::Closed ? "socket is closed" : "no valid reply");
        return false;
    }
    switch (readAuthReply(packet_.get(), got, buffer, length)) {
    case AuthRead::Ok:
        return true;
    case AuthRead::BadCode:
        VLOG("ERROR: BRemoteSyncIF::authenticate: invalid packet format. callcode = 0x%x, size = %d",
             frameCode(packet_.get(), got), int(got));
        return false;
    case AuthRead::NoLength:
        VLOG("ERROR: BRemoteSyncIF::authenticate: BufferedMemReader::read32 failed");
        return false;
    case AuthRead::NoRecord:
        VLOG("ERROR: BRemoteSyncIF::authenticate: Root handle was not received. Can't retrieve authentication "
             "details.");
        return false;
    case AuthRead::TooLongForBuffer:
        VLOG("ERROR: BRemoteSyncIF::authenticate: Insufficient space in your buffer to store handle");
        return false;
    case AuthRead::Short:
        // Logs the size the reply announces, the first word of the body, against the bytes that
        // really follow that word.
        VLOG("ERROR: BRemoteSyncIF::authenticate: reading handle data failed, handlesize = %d, read: %d bytes",
             int(loadBE32(packet_.get() + kBodyOffset)), int(got - kBodyOffset - 4));
        return false;
    }
    return false;
}

// No reply is read: true means that the frame was handed to the socket, not that the server has
// acted on it.
bool BRemoteSyncIF::sendAuthOutcome(uint32_t outcome) { return sendRpcCall(buildCall(RPC_AUTH_OUTCOME, {outcome})); }

// Success is a result word of 0 here, unlike the chunk and handle reads, where it is 1.
bool BRemoteSyncIF::notifyServerCounters(uint32_t handles, uint32_t chunks)
{
    if (!connected_)
        return false;
    Expect e;
    e.code = replyCodeFor(RPC_NOTIFYSERVERTOTAL);
    uint32_t got = exchange(buildCall(RPC_NOTIFYSERVERTOTAL, {handles, chunks}), e, "notifyServerCounters");
    if (got == 0)
        return false;
    uint32_t word = 0;
    // The one-word reply is exactly 16 bytes: magic, length, code and the word. The length and the
    // code are judged before the word is trusted.
    Fixed f = readFixedReply(packet_.get(), got, e.code, &word, 1);
    if (f == Fixed::BadLength)
        VLOG("ERROR: BRemoteSyncIF::notifyServerCounters: bad response size! rspSize=%d; (expected %d)", int(got), 16);
    else if (f == Fixed::BadCode)
        VLOG("ERROR: BRemoteSyncIF::notifyServerCounters: bad response type: rspType=%d; (expected %d)",
             int(frameCode(packet_.get(), got)), int(e.code));
    else if (word != 0)
        VLOG("ERROR: BRemoteSyncIF::notifyServerCounters: Unexpected return for this call. rpcres=%d", int(word));
    return f == Fixed::Ok && word == 0;
}

// Follows the same rules as notifyServerCounters, with 0 as success, but receives directly instead
// of through exchange. An RPC_ERR is therefore logged here as well as in rxPacket.
bool BRemoteSyncIF::signalTransferComplete(uint32_t outcome)
{
    if (!connected_)
        return false;
    Expect e;
    e.code = replyCodeFor(RPC_SYNC_TRANSFER_COMPLETE);
    if (!sendRpcCall(buildCall(RPC_SYNC_TRANSFER_COMPLETE, {outcome}))) {
        VLOG("ERROR: BRemoteSyncIF::signalTransferComplete: sendRpcCall failed");
        return false;
    }
    uint32_t got = 0;
    if (receiveFor(e, &got) != Rx::Frame) {
        VLOG("ERROR: BRemoteSyncIF::signalTransferComplete - rxPacket has failed. Aborting call.");
        return false;
    }
    uint32_t word = 0;
    Fixed f = readFixedReply(packet_.get(), got, e.code, &word, 1);
    if (f == Fixed::BadLength)
        VLOG("ERROR: BRemoteSyncIF::signalTransferComplete: bad response size! rspSize=%d; (expected %d)", int(got),
             16);
    else if (f == Fixed::BadCode)
        VLOG("ERROR: BRemoteSyncIF::signalTransferComplete: bad response type: rspType=%d; (expected %d)",
             int(frameCode(packet_.get(), got)), int(e.code));
    else if (word != 0)
        VLOG("ERROR: BRemoteSyncIF::signalTransferComplete: Unexpected return for this call. rpcres=%d", int(word));
    return f == Fixed::Ok && word == 0;
}

bool BRemoteSyncIF::signalHandleTransferComplete(uint32_t outcome)
{
    // Storing the key is a side step: if the host, its function or the settings are missing, that
    // is logged and the outcome is still sent. The device GUID is stored only when the host is a
    // computer.
    if (host_ == nullptr || host_->writeKeyValNVFnPtr == nullptr)
        VLOG("ERROR: BRemoteSyncIF::signalHandleTransferComplete: cannot call hostaccessutils[%p]->writeKeyValNVFnPtr",
             (void *)host_);
    else if (settings_ == nullptr)
        VLOG("ERROR: BRemoteSyncIF::signalHandleTransferComplete: ConnectionSettings instance is NULL");
    else if (host_->deviceType == HostAccessUtils::kComputer)
        host_->writeKeyValNVFnPtr(KEY_TOKEN, settings_->deviceGUID.c_str());
    // Like sendAuthOutcome, this waits for no reply.
    return sendRpcCall(buildCall(RPC_SYNC_HANDLEINFO_OUTCOME, {outcome}));
}

// ---- Revisions, checkpoint, salt, properties ----

uint32_t BRemoteSyncIF::revisionCall(uint32_t code, Expect e, const char *name, const char *sizeMessage,
                                     const char *codeMessage, uint32_t failed)
{
    // The two messages are used as format strings and must each take exactly one integer. The
    // value in failed covers only an exchange that brought no frame; a reply of the wrong size or
    // code gives 0.
    uint32_t got = exchange(buildCall(code, {}), e, name);
    if (got == 0)
        return failed;
    uint32_t word = 0;
    Fixed f = readFixedReply(packet_.get(), got, e.code, &word, 1);
    if (f == Fixed::BadLength) {
        VLOG(sizeMessage, int(got));
        return 0;
    }
    if (f == Fixed::BadCode) {
        VLOG(codeMessage, frameCode(packet_.get(), got));
        return 0;
    }
    return word;
}

// Returns 0 for every failure, so a caller cannot tell a failure from a revision of 0. readHandle
// uses it to resolve kCurrentRev.
uint32_t BRemoteSyncIF::getCurRevID()
{
    if (!connected_)
        return 0;
    Expect e;
    e.code = replyCodeFor(RPC_GETCURREVID);
    return revisionCall(RPC_GETCURREVID, e, "getCurRevID", "ERROR: RPC_GETCURREVID: bad rsp: rspSize = %d",
                        "ERROR: RPC_GETCURREVID: unexpected rsp: 0x%x", 0);
}

// Has two failure values: 0 when not connected or when the reply is malformed, 0xFFFFFFFF when no
// reply was received. A caller has to test for both.
uint32_t BRemoteSyncIF::getClosedRevID()
{
    if (!connected_)
        return 0;
    Expect e;
    e.code = replyCodeFor(RPC_GETCLOSEDREVID);
    return revisionCall(RPC_GETCLOSEDREVID, e, "getClosedRevID", "ERROR: RPC_GETCLOSEDREVID: bad rsp: rspSize = %d",
                        "ERROR: RPC_GETCLOSEDREVID: unexpected rsp: 0x%x", 0xFFFFFFFFu);
}

// Uses the same two failure values as getClosedRevID.
uint32_t BRemoteSyncIF::getOldestRevID()
{
    if (!connected_)
        return 0;
    Expect e;
    e.code = replyCodeFor(RPC_GETOLDESTREVID);
    return revisionCall(RPC_GETOLDESTREVID, e, "getOldestRevID",
                        "ERROR: BRemoteSyncIF::getOldestRevID: bad rsp: rspSize = %d",
                        "ERROR: BRemoteSyncIF::getOldestRevID: unexpected rsp: 0x%x", 0xFFFFFFFFu);
}

// false covers both a closed checkpoint and a failed query; only the log tells them apart.
bool BRemoteSyncIF::isDBCheckpointOpen()
{
    if (!connected_)
        return false;
    Expect e;
    e.code = replyCodeFor(RPC_ISCHECKPOINTOPEN);
    uint32_t got = exchange(buildCall(RPC_ISCHECKPOINTOPEN, {}), e, "isCheckpointOpen");
    if (got == 0)
        return false;
    uint32_t word = 0;
    Fixed f = readFixedReply(packet_.get(), got, e.code, &word, 1);
    if (f == Fixed::BadLength) {
        VLOG("ERROR: RPC_ISCHECKPOINTOPEN: bad rsp: rspSize = %d", int(got));
        return false;
    }
    if (f == Fixed::BadCode || word > 1) {
        // The message and its argument are chosen by the same condition and must be changed
        // together, or the log would show the code under the label of the result.
        VLOG(f == Fixed::BadCode ? "ERROR: RPC_ISCHECKPOINTOPEN: unexpected rsp: 0x%x"
                                 : "ERROR: RPC_ISCHECKPOINTOPEN: unexpected res: 0x%x",
             f == Fixed::BadCode ? frameCode(packet_.get(), got) : word);
        return false;
    }
    return word == 1;
}

bool BRemoteSyncIF::openNewDBCheckpoint() { return refuse(); }
bool BRemoteSyncIF::closeDBCheckpoint() { return refuse(); }

bool BRemoteSyncIF::getSalt(uint8_t *salt16)
{
    if (!connected_)
        return false;
    Expect e;
    e.code = replyCodeFor(RPC_GETSALT);
    uint32_t got = exchange(buildCall(RPC_GETSALT, {}), e, "getSalt");
    if (got == 0)
        return false;
    switch (readSaltReply(packet_.get(), got, salt16)) {
    case Fixed::Ok:
        return true;
    case Fixed::BadLength:
        VLOG("ERROR: BRemoteSyncIF::getSalt: Remote SyncIF server did not return salt: rspSize = %d", int(got));
        return false;
    case Fixed::BadCode:
        VLOG("ERROR: BRemoteSyncIF::getSalt: unexpected rsp: 0x%x", frameCode(packet_.get(), got));
        return false;
    }
    return false;
}

void BRemoteSyncIF::setLogicalDelta(int64_t) { VLOG("%s", kRefused); }

void BRemoteSyncIF::getRepositoryProperties(RepositoryStruct *out)
{
    if (out == nullptr)
        return;
    // Zeroed before the connection test, so that a caller, who gets no return value, finds zeros
    // after a failure and not stale figures.
    out->versionID = 0;
    out->logicalSize = 0;
    out->capacity = 0;
    out->reserved = 0;
    out->dataFlags = 0;
    out->usedFlags = 0;
    if (!connected_)
        return;
    Expect e;
    e.code = replyCodeFor(RPC_GETREPOSITORY);
    uint32_t got = exchange(buildCall(RPC_GETREPOSITORY, {}), e, "getRepositoryProperties");
    if (got == 0)
        return;
    // The reply is read into a copy and handed over only when it is well formed, so a rejected one
    // cannot leave *out half filled.
    RepositoryStruct read = *out;
    switch (readRepositoryReply(packet_.get(), got, &read)) {
    case Fixed::Ok:
        // Another version is logged but not refused; its values are still returned.
        if (read.versionID != 256)
            VLOG("WARNING: in RPC_GETREPOSITORY: expected versionID = %d, got %d\n", 256, int(read.versionID));
        *out = read;
        return;
    case Fixed::BadLength:
        VLOG("ERROR: RPC_GETREPOSITORY: Remote SyncIF server did not return repository: rspSize = %d", int(got));
        return;
    case Fixed::BadCode:
        VLOG("ERROR: RPC_GETREPOSITORY: unexpected rsp: 0x%x", frameCode(packet_.get(), got));
        return;
    }
}

bool BRemoteSyncIF::openSyncInterval(uint32_t, uint32_t) { return false; }
bool BRemoteSyncIF::closeSyncInterval(bool) { return false; }
bool BRemoteSyncIF::getSyncInterval(uint32_t *, uint32_t *) { return false; }
// Nothing is held back for sending: sendRpcCall passes a frame to the socket before it returns.
bool BRemoteSyncIF::flush() { return true; }

bool BRemoteSyncIF::getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum)
{
    if (!connected_)
        return false;
    Expect e;
    e.code = replyCodeFor(RPC_GETREVCHECKSUMREQ);
    uint32_t got = exchange(buildCall(RPC_GETREVCHECKSUMREQ, {revID}), e, "getRevChecksum");
    if (got == 0)
        return false;
    if (frameCode(packet_.get(), got) != e.code) {
        VLOG("ERROR: RPC_RSP_GETREVCHECKSUM: unexpected rsp: 0x%x", frameCode(packet_.get(), got));
        return false;
    }
    // Values are read into locals and copied out only after the result is known to be nonzero, so
    // the caller's variables are untouched on failure. Each of the three pointers may be null.
    uint32_t result = 0, m = 0, t = 0, c = 0;
    if (const char *failed = readRevChecksumReply(packet_.get(), got, &result, &m, &t, &c)) {
        VLOG("%s", failed);
        return false;
    }
    // The server answered but reports no success. This returns false without a log line, unlike a
    // broken reply.
    if (result == 0)
        return false;
    if (marker)
        *marker = m;
    if (timestamp)
        *timestamp = t;
    if (checksum)
        *checksum = c;
    return true;
}

// Unlike the writes that end in refuse, this one is really sent. Success is a nonzero result word,
// the reverse of notifyServerCounters.
bool BRemoteSyncIF::setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum)
{
    if (!connected_)
        return false;
    Expect e;
    e.code = replyCodeFor(RPC_SETREVCHECKSUMREQ);
    uint32_t got = exchange(buildCall(RPC_SETREVCHECKSUMREQ, {revID, marker, timestamp, checksum}), e,
                            "setRevChecksum");
    if (got == 0)
        return false;
    uint32_t position = kBodyOffset, result = 0;
    if (frameCode(packet_.get(), got) != e.code || !getU32(packet_.get(), position, got, result)) {
        VLOG("ERROR: RPC_RSP_SETREVCHECKSUM: Could not read res");
        return false;
    }
    return result != 0;
}

// ---- Chunks ----

bool BRemoteSyncIF::isChunkPresent(const StoreDescID &id)
{
    // Asks the hooks, not the device: true means that the chunk is pending in a transfer. Without
    // hooks the answer is false.
    std::lock_guard<std::mutex> lock(hooksMutex_);
    return hooks_ != nullptr && hooks_->isChunkPending(id);
}

bool BRemoteSyncIF::awriteChunkReq(const StoreDescID &, const uint8_t *, uint32_t, uint32_t) { return refuse(); }
bool BRemoteSyncIF::awriteChunkRsp(const StoreDescID &, uint32_t) { return refuse(); }
// Sends no request; it answers whether the chunk is already pending.
bool BRemoteSyncIF::areadChunkReq(const StoreDescID &id) { return isChunkPresent(id); }

// Uses the asynchronous request code but waits for the reply, so it blocks. buf and *len are
// written only on success.
bool BRemoteSyncIF::readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool)
{
    if (!connected_) {
        VLOG("ERROR: BRemoteSyncIF::readChunk() - clientConnected(%d)", 0);
        return false;
    }
    uint32_t position = kHeaderSize;
    putU32(packet_.get(), position, kMaxFrame, RPC_AREADCHUNKREQ);
    putBytes(packet_.get(), position, kMaxFrame, id.id, 32);
    // Recording the chunk id lets receiveFor tell this reply from a late one for another chunk,
    // which has the same code.
    Expect e;
    e.code = RPC_RSP_AREADCHUNKREQ;
    e.isChunk = true;
    e.chunk = id;
    uint32_t got = exchange(position, e, "readChunk");
    if (got == 0)
        return false;
    // Needed although receiveFor matches replies: with nothing owed it returns whatever frame
    // comes, and its data could belong to another chunk.
    if (!answers(e, got)) {
        VLOG("ERROR: BRemoteSyncIF::readChunk - the reply (code 0x%x) answers another call",
             frameCode(packet_.get(), got));
        return false;
    }
    ChunkReply reply;
    if (const char *failed = readChunkReply(packet_.get(), got, reply)) {
        VLOG("%s", failed);
        return false;
    }
    if (reply.result != 1)
        return false;
    // Checks the announced length against the buffer; the next test checks it against the frame.
    // Both must come before the copy, which trusts reply.length.
    if (reply.length > bufLen || buf == nullptr) {
        VLOG("ERROR: BRemoteSyncIF::readChunk - insufficient data in buffer: ");
        return false;
    }
    if (!reply.dataInFrame()) {
        VLOG("ERROR: RPC_RSP_AREADCHUNKREQ: Could not read all chunk data");
        return false;
    }
    std::memcpy(buf, reply.data, reply.length);
    if (len)
        *len = reply.length;
    return true;
}

bool BRemoteSyncIF::incChunkRef(const StoreDescID &, uint32_t) { return refuse(); }
bool BRemoteSyncIF::decChunkRef(const StoreDescID &, uint32_t) { return refuse(); }

// Fetches a list that the server may spread over several frames. call and Record must fit
// together: RPC_GETCHUNKINFO with ExtStoreDescID, RPC_GETHANDLEINFO with ExtHandleDesc. list must
// not be null; the public callers check that.
template <class Record>
bool BRemoteSyncIF::getList(uint32_t call, uint32_t revID, std::list<Record> *list)
{
    const bool chunks = call == RPC_GETCHUNKINFO;
    const char *name = chunks ? "getChunkInfo" : "getHandleInfo";
    Expect e;
    e.code = replyCodeFor(call);
    // Shared, because after a timeout the copy of e in owed_ must go on parsing from the same
    // point once this call has returned.
    e.list = std::make_shared<ListReceiver>(e.code);
    uint32_t got = exchange(buildCall(call, {revID}), e, name);
    if (got == 0)
        return false;
    // The first frame must hold magic, length, code and two further words, 20 bytes in all.
    if (got < 20) {
        VLOG(chunks ? "ERROR: RPC_GETCHUNKINFO: bad rsp: rspSize = %d" : "ERROR: BRemoteSyncIF::getHandleInfo: bad rsp: rspSize = %d",
             int(got));
        return false;
    }
    if (frameCode(packet_.get(), got) != e.code) {
        VLOG(chunks ? "ERROR: RPC_GETCHUNKINFO: unexpected rsp: 0x%x" : "ERROR: BRemoteSyncIF::getHandleInfo: unexpected rsp: 0x%x",
             frameCode(packet_.get(), got));
        return false;
    }
    ListReceiver &receiver = *e.list;
    receiver.feed(packet_.get(), got);
    if (receiver.result() != 1) {
        const uint32_t rest = receiver.result();
        if (rest > 1)
            VLOG(chunks ? "ERROR: RPC_GETCHUNKINFO: unexpected res: 0x%x"
                        : "ERROR: BRemoteSyncIF::getHandleInfo: unexpected res: 0x%x",
                 rest);
        VLOG(chunks ? "ERROR: RPC_GETCHUNKINFO: error receiving chunk info; res=0x%x"
                    : "ERROR: BRemoteSyncIF::getHandleInfo: Error on retrieving handles; res=0x%x",
             rest);
        return false;
    }
    // Emptied only after the server has accepted the request, so an earlier failure leaves the
    // caller's list as it was. A failure further down leaves the records received so far in it, to
    // be disregarded when false is returned.
    list->clear();
    std::list<Record> &records = recordsOf<Record>(receiver);
    // Moves the records without copying and leaves the receiver's list empty, so the next frame
    // adds only new ones.
    list->splice(list->end(), records);
    // rxPacket is enough here: when exchange returns a frame, owed_ is empty, so no late reply can
    // stand between the frames of this list.
    while (receiver.state() == ListReceiver::State::NeedFrame) {
        Rx r = rxPacket(&got);
        if (r != Rx::Frame) {
            // The entry carries the partly fed receiver, so receiveFor can recognise where the
            // rest of this list ends.
            if (r == Rx::TimedOut)
                owed_.push_back(e); // the rest of this list is dropped when it comes
            VLOG(chunks ? "ERROR: BRemoteSyncIF::getChunkInfo - rxPacket has failed. Aborting call."
                        : "ERROR: BRemoteSyncIF::getHandleInfo - rxPacket has failed. Aborting call.");
            return false;
        }
        if (frameCode(packet_.get(), got) != e.code) {
            VLOG(chunks ? "ERROR: RPC_GETCHUNKINFO(1): unexpected rsp: 0x%x"
                        : "ERROR: BRemoteSyncIF::getHandleInfo(0): unexpected rsp: 0x%x",
                 frameCode(packet_.get(), got));
            return false;
        }
        receiver.feed(packet_.get(), got);
        list->splice(list->end(), records);
    }
    if (receiver.state() == ListReceiver::State::Failed) {
        VLOG(chunks ? "ERROR: BRemoteSyncIF::getChunkInfo - parseExtStoreDescID failed and the packet is not "
                      "fragmented"
                    : "ERROR: BRemoteSyncIF::getHandleInfo - parseRPCUint64 failed and the packet is not fragmented");
        return false;
    }
    return true;
}

bool BRemoteSyncIF::getChunkInfo(uint32_t revID, std::list<ExtStoreDescID> *list)
{
    if (!connected_ || list == nullptr)
        return false;
    return getList(RPC_GETCHUNKINFO, revID, list);
}

// These two report failure without a log line, unlike the operations that go through refuse.
bool BRemoteSyncIF::setChunkRefCount(const StoreDescID &, uint32_t, uint32_t) { return false; }
bool BRemoteSyncIF::getChunkRefCount(const StoreDescID &, uint32_t *, uint32_t) { return false; }

// ---- Handles ----

bool BRemoteSyncIF::allocNewHandle(uint64_t *) { return refuse(); }
bool BRemoteSyncIF::awriteHandleReq(uint64_t, const uint8_t *, uint32_t, uint32_t, uint64_t) { return refuse(); }
bool BRemoteSyncIF::awriteHandleRsp(uint64_t, uint32_t) { return refuse(); }

bool BRemoteSyncIF::areadHandleReq(uint64_t handleID, uint32_t revID, uint64_t)
{
    // As with areadChunkReq, nothing is sent: the hooks say whether this handle and revision are
    // pending. The timestamp is ignored.
    std::lock_guard<std::mutex> lock(hooksMutex_);
    return hooks_ != nullptr && hooks_->isHandlePending(handleID, revID);
}

bool BRemoteSyncIF::readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                               uint64_t *timestamp, uint64_t wantedTimestamp)
{
    if (!connected_) {
        VLOG("ERROR: BRemoteSyncIF::readHandle() - clientConnected(%d)", 0);
        return false;
    }
    // Resolved before the request is built, since getCurRevID makes its own exchange in packet_
    // and would overwrite it. The real number is also needed for matching, because answers
    // compares e.rev with the revision in the reply.
    if (revID == kCurrentRev)
        revID = getCurRevID();
    // After the header come the code (4), handle (8), revision (4) and wanted timestamp (8), 24
    // bytes.
    uint32_t position = kHeaderSize;
    putU32(packet_.get(), position, kMaxFrame, RPC_AREADHANDLEREQ);
    writeRPCUint64(packet_.get(), kMaxFrame, position, handleID);
    putU32(packet_.get(), position, kMaxFrame, revID);
    writeRPCUint64(packet_.get(), kMaxFrame, position, wantedTimestamp);
    Expect e;
    e.code = RPC_RSP_AREADHANDLEREQ;
    e.isHandle = true;
    e.handle = handleID;
    e.rev = revID;
    uint32_t got = exchange(position, e, "areadHandleReq");
    if (got == 0)
        return false;
    if (!answers(e, got)) {
        VLOG("ERROR: BRemoteSyncIF::readHandle - the reply (code 0x%x) answers another call",
             frameCode(packet_.get(), got));
        return false;
    }
    HandleReply reply;
    if (const char *failed = readHandleReply(packet_.get(), got, reply)) {
        VLOG("%s", failed);
        return false;
    }
    // Written before the size checks, so the caller receives the timestamp even when the data does
    // not fit the buffer.
    if (timestamp)
        *timestamp = reply.timestamp;
    if (reply.length > bufLen || buf == nullptr) {
        VLOG("ERROR: RPC_RSP_AREADHANDLEREQ: Insufficient amount of buffer space to store handle. byteSize=%u, "
             "handleSize=%u",
             bufLen, reply.length);
        return false;
    }
    if (!reply.dataInFrame()) {
        VLOG("ERROR: RPC_RSP_AREADHANDLEREQ: Could not read all handle data");
        return false;
    }
    std::memcpy(buf, reply.data, reply.length);
    if (len)
        *len = reply.length;
    // The result word is judged last, unlike in readChunk: on a result other than 1 the buffer and
    // *len have been written, yet false is returned. Callers must go by the return value.
    return reply.result == 1;
}

bool BRemoteSyncIF::deleteHandle(uint64_t, uint32_t) { return refuse(); }

bool BRemoteSyncIF::getHandleInfo(uint32_t revID, std::list<ExtHandleDesc> *list)
{
    if (!connected_ || list == nullptr)
        return false;
    // The host's key store is a precondition here: without it the list is not requested. Missing
    // settings are only logged, and the request still goes out.
    if (host_ == nullptr || host_->writeKeyValNVFnPtr == nullptr) {
        VLOG("ERROR: BRemoteSyncIF::getHandleInfo: cannot call hostaccessutils[%p]->writeKeyValNVFnPtr",
             (void *)host_);
        return false;
    }
    // The transfer with this device begins.
    if (settings_ == nullptr)
        VLOG("ERROR: BRemoteSyncIF::getHandleInfo: ConnectionSettings is NULL");
    else
        host_->writeKeyValNVFnPtr(KEY_TRANSFER_GUID, settings_->deviceGUID.c_str());
    return getList(RPC_GETHANDLEINFO, revID, list);
}

// ---- Repair support: not over the link ----

bool BRemoteSyncIF::reconstruct(int) { return false; }
// Leaves the map as the caller passed it, so an empty map afterwards says nothing about the
// device. getChunkDBrep behaves the same way.
void BRemoteSyncIF::getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *) {}
void BRemoteSyncIF::resolveHandle(uint64_t, uint32_t, uint64_t) {}
bool BRemoteSyncIF::clearMarks(uint32_t) { return false; }
void BRemoteSyncIF::markHandle(uint64_t, uint32_t) {}
void BRemoteSyncIF::markChunk(const StoreDescID &, uint32_t) {}
bool BRemoteSyncIF::sweepUnmarked(bool, bool) { return false; }
void BRemoteSyncIF::getChunkDBrep(std::map<StoreDescID, uint32_t> *) {}

} // namespace devlink
