// The FUSE bridge: one ClientFS shown on this computer as a mounted volume,
// through libfuse 2.9's high-level interface (operations table of API
// version 26: its 38 callbacks and the flag word behind them).
//
// libfuse is not linked: it is loaded at run time with dlopen("libfuse.so.2"),
// so the program starts without it and isFuseAvailable() says whether it was
// found. Only fuse_opt_add_arg and fuse_main_real are called.
//
// The bridge is a set of free functions over process-wide state: the served
// file system (not owned), the mount point, a map of open files (handle ->
// ClientFile, owned from open/create until release or unmount), a map of
// open directories (handle -> path) and a handle counter that starts at 1 and
// is never reset, so handles stay unique across mounts. One volume is mounted
// at a time.
//
// Threads: the FUSE loop runs single-threaded ("-s") on a thread of its own
// (fuseServerMain); every callback runs there, one after the other, so the
// maps need no lock. isFuseMounted, waitFuseUnmount and canUnmountFuse may be
// called from any thread (they read atomics). setFuseClientFS and
// setFuseMountPoint are called before the FUSE thread starts.
//
// Typical use (the host's system-call thread, repotool mount):
//     if (isFuseAvailable() && startFuseMount(&fs, "/mnt/x")) {
//         ...
//         if (canUnmountFuse()) unmountFuse(false);   // or unmountFuse(true)
//     }
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <vector>

class ClientFS;
class NFSFileAttrib;
struct fuse_operations;

// True when libfuse 2.9 could be loaded and offers what the bridge calls.
bool isFuseAvailable();

void setFuseClientFS(ClientFS *fs);
// Keeps a copy of the path; the previous copy is freed.
void setFuseMountPoint(const char *path);
// A read-only mount ("-oro"): the kernel refuses every change with EROFS.
void setFuseReadOnly(bool readOnly);

// Entry of the FUSE thread (argument unused): mounts, serves every callback
// and returns null when the volume is unmounted (or could not be mounted).
void *fuseServerMain(void *unused);

// Set by the init callback, cleared when the FUSE loop has returned.
bool isFuseMounted();
// Waits up to `limit` steps of 1 ms for the mounted flag to clear: true when
// it cleared before the last step; false for limit 0.
bool waitFuseUnmount(int limit);
// True when no file is open through the mount and no directory but "/" is.
bool canUnmountFuse();

// Convenience for callers that do not manage the thread themselves: sets the
// file system and mount point, starts the FUSE thread and waits (up to 5 s)
// for init. False when FUSE is unavailable, a volume is already served, or
// the mount failed (the thread has then been joined).
bool startFuseMount(ClientFS *fs, const std::string &mountPoint, bool readOnly = false);
// Unmounts the volume started by startFuseMount and joins the FUSE thread.
// Unforced: refused (false, errno EBUSY) unless canUnmountFuse(); forced: a
// lazy unmount, so the loop ends once the last user lets go. True when the
// loop has returned.
bool unmountFuse(bool force);

// How long `fusermount -u` may take before it is killed with its group.
constexpr int kFusermountLimitMs = 30000;
// Runs `fusermount -u [-z] PATH` (first on PATH) in a process group of its
// own with only the standard descriptors: its exit status, or -1 (errno
// ETIMEDOUT when it was killed past limitMs).
int runFusermount(const std::string &path, bool lazy, int limitMs);

// The argument vector given to fuse_main_real for a mount point.
std::vector<std::string> fuseMountArguments(const std::string &mountPoint, bool readOnly);
// Attributes to a stat record: type and permission bits (owner's bits also
// given to group and others, no sticky bit), uid/gid 0, st_ino the file id + 1
// (never 0), st_blocks in 512-byte units of the file's size.
void fuseStatFromAttributes(const NFSFileAttrib &attributes, struct stat *out);
// File-system figures to the record FUSE wants: the counts whole, the name
// length capped at the 1024 bytes the kernel passes (1024 when none is given).
void fuseStatvfsFromStatfs(const struct statfs &in, struct statvfs *out);

// The operations table (filled on first use); its callbacks work on the
// served file system and may be called directly by tests without a mount.
const fuse_operations *fuseOperations();

// Number of files and directories open through the mount (tests).
size_t fuseOpenFileCount();
size_t fuseOpenDirectoryCount();
