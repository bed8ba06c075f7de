// Changes how a whole local repository is encrypted, so that a run killed or
// failing at any point loses nothing.
//
// Key: every handle record (every revision and every stored copy, all being
// entries of the handle store) is decrypted with the old key and encrypted
// with the new one. Chunks need no change: each is encrypted with its own
// content key, which only the records (and parent nodes) name. Before the
// first record changes, ".rekey" (RekeyJournal) holds each side's keys sealed
// under the other's, so either password opens the repository until the run
// is done; the current root record (which the password check reads) is
// converted last; a record is converted only when it decrypts to a valid
// record under the old key; ".rekey" goes once every record is durable. The
// next read-write open finishes a stopped run.
//
// Data flags: every node of every file's content tree is packed again with
// the new flags, leaves first (raw leaves take the data flags, tree nodes stay
// 0x42) so that each parent names its children's new ids. Each new block is
// written beside the old one and takes over its references; nothing is
// overwritten until every new block is durable and ".repack" (RepackJournal,
// the old ids) is written. Then each file record is pointed at its new root,
// the records are made durable, the old chunks are overwritten with zeros and
// released, the new flags recorded and ".repack" removed. A run that fails
// before the records change (a full disk, a node that cannot be read or
// packed) removes what it wrote and leaves the repository as it was; one
// stopped later is finished by the next read-write open (each file reads back
// from its old or its new blocks meanwhile). Directory listings and long link
// targets are packed with the metadata flags whatever the data flags, so they
// stay.
//
// Deletion markers carry no record and are skipped by both.
//
// Runs alone on the store: nothing else may use it meanwhile.
#pragma once

#include "HashAndKey.h"

#include <cstdint>
#include <map>

class LocalSyncIF;
struct EncryptionDomain;

class ModifyRepositoryEncryption {
public:
    // Re-keys every record under the protection of ".rekey"; false when the
    // record could not be written or a converted record could not be encrypted
    // or written back (the record then stays, so either password still opens
    // the repository and the next open tries again). Records that decrypt with
    // neither key are left as they are (and logged).
    static bool convertKey(LocalSyncIF &store, const EncryptionDomain &oldDomain, const EncryptionDomain &newDomain);
    // The conversion alone, no record file: every record that decrypts to a
    // valid record under the old key, the root's last. The count of records
    // left because they decrypt with neither key, or -1 when a record could
    // not be encrypted or written (the loop stops there).
    static int convertRecords(LocalSyncIF &store, const EncryptionDomain &oldDomain,
                              const EncryptionDomain &newDomain);
    // Re-packs every file's content with the flags of `newDomain` (whose key
    // is the account key), finishing a stopped run's record on the way. The
    // count of problems met (each logged), or -1 when the records cannot even
    // be listed. 0: done, ".repack" gone. Otherwise every file still reads
    // back: nothing changed, or (when the records could not all be switched)
    // ".repack" stays for the next open.
    static int convertData(LocalSyncIF &store, const EncryptionDomain &newDomain);
    // convertKey when the keys differ, then convertData when the flags do;
    // true when everything was converted.
    static bool convert(LocalSyncIF &store, const EncryptionDomain &oldDomain, const EncryptionDomain &newDomain);
};
