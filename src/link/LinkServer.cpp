/*
 * Serves device calls over TCP from one poll loop: run() accepts connections, feeds received bytes
 * to each connection's intake, answers whole frames and sends the queued replies. Session calls
 * create, advance or remove a single session record, tied to a peer address; calls not admitted
 * before authentication need that record to be the caller's, checked and in the success state. The
 * public methods reach the record from other threads under the mutex, while the connection list
 * and the packet buffer are used by the loop alone. bind() provides the listener before run(), and
 * stop() ends the loop with a flag and a byte in a pipe.
 */
#include "LinkServer.h"

#include "AccountNames.h"
#include "BigEndian.h"
#include "FrameIntake.h"
#include "LinkCalls.h"
#include "LinkWire.h"
#include "Log.h"
#include "ReplyQueue.h"
#include "SessionStatus.h"
#include "StoreCalls.h"
#include "SyncFS.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace devlink {

namespace {

// Whole seconds of the monotonic clock, so setting the wall clock neither expires a record nor
// keeps one alive.
int64_t steadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The session being served. The password check (checked) and the device's verdict (outcomeZero)
// are kept apart because for a connect session they may arrive in either order, and the status
// becomes success only when both are there.
struct Record {
    RecordInfo info;
    bool checked = false;    // this computer checked the password for it
    bool outcomeZero = false; // the device sent outcome 0
    int64_t alone = -1;      // when its last connection went; -1 while it has one
};

// Owns its socket: erasing the connection from the list closes it. The list holds these by
// unique_ptr, so growing or erasing never copies an object whose destructor closes the descriptor.
struct Connection {
    Connection(int s, std::string p, int64_t now) : fd(s), peer(std::move(p)), intake(now) {}
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
    std::string peer;
    FrameIntake intake;
    ReplyQueue out;
    // Cleared when the connection is over; the object itself stays until tidy() erases it, so
    // references and indexes stay good for the rest of the pass.
    bool open = true;
    // No further frame is read or answered; the connection ends once the queue has been sent.
    bool closeAfterSend = false;
    bool framed = false; // a whole frame came on it
    int error = 0; // 1 socket error, 2 protocol error: this connection's own
};

// Frames one connection may have answered in one pass of the loop, so that a
// peer with a backlog of calls delays the others by no more than its share.
constexpr int kFramesPerPass = 32;

} // namespace

struct LinkServer::Impl {
    LinkServer *self;
    HostAccessUtils *host;
    ServedStore *served;
    int listener = -1;
    // Read end, then write end. Both are -1 if the pipe could not be made; poll ignores a negative
    // descriptor, and stop() is then noticed when poll next returns, within about a second on an
    // idle server.
    int wake[2] = {-1, -1};
    std::atomic<bool> running{true};
    // Recursive because handleFrame holds it while handleSession and restoreSalt take it again,
    // and because a host callback made from handleSession may call the public methods on the same
    // thread. Such a callback must not wait for another thread that needs this lock.
    std::recursive_mutex mutex; // the record, the checked pairs
    std::optional<Record> record;
    std::optional<RecordInfo> standing; // made again whenever removed
    // Outlives the records: a pair entered by passwordChecked lets the same device start a file
    // session or connect back later without a new password check.
    std::set<std::pair<std::string, std::string>> checkedPairs; // (GUID, address)
    TransferFigures figures;
    // Time of the last frame from the record's address, or of the record's creation; tidy()
    // measures a stalled transfer from it.
    int64_t lastActivity = 0;
    std::vector<std::unique_ptr<Connection>> connections;
    // Scratch space shared by the replies built here, so each one has to be queued before the next
    // is built.
    std::unique_ptr<uint8_t[]> packet{new uint8_t[kMaxFrame]};
    StoreCallHost storeHost;

    int64_t now() const { return self->clock ? self->clock() : steadySeconds(); }

    // Ownership goes by address, without the port, so several connections of one device share the
    // record.
    bool ownsRecord(const Connection &c) const { return record && record->info.address == c.peer; }

    void reportTo(const std::string &line)
    {
        if (self->onRequest)
            self->onRequest(line);
    }

    void send(Connection &c, uint32_t length)
    {
        // A builder returns 0 when the frame does not fit; nothing is queued then and the caller
        // gets no reply.
        if (length != 0)
            c.out.queue(packet.get(), length);
    }

    void sessionReply(Connection &c, uint32_t code, uint32_t result, const std::string &guid = "")
    {
        send(c, buildSessionReply(packet.get(), kMaxFrame, replyCodeFor(code), result, guid));
    }

