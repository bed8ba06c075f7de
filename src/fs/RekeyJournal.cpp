/*
 * Lets a change of password that stopped halfway be completed with either password. encode seals
 * each side's keys under the other side's, write stores the result in the folder, and open tries a
 * given key on both halves to learn which side it belongs to. finishStoppedRekey drives the
 * recovery in a fixed order: read the record, convert the repository's records, flush, remove the
 * record, and only then hand the new keys to the caller.
 */
#include "RekeyJournal.h"

#include "ClusterManager.h"
#include "HandleEntry.h"
#include "JournalFile.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "ModifyRepositoryEncryption.h"

#include <cstring>

namespace {
constexpr char kRekeyMagic[4] = {'V', 'R', 'K', 'Y'};
constexpr char kSealTag[4] = {'V', 'R', 'K', 'S'};
constexpr uint8_t kRekeyVersion = 1;
constexpr uint8_t kHoldsNew = 1, kHoldsOld = 2;
constexpr size_t kSealed = HandleEntry::kStoredRecordSize;
// With sealed records of 128 bytes this is 5 + 2 * 128 = 261, the one size that open accepts.
constexpr size_t kRekeySize = 5 + 2 * kSealed;

// Plain layout by offset: tag 0, version 4, role 6, first key 7, second key 39, hash of both keys
// 71 to 102. The bytes after that stay zero from the initializer.
bool sealKeys(const EncryptionDomain &keys, uint8_t role, const EncryptionDomain &under, uint8_t *out)
{
    uint8_t plain[HandleEntry::kPlainRecordSize] = {};
    memcpy(plain, kSealTag, 4);
    plain[4] = uint8_t(HandleEntry::kRecordVersion >> 8);
    plain[5] = uint8_t(HandleEntry::kRecordVersion & 0xFF);
    plain[6] = role;
    memcpy(plain + 7, keys.firstKey.data(), 32);
    memcpy(plain + 39, keys.secondKey.data(), 32);
    StoreDescID check;
    check.calcHash(plain + 7, 64);
    memcpy(plain + 71, check.data(), 32);
    // A copy, because the record is packed with the handle-record flags instead of the domain's
    // data flags; unsealKeys sets the same ones.
    EncryptionDomain meta = under;
    meta.flags = HandleEntry::kRecordFlags;
    const bool ok = HandleEntry::internalPackHandle(plain, out, &meta);
    memset(plain, 0, sizeof(plain));
    return ok;
}

// Writes *keys only after tag, version, role and hash have all matched. open relies on this: a
// failed try on the first half leaves its variable unchanged for the second.
bool unsealKeys(const uint8_t *sealed, uint8_t role, const EncryptionDomain &with, EncryptionDomain *keys)
{
    uint8_t plain[HandleEntry::kPlainRecordSize] = {};
    EncryptionDomain meta = with;
    meta.flags = HandleEntry::kRecordFlags;
    bool ok = HandleEntry::unpackHandle(sealed, plain, &meta) && memcmp(plain, kSealTag, 4) == 0 &&
              plain[4] == uint8_t(HandleEntry::kRecordVersion >> 8) &&
              plain[5] == uint8_t(HandleEntry::kRecordVersion & 0xFF) && plain[6] == role;
    if (ok) {
        StoreDescID check;
        check.calcHash(plain + 7, 64);
        ok = memcmp(check.data(), plain + 71, 32) == 0;
    }
    if (ok) {
        memcpy(keys->firstKey.data(), plain + 7, 32);
        memcpy(keys->secondKey.data(), plain + 39, 32);
    }
    memset(plain, 0, sizeof(plain));
    return ok;
}

} // namespace

std::optional<std::string> RekeyJournal::encode(const EncryptionDomain &oldDomain, const EncryptionDomain &newDomain)
{
    std::string out(kRekeyMagic, sizeof(kRekeyMagic));
    out.push_back(char(kRekeyVersion));
    uint8_t sealed[2][kSealed];
    if (!sealKeys(newDomain, kHoldsNew, oldDomain, sealed[0]) || !sealKeys(oldDomain, kHoldsOld, newDomain, sealed[1]))
        return std::nullopt;
    out.append(reinterpret_cast<const char *>(sealed), sizeof(sealed));
    return out;
}

bool RekeyJournal::open(const std::string &bytes, const EncryptionDomain &given, EncryptionDomain *oldDomain,
                        EncryptionDomain *newDomain)
{
    if (bytes.size() != kRekeySize || memcmp(bytes.data(), kRekeyMagic, 4) != 0 || uint8_t(bytes[4]) != kRekeyVersion)
        return false;
    const auto *first = reinterpret_cast<const uint8_t *>(bytes.data() + 5);
    const uint8_t *second = first + kSealed;
    // Copied for its flags, since unsealKeys fills in the two keys alone.
    EncryptionDomain other = given;
    if (unsealKeys(first, kHoldsNew, given, &other)) {
        *oldDomain = given;
        *newDomain = other;
        return true;
    }
    if (unsealKeys(second, kHoldsOld, given, &other)) {
        *oldDomain = other;
        *newDomain = given;
        return true;
    }
    return false;
}

bool RekeyJournal::write(const std::string &folder, const EncryptionDomain &oldDomain,
                         const EncryptionDomain &newDomain)
{
    auto bytes = encode(oldDomain, newDomain);
    return bytes && JournalFile::write(folder, kName, *bytes);
}

bool RekeyJournal::remove(const std::string &folder)
{
    return JournalFile::remove(folder, kName);
}

RekeyJournal::Finish RekeyJournal::finishStoppedRekey(LocalSyncIF &store, EncryptionDomain *domain,
                                                      std::string *error)
{
    if (store.clusterManager() == nullptr) {
        *error = "the store is not open";
        return Finish::Failed;
    }
    const std::string folder = store.clusterManager()->clientFS()->root();
    std::string bytes;
    bool exists = false;
    if (!JournalFile::read(folder, kName, kRekeySize, &bytes, &exists)) {
        if (exists)
            VLOG("ERROR: RekeyJournal - %s/%s cannot be used; ignored\n", folder.c_str(), kName);
        return Finish::NoRun;
    }
    EncryptionDomain oldDomain, newDomain;
    if (!open(bytes, *domain, &oldDomain, &newDomain)) {
        // open fails alike for foreign bytes and for a key of neither side, so size and magic are
        // tested again. Foreign bytes must not block the repository; with both right, the key is
        // taken to be wrong.
        if (bytes.size() != kRekeySize || memcmp(bytes.data(), kRekeyMagic, 4) != 0) {
            VLOG("ERROR: RekeyJournal - %s/%s is no record of a re-keying run; ignored\n", folder.c_str(), kName);
            return Finish::NoRun;
        }
        return Finish::WrongPassword;
    }
    VLOG("INFO: RekeyJournal - finishing the re-keying of %s stopped before it ended\n", folder.c_str());
    // The record may go only after the flush has succeeded. Until then a failure leaves it in
    // place, and the next attempt converts again from the same two key sets.
    if (ModifyRepositoryEncryption::convertRecords(store, oldDomain, newDomain) < 0 || !store.flush()) {
        *error = "a stopped change of password could not be finished; either password still opens the repository";
        return Finish::Failed;
    }
    if (!remove(folder)) {
        *error = "the record of a stopped change of password (" + folder + "/" + kName + ") could not be removed";
        return Finish::Failed;
    }
    // Reached only on success; with any other result the caller's domain keeps the keys it came
    // with.
    domain->firstKey = newDomain.firstKey;
    domain->secondKey = newDomain.secondKey;
    return Finish::Finished;
}
