/*
 * Starts VirtualBox on the active user's home path. The account is read under the settings lock,
 * whose scope ends before the version check and the launch. An installed revision older than the
 * recorded one brings a message but does not stop the launch; otherwise the record is rewritten. A
 * failed launch is logged and, if the caller wants it, shown.
 */
#include "VirtualBoxLaunch.h"

#include "AppPaths.h"
#include "AppSettings.h"
#include "Launcher.h"
#include "Log.h"
#include "SyncCallAm.h"
#include "VBoxVersion.h"

#include <utility>

namespace {

// The leading decimal digits of `s` without leading zeros ("" for 0).
std::string leadingNumber(const std::string &s)
{
    size_t end = 0;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9')
        end++;
    size_t start = 0;
    while (start < end && s[start] == '0')
        start++;
    return s.substr(start, end - start);
}

} // namespace

VirtualBoxLaunch::VirtualBoxLaunch(AppSettings &settings, std::function<void(int)> showMessage)
    : settings_(settings), showMessage_(std::move(showMessage))
{
}

int VirtualBoxLaunch::compareRevisions(const std::string &a, const std::string &b)
{
    // Compared as digit strings, so no revision a file holds can overflow.
    std::string x = leadingNumber(a);
    std::string y = leadingNumber(b);
    // With leading zeros gone, the longer number is the larger: 99999 against 100000 is 5 digits
    // to 6, so -1. Equal lengths compare as text, and a string without leading digits counts as 0.
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

void VirtualBoxLaunch::launchVirtualBox(bool showError)
{
    std::string account;
    {
        SyncCallAm lock(settings_.mutex());
        if (!settings_.usrProfiles().getActiveUser(account))
            return;
    }
    const std::string home = getVBoxUserHomePath(account);

    std::string revision, version;
    if (getVBoxVersion(revision, version) != 0)
        VLOG("ERROR: GetVBoxVersion failed. Unable to determine the version of VirtualBox.");
    else if (!home.empty())
        checkRecordedVersion(home, revision, version);

    int status = launchVirtualBoxApp(home, [](const std::string &newHome) {
        writeVirtualBoxXml(newHome, kVBoxSettingsVersion);
    });
    if (status != 0) {
        VLOG("ERROR: TarvenixGUIApp::OnLaunchVBox - launchVBox returned %d", status);
        if (showError && showMessage_)
            showMessage_(kMessageLaunchFailed);
    }
}

void VirtualBoxLaunch::checkRecordedVersion(const std::string &home, const std::string &revision,
                                            const std::string &version)
{
    std::string path = home;
    // back() needs a non-empty string; launchVirtualBox calls this only when `home` is not empty.
    if (path.back() != '/')
        path += '/';
    path += kVBoxVersionFileName;
    std::string recordedRevision, recordedVersion;
    if (readVBoxVersionFile(path, '\n', recordedRevision, recordedVersion) &&
        compareRevisions(revision, recordedRevision) < 0) {
        if (showMessage_)
            showMessage_(kMessageOlderVirtualBox);
        // Leaving before the write keeps the newer revision on record, so the message comes again
        // at later launches while the older VirtualBox is installed.
        return;
    }
    // Not reported when it fails: a new account's home does not exist yet,
    // and the version is recorded at a later launch.
    writeVBoxVersionFile(path, '\n', revision, version);
}
