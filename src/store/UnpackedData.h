// The plain bytes of a packed block. The bytes are owned and allocated with one
// spare byte behind the data (set to 0), so text can be read in place.
#pragma once

#include "StoreDescID.h"

#include <cstddef>
#include <cstdint>

struct EncryptionDomain;

class UnpackedData {
public:
    // Size of the inflate buffer: compressed payloads never expand beyond it.
    static constexpr uint32_t kInflateBufferSize = 0x40000;

    uint8_t *data = nullptr;
    uint32_t length = 0;

    UnpackedData() = default;
    // A copy of the caller's bytes (empty if the copy cannot be allocated).
    UnpackedData(const void *bytes, uint32_t len);
    ~UnpackedData();

    UnpackedData(UnpackedData &&other) noexcept;
    UnpackedData &operator=(UnpackedData &&other) noexcept;
    UnpackedData(const UnpackedData &) = delete;
    UnpackedData &operator=(const UnpackedData &) = delete;

    // Unpacks the block at `block`, of which `size` bytes may be read (bytes
    // past the block are ignored). `key` is the 32-byte key to decrypt with;
    // only the flags byte of `domain` is consulted (0x40: refuse plain blocks).
    // Returns the block's flags byte, or -1 and no bytes on failure.
    int unpack(const uint8_t *block, size_t size, const EncryptionDomain &domain, const uint8_t *key);
    int unpack(const uint8_t *block, size_t size, const EncryptionDomain &domain, const StoreDescID &key)
    {
        return unpack(block, size, domain, key.id);
    }

    // Frees the bytes.
    void clear();
};
