#pragma once

#include "ClientFS.h"

// An older revision as served (mount --rev, nfs-serve --rev): every call goes
// to the file system, which refuses changes there; it claims an open
// checkpoint so that neither the mount nor a client's MNT/UMNT opens or
// closes a revision.
class RevisionView : public ClientFS {
public:
    explicit RevisionView(ClientFS *fs) : fs_(fs) {}
    int rm(const char *path) override { return fs_->rm(path); }
    int mkdir(const char *path, mode_t mode) override { return fs_->mkdir(path, mode); }
    int rmdir(const char *path) override { return fs_->rmdir(path); }
    int rename(const char *from, const char *to) override { return fs_->rename(from, to); }
    ClientFile *open(const char *path, int flags, mode_t mode) override { return fs_->open(path, flags, mode); }
    int readDir(const char *path, std::list<NFSEntry *> *entries) override { return fs_->readDir(path, entries); }
    ClientFile *create(const char *path, int flags, mode_t mode) override { return fs_->create(path, flags, mode); }
    NFSFileAttrib *getAttr(const char *path) override { return fs_->getAttr(path); }
    bool setAttr(const char *path, const NFSSetAttrib &a) override { return fs_->setAttr(path, a); }
    std::string readLink(const char *path) override { return fs_->readLink(path); }
    bool link(const char *from, const char *to) override { return fs_->link(from, to); }
    bool symlink(const char *target, const char *path) override { return fs_->symlink(target, path); }
    int statFS(struct statfs *out) override { return fs_->statFS(out); }
    int openNewCheckpoint() override { return 0; }
    int closeCheckpoint() override { return 0; }
    bool isCheckpointOpen() override { return true; }
    bool flush() override { return fs_->flush(); }

private:
    ClientFS *fs_;
};