    // The caller holds the mutex. With a standing record set, a fresh and already checked copy
    // takes the place of the old one, so code after this call must not assume that the record is
    // empty.
    void removeRecordLocked()
    {
        record.reset();
        figures = TransferFigures();
        if (standing) {
            Record rec;
            rec.info = *standing;
            rec.checked = true;
            record = rec;
            lastActivity = now();
        }
    }

    // An empty result stands for a missing host, a missing function and an unknown account alike.
    std::string accountGuid(const std::string &account)
    {
        char buffer[512] = {};
        if (host == nullptr || host->getGuidForUsrFnPtr == nullptr ||
            !host->getGuidForUsrFnPtr(account.c_str(), buffer, sizeof buffer))
            return "";
        return buffer;
    }

    void newRecord(const SessionRequest &r, const std::string &address, const std::string &guid, int port, int status,
                   int type)
    {
        // Starts from a default Record, so checked, outcomeZero and alone are reset too; a caller
        // that needs the record checked sets that afterwards.
        Record rec;
        rec.info = {r.account, r.device, guid, address, port, status, type};
        record = rec;
        figures = TransferFigures();
        lastActivity = now();
    }

    void handleSession(Connection &c, uint32_t code, const uint8_t *body, uint32_t length)
    {
        // The first switch answers the calls with a body of their own or none, and returns. The
        // remaining codes share the SessionRequest body, which is read and judged once before the
        // second switch.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        const bool own = ownsRecord(c);
        switch (code) {
        case RPC_SRV_READY: {
            Readiness r = readinessFor(own, own ? record->info.status : 0);
            // The answer was worked out before the removal, so the device still learns the state
            // that ended its session.
            if (r.endsClient)
                removeRecordLocked();
            uint32_t w = uint32_t(r.value);
            send(c, buildWords(packet.get(), kMaxFrame, replyCodeFor(code), &w, 1));
            return;
        }
        case RPC_GET_NFS_PORT: {
            std::string guid;
            if (const char *e = parseStringCall(code, body, length, guid)) {
                VLOG("%s", e);
                return;
            }
            // Result -1 is a malformed GUID and -2 any other refusal; in both cases the port stays
            // -1 and goes out as 0xFFFFFFFF. To get the port, the caller must own a checked record
            // in the success state, and its GUID must match both that record and the account
            // active on this computer.
            int32_t result = 0, port = -1;
            char active[64] = {};
            if (!isGuidShape(guid))
                result = -1;
            else if (!own || record->info.status != SYNCIF_AUTH_SUCCESS || !record->checked ||
                     record->info.guid != guid || host == nullptr || host->getActiveUsrFnPtr == nullptr ||
                     !host->getActiveUsrFnPtr(active, sizeof active) || accountGuid(active) != guid)
                result = -2;
            else {
                // The result stays 0 even when nfsPort_ is negative; the negative value is sent
                // and the callback is not made.
                port = self->nfsPort_;
                if (port >= 0 && self->onNfsPortGiven)
                    self->onNfsPortGiven(record->info.address);
            }
            uint32_t w[2] = {uint32_t(result), uint32_t(port)};
            send(c, buildWords(packet.get(), kMaxFrame, replyCodeFor(code), w, 2));
            return;
        }
        case RPC_AUTH_CALL: {
            std::string caller;
            if (const char *e = parseStringCall(code, body, length, caller)) {
                VLOG("%s", e);
                return;
            }
            // n stays 0 unless the caller owns a checked record and names that record's GUID.
            // Every failed condition and every failed read thus ends in the same reply without a
            // record.
            std::vector<uint8_t> root(kMaxRootRecord);
            uint32_t n = 0;
            if (own && record->checked && isGuidShape(caller) && caller == record->info.guid) {
                // An attached store supplies its own root record; the host's saved one is used
                // only when there is no store.
                ServedStore::Use use = served->use();
                if (use.get() != nullptr) {
                    if (!use.get()->readHandle(SyncFS::kRootHandle, root.data(), kMaxRootRecord, &n,
                                               SyncIF::kCurrentRev, nullptr, 0))
                        n = 0;
                } else if (host && host->getAuthInfoForUsrFnPtr) {
                    // The host function fills a salt as well; it is not sent here.
                    uint8_t salt[16];
                    n = kMaxRootRecord;
                    if (!host->getAuthInfoForUsrFnPtr(record->info.account.c_str(), salt, root.data(), &n))
                        n = 0;
                }
            }
            // A length above the buffer's size counts as no record, so the reply never reads past
            // the vector.
            send(c, buildAuthReply(packet.get(), kMaxFrame, root.data(), n > kMaxRootRecord ? 0 : n));
            return;
        }
        case RPC_AUTH_OUTCOME: {
            uint32_t outcome = 0;
            if (const char *e = parseOutcome(body, length, outcome)) {
                VLOG("%s", e);
                return;
            }
            if (!own)
                return; // another address neither keeps nor ends the record
            if (outcome == 0) {
                // If the password is not checked yet, only this flag is kept and passwordChecked
                // completes the login later. Session types other than connect keep their status
                // here.
                record->outcomeZero = true;
                if (record->checked && record->info.connectionType == SYNCIF_CONN_CONNECT)
                    record->info.status = SYNCIF_AUTH_SUCCESS;
                return;
            }
            // Removed before the host is told, so a callback that asks for the record does not
            // find the refused session.
            removeRecordLocked();
            if (host && host->connectIsCompleteFnPtr)
                host->connectIsCompleteFnPtr(0);
            return;
        }
        default:
            break;
        }

        SessionRequest r;
        if (const char *e = parseSessionRequest(code, body, length, r)) {
            VLOG("%s", e);
            return;
        }
        // A body that cannot be read gets silence, but one that reads well and holds a malformed
        // string gets a refusal code.
        if (!sessionStringsValid(code, r) || !isValidAccountName(r.account)) {
            VLOG("WARN: session call %u refused: a string of the request is malformed", code);
            sessionReply(c, code, refusalFor(code));
            return;
        }
        // With the address variant the record belongs to the address named in the call, not to the
        // sender's. Later ownership tests compare against that one, so the sending connection owns
        // the record only if the two are equal.
        const std::string address = code == RPC_CONNECT_CALL_ADDR ? r.address : c.peer;
        const std::string known = accountGuid(r.account);
        // Looked up by the real peer address, even when the call names another one.
        const bool checkedBefore = checkedPairs.count({r.guid, c.peer}) != 0;
        switch (code) {
        case RPC_CONNECT_CALL:
        case RPC_CONNECT_CALL_ADDR:
            if (record) {
                VLOG("WARN: RPC_CONNECT_CALL | RPC_START_CSYNC : A client is already connected");
                sessionReply(c, code, SYNCIF_RES_REFUSED);
                return;
            }
            // Uses the GUID the device sent, without asking whether the host knows the account.
            // The record must exist before connectFnPtr runs, since passwordChecked and
            // setAuthStatus fail without one.
            newRecord(r, address, r.guid, int(r.port), SYNCIF_AUTH_PENDING, SYNCIF_CONN_CONNECT);
            sessionReply(c, code, SYNCIF_RES_ACCEPTED);
            reportTo("connect " + r.account + " " + r.device + " " + address);
            if (host && host->connectFnPtr)
                host->connectFnPtr(r.account.c_str(), r.guid.c_str(), r.device.c_str(), address.c_str(),
                                   int(r.port));
            return;
        case RPC_CONNECT_BACK:
            // A file session from the same address gives way to the connect-back; any other
            // existing record blocks it.
            if (record && (record->info.connectionType != SYNCIF_CONN_FS_SESSION || !own)) {
                sessionReply(c, code, SYNCIF_RES_REFUSED);
                return;
            }
            if (known.empty() || known != r.guid) {
                sessionReply(c, code, SYNCIF_RES_NO_ACCOUNT);
                return;
            }
            newRecord(r, address, r.guid, 0, SYNCIF_AUTH_PENDING, SYNCIF_CONN_CONNECT_BACK);
            // Checked in this run: no password is asked again, but the device
            // waits (pending) until this computer has ended its session and
            // offers the copy (passwordChecked sets the status then).
            if (checkedBefore)
                record->checked = true;
            sessionReply(c, code, SYNCIF_RES_ACCEPTED);
            reportTo("connect-back " + r.account + " " + r.device + " " + address);
            if (host && host->connectBackFnPtr)
                host->connectBackFnPtr();
            return;
        case RPC_RESTORE_ACC:
            if (record) {
                VLOG("ERROR: RPC_RESTORE_ACC: A client is already connected");
                sessionReply(c, code, SYNCIF_RES_REFUSED);
                return;
            }
            // A host that cannot look accounts up gives a refusal, so that the device does not
            // take it for a missing account.
            if (host == nullptr || host->getGuidForUsrFnPtr == nullptr) {
                sessionReply(c, code, SYNCIF_RES_REFUSED);
                return;
            }
            if (known.empty()) {
                sessionReply(c, code, SYNCIF_RES_NO_ACCOUNT);
                return;
            }
            // The GUID sent by the device is passed over: the record takes the one the host has
            // for the account, and the reply carries it back.
            newRecord(r, address, known, int(r.port), SYNCIF_AUTH_PENDING, SYNCIF_CONN_RESTORE_ACC);
            sessionReply(c, code, SYNCIF_RES_ACCEPTED, known);
            reportTo("restore " + r.account + " " + r.device + " " + address);
            if (host->restoreAccountFnPtr)
                host->restoreAccountFnPtr(r.account.c_str(), r.device.c_str());
            return;
        case RPC_START_FS_SESSION:
            if (record && (record->info.connectionType != SYNCIF_CONN_FS_SESSION || !own)) {
                sessionReply(c, code, SYNCIF_RES_REFUSED);
                return;
            }
            if (known.empty() || known != r.guid) {
                sessionReply(c, code, SYNCIF_RES_NO_ACCOUNT);
                return;
            }
            if (!checkedBefore) {
                // Only a GUID and address whose password was checked in this run.
                sessionReply(c, code, SYNCIF_RES_REFUSED);
                return;
            }
            // A repeated start from the owner is accepted and leaves the running session as it is,
            // including its transfer figures.
            if (!record) {
                // The earlier password check for this pair stands, so the session begins in the
                // success state with no pending phase.
                newRecord(r, address, r.guid, 0, SYNCIF_AUTH_SUCCESS, SYNCIF_CONN_FS_SESSION);
                record->checked = true;
            }
            sessionReply(c, code, SYNCIF_RES_ACCEPTED);
            reportTo("fs-session " + r.account + " " + r.device + " " + address);
            return;
        case RPC_END_FS_SESSION:
            if (known.empty() || known != r.guid) {
                sessionReply(c, code, SYNCIF_RES_NO_ACCOUNT);
                return;
            }
            // Accepted even when there is no session to end; only the owner's call removes the
            // record.
            sessionReply(c, code, SYNCIF_RES_ACCEPTED);
            if (own)
                removeRecordLocked();
            return;
        case RPC_START_CSYNC:
            if (record) {
                sessionReply(c, code, SYNCIF_RES_REFUSED);
                return;
            }
            if (known.empty() || known != r.guid) {
                sessionReply(c, code, SYNCIF_RES_NO_ACCOUNT);
                return;
            }
            // Starts unchecked even if the pair was checked before. passwordChecked does not raise
            // the status of this type, so setAuthStatus has to follow it.
            newRecord(r, address, r.guid, 0, SYNCIF_AUTH_PENDING, SYNCIF_CONN_START_CSYNC);
            sessionReply(c, code, SYNCIF_RES_ACCEPTED);
            reportTo("csync " + r.account + " " + r.device + " " + address);
            if (host && host->startCsyncFnPtr)
                host->startCsyncFnPtr();
            return;
        // Reached by a code that isSessionCall accepts but neither switch handles.
        default:
            send(c, buildBareRpcError(packet.get(), kMaxFrame));
        }
    }

