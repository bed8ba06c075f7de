// SHA-256 and AES-CBC as packed blocks use them: whole buffers, a zero IV,
// standard block padding. Contexts are kept per thread and reused.
#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256 of a byte range into out (32 bytes).
void blockSha256(const void *data, size_t len, uint8_t *out);

enum class CipherFailure { none, update, final };

// Runs AES-CBC over n bytes with a zero IV and padding. cipherBits are the low
// two bits of a block's flags (2: AES-256 with 32 key bytes, 1 or 3: AES-128
// with the first 16). `out` needs room for n + 16 bytes; it may be `in` itself
// but must not overlap it otherwise. Returns the output length, or -1 with the
// failing step in *failure.
long blockCipher(bool encrypt, int cipherBits, const uint8_t *key, const uint8_t *in, size_t n, uint8_t *out,
                 CipherFailure *failure);
