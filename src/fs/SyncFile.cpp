/*
 * Reads, writes, seeks and resizes one open file by its handle number, keeping its own position
 * and open flag. Each public call takes the host's mutex and checks the flag; where content is
 * needed, the handle's entry is looked up afresh. Growth is checked against the logical free space
 * before a write or truncate, and the size change that really happened is then reported to the
 * host. Closing makes later calls fail and, for a file opened writable, flushes the entry.
 */
#include "SyncFile.h"

#include "FileEntry.h"
#include "SyncFileHost.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>

namespace {

// Holds the file system's mutex for a scope.
class FSLock {
public:
    explicit FSLock(SyncFileHost *fs) : fs_(fs) { fs_->lockFS(); }
    ~FSLock() { fs_->unlockFS(); }
    FSLock(const FSLock &) = delete;
    FSLock &operator=(const FSLock &) = delete;

private:
    SyncFileHost *fs_;
};

constexpr uint32_t kActiveRev = 0xFFFFFFFFu;

} // namespace

SyncFile::SyncFile(SyncFileHost *fs, uint64_t handle, int flags)
    : fs_(fs), handle_(handle), flags_(flags), writable_((flags & (O_WRONLY | O_RDWR)) != 0),
      flushOnClose_(writable_)
{
}

SyncFile::~SyncFile()
{
    FSLock lock(fs_);
    if (open_)
        closeLocked();
}

// The caller must hold the mutex: the host owns the object and may drop it once the outermost
// locked call ends, so the pointer is never kept in a member.
FileEntry *SyncFile::entry()
{
    HandleEntry *e = nullptr;
    if (!fs_->fetchHandleInfo(handle_, &e, kActiveRev, 0) || e == nullptr) {
        if (errno == 0)
            errno = EIO;
        return nullptr;
    }
    if (!e->isFile()) {
        errno = e->isDirectory() ? EISDIR : EINVAL;
        return nullptr;
    }
    return static_cast<FileEntry *>(e);
}

int SyncFile::read(void *buffer, size_t length)
{
    FSLock lock(fs_);
    if (!open_)
        return -1;
    FileEntry *e = entry();
    if (e == nullptr)
        return -1;
    const int n = e->read(position_, buffer, length);
    if (n > 0)
        position_ += uint64_t(n);
    return n;
}

int SyncFile::write(const void *buffer, size_t length)
{
    FSLock lock(fs_);
    if (!open_)
        return -1;
    if (!writable_) {
        errno = EIO;
        return -1;
    }
    FileEntry *e = entry();
    if (e == nullptr)
        return -1;
    // One call writes at most INT_MAX bytes (the count is an int).
    length = std::min<size_t>(length, INT_MAX);
    const uint64_t oldSize = e->syncSize();
    const uint64_t start = position_;
    const uint64_t end = start + length;
    // The gap before the position counts as growth: with size 100, position 150 and length 10, 60
    // bytes must be free. Overwriting inside the file needs none.
    if (end > oldSize) {
        const uint64_t growth = end - oldSize;
        if (growth >= 0x80000000ull || growth > fs_->getLogicalFreeSpace()) {
            errno = ENOSPC;
            return -1;
        }
    }
    int result = -1;
    bool ok = true;
    // In that example bytes 100 to 149 are zeroed first, then the data goes in at 150. A failed
    // fill skips the data and leaves the position alone.
    if (start > oldSize) {
        if (start - oldSize > kMaxGap) {
            errno = EFBIG;
            ok = false;
        }
        static const uint8_t zeros[kZeroFillPiece] = {};
        for (uint64_t at = oldSize; ok && at < start;) {
            const uint64_t piece = std::min(kZeroFillPiece, start - at);
            if (e->write(at, zeros, piece) != int64_t(piece)) {
                if (errno == 0)
                    errno = EIO;
                ok = false;
                break;
            }
            at += piece;
        }
    }
    if (ok) {
        const int64_t n = e->write(start, buffer, length);
        result = int(n);
        if (n > 0)
            position_ += uint64_t(n);
    }
    // A fill that stopped partway has changed the entry even though the call returns -1.
    if (result > 0 || e->syncSize() != oldSize)
        e->markModified();
    // Whatever grew the file (a partial zero fill included) counts.
    const uint64_t newSize = e->syncSize();
    if (newSize > oldSize)
        fs_->addLogicalDelta(int64_t(newSize - oldSize));
    return result;
}

uint64_t SyncFile::lseek(uint64_t offset, int whence)
{
    FSLock lock(fs_);
    if (!open_)
        return uint64_t(-1);
    // Offsets are unsigned and wrap, so a converted -10 with SEEK_CUR steps back 10. An unknown
    // whence, or SEEK_END without an entry, returns the old position.
    switch (whence) {
    case SEEK_SET: position_ = offset; break;
    case SEEK_CUR: position_ += offset; break;
    case SEEK_END: {
        FileEntry *e = entry();
        if (e != nullptr)
            position_ = e->syncSize() + offset;
        break;
    }
    default: break;
    }
    return position_;
}

int SyncFile::closeLocked()
{
    // Cleared before flushing, so the file counts as closed even when the flush fails, and a
    // second close returns -1.
    open_ = false;
    if (!flushOnClose_)
        return 0;
    return flushEntry();
}

int SyncFile::flushEntry()
{
    FileEntry *e = entry();
    if (e == nullptr)
        return -1;
    // Cleared so that an old error is not taken for the flush's own.
    errno = 0;
    if (!e->flush()) {
        // The entry stays dirty in the handle cache: the next flush of the
        // file system tries again; nothing is dropped.
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

int SyncFile::close()
{
    FSLock lock(fs_);
    if (!open_)
        return -1;
    return closeLocked();
}

int SyncFile::flush()
{
    FSLock lock(fs_);
    if (!open_)
        return -1;
    return flushEntry();
}

bool SyncFile::truncate(uint64_t size)
{
    FSLock lock(fs_);
    if (!open_)
        return false;
    FileEntry *e = entry();
    if (e == nullptr)
        return false;
    const uint64_t oldSize = e->syncSize();
    if (size > oldSize) {
        const uint64_t growth = size - oldSize;
        if (growth >= 0x80000000ull || growth > fs_->getLogicalFreeSpace()) {
            errno = ENOSPC;
            return false;
        }
    }
    errno = 0;
    if (size != oldSize)
        e->markModified();
    const bool ok = e->truncate(size);
    // Read back because a failed truncate may still have changed the size; shrinking from 100 to
    // 40 reports -60.
    const uint64_t newSize = e->syncSize();
    if (newSize != oldSize)
        fs_->addLogicalDelta(int64_t(newSize) - int64_t(oldSize));
    if (!ok && errno == 0)
        errno = EIO;
    return ok;
}

int SyncFile::areadReq(long offset, size_t length)
{
    FSLock lock(fs_);
    if (!open_)
        return -1;
    // Only the range is recorded; the buffer comes with the token in areadRspWait.
    return requests_.record(offset, length);
}

int SyncFile::areadRspWait(int token, void *buffer)
{
    FSLock lock(fs_);
    if (!open_)
        return -1;
    return requests_.serve(token, *this, buffer);
}

int SyncFile::areadRspAvail(int)
{
    FSLock lock(fs_);
    return open_ ? 1 : -1;
}
