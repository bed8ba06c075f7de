// A folder of this computer served through the ClientFS interface. Every
// operation is one system call on the root joined with the given path; its
// result and errno are passed on unchanged.
#pragma once

#include "ClientFS.h"

#include <string>

class LocalClientFS : public ClientFS {
public:
    explicit LocalClientFS(const char *root);
    ~LocalClientFS() override = default;

    int rm(const char *path) override;
    int mkdir(const char *path, mode_t mode) override;
    int rmdir(const char *path) override;
    int rename(const char *oldPath, const char *newPath) override;
    ClientFile *open(const char *path, int flags, mode_t mode) override;
    int readDir(const char *path, std::list<NFSEntry *> *entries) override;
    ClientFile *create(const char *path, int flags, mode_t mode) override;
    NFSFileAttrib *getAttr(const char *path) override;
    bool setAttr(const char *path, const NFSSetAttrib &attributes) override;
    std::string readLink(const char *path) override;
    bool link(const char *existingPath, const char *newPath) override;
    bool symlink(const char *target, const char *path) override;
    int statFS(struct statfs *out) override;

    const std::string &root() const { return root_; }

private:
    // The root, then "/" unless the path already starts with one, then the path.
    // Nothing else is normalised.
    std::string fullPath(const char *path) const;

    std::string root_;
};
