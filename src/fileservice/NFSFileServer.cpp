/*
 * Answers ONC RPC calls for the NFS, MOUNT and RQUOTA programs out of a path-based file system. A
 * record enters at processOncRpcCall, which either resends a stored reply or runs dispatch;
 * dispatch decodes the RPC header, writes a success header in advance and passes the same decoder
 * and reply to the program's handler, then inspects both for failure. NFS handlers turn handle ids
 * into descriptors through handles_, build paths from them and call fs_. The reply cache, the
 * directory listing, the mount counts and currentPeer_ are shared without a lock, so calls have to
 * run one at a time. Failures mostly travel in errno, which must be read before another call can
 * change it.
 */
#include "NFSFileServer.h"

#include "Log.h"
#include "NFSFileServerWire.h"
#include "NFSStatus.h"
#include "RpcSession.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <openssl/rand.h>
#include <sys/vfs.h>

namespace {

constexpr time_t kFlushInterval = 60;

// FNV-1a over the call after its xid: the arguments and credentials that tell
// a retry from a new call.
uint64_t digestOf(const uint8_t *data, uint32_t length)
{
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 0; i < length; i++) {
        // The byte goes in before the multiplication, so its position counts as well as its value.
        // The product wraps modulo 2^64, which is defined for unsigned types and part of the hash.
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

} // namespace

NFSFileServer::NFSFileServer(ClientFS *fs, const std::string &listenAddress)
    : fs_(fs), tcp_(
                   [this](int socket, const sockaddr_in &peer) -> std::unique_ptr<TcpHandler> {
                       // Runs for a new connection. The session keeps a plain pointer to this
                       // server, which therefore has to outlive it.
                       std::string address;
                       GenericTcpServer::getClientIpAddress(address, peer);
                       return std::make_unique<RpcSession>(socket, address, this);
                   },
                   listenAddress)
{
    // Draws the verifier at construction, so that no call has to wait for it later.
    writeVerifier();
}

NFSFileServer::~NFSFileServer()
{
    // Members are destroyed in reverse order of declaration, handles_ before tcp_, so serving has
    // to be ended here, ahead of both.
    stop();
    handles_.clear();
}

int NFSFileServer::init(int port)
{
    return tcp_.init(port);
}

void NFSFileServer::start()
{
    // Starting from the current time keeps the first NFS call from seeing an interval that began
    // at 0 and flushing at once.
    lastFlush_ = time(nullptr);
    handles_.clear();
    tcp_.start();
    // Reached only when tcp_.start() has returned after serving; descriptors made during the run
    // are dropped here.
    handles_.clear();
}

void NFSFileServer::stop()
{
    tcp_.stop();
}

void NFSFileServer::admitClient(const std::string &peer, const std::string &localAddress)
{
    tcp_.admit(peer, localAddress);
}

void NFSFileServer::withdrawClient()
{
    tcp_.withdraw();
}

uint64_t NFSFileServer::writeVerifier()
{
    // A function-local static is initialised once, even with several threads, so servers in one
    // process share the value. Version 3 clients compare it between WRITE and COMMIT to notice a
    // restart that may have lost unstable data.
    static const uint64_t verifier = [] {
        uint64_t v = 0;
        // RAND_bytes returns 1 on success. Otherwise the process id fills the upper half and the
        // clock the lower, so that two runs are still likely to differ.
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof(v)) != 1)
            v = uint64_t(time(nullptr)) ^ (uint64_t(getpid()) << 32);
        return v;
    }();
    return verifier;
}

uint32_t NFSFileServer::nfsStatus(int err)
{
    return NFSStatus::fromErrno(err);
}

void NFSFileServer::processOncRpcCall(const uint8_t *record, uint32_t length, PktSender *sender)
{
    uint32_t pos = 0;
    uint32_t xid = 0, type = 0;
    // The second word is the message type, 0 for a call. A record too short for both words is
    // dropped here too.
    if (!xdrGetUint32(record, pos, length, xid) || !xdrGetUint32(record, pos, length, type) || type != 0)
        return; // not a call: nothing to answer
    uint32_t program = 0, version = 0, procedure = 0;
    {
        // Offset 12 lies past xid, type and RPC version, four bytes each. These three values serve
        // only as cache keys, so the reads go unchecked: dispatch decodes the header again and
        // refuses a short one.
        uint32_t p = 12;
        xdrGetUint32(record, p, length, program);
        xdrGetUint32(record, p, length, version);
        xdrGetUint32(record, p, length, procedure);
    }
    const std::string &peer = sender->peerAddress();
    // Cannot go below zero: the two words read above prove that the record has at least 8 bytes.
    uint64_t digest = digestOf(record + 4, length - 4);
    // Running a retry twice could give a wrong answer: a REMOVE whose reply was lost would find
    // the file gone and report ENOENT. The digest keeps a client that reuses an xid for different
    // arguments from getting an old reply.
    for (const CachedReply &c : replies_) {
        if (c.xid == xid && c.digest == digest && c.program == program && c.version == version &&
            c.procedure == procedure && c.peer == peer) {
            sender->sendPkt(c.reply.data(), uint32_t(c.reply.size()));
            return;
        }
    }
    auto out = std::make_unique<Reply>();
    // mountCall counts mounts by peer but is not given one, so the address has to be set before
    // dispatch runs.
    currentPeer_ = peer;
    dispatch(record, length, xid, *out);
    if (out->empty())
        return;
    sender->sendPkt(out->data(), out->size());
    // The deque is ordered by age, so the front is the oldest reply. A hit above does not move its
    // entry back, so even a reply that was resent leaves after 256 newer ones.
    if (replies_.size() >= kReplyCacheSize)
        replies_.pop_front();
    replies_.push_back({peer, xid, program, version, procedure, digest,
                        std::vector<uint8_t>(out->data(), out->data() + out->size())});
}

