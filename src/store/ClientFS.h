// Path-based file system. Paths are relative to the file system's root, with or
// without a leading "/"; "/" alone names the root. Int results are 0 on success
// and -1 with errno set on failure.
#pragma once

#include "ClientFile.h"
#include "NFSEntry.h"
#include "NFSFileAttrib.h"
#include "NFSSetAttrib.h"

#include <list>
#include <string>
#include <sys/types.h>
#include <sys/vfs.h>

class ClientFS {
public:
    virtual int rm(const char *path) = 0;
    virtual int mkdir(const char *path, mode_t mode) = 0;
    virtual int rmdir(const char *path) = 0;
    virtual int rename(const char *oldPath, const char *newPath) = 0;
    // The caller owns the result: close it, then delete it.
    virtual ClientFile *open(const char *path, int flags, mode_t mode) = 0;
    // Appends new entries that the caller deletes.
    virtual int readDir(const char *path, std::list<NFSEntry *> *entries) = 0;
    virtual ClientFile *create(const char *path, int flags, mode_t mode) = 0;
    // The caller deletes the result; null with errno on failure.
    virtual NFSFileAttrib *getAttr(const char *path) = 0;
    virtual bool setAttr(const char *path, const NFSSetAttrib &attributes) = 0;
    // Empty on failure.
    virtual std::string readLink(const char *path) = 0;
    virtual bool link(const char *existingPath, const char *newPath) = 0;
    virtual bool symlink(const char *target, const char *path) = 0;
    virtual int statFS(struct statfs *out) = 0;
    // Whether path still names the file that `file` has open (after a rename
    // over it or an unlink it does not). File systems whose files only their
    // own callers change keep the default.
    virtual bool isSameFile(const char *path, ClientFile *file)
    {
        (void)path;
        (void)file;
        return true;
    }
    // File systems that keep no checkpoints use these defaults.
    virtual int openNewCheckpoint() { return 0; }
    virtual int closeCheckpoint() { return 0; }
    virtual bool isCheckpointOpen() { return true; }
    virtual bool flush() { return true; }
    virtual ~ClientFS() = default;
};
