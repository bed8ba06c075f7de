// Whether a key is the account key of a repository, told by the root
// directory's handle record (handle 0). The cipher's padding alone would let
// about one wrong key in 256 through, and such a key would then write records
// nobody can read: the decrypted record must also be 127 bytes, carry the
// directory tag "TXDH" and the record version 256.
#pragma once

#include <cstdint>

class SyncIF;
struct EncryptionDomain;

// 0 when the store's current root record decrypts with the domain's second key
// into a directory record; -1 when it does not (wrong key or damaged record);
// 1 when the store has no root record.
int verifyRootHandleKey(const EncryptionDomain *domain, SyncIF *store);
// The same test on a record handed in (its stored 128 bytes): 0 or -1.
int verifyRootHandleRecord(const EncryptionDomain *domain, const void *record, unsigned length);
