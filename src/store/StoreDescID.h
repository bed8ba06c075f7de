// The 32-byte id of a packed block (SHA-256 of the whole block). The same type
// carries 32-byte keys. Ids are ordered as unsigned 256-bit numbers whose most
// significant byte is byte 31; the all-zero id means "no chunk".
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct StoreDescID {
    uint8_t id[32] = {};

    // SHA-256 of the byte range.
    void calcHash(const void *data, size_t len);
    // "." and the base-36 digits of the id (byte 31 most significant), least
    // significant digit first; ".0" for the zero id.
    std::string getFilename() const;

    bool isZero() const;
    void clear() { memset(id, 0, sizeof(id)); }

    const uint8_t *data() const { return id; }
    uint8_t *data() { return id; }
    static constexpr size_t size() { return sizeof(id); }

    // Compares byte 31 first, down to byte 0.
    int compare(const StoreDescID &other) const
    {
        for (int i = 31; i >= 0; i--) {
            if (id[i] != other.id[i])
                return id[i] < other.id[i] ? -1 : 1;
        }
        return 0;
    }
    std::strong_ordering operator<=>(const StoreDescID &other) const { return compare(other) <=> 0; }
    bool operator==(const StoreDescID &other) const { return memcmp(id, other.id, sizeof(id)) == 0; }
};
static_assert(sizeof(StoreDescID) == 32);

// For unordered containers keyed by id (the bytes are already uniformly spread).
struct StoreDescIDHash {
    size_t operator()(const StoreDescID &d) const
    {
        size_t h;
        memcpy(&h, d.id, sizeof(h));
        return h;
    }
};
