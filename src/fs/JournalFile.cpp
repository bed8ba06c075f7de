/*
 * Stores a small record with a CRC behind it and replaces it by writing a temporary file, syncing
 * it, renaming it over the old one and syncing the folder. Reading checks type, size and CRC
 * before it hands out any bytes, so the caller's string is untouched unless the whole record is
 * good.
 */
#include "JournalFile.h"

#include "Crc32.h"
#include "Log.h"
#include "SysCalls.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool journalSyncFolder(const std::string &folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = sysFsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Loops because write() may take fewer bytes than asked or be interrupted by a signal. A result of
// 0 sets no errno, so EIO is put there for the caller's message.
bool journalWriteAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

} // namespace

bool JournalFile::write(const std::string &folder, const std::string &name, const std::string &bytes)
{
    const std::string path = folder + "/" + name;
    const std::string temp = folder + "/" + name + ".new";
    std::string record = bytes;
    // Stored lowest byte first: 0x12345678 becomes 78 56 34 12, and read() puts it together in the
    // same order.
    const uint32_t crc = calcCrc32(bytes.data(), bytes.size());
    for (int i = 0; i < 4; i++)
        record.push_back(char((crc >> (8 * i)) & 0xFF));
    ::unlink(temp.c_str());
    // O_EXCL fails on an existing name, which is why a left-over temporary is unlinked first.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        VLOG("ERROR: JournalFile - cannot create %s: %s\n", temp.c_str(), strerror(errno));
        return false;
    }
    bool ok = journalWriteAll(fd, record) && sysFsync(fd) == 0;
    // Kept here because close() and the calls after it may overwrite errno.
    int err = errno;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok && !journalSyncFolder(folder)) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        VLOG("ERROR: JournalFile - cannot write %s: %s\n", path.c_str(), strerror(err));
        ::unlink(temp.c_str());
        errno = err;
    }
    return ok;
}

bool JournalFile::read(const std::string &folder, const std::string &name, size_t maxSize, std::string *bytes,
                       bool *exists)
{
    const std::string path = folder + "/" + name;
    *exists = false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    *exists = true;
    // lstat() does not follow links, so a symbolic link fails the type test. With maxSize 100,
    // files of 4 to 104 bytes pass, the 4 being the CRC.
    if (!S_ISREG(st.st_mode) || size_t(st.st_size) > maxSize + 4 || st.st_size < 4) {
        VLOG("ERROR: JournalFile - %s is no record of a run (type or size)\n", path.c_str());
        return false;
    }
    // The path may have changed since lstat(): O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the
    // open from waiting on a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    std::string data(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and read errors both leave done short, which the size check below turns into
        // a failure.
        if (n <= 0)
            break;
        done += size_t(n);
    }
    ::close(fd);
    if (done != data.size()) {
        VLOG("ERROR: JournalFile - %s could not be read\n", path.c_str());
        return false;
    }
    uint32_t crc = 0;
    for (int i = 0; i < 4; i++)
        crc |= uint32_t(uint8_t(data[data.size() - 4 + size_t(i)])) << (8 * i);
    data.resize(data.size() - 4);
    if (calcCrc32(data.data(), data.size()) != crc) {
        VLOG("ERROR: JournalFile - %s fails its CRC\n", path.c_str());
        return false;
    }
    *bytes = std::move(data);
    return true;
}

bool JournalFile::remove(const std::string &folder, const std::string &name)
{
    const std::string path = folder + "/" + name;
    ::unlink((path + ".new").c_str());
    // A record that is already gone counts as removed, so a repeated call succeeds. The folder is
    // synced in that case too.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        VLOG("ERROR: JournalFile - cannot remove %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return journalSyncFolder(folder);
}
