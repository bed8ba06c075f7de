/*
 * Collects bytes into blocks and passes each full one to the file, leaving the remainder to
 * close(). Between calls held_ + room_ equals kBlockSize and room_ is above 0. The first bad write
 * sets failed_, which later writes and close() report.
 */
#include "BufferedFileWriter.h"

#include "ClientFile.h"

#include <cerrno>
#include <cstring>

BufferedFileWriter::BufferedFileWriter(ClientFile *file) : file_(file), buffer_(new uint8_t[kBlockSize]) {}

BufferedFileWriter::~BufferedFileWriter()
{
    close();
}

int BufferedFileWriter::write(const void *src, int len)
{
    if (!file_)
        return -1;
    if (failed_) {
        errno = failErrno_;
        return -1;
    }
    const uint8_t *in = static_cast<const uint8_t *>(src);
    int taken = 0;
    while (taken < len) {
        int remaining = len - taken;
        // Strictly less, so a block that is exactly filled goes out at once. With 65000 held, a
        // write of 1000 copies 536, writes the block and keeps 464.
        if (remaining < room_) {
            memcpy(buffer_.get() + held_, in + taken, size_t(remaining));
            held_ += remaining;
            room_ -= remaining;
            return len;
        }
        memcpy(buffer_.get() + held_, in + taken, size_t(room_));
        taken += room_;
        held_ = kBlockSize;
        room_ = 0;
        // Cleared so that a stale value from some earlier call is not reported as this write's
        // error.
        errno = 0;
        int n = file_->write(buffer_.get(), kBlockSize);
        held_ = 0;
        room_ = kBlockSize;
        if (n != kBlockSize) {
            // What was written stays; the rest of the block can never follow
            // it in order, so nothing more is written.
            failed_ = true;
            failErrno_ = errno != 0 ? errno : EIO;
            errno = failErrno_;
            return -1;
        }
    }
    return taken;
}

int BufferedFileWriter::close()
{
    if (!file_)
        return 0;
    // Bytes still held are dropped, and the failure is reported again for callers that ignored
    // write()'s result.
    if (failed_) {
        file_->close();
        file_ = nullptr;
        errno = failErrno_;
        return -1;
    }
    errno = 0;
    int n = file_->write(buffer_.get(), size_t(held_));
    // Saved before the file is closed, since that may change errno.
    int err = errno != 0 ? errno : EIO;
    file_->close();
    file_ = nullptr;
    if (n != held_) {
        errno = err;
        return -1;
    }
    return 0;
}
