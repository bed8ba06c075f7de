// Changes the account key of a whole local repository: every handle record
// (every revision and every stored copy, all being entries of the handle
// store) is decrypted with the old key and encrypted with the new one, in
// place. Chunks need no change: each is encrypted with its own content key,
// which only the records (and parent nodes) name. Deletion markers carry no
// record and are left alone.
//
// Runs alone on the store: nothing else may use it meanwhile. A run that
// stops half-way leaves records of both keys; the old key still opens the
// root until the root's entry is converted.
#pragma once

#include <cstdint>

class LocalSyncIF;
struct EncryptionDomain;

class ModifyRepositoryEncryption {
public:
    // Re-keys every record; false when a converted record could not be
    // written back (the run stops there). Records that do not decrypt with the
    // old key are left as they are (and logged).
    static bool convertKey(LocalSyncIF &store, const EncryptionDomain &oldDomain, const EncryptionDomain &newDomain);
};
