// The record ".rekey" of a re-keying run (see ModifyRepositoryEncryption):
// the new keys sealed under the old account key and the old keys sealed under
// the new one, so that either password opens the repository until every
// record is converted.
//
// Layout (before JournalFile's CRC): "VRKY", version byte 1, then two sealed
// records of 128 bytes each, encrypted like a handle record: the first under
// the old key, holding the new domain's keys; the second under the new key,
// holding the old domain's keys. A sealed record's plain bytes: "VRKS", the
// record version (256, big endian), a role byte (1: holds the new keys, 2:
// the old), the first key, the second key, the SHA-256 of the two keys, zeros. A key that does not unseal
// either (wrong tag or version) is no key of the run.
//
// Written before the first record changes, removed after every record is
// durable under the new key.
#pragma once

#include "EncryptionDomain.h"

#include <optional>
#include <string>

class LocalSyncIF;

class RekeyJournal {
public:
    static constexpr const char *kName = ".rekey";

    static std::optional<std::string> encode(const EncryptionDomain &oldDomain, const EncryptionDomain &newDomain);
    // Which side of the run `given` (its second key) is: true with the old
    // and the new domain's keys filled in (flags taken from `given`).
    static bool open(const std::string &bytes, const EncryptionDomain &given, EncryptionDomain *oldDomain,
                     EncryptionDomain *newDomain);

    static bool write(const std::string &folder, const EncryptionDomain &oldDomain,
                      const EncryptionDomain &newDomain);
    static bool remove(const std::string &folder);

    enum class Finish {
        NoRun,         // no record (or an unusable one, logged): nothing done
        Finished,      // the stopped run is done; *domain holds the new keys
        WrongPassword, // the key is neither side's: nothing changed
        Failed,        // the run could not be finished; the record stays
    };
    // Finishes a stopped run with the keys of either password (in *domain).
    // The store must be open read-write with nothing else using it.
    static Finish finishStoppedRekey(LocalSyncIF &store, EncryptionDomain *domain, std::string *error);
};
