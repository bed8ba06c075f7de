/*
 * Hands links and files to xdg-open, and starts VirtualBox while remembering its pid. That pid is
 * shared by launchVirtualBoxApp, which sets it, and isVirtualBoxRunning, which polls it and clears
 * it once the process has ended.
 */
#include "Launcher.h"

#include "PlatformUtils.h"
#include "Process.h"

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The VirtualBox process started last, 0 when none (or reaped).
std::atomic<pid_t> gLaunchedVirtualBox{0};

bool isUrl(const std::string &url)
{
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    // A scheme starts with a letter, so "a1:x" passes while "1a:x", ":x" and "a:" fail.
    for (size_t i = 0; i < colon; i++) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(alpha || (i > 0 && other)))
            return false;
    }
    if (colon + 1 == url.size())
        return false;
    // Read as unsigned, so UTF-8 bytes from 0x80 up do not turn negative and fail the test.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

// Reaps `pid` when it has ended; true while it runs.
bool stillRuns(pid_t pid)
{
    int status = 0;
    // WNOHANG answers 0 only while the child runs; its pid or -1 (already reaped) both count as
    // ended.
    pid_t r = waitpid(pid, &status, WNOHANG);
    return r == 0;
}

} // namespace

bool openURL(const std::string &url)
{
    if (!isUrl(url))
        return false;
    return startDetached({"xdg-open", url});
}

bool openFile(const std::string &path)
{
    if (path.empty())
        return false;
    // xdg-open takes a leading "-" for an option and knows no "--".
    std::string arg = path;
    if (arg[0] == '-')
        arg.insert(0, "./");
    return startDetached({"xdg-open", arg});
}

bool isVirtualBoxInstalled()
{
    return !findOnPath("VirtualBox").empty();
}

int launchVirtualBoxApp(const std::string &home, const std::function<void(const std::string &)> &prepareNewHome)
{
    // Looked up first but reported last: the home is prepared even when VirtualBox is missing, and
    // an empty home takes precedence as the answer.
    bool found = isVirtualBoxInstalled();
    if (!home.empty() && !isExistingDirectory(home)) {
        mkdir(home.c_str(), 0775);
        if (prepareNewHome)
            prepareNewHome(home);
    }
    if (home.empty())
        return kVirtualBoxEnvironmentFailed;
    if (!found)
        return kVirtualBoxNotFound;
    pid_t previous = gLaunchedVirtualBox.load();
    if (previous > 0 && !stillRuns(previous))
        gLaunchedVirtualBox.compare_exchange_strong(previous, 0);
    pid_t pid = spawnProgram({"VirtualBox"}, {"VBOX_USER_HOME=" + home});
    if (pid < 0)
        return -errno;
    gLaunchedVirtualBox.store(pid);
    return 0;
}

bool isVirtualBoxRunning()
{
    pid_t pid = gLaunchedVirtualBox.load();
    if (pid <= 0)
        return false;
    if (stillRuns(pid))
        return true;
    // Clears only the pid that was checked; one stored by a launch in the meantime stays.
    gLaunchedVirtualBox.compare_exchange_strong(pid, 0);
    return false;
}

void bringToFront()
{
}
