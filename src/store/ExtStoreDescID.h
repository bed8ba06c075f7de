// One chunk of a chunk list exchanged between replicas: the chunk id with the
// revision at which its committed count was last folded, that count and the
// packed size. Ordered (and compared) by id alone, in StoreDescID order.
#pragma once

#include "StoreDescID.h"

#include <cstdint>

struct ExtStoreDescID {
    StoreDescID id;
    uint32_t revID = 0;
    uint32_t refCount = 0;
    uint32_t size = 0;

    ExtStoreDescID() = default;
    ExtStoreDescID(const StoreDescID &chunkId, uint32_t rev, uint32_t count, uint32_t chunkSize)
        : id(chunkId), revID(rev), refCount(count), size(chunkSize)
    {
    }

    bool operator<(const ExtStoreDescID &other) const { return id.compare(other.id) < 0; }
};
