// The application's preferences (by integer key, mirrored in "settings.cfg")
// and its account store (UsrProfiles, mirrored in "usr.cfg"), under the
// application's one lock.
//
// The GUI thread, the session threads and the device-link threads (through
// the host-access table) all reach both here. Every read and write of either,
// and the file write that follows a change, happens under mutex() (a
// recursive mutex): callers that use preferencesMap() or usrProfiles()
// directly hold it with a SyncCallAm for the whole use.
//
// Preference keys and what getPreference gives:
//   1  not used: the stored value; when absent logs and gives ""
//   2  start at login: "false" only when stored exactly so, else "true"
//   3  a switch without effect: as key 2
//   4  launch VirtualBox at session start: "true" only when stored exactly so
//   5  this computer's id (a UUID string), else ""
//   6  time of the last session end (seconds, decimal), else ""
//   7  the account of the last session, else ""
//   257 the GUID of a running transfer with a device (the device link's)
// Key 256 (KEY_TOKEN) never lives here: it is the account store's flag.
#pragma once

#include "DesktopUtils.h"
#include "UsrProfiles.h"

#include <functional>
#include <pthread.h>
#include <string>

class AppSettings {
public:
    enum Key : int {
        kSavedPrefPath = 1,
        kStartAtLogin = 2,
        kUnusedSwitch = 3,
        kLaunchVBoxAtStart = 4,
        kComputerId = 5,
        kLastSessionEnd = 6,
        kLastAccount = 7,
        kTransferGuid = 257,
    };

    // Loads "settings.cfg" and "usr.cfg" from the application data folder.
    // A file that exists but cannot be read is reported by loadError() and
    // never written: the program must not start on it.
    AppSettings();
    // Writes "usr.cfg" (the account store's destructor).
    ~AppSettings();
    AppSettings(const AppSettings &) = delete;
    AppSettings &operator=(const AppSettings &) = delete;

    pthread_mutex_t *mutex() { return &mutex_; }

    // "cannot read PATH: why" for the first of the two files that exists
    // but could not be read at start; empty when both were read or missing.
    std::string loadError();

    std::string getPreference(int key);
    // Keys 2 and 7: an empty value erases the key; for key 2 the login item is
    // switched first (on for "true"). Other keys store the value as it is,
    // even empty. Then "settings.cfg" is rewritten. A value the file cannot
    // hold (white space, control characters, more than 127 bytes) is
    // refused: false, nothing changes. When the file cannot be written the
    // change is taken back: false.
    bool setPreference(int key, const std::string &value);
    // Preference 5; an empty entry is made when it is missing.
    std::string getComputerId();
    // Rewrites "settings.cfg" from the map.
    bool savePreferences();

    // Hold mutex() while using these.
    PreferencesMap &preferencesMap() { return prefs_; }
    UsrProfiles &usrProfiles() { return usrProfiles_; }

    // What runs when a transfer with a device ends (key 257 erased), on the
    // thread that erased it, outside the lock.
    void setPostSyncWork(std::function<void()> work);
    void runPostSyncWork();

    // How the login item is switched (the platform's setLoginItem unless set).
    void setLoginItemSwitch(std::function<int(bool)> sw);

private:
    bool writePreferences();

    pthread_mutex_t mutex_;
    std::string prefsError_;
    PreferencesMap prefs_;
    UsrProfiles usrProfiles_;
    std::function<void()> postSyncWork_;
    std::function<int(bool)> loginItemSwitch_;
};
