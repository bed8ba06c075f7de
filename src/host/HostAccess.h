// The host functions of the host-access table (HostAccessUtils.h): the host
// key/value store over the preferences and the account store, the account
// look-ups, and the authentication data of an account's local repository.
//
// They run on the device-link threads, concurrently with the GUI and the
// session threads, and reach the preferences and the account store only
// under the application's lock (AppSettings). Every function reports failure
// by its result (false or null) and changes nothing then. A copy that does
// not fit the caller's buffer is never cut: the function fails (a string's
// length must be below the buffer's size, leaving room for its NUL).
//
// Account names and GUIDs come from the device: a name or GUID that fails
// the checks of AccountNames.h is refused here too.
#pragma once

#include "HostAccessUtils.h"

#include <cstdint>

class AppSettings;

// The settings the host functions work on (not owned; null: every function
// fails). Set at start-up before the device link exists.
void setHostAccessSettings(AppSettings *settings);

// deviceType = computer; slots 1, 2, 3, 10, 11, 12, 13 and 14 = the host
// functions below; slots 4, 5, 7, 8, 15, 16, 17, 18 and 19 = null. `error`,
// slot 6 and slot 9 are left as they are.
void initHostAccess(HostAccessUtils *access);

void writeKeyValNV(int key, const char *value);
bool lookupKeyNV(int key, const char *value);
const char *getValueNV(int key);
bool getGuidForUsr(const char *account, char *out, int size);
bool getUsrForGuid(const char *guid, char *out, int size);
bool getActiveUsr(char *out, int size);
bool getUsrRepositoryPath(const char *account, char *out, int size);
// Opens the account's repository read-only (never writing to it, so a live
// session or a crashed one is left exactly as found), reads its salt (16
// bytes) and the root handle's latest record into `rootHandle` (capacity
// *rootHandleSize, which becomes the record's length). True when both reads
// succeeded.
bool getAuthInfoForUsr(const char *account, uint8_t *salt, uint8_t *rootHandle, uint32_t *rootHandleSize);
