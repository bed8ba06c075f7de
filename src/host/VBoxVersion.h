// An account's VirtualBox home and the VirtualBox version recorded in it.
//
// The home is "Virtualbox" (lower-case b; kVBoxHomeFolder) inside the
// account's mount point; VirtualBox is told to use it through VBOX_USER_HOME.
// Because the volume travels between computers, the home keeps the revision
// of the VirtualBox that last ran its machines, so an older VirtualBox here
// can be warned about.
//
// Two files named "VBoxVersion.vrl":
//   - the query file in the application data folder: what `VBoxManage -v`
//     printed (e.g. "7.0.12r159484\n"); it exists only during a query;
//   - the recorded file in the home: version, "\n", revision, no final
//     newline; made with mode 0777 (less the umask).
// Both are read the same way: at most the first 256 bytes, trailing white
// space dropped (at most 255 characters kept), split at the last separator
// ("r" in the query file, "\n" in the recorded one). Only a regular file is
// read, and text holding NUL or other control bytes (besides white space) is
// refused, so a hostile volume can only make the version unknown.
//
// The query file has one fixed name: queries must not overlap. Their
// callers (the launch of VirtualBox) run one at a time.
#pragma once

#include <cstddef>
#include <string>

inline constexpr const char *kVBoxGlobalSettingsFileName = "VirtualBox.xml";
// What a new home's VirtualBox.xml declares; VirtualBox upgrades it itself.
inline constexpr const char *kVBoxSettingsVersion = "1.12-macosx";
inline constexpr const char *kVBoxSettingsNamespace = "http://www.virtualbox.org/";
// How much of a version file is read.
inline constexpr size_t kVBoxVersionFileMax = 256;

// The account's mount point + "/Virtualbox"; empty when the account name
// cannot name a folder (AccountNames.h).
std::string getVBoxUserHomePath(const std::string &account);

// Asks the installed VirtualBox for its version through the system-call
// thread (runVBoxVersionQuery), reads the query file with separator 'r' and
// removes it. 0 with both strings filled; -1 when the task could not run
// (the thread stopped), VBoxManage failed or ran past its limit, or its
// output holds no version: more than 256 bytes or more than one line is not
// a version.
int getVBoxVersion(std::string &revision, std::string &version);

// Reads and splits a version file as above: `after` the text after the last
// separator, `before` the text before it. False when the file cannot be
// opened or is not a regular file, when it is empty after trimming, when it
// holds control bytes, or when the separator does not occur; the strings
// are then untouched.
bool readVBoxVersionFile(const std::string &path, char separator, std::string &after, std::string &before);

// Removes `path`, creates it exclusively (write-only, mode 0777) and writes
// version, the separator, revision, each whole. False when it cannot be
// created, or when a write failed: then the file is removed.
bool writeVBoxVersionFile(const std::string &path, char separator, const std::string &revision,
                          const std::string &version);

// Ends the text in `buffer` (a NUL is written) after the last character of
// the first min(length, capacity) bytes that is not white space. When none
// was dropped and the text fills the whole capacity, the last character
// gives way to the NUL. Answers the new length; nothing is done for a
// capacity of 0.
size_t trimTrailingWhiteSpace(char *buffer, size_t length, size_t capacity);

// Creates or truncates folder + "/VirtualBox.xml" with the six lines of a
// new home: the declaration, VirtualBox (namespace, settings version),
// Global, SystemProperties whose default machine folder is `folder`, and
// the two end tags; attribute values escaped. 0, or -1 when it could not be
// written whole.
int writeVirtualBoxXml(const std::string &folder, const std::string &settingsVersion);
