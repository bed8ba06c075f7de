#include "RootKeyCheck.h"

#include "EncryptionDomain.h"
#include "HandleEntry.h"
#include "SyncIF.h"

#include <cstring>
#include <vector>

namespace {
constexpr uint32_t kRecordBuffer = 262140;
}

int verifyRootHandleRecord(const EncryptionDomain *domain, const void *record, unsigned length)
{
    if (domain == nullptr || record == nullptr || length != unsigned(HandleEntry::kStoredRecordSize))
        return -1;
    EncryptionDomain meta = *domain;
    meta.flags = HandleEntry::kRecordFlags;
    uint8_t plain[HandleEntry::kPlainRecordSize];
    if (!HandleEntry::unpackHandle(static_cast<const uint8_t *>(record), plain, &meta))
        return -1;
    uint32_t tag;
    memcpy(&tag, plain, 4);
    const unsigned version = (unsigned(plain[4]) << 8) | plain[5];
    return tag == HandleEntry::kTagDir && version == HandleEntry::kRecordVersion ? 0 : -1;
}

int verifyRootHandleKey(const EncryptionDomain *domain, SyncIF *store)
{
    std::vector<uint8_t> buffer(kRecordBuffer);
    uint32_t length = 0;
    if (!store->areadHandleReq(0, SyncIF::kCurrentRev, 0) ||
        !store->readHandle(0, buffer.data(), kRecordBuffer, &length, SyncIF::kCurrentRev, nullptr, 0))
        return 1;
    return verifyRootHandleRecord(domain, buffer.data(), length);
}
