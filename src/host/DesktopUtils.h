// The desktop program's two small text files in the application data folder
// (see AppPaths.h), and folder and text helpers.
//
// "settings.cfg": one line per preference in ascending key order, the key in
// decimal, one blank, the value, a newline ("%d %s\n"). Values hold no white
// space and at most 127 bytes.
// "usr.cfg": one line per account in ascending (byte-wise) name order: the
// name, one blank, the GUID, one blank, the key-token flag as 0 or 1, a
// newline ("%s %s %d\n").
//
// The readers skip empty lines and every line they cannot take whole (a
// token too long for its field, an account name or GUID that fails the
// checks of AccountNames.h), so one bad line never costs the lines after it.
// Only a missing file counts as empty. A file that cannot be read (no
// permission, a FIFO, a link, a folder, more than 1 MiB) is an error for the
// caller to report: it must never be written over with what little was read.
// The files are opened without following links and without blocking, and
// only regular files are read.
// The writers replace the file whole (AtomicFile.h): a crash, a full disk or
// a second writer leaves the old file or the new one, never a part. An entry
// that the format cannot hold is left out and logged.
//
// No locking here: the callers hold the application's lock (AppSettings).
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <utility>

using PreferencesMap = std::map<int, std::string>;
// account name -> (GUID, key-token flag)
using UsrProfilesMap = std::map<std::string, std::pair<std::string, bool>>;

// Reads "settings.cfg" into `prefs`, which is not emptied first: keys absent
// from the file keep their values. 0 when read; ENOENT when missing (logged;
// nothing changes); another errno value when it cannot be read (logged,
// `error` names the file and the error; nothing changes).
int getTarvenixPreferences(PreferencesMap &prefs, std::string *error = nullptr);
// Rewrites "settings.cfg" from `prefs`. False when it could not be written.
bool setTarvenixPreferences(const PreferencesMap &prefs);

// Empties `accounts`, then reads "usr.cfg" into it; results as above (a
// missing file empties it, an unreadable one leaves it as it was).
int getUsrProfiles(UsrProfilesMap &accounts, std::string *error = nullptr);
// Rewrites "usr.cfg" from `accounts`. False when it could not be written.
bool saveUsrProfiles(const UsrProfilesMap &accounts);

// The same for a given file (the functions above use the application data
// folder's).
int readPreferencesFile(const std::string &path, PreferencesMap &prefs, std::string *error = nullptr);
bool writePreferencesFile(const std::string &path, const PreferencesMap &prefs);
int readUsrProfilesFile(const std::string &path, UsrProfilesMap &accounts, std::string *error = nullptr);
bool writeUsrProfilesFile(const std::string &path, const UsrProfilesMap &accounts);

// Creates one folder with mode 0775 (no missing parents). 0, or -1 after
// logging (an existing folder included).
int mkDir(const std::string &path);
// recursive: queues a recursive removal on the system-call thread and
// answers 0 without waiting; -1 when it could not be queued or the path is
// empty, "/", the user's home, the application data folder or the root of
// all repositories (which is what a repository path of an empty GUID
// names). Else removes one empty folder and answers 0 or -1.
int rmDir(const std::string &path, bool recursive);

time_t getCurrentTime();
// True and the value when the variable is set.
bool getEnv(const std::string &name, std::string &value);
// Moves `first` forward over white space, then `last` back over white
// space, each only while first < last. Non-zero when the range is white
// space throughout, else 0.
int trimRange(const std::string &text, size_t &first, size_t &last);
// The text after the last "/" up to the last "." behind it (all of it when
// there is no such dot); the whole path when it has no "/".
std::string getFileNameNoExt(const std::string &path);
