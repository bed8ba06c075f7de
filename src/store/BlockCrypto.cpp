/*
 * Hashes and encrypts or decrypts whole buffers through OpenSSL. The algorithm objects are looked
 * up once per process and shared; the contexts, which hold running state, belong to one thread
 * each, so the calls need no lock.
 */
#include "BlockCrypto.h"

#include <climits>
#include <openssl/evp.h>

namespace {

const EVP_MD *sha256Md()
{
    // Fetching once spares each digest initialisation the provider lookup. The initialisation of a
    // function's static is thread-safe, and the object is kept until the process ends.
    static const EVP_MD *md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

const EVP_CIPHER *aesCipher(int cipherBits)
{
    static const EVP_CIPHER *aes256 = [] {
        const EVP_CIPHER *fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return fetched ? fetched : EVP_aes_256_cbc();
    }();
    static const EVP_CIPHER *aes128 = [] {
        const EVP_CIPHER *fetched = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        return fetched ? fetched : EVP_aes_128_cbc();
    }();
    // Every value other than 2 selects AES-128, 0 included.
    return cipherBits == 2 ? aes256 : aes128;
}

// Per-thread contexts, created on first use and freed when the thread ends.
struct ThreadContexts {
    EVP_MD_CTX *md = nullptr;
    EVP_CIPHER_CTX *cipher = nullptr;
    ~ThreadContexts()
    {
        EVP_MD_CTX_free(md);
        EVP_CIPHER_CTX_free(cipher);
    }
};

// The reference is for the calling thread only and must not be handed to another.
ThreadContexts &threadContexts()
{
    thread_local ThreadContexts contexts;
    return contexts;
}

} // namespace

void blockSha256(const void *data, size_t len, uint8_t *out)
{
    ThreadContexts &tc = threadContexts();
    if (!tc.md)
        tc.md = EVP_MD_CTX_new();
    unsigned int outLen = 0;
    if (tc.md && EVP_DigestInit_ex(tc.md, sha256Md(), nullptr) == 1 && EVP_DigestUpdate(tc.md, data, len) == 1 &&
        EVP_DigestFinal_ex(tc.md, out, &outLen) == 1)
        return;
    // Only reachable when the library cannot allocate: fall back to the one-shot form.
    EVP_Digest(data, len, out, &outLen, EVP_sha256(), nullptr);
}

long blockCipher(bool encrypt, int cipherBits, const uint8_t *key, const uint8_t *in, size_t n, uint8_t *out,
                 CipherFailure *failure)
{
    *failure = CipherFailure::none;
    ThreadContexts &tc = threadContexts();
    if (!tc.cipher)
        tc.cipher = EVP_CIPHER_CTX_new();
    static const uint8_t zeroIv[16] = {};
    int updateLen = 0, finalLen = 0;
    // The margin below INT_MAX keeps both int(n) and the padded output length within int.
    // Initialising again also discards whatever a failed earlier call left in the context.
    if (!tc.cipher || n > size_t(INT_MAX) - 32 ||
        EVP_CipherInit_ex(tc.cipher, aesCipher(cipherBits), nullptr, key, zeroIv, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(tc.cipher, out, &updateLen, in, int(n)) != 1) {
        *failure = CipherFailure::update;
        return -1;
    }
    // When decrypting, this step checks the padding, so a wrong key or damaged data usually shows
    // here, after part of the output has already been written.
    if (EVP_CipherFinal_ex(tc.cipher, out + updateLen, &finalLen) != 1) {
        *failure = CipherFailure::final;
        return -1;
    }
    // Encrypting 20 bytes gives 16 from the update and 16 from the final step, 32 in all;
    // decrypting those gives 16 + 4 = 20. A full 16-byte input also grows to 32.
    return long(updateLen) + finalLen;
}