void NFSFileServer::dispatch(const uint8_t *record, uint32_t length, uint32_t xid, Reply &out)
{
    // Starts at offset 8, past xid and type. The four header words are read first and checked
    // together.
    Args in(record, length, 8);
    uint32_t rpcVersion = in.u32();
    uint32_t program = in.u32();
    uint32_t version = in.u32();
    uint32_t procedure = in.u32();
    if (!in.good()) {
        out.acceptedHeader(xid, Reply::kGarbageArgs);
        return;
    }
    if (rpcVersion != 2) {
        // MSG_DENIED, RPC_MISMATCH, versions 2 to 2.
        out.u32(xid);
        // Word by word: 1 marks a reply, the next 1 a denial, 0 the version mismatch, then the
        // lowest and highest version supported.
        out.u32(1);
        out.u32(1);
        out.u32(0);
        out.u32(2);
        out.u32(2);
        return;
    }
    // Credential and verifier: flavour and opaque body each; not looked at.
    for (int i = 0; i < 2; i++) {
        // Both bodies vary in length, so they have to be consumed before the position of the
        // procedure's arguments is known.
        in.u32();
        uint32_t n = 0;
        in.opaque(n);
    }
    if (!in.good()) {
        out.acceptedHeader(xid, Reply::kGarbageArgs);
        return;
    }
    // Written before the handler runs, so handlers append only their results; a later refusal
    // changes the status of this header.
    out.acceptedHeader(xid, Reply::kAcceptSuccess);
    uint32_t low = 0, high = 0;
    switch (program) {
    case kProgramNfs:
        // The flush comes before the call's own work, so what a call writes is left to a later
        // flush unless its handler flushes the file itself.
        maybeFlush();
        // Procedures that change a directory: CREATE to LINK in both versions.
        if ((version == 3 && procedure >= 8 && procedure <= 15) || (version == 2 && procedure >= 9 && procedure <= 15))
            forgetListing();
        if (version == 2)
            nfsV2Call(procedure, in, out);
        else if (version == 3)
            nfsV3Call(procedure, in, out);
        else
            low = 2, high = 3;
        break;
    case kProgramMount:
        if (version >= 1 && version <= 3)
            mountCall(version, procedure, in, out);
        else
            low = 1, high = 3;
        break;
    case kProgramRquota:
        if (version >= 1 && version <= 2)
            rquotaCall(version, procedure, in, out);
        else
            low = 1, high = 2;
        break;
    default:
        out.refuse(Reply::kProgUnavail);
        return;
    }
    // A nonzero high doubles as the mark of an unsupported version, since no range ends at 0. NFS
    // version 4, for example, is answered with 2 and 3.
    if (high != 0) {
        out.refuse(Reply::kProgMismatch);
        out.u32(low);
        out.u32(high);
        return;
    }
    // The handlers mark these answers by leaving only the header and setting
    // its accept status.
    if (!in.good()) {
        // Handlers simply return when decoding failed and rely on this line for the answer. It is
        // tested before the overflow, so bad arguments win when both apply.
        out.refuse(Reply::kGarbageArgs);
    } else if (!out.good()) {
        VLOG("ERROR: NFSFileServer: reply of procedure %u of program %u did not fit", procedure, program);
        // Drops the partial reply and begins a new one. What the handler did to the file system
        // stands; only its answer is replaced.
        out.reset();
        out.acceptedHeader(xid, Reply::kSystemErr);
    }
}

