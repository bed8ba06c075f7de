#include "LocalClientFS.h"

#include "LocalClientFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

LocalClientFS::LocalClientFS(const char *root) : root_(root ? root : "")
{
}

std::string LocalClientFS::fullPath(const char *path) const
{
    std::string full = root_;
    if (path == nullptr || path[0] != '/')
        full += '/';
    if (path)
        full += path;
    return full;
}

int LocalClientFS::rm(const char *path)
{
    return ::remove(fullPath(path).c_str()) == 0 ? 0 : -1;
}

int LocalClientFS::mkdir(const char *path, mode_t mode)
{
    return ::mkdir(fullPath(path).c_str(), mode);
}

int LocalClientFS::rmdir(const char *path)
{
    return ::rmdir(fullPath(path).c_str());
}

int LocalClientFS::rename(const char *oldPath, const char *newPath)
{
    return ::rename(fullPath(oldPath).c_str(), fullPath(newPath).c_str());
}

ClientFile *LocalClientFS::open(const char *path, int flags, mode_t mode)
{
    int fd = ::open(fullPath(path).c_str(), flags, mode_t(mode & 0xFFFF));
    if (fd < 0)
        return nullptr;
    return new LocalClientFile(fd);
}

int LocalClientFS::readDir(const char *path, std::list<NFSEntry *> *entries)
{
    DIR *dir = opendir(fullPath(path).c_str());
    if (dir == nullptr)
        return -1;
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
    // "/" alone names the root itself.
    std::string full = (path && strcmp(path, "/") == 0) ? root_ : fullPath(path);
    struct stat st;
    if (lstat(full.c_str(), &st) != 0)
        return nullptr;
    return new NFSFileAttrib(st);
}

bool LocalClientFS::setAttr(const char *path, const NFSSetAttrib &attributes)
{
    std::string full = fullPath(path);
    if (attributes.mode != NFSSetAttrib::kUnset32 && chmod(full.c_str(), mode_t(attributes.mode & ~0x1000u)) != 0)
        return false;
    if (attributes.size != NFSSetAttrib::kUnset64 && truncate(full.c_str(), off_t(attributes.size)) != 0)
        return false;
    // Owner and group are not applied to host files.
    if (attributes.atime.seconds != NFSSetAttrib::kUnset32 && attributes.mtime.seconds != NFSSetAttrib::kUnset32) {
        struct utimbuf times;
        times.actime = time_t(attributes.atime.seconds);
        times.modtime = time_t(attributes.mtime.seconds);
        if (utime(full.c_str(), &times) != 0)
            return false;
    }
    return true;
}

std::string LocalClientFS::readLink(const char *path)
{
    char buffer[1024];
    ssize_t n = readlink(fullPath(path).c_str(), buffer, sizeof(buffer) - 1);
    if (n < 0)
        return std::string();
    std::string target(buffer, size_t(n));
    // Links made by symlink() point inside the root: hand them back relative to it.
    if (target.compare(0, root_.size(), root_) == 0)
        target.erase(0, root_.size());
    return target;
}

bool LocalClientFS::link(const char *existingPath, const char *newPath)
{
    return ::link(fullPath(existingPath).c_str(), fullPath(newPath).c_str()) == 0;
}

bool LocalClientFS::symlink(const char *target, const char *path)
{
    // An absolute target is taken to mean a place inside the served folder.
    std::string stored = (target && target[0] == '/') ? fullPath(target) : std::string(target ? target : "");
    return ::symlink(stored.c_str(), fullPath(path).c_str()) == 0;
}

int LocalClientFS::statFS(struct statfs *out)
{
    return statfs(root_.c_str(), out);
}
