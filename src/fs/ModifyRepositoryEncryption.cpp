#include "ModifyRepositoryEncryption.h"

#include "EncryptionDomain.h"
#include "HandleEntry.h"
#include "LocalSyncIF.h"
#include "Log.h"

#include <set>

bool ModifyRepositoryEncryption::convertKey(LocalSyncIF &store, const EncryptionDomain &oldDomain,
                                            const EncryptionDomain &newDomain)
{
    EncryptionDomain oldMeta = oldDomain, newMeta = newDomain;
    oldMeta.flags = HandleEntry::kRecordFlags;
    newMeta.flags = HandleEntry::kRecordFlags;
    std::set<uint32_t> indices;
    if (!store.getHandleEntryIndices(&indices)) {
        VLOG("ERROR: ModifyRepositoryEncryption::convertKey - cannot list the handle entries\n");
        return false;
    }
    for (uint32_t index : indices) {
        uint8_t stored[HandleEntry::kStoredRecordSize];
        uint8_t plain[HandleEntry::kPlainRecordSize];
        uint64_t handle = 0;
        // Deletion markers have no record to convert.
        if (!store.readHandleEntryData(index, stored, sizeof(stored), &handle))
            continue;
        if (!HandleEntry::unpackHandle(stored, plain, &oldMeta)) {
            VLOG("ERROR: ModifyRepositoryEncryption::convertKey - entry %u (handle %llx) does not decrypt\n", index,
                 (unsigned long long)handle);
            continue;
        }
        if (!HandleEntry::internalPackHandle(plain, stored, &newMeta)) {
            VLOG("ERROR: ModifyRepositoryEncryption::convertKey - entry %u cannot be encrypted\n", index);
            continue;
        }
        if (!store.writeHandleEntryData(index, stored, sizeof(stored))) {
            VLOG("ERROR: ModifyRepositoryEncryption::convertKey - entry %u cannot be written\n", index);
            return false;
        }
    }
    return true;
}
