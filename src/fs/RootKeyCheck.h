// Whether a key is the account key of a repository, told by the root
// directory's handle record (handle 0). The cipher's padding alone would let
// about one wrong key in 256 through, and such a key would then write records
// nobody can read: the decrypted record must also be 127 bytes, carry the
// directory tag "TXDH" and the record version 256.
//
// Every program that takes a password for a store (repotool's commands, the
// repository opener, the account controller) checks it here.
#pragma once

#include <cstdint>
#include <string>

class SyncIF;
struct EncryptionDomain;

enum class KeyCheck {
    Fits,          // the root record decrypts into a directory record
    WrongPassword, // it does not (a wrong password, or a damaged record)
    NoRootRecord,  // the store holds no readable root record
    NoSalt,        // the store has no salt to derive the key with
    NoKey,         // the key could not be derived
};

// One line saying what went wrong ("" for Fits).
const char *describeKeyCheck(KeyCheck result);

// Derives the account key of `password` from the store's salt and data flags
// into *domain, then checks it against the store's current root record.
KeyCheck deriveAccountKey(SyncIF *store, const std::string &password, EncryptionDomain *domain);
// deriveAccountKey with a key thrown away afterwards.
KeyCheck checkPassword(SyncIF *store, const std::string &password);

// 0 when the store's current root record decrypts with the domain's second key
// into a directory record; -1 when it does not (wrong key or damaged record);
// 1 when the store has no root record.
int verifyRootHandleKey(const EncryptionDomain *domain, SyncIF *store);
// The same test on a record handed in (its stored 128 bytes): 0 or -1.
int verifyRootHandleRecord(const EncryptionDomain *domain, const void *record, unsigned length);
