#include "LocalClientFS.h"

#include "LocalClientFile.h"
#include "Log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The path relative to the root: leading "/" dropped, "" for the root itself
// becomes ".".
const char *relativePath(const char *path)
{
    if (path == nullptr)
        return ".";
    while (*path == '/')
        path++;
    return *path ? path : ".";
}

bool isDotOrDotDot(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Closes a descriptor on scope exit, keeping errno.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
};

// A path through which the plain system calls reach what an O_PATH descriptor
// names (chmod, truncate and utimensat take no such descriptor).
std::string procPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

LocalClientFS::Parent::~Parent()
{
    if (owned && fd >= 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
}

LocalClientFS::LocalClientFS(const char *root) : root_(root ? root : "")
{
    rootFd();
}

LocalClientFS::~LocalClientFS()
{
    int fd = rootFd_.load();
    if (fd >= 0)
        ::close(fd);
}

int LocalClientFS::rootFd() const
{
    int fd = rootFd_.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    int saved = errno;
    fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    errno = saved;
    int expected = -1;
    if (!rootFd_.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
        // Another thread opened it first.
        ::close(fd);
        return expected;
    }
    return fd;
}

int LocalClientFS::openBeneath(const char *path, int flags, mode_t mode) const
{
    int root = rootFd();
    if (root < 0)
        return -1;
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = uint64_t(unsigned(flags));
    // openat2 refuses a mode without a flag that creates.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? uint64_t(mode & 07777) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; attempt++) {
        long fd = syscall(SYS_openat2, root, path, &how, sizeof(how));
        if (fd >= 0)
            return int(fd);
        // EAGAIN: a rename raced with a ".." walk; the kernel asks to retry.
        if (errno == EAGAIN && attempt < 8)
            continue;
        if (errno == ENOSYS) {
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true))
                VLOG("ERROR: LocalClientFS - the system has no openat2: paths beneath %s are refused", root_.c_str());
        }
        return -1;
    }
}

