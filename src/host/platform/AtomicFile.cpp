/*
 * Replaces small files whole, reads them back within a size limit and clears up abandoned
 * temporaries. A replacement runs in a fixed order: temporary, write, sync, compare, mode and
 * owner, close, rename; the first error is kept, skips the remaining steps and leads to the
 * removal of the temporary. Work is done relative to an open folder descriptor, which the path
 * versions open and close around the call. Errors travel as errno values, with an optional
 * sentence for the user.
 */
#include "AtomicFile.h"

#include "Uuid.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kUuidLength = 36;

// "usr.cfg" gives ".", "/usr.cfg" gives "/" and "/a/usr.cfg" gives "/a"; the root needs its own
// case because the part before its slash is empty.
std::string folderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string leafOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Hands `err` back so that a caller can report and return in one statement.
int fail(std::string *error, const std::string &what, int err)
{
    if (error != nullptr)
        *error = what + ": " + strerror(err);
    return err;
}

// Creates the temporary beside `name`; its name goes to `tmpName`.
int createTemporary(int dirFd, const std::string &name, std::string &tmpName)
{
    // Only a name already taken is worth another try with a new UUID; any other error ends the
    // loop at once. After eight collisions errno is still EEXIST for the caller to report.
    for (int attempt = 0; attempt < 8; attempt++) {
        std::string uuid = createUUIDString();
        if (uuid.empty()) {
            errno = EIO;
            return -1;
        }
        tmpName = name + "." + uuid + ".tmp";
        // Opened for reading too, since the content is compared through this same descriptor. Mode
        // 0600 keeps other users out until the final mode is set.
        int fd = ::openat(dirFd, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

// Reads at explicit offsets and leaves the file position alone, so it can follow writeWhole on one
// descriptor without a seek.
ssize_t preadWhole(int fd, void *buffer, size_t n, off_t pos)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, static_cast<uint8_t *>(buffer) + done, n - done, pos + off_t(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += size_t(r);
    }
    return ssize_t(done);
}

bool writeWhole(int fd, const void *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, static_cast<const uint8_t *>(data) + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so EIO is supplied; going round again could loop for
        // ever.
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

int replaceFileAt(int dirFd, const std::string &name, const std::string &content, mode_t mode, std::string *error,
                  const struct stat *like)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return fail(error, "not a file name: " + name, EINVAL);
    // The file replaced keeps its mode and owner.
    struct stat old;
    // A symbolic link at `name` is not followed and does not count as an old file: the new file
    // then takes `mode`, and the rename replaces the link itself. `old` holds values only when
    // hadOld is true.
    bool hadOld = like != nullptr ||
                  (::fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode));
    if (like != nullptr)
        old = *like;
    std::string tmpName;
    int fd = createTemporary(dirFd, name, tmpName);
    if (fd < 0)
        return fail(error, "cannot create a temporary beside " + name, errno);
    int err = 0;
    std::string what;
    if (!writeWhole(fd, content.data(), content.size())) {
        err = errno;
        what = "cannot write " + tmpName;
    } else if (::fsync(fd) != 0) {
        err = errno;
        what = "cannot sync " + tmpName;
    } else {
        std::string back(content.size(), '\0');
        struct stat st;
        // The size is compared first, so a file longer than the content fails too, which reading
        // back only content.size() bytes would miss.
        if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) != content.size() ||
            preadWhole(fd, back.data(), back.size(), 0) != ssize_t(back.size()) || back != content) {
            err = EIO;
            what = "the new " + name + " does not read back as written";
        }
    }
    // Set explicitly because the temporary was created with 0600, and fchmod is not subject to the
    // umask. The mask drops the file type bits: 0100640 becomes 0640.
    if (err == 0 && ::fchmod(fd, (hadOld ? old.st_mode : mode) & 07777) != 0) {
        err = errno;
        what = "cannot set the mode of " + tmpName;
    }
    // Only root may give a file away; anyone else keeps the file as theirs.
    if (err == 0 && hadOld && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
        err = errno;
        what = "cannot set the owner of " + tmpName;
    }
    // Closed before the rename, because close can still report a failed write and the old file
    // must then stay in place. An earlier error is not overwritten.
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        what = "cannot write " + tmpName;
    }
    if (err == 0 && ::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) {
        err = errno;
        what = "cannot rename " + tmpName + " to " + name;
    }
    // From here on the old file is still the one under `name`, as the rename is the last step that
    // can set err.
    if (err != 0) {
        ::unlinkat(dirFd, tmpName.c_str(), 0);
        return fail(error, what, err);
    }
    // The rename is durable once the folder is synced; a failure here leaves
    // one whole file, old or new, so it is not reported.
    ::fsync(dirFd);
    return 0;
}

