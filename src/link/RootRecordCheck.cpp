/*
 * Tests a password by trying to open the root record with the key it yields. passwordFitsStore()
 * fetches the salt and the current root record, then passwordFitsRootRecord() derives the key and
 * unpacks. False also covers a salt or record that could not be read, so it does not prove the
 * password wrong.
 */
#include "RootRecordCheck.h"

#include "EncryptionDomain.h"
#include "HandleEntry.h"
#include "SyncFS.h"
#include "SyncIF.h"

#include <vector>

namespace devlink {

bool passwordFitsRootRecord(const std::string &password, const uint8_t *salt16, const uint8_t *record,
                            uint32_t length)
{
    // unpackHandle() is given no length, so the size must be settled here.
    if (record == nullptr || length != uint32_t(HandleEntry::kStoredRecordSize))
        return false;
    EncryptionDomain domain;
    if (!domain.generateFromPassword(password, salt16, 0, 0))
        return false;
    domain.flags = HandleEntry::kRecordFlags;
    uint8_t plain[HandleEntry::kPlainRecordSize];
    return HandleEntry::unpackHandle(record, plain, &domain);
}

bool passwordFitsStore(const std::string &password, SyncIF &store)
{
    uint8_t salt[16];
    if (!store.getSalt(salt))
        return false;
    std::vector<uint8_t> stored(SyncFS::kRootBufferSize);
    uint32_t length = 0;
    if (!store.readHandle(SyncFS::kRootHandle, stored.data(), uint32_t(stored.size()), &length, SyncIF::kCurrentRev,
                          nullptr, 0))
        return false;
    return passwordFitsRootRecord(password, salt, stored.data(), length);
}

} // namespace devlink
