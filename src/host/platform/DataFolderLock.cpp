/*
 * Holds one descriptor whose open file carries the lock, so keeping the lock means keeping fd_
 * open. Acquiring goes through open, type check, lock and process id, and fd_ is set only when all
 * have succeeded; every failure closes the descriptor and leaves the object without a lock.
 */
#include "DataFolderLock.h"

#include "AppPaths.h"
#include "AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

DataFolderLock::~DataFolderLock()
{
    release();
}

// Closing drops the lock; the file and the process id in it stay behind. Setting fd_ to -1 makes a
// second call harmless.
void DataFolderLock::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int DataFolderLock::acquire(const std::string &folder, std::string &error)
{
    // A lock this object already holds would conflict with the new descriptor, even within one
    // process. It is therefore given up first, and is not regained if the call fails.
    release();
    const std::string path = folder + "/" + kDataFolderLockName;
    // Close-on-exec above all: a child holding the descriptor would hold the
    // lock after this program ended.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        error = "cannot open " + path + ": " + strerror(err);
        return err;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return EINVAL;
    }
    struct flock fl;
    // Zero start and length cover the whole file, and open-file-description locks require l_pid to
    // be 0.
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EAGAIN || err == EACCES) {
            pid_t pid = holder(folder);
            error = "the data folder " + folder + " is in use by " +
                    (pid > 0 ? "process " + std::to_string(pid) : std::string("another process"));
            return EBUSY;
        }
        error = "cannot lock " + path + ": " + strerror(err);
        return err;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // Emptied before writing, and only under the lock: otherwise "678\n" over "12345\n" would
    // leave "678\n5\n".
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        int err = errno;
        ::close(fd);
        error = "cannot write " + path + ": " + strerror(err);
        return err;
    }
    fd_ = fd;
    // Must follow the lock, since only then can no other instance be using these temporaries.
    removeStaleTemporaries(folder, kSettingsFileName);
    removeStaleTemporaries(folder, kUsrFileName);
    return 0;
}

pid_t DataFolderLock::holder(const std::string &folder)
{
    std::string text;
    // An empty file, as seen between the holder's lock and its write, parses as 0 and so counts as
    // unknown.
    if (readSmallFile(folder + "/" + kDataFolderLockName, 64, text) != 0)
        return 0;
    char *end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    return pid > 0 && pid < (1L << 22) ? pid_t(pid) : 0;
}