    void handleFrame(Connection &c, uint32_t code, const uint8_t *body, uint32_t length)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // From now on dropOldestSilent passes this connection over.
        c.framed = true;
        const bool own = ownsRecord(c);
        const bool authenticated = own && record->info.status == SYNCIF_AUTH_SUCCESS && record->checked;
        // Only the owner's frames count, so traffic from other addresses cannot keep a stalled
        // transfer from timing out.
        if (own)
            lastActivity = now();
        // Tested before the code is classified: an unauthenticated caller with an unknown code
        // gets the not-ready error unless passesBeforeAuth lets that code through.
        if (!passesBeforeAuth(code) && !authenticated) {
            send(c, buildRpcError(packet.get(), kMaxFrame, SYNCIF_ERR_NOT_READY));
            return;
        }
        if (isSessionCall(code)) {
            handleSession(c, code, body, length);
            return;
        }
        if (!isStoreCall(code)) {
            send(c, buildBareRpcError(packet.get(), kMaxFrame));
            return;
        }
        ServedStore::Use use = served->use();
        // Three codes go on without a store, and so does a call admitted before authentication, so
        // answerStoreCall has to cope with a null store in the context.
        if (authenticated && use.get() == nullptr && code != RPC_GETSALT && code != RPC_GETREPOSITORY &&
            code != RPC_GETREVCHECKSUMREQ) {
            send(c, buildRpcError(packet.get(), kMaxFrame, SYNCIF_ERR_UNAVAILABLE));
            return;
        }
        StoreCallContext context;
        context.store = use.get();
        context.authenticated = authenticated;
        // Set once the password is checked, even while the status is still pending, and only where
        // this host is the mobile device.
        context.saltBeforeAuth =
            own && record->checked && host != nullptr && host->deviceType == HostAccessUtils::kMobileDevice;
        // -1 and an empty GUID tell answerStoreCall that the caller does not own the record.
        context.connectionType = own ? record->info.connectionType : -1;
        context.guid = own ? record->info.guid : "";
        context.now = now();
        context.figures = &figures;
        context.host = &storeHost;
        StoreReply reply = answerStoreCall(code, body, length, context, packet.get(), kMaxFrame);
        if (reply.length != 0)
            c.out.queue(packet.get(), reply.length);
        // Queued behind the frame above, which has to reach the device first.
        if (reply.list)
            c.out.queueList(std::move(reply.list));
    }

    // The end of a transfer served to the device.
    void transferComplete(int connectionError)
    {
        // What the callbacks need is copied under the lock, because removing the record destroys
        // it; the host is then called with the lock released.
        std::string account, guid;
        int64_t outcome;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            // A connection error overrides the device's verdict: with error 1 and a stored outcome
            // of 0 the result is -1, so the token below is not written.
            outcome = connectionError != 0 ? -1 : figures.outcome;
            figures = TransferFigures();
            if (!record)
                return;
            account = record->info.account;
            guid = record->info.guid;
            removeRecordLocked();
        }
        if (outcome != 0) {
            // A failed outcome without a connection error is reported to the host as a lost
            // connection.
            int error = connectionError != 0 ? connectionError : HostAccessUtils::kConnectionLost;
            if (host) {
                // The field is a plain int that other threads may read, so it is stored
                // atomically, and before the callback that announces it.
                std::atomic_ref<int>(host->error).store(error);
                // Kept: the error of this transfer stays readable until the
                // next sync starts.
                if (host->connectIsCompleteFnPtr)
                    host->connectIsCompleteFnPtr(error);
            }
            return;
        }
        if (host && host->writeKeyValNVFnPtr) {
            // The side that now holds the newest copy keeps the token.
            host->writeKeyValNVFnPtr(KEY_TOKEN, host->deviceType == HostAccessUtils::kMobileDevice ? guid.c_str()
                                                                                                  : nullptr);
            host->writeKeyValNVFnPtr(KEY_TRANSFER_GUID, nullptr);
        }
    }

    // Whether a whole frame waits that the connection may answer now: it is
    // served in the next pass without waiting for the socket.
    static bool frameWaits(const Connection &c)
    {
        return c.open && !c.closeAfterSend && c.out.acceptsCall() && c.intake.ready();
    }

    void serveConnection(Connection &c, short revents, int64_t t)
    {
        int budget = kFramesPerPass;
        // Hang-up and error events go through recv as well, which tells an orderly end from a
        // failure.
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            for (;;) {
                process(c, t, budget);
                // Read more only once every whole frame was answered: a peer
                // with a backlog gets no more than its share of this pass.
                if (budget == 0 || c.intake.ready())
                    break;
                uint32_t room = c.intake.room();
                // Asking recv for zero bytes would return 0, which the test below would take for
                // the peer closing.
                if (room == 0 || !c.out.acceptsCall() || c.closeAfterSend)
                    break;
                uint8_t buffer[65536];
                ssize_t n = ::recv(c.fd, buffer, std::min<uint32_t>(room, sizeof buffer), MSG_DONTWAIT);
                // An orderly close sets no error, so by itself it does not fail a transfer. No
                // more frames are answered, but writeOut below still tries to send what is queued.
                if (n == 0) {
                    c.open = false;
                    break;
                }
                if (n < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        c.open = false;
                        c.error = HostAccessUtils::kConnectionLost;
                    }
                    break;
                }
                c.intake.push(buffer, uint32_t(n));
            }
        }
        // Sending may make room in the reply queue, so the second round can answer frames that the
        // first had to leave. The budget is shared with the read loop: after 20 frames there, 12
        // of the 32 remain for both rounds.
        for (int round = 0; round < 2 && c.fd >= 0; round++) {
            process(c, t, budget);
            writeOut(c);
        }
        // Waits for the queue to drain so that the peer receives the final answer before the
        // socket closes.
        if (c.closeAfterSend && c.out.empty())
            c.open = false;
    }

    void process(Connection &c, int64_t t, int &budget)
    {
        // Checked again for each frame, because answering one may fill the queue.
        while (budget > 0 && c.open && !c.closeAfterSend && c.out.acceptsCall()) {
            FrameIntake::Step step = c.intake.next(t);
            if (step == FrameIntake::Step::Frame) {
                handleFrame(c, c.intake.code(), c.intake.body(), c.intake.bodyLength());
            } else if (step == FrameIntake::Step::Answer) {
                // The intake rejected the input and supplies the reply itself; the connection is
                // marked as failed and closes after sending it.
                c.out.queue(c.intake.answer(), c.intake.answerLength());
                c.closeAfterSend = true;
                c.error = HostAccessUtils::kProtocolError;
            } else {
                break;
            }
            budget--;
        }
    }

    void writeOut(Connection &c)
    {
        for (;;) {
            size_t n = 0;
            const uint8_t *p = c.out.pending(&n);
            if (p == nullptr || n == 0)
                return;
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which by default ends the process.
            ssize_t sent = ::send(c.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    c.open = false;
                    c.error = HostAccessUtils::kConnectionLost;
                }
                return;
            }
            c.out.consumed(size_t(sent));
            // A short write means the socket buffer is full; the rest stays queued and POLLOUT
            // brings the loop back.
            if (size_t(sent) < n)
                return;
        }
    }

    // When every place is taken, the oldest connection that neither holds
    // the record nor has sent a whole frame gives its place: slow peers
    // cannot lock new devices out. False when there is none.
    bool dropOldestSilent()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // New connections are appended and erasing keeps the order, so the first match is the
        // oldest.
        for (auto &c : connections) {
            if (c->open && !c->framed && !ownsRecord(*c)) {
                VLOG("WARN: device link: the server is full; dropped a silent connection from %s", c->peer.c_str());
                // Only marked here; tidy() erases it at the end of the pass, and its socket stays
                // open until then.
                c->open = false;
                return true;
            }
        }
        return false;
    }

    void acceptAll(int64_t t)
    {
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int s = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s < 0)
                return;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            // Counted afresh for each new socket, skipping connections already marked as over,
            // since one accepted or dropped in this loop changes the totals.
            int same = 0, open = 0;
            for (auto &c : connections) {
                same += c->open && c->peer == text;
                open += c->open;
            }
            // The limit per address comes first, so a peer that has used up its own share cannot
            // push out somebody else's silent connection.
            if (same >= kPerAddress || (open >= kTotal && !dropOldestSilent())) {
                VLOG("WARN: device link: refused a connection from %s (limit reached)", text);
                ::close(s);
                continue;
            }
            connections.push_back(std::make_unique<Connection>(s, text, t));
        }
    }

    // Records and connections that are over.
    void tidy(int64_t t)
    {
        // Runs at the end of every pass, including those where poll timed out, so the time limits
        // also hold on an idle server.
        std::vector<int> errors;
        bool dropped = false;
        std::string recordAddress;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            // Copied so that the sweep below needs no lock; the record may change meanwhile and is
            // looked up again afterwards.
            if (record)
                recordAddress = record->info.address;
        }
        for (auto it = connections.begin(); it != connections.end();) {
            Connection &c = **it;
            bool hasRecord = !recordAddress.empty() && c.peer == recordAddress;
            if (c.open && c.intake.idleExpired(t, hasRecord))
                c.open = false;
            if (!c.open) {
                // Errors count only on connections from the record's address, so a failing
                // stranger cannot end the device's transfer.
                if (hasRecord && c.error != 0)
                    errors.push_back(c.error);
                it = connections.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
        int connectionError = errors.empty() ? 0 : errors.front();
        bool finish = false;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (!record)
                return;
            int count = 0;
            // With a connection left, the device is still present and an error on one of its other
            // connections is disregarded.
            for (auto &c : connections)
                count += c->peer == record->info.address;
            Record &r = *record;
            if (count > 0) {
                r.alone = -1;
            } else {
                // The idle time starts at the first pass that finds no connection, not at the last
                // frame.
                if (r.alone < 0)
                    r.alone = t;
                const bool pendingOrFs =
                    r.info.status == SYNCIF_AUTH_PENDING || r.info.connectionType == SYNCIF_CONN_FS_SESSION;
                // A completed transfer is wound up only after the device's last connection has
                // gone, which leaves time for the final replies to be sent.
                if (figures.complete || connectionError != 0) {
                    finish = true;
                } else if (dropped && r.info.status != SYNCIF_AUTH_PENDING &&
                           r.info.status != SYNCIF_AUTH_SUCCESS) {
                    removeRecordLocked();
                } else if (pendingOrFs && t - r.alone > kRecordIdleSeconds) {
                    VLOG("WARN: device link: dropping a session record left without connections");
                    removeRecordLocked();
                }
            }
            // A transfer that stopped moving.
            if (record && figures.progress >= 0 && record->info.connectionType >= 0 &&
                record->info.connectionType <= 2 && t - lastActivity > kRecordIdleSeconds) {
                VLOG("ERROR: device link: timed out waiting for the device");
                finish = true;
                connectionError = HostAccessUtils::kConnectionLost;
            }
        }
        // Called outside the block above so that the host's callbacks run without the mutex.
        if (finish)
            transferComplete(connectionError);
    }
};

