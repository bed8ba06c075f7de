/*
 * Builds a random UUID in upper-case hex, or an empty string when OpenSSL cannot supply random
 * bytes.
 */
#include "Uuid.h"

#include <cstdint>
#include <openssl/rand.h>

std::string createUUIDString()
{
    uint8_t b[16];
    if (RAND_bytes(b, sizeof(b)) != 1)
        return "";
    b[6] = uint8_t((b[6] & 0x0F) | 0x40); // version 4
    b[8] = uint8_t((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; i++) {
        // Dashes before these bytes group the digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s.push_back('-');
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 15]);
    }
    return s;
}
