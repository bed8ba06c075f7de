/*
 * Gives one chunk tree the interface of a sequential file: reads and writes start at a shared
 * position and advance it by the bytes moved. Calls fail with -1 unless the file is open, and
 * flush and close pass their work to the tree. Asynchronous reads are only recorded when requested
 * and are served when the caller waits for them.
 */
#include "FileContainerFile.h"

#include "ChunkTree.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

int FileContainerFile::read(void *buffer, size_t length)
{
    if (!open || tree == nullptr)
        return -1;
    const uint64_t size = tree->getSize();
    if (position >= size || length == 0)
        return 0;
    // The count is returned as an int, so one call is capped at INT_MAX as well as at the bytes
    // left.
    const int want = int(std::min<uint64_t>({uint64_t(length), size - position, uint64_t(INT_MAX)}));
    int got = 0;
    if (!tree->read(position, static_cast<uint8_t *>(buffer), want, &got)) {
        errno = EIO;
        return -1;
    }
    position += uint64_t(got);
    return got;
}

int FileContainerFile::write(const void *buffer, size_t length)
{
    if (!open || tree == nullptr)
        return -1;
    const size_t len = std::min<size_t>(length, INT_MAX);
    const int64_t n = tree->write(position, static_cast<const uint8_t *>(buffer), len);
    if (n < 0) {
        errno = EIO;
        return -1;
    }
    position += uint64_t(n);
    return int(n);
}

uint64_t FileContainerFile::lseek(uint64_t offset, int whence)
{
    if (!open || tree == nullptr)
        return uint64_t(-1);
    // Unsigned arithmetic wraps, so a negative offset cast to uint64_t moves back: SEEK_END with
    // -10 on 100 bytes gives 90.
    switch (whence) {
    case SEEK_SET: position = offset; break;
    case SEEK_CUR: position += offset; break;
    case SEEK_END: position = tree->getSize() + offset; break;
    default: break;
    }
    return position;
}

int FileContainerFile::flush()
{
    if (!open || tree == nullptr)
        return -1;
    return tree->flush() ? 0 : -1;
}

int FileContainerFile::close()
{
    if (!open || tree == nullptr)
        return -1;
    if (!tree->flush())
        return -1;
    open = false;
    return 0;
}

int FileContainerFile::areadReq(long offset, size_t length)
{
    if (!open)
        return -1;
    return requests.record(offset, length);
}

int FileContainerFile::areadRspWait(int token, void *buffer)
{
    if (!open)
        return -1;
    return requests.serve(token, *this, buffer);
}

int FileContainerFile::areadRspAvail(int)
{
    return open ? 1 : -1;
}
