#include "LoginItem.h"

#include "AppPaths.h"
#include "PlatformUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(tolower(c)); });
    return s;
}

bool endsWith(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The program path as one argument of an Exec line: in double quotes, with
// the characters that the quoting rules reserve escaped, and then every
// backslash doubled and '%' written as "%%" for the key-file string escapes.
std::string execArgument(const std::string &path)
{
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

// The Exec value of a desktop entry; empty when it has none.
std::string execLine(const std::string &file)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 5, "Exec=") == 0)
            return line.substr(5);
    return "";
}

int mkdirs(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return isExistingDirectory(path) ? 0 : ENOTDIR;
}

int writeFileAtomically(const std::string &path, const std::string &content)
{
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            close(fd);
            unlink(tmp.c_str());
            return err;
        }
        done += size_t(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return err;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return err;
    }
    return 0;
}

} // namespace

std::string getAutostartFolder()
{
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/autostart";
    std::string home = getUserHomePath();
    if (home.empty())
        return "";
    return home + "/.config/autostart";
}

std::string findLoginItemFor(const std::string &programPath)
{
    std::string folder = getAutostartFolder();
    if (folder.empty() || programPath.empty())
        return "";
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return "";
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (endsWith(name, ".desktop"))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::string wantedRaw = lower(programPath);
    std::string wantedQuoted = lower(execArgument(programPath));
    for (const std::string &name : names) {
        std::string exec = lower(execLine(folder + "/" + name));
        if (exec.find(wantedRaw) != std::string::npos || exec.find(wantedQuoted) != std::string::npos)
            return name;
    }
    return "";
}

int setLoginItemFor(const std::string &programPath, bool on)
{
    std::string folder = getAutostartFolder();
    if (folder.empty() || programPath.empty())
        return ENOENT;
    std::string found = findLoginItemFor(programPath);
    if (!on) {
        if (found.empty())
            return 0;
        return unlink((folder + "/" + found).c_str()) == 0 ? 0 : errno;
    }
    if (!found.empty())
        return 0;
    // A line break cannot be written into one Exec line.
    if (programPath.find('\n') != std::string::npos || programPath.find('\r') != std::string::npos)
        return EINVAL;
    int rc = mkdirs(folder);
    if (rc != 0)
        return rc;
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Vorrel\n"
                        "Exec=" +
                        execArgument(programPath) +
                        "\n"
                        "X-GNOME-Autostart-enabled=true\n";
    return writeFileAtomically(folder + "/" + kAppIdentifier + ".desktop", entry);
}

int setLoginItem(bool on)
{
    return setLoginItemFor(getProgramPath(), on);
}