bool LocalClientFS::openParent(const char *path, Parent *parent) const
{
    std::string rel = relativePath(path);
    while (rel.size() > 1 && rel.back() == '/')
        rel.pop_back();
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    parent->leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (isDotOrDotDot(parent->leaf.c_str())) {
        // The system refuses to remove, make or rename "." and ".."; make sure
        // the path itself stays beneath the root before it is asked.
        int fd = openBeneath(rel.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    if (folder.empty()) {
        parent->fd = rootFd();
        parent->owned = false;
        return parent->fd >= 0;
    }
    parent->fd = openBeneath(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    parent->owned = parent->fd >= 0;
    return parent->fd >= 0;
}

int LocalClientFS::rm(const char *path)
{
    Parent parent;
    if (!openParent(path, &parent))
        return -1;
    // Like remove(): a file first, an empty folder when it is one.
    if (unlinkat(parent.fd, parent.leaf.c_str(), 0) == 0)
        return 0;
    if (errno != EISDIR)
        return -1;
    return unlinkat(parent.fd, parent.leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : -1;
}

int LocalClientFS::mkdir(const char *path, mode_t mode)
{
    Parent parent;
    if (!openParent(path, &parent))
        return -1;
    return mkdirat(parent.fd, parent.leaf.c_str(), mode);
}

int LocalClientFS::rmdir(const char *path)
{
    Parent parent;
    if (!openParent(path, &parent))
        return -1;
    return unlinkat(parent.fd, parent.leaf.c_str(), AT_REMOVEDIR);
}

int LocalClientFS::rename(const char *oldPath, const char *newPath)
{
    Parent from, to;
    if (!openParent(oldPath, &from) || !openParent(newPath, &to))
        return -1;
    return renameat(from.fd, from.leaf.c_str(), to.fd, to.leaf.c_str());
}

ClientFile *LocalClientFS::open(const char *path, int flags, mode_t mode)
{
    // Never inherited: a command or VirtualBox started later must not hold a
    // repository file open.
    int fd = openBeneath(relativePath(path), flags | O_CLOEXEC, mode_t(mode & 0xFFFF));
    if (fd < 0)
        return nullptr;
    return new LocalClientFile(fd);
}

int LocalClientFS::readDir(const char *path, std::list<NFSEntry *> *entries)
{
    int fd = openBeneath(relativePath(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        FdCloser closer{fd};
        return -1;
    }
    uint64_t cookie = 0;
    while (struct dirent *entry = readdir(dir))
        entries->push_back(new NFSEntry(uint64_t(entry->d_ino), entry->d_name, cookie++));
    closedir(dir);
    return 0;
}

ClientFile *LocalClientFS::create(const char *path, int flags, mode_t mode)
{
    return open(path, flags | O_RDWR | O_CREAT | O_TRUNC | O_EXCL, mode | 0600);
}

NFSFileAttrib *LocalClientFS::getAttr(const char *path)
{
    struct stat st;
    if (path && strcmp(path, "/") == 0) {
        // "/" alone names the root itself, as the caller named it.
        if (lstat(root_.c_str(), &st) != 0)
            return nullptr;
        return new NFSFileAttrib(st);
    }
    const char *rel = relativePath(path);
    if (strchr(rel, '/') == nullptr && !isDotOrDotDot(rel)) {
        // A name in the root itself: nothing to resolve but the name, which
        // is not followed.
        int root = rootFd();
        if (root < 0 || fstatat(root, rel, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return nullptr;
        return new NFSFileAttrib(st);
    }
    // The entry itself: a link in the last place describes itself.
    int fd = openBeneath(rel, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    FdCloser closer{fd};
    if (fstat(fd, &st) != 0)
        return nullptr;
    return new NFSFileAttrib(st);
}

bool LocalClientFS::setAttr(const char *path, const NFSSetAttrib &attributes)
{
    // Like chmod, truncate and utime, this follows a link in the last place,
    // but only while it stays beneath the root.
    int fd = openBeneath(relativePath(path), O_PATH | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    FdCloser closer{fd};
    std::string full = procPath(fd);
    if (attributes.mode != NFSSetAttrib::kUnset32 && chmod(full.c_str(), mode_t(attributes.mode & ~0x1000u)) != 0)
        return false;
    if (attributes.size != NFSSetAttrib::kUnset64 && truncate(full.c_str(), off_t(attributes.size)) != 0)
        return false;
    // Owner and group are not applied to host files. Both times or neither,
    // with their nanoseconds.
    if (attributes.atime.seconds != NFSSetAttrib::kUnset32 && attributes.mtime.seconds != NFSSetAttrib::kUnset32) {
        struct timespec times[2];
        const NFSTime *given[2] = {&attributes.atime, &attributes.mtime};
        for (int i = 0; i < 2; i++) {
            times[i].tv_sec = time_t(given[i]->seconds);
            uint32_t ns = given[i]->nseconds;
            times[i].tv_nsec = ns >= 1000000000u ? 0 : long(ns);
        }
        if (utimensat(AT_FDCWD, full.c_str(), times, 0) != 0)
            return false;
    }
    return true;
}

bool LocalClientFS::isSameFile(const char *path, ClientFile *file)
{
    int fd = file ? file->descriptor() : -1;
    struct stat open, named;
    if (fd < 0 || fstat(fd, &open) != 0)
        return false;
    int at = openBeneath(relativePath(path), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (at < 0)
        return false;
    FdCloser closer{at};
    if (fstat(at, &named) != 0)
        return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::string LocalClientFS::readLink(const char *path)
{
    int fd = openBeneath(relativePath(path), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return std::string();
    FdCloser closer{fd};
    char buffer[1024];
    ssize_t n = readlinkat(fd, "", buffer, sizeof(buffer) - 1);
    if (n < 0) {
        // An empty path names the descriptor's own object: anything but a
        // link answers ENOENT there, where readlink() says EINVAL.
        struct stat st;
        if (errno == ENOENT && fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode))
            errno = EINVAL;
        return std::string();
    }
    std::string target(buffer, size_t(n));
    // Links made by symlink() point inside the root: hand them back relative to it.
    if (target.compare(0, root_.size(), root_) == 0)
        target.erase(0, root_.size());
    return target;
}

bool LocalClientFS::link(const char *existingPath, const char *newPath)
{
    Parent from, to;
    if (!openParent(existingPath, &from) || !openParent(newPath, &to))
        return false;
    // No AT_SYMLINK_FOLLOW: a link in the last place is linked itself.
    return linkat(from.fd, from.leaf.c_str(), to.fd, to.leaf.c_str(), 0) == 0;
}

bool LocalClientFS::symlink(const char *target, const char *path)
{
    // An absolute target is taken to mean a place inside the served folder.
    std::string stored;
    if (target && target[0] == '/')
        stored = root_ + target;
    else if (target)
        stored = target;
    Parent parent;
    if (!openParent(path, &parent))
        return false;
    return symlinkat(stored.c_str(), parent.fd, parent.leaf.c_str()) == 0;
}

int LocalClientFS::statFS(struct statfs *out)
{
    return statfs(root_.c_str(), out);
}
