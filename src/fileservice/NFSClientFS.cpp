/*
 * Runs file operations on a remote export as NFS version 2 calls over one TCP connection. The
 * constructor connects and mounts, which yields root_; an operation packs its arguments with Args
 * and hands them to call, which numbers and sends the request and leaves the Reply positioned just
 * past the status word for the caller to decode. Calls run one at a time under a mutex shared by
 * all clients, and a failed operation sets errno. A broken stream closes the socket for good, so
 * later calls fail with EIO.
 */
#include "NFSClientFS.h"

#include "BigEndian.h"
#include "Log.h"
#include "NFSClientFile.h"
#include "NFSStatus.h"
#include "SocketUtils.h"
#include "Xdr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every call of every NFSClientFS, from send to the end of its reply.
std::mutex &callMutex()
{
    // Not recursive: nothing that runs inside call may issue another call. A client waiting for
    // its reply also holds up every other client in the process.
    static std::mutex mutex;
    return mutex;
}

enum : uint32_t {
    kMountMnt = 1,
    kMountUmnt = 3,
    kNfsSetAttr = 2,
    kNfsLookup = 4,
    kNfsRead = 6,
    kNfsWrite = 8,
    kNfsCreate = 9,
    kNfsRemove = 10,
    kNfsRename = 11,
    kNfsMkdir = 14,
    kNfsRmdir = 15,
    kNfsReadDir = 16,
};

// The call header: xid, CALL, RPC version 2, program, version, procedure and
// two AUTH_NULL words pairs.
constexpr uint32_t kCallHeaderSize = 40;

// Arguments of a call, in XDR.
struct Args {
    std::vector<uint8_t> b;

    Args &u32(uint32_t v)
    {
        uint8_t w[4];
        storeBE32(w, v);
        b.insert(b.end(), w, w + 4);
        return *this;
    }
    Args &opaque(const void *data, size_t n)
    {
        u32(uint32_t(n));
        const uint8_t *p = static_cast<const uint8_t *>(data);
        b.insert(b.end(), p, p + n);
        // Zero padding to the next multiple of four: 5 bytes get (4 - 1) % 4 = 3, and 8 get none
        // thanks to the outer remainder. The length word counts only the real bytes.
        b.resize(b.size() + (4 - n % 4) % 4, 0);
        return *this;
    }
    Args &name(const char *path) { return opaque(path, path ? strlen(path) : 0); }
    Args &handle(uint32_t id)
    {
        xdrAppendFileHandleV2(b, id);
        return *this;
    }
    // sattr; all ones leaves a field as it is. Times in real microseconds.
    Args &sattr(const NFSSetAttrib &s)
    {
        // The wire size has 32 bits, so the unset mark is translated rather than cut, and larger
        // sizes have to be refused before this point, as setAttr does.
        u32(s.mode).u32(s.uid).u32(s.gid).u32(s.size == NFSSetAttrib::kUnset64 ? 0xFFFFFFFFu : uint32_t(s.size));
        for (const NFSTime *t : {&s.atime, &s.mtime}) {
            u32(t->seconds);
            // 250000000 ns goes out as 250000. The unset mark passes undivided, since division
            // would turn it into an ordinary time.
            u32(t->seconds == NFSSetAttrib::kUnset32 || t->nseconds == NFSSetAttrib::kUnset32 ? t->nseconds
                                                                                                : t->nseconds / 1000);
        }
        return *this;
    }
};

// The attributes that mkdir and create send: the mode, owner root, both
// times now.
NFSSetAttrib newObjectAttributes(mode_t mode, bool withSize)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    NFSSetAttrib s;
    s.mode = uint32_t(mode & 0xFFFF);
    s.uid = 0;
    s.gid = 0;
    if (withSize)
        s.size = 0;
    s.atime = {uint32_t(now.tv_sec), uint32_t(now.tv_nsec)};
    s.mtime = s.atime;
    return s;
}

} // namespace

int NFSClientFS::errnoOfStatus(uint32_t status)
{
    return NFSStatus::toErrno(status);
}