const std::vector<NFSFileServer::DirItem> *NFSFileServer::listDirectory(const std::string &path, uint64_t cookie,
                                                                       uint64_t &verifier)
{
    // Only one listing is kept, so the path must match too. A verifier of 0 means that the caller
    // has none and accepts whatever is stored. A nonzero one that differs leads to a fresh read,
    // and the caller gets the new verifier back through the reference. The returned pointer refers
    // to listing_ and holds only until the next listing is read.
    if (cookie != 0 && listing_.valid && listing_.path == path && (verifier == 0 || verifier == listing_.verifier)) {
        verifier = listing_.verifier;
        return &listing_.entries;
    }
    // Cleared before the read, so a failure cannot leave the old listing marked usable while its
    // entries are gone.
    listing_.valid = false;
    std::list<NFSEntry *> entries;
    errno = 0;
    int res = fs_->readDir(path.c_str(), &entries);
    // Saved at once because clearing and deleting below may change errno. Having been reset before
    // the call, a 0 here means that no reason was given, and EIO stands in.
    int err = errno;
    listing_.entries.clear();
    for (NFSEntry *e : entries) {
        if (res == 0)
            listing_.entries.push_back({e->fileid, e->name});
        // The entries belong to this method and are freed on failure as well, when their names are
        // not kept.
        delete e;
    }
    if (res != 0) {
        errno = err != 0 ? err : EIO;
        return nullptr;
    }
    listing_.valid = true;
    listing_.path = path;
    // Numbering starts at 1, so 0 is never handed out by the first listings and stays free to mean
    // no verifier.
    listing_.verifier = nextVerifier_++;
    verifier = listing_.verifier;
    return &listing_.entries;
}

void NFSFileServer::maybeFlush()
{
    time_t now = time(nullptr);
    // Checked only when an NFS call arrives, so an idle server does not flush. The comparison is
    // strict: after a flush at second 1000, a call at 1060 does nothing and one at 1061 flushes.
    if (now - lastFlush_ > kFlushInterval) {
        fs_->flush();
        lastFlush_ = now;
    }
}

// ---- helpers ----

NFSFileAttrib *NFSFileServer::attributesOf(const std::string &path, uint32_t fallbackId)
{
    // The caller owns the result and gets null with the file system's errno on failure. A file id
    // of 0 is replaced by the handle's id, so a client still has a number to tell files apart.
    NFSFileAttrib *a = fs_->getAttr(path.c_str());
    if (a && a->fileid == 0)
        a->fileid = fallbackId;
    return a;
}

NFSFileAttrib *NFSFileServer::attributesOf(const NFSFileDesc *desc)
{
    return attributesOf(desc->path, desc->id);
}

uint32_t NFSFileServer::checkName(const std::string &name, bool tooLong, uint32_t version)
{
    if (tooLong)
        return 63;
    // The name has to lead strictly below its directory: at least one real
    // component, none of them "." or "..", no NUL. A name of several
    // components ("a/b") is taken: the program's own client sends paths below
    // its mounted root as one name.
    bool real = false;
    // Paths go to the file system as C strings, which would end at a NUL and name something other
    // than what was checked.
    bool bad = name.find('\0') != std::string::npos;
    size_t i = 0;
    // The bound includes name.size() so that the last component is seen. For "a/b" the parts are
    // "a" at 0 and "b" at 2, then i becomes 4 and the loop ends. Empty parts from doubled slashes
    // are passed over, but a name made only of them leaves real false.
    while (!bad && i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos)
            j = name.size();
        std::string part = name.substr(i, j - i);
        if (part == "." || part == "..")
            bad = true;
        else if (!part.empty())
            real = true;
        i = j + 1;
    }
    // Version 2 defines no status for an invalid argument, so it answers 13 where version 3
    // answers 22.
    if (bad || !real)
        return version == 2 ? 13 : 22;
    return 0;
}

uint32_t NFSFileServer::lookupNameStatus(const std::string &name, bool tooLong, uint32_t version)
{
    if (tooLong)
        return 63;
    // LOOKUP alone may name the directory itself or its parent.
    if (name == "." || name == ".." || (!name.empty() && name.find_first_not_of('/') == std::string::npos))
        return 0;
    // An empty name gets here and is refused, and so is "a/..": the special names are accepted
    // only when they stand alone.
    return checkName(name, false, version);
}

std::string NFSFileServer::childPath(const NFSFileDesc *dir, const std::string &name)
{
    // Handles are also looked up by path, so different spellings of one path have to come out the
    // same.
    return NFSFileHandles::normalise(dir->path + "/" + name);
}

std::string NFSFileServer::childExportPath(const NFSFileDesc *dir, const std::string &name)
{
    // Relies on the directory's export path being empty or ending in a slash. From the empty one
    // that MNT gives the root, "a" yields "a/", and "b" below that yields "a/b/".
    return dir->exportPath + name + "/";
}

std::string NFSFileServer::lookupPath(const NFSFileDesc *dir, const std::string &name)
{
    if (name == ".")
        return dir->path;
    if (name == "..")
        return NFSFileHandles::normalise(dir->path + "/..");
    return childPath(dir, name);
}

int NFSFileServer::openFileOf(NFSFileDesc *desc, ClientFile *&file)
{
    // A descriptor with an open file has passed the type check already, so repeated reads and
    // writes skip it. The types used here are 1 for a regular file, 2 for a directory and 5 for a
    // link.
    if (!desc->file) {
        // Only regular files are read and written: a link, a folder or a
        // FIFO answers as such on every backend, and nothing waits in an open.
        std::unique_ptr<NFSFileAttrib> a(attributesOf(desc));
        // A missing path becomes ESTALE: the client named a handle, not a path, and what the
        // handle stood for is gone.
        if (!a)
            return errno == ENOENT ? ESTALE : (errno != 0 ? errno : EIO);
        if (a->type == 2)
            return EISDIR;
        if (a->type != 1)
            return EINVAL;
    }
    return handles_.getOpenFile(fs_, desc, file);
}

