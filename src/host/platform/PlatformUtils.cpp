/*
 * Answers small questions about the host from the file system and /proc, with an empty string when
 * a path cannot be found.
 */
#include "PlatformUtils.h"

#include "Process.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

int platformInit()
{
    return 0;
}

bool isExistingDirectory(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int getRecentDocuments(std::vector<std::string> &out)
{
    out.clear();
    return 0;
}

std::string getProgramPath()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return "";
    // readlink writes no terminating zero, so the length it returned sets the end.
    return std::string(buffer, size_t(n));
}

std::string getResourcePath(const std::string &name)
{
    // Refusing "/" keeps the lookup directly inside the resources folder.
    if (name.empty() || name.find('/') != std::string::npos)
        return "";
    std::string program = getProgramPath();
    size_t slash = program.rfind('/');
    if (slash == std::string::npos)
        return "";
    // For a program at /opt/v/app, "ack.html" gives /opt/v/resources/ack.html.
    std::string path = program.substr(0, slash) + "/resources/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    return path;
}

std::string getMountNfsHelperPath()
{
    return findOnPath("mount");
}

std::string getAckPagePath()
{
    return getResourcePath("ack.html");
}
