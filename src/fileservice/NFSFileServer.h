// The program's NFS server: ONC RPC over TCP on one port, serving NFS
// versions 2 and 3 (program 100003), MOUNT versions 1 to 3 (100005) and a fixed
// RQUOTA answer (100011) over one path-based ClientFS.
//
// Every call is answered: a reply of the procedure, or PROG_UNAVAIL,
// PROG_MISMATCH, PROC_UNAVAIL, GARBAGE_ARGS (arguments that run past the
// record) or an RPC_MISMATCH denial. Status values are error numbers in the
// BSD numbering (2 ENOENT, 5 EIO, 13 EACCES, 17 EEXIST, 20 ENOTDIR, 21 EISDIR,
// 22 EINVAL, 27 EFBIG, 28 ENOSPC, 30 EROFS, 63 ENAMETOOLONG, 66 ENOTEMPTY,
// 69 EDQUOT, 70 ESTALE); an error number that NFS has no status for is 5.
//
// What the device relies on: the 32-byte handle with its id at offset 14;
// replies of at most 16,384 bytes (a version 2 READ carries at most 16,380
// bytes less the reply so far, a version 3 READ 16,372 less, READDIR fits
// min(count, 16,384) - 64 bytes); the fixed FSINFO, PATHCONF and RQUOTA
// answers; ACCESS grants what is asked but EXECUTE.
//
// Retries: the last 256 replies are kept with the peer address, xid, program,
// version, procedure and a digest of the arguments of their calls; a call
// equal in all of these gets the stored reply again instead of a second run.
// Another call with an equal xid is a new call.
//
// Paths: a name is a path below its directory without "." or ".." components
// (".", ".." alone mean the directory and its parent in LOOKUP; the root's
// parent is the root); a MNT path may not climb above the root.
//
// Threads: init and start (which blocks) on one thread; every call runs on it.
// stop, admitClient and withdrawClient may come from any thread.
#pragma once

#include "ClientFS.h"
#include "GenericTcpServer.h"
#include "NFSFileHandles.h"
#include "TcpHandler.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

class NFSFileServer {
public:
    static constexpr uint32_t kProgramNfs = 100003;
    static constexpr uint32_t kProgramMount = 100005;
    static constexpr uint32_t kProgramRquota = 100011;
    static constexpr uint32_t kReplyBudget = 16384;
    static constexpr size_t kReplyCacheSize = 256;
    static constexpr uint32_t kMaxName = 1023;

    explicit NFSFileServer(ClientFS *fs, const std::string &listenAddress = "127.0.0.1");
    ~NFSFileServer();
    NFSFileServer(const NFSFileServer &) = delete;
    NFSFileServer &operator=(const NFSFileServer &) = delete;

    // Binds (port 0: the system chooses; a taken port: the next free one up).
    // The port bound, 0 on failure.
    int init(int port);
    // Serves until stop; empties the handle table first.
    void start();
    void stop();
    int port() const { return tcp_.port(); }
    bool isRunning() const { return tcp_.isRunning(); }

    // Admits one device address besides loopback (after it authenticated);
    // localAddress is this computer's address on the link to it.
    void admitClient(const std::string &peer, const std::string &localAddress = "");
    void withdrawClient();
    GenericTcpServer &tcp() { return tcp_; }

    // The call decoder: one complete record in, at most one reply out.
    void processOncRpcCall(const uint8_t *record, uint32_t length, PktSender *sender);

    NFSFileHandles &handles() { return handles_; }
    // errno -> NFS status (never 0).
    static uint32_t nfsStatus(int err);
    // The version 3 write verifier: one per run of the program.
    static uint64_t writeVerifier();

    class Args;
    class Reply;

private:
    struct CachedReply {
        std::string peer;
        uint32_t xid, program, version, procedure;
        uint64_t digest;
        std::vector<uint8_t> reply;
    };

    void dispatch(const uint8_t *record, uint32_t length, uint32_t xid, Reply &out);
    void mountCall(uint32_t version, uint32_t procedure, Args &in, Reply &out);
    void rquotaCall(uint32_t version, uint32_t procedure, Args &in, Reply &out);
    void nfsV2Call(uint32_t procedure, Args &in, Reply &out);
    void nfsV3Call(uint32_t procedure, Args &in, Reply &out);
    void maybeFlush();