int replaceFile(const std::string &path, const std::string &content, mode_t mode, std::string *error)
{
    // The folder is opened once and held, so that the temporary and the rename stay in the same
    // folder even if its path changes meanwhile.
    std::string folder = folderOf(path);
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return fail(error, "cannot open the folder " + folder, errno);
    int rc = replaceFileAt(dirFd, leafOf(path), content, mode, error);
    ::close(dirFd);
    return rc;
}

bool isTemporaryOf(const std::string &entry, const std::string &name)
{
    // The length is tested first, which keeps the later indexes in range. For "usr.cfg" it must be
    // 7 + 1 + 36 + 4 = 48.
    if (entry.size() != name.size() + 1 + kUuidLength + 4 || entry.compare(0, name.size(), name) != 0 ||
        entry[name.size()] != '.' || entry.compare(entry.size() - 4, 4, ".tmp") != 0)
        return false;
    for (size_t i = 0; i < kUuidLength; i++) {
        char c = entry[name.size() + 1 + i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

int removeStaleTemporaries(int dirFd, const std::string &name)
{
    // Opens the folder anew instead of using dirFd, because closedir closes the descriptor given
    // to fdopendir, and dirFd belongs to the caller. A fresh open also starts the listing at the
    // first entry.
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0)
            ::close(fd);
        // Clean-up is best effort: a folder that cannot be listed counts as nothing removed.
        return 0;
    }
    int removed = 0;
    while (struct dirent *e = ::readdir(dir)) {
        struct stat st;
        // Only regular files: a folder or a link of that name is not ours.
        if (isTemporaryOf(e->d_name, name) && ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && ::unlinkat(dirFd, e->d_name, 0) == 0)
            removed++;
    }
    ::closedir(dir);
    return removed;
}

int removeStaleTemporaries(const std::string &folder, const std::string &name)
{
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    int removed = removeStaleTemporaries(dirFd, name);
    ::close(dirFd);
    return removed;
}

int readSmallFile(const std::string &path, size_t maxBytes, std::string &content)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (uint64_t(st.st_size) > maxBytes)
        err = EFBIG;
    std::string text;
    if (err == 0) {
        // One byte more than allowed tells a file that grew since fstat.
        text.resize(maxBytes + 1);
        // With maxBytes 64 the buffer holds 65 bytes: a count of 65 means too large, anything less
        // is the whole file and trims the text to it.
        ssize_t n = preadWhole(fd, text.data(), text.size(), 0);
        if (n < 0)
            err = errno;
        else if (size_t(n) > maxBytes)
            err = EFBIG;
        else
            text.resize(size_t(n));
    }
    ::close(fd);
    // Moved only on success, which keeps the caller's string untouched on every error.
    if (err == 0)
        content = std::move(text);
    return err;
}

std::string readErrorText(int err)
{
    // These three have their own wording because strerror would describe them in terms that say
    // little about the file.
    if (err == EINVAL)
        return "not a regular file";
    if (err == ELOOP)
        return "a symbolic link";
    if (err == EFBIG)
        return "larger than a file of this kind can be";
    return strerror(err);
}
