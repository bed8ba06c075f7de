#ifndef _GNU_SOURCE
#define _GNU_SOURCE // mremap
#endif
#include "MmapRW.h"

#include "Log.h"
#include "SysCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMaxLength = UINT32_MAX;

// Reserves disk blocks for bytes [from, to) and makes the file at least `to`
// bytes long. Returns 0 or an errno value. Where the file system cannot
// reserve, the file is only extended (a sparse tail, as before).
int reserveBlocks(int fd, uint64_t from, uint64_t to)
{
    if (to <= from)
        return 0;
    int r;
    do {
        r = posix_fallocate(fd, off_t(from), off_t(to - from));
    } while (r == EINTR);
    if (r != EOPNOTSUPP && r != ENOSYS)
        return r;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (uint64_t(st.st_size) >= to)
        return 0;
    if (pwrite(fd, "", 1, off_t(to - 1)) != 1)
        return errno ? errno : EIO;
    return 0;
}

// Puts the file back to `size` bytes after a failed extension.
void restoreFileLength(int fd, uint64_t size)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && uint64_t(st.st_size) != size)
        (void)!ftruncate(fd, off_t(size));
}

// Opens `path` with `flags` and reads its status. Returns 0 with *fdOut open,
// or a logged errno value.
int openAndStat(const char *path, int flags, int *fdOut, struct stat *st)
{
    // O_NONBLOCK: a FIFO put in a file's place must not hold the open.
    // O_CLOEXEC: no child inherits a mapped repository file.
    int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0700);
    if (fd < 0) {
        int err = errno;
        VLOG("ERROR: mmapCreate (err1) - %s\n", strerror(err));
        return err;
    }
    if (fstat(fd, st) != 0) {
        int err = errno;
        VLOG("ERROR: mmapCreate (err2) - %s\n", strerror(err));
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st->st_mode)) {
        VLOG("ERROR: mmapCreate (err3) - %s is not a regular file\n", path);
        ::close(fd);
        return EINVAL;
    }
    // Back to blocking transfers for the regular file.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *fdOut = fd;
    return 0;
}

} // namespace

MmapRW::~MmapRW()
{
    unmap();
}

int MmapRW::open(const char *path, bool create, bool truncate, uint64_t minSize, bool *grown)
{
    if (addr_)
        return -1;
    path_ = path;
    if (grown)
        *grown = false;

    int flags = O_RDWR | O_CLOEXEC;
    if (create)
        flags |= O_CREAT;
    if (truncate)
        flags |= O_TRUNC;
    int fd = -1;
    struct stat st;
    int err = openAndStat(path, flags, &fd, &st);
    if (err != 0)
        return err;

    uint64_t fileSize = uint64_t(st.st_size);
    uint64_t mapLength = std::max(fileSize, minSize);
    if (mapLength > kMaxLength) {
        ::close(fd);
        return EFBIG;
    }
    // Reserve the whole range that will be mapped, not only the extension: a
    // hole left in an existing file would fault just like an unreserved tail.
    err = reserveBlocks(fd, 0, mapLength);
    if (err != 0) {
        restoreFileLength(fd, fileSize);
        ::close(fd);
        return err;
    }
    if (grown && fileSize < minSize)
        *grown = true;

    void *p = mmap(nullptr, size_t(mapLength), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        err = errno;
        VLOG("ERROR: FATAL: MMAP failed. mmapCreate (err5) - %s\n", strerror(err));
        ::close(fd);
        if (grown)
            *grown = false;
        return err;
    }
    fd_ = fd;
    addr_ = static_cast<uint8_t *>(p);
    length_ = uint32_t(mapLength);
    return 0;
}

int MmapRW::grow(uint64_t newSize)
{
    if (!addr_ || newSize <= length_)
        return 0;
    if (readOnly_)
        return EROFS;
    if (newSize > kMaxLength)
        return EFBIG;

    struct stat st;
    if (fstat(fd_, &st) != 0)
        return errno;
    uint64_t fileSize = uint64_t(st.st_size);
    uint64_t target = std::max(newSize, fileSize);
    if (target > kMaxLength)
        return EFBIG;

    // Extend while the old mapping stays in place; on failure nothing changes.
    int err = reserveBlocks(fd_, length_, target);
    if (err != 0) {
        restoreFileLength(fd_, fileSize);
        return err;
    }
    // Move the mapping to the new length in one step; when that fails the old
    // mapping stays exactly as it was. (Remapping in place also keeps the page
    // tables, so large files grow without refaulting every page.)
    void *p = mremap(addr_, length_, size_t(target), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        err = errno;
        VLOG("ERROR: FATAL: MMAP failed. mmapCreate (err5) - %s\n", strerror(err));
        restoreFileLength(fd_, fileSize);
        return err;
    }
    addr_ = static_cast<uint8_t *>(p);
    length_ = uint32_t(target);
    return 0;
}

void MmapRW::unmap()
{
    if (!addr_)
        return;
    munmap(addr_, length_);
    ::close(fd_);
    addr_ = nullptr;
    fd_ = -1;
    length_ = 0;
    readOnly_ = false;
}

int MmapRW::openReadOnly(const char *path)
{
    if (addr_)
        return -1;
    path_ = path;
    int fd = -1;
    struct stat st;
    int err = openAndStat(path, O_RDONLY | O_CLOEXEC, &fd, &st);
    if (err != 0)
        return err;
    if (st.st_size == 0 || uint64_t(st.st_size) > kMaxLength) {
        ::close(fd);
        return st.st_size == 0 ? EINVAL : EFBIG;
    }
    // A copy in anonymous memory, not a mapping of the file: what the owner
    // changes never reaches the file, and a writer that shortens or replaces
    // the file meanwhile cannot make a later access fault.
    void *addr = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) {
        err = errno;
        VLOG("ERROR: FATAL: MMAP failed. mmapCreate (err5) - %s\n", strerror(err));
        ::close(fd);
        return err;
    }
    size_t done = 0;
    while (done < size_t(st.st_size)) {
        ssize_t n = pread(fd, static_cast<uint8_t *>(addr) + done, size_t(st.st_size) - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Shortened while being read: the rest stays zero, as a fresh record would be.
            if (n < 0) {
                err = errno;
                munmap(addr, size_t(st.st_size));
                ::close(fd);
                return err;
            }
            break;
        }
        done += size_t(n);
    }
    fd_ = fd;
    addr_ = static_cast<uint8_t *>(addr);
    length_ = uint32_t(st.st_size);
    readOnly_ = true;
    dirty_ = false;
    return 0;
}

int MmapRW::sync()
{
    if (readOnly_) {
        dirty_ = false;
        return 0;
    }
    int r = sysFsync(fd_);
    dirty_ = false;
    return r;
}