    struct DirItem {
        uint64_t fileid;
        std::string name;
    };
    // The entries of a directory for a listing that starts at cookie. A first
    // page (cookie 0) reads the directory and gives the listing a new
    // verifier; later pages with that verifier reuse what was read, so a long
    // listing reads its directory once. Null with errno on failure.
    const std::vector<DirItem> *listDirectory(const std::string &path, uint64_t cookie, uint64_t &verifier);
    // Any change to a directory ends the reuse.
    void forgetListing() { listing_.valid = false; }

    // Helpers shared by both versions.
    NFSFileAttrib *attributesOf(const NFSFileDesc *desc);
    NFSFileAttrib *attributesOf(const std::string &path, uint32_t fallbackId);
    // The one check of a name given with a directory handle, made before
    // anything is looked up: 0, or the status that refuses the name (63 when
    // too long; an empty name, a NUL, a "." or ".." component or nothing but
    // slashes: 22 in version 3, 13 in version 2).
    static uint32_t checkName(const std::string &name, bool tooLong, uint32_t version);
    // LOOKUP's check: checkName, but ".", ".." and "/" name the directory
    // itself or its parent.
    static uint32_t lookupNameStatus(const std::string &name, bool tooLong, uint32_t version);
    static std::string childPath(const NFSFileDesc *dir, const std::string &name);
    static std::string childExportPath(const NFSFileDesc *dir, const std::string &name);
    // Where LOOKUP of name in dir leads ("." and ".." included).
    std::string lookupPath(const NFSFileDesc *dir, const std::string &name);
    int createFile(const std::string &path);
    // READ and WRITE's open file of a descriptor: regular files only (EISDIR,
    // EINVAL for anything else; ESTALE when the path is gone). 0 or an error number.
    int openFileOf(NFSFileDesc *desc, ClientFile *&file);
    // Whether path's parent can hold it: 0 (a folder, or a link the file
    // system resolves), ENOENT or ENOTDIR.
    int parentStatus(const std::string &path);
    // CREATE: makes the file when it is missing; EEXIST when something else
    // stands at path, or anything at all when the create is exclusive.
    // 0 or an error number.
    int createOrKeep(const std::string &path, bool exclusive);
    // MKDIR with the mode asked for (0755 when unset), which is then taken out
    // of `set` so that the attributes applied after leave it. 0 or an error number.
    int makeDirectory(const std::string &path, NFSSetAttrib &set);
    int removeFile(const std::string &path);
    // REMOVE (a file) or RMDIR: closes an open file of that path first and
    // forgets the path's handle once it is gone. 0, or -1 with errno.
    int removeEntry(const std::string &path, bool directory);
    // RENAME: closes the open files of both paths first and moves the handles
    // along. 0, or -1 with errno.
    int renameEntry(const NFSFileDesc *fromDir, const std::string &fromName, const NFSFileDesc *toDir,
                    const std::string &toName);

    // Attributes to change, with the client's "use the server's time" choices.
    struct SetRequest {
        NFSSetAttrib set;
        bool atimeNow = false, mtimeNow = false;
    };
    // Fills in times the client asked the server to choose, and the time it
    // did not name when it named the other. False with errno on failure.
    bool applySetAttr(const std::string &path, SetRequest request);
    int writeAll(ClientFile *file, uint64_t offset, const uint8_t *data, uint32_t count);
    // Reads n bytes at offset into data (null: no room was left), fewer only
    // at the end of the file. The count read, or -1 with errno (0 when unknown).
    static int64_t readAt(ClientFile *file, uint64_t offset, uint8_t *data, uint32_t n);
    // What a READDIR page of count bytes may fill, leaving room for the reply's frame.
    static uint32_t listingBudget(uint32_t count);

    ClientFS *fs_;
    GenericTcpServer tcp_;
    NFSFileHandles handles_;
    time_t lastFlush_ = 0;
    std::deque<CachedReply> replies_;
    struct {
        bool valid = false;
        std::string path;
        uint64_t verifier = 0;
        std::vector<DirItem> entries;
    } listing_;
    uint64_t nextVerifier_ = 1;
    // MNTs not yet ended by UMNT, per peer address; the peer of the call running.
    std::map<std::string, uint32_t> mounts_;
    std::string currentPeer_;
};
