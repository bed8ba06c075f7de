// Opening links and files with the desktop's default handlers, and starting
// and watching VirtualBox.
//
// Links and files open through `xdg-open`, started with an argument vector
// and not waited for. VirtualBox is the program `VirtualBox` on $PATH, started
// with VBOX_USER_HOME in its environment; the process started last is the
// only state kept here, and isVirtualBoxRunning reaps it once it has ended.
// Called from the GUI thread and the session threads, which run session
// operations one at a time.
#pragma once

#include <functional>
#include <string>

// launchVirtualBoxApp results besides 0 (launched) and a negated errno from
// the start of the process.
inline constexpr int kVirtualBoxNotFound = -10814;
inline constexpr int kVirtualBoxEnvironmentFailed = -4960;

// Opens a URL ("scheme:rest", no white space or control characters) with the
// default handler. A text that is not such a URL opens nothing (false).
bool openURL(const std::string &url);

// Opens a file or folder with its default application. False when the path
// is empty or xdg-open could not be started.
bool openFile(const std::string &path);

// VirtualBox is found on $PATH.
bool isVirtualBoxInstalled();

// Starts VirtualBox with VBOX_USER_HOME = `home`. When `home` is not an
// existing folder it is created (mode 0775) and `prepareNewHome`, when
// given, is called with it to write the files a new home needs; neither
// result is checked. Answers 0 when started, kVirtualBoxNotFound,
// kVirtualBoxEnvironmentFailed (an empty home) or -errno of a failed start.
int launchVirtualBoxApp(const std::string &home,
                        const std::function<void(const std::string &)> &prepareNewHome = nullptr);

// The VirtualBox started last by launchVirtualBoxApp still runs; false
// before any launch and once it has ended (it is reaped then).
bool isVirtualBoxRunning();

// Brings this program's windows to the front; the window system decides on
// Linux, so there is nothing to do here.
void bringToFront();
