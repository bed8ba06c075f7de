/*
 * Derives the domain's two 32-byte keys from a password by two chained PBKDF2 rounds, the second
 * taking the first's 64 bytes as its password.
 */
#include "EncryptionDomain.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

bool EncryptionDomain::generateFromPassword(const std::string &password, const uint8_t *salt, uint8_t flags,
                                            uint32_t word)
{
    // `salt` must point to at least 16 bytes.
    constexpr int kSaltLen = 16;
    constexpr int kIterations = 10000;
    uint8_t round1[64], round2[64];
    bool ok = PKCS5_PBKDF2_HMAC_SHA1(password.data(), int(password.size()), salt, kSaltLen, kIterations,
                                     sizeof(round1), round1) == 1 &&
              PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char *>(round1), sizeof(round1), salt, kSaltLen,
                                     kIterations, sizeof(round2), round2) == 1;
    if (ok) {
        // The halves are crossed: bytes 32 to 63 become firstKey, 0 to 31 secondKey.
        memcpy(firstKey.id, round2 + 32, 32);
        memcpy(secondKey.id, round2, 32);
    } else {
        firstKey.clear();
        secondKey.clear();
    }
    this->flags = flags;
    this->word = word;
    // A plain memset before return could be optimised away.
    OPENSSL_cleanse(round1, sizeof(round1));
    OPENSSL_cleanse(round2, sizeof(round2));
    return ok;
}
