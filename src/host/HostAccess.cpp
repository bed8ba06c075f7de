/*
 * Answers the device link's questions about the host: stored key values, account names and GUIDs,
 * the active account, and a repository's salt and root handle. Calls arrive through the slots
 * filled by initHostAccess and work on the one settings object published by setHostAccessSettings;
 * until that is set they fail or do nothing. KEY_TOKEN goes to the account store, while other keys
 * go to the preferences map, and both are shared state used under the settings' mutex.
 * getAuthInfoForUsr builds on getUsrRepositoryPath, which turns an account into a GUID and the
 * GUID into a folder, then reads that folder without holding the mutex.
 */
#include "HostAccess.h"

#include "AccountNames.h"
#include "AppPaths.h"
#include "AppSettings.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "SyncCallAm.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Atomic because the callers run on other threads than the one that sets it. Each function loads
// it once into a local, so its null test and its later uses see the same pointer.
std::atomic<AppSettings *> gSettings{nullptr};

constexpr int kRepositoryPathArea = 512;

// Copies `s` with its NUL when it fits (length below `size`).
bool copyOut(const std::string &s, char *out, int size)
{
    // The size is tested for being positive before the cast, since a negative one would turn into
    // a huge unsigned value and pass. A 36-character string needs size 37: with 36 the comparison
    // 36 >= 36 refuses it and `out` stays untouched.
    if (out == nullptr || size <= 0 || s.size() >= size_t(size))
        return false;
    memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

} // namespace

void setHostAccessSettings(AppSettings *settings)
{
    gSettings.store(settings);
}

// Call this before the application stores its own callbacks: the slots assigned null here would
// wipe them.
void initHostAccess(HostAccessUtils *access)
{
    access->deviceType = HostAccessUtils::kComputer;
    access->writeKeyValNVFnPtr = writeKeyValNV;
    access->lookupKeyNVFnPtr = lookupKeyNV;
    access->getValueNVFnPtr = getValueNV;
    access->connectBackFnPtr = nullptr;
    access->startCsyncFnPtr = nullptr;
    access->progressFnPtr = nullptr;
    access->connectFnPtr = nullptr;
    access->getGuidForUsrFnPtr = getGuidForUsr;
    access->getUsrForGuidFnPtr = getUsrForGuid;
    access->getActiveUsrFnPtr = getActiveUsr;
    access->getUsrRepositoryPathFnPtr = getUsrRepositoryPath;
    access->getAuthInfoForUsrFnPtr = getAuthInfoForUsr;
    access->reservedFnPtr = nullptr;
    access->syncErrorFnPtr = nullptr;
    access->statusFnPtr = nullptr;
    access->connectIsCompleteFnPtr = nullptr;
    access->transferRateFnPtr = nullptr;
}

void writeKeyValNV(int key, const char *value)
{
    AppSettings *s = gSettings.load();
    if (s == nullptr)
        return;
    if (key == KEY_TOKEN) {
        // Held to the end of this branch, so the account found and the token change made for it
        // belong to the same state of the store.
        SyncCallAm lock(s->mutex());
        UsrProfiles &accounts = s->usrProfiles();
        if (value != nullptr) {
            std::string account;
            // The account comes from the GUID, not from whoever is active, so the token can be set
            // for an account that is not the active one.
            if (!accounts.getUserForGuid(value, account)) {
                VLOG("ERROR: writeKeyValNV - could not retrieve username for GUID: %s", value);
                return;
            }
            accounts.setKeyToken(account, value, true);
            return;
        }
        // A null value carries no GUID, so the account is the active one and its GUID is looked up
        // to name the token being cleared.
        std::string account;
        if (!accounts.getActiveUser(account)) {
            VLOG("ERROR: writeKeyValNV - could not retrieve the active user");
            return;
        }
        std::string guid;
        if (!accounts.getGuid(account, guid)) {
            VLOG("ERROR: writeKeyValNV - could not retrieve GUID for the active user: %s", account.c_str());
            return;
        }
        accounts.setKeyToken(account, guid, false);
        return;
    }
    if (value != nullptr) {
        // Only what the file can hold, and for the transfer key only a GUID.
        if (!isValidPreferenceValue(value) || (key == KEY_TRANSFER_GUID && !isValidGuid(value))) {
            VLOG("ERROR: writeKeyValNV - refused a value for key %d that cannot be stored", key);
            return;
        }
        // Taken only after the checks, which need no shared state.
        SyncCallAm lock(s->mutex());
        // Adds the key or overwrites its earlier value.
        s->preferencesMap()[key] = value;
        s->savePreferences();
        return;
    }
    {
        // This scope ends the lock before the steps below. Erasing a key that is not there is
        // harmless, but the steps after it still run.
        SyncCallAm lock(s->mutex());
        s->preferencesMap().erase(key);
    }
    // The end of a transfer: the application's work runs on this thread,
    // outside the lock (it takes the lock itself where it needs it).
    if (key == KEY_TRANSFER_GUID)
        s->runPostSyncWork();
    // Reached for every erased key; for the transfer key the file is written only once the
    // post-sync work has returned.
    s->savePreferences();
}

