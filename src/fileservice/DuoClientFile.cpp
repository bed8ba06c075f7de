/*
 * Mirrors each file operation onto two files and reports where they disagree. Apart from
 * areadRspWait, the methods share one pattern: call the first, save errno, call the second, log a
 * mismatch, restore errno and return the first result. Errno has to be saved straight after the
 * first call, since the second call and the logging may both change it. A mismatch never changes
 * what the caller gets.
 */
#include "DuoClientFile.h"

#include "Log.h"

#include <cerrno>
#include <cstring>
#include <memory>

DuoClientFile::~DuoClientFile()
{
    delete first_;
    delete second_;
}

int DuoClientFile::read(void *buffer, size_t length)
{
    // The second file reads into scratch memory, so the caller's buffer holds only the first
    // file's data. At least one byte is allocated, even for a zero length.
    std::unique_ptr<char[]> mine(new char[length > 0 ? length : 1]);
    int a = first_->read(buffer, length);
    int err = errno;
    int b = second_->read(mine.get(), length);
    if (a != b)
        VLOG("ERROR: DuoClientFile::read - (resFirst(%d) != resSecond(%d)); len(%zu)", a, b, length);
    // Only the bytes that both files delivered are compared: results 10 and 6 compare 6 bytes. A
    // negative result must be kept out, because as a size_t it would be huge.
    if (a >= 0 && b >= 0 && memcmp(buffer, mine.get(), size_t(a < b ? a : b)) != 0)
        VLOG("ERROR: DuoClientFile::read - memory read inconsistency (resFirst(%d) != resSecond(%d))", a, b);
    errno = err;
    return a;
}

int DuoClientFile::write(const void *buffer, size_t length)
{
    int a = first_->write(buffer, length);
    int err = errno;
    int b = second_->write(buffer, length);
    if (a != b)
        VLOG("ERROR: DuoClientFile::write - (resFirst(%d) != resSecond(%d)); len(%zu)", a, b, length);
    errno = err;
    return a;
}

uint64_t DuoClientFile::lseek(uint64_t offset, int whence)
{
    uint64_t a = first_->lseek(offset, whence);
    int err = errno;
    // Both files must move, or later reads and writes would work on different ranges and report
    // false differences.
    uint64_t b = second_->lseek(offset, whence);
    // Positions are 64-bit: printed whole, -1 as all ones.
    if (a != b)
        VLOG("ERROR: DuoClientFile::lseek - (resFirst(%llu) != resSecond(%llu)); offset(%llu), whence(%d)",
             static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
             static_cast<unsigned long long>(offset), whence);
    errno = err;
    return a;
}

int DuoClientFile::close()
{
    int a = first_->close();
    int err = errno;
    int b = second_->close();
    if (a != b)
        VLOG("ERROR: DuoClientFile::close - (resFirst(%d) != resSecond(%d))", a, b);
    errno = err;
    return a;
}

int DuoClientFile::flush()
{
    int a = first_->flush();
    int err = errno;
    int b = second_->flush();
    if (a != b)
        VLOG("ERROR: DuoClientFile::flush - (resFirst(%d) != resSecond(%d))", a, b);
    errno = err;
    return a;
}

int DuoClientFile::areadReq(long offset, size_t length)
{
    int a = first_->areadReq(offset, length);
    int err = errno;
    int b = second_->areadReq(offset, length);
    if (a != b)
        VLOG("ERROR: DuoClientFile::areadRspWait - (resFirst(%d) != resSecond(%d));", a, b);
    errno = err;
    return a;
}

int DuoClientFile::areadRspWait(int token, void *buffer)
{
    // With no second call after it, the first file's errno reaches the caller without being saved.
    return first_->areadRspWait(token, buffer);
}

int DuoClientFile::areadRspAvail(int token)
{
    int a = first_->areadRspAvail(token);
    int err = errno;
    // The token is the one the first file issued, so this comparison means something only if both
    // files gave the same number in areadReq, which logs when they differ.
    int b = second_->areadRspAvail(token);
    if (a != b)
        VLOG("ERROR: DuoClientFile::areadRspAvail - (resFirst(%d) != resSecond(%d)); token(%d)", a, b, token);
    errno = err;
    return a;
}
