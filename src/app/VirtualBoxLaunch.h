// Launching VirtualBox for the active account, with its home on the
// account's volume (see VBoxVersion.h).
//
// A launch asks the installed VirtualBox for its version, compares its
// revision with the one recorded in the account's home and warns (message
// 22) when this computer's VirtualBox is older than the one that last ran
// the machines; otherwise it records the installed version. VirtualBox is
// started either way: the warning is no refusal. A home that does not exist
// yet is made with a minimal VirtualBox.xml; the version is recorded there
// at a later launch.
//
// Messages are shown through a callback by their number in the program's
// second catalogue: 17 (VirtualBox could not be launched, only when the
// caller asks for errors) and 22 (the older-version warning). The callback
// runs on the launching thread.
//
// Called by the menu item, the start of a session and the management
// command, one at a time (the version query has one fixed file); the
// version query blocks the caller until the system-call thread has run it.
#pragma once

#include <functional>
#include <string>

class AppSettings;

class VirtualBoxLaunch {
public:
    static constexpr int kMessageLaunchFailed = 17;
    static constexpr int kMessageOlderVirtualBox = 22;

    // `settings` holds the account store and its lock; `showMessage` may be
    // empty (nothing is shown).
    VirtualBoxLaunch(AppSettings &settings, std::function<void(int)> showMessage);
    VirtualBoxLaunch(const VirtualBoxLaunch &) = delete;
    VirtualBoxLaunch &operator=(const VirtualBoxLaunch &) = delete;

    // Without an active account nothing happens.
    void launchVirtualBox(bool showError);

    // Compares two revisions as the decimal numbers of their leading digits
    // (0 when there are none), of any length: <0, 0 or >0.
    static int compareRevisions(const std::string &a, const std::string &b);

private:
    // Warns about an older VirtualBox, else records the installed version.
    void checkRecordedVersion(const std::string &home, const std::string &revision, const std::string &version);

    AppSettings &settings_;
    std::function<void(int)> showMessage_;
};
