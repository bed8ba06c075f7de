/*
 * Finds the management account's name in a small settings file and fetches its password from the
 * keychain. Both file readers load the text through a bounded read and hand it to
 * parseSettingsText; name() additionally checks owner, type and mode on the open descriptor before
 * reading. Failures end in an empty name or false, and no state is kept besides the folder.
 */
#include "ManagementAccount.h"

#include "Keychain.h"
#include "Log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// More than any sensible configuration; a larger file is not read at all.
constexpr size_t kMaxFileBytes = 4096;

// Reads the whole file through `fd` (at most kMaxFileBytes).
bool readAll(int fd, std::string &text)
{
    // The extra byte tells a file of exactly 4096 bytes, which is accepted, from a longer one. It
    // also keeps the space passed to read above zero, so a result of 0 can only mean the end of
    // the file.
    char buffer[kMaxFileBytes + 1];
    size_t have = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer + have, sizeof(buffer) - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        have += size_t(n);
        if (have > kMaxFileBytes)
            return false;
    }
    text.assign(buffer, have);
    return true;
}

} // namespace

bool parseSettingsText(const std::string &text, int &key, std::string &value)
{
    std::istringstream in(text);
    bool found = false;
    // Each valid line overwrites the one before: "1,ann" followed by "2,bob" gives key 2 and
    // "bob", which name() then turns down. Malformed lines are skipped without ending the scan.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            break;
        size_t comma = line.find(',');
        // At most nine digits may precede the comma, so the largest key, 999999999, fits an int
        // and atoi cannot overflow.
        if (comma == std::string::npos || comma == 0 || comma > 9 ||
            line.find_first_not_of("0123456789", 0) < comma)
            continue;
        size_t start = line.find_first_not_of(" \t", comma + 1);
        if (start == std::string::npos)
            continue;
        size_t end = line.find_first_of(" \t", start);
        key = std::atoi(line.substr(0, comma).c_str());
        value = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        found = true;
    }
    return found;
}

bool readSettingsFile(const std::string &path, int &key, std::string &value)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a
    // symbolic link as the last path component.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    std::string text;
    bool read = fd >= 0 && readAll(fd, text);
    if (fd >= 0)
        ::close(fd);
    if (!read) {
        VLOG("ERROR: readSettingsFile: Could not open file %s", path.c_str());
        return false;
    }
    return parseSettingsText(text, key, value);
}

ManagementAccount::ManagementAccount(std::string folder) : folder_(std::move(folder)) {}

std::string ManagementAccount::name() const
{
    const std::string path = folder_ + "/" + kManagementFileName;
    // The checks on the descriptor that is read, so a file swapped in between
    // is not taken.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        VLOG("INFO: ManagementAccount - no %s (%s): no management account", path.c_str(), strerror(errno));
        return "";
    }
    struct stat st;
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        VLOG("ERROR: ManagementAccount - %s is ignored: it must be a regular file of uid %u that group and others "
             "cannot write (uid %u, mode %o)",
             path.c_str(), unsigned(::geteuid()), unsigned(st.st_uid), unsigned(st.st_mode & 07777));
        ok = false;
    } else if (ok) {
        ok = readAll(fd, text);
        if (!ok)
            VLOG("ERROR: readSettingsFile: Could not open file %s", path.c_str());
    }
    ::close(fd);
    int key = 0;
    std::string value;
    // Only key 1 names the account; with another key the value is dropped.
    if (!ok || !parseSettingsText(text, key, value) || key != 1)
        return "";
    return value;
}

bool ManagementAccount::password(const std::string &guid, std::string &out) const
{
    return getKeychainPassword(guid, out);
}
