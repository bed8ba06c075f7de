// A ClientFS in front of two others, the first and the second store: every
// operation runs on the first, then on the second with the same arguments;
// a difference between the two results is written to the log, and the caller
// always gets the first store's result with the errno that the first call
// left. The second store is only checked against the first.
//
// Neither store is owned. Not compared: create (open with O_RDWR, O_CREAT,
// O_TRUNC and O_EXCL added), statFS (first store only), the checkpoint and
// flush defaults (neither store's checkpoints are touched). readDir compares
// results and entry counts, not names; getAttr compares presence and sizes.
//
// No locks of its own: calls reach the two stores on the caller's thread.
#pragma once

#include "ClientFS.h"

class DuoFS : public ClientFS {
public:
    DuoFS(ClientFS *first, ClientFS *second) : first_(first), second_(second) {}
    ~DuoFS() override = default;

    int rm(const char *path) override;
    int mkdir(const char *path, mode_t mode) override;
    int rmdir(const char *path) override;
    int rename(const char *oldPath, const char *newPath) override;
    // A DuoClientFile when both stores open the path; null when either fails
    // (a file that only one opened is closed again).
    ClientFile *open(const char *path, int flags, mode_t mode) override;
    int readDir(const char *path, std::list<NFSEntry *> *entries) override;
    ClientFile *create(const char *path, int flags, mode_t mode) override;
    NFSFileAttrib *getAttr(const char *path) override;
    bool setAttr(const char *path, const NFSSetAttrib &attributes) override;
    std::string readLink(const char *path) override;
    bool link(const char *existingPath, const char *newPath) override;
    bool symlink(const char *target, const char *path) override;
    int statFS(struct statfs *out) override;

private:
    ClientFS *first_;
    ClientFS *second_;
};
