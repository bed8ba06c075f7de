/*
 * Wraps one owned descriptor as a ClientFile, repeating system reads and writes until the
 * requested length is done, an error occurs or nothing more moves. Closing sets the descriptor to
 * -1, after which reads, writes, seeks and the read-ahead calls fail with EBADF. The read-ahead
 * calls do no work in the background: a request is only recorded and is served when its answer is
 * awaited.
 */
#include "LocalClientFile.h"

#include "SysCalls.h"

#include "Log.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

LocalClientFile::LocalClientFile(int fd) : fd_(fd)
{
}

LocalClientFile::~LocalClientFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Both loops stop at the first error (EINTR included) or at a zero-byte
// transfer. A partial transfer reports its count and leaves errno as it was.
int LocalClientFile::read(void *buffer, size_t length)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    int savedErrno = errno;
    char *p = static_cast<char *>(buffer);
    size_t done = 0;
    ssize_t n = 0;
    while (done < length) {
        n = ::read(fd_, p + done, length - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    if (n < 0)
        VLOG("ERROR: LocalClientFile::read - failed to read all the data (handle %d): %d/%ld: %s", fd_, int(done),
             long(length), strerror(errno));
    // If 4096 bytes are asked for and an error follows the first 1000, the caller gets 1000 and
    // must call again to meet the error.
    if (done > 0) {
        errno = savedErrno;
        return int(done);
    }
    // Reached with nothing transferred: 0 at end of file or for a zero length, -1 on error.
    return int(n);
}

int LocalClientFile::write(const void *buffer, size_t length)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    int savedErrno = errno;
    errno = 0;
    const char *p = static_cast<const char *>(buffer);
    size_t done = 0;
    ssize_t n = 0;
    while (done < length) {
        n = ::write(fd_, p + done, length - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    if (n < 0)
        VLOG("ERROR: LocalClientFile::write - failed to write all the data (handle %d): %d/%ld: %s", fd_, int(done),
             long(length), strerror(errno));
    if (done > 0) {
        errno = savedErrno;
        return int(done);
    }
    return int(n);
}

uint64_t LocalClientFile::lseek(uint64_t offset, int whence)
{
    if (fd_ < 0) {
        errno = EBADF;
        return uint64_t(-1);
    }
    return uint64_t(::lseek(fd_, off_t(offset), whence));
}

int LocalClientFile::close()
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    int result = ::close(fd_);
    // Cleared even if close failed, so the destructor cannot close a number that has since been
    // given to another file.
    fd_ = -1;
    return result;
}

int LocalClientFile::flush()
{
    return sysFsync(fd_);
}

int LocalClientFile::areadReq(long offset, size_t length)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return requests_.record(offset, length);
}

int LocalClientFile::areadRspWait(int token, void *buffer)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return requests_.serve(token, *this, buffer);
}

int LocalClientFile::areadRspAvail(int token)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    // Nothing is ever in flight, so an answer can be fetched at once, whatever the token.
    return 1;
}
