// A ClientFS whose files live on an NFS server: MOUNT version 1 of one
// exported folder, then every path operation as one NFS version 2 call under
// that folder's handle, over one TCP connection with record marking. A whole
// relative path goes as one name under the root handle; the program's own NFS
// server joins it to the root's path (other servers take single names only).
//
// Calls: an RPC call header (xid, CALL, RPC version 2, program, version 1 for
// MOUNT and 2 for NFS, procedure, AUTH_NULL credential and verifier) and the
// arguments, built in a 16,384-byte buffer; the reply, one record of one or
// more fragments, is assembled in a buffer of the same size (a longer record
// fails the call and drops the connection, whose stream can no longer be
// trusted). Each wait for reply bytes is bounded by the reply time-out (10 s).
// A call that timed out before any of its reply arrived keeps the connection:
// its xid is remembered and a late reply to it is skipped by a later call.
//
// Limits of version 2: offsets and sizes are 32-bit, so a position, a write or
// a size that does not fit fails with EFBIG instead of wrapping.
//
// The connection comes from a reserved source port (600 to 1023) when the
// process may bind one, as NFS servers expect of trusted clients.
//
// Errors: every failed operation sets errno: the NFS status (BSD numbering)
// turned into this system's number, EIO for a broken or unexpected reply,
// ENOTSUP for readLink, link, symlink and statFS, which are not sent.
//
// Threads: one process-wide mutex serialises every call of every
// NFSClientFS, so threads may share one; each NFSClientFile is used by one
// thread at a time. The file objects handed out must be deleted before the
// NFSClientFS.
#pragma once

#include "ClientFS.h"

#include <cstdint>
#include <deque>
#include <netinet/in.h>
#include <string>
#include <vector>

class NFSClientFS : public ClientFS {
public:
    static constexpr uint32_t kBufferSize = 16384;
    static constexpr uint32_t kReadDirCount = 16384;
    static constexpr int kConnectTimeoutSeconds = 5;
    static constexpr int kReplyTimeoutMs = 10000;
    // Late replies are remembered for this many timed-out calls.
    static constexpr size_t kLateXids = 64;
    // The source port is bound in 600..1023 when the process may.
    static constexpr int kFirstReservedPort = 600;
    static constexpr int kReservedPorts = 424;

    // Connects to host:port and mounts exportPath; throws -1 on any failure.
    NFSClientFS(int port, const char *host, const char *exportPath);
    ~NFSClientFS() override;
    NFSClientFS(const NFSClientFS &) = delete;
    NFSClientFS &operator=(const NFSClientFS &) = delete;

    int rm(const char *path) override;
    int mkdir(const char *path, mode_t mode) override;
    int rmdir(const char *path) override;
    int rename(const char *oldPath, const char *newPath) override;
    ClientFile *open(const char *path, int flags, mode_t mode) override;
    int readDir(const char *path, std::list<NFSEntry *> *entries) override;
    // Sends CREATE: an existing file is truncated, not refused.
    ClientFile *create(const char *path, int flags, mode_t mode) override;
    NFSFileAttrib *getAttr(const char *path) override;
    bool setAttr(const char *path, const NFSSetAttrib &attributes) override;
    std::string readLink(const char *path) override;
    bool link(const char *existingPath, const char *newPath) override;
    bool symlink(const char *target, const char *path) override;
    int statFS(struct statfs *out) override;

    // A call and its reply. `args` are the call's arguments; on success
    // `reply` holds the whole reply and `position` is just past its status
    // word. 0, or the error number (also left in errno).
    struct Reply {
        uint8_t data[kBufferSize];
        uint32_t length = 0;
        uint32_t position = 0;
    };
    int call(uint32_t program, uint32_t procedure, const std::vector<uint8_t> &args, Reply &reply);

    uint32_t rootHandle() const { return root_; }
    // The xid of the last call.
    uint32_t lastXid() const { return xid_; }
    // Test hook: a shorter wait for reply bytes.
    void setReplyTimeout(int milliseconds) { replyTimeoutMs_ = milliseconds; }

    // BSD-numbered NFS status -> this system's error number (EIO when unknown).
    static int errnoOfStatus(uint32_t status);

private:
    int sendReceive(const uint8_t *request, uint32_t length, uint32_t xid, Reply &reply);
    // 0 when n bytes arrived; else the error number; `got` counts what came.
    int receiveExact(uint8_t *out, uint32_t n, uint32_t &got);
    void dropConnection();
    void bindReservedPort();
    // LOOKUP of path: its handle and, when wanted, its attributes.
    int lookup(const char *path, uint32_t &handle, NFSFileAttrib *attributes);

    int socket_ = -1;
    sockaddr_in server_{};
    uint32_t root_ = 0;
    std::string exportPath_;
    uint32_t xid_ = 0;
    std::deque<uint32_t> lateXids_;
    int replyTimeoutMs_ = kReplyTimeoutMs;
};