bool lookupKeyNV(int key, const char *value)
{
    AppSettings *s = gSettings.load();
    if (s == nullptr)
        return false;
    SyncCallAm lock(s->mutex());
    // For the token, `value` is a GUID and the question is whether its account has the token set;
    // for other keys it is the text to compare with the stored one.
    if (key == KEY_TOKEN) {
        if (value == nullptr) {
            VLOG("ERROR: lookupKeyNV - should not be called for KEY_TOKEN with value=NULL");
            return false;
        }
        std::string account;
        if (!s->usrProfiles().getUserForGuid(value, account)) {
            VLOG("ERROR: lookupKeyNV - could not retrieve username for GUID: %s", value);
            return false;
        }
        return s->usrProfiles().isKeyTokenSet(account, value);
    }
    if (value == nullptr)
        return false;
    auto it = s->preferencesMap().find(key);
    // Compares the text, not the pointers. A missing key gives false, just as a different value
    // does.
    return it != s->preferencesMap().end() && it->second == value;
}

const char *getValueNV(int key)
{
    // The token is a flag on an account rather than a stored text, so there is nothing to return
    // for it.
    if (key == KEY_TOKEN) {
        VLOG("ERROR: getValueNV should not be used for KEY_TOKEN");
        return nullptr;
    }
    AppSettings *s = gSettings.load();
    if (s == nullptr)
        return nullptr;
    SyncCallAm lock(s->mutex());
    auto it = s->preferencesMap().find(key);
    if (it == s->preferencesMap().end())
        return nullptr;
    // Copied while the lock is still held, so the caller's text survives a later change or erasure
    // of the key. The caller owns the copy.
    return strdup(it->second.c_str());
}

bool getGuidForUsr(const char *account, char *out, int size)
{
    AppSettings *s = gSettings.load();
    if (s == nullptr || account == nullptr || !isValidAccountName(account))
        return false;
    SyncCallAm lock(s->mutex());
    std::string guid;
    // The copy is tried only when the GUID was found, so `out` is not written for an unknown
    // account.
    return s->usrProfiles().getGuid(account, guid) && copyOut(guid, out, size);
}

bool getUsrForGuid(const char *guid, char *out, int size)
{
    AppSettings *s = gSettings.load();
    if (s == nullptr || guid == nullptr)
        return false;
    SyncCallAm lock(s->mutex());
    std::string account;
    if (!s->usrProfiles().getUserForGuid(guid, account)) {
        VLOG("getUsrForGuid: Could not find a usrname for account id %s", guid);
        return false;
    }
    return copyOut(account, out, size);
}

bool getActiveUsr(char *out, int size)
{
    AppSettings *s = gSettings.load();
    if (s == nullptr)
        return false;
    SyncCallAm lock(s->mutex());
    std::string account;
    if (!s->usrProfiles().getActiveUser(account)) {
        VLOG("ERROR: getActiveUsr: Could not retrieve current active user");
        return false;
    }
    if (!copyOut(account, out, size)) {
        VLOG("ERROR: getActiveUsr: Insufficient storage to store usr %s", account.c_str());
        return false;
    }
    return true;
}

bool getUsrRepositoryPath(const char *account, char *out, int size)
{
    AppSettings *s = gSettings.load();
    if (s == nullptr || account == nullptr || !isValidAccountName(account))
        return false;
    std::string guid;
    {
        // The lock covers only the look-up; the path is built from the local copy of the GUID
        // after it is released.
        SyncCallAm lock(s->mutex());
        if (!s->usrProfiles().getGuid(account, guid))
            return false;
    }
    std::string path = getRepositoryPath(guid);
    return !path.empty() && copyOut(path, out, size);
}

bool getAuthInfoForUsr(const char *account, uint8_t *salt, uint8_t *rootHandle, uint32_t *rootHandleSize)
{
    if (rootHandleSize == nullptr) {
        VLOG("ERROR: getAuthInfoForUsr: rhandlesize is NULL");
        return false;
    }
    // Room for a path of up to 511 characters and its NUL; a longer one makes the call below fail
    // rather than being cut.
    char path[kRepositoryPathArea];
    if (!getUsrRepositoryPath(account, path, sizeof(path))) {
        // A null account is refused by the call above and so reaches this line; it is logged as an
        // empty text because %s must not be given null.
        VLOG("ERROR: getAuthInfoForUsr: Could not get GUID for accname: %s", account != nullptr ? account : "");
        return false;
    }
    if (salt == nullptr || rootHandle == nullptr)
        return false;
    // Declared before `store`, which is given its address, and therefore destroyed after it.
    LocalClientFS fs(path);
    LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
    if (!store.isUsable())
        return false;
    bool gotSalt = store.getSalt(salt);
    uint32_t length = 0;
    // The caller's size goes in as the capacity and the record's length comes back separately, so
    // a failed read leaves *rootHandleSize as it was. This read runs even when the salt could not
    // be read; the result needs both.
    bool gotRoot =
        store.readHandle(0, rootHandle, *rootHandleSize, &length, SyncIF::kCurrentRev, nullptr, 0);
    if (gotRoot)
        *rootHandleSize = length;
    return gotSalt && gotRoot;
}