int NFSFileServer::parentStatus(const std::string &path)
{
    // Asked before creating anything, so a missing or unsuitable parent gives the same error
    // whatever the file system below would report.
    std::string parent = NFSFileHandles::normalise(path + "/..");
    std::unique_ptr<NFSFileAttrib> a(fs_->getAttr(parent.c_str()));
    if (!a)
        return errno != 0 ? errno : ENOENT;
    // A link is left to the file system, which follows it only inside.
    return a->type == 2 || a->type == 5 ? 0 : ENOTDIR;
}

int NFSFileServer::createFile(const std::string &path)
{
    for (;;) {
        ClientFile *file = fs_->create(path.c_str(), 0, 0);
        if (file) {
            file->close();
            delete file;
            return 0;
        }
        int err = errno != 0 ? errno : EIO;
        // Out of descriptors: closes the least recently used open file and tries again. The loop
        // ends once closeLRU has nothing to close, and EMFILE is then returned.
        if (err == EMFILE && handles_.closeLRU())
            continue;
        return err;
    }
}

int NFSFileServer::createOrKeep(const std::string &path, bool exclusive)
{
    if (int err = parentStatus(path))
        return err;
    // A regular file already there is kept with its contents. Emptying it is left to a size of 0
    // in the attributes that the caller applies afterwards.
    std::unique_ptr<NFSFileAttrib> existing(fs_->getAttr(path.c_str()));
    if (existing && (exclusive || existing->type != 1))
        return EEXIST;
    return existing ? 0 : createFile(path);
}

