/*
 * Turns a packed block into plain bytes owned by the object. unpack reads a four-byte header, a
 * flags byte and a 24-bit big-endian payload length, then decrypts if the low two flag bits are
 * set and inflates if 0x80 is set. The final heap buffer moves into data and length, and clear,
 * the destructor and move assignment release it with free. Old bytes go before the first check, so
 * a failed unpack leaves the object empty.
 */
#include "UnpackedData.h"

#include "BigEndian.h"
#include "BlockCrypto.h"
#include "BlockInflate.h"
#include "EncryptionDomain.h"
#include "Log.h"

#include <cstdlib>
#include <cstring>
#include <utility>

UnpackedData::UnpackedData(const void *bytes, uint32_t len)
{
    data = static_cast<uint8_t *>(malloc(size_t(len) + 1));
    if (!data)
        return;
    // A zero length may come with a null pointer, which memcpy must not be given.
    if (len)
        memcpy(data, bytes, len);
    data[len] = 0;
    length = len;
}

UnpackedData::~UnpackedData()
{
    free(data);
}

UnpackedData::UnpackedData(UnpackedData &&other) noexcept
    : data(std::exchange(other.data, nullptr)), length(std::exchange(other.length, 0))
{
}

UnpackedData &UnpackedData::operator=(UnpackedData &&other) noexcept
{
    // Without this test a self-move would free the bytes and keep the dangling pointer.
    if (this != &other) {
        free(data);
        data = std::exchange(other.data, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

void UnpackedData::clear()
{
    free(data);
    data = nullptr;
    length = 0;
}

int UnpackedData::unpack(const uint8_t *block, size_t size, const EncryptionDomain &domain, const uint8_t *key)
{
    clear();
    if (!block || size < 4) {
        VLOG("ERROR: unpack has wrong size. Corrupted data?: needed %d bytes, have avail %d bytes\n", 4, int(size));
        return -1;
    }
    const uint8_t flags = block[0];
    const uint32_t n = loadBE24(block + 1);
    // n is at most 0xFFFFFF, so n + 4 cannot overflow; n = 10 needs 14 readable bytes.
    if (size_t(n) + 4 > size) {
        VLOG("ERROR: unpack has wrong size. Corrupted data?: needed %d bytes, have avail %d bytes\n", int(n + 4),
             int(size));
        return -1;
    }

    const uint8_t *payload = block + 4;
    size_t payloadLen = n;
    uint8_t *decrypted = nullptr; // owned; room for the padding block and the spare byte
    const int cipher = flags & 3;
    if (cipher) {
        decrypted = static_cast<uint8_t *>(malloc(size_t(n) + 16 + 1));
        if (!decrypted)
            return -1;
        CipherFailure failure;
        long len = blockCipher(false, cipher, key, payload, n, decrypted, &failure);
        if (len < 0) {
            free(decrypted);
            if (failure == CipherFailure::update)
                VLOG("ERROR: Error in decryption decryptUpdate\n");
            else
                VLOG("ERROR: Error in decryption decryptFinal\n");
            return -1;
        }
        payload = decrypted;
        payloadLen = size_t(len);
    } else if (domain.flags & 0x40) {
        return -1;
    }

    uint8_t *result;
    size_t resultLen;
    if (flags & 0x80) {
        const InflateResult rc = inflateZlibStream(payload, payloadLen, kInflateBufferSize, &result, &resultLen);
        // Inflated bytes have their own buffer, so the input can go before rc is checked; for an
        // unencrypted block this is free(nullptr), which does nothing.
        free(decrypted);
        if (rc == InflateResult::noMemory) {
            VLOG("ERROR: unable to allocate enough memory for decompression\n");
            return -1;
        }
        if (rc != InflateResult::ok) {
            VLOG("ERROR: Decompression error\n");
            return -1;
        }
    } else if (decrypted) {
        // The decrypted buffer changes owner without a copy and must not be freed here.
        result = decrypted;
        resultLen = payloadLen;
    } else {
        result = static_cast<uint8_t *>(malloc(payloadLen + 1));
        if (!result)
            return -1;
        memcpy(result, payload, payloadLen);
        resultLen = payloadLen;
    }
    result[resultLen] = 0;
    data = result;
    length = uint32_t(resultLen);
    return flags;
}
