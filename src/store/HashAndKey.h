// The pair that names and unlocks one stored chunk: the block's id and the key
// its payload was encrypted with. Ordered by hash, then key (id order each).
#pragma once

#include "StoreDescID.h"

struct HashAndKey {
    StoreDescID hash;
    StoreDescID key;

    std::strong_ordering operator<=>(const HashAndKey &other) const
    {
        if (auto c = hash <=> other.hash; c != 0)
            return c;
        return key <=> other.key;
    }
    bool operator==(const HashAndKey &other) const = default;
};
static_assert(sizeof(HashAndKey) == 64);
