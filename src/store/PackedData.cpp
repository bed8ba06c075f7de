/*
 * Builds a packed block in a single malloc buffer: compress if asked, encrypt if asked, then write
 * the header and hash the result into the id. The object owns the buffer and frees it on
 * destruction, on clear() and before each new pack. Each stage may change the payload's length or
 * the flags, so the header is filled in last.
 */
#include "PackedData.h"

#include "BigEndian.h"
#include "BlockCrypto.h"
#include "EncryptionDomain.h"
#include "Log.h"
#include "UnpackedData.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <zlib.h>

PackedData::~PackedData()
{
    free(block);
}

// The source is left with a null block and length 0, so its destructor frees nothing.
PackedData::PackedData(PackedData &&other) noexcept
    : id(other.id), key(other.key), block(std::exchange(other.block, nullptr)),
      blockLength(std::exchange(other.blockLength, 0))
{
}

PackedData &PackedData::operator=(PackedData &&other) noexcept
{
    if (this != &other) {
        free(block);
        id = other.id;
        key = other.key;
        block = std::exchange(other.block, nullptr);
        blockLength = std::exchange(other.blockLength, 0);
    }
    return *this;
}

// Leaves id and key as they were; they describe a block only after a successful pack.
void PackedData::clear()
{
    free(block);
    block = nullptr;
    blockLength = 0;
}

bool PackedData::pack(const UnpackedData &data, const EncryptionDomain &domain, uint8_t flags, bool useDomainKey)
{
    return pack(data.data, data.length, domain, flags, useDomainKey);
}

bool PackedData::pack(const uint8_t *data, size_t length, const EncryptionDomain &domain, uint8_t flags,
                      bool useDomainKey)
{
    // The old block is freed before the input is read, so data must not point into it.
    clear();
    if (length > kMaxDataLength)
        return false;
    const size_t n = length;
    const int cipher = flags & 3;

    // One buffer holds the block from start to end: 4 header bytes, then room
    // for the zlib output or the encrypted payload (padding included). The
    // compressed payload is encrypted in place, so the data is copied at most
    // once more beyond the transforms themselves.
    size_t capacity = 4 + ((flags & 0x80) ? size_t(compressBound(uLong(n))) : n);
    // Padding adds 1 to 16 bytes: 100 input bytes with a cipher need at most 4 + 100 + 16 = 120.
    if (cipher)
        capacity = std::max(capacity, 4 + n + 16);
    uint8_t *buf = static_cast<uint8_t *>(malloc(capacity));
    if (!buf) {
        if (!(flags & 0x80) && !cipher)
            VLOG("ERROR: Error in packedData: packedLength = %d, strerror = %s\n", int(n + 4), strerror(errno));
        return false;
    }

    const uint8_t *payload = data;
    size_t payloadLen = n;
    bool payloadInBuffer = false;
    if (flags & 0x80) {
        uLongf compressedLen = uLongf(capacity - 4);
        // Empty input may come with a null pointer, so buf serves as a valid address from which
        // zero bytes are read.
        if (compress2(buf + 4, &compressedLen, n ? data : buf, uLong(n), 1) != Z_OK) {
            free(buf);
            return false;
        }
        // An equal size is not enough: 100 bytes that compress to 100 are stored raw with the flag
        // cleared.
        if (compressedLen < n) {
            payload = buf + 4;
            payloadLen = compressedLen;
            payloadInBuffer = true;
        } else {
            flags &= uint8_t(~0x80);
        }
    }

    if (cipher) {
        if (useDomainKey)
            key = domain.secondKey;
        else
            key.calcHash(payload, payloadLen);
        CipherFailure failure;
        long encryptedLen = blockCipher(true, cipher, key.id, payload, payloadLen, buf + 4, &failure);
        if (encryptedLen < 0) {
            free(buf);
            if (failure == CipherFailure::update)
                VLOG("ERROR: Error in encryption encryptUpdate\n");
            else
                VLOG("ERROR: Error in encryption CipherFinal_ex\n");
            return false;
        }
        payloadLen = size_t(encryptedLen);
    } else if (!payloadInBuffer && n) {
        memcpy(buf + 4, data, n);
    }

    buf[0] = flags;
    storeBE24(buf + 1, uint32_t(payloadLen));
    const size_t total = payloadLen + 4;
    // If shrinking fails, the larger buffer is still valid and is kept.
    if (total < capacity) {
        if (uint8_t *shrunk = static_cast<uint8_t *>(realloc(buf, total)))
            buf = shrunk;
    }
    block = buf;
    blockLength = uint32_t(total);
    // The hash includes the header, so the same payload under different flags gets a different id.
    id.calcHash(block, blockLength);
    return true;
}
