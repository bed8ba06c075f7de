// The one channel through which the device link reaches the host program: a
// plain record of two integers and nineteen function slots in a fixed order.
// The application embeds one instance, fills its host functions with
// initHostAccess (HostAccess.h) and then stores its own callbacks; the
// device link keeps a pointer to it for the life of the process.
//
// The slots are written only at start-up, before the device link exists;
// afterwards the record is read-only but for `error`, which the device link
// writes and the application reads without a lock. An empty slot holds null
// and every caller tests a slot before calling it.
#pragma once

#include <cstdint>

// Host key of the account's key token: writing it with a GUID gives the token
// to this computer for that account, writing it with null takes it away from
// the active account. It lives in the account store, never in the
// preferences.
inline constexpr int KEY_TOKEN = 256;
// Host key holding the GUID of the account being transferred while a
// transfer with a device runs; erasing it ends the transfer's host work.
inline constexpr int KEY_TRANSFER_GUID = 257;

struct HostAccessUtils {
    enum DeviceType : int { kMobileDevice = 1, kComputer = 2 };
    enum Error : int { kNoError = 0, kConnectionLost = 1, kProtocolError = 2 };

    int deviceType;
    int error;

    // 1: store a host value; a null value erases it.
    void (*writeKeyValNVFnPtr)(int key, const char *value);
    // 2: compare a host value.
    bool (*lookupKeyNVFnPtr)(int key, const char *value);
    // 3: a copy of a host value (release with free), or null.
    const char *(*getValueNVFnPtr)(int key);
    // 4: the device asks this computer to take the account back.
    void (*connectBackFnPtr)();
    // 5: the device asks for a sync started from the computer's side.
    void (*startCsyncFnPtr)();
    // 6: a sync completed (mobile hosts only; called with 1, "", "").
    void (*mobileSyncCompleteFnPtr)(int status, const char *a, const char *b);
    // 7: sync progress 0 to 1; -1 when no sync runs.
    void (*progressFnPtr)(float fraction);
    // 8: the device asks for a session on this computer.
    void (*connectFnPtr)(const char *account, const char *guid, const char *deviceName, const char *address,
                         int port);
    // 9: the device asks to restore the account from this computer.
    void (*restoreAccountFnPtr)(const char *account, const char *deviceName);
    // 10: the GUID of an account.
    bool (*getGuidForUsrFnPtr)(const char *account, char *out, int size);
    // 11: the account of a GUID.
    bool (*getUsrForGuidFnPtr)(const char *guid, char *out, int size);
    // 12: the active account.
    bool (*getActiveUsrFnPtr)(char *out, int size);
    // 13: the local repository folder of an account.
    bool (*getUsrRepositoryPathFnPtr)(const char *account, char *out, int size);
    // 14: the salt (16 bytes) and root-handle record of an account's repository.
    bool (*getAuthInfoForUsrFnPtr)(const char *account, uint8_t *salt, uint8_t *rootHandle,
                                   uint32_t *rootHandleSize);
    // 15: always null.
    void (*reservedFnPtr)();
    // 16: a sync or session failure.
    void (*syncErrorFnPtr)(int code);
    // 17: a notice: 1 repair starting, 2 repair done, 3 re-encryption needed,
    // 4 re-encryption done, 5 re-encryption failed.
    void (*statusFnPtr)(int status);
    // 18: a connection or transfer ended; 0 = success.
    void (*connectIsCompleteFnPtr)(int status);
    // 19: rate and duration of a finished transfer.
    void (*transferRateFnPtr)(float bytesPerSecond, float seconds);
};
