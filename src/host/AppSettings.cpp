/*
 * Keeps the preferences in a map and in step with "settings.cfg", under the mutex that also guards
 * the account store. The constructor loads the file and keeps a read failure in prefsError_, after
 * which writePreferences refuses every write. setPreference changes the map, writes the file, and
 * puts the old entry back if the write fails.
 */
#include "AppSettings.h"

#include "AccountNames.h"
#include "Log.h"
#include "LoginItem.h"
#include "SyncCallAm.h"
#include "ThreadUtils.h"

#include <cerrno>
#include <optional>

AppSettings::AppSettings() : loginItemSwitch_(setLoginItem)
{
    threadutils_mutex_init(&mutex_, true);
    std::string error;
    int err = getTarvenixPreferences(prefs_, &error);
    // ENOENT is no error here: the map stays empty and the first write creates the file.
    if (err != 0 && err != ENOENT)
        prefsError_ = error;
}

std::string AppSettings::loadError()
{
    SyncCallAm lock(&mutex_);
    return !prefsError_.empty() ? prefsError_ : usrProfiles_.loadError();
}

bool AppSettings::writePreferences()
{
    // What could not be read is never written over with what little was.
    if (!prefsError_.empty()) {
        VLOG("ERROR: setTarvenixPreferences: not written, as it could not be read (%s)", prefsError_.c_str());
        return false;
    }
    return setTarvenixPreferences(prefs_);
}

AppSettings::~AppSettings()
{
    // Members are destroyed after this body, so the account store writes "usr.cfg" when the mutex
    // is already gone. Other threads must have finished with this object by now.
    pthread_mutex_destroy(&mutex_);
}

std::string AppSettings::getPreference(int key)
{
    SyncCallAm lock(&mutex_);
    auto it = prefs_.find(key);
    bool present = it != prefs_.end();
    switch (key) {
    case kSavedPrefPath:
        if (!present) {
            VLOG("ERROR: do not use SAVED_PREF_PATH");
            return "";
        }
        return it->second;
    case kStartAtLogin:
    case kUnusedSwitch:
        return present && it->second == "false" ? "false" : "true";
    case kLaunchVBoxAtStart:
        return present && it->second == "true" ? "true" : "false";
    default:
        return present ? it->second : "";
    }
}

bool AppSettings::setPreference(int key, const std::string &value)
{
    // Tested before the login item and the map are touched, so a refused value has no effect at
    // all.
    if (!isValidPreferenceValue(value)) {
        VLOG("ERROR: setPreference: refused a value for key %d that cannot be stored", key);
        return false;
    }
    SyncCallAm lock(&mutex_);
    auto it = prefs_.find(key);
    // Tells an absent key from one stored empty: after a failed write the first is erased again,
    // the second gets its empty value back.
    std::optional<std::string> old;
    if (it != prefs_.end())
        old = it->second;
    if (key == kStartAtLogin || key == kLastAccount) {
        if (key == kStartAtLogin && loginItemSwitch_)
            loginItemSwitch_(value == "true");
        if (value.empty())
            prefs_.erase(key);
        else
            prefs_[key] = value;
    } else {
        prefs_[key] = value;
    }
    if (writePreferences())
        return true;
    // Not kept: the next save of another key would write it after all.
    if (old)
        prefs_[key] = *old;
    else
        prefs_.erase(key);
    return false;
}

std::string AppSettings::getComputerId()
{
    SyncCallAm lock(&mutex_);
    // operator[] inserts an empty entry for a missing key, so this read can change the map and
    // needs the lock even for that reason.
    return prefs_[kComputerId];
}

bool AppSettings::savePreferences()
{
    SyncCallAm lock(&mutex_);
    return writePreferences();
}

void AppSettings::setPostSyncWork(std::function<void()> work)
{
    SyncCallAm lock(&mutex_);
    postSyncWork_ = std::move(work);
}

void AppSettings::runPostSyncWork()
{
    std::function<void()> work;
    {
        SyncCallAm lock(&mutex_);
        // The copy lets another thread replace the callback while it runs, and this call holds no
        // lock during the work.
        work = postSyncWork_;
    }
    if (work)
        work();
}

void AppSettings::setLoginItemSwitch(std::function<int(bool)> sw)
{
    SyncCallAm lock(&mutex_);
    loginItemSwitch_ = std::move(sw);
}
