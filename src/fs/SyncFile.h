// One open file of the repository file system, named by its handle. Every
// call takes the file system's mutex and goes through its handle cache to the
// file's FileEntry, so the file object holds no tree or record of its own and
// survives the entry being evicted and reloaded between calls.
//
// Failures return -1 with errno set: EIO for a write without write access,
// ENOSPC when a write would grow the file beyond the logical free space, EIO
// (or the cause) when close cannot write the file's data, EISDIR/EINVAL when
// the handle is not a regular file, else what the store or the entry left.
// A closed file answers -1 to everything without setting errno.
#pragma once

#include "AsyncReqMap.h"
#include "ClientFile.h"

#include <cstdint>

class FileEntry;
class SyncFileHost;

class SyncFile : public ClientFile {
public:
    // Gaps written past the end are zero-filled in pieces of this size.
    static constexpr uint64_t kZeroFillPiece = 65536;
    static constexpr uint64_t kMaxGap = 0x80000000ull;

    // writable when flags hold O_WRONLY or O_RDWR; flush on close when writable.
    SyncFile(SyncFileHost *fs, uint64_t handle, int flags);
    // Under the mutex: close.
    ~SyncFile() override;
    SyncFile(const SyncFile &) = delete;
    SyncFile &operator=(const SyncFile &) = delete;

    // The count read (0 at or past the end) or -1; advances the position.
    int read(void *buffer, size_t length) override;
    // Zero-fills a gap from the end to the position, then writes; the count or -1.
    int write(const void *buffer, size_t length) override;
    uint64_t lseek(uint64_t offset, int whence) override;
    // Marks the file closed. With flush on close the entry is flushed: a failed
    // flush returns -1 (errno EIO unless the store left a cause) and the entry
    // stays dirty in the handle cache, so nothing is dropped. Else 0.
    int close() override;
    // The entry's flush: 0 or -1.
    int flush() override;
    int areadReq(long offset, size_t length) override;
    int areadRspWait(int token, void *buffer) override;
    int areadRspAvail(int token) override;

    // Cuts (or keeps) the file to size and adds the change to the logical delta.
    bool truncate(uint64_t size);
    void clearFlushOnClose() { flushOnClose_ = false; }

    uint64_t handle() const { return handle_; }
    int flags() const { return flags_; }
    bool isWritable() const { return writable_; }
    bool isOpen() const { return open_; }
    bool flushOnClose() const { return flushOnClose_; }
    uint64_t position() const { return position_; }

private:
    // The file's entry (errno set when it cannot be had or is not a file).
    FileEntry *entry();
    int closeLocked();
    // Flushes the entry: 0, or -1 with errno (EIO unless the store set one).
    int flushEntry();

    SyncFileHost *fs_;
    uint64_t handle_;
    int flags_;
    bool writable_;
    bool readable_ = true;
    bool open_ = true;
    AsyncReqMap requests_;
    uint64_t position_ = 0;
    bool flushOnClose_;
};