int NFSFileServer::makeDirectory(const std::string &path, NFSSetAttrib &set)
{
    mode_t mode = set.mode == NFSSetAttrib::kUnset32 ? 0755 : mode_t(set.mode & 0xFFFF);
    // Changes the caller's copy through the reference. CREATE has no such step: its mode stays in
    // the request and is set by applySetAttr.
    set.mode = NFSSetAttrib::kUnset32;
    if (int err = parentStatus(path))
        return err;
    if (fs_->mkdir(path.c_str(), mode) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

bool NFSFileServer::applySetAttr(const std::string &path, SetRequest request)
{
    NFSSetAttrib &set = request.set;
    // One clock reading serves both fields, so access and modification time are equal when the
    // client asks for the server's time in both.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (request.atimeNow)
        set.atime = {uint32_t(now.tv_sec), uint32_t(now.tv_nsec)};
    if (request.mtimeNow)
        set.mtime = {uint32_t(now.tv_sec), uint32_t(now.tv_nsec)};
    // Tested after the server's time was filled in, so a time asked for that way counts as set.
    bool aSet = set.atime.seconds != NFSSetAttrib::kUnset32;
    bool mSet = set.mtime.seconds != NFSSetAttrib::kUnset32;
    // Nothing to set never reaches the file system (a new link has nothing
    // to follow it for).
    if (!aSet && !mSet && set.mode == NFSSetAttrib::kUnset32 && set.uid == NFSSetAttrib::kUnset32 &&
        set.gid == NFSSetAttrib::kUnset32 && set.size == NFSSetAttrib::kUnset64)
        return true;
    // If only mtime is named, for example, atime is copied from the current attributes. Without
    // that the unset marker would be passed on as half of a pair.
    if (aSet != mSet) {
        // The file systems take both times or neither: keep the one not named.
        std::unique_ptr<NFSFileAttrib> current(fs_->getAttr(path.c_str()));
        if (!current)
            return false;
        if (!aSet)
            set.atime = current->atime;
        else
            set.mtime = current->mtime;
    }
    // A failure that sets no errno then shows as 0 instead of an older error; nfsStatus still
    // makes an error status of it.
    errno = 0;
    return fs_->setAttr(path.c_str(), set);
}

int NFSFileServer::removeFile(const std::string &path)
{
    // REMOVE never takes a directory, whatever the served file system's rm does.
    std::unique_ptr<NFSFileAttrib> a(fs_->getAttr(path.c_str()));
    // Missing attributes are no refusal: rm is tried all the same and reports its own reason.
    if (a && a->type == 2) {
        errno = EISDIR;
        return -1;
    }
    return fs_->rm(path.c_str());
}

int NFSFileServer::removeEntry(const std::string &path, bool directory)
{
    // The file is closed even if the removal then fails; the next READ or WRITE opens it again
    // through openFileOf. The handle is forgotten only on success, because after a failure the
    // client may go on using it.
    if (NFSFileDesc *desc = handles_.findByPath(path))
        handles_.closeFile(desc);
    int res = directory ? fs_->rmdir(path.c_str()) : removeFile(path);
    if (res == 0)
        handles_.removeByPath(path);
    return res;
}

int NFSFileServer::renameEntry(const NFSFileDesc *fromDir, const std::string &fromName, const NFSFileDesc *toDir,
                               const std::string &toName)
{
    std::string from = childPath(fromDir, fromName), to = childPath(toDir, toName);
    std::string toExport = childExportPath(toDir, toName);
    if (NFSFileDesc *desc = handles_.findByPath(from))
        handles_.closeFile(desc);
    if (NFSFileDesc *desc = handles_.findByPath(to))
        handles_.closeFile(desc);
    // On failure the handles keep their old paths, which are still right, and errno reaches the
    // caller untouched because nothing is called in between.
    if (fs_->rename(from.c_str(), to.c_str()) != 0)
        return -1;
    handles_.renamePath(from, to, toExport);
    return 0;
}

int64_t NFSFileServer::readAt(ClientFile *file, uint64_t offset, uint8_t *data, uint32_t n)
{
    errno = 0;
    // Null data returns -1 with errno still 0, as reset above. The seek reports failure as all
    // ones in an unsigned type, hence the cast.
    if (!data || file->lseek(offset, SEEK_SET) == uint64_t(-1))
        return -1;
    uint32_t got = 0;
    // One read may return less than asked: with n at 8192, 5000 bytes are followed by a request
    // for 3192. Only a result of 0 counts as the end of the file. An error after some bytes fails
    // the whole read.
    while (got < n) {
        int r = file->read(data + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += uint32_t(r);
    }
    return got;
}

uint32_t NFSFileServer::listingBudget(uint32_t count)
{
    uint32_t budget = std::min(count, kReplyBudget);
    // A count of 4096 leaves 4032, and 100,000 is first cut to 16,384 and leaves 16,320. Counts up
    // to 64 give 0, where the unsigned subtraction would wrap to a huge budget.
    return budget > 64 ? budget - 64 : 0;
}

int NFSFileServer::writeAll(ClientFile *file, uint64_t offset, const uint8_t *data, uint32_t count)
{
    errno = 0;
    if (file->lseek(offset, SEEK_SET) == uint64_t(-1))
        return errno != 0 ? errno : EIO;
    uint32_t done = 0;
    while (done < count) {
        errno = 0;
        int n = file->write(data + done, count - done);
        if (n < 0)
            return errno != 0 ? errno : EIO;
        // No progress without an error would repeat forever, so it ends the loop and is reported
        // as a full disk unless errno says otherwise.
        if (n == 0)
            return errno != 0 ? errno : ENOSPC;
        done += uint32_t(n);
    }
    return 0;
}

// ---- MOUNT ----

void NFSFileServer::mountCall(uint32_t version, uint32_t procedure, Args &in, Reply &out)
{
    switch (procedure) {
    case 0: // NULL
        return;
    case 1: { // MNT
        bool tooLong = false;
        std::string path = in.string(kMaxName, tooLong);
        if (!in.good())
            return;
        uint32_t status = 0;
        NFSFileDesc *desc = nullptr;
        // The path may not climb above the root, whatever it says after.
        int depth = 0;
        size_t i = 0;
        // Depth is tested after each component, not just at the end: "../a" would come out at 0
        // but stops at -1 on its first part. "/a/.." goes to 1 and back to 0 and is accepted as
        // the root.
        while (i <= path.size() && !tooLong) {
            size_t j = path.find('/', i);
            if (j == std::string::npos)
                j = path.size();
            std::string part = path.substr(i, j - i);
            if (part == "..")
                depth--;
            else if (!part.empty() && part != ".")
                depth++;
            if (depth < 0)
                break;
            i = j + 1;
        }
        if (tooLong)
            status = 63;
        else if (depth < 0 || path.find('\0') != std::string::npos)
            status = 13;
        else {
            std::string normal = NFSFileHandles::normalise(path);
            std::unique_ptr<NFSFileAttrib> attributes(fs_->getAttr(normal.c_str()));
            // A path that exists but is no directory is answered like a missing one, with 2.
            if (!attributes || attributes->type != 2)
                status = 2;
            else {
                desc = handles_.addFilehandle(normal, "");
                desc->pinned = true;
            }
        }
        out.u32(status);
        if (status != 0)
            return;
        if (version == 3) {
            out.handleV3(desc->id);
            out.u32(1); // one accepted flavour: AUTH_UNIX
            out.u32(1);
        } else {
            out.handleV2(desc->id);
        }
        // Counted only after the mount succeeded, so that UMNT balances real mounts; a new address
        // starts from 0.
        mounts_[currentPeer_]++;
        if (!fs_->isCheckpointOpen())
            fs_->openNewCheckpoint();
        return;
    }
    case 2: // DUMP: no mount list is kept
        out.boolean(false);
        return;
    case 3: // UMNT
    case 4: { // UMNTALL
        // UMNT's path is read when there is one; a client that sends none is
        // answered all the same.
        if (procedure == 3 && in.remaining() > 0) {
            bool tooLong = false;
            in.string(kMaxName, tooLong);
            if (!in.good())
                return;
        }
        // The checkpoint closes at a client's last UMNT (or its first, when
        // its MNT came before this server started).
        auto it = mounts_.find(currentPeer_);
        // The decrement runs only for UMNT from a known peer. After two MNTs the first UMNT leaves
        // 1 and returns, and the second reaches 0, drops the entry and closes the checkpoint.
        // UMNTALL skips the count and does so at once.
        if (it != mounts_.end() && procedure == 3 && --it->second > 0)
            return;
        if (it != mounts_.end())
            mounts_.erase(it);
        fs_->closeCheckpoint();
        return;
    }
    case 5: // EXPORT: the root, open to every admitted client
        out.boolean(true);
        out.string("/");
        out.boolean(false); // no groups
        out.boolean(false); // end of list
        return;
    default:
        out.refuse(Reply::kProcUnavail);
        return;
    }
}

// ---- RQUOTA ----

void NFSFileServer::rquotaCall(uint32_t, uint32_t procedure, Args &, Reply &out)
{
    if (procedure == 0)
        return;
    if (procedure > 4)
        return out.refuse(Reply::kProcUnavail);
    // The same eleven words answer procedures 1 to 4, and the arguments are not read.
    static const uint32_t kAnswer[] = {1,          512,        1,    0x40000000, 0x40000000, 1024,
                                       0x40000000, 0x40000000, 1024, 0,          0};
    for (uint32_t word : kAnswer)
        out.u32(word);
}

// ---- NFS version 2 ----

void NFSFileServer::nfsV2Call(uint32_t procedure, Args &in, Reply &out)
{
    auto stale = [&] { out.u32(70); };
    auto statusOf = [&](int err) { out.u32(nfsStatus(err)); };
    // A sattr: mode, uid, gid, size, atime, mtime; all ones leaves a field;
    // microseconds of 1,000,000 ask for the server's time.
    auto readSattr = [&]() {
        SetRequest s;
        s.set.mode = in.u32();
        s.set.uid = in.u32();
        s.set.gid = in.u32();
        uint32_t size = in.u32();
        // The size is 32 bits wide in version 2, so its all-ones marker has to be turned into the
        // 64-bit one; otherwise it would be taken for a real length.
        s.set.size = size == 0xFFFFFFFFu ? NFSSetAttrib::kUnset64 : size;
        // Declarators are initialised from left to right, so the reads follow the order on the
        // wire; as arguments of one function call they would have no fixed order.
        uint32_t as = in.u32(), au = in.u32(), ms = in.u32(), mu = in.u32();
        // All ones in the seconds leaves the time alone whatever the microseconds say. Otherwise
        // microseconds become nanoseconds: 500,000 turns into 500,000,000.
        if (as != 0xFFFFFFFFu) {
            if (au == 1000000)
                s.atimeNow = true;
            else
                s.set.atime = {as, au * 1000};
        }
        if (ms != 0xFFFFFFFFu) {
            if (mu == 1000000)
                s.mtimeNow = true;
            else
                s.set.mtime = {ms, mu * 1000};
        }
        return s;
    };
    // The descriptor of a handle once the arguments decoded; null when they
    // did not (GARBAGE_ARGS follows) or when the handle is unknown (answered
    // stale here).
    auto found = [&](uint32_t id) -> NFSFileDesc * {
        // Covers only what has been decoded so far, so handlers read their remaining arguments
        // before calling this.
        if (!in.good())
            return nullptr;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            stale();
        return desc;
    };
    // diropres of a path that now exists.
    auto dirOpResult = [&](const std::string &path, const std::string &exportPath) {
        // The handle is made first because its id stands in for a missing file id in the
        // attributes. The status is written only once those are known, so an error is never
        // preceded by half a result.
        NFSFileDesc *desc = handles_.addFilehandle(path, exportPath);
        std::unique_ptr<NFSFileAttrib> a(attributesOf(desc));
        if (!a) {
            statusOf(errno);
            return;
        }
        out.u32(0);
        out.handleV2(desc->id);
        out.fattr2(*a);
    };

    switch (procedure) {
    case 0: // NULL
    case 3: // ROOT (obsolete)
    case 7: // WRITECACHE (obsolete)
        return;
    case 1:   // GETATTR
    case 17: { // STATFS
        NFSFileDesc *desc = found(in.handleV2());
        if (!desc)
            return;
        if (procedure == 17) {
            struct statfs st;
            out.u32(0);
            out.u32(8192);
            // A failure here is not passed on: the call still succeeds, with 512-byte blocks and
            // zero counts.
            if (fs_->statFS(&st) == 0) {
                out.u32(uint32_t(st.f_bsize));
                out.u32(uint32_t(st.f_blocks));
                out.u32(uint32_t(st.f_bfree));
                out.u32(uint32_t(st.f_bavail));
            } else {
                out.u32(512);
                out.u32(0);
                out.u32(0);
                out.u32(0);
            }
            return;
        }
        std::unique_ptr<NFSFileAttrib> a(attributesOf(desc));
        if (!a)
            return statusOf(errno);
        out.u32(0);
        out.fattr2(*a);
        return;
    }
    case 2: { // SETATTR
        uint32_t id = in.handleV2();
        SetRequest s = readSattr();
        NFSFileDesc *desc = found(id);
        if (!desc)
            return;
        if (!applySetAttr(desc->path, s))
            return statusOf(errno);
        // Read again after the change, because the reply carries the attributes as they now are.
        std::unique_ptr<NFSFileAttrib> a(attributesOf(desc));
        if (!a)
            return statusOf(errno);
        out.u32(0);
        out.fattr2(*a);
        return;
    }
    case 4: { // LOOKUP
        uint32_t id = in.handleV2();
        bool tooLong = false;
        std::string name = in.string(kMaxName, tooLong);
        NFSFileDesc *dir = found(id);
        if (!dir)
            return;
        if (uint32_t bad = lookupNameStatus(name, tooLong, 2))
            return out.u32(bad);
        std::string path = lookupPath(dir, name);
        // Existence is tested before dirOpResult adds a handle, so looking up missing names does
        // not fill the handle table.
        std::unique_ptr<NFSFileAttrib> a(fs_->getAttr(path.c_str()));
        if (!a)
            return statusOf(errno);
        std::string exportPath = name == "." ? dir->exportPath : childExportPath(dir, name);
        return dirOpResult(path, exportPath);
    }
    case 5: { // READLINK
        NFSFileDesc *desc = found(in.handleV2());
        if (!desc)
            return;
        // readLink signals failure by an empty string, so errno has to be cleared to tell a
        // reported reason from none; the latter becomes EINVAL.
        errno = 0;
        std::string target = fs_->readLink(desc->path.c_str());
        if (target.empty())
            return statusOf(errno != 0 ? errno : EINVAL);
        out.u32(0);
        out.string(target);
        return;
    }
    case 6: { // READ
        uint32_t id = in.handleV2();
        uint32_t offset = in.u32();
        uint32_t count = in.u32();
        in.u32(); // total count
        NFSFileDesc *desc = found(id);
        if (!desc)
            return;
        ClientFile *file = nullptr;
        if (int err = openFileOf(desc, file))
            return statusOf(err);
        std::unique_ptr<NFSFileAttrib> a(attributesOf(desc));
        if (!a)
            return statusOf(errno);
        // Marks where the status begins. The data is read straight into the reply, so a failed
        // read has to be cut back to here before its error is written.
        uint32_t start = out.size();
        out.u32(0);
        out.fattr2(*a);
        // Keeps 4 bytes free for the length word. With a 24-byte header, 4 bytes of status and 68
        // of attributes, the reply stands at 96; that allows 16,284 bytes of data and makes
        // exactly 16,384 in all.
        uint32_t budget = 16380 > out.size() ? 16380 - out.size() : 0;
        uint32_t n = std::min(count, budget);
        uint32_t lengthAt = out.size();
        out.u32(0);
        // The room is rounded up to a multiple of 4 as XDR requires, 5 bytes taking 8, while only
        // n are read. The length word before it is a placeholder until the real count is known.
        int64_t got = readAt(file, offset, out.reserve((n + 3) & ~3u), n);
        if (got < 0) {
            // Taken before the reply is cut back, so that nothing in between can change it.
            int err = errno;
            out.truncate(start);
            return statusOf(err);
        }
        storeBE32(out.at(lengthAt), uint32_t(got));
        out.endData(lengthAt + 4, uint32_t(got));
        return;
    }
    case 8: { // WRITE
        uint32_t id = in.handleV2();
        in.u32(); // begin offset
        uint32_t offset = in.u32();
        // The begin offset and total count are unused, but must be read to reach the data.
        in.u32(); // total count
        uint32_t n = 0;
        const uint8_t *data = in.opaque(n);
        NFSFileDesc *desc = found(id);
        if (!desc)
            return;
        ClientFile *file = nullptr;
        if (int err = openFileOf(desc, file))
            return statusOf(err);
        if (int err = writeAll(file, offset, data, n))
            return statusOf(err);
        // Version 2 writes are stable.
        if (file->flush() != 0)
            return statusOf(errno);
        // Read after the flush, so the size and times in the reply include this write.
        std::unique_ptr<NFSFileAttrib> a(attributesOf(desc));
        if (!a)
            return statusOf(errno);
        out.u32(0);
        out.fattr2(*a);
        return;
    }
    case 9:    // CREATE
    case 14: { // MKDIR
        uint32_t id = in.handleV2();
        bool tooLong = false;
        std::string name = in.string(kMaxName, tooLong);
        SetRequest s = readSattr();
        NFSFileDesc *dir = found(id);
        if (!dir)
            return;
        if (uint32_t bad = checkName(name, tooLong, 2))
            return out.u32(bad);
        std::string path = childPath(dir, name);
        // MKDIR takes the mode out of s.set here, so the attribute step below leaves it alone;
        // CREATE still has it set there. An existing regular file counts as success because the
        // create is not exclusive.
        if (int err = procedure == 14 ? makeDirectory(path, s.set) : createOrKeep(path, false))
            return statusOf(err);
        if (!applySetAttr(path, s))
            return statusOf(errno);
        return dirOpResult(path, childExportPath(dir, name));
    }
    case 10:   // REMOVE
    case 15: { // RMDIR
        uint32_t id = in.handleV2();
        bool tooLong = false;
        std::string name = in.string(kMaxName, tooLong);
        NFSFileDesc *dir = found(id);
        if (!dir)
            return;
        if (uint32_t bad = checkName(name, tooLong, 2))
            return out.u32(bad);
        if (removeEntry(childPath(dir, name), procedure == 15) != 0)
            return statusOf(errno);
        out.u32(0);
        return;
    }
    case 11: { // RENAME
        uint32_t fromId = in.handleV2();
        bool tooLong1 = false, tooLong2 = false;
        std::string fromName = in.string(kMaxName, tooLong1);
        uint32_t toId = in.handleV2();
        std::string toName = in.string(kMaxName, tooLong2);
        // The lambda found is not used with two handles: called for both, it could write the stale
        // status twice.
        if (!in.good())
            return;
        NFSFileDesc *fromDir = handles_.findByHandle(fromId);
        NFSFileDesc *toDir = handles_.findByHandle(toId);
        if (!fromDir || !toDir)
            return stale();
        if (uint32_t bad = checkName(fromName, tooLong1, 2))
            return out.u32(bad);
        if (uint32_t bad = checkName(toName, tooLong2, 2))
            return out.u32(bad);
        if (renameEntry(fromDir, fromName, toDir, toName) != 0)
            return statusOf(errno);
        out.u32(0);
        return;
    }
    case 12: { // LINK
        uint32_t fileId = in.handleV2();
        uint32_t dirId = in.handleV2();
        bool tooLong = false;
        std::string name = in.string(kMaxName, tooLong);
        if (!in.good())
            return;
        NFSFileDesc *file = handles_.findByHandle(fileId);
        NFSFileDesc *dir = handles_.findByHandle(dirId);
        if (!file || !dir)
            return stale();
        if (uint32_t bad = checkName(name, tooLong, 2))
            return out.u32(bad);
        errno = 0;
        if (!fs_->link(file->path.c_str(), childPath(dir, name).c_str()))
            return statusOf(errno);
        out.u32(0);
        return;
    }
    case 13: { // SYMLINK
        uint32_t id = in.handleV2();
        bool tooLong = false, targetTooLong = false;
        std::string name = in.string(kMaxName, tooLong);
        std::string target = in.string(kMaxName, targetTooLong);
        // The attributes are dropped, but reading them lets found notice a record that ends too
        // early.
        readSattr();
        NFSFileDesc *dir = found(id);
        if (!dir)
            return;
        // A target that is too long is answered with 63, just like a name.
        if (uint32_t bad = checkName(name, tooLong || targetTooLong, 2))
            return out.u32(bad);
        errno = 0;
        if (!fs_->symlink(target.c_str(), childPath(dir, name).c_str()))
            return statusOf(errno);
        out.u32(0);
        return;
    }
    case 16: { // READDIR
        uint32_t id = in.handleV2();
        uint32_t cookie = in.u32();
        uint32_t count = in.u32();
        NFSFileDesc *dir = found(id);
        if (!dir)
            return;
        // Version 2 carries no verifier, so 0 accepts the stored listing for any later page of the
        // same directory.
        uint64_t verifier = 0;
        const std::vector<DirItem> *entries = listDirectory(dir->path, cookie, verifier);
        if (!entries)
            return statusOf(errno);
        uint32_t budget = listingBudget(count);
        out.u32(0);
        uint32_t sent = 0;
        bool eof = true;
        // The cookie is the index of the next entry to send. One past the end of the list skips
        // the loop and gives an empty page marked as the last.
        for (size_t index = cookie; index < entries->size(); index++) {
            const DirItem &e = (*entries)[index];
            // Follow flag, file id, name length, padded name and cookie. A 5-letter name is padded
            // to 8, which makes 24 bytes.
            uint32_t size = 4 + 4 + 4 + ((uint32_t(e.name.size()) + 3) & ~3u) + 4;
            // The extra 8 bytes are the two closing words, end of entries and end of directory,
            // which must still fit after the last entry.
            if (out.size() + size + 8 > budget) {
                eof = false;
                break;
            }
            out.boolean(true);
            out.u32(uint32_t(e.fileid));
            out.string(e.name);
            // Points past this entry, so the client resumes with the next one, and 0 remains the
            // mark of a first page.
            out.u32(uint32_t(index + 1));
            sent++;
        }
        // A count of 64 or less, for example, leaves a budget of 0. The status already written is
        // cut off, keeping the 24-byte header, and 5 takes its place. An empty directory does not
        // come here, since eof stays true.
        if (sent == 0 && !eof) {
            // Not even one entry fits: an empty page would make the client ask forever.
            out.truncate(24);
            return out.u32(5);
        }
        out.boolean(false);
        out.boolean(eof);
        return;
    }
    default:
        out.refuse(Reply::kProcUnavail);
        return;
    }
}
