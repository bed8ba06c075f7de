// A file of fixed-size records worked on in place through a shared read-write
// mapping. The owner opens it with a minimum size, changes records through
// ProtectedArray views, marks it dirty, syncs it at checkpoints and grows it
// before adding records beyond the mapped length.
//
// Every byte of the mapping is backed by reserved disk blocks (posix_fallocate
// at open and at grow), so a full disk shows up as an error from open or grow,
// never as SIGBUS on a later store into the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class MmapRW {
public:
    MmapRW() = default;
    ~MmapRW();
    MmapRW(const MmapRW &) = delete;
    MmapRW &operator=(const MmapRW &) = delete;

    // Opens `path` read-write (O_CREAT when `create`, O_TRUNC when `truncate`,
    // mode 0700), extends it to `minSize` bytes when shorter (then `*grown` is
    // true, else false; `grown` may be null) and maps the whole file shared.
    // Returns 0, an errno value, or -1 when already mapped. After a failure
    // nothing is mapped and no descriptor is held, so open may be tried again.
    int open(const char *path, bool create, bool truncate, uint64_t minSize, bool *grown);

    // Loads an existing regular file for reading only: a copy in anonymous
    // memory, so nothing done through it reaches the file and a writer that
    // shortens or replaces the file cannot make an access fault.
    // grow answers EROFS and sync does nothing. Returns 0 or an errno value.
    int openReadOnly(const char *path);
    bool isReadOnly() const { return readOnly_; }

    // Makes the mapping at least `newSize` bytes long (the whole file is mapped,
    // should it be longer). 0 when not mapped or already long enough.
    //
    // On success returns 0; the address may have moved, so the owner then resets
    // every view's base and upper bound from address() and length().
    // On failure returns an errno value (ENOSPC when the disk is full, EFBIG
    // above 4 GiB) and leaves the mapping, its address, its length and the file
    // length exactly as they were: the owner keeps its views and must not use
    // records beyond the old length.
    int grow(uint64_t newSize);

    // Unmaps and closes the descriptor, when mapped.
    void unmap();

    // fsync of the descriptor (0 or -1 with errno); clears the dirty flag in every case.
    int sync();

    bool isMapped() const { return addr_ != nullptr; }
    uint8_t *address() const { return addr_; }
    uint32_t length() const { return length_; }
    const std::string &path() const { return path_; }
    int descriptor() const { return fd_; }

    // The dirty flag only records that a sync is due.
    void setDirty() { dirty_ = true; }
    bool isDirty() const { return dirty_; }

private:
    std::string path_;
    int fd_ = -1;
    bool dirty_ = false;
    uint32_t length_ = 0;
    uint8_t *addr_ = nullptr;
    bool readOnly_ = false;
};
