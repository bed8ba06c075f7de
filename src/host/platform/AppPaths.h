// Where the desktop program keeps its own files on this computer.
//
// The application data folder is the user's data folder
// (${XDG_DATA_HOME:-$HOME/.local/share}) + "/org.vorrel.Vorrel". Inside it:
//   "settings.cfg"     preferences by integer key
//   "usr.cfg"          the accounts known on this computer
//   "debug.log"        the log (and "debug.log.old", the previous run's)
//   "VBoxVersion.vrl"  transient output of the VirtualBox version query
//   "Vorrel"/<GUID>    one account's local repository
//   <account name>     the account's mount point while a session runs
//
// Account names and GUIDs come from the mobile device and become folder
// names here, so every path built from one is checked first: the functions
// answer an empty path for a name or GUID that could reach outside its own
// folder (see AccountNames.h). Callers then fail on the empty path.
#pragma once

#include <string>

// The identifier that names the application data folder.
inline constexpr const char *kAppIdentifier = "org.vorrel.Vorrel";
// The program's own names inside the application data folder.
inline constexpr const char *kSettingsFileName = "settings.cfg";
inline constexpr const char *kUsrFileName = "usr.cfg";
inline constexpr const char *kLogFileName = "debug.log";
inline constexpr const char *kVBoxVersionFileName = "VBoxVersion.vrl";
inline constexpr const char *kRepositoriesFolderName = "Vorrel";

// $HOME when set and not empty, else the home folder in the password
// database; empty when neither is known.
std::string getUserHomePath();

// ${XDG_DATA_HOME:-$HOME/.local/share} (a relative XDG_DATA_HOME is ignored,
// as the XDG rules say); empty when no home is known.
std::string getUserDataHome();

// The application data folder; when `sub` is not empty, + "/" + sub. `sub`
// must be one path component (no "/", not "." or ".."), else the answer is
// empty. getAppDataPath(accountName) is the account's mount point.
std::string getAppDataPath(const std::string &sub = "");

// The root of the local repositories (application data folder + "/Vorrel");
// when `guid` is not empty, + "/" + guid, which must have the UUID shape
// (else the answer is empty): that account's local repository folder.
std::string getRepositoryPath(const std::string &guid = "");

// The mount point of an account: empty unless isValidAccountName(name).
std::string getMountPointPath(const std::string &accountName);
