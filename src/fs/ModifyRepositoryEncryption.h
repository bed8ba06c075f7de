// Changes how a whole local repository is encrypted.
//
// Key: every handle record (every revision and every stored copy, all being
// entries of the handle store) is decrypted with the old key and encrypted
// with the new one, in place. Chunks need no change: each is encrypted with
// its own content key, which only the records (and parent nodes) name.
//
// Data flags: every node of every file's content tree is packed again with
// the new flags, leaves first (raw leaves take the data flags, tree nodes stay
// 0x42) so that each parent names its children's new ids; each new block
// replaces the old chunk in place (the old bytes are overwritten); each file
// record is pointed at its new root; the chunk index is rebuilt and the new
// flags recorded. Directory listings and long link targets are packed with
// the metadata flags whatever the data flags, so they stay.
//
// Deletion markers carry no record and are skipped by both.
//
// Runs alone on the store: nothing else may use it meanwhile. A run that
// stops half-way leaves records of both keys; the old key still opens the
// root until the root's entry is converted.
#pragma once

#include "HashAndKey.h"

#include <cstdint>
#include <map>

class LocalSyncIF;
struct EncryptionDomain;

class ModifyRepositoryEncryption {
public:
    // Re-keys every record; false when a converted record could not be
    // written back (the run stops there). Records that do not decrypt with the
    // old key are left as they are (and logged).
    static bool convertKey(LocalSyncIF &store, const EncryptionDomain &oldDomain, const EncryptionDomain &newDomain);
    // Re-packs every file's content with the flags of `newDomain` (whose key
    // is the account key). The count of problems met (each logged), or -1
    // when the records cannot even be listed.
    static int convertData(LocalSyncIF &store, const EncryptionDomain &newDomain);
    // convertKey when the keys differ, then convertData when the flags do;
    // true when everything was converted.
    static bool convert(LocalSyncIF &store, const EncryptionDomain &oldDomain, const EncryptionDomain &newDomain);
};
