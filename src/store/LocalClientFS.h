// A folder of this computer served through the ClientFS interface. Each
// operation is the system call of the same name, with its result and errno
// passed on, but every path is resolved beneath the root:
//  - what is opened (open, create, readDir, and the objects getAttr, readLink
//    and setAttr describe or change) is resolved by openat2 with
//    RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS on a descriptor of the root;
//  - rm, rmdir, mkdir, rename, link and symlink resolve the folder holding the
//    last component that way and then act on the entry itself with the *at
//    call on that folder's descriptor (a link in the last place is never
//    followed).
// A path that would leave the root (a "..", an absolute link, or a relative
// link that climbs out of it) fails with -1 and EXDEV and changes nothing;
// "a/../b" inside the root and leading or repeated "/" work as usual. Without
// openat2 (ENOSYS) every path below the root fails: nothing is served unchecked.
// Links made by symlink() with an absolute target still store the root joined
// with the target, and readLink hands back the caller's text; clients that
// read links resolve them themselves, so following such a link here fails too.
//
// The root descriptor is opened at construction, or at first use when the root
// did not exist yet; it is the only state shared between calls (an atomic).
#pragma once

#include "ClientFS.h"

#include <atomic>
#include <string>

class LocalClientFS : public ClientFS {
public:
    explicit LocalClientFS(const char *root);
    ~LocalClientFS() override;
    LocalClientFS(const LocalClientFS &) = delete;
    LocalClientFS &operator=(const LocalClientFS &) = delete;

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
    // Device and inode of the entry at path (not followed) against the open file's.
    bool isSameFile(const char *path, ClientFile *file) override;

    const std::string &root() const { return root_; }

private:
    // The folder holding a path's last component, opened beneath the root (or
    // the root itself), and that component.
    struct Parent {
        int fd = -1;
        bool owned = false;
        std::string leaf;
        Parent() = default;
        Parent(const Parent &) = delete;
        Parent &operator=(const Parent &) = delete;
        ~Parent();
    };

    // The root's descriptor (O_PATH), opened on demand; -1 with errno set when
    // the root cannot be opened.
    int rootFd() const;
    // openat2 beneath the root: a descriptor, or -1 with errno (EXDEV when the
    // path leaves the root, ENOSYS when the system has no openat2).
    int openBeneath(const char *path, int flags, mode_t mode) const;
    // Fills `parent` for `path`; false with errno when its folder cannot be
    // reached beneath the root.
    bool openParent(const char *path, Parent *parent) const;

    std::string root_;
    mutable std::atomic<int> rootFd_{-1};
};
