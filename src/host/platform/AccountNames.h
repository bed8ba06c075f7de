// Checks on the account names and GUIDs that a mobile device sends. Both
// become folder names in the application data folder and are written into
// "usr.cfg" and "settings.cfg" as white-space separated tokens, so each entry
// point (the account store, the host-access table, the path helpers) refuses
// anything that could name another folder or break a line of those files.
#pragma once

#include <string>

// A GUID has the UUID shape: 36 characters, hexadecimal digits (either case)
// in the groups 8-4-4-4-12, separated by hyphens.
bool isValidGuid(const std::string &guid);

// An account name is one path component of 1 to 127 bytes of valid UTF-8
// (it reaches VirtualBox's XML files), without "/", white space or control
// characters, not "." or "..", and not one of the
// names the application data folder uses for itself (compared
// case-insensitively, in case that folder lives on a case-insensitive file
// system).
bool isValidAccountName(const std::string &name);

// Two GUIDs name the same account: equal but for the case of their letters.
bool sameGuid(const std::string &a, const std::string &b);

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF, no sequence cut short.
bool isValidUtf8(const std::string &text);

// One of the application data folder's own names (see AppPaths.h), the
// lock file and the temporary names its files are written under included.
bool isReservedAppDataName(const std::string &name);

// A value that can be stored as one token of "settings.cfg": at most 127
// bytes, without white space or control characters (it may be empty).
bool isValidPreferenceValue(const std::string &value);
