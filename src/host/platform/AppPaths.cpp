/*
 * Builds the program's paths as plain strings, each function extending the result of the one
 * before: home, data home, application folder, then a repository or mount point. An empty string
 * means failure and is passed up at each step, so no partial path such as "/Vorrel" comes out.
 * Nothing here creates a folder or checks that one exists.
 */
#include "AppPaths.h"

#include "AccountNames.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

std::string getUserHomePath()
{
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it knows no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    // A user without an entry gives a result of 0 with `found` null, so both are tested.
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return "";
    return found->pw_dir;
}

std::string getUserDataHome()
{
    const char *xdg = getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    std::string home = getUserHomePath();
    if (home.empty())
        return "";
    return home + "/.local/share";
}

static bool isOneComponent(const std::string &sub)
{
    // A NUL is refused because it would cut the path short once passed on as a C string.
    return sub.find('/') == std::string::npos && sub.find('\0') == std::string::npos && sub != "." &&
           sub != "..";
}

std::string getAppDataPath(const std::string &sub)
{
    std::string base = getUserDataHome();
    if (base.empty())
        return "";
    std::string folder = base + "/" + kAppIdentifier;
    if (sub.empty())
        return folder;
    if (!isOneComponent(sub))
        return "";
    return folder + "/" + sub;
}

std::string getRepositoryPath(const std::string &guid)
{
    std::string root = getAppDataPath(kRepositoriesFolderName);
    if (root.empty() || guid.empty())
        return root;
    if (!isValidGuid(guid))
        return "";
    return root + "/" + guid;
}

std::string getMountPointPath(const std::string &accountName)
{
    // Stricter than the component check of getAppDataPath, which would let "usr.cfg" through and
    // answer the data folder itself for an empty name.
    if (!isValidAccountName(accountName))
        return "";
    return getAppDataPath(accountName);
}
