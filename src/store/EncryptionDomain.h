// An account's key material: two 32-byte keys derived from the password and
// the repository's salt, a 32-bit word, and the flags byte that packers take
// for blocks of this domain. Bit 0x40 of the flags makes unpacking refuse
// blocks that are not encrypted. Callers copy domains by value and change the
// flags of the copy (e.g. 0x42 for metadata).
#pragma once

#include "StoreDescID.h"

#include <cstdint>
#include <string>

struct EncryptionDomain {
    StoreDescID firstKey;
    StoreDescID secondKey; // the account key of packed blocks
    uint32_t word = 0;     // callers set 0; packing does not use it
    uint8_t flags = 0;

    // Two rounds of PBKDF2-HMAC-SHA1 (10000 iterations, 64 bytes): the first
    // over the password, the second over the first's 64 bytes, both with the
    // 16-byte salt. First key := bytes 32-63 of round two, second key := bytes
    // 0-31. Returns false only when the library fails (keys are then zero).
    bool generateFromPassword(const std::string &password, const uint8_t *salt, uint8_t flags, uint32_t word);
};
