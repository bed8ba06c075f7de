// A packed block: flags byte, 24-bit big-endian payload length, payload. The
// payload is optionally zlib data (flag 0x80) and optionally AES-CBC encrypted
// (flag bits 0-1: 2 AES-256, 1 or 3 AES-128, zero IV, padded); compression
// comes first. The block's id is the SHA-256 of the whole block.
#pragma once

#include "StoreDescID.h"

#include <cstddef>
#include <cstdint>

struct EncryptionDomain;
class UnpackedData;

class PackedData {
public:
    // Largest input that pack accepts; its encrypted payload is 262080 bytes.
    static constexpr uint32_t kMaxDataLength = 262072;

    StoreDescID id;           // SHA-256 of the block
    StoreDescID key;          // key of the payload; set only by a pack that encrypts
    uint8_t *block = nullptr; // owned
    uint32_t blockLength = 0; // header included

    PackedData() = default;
    ~PackedData();
    PackedData(PackedData &&other) noexcept;
    PackedData &operator=(PackedData &&other) noexcept;
    PackedData(const PackedData &) = delete;
    PackedData &operator=(const PackedData &) = delete;

    // Packs `data` with the header flags wanted. With a cipher in the flags the
    // key is the domain's second key when useDomainKey, else the SHA-256 of the
    // payload (convergent: equal bytes give equal blocks). 0x80 is cleared when
    // compression does not make the data strictly smaller. Returns false and
    // leaves no block on failure (data longer than kMaxDataLength among others).
    bool pack(const UnpackedData &data, const EncryptionDomain &domain, uint8_t flags, bool useDomainKey);
    bool pack(const uint8_t *data, size_t length, const EncryptionDomain &domain, uint8_t flags, bool useDomainKey);

    // Frees the block.
    void clear();
};