LinkServer::LinkServer(HostAccessUtils *host, ServedStore *store) : impl_(new Impl)
{
    impl_->self = this;
    impl_->host = host;
    impl_->served = store;
    if (::pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0)
        impl_->wake[0] = impl_->wake[1] = -1;
    Impl *impl = impl_.get();
    // These lambdas keep a plain pointer to the Impl that holds them, so they cannot outlive it.
    // The host's function pointers are tested at each call, which lets the host fill them in
    // later.
    impl->storeHost.progress = [impl](float f) {
        if (impl->host && impl->host->progressFnPtr)
            impl->host->progressFnPtr(f);
    };
    impl->storeHost.transferRate = [impl](float rate, int64_t seconds) {
        if (impl->host && impl->host->transferRateFnPtr)
            impl->host->transferRateFnPtr(rate, float(seconds));
    };
    // False tells the store code that nothing was written; a null value is passed on as null.
    impl->storeHost.writeKeyVal = [impl](uint32_t key, const std::string *value) {
        if (!impl->host || !impl->host->writeKeyValNVFnPtr)
            return false;
        impl->host->writeKeyValNVFnPtr(int(key), value ? value->c_str() : nullptr);
        return true;
    };
    impl->storeHost.restoreSalt = [impl](uint8_t *salt16) {
        // Reached from within handleFrame, which already holds this mutex.
        std::lock_guard<std::recursive_mutex> lock(impl->mutex);
        if (!impl->record || !impl->host || !impl->host->getAuthInfoForUsrFnPtr)
            return false;
        // The host function delivers the root record together with the salt, so it needs a full
        // buffer even though only the salt is used.
        std::vector<uint8_t> root(kMaxRootRecord);
        uint32_t n = kMaxRootRecord;
        return impl->host->getAuthInfoForUsrFnPtr(impl->record->info.account.c_str(), salt16, root.data(), &n);
    };
}

