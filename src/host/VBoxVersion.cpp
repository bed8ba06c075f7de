#include "VBoxVersion.h"

#include "AppPaths.h"
#include "AtomicFile.h"
#include "Log.h"
#include "MountPathPlaceholder.h"
#include "SysCallThread.h"
#include "VBoxFileUtils.h"

#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string getVBoxUserHomePath(const std::string &account)
{
    std::string mount = getMountPointPath(account);
    if (mount.empty())
        return "";
    return mount + "/" + kVBoxHomeFolder;
}

int getVBoxVersion(std::string &revision, std::string &version)
{
    std::string path = getAppDataPath(kVBoxVersionFileName);
    // The query writes nothing when VBoxManage cannot be started, so a file
    // left over from an earlier run must not be taken for its answer.
    if (!path.empty())
        unlink(path.c_str());
    // runVBoxVersionQuery waits only while the system-call thread runs. What
    // a failed or killed VBoxManage printed is no version.
    int status = runVBoxVersionQuery();
    if (status != 0) {
        VLOG("ERROR: getVBoxVersion - VBoxManage -v failed (%d)", status);
        if (!path.empty())
            unlink(path.c_str());
        return -1;
    }
    // A version is one short line: more is not taken for one.
    std::string text;
    bool oneLine = false;
    if (!path.empty() && readSmallFile(path, kVBoxVersionFileMax, text) == 0) {
        size_t end = text.find_last_not_of(" \t\r\n\v\f");
        oneLine = end != std::string::npos && text.find('\n') >= end;
    }
    bool read = oneLine && readVBoxVersionFile(path, 'r', revision, version);
    if (!path.empty())
        unlink(path.c_str());
    return read ? 0 : -1;
}

bool readVBoxVersionFile(const std::string &path, char separator, std::string &after, std::string &before)
{
    if (path.empty())
        return false;
    // Not blocking: a FIFO put under the name on the volume must not stall
    // the launch; only a regular file is read.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[kVBoxVersionFileMax];
    ssize_t n = -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = vboxfiles::preadAll(fd, buffer, sizeof buffer, 0);
    close(fd);
    if (n <= 0)
        return false;
    size_t length = trimTrailingWhiteSpace(buffer, size_t(n), sizeof buffer);
    if (length == 0)
        return false;
    std::string text(buffer, length);
    for (unsigned char c : text)
        if (iscntrl(c) && !isspace(c))
            return false;
    size_t at = text.rfind(separator);
    if (at == std::string::npos)
        return false;
    after = text.substr(at + 1);
    before = text.substr(0, at);
    VLOG("VBox version is %s and the human-readable version is %s", after.c_str(), before.c_str());
    return true;
}

bool writeVBoxVersionFile(const std::string &path, char separator, const std::string &revision,
                          const std::string &version)
{
    if (path.empty())
        return false;
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    if (fd < 0)
        return false;
    // Every piece is tried even after one failed; the file goes in the end.
    bool ok = vboxfiles::writeAll(fd, version.data(), version.size());
    ok = vboxfiles::writeAll(fd, &separator, 1) && ok;
    ok = vboxfiles::writeAll(fd, revision.data(), revision.size()) && ok;
    // A network or FUSE volume may report a lost write only at close.
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        unlink(path.c_str());
    return ok;
}

size_t trimTrailingWhiteSpace(char *buffer, size_t length, size_t capacity)
{
    if (capacity == 0)
        return 0;
    size_t end = length < capacity ? length : capacity;
    while (end > 0 && isspace(static_cast<unsigned char>(buffer[end - 1])))
        end--;
    if (end == capacity)
        end--;
    buffer[end] = '\0';
    return end;
}

int writeVirtualBoxXml(const std::string &folder, const std::string &settingsVersion)
{
    if (folder.empty())
        return -1;
    using vboxfiles::escapeXml;
    const std::string path = folder + "/" + kVBoxGlobalSettingsFileName;
    const std::string text = std::string("<?xml version=\"1.0\"?>\n") + "<VirtualBox xmlns=\"" +
                             escapeXml(kVBoxSettingsNamespace) + "\" version=\"" + escapeXml(settingsVersion) +
                             "\">\n" + "  <Global>\n" + "    <SystemProperties defaultMachineFolder=\"" +
                             escapeXml(folder) + "\"/>\n" + "  </Global>\n" + "</VirtualBox>";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        VLOG("ERROR: writeVirtualBoxXml - could not create %s", path.c_str());
        return -1;
    }
    bool ok = vboxfiles::writeAll(fd, text.data(), text.size());
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        VLOG("ERROR: writeVirtualBoxXml - could not write %s", path.c_str());
        return -1;
    }
    return 0;
}
