/*
 * Turns a password into a key and proves the key by decrypting the root record. deriveAccountKey
 * fills the caller's domain, verifyRootHandleKey fetches the record and verifyRootHandleRecord
 * judges it; their integer result is then mapped to a KeyCheck. The derived key stays in the
 * caller's domain even when the check fails.
 */
#include "RootKeyCheck.h"

#include "EncryptionDomain.h"
#include "HandleEntry.h"
#include "RepositoryStruct.h"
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
    // Works on a copy because the caller's flags describe data chunks, while handle records are
    // unpacked with flags of their own.
    EncryptionDomain meta = *domain;
    meta.flags = HandleEntry::kRecordFlags;
    uint8_t plain[HandleEntry::kPlainRecordSize];
    if (!HandleEntry::unpackHandle(static_cast<const uint8_t *>(record), plain, &meta))
        return -1;
    // The tag is compared as copied, in the machine's byte order; the version is built high byte
    // first, so the bytes 1 and 0 give 256.
    uint32_t tag;
    memcpy(&tag, plain, 4);
    const unsigned version = (unsigned(plain[4]) << 8) | plain[5];
    return tag == HandleEntry::kTagDir && version == HandleEntry::kRecordVersion ? 0 : -1;
}

int verifyRootHandleKey(const EncryptionDomain *domain, SyncIF *store)
{
    std::vector<uint8_t> buffer(kRecordBuffer);
    uint32_t length = 0;
    // Any failed request or read ends in 1, an I/O error as well as an absent record; -1 is left
    // for a record that was read but did not pass.
    if (!store->areadHandleReq(0, SyncIF::kCurrentRev, 0) ||
        !store->readHandle(0, buffer.data(), kRecordBuffer, &length, SyncIF::kCurrentRev, nullptr, 0))
        return 1;
    return verifyRootHandleRecord(domain, buffer.data(), length);
}

const char *describeKeyCheck(KeyCheck result)
{
    switch (result) {
    case KeyCheck::Fits:
        return "";
    case KeyCheck::WrongPassword:
        return "wrong password: the root directory record does not decrypt with this key";
    case KeyCheck::NoRootRecord:
        return "the repository has no readable root directory record";
    case KeyCheck::NoSalt:
        return "the repository has no salt (.salt)";
    case KeyCheck::NoKey:
        return "cannot derive the key from the password";
    }
    return "unknown key check result";
}

KeyCheck deriveAccountKey(SyncIF *store, const std::string &password, EncryptionDomain *domain)
{
    uint8_t salt[16];
    if (store == nullptr || !store->getSalt(salt))
        return KeyCheck::NoSalt;
    RepositoryStruct props;
    store->getRepositoryProperties(&props);
    if (!domain->generateFromPassword(password, salt, uint8_t(props.dataFlags), 0))
        return KeyCheck::NoKey;
    switch (verifyRootHandleKey(domain, store)) {
    case 0:
        return KeyCheck::Fits;
    case 1:
        return KeyCheck::NoRootRecord;
    default:
        return KeyCheck::WrongPassword;
    }
}

KeyCheck checkPassword(SyncIF *store, const std::string &password)
{
    EncryptionDomain domain;
    return deriveAccountKey(store, password, &domain);
}