// Neither stops nor waits for the loop: run() must have returned before the object is destroyed.
LinkServer::~LinkServer()
{
    if (impl_->listener >= 0)
        ::close(impl_->listener);
    for (int fd : impl_->wake)
        if (fd >= 0)
            ::close(fd);
}

// Tries ports upwards from the given one and returns the one it got, or -1 with bindError_ set.
// With 5000 requested and 5000 and 5001 in use, the result is 5002. An empty address means all
// interfaces.
int LinkServer::bind(const std::string &address, int port)
{
    in_addr addr{};
    addr.s_addr = htonl(INADDR_ANY);
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &addr) != 1) {
        bindError_ = "not an IPv4 address: " + address;
        return -1;
    }
    for (int p = port; p <= 65535; p++) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) {
            bindError_ = std::string("socket: ") + strerror(errno);
            return -1;
        }
        // Lets a restarted server take its port again while old connections still linger in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(p));
        sa.sin_addr = addr;
        if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            if (::listen(s, 16) != 0) {
                bindError_ = std::string("listen: ") + strerror(errno);
                ::close(s);
                return -1;
            }
            // For port 0 the system picks a free port, and the number has to be read back from the
            // socket.
            if (p == 0) {
                socklen_t len = sizeof sa;
                ::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
            }
            impl_->listener = s;
            port_ = ntohs(sa.sin_port);
            return port_;
        }
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(s);
        // Only a port in use is worth another try; other errors would recur on the next port. Port
        // 0 is not followed by port 1.
        if (err != EADDRINUSE || p == 0) {
            bindError_ = std::string("bind: ") + strerror(err);
            return -1;
        }
    }
    bindError_ = "no free port";
    return -1;
}

