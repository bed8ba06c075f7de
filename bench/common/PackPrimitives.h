// The raw primitives a packed block is made of, with preallocated buffers and
// one reused cipher context: the reference that pack, tree and file-system
// throughput are measured against in the same run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/evp.h>
#include <vector>

class PackPrimitives {
public:
    explicit PackPrimitives(size_t maxInput = 1 << 20);
    ~PackPrimitives();
    PackPrimitives(const PackPrimitives &) = delete;
    PackPrimitives &operator=(const PackPrimitives &) = delete;

    // zlib level 1 into the compression buffer; its length.
    size_t compress(const uint8_t *p, size_t n);
    // Inflate into the output buffer; its length.
    size_t uncompress(const uint8_t *p, size_t n);
    // AES-256-CBC with the current key and a zero IV; the output length.
    size_t aes(bool encrypt, const uint8_t *p, size_t n, uint8_t *out);
    void sha(const uint8_t *p, size_t n);
    void setKey(const uint8_t *key32);

    // What a pack costs: compress (kept only when smaller), hash the payload
    // for its key, encrypt it, hash the block. Leaves the ciphertext in
    // cipherText(); returns its length.
    size_t pack(const uint8_t *p, size_t n, bool *compressed = nullptr);
    // What an unpack costs: decrypt the payload, then inflate when compressed.
    void unpack(const uint8_t *payload, size_t n, bool compressed);

    uint8_t *cipherText() { return cipher_.data(); }
    const uint8_t *digest() const { return digest_; }

private:
    EVP_CIPHER_CTX *ctx_;
    std::vector<uint8_t> zbuf_, cipher_, plain_, out_;
    uint8_t key_[32] = {1, 2, 3};
    uint8_t iv_[16] = {};
    uint8_t digest_[32] = {};
};