NFSClientFS::NFSClientFS(int port, const char *host, const char *exportPath)
{
    // Two clients made at the same moment must not share xids.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&xid_), sizeof(xid_)) != 1) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        xid_ = uint32_t(now.tv_nsec) ^ uint32_t(getpid()) ^ uint32_t(reinterpret_cast<uintptr_t>(this));
    }
    ignoreSigPipe();
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        VLOG("ERROR: NFSClientFS::NFSClientFS: Socket creation error");
        // The destructor does not run for an object whose constructor throws, so each later
        // failure closes the socket itself first.
        throw -1;
    }
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        VLOG("ERROR: NFSClientFS::NFSClientFS: Server resolution error");
        dropConnection();
        throw -1;
    }
    server_ = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    freeaddrinfo(found);
    server_.sin_port = htons(uint16_t(port));
    bindReservedPort();
    if (connect_timeout(socket_, reinterpret_cast<sockaddr *>(&server_), sizeof(server_), kConnectTimeoutSeconds,
                        false) != 0) {
        VLOG("ERROR: NFSClientFS::NFSClientFS: ERROR connecting: %s", strerror(errno));
        dropConnection();
        throw -1;
    }
    int one = 1;
    int res = setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (res != 0)
        VLOG("ERROR: NFSClientFS::NFSClientFS: setsockopt(TCP_NODELAY) failed; res = %d, error = '%s'", res,
             strerror(errno));
    // Kept for the destructor, which has to name the same path when it unmounts. A null path
    // mounts the root.
    exportPath_ = exportPath ? exportPath : "/";
    Args args;
    args.name(exportPath_.c_str());
    Reply reply;
    if (call(100005, kMountMnt, args.b, reply) != 0) {
        dropConnection();
        throw -1;
    }
    root_ = xdrGetFileHandleV2(reply.data, reply.position, reply.length);
    if (root_ == kXdrBadHandle) {
        VLOG("ERROR: NFSClientFS::NFSClientFS: the mount reply holds no handle");
        dropConnection();
        throw -1;
    }
}

NFSClientFS::~NFSClientFS()
{
    // The outcome is ignored, as the connection closes either way. A server that stays silent
    // delays destruction by the reply timeout.
    if (socket_ >= 0) {
        Reply reply;
        // The mounted path, as MNT named it.
        call(100005, kMountUmnt, Args().name(exportPath_.c_str()).b, reply);
    }
    dropConnection();
}