void LinkServer::stop()
{
    // The flag is cleared before the byte is written, so the loop sees it when the pipe wakes it.
    impl_->running = false;
    if (impl_->wake[1] >= 0) {
        char b = 1;
        // The result can be ignored: if the pipe is full, it is readable already and wakes the
        // loop anyway.
        [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &b, 1);
    }
}

void LinkServer::run()
{
    Impl &s = *impl_;
    std::vector<pollfd> fds;
    while (s.running) {
        fds.clear();
        // Fixed layout: the pipe at 0, the listener at 1 and connection i at i + 2. It holds for
        // the whole pass because connections are erased only in tidy().
        fds.push_back({s.wake[0], POLLIN, 0});
        fds.push_back({s.listener, POLLIN, 0});
        bool waiting = false;
        for (auto &c : s.connections) {
            short events = 0;
            // Asking for POLLIN while nothing can be taken in would make poll return at once again
            // and again, as the unread bytes stay in the socket.
            if (c->intake.room() > 0 && c->out.acceptsCall() && !c->closeAfterSend)
                events |= POLLIN;
            if (!c->out.empty())
                events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
            waiting = waiting || Impl::frameWaits(*c);
        }
        // Frames left over from the last pass are answered without waiting
        // for the sockets; their peers send nothing more until they are.
        int n = ::poll(fds.data(), fds.size(), waiting ? 0 : 1000);
        int64_t t = s.now();
        // When poll fails, for instance on a signal, the events are not looked at, but tidy()
        // still runs.
        if (n >= 0) {
            if (fds[0].revents) {
                char drain[64];
                // The read end does not block, so this empties the pipe and then stops.
                while (::read(s.wake[0], drain, sizeof drain) > 0) {
                }
            }
            // Connections first (by index: accepting appends).
            size_t count = s.connections.size();
            for (size_t i = 0; i < count; i++)
                if (fds[i + 2].revents || Impl::frameWaits(*s.connections[i]))
                    s.serveConnection(*s.connections[i], fds[i + 2].revents, t);
            if (fds[1].revents & POLLIN)
                s.acceptAll(t);
        }
        s.tidy(t);
    }
    // Closes the remaining sockets on the loop's own thread; the record is left as it is.
    s.connections.clear();
}

