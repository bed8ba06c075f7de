/*
 * Runs zlib and OpenSSL over member buffers sized once from maxInput, which the input of pack()
 * must not exceed. pack() chains compress(), sha() and aes() into cipher_; unpack() goes back
 * through plain_ to out_. Later calls overwrite these buffers, and digest_ holds just the latest
 * hash.
 */
#include "PackPrimitives.h"

#include <cstring>
#include <openssl/sha.h>
#include <zlib.h>

PackPrimitives::PackPrimitives(size_t maxInput)
    : ctx_(EVP_CIPHER_CTX_new()), zbuf_(compressBound(uLong(maxInput))), cipher_(maxInput + 64),
      plain_(maxInput + 64), out_(maxInput + 64)
{
}

PackPrimitives::~PackPrimitives()
{
    EVP_CIPHER_CTX_free(ctx_);
}

size_t PackPrimitives::compress(const uint8_t *p, size_t n)
{
    uLongf len = zbuf_.size();
    compress2(zbuf_.data(), &len, p, n, 1);
    return len;
}

size_t PackPrimitives::uncompress(const uint8_t *p, size_t n)
{
    uLongf len = out_.size();
    ::uncompress(out_.data(), &len, p, n);
    return len;
}

size_t PackPrimitives::aes(bool encrypt, const uint8_t *p, size_t n, uint8_t *out)
{
    int l1 = 0, l2 = 0;
    EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key_, iv_, encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx_, out, &l1, p, int(n));
    // Encryption pads even whole blocks: 32 bytes in, 48 out.
    EVP_CipherFinal_ex(ctx_, out + l1, &l2);
    return size_t(l1 + l2);
}

void PackPrimitives::sha(const uint8_t *p, size_t n)
{
    SHA256(p, n, digest_);
}

void PackPrimitives::setKey(const uint8_t *key32)
{
    memcpy(key_, key32, sizeof(key_));
}

size_t PackPrimitives::pack(const uint8_t *p, size_t n, bool *compressed)
{
    size_t zlen = compress(p, n);
    // A tie counts as not smaller, so the raw input is used.
    bool smaller = zlen < n;
    const uint8_t *payload = smaller ? zbuf_.data() : p;
    size_t plen = smaller ? zlen : n;
    sha(payload, plen);
    size_t clen = aes(true, payload, plen, cipher_.data());
    // The spare 64 bytes of cipher_ cover both the padding and these 4 extra: 100 raw bytes
    // encrypt to 112, and 116 are hashed.
    sha(cipher_.data(), clen + 4); // the block: header and payload
    if (compressed)
        *compressed = smaller;
    return clen;
}

void PackPrimitives::unpack(const uint8_t *payload, size_t n, bool compressed)
{
    size_t plen = aes(false, payload, n, plain_.data());
    if (compressed)
        uncompress(plain_.data(), plen);
}