void NFSClientFS::bindReservedPort()
{
    // NFS servers admit loopback clients from reserved ports only; without
    // the right to bind one the system's choice is tried anyway.
    int one = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    uint16_t start = 0;
    RAND_bytes(reinterpret_cast<unsigned char *>(&start), sizeof(start));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Starts at a random offset and wraps, so each port of the range is tried at most once and
    // clients starting together seldom meet. In a range of 8, a start of 6 gives offsets 6, 7, 0
    // and so on up to 5.
    for (int i = 0; i < kReservedPorts; i++) {
        local.sin_port = htons(uint16_t(kFirstReservedPort + (start + i) % kReservedPorts));
        if (bind(socket_, reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0)
            return;
        // Lacking the right applies to the whole range, so going on is pointless; the socket stays
        // unbound and connect picks a port.
        if (errno == EACCES || errno == EPERM)
            return;
    }
}

// May be called twice. The -1 makes every later sendReceive return EIO, and nothing here opens the
// socket again.
void NFSClientFS::dropConnection()
{
    if (socket_ >= 0)
        close_socket(socket_, false);
    socket_ = -1;
}

// Returns 0 or an errno value and stores the same in errno, which is thus reset to 0 on success.
// The lock covers xid_, the socket and lateXids_ until the reply is in, so the next record on the
// stream is this call's own reply or a late one.
int NFSClientFS::call(uint32_t program, uint32_t procedure, const std::vector<uint8_t> &args, Reply &reply)
{
    std::lock_guard<std::mutex> lock(callMutex());
    uint32_t xid = ++xid_;
    uint8_t request[kBufferSize];
    uint32_t length = 0;
    // Checked before the arguments are copied: together with the 40 header bytes they must fit
    // kBufferSize. A name that is too long ends here as EINVAL with nothing sent.
    if (args.size() > kBufferSize - kCallHeaderSize ||
        !xdrPutCallHeader(request, length, kBufferSize, xid, program, procedure)) {
        errno = EINVAL;
        return EINVAL;
    }
    if (!args.empty())
        memcpy(request + length, args.data(), args.size());
    length += uint32_t(args.size());
    int err = sendReceive(request, length, xid, reply);
    errno = err;
    return err;
}

// Fills out with n bytes or returns an errno value; got tells how far it came, from which
// sendReceive sees whether a record had begun. The timeout covers each wait for more bytes, not
// the whole read. An n of 0 succeeds at once, as for an empty fragment.
int NFSClientFS::receiveExact(uint8_t *out, uint32_t n, uint32_t &got)
{
    got = 0;
    while (got < n) {
        pollfd p{socket_, POLLIN, 0};
        int ready = poll(&p, 1, replyTimeoutMs_);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return ETIMEDOUT;
        if (ready < 0)
            return errno;
        ssize_t r = recv(socket_, out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        // An orderly close by the peer, reported as an error code so that callers have one kind of
        // failure to handle.
        if (r == 0)
            return ECONNRESET;
        got += uint32_t(r);
    }
    return 0;
}

int NFSClientFS::sendReceive(const uint8_t *request, uint32_t length, uint32_t xid, Reply &reply)
{
    if (socket_ < 0) {
        VLOG("ERROR: NFSClientFS::sendReceive: the connection is closed");
        return EIO;
    }
    uint8_t marked[4 + kBufferSize];
    // The request goes as a single fragment marked last: 100 bytes get the header 0x80000064.
    storeBE32(marked, length | 0x80000000u);
    memcpy(marked + 4, request, length);
    uint32_t sent = 0;
    while (sent < length + 4) {
        ssize_t n = send(socket_, marked + sent, length + 4 - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            VLOG("ERROR: NFSClientFS::sendReceive: Could not send request.");
            // Part of a record may be on its way: the stream is lost.
            dropConnection();
            return EIO;
        }
        sent += uint32_t(n);
    }
    for (;;) {
        // One record: fragments until the one marked last, at most kBufferSize in all.
        reply.length = 0;
        bool last = false;
        bool first = true;
        while (!last) {
            uint8_t header[4];
            uint32_t got = 0;
            int err = receiveExact(header, 4, got);
            // Silence before the first byte of a record leaves the stream at a record boundary, so
            // the connection is kept and the xid noted. A timeout after some bytes falls through
            // and drops it, since the rest would later be read as a header.
            if (err == ETIMEDOUT && first && got == 0) {
                VLOG("ERROR: NFSClientFS::sendReceive: no reply within %d ms (xid %x)", replyTimeoutMs_, xid);
                lateXids_.push_back(xid);
                if (lateXids_.size() > kLateXids)
                    lateXids_.pop_front();
                return EIO;
            }
            if (err != 0) {
                if (err == ECONNRESET)
                    VLOG("ERROR: NFSClientFS::sendReceive: socket closed (0)");
                else
                    VLOG("ERROR: NFSClientFS::sendReceive: recvfrom returned an error(0): %s", strerror(err));
                dropConnection();
                return EIO;
            }
            first = false;
            uint32_t word = loadBE32(header);
            last = (word & 0x80000000u) != 0;
            uint32_t size = word & 0x7FFFFFFFu;
            // Compared by subtraction so that a large size cannot overflow a sum; reply.length
            // never exceeds kBufferSize, so nothing wraps. With 100 bytes free, a fragment of 100
            // passes and one of 101 drops the connection.
            if (size > kBufferSize - reply.length) {
                VLOG("ERROR: NFSClientFS::sendReceive: a reply of more than %u bytes", kBufferSize);
                dropConnection();
                return EIO;
            }
            err = receiveExact(reply.data + reply.length, size, got);
            if (err != 0) {
                if (err == ECONNRESET)
                    VLOG("ERROR: NFSClientFS::sendReceive: socket closed");
                else
                    VLOG("ERROR: NFSClientFS::sendReceive: recvfrom returned an error: %s", strerror(err));
                dropConnection();
                return EIO;
            }
            reply.length += size;
        }
        uint32_t position = 0, replyXid = 0;
        // The xid is read ahead of the full parse to sort out late replies. Say call 7 timed out:
        // call 8 reads the reply to 7, strikes 7 off the list and goes round for the next record
        // with a fresh timeout.
        if (xdrGetXid(reply.data, position, reply.length, replyXid) && replyXid != xid) {
            auto late = std::find(lateXids_.begin(), lateXids_.end(), replyXid);
            if (late != lateXids_.end()) {
                // The answer to a call that already gave up: not ours.
                lateXids_.erase(late);
                continue;
            }
            VLOG("ERROR: CLIENT: Wrong XID.");
            return EIO;
        }
        position = 0;
        if (!xdrParseReplyHeader(reply.data, position, reply.length, replyXid)) {
            VLOG("ERROR: CLIENT: Failed to parse RPC response header.");
            return EIO;
        }
        if (position >= reply.length) {
            VLOG("ERROR: NFSClientFS::sendReceive: Invalid response from server.");
            return EIO;
        }
        uint32_t status = 0;
        if (!xdrGetUint32(reply.data, position, reply.length, status)) {
            VLOG("ERROR: NFSClientFS::sendReceive: Invalid response from server.");
            return EIO;
        }
        reply.position = position;
        if (status != 0) {
            VLOG("ERROR: CLIENT: Server reports that the operation was unsuccessful.");
            return errnoOfStatus(status);
        }
        return 0;
    }
}

// The path goes out as a single name under root_, slashes included; nothing here walks it
// directory by directory. lookup, mkdir, rmdir, rename and create do the same.
int NFSClientFS::rm(const char *path)
{
    Reply reply;
    return call(100003, kNfsRemove, Args().handle(root_).name(path).b, reply) == 0 ? 0 : -1;
}

int NFSClientFS::mkdir(const char *path, mode_t mode)
{
    Reply reply;
    // A directory has no size to set.
    return call(100003, kNfsMkdir, Args().handle(root_).name(path).sattr(newObjectAttributes(mode, false)).b,
                reply) == 0
               ? 0
               : -1;
}

int NFSClientFS::rmdir(const char *path)
{
    Reply reply;
    return call(100003, kNfsRmdir, Args().handle(root_).name(path).b, reply) == 0 ? 0 : -1;
}

int NFSClientFS::rename(const char *oldPath, const char *newPath)
{
    Reply reply;
    return call(100003, kNfsRename, Args().handle(root_).name(oldPath).handle(root_).name(newPath).b, reply) == 0
               ? 0
               : -1;
}

// Writes handle even when the reply is too short, so it counts only after a return of 0. The
// attributes are decoded into scratch when the caller wants none, so that a truncated reply still
// fails.
int NFSClientFS::lookup(const char *path, uint32_t &handle, NFSFileAttrib *attributes)
{
    Reply reply;
    if (call(100003, kNfsLookup, Args().handle(root_).name(path).b, reply) != 0)
        return -1;
    handle = xdrGetFileHandleV2(reply.data, reply.position, reply.length);
    NFSFileAttrib scratch;
    if (handle == kXdrBadHandle ||
        !xdrGetFileAttribV2(reply.data, reply.position, reply.length, attributes ? *attributes : scratch)) {
        VLOG("ERROR: CLIENT: Response is too short.");
        errno = EIO;
        return -1;
    }
    return 0;
}

NFSFileAttrib *NFSClientFS::getAttr(const char *path)
{
    uint32_t handle = 0;
    auto *attributes = new NFSFileAttrib();
    if (lookup(path, handle, attributes) != 0) {
        // delete may change errno, so the value from lookup is held over it.
        int err = errno;
        delete attributes;
        errno = err;
        return nullptr;
    }
    return attributes;
}

bool NFSClientFS::setAttr(const char *path, const NFSSetAttrib &attributes)
{
    // 0xFFFFFFFF itself is refused too, because on the wire it means leave the size alone;
    // 4294967294 is the largest size that passes.
    if (attributes.size != NFSSetAttrib::kUnset64 && attributes.size >= 0xFFFFFFFFull) {
        errno = EFBIG;
        return false;
    }
    uint32_t handle = 0;
    if (lookup(path, handle, nullptr) != 0)
        return false;
    Reply reply;
    return call(100003, kNfsSetAttr, Args().handle(handle).sattr(attributes).b, reply) == 0;
}

ClientFile *NFSClientFS::open(const char *path, int flags, mode_t mode)
{
    int access = flags & O_ACCMODE;
    // Both access bits set is no valid mode. The other flags are refused rather than silently
    // ignored.
    if (access == O_ACCMODE || (flags & (O_NONBLOCK | O_SYNC | O_NOCTTY | O_DSYNC)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    uint32_t handle = 0;
    NFSFileAttrib attributes;
    if (lookup(path, handle, &attributes) != 0) {
        // Only a definite ENOENT leads to create; a timeout says nothing about whether the file
        // exists.
        if (errno == ENOENT && (flags & O_CREAT))
            return create(path, flags, mode);
        return nullptr;
    }
    if ((flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return nullptr;
    }
    // With O_RDONLY the truncate flag is ignored and the file keeps its contents.
    if ((flags & O_TRUNC) && access != O_RDONLY) {
        // Truncation only: the mode and owner of an existing file stay.
        NFSSetAttrib truncate;
        truncate.size = 0;
        Reply reply;
        if (call(100003, kNfsSetAttr, Args().handle(handle).sattr(truncate).b, reply) != 0)
            return nullptr;
        xdrGetFileAttribV2(reply.data, reply.position, reply.length, attributes);
    }
    return new NFSClientFile(this, handle, attributes, access == O_RDONLY || access == O_RDWR, access != O_RDONLY,
                             (flags & O_APPEND) != 0);
}

ClientFile *NFSClientFS::create(const char *path, int flags, mode_t mode)
{
    // A version 2 CREATE of an existing file empties it: look first, and
    // leave what is there, as a local create does.
    uint32_t existing = 0;
    if (lookup(path, existing, nullptr) == 0) {
        errno = EEXIST;
        return nullptr;
    }
    // After a timeout or other error the file may still exist, and CREATE would empty it.
    if (errno != ENOENT)
        return nullptr;
    Reply reply;
    if (call(100003, kNfsCreate, Args().handle(root_).name(path).sattr(newObjectAttributes(mode, true)).b, reply) !=
        0)
        return nullptr;
    uint32_t handle = xdrGetFileHandleV2(reply.data, reply.position, reply.length);
    NFSFileAttrib attributes;
    if (handle == kXdrBadHandle || !xdrGetFileAttribV2(reply.data, reply.position, reply.length, attributes)) {
        VLOG("ERROR: CLIENT: Response is too short.");
        errno = EIO;
        return nullptr;
    }
    int access = flags & O_ACCMODE;
    return new NFSClientFile(this, handle, attributes, access == O_RDWR, access != O_RDONLY, (flags & O_APPEND) != 0);
}

// Entries already in the list are deleted, so they must be heap objects nobody else frees. On a
// failure part way, those read so far stay in the list for the caller.
int NFSClientFS::readDir(const char *path, std::list<NFSEntry *> *entries)
{
    for (NFSEntry *e : *entries)
        delete e;
    entries->clear();
    uint32_t dir = 0;
    if (lookup(path, dir, nullptr) != 0)
        return -1;
    // Cookie 0 asks for the start; after each page the last entry's cookie says where the next
    // begins. If a page ends with cookie 12 and no end mark, the next call sends 12.
    uint32_t cookie = 0;
    for (;;) {
        Reply reply;
        if (call(100003, kNfsReadDir, Args().handle(dir).u32(cookie).u32(kReadDirCount).b, reply) != 0)
            return -1;
        uint32_t follows = 0;
        size_t added = 0;
        bool good = true;
        // A nonzero word announces each entry and 0 ends the list. good turns false here if the
        // word itself is cut off, which tells that case from a proper end.
        while ((good = xdrGetUint32(reply.data, reply.position, reply.length, follows)) && follows != 0) {
            uint32_t before = reply.position;
            auto *entry = new NFSEntry(nullptr, reply.data, reply.position, reply.length);
            // A position that did not move means the entry could not be decoded.
            if (reply.position == before) {
                delete entry;
                good = false;
                break;
            }
            cookie = uint32_t(entry->cookie);
            entries->push_back(entry);
            added++;
        }
        uint32_t eof = 0;
        // The end mark must be the last word of the reply; bytes left over mean the page was
        // misread.
        if (!good || !xdrGetUint32(reply.data, reply.position, reply.length, eof) || reply.position != reply.length) {
            VLOG("ERROR: NFSClientFS::readDir: a malformed directory listing");
            errno = EIO;
            return -1;
        }
        if (eof != 0)
            return 0;
        if (added == 0) {
            // No entry and no end: there is no cookie to go on from.
            VLOG("ERROR: NFSClientFS::readDir: a listing page without entries or end");
            errno = EIO;
            return -1;
        }
    }
}

// This and the three methods below send nothing to the server: they fail with ENOTSUP whatever the
// arguments.
std::string NFSClientFS::readLink(const char *)
{
    errno = ENOTSUP;
    return std::string();
}

bool NFSClientFS::link(const char *, const char *)
{
    errno = ENOTSUP;
    return false;
}

bool NFSClientFS::symlink(const char *, const char *)
{
    errno = ENOTSUP;
    return false;
}

int NFSClientFS::statFS(struct statfs *)
{
    errno = ENOTSUP;
    return -1;
}