bool LinkServer::setAuthStatus(const std::string &guid, int status)
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    auto &r = impl_->record;
    // The GUID must match, so a late answer meant for an earlier session of another account leaves
    // the present one alone.
    if (!r || r->info.guid != guid)
        return false;
    // Success needs the password check first; any other status can be set without it.
    if (status == SYNCIF_AUTH_SUCCESS && !r->checked)
        return false;
    r->info.status = status;
    return true;
}

bool LinkServer::passwordChecked(const std::string &guid)
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    auto &r = impl_->record;
    if (!r || r->info.guid != guid)
        return false;
    r->checked = true;
    // Remembered under the record's address, which is what later file-session and connect-back
    // calls are compared with.
    impl_->checkedPairs.insert({r->info.guid, r->info.address});
    int type = r->info.connectionType;
    // A connect session also needs the device's outcome 0. If that came first, this call completes
    // the login; otherwise the RPC_AUTH_OUTCOME case does. The other types listed need only the
    // check, and types not listed keep their status.
    if (type == SYNCIF_CONN_CONNECT_BACK || type == SYNCIF_CONN_RESTORE_ACC ||
        (type == SYNCIF_CONN_CONNECT && r->outcomeZero))
        r->info.status = SYNCIF_AUTH_SUCCESS;
    return true;
}

void LinkServer::removeRecord()
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->removeRecordLocked();
}

// Going through the removal puts the standing record in force at once, in place of any current
// session, and brings it back after each later removal.
void LinkServer::keepRecord(const RecordInfo &info)
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->standing = info;
    impl_->removeRecordLocked();
}

bool LinkServer::recordInfo(RecordInfo &out)
{
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!impl_->record)
        return false;
    out = impl_->record->info;
    // The flag in Record is the one kept up to date, so it overwrites the copy inside the info.
    out.checked = impl_->record->checked;
    return true;
}

} // namespace devlink
